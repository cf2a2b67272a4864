#pragma once
// Data-parallel loops on oneTBB. Work runs on the pool of the calling thread
// (the process-wide pool, created on first use, unless the caller runs inside
// an explicit pool), and results are written into pre-sized slots by index,
// so their order, and every value computed from them in order, never depends
// on the number of threads. There is deliberately no parallel reduction of
// floating-point values: callers sum collected slots in index order.
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorvane_parallel {

// Calls body(i) for every i in [0, count), in parallel, each index once.
template <class F>
void for_each_index(std::size_t count, F&& body) {
  if (count == 0) return;
  if (count == 1) {
    body(std::size_t{0});
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

// Maps every index of [0, count) through `f` in parallel and returns the
// results in index order. The result type must be default-constructible
// (its slots are made before the loop starts).
template <class F>
auto map_indices(std::size_t count, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<R> slots(count);
  for_each_index(count, [&](std::size_t i) { slots[i] = f(i); });
  return slots;
}

// Runs `work` on an explicit pool of `threads` threads (0: the library's
// default, one per available processor); parallel loops started inside it,
// nested ones included, stay in that pool. Requests above the int range are
// bounded.
int bounded_threads(std::size_t threads);

// How many of `parallel_units` units of a parallel loop started here run at
// once: at most the calling pool's concurrency.
std::size_t units_at_once(std::size_t parallel_units);

// Throws std::bad_alloc when `bytes_per_unit` of working storage, needed by
// each of `parallel_units` units running at once (bounded by the calling
// pool's concurrency), cannot fit into memory_ceiling(). Guards
// computations whose storage grows with a user's count, so that such a
// request ends in an allocation failure rather than in the process being
// killed.
void require_memory(std::size_t bytes_per_unit, std::size_t parallel_units);

// The most memory this process can still be given: the machine's physical
// memory, bounded by what the address-space limit (RLIMIT_AS, as set by
// `ulimit -v`) leaves beside the space already mapped, and by what the memory
// limit of the process's control group (cgroup v2 memory.max, as set by a
// cluster's scheduler) leaves beside the group's current use. Read afresh on
// each call; allocates nothing.
std::size_t memory_ceiling();

// Whether `bytes` can fit into memory_ceiling(): the rule of require_memory,
// for sizes declared in files, which are refused with the reader's own error
// rather than with an allocation failure.
bool fits_in_memory(std::size_t bytes);

// The bytes of an array of the extents `dims` (any unsigned integers) with
// `element_bytes` per element, or nothing when the count overflows or the
// bytes do not fit_in_memory. An empty extent makes an empty array (0 bytes),
// whatever the others. For shapes read from files or parameters, checked
// before anything is allocated for them.
template <class Dims>
std::optional<std::size_t> bytes_in_memory(const Dims& dims, std::size_t element_bytes) {
  std::size_t count = 1;
  bool overflows = false;
  for (const auto extent : dims) {
    if (extent == 0) return std::size_t{0};
    overflows = overflows || __builtin_mul_overflow(count, extent, &count);
  }
  std::size_t bytes = 0;
  if (overflows || __builtin_mul_overflow(count, element_bytes, &bytes) || !fits_in_memory(bytes)) return std::nullopt;
  return bytes;
}

template <class F>
auto with_threads(std::size_t threads, F&& work) -> decltype(work()) {
  if (threads == 0) {
    tbb::task_arena arena;
    return arena.execute(std::forward<F>(work));
  }
  tbb::task_arena arena(bounded_threads(threads));
  return arena.execute(std::forward<F>(work));
}

}  // namespace quorvane_parallel
