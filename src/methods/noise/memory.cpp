/*
 * Checks whether a parallel step's working storage fits the machine: bytes per unit times the
 * units that can run at once, compared with physical memory. Too large a request throws
 * std::bad_alloc.
 */
#include "methods/noise/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include <tbb/task_arena.h>

#include "domain/base/fault.hpp"

namespace quorvane_noise::memory {

void require(std::size_t bytes_per_unit, std::size_t parallel_units) {
  const auto concurrency = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Units are capped by the pool's concurrency and held at least 1: 100 units with concurrency 8
  // count as 8, and 0 units count as 1.
  const std::size_t units = std::max<std::size_t>(1, std::min(parallel_units, concurrency));
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // Skips the check when the system cannot report its memory.
  if (pages <= 0 || page_size <= 0) return;
  const auto physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
  std::size_t total = 0;
  try {
    total = quorvane_base::checked_mul(bytes_per_unit, units);
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  if (total > physical) throw std::bad_alloc();
}

}  // namespace quorvane_noise::memory
