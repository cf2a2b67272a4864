#pragma once
// The guard of computations whose working storage grows with a user's count
// (trials, directions, modes, channels): a request that cannot fit into the
// machine's memory ends in an allocation failure, which the boundaries report
// (MemoryError in Python), rather than in the process being killed.
#include <cstddef>

namespace quorvane_noise::memory {

// Throws std::bad_alloc when `bytes_per_unit` of working storage, needed by
// each of `parallel_units` units running at once (bounded by the concurrency
// of the calling thread's pool), cannot fit into physical memory.
void require(std::size_t bytes_per_unit, std::size_t parallel_units);

}  // namespace quorvane_noise::memory
