#include "methods/parallel/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "domain/base/fault.hpp"

namespace quorvane_parallel {

int bounded_threads(std::size_t threads) {
  if (threads > static_cast<std::size_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(threads);
}

void require_memory(std::size_t bytes_per_unit, std::size_t parallel_units) {
  const auto concurrency = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t units = std::max<std::size_t>(1, std::min(parallel_units, concurrency));
  std::size_t total = 0;
  try {
    total = quorvane_base::checked_mul(bytes_per_unit, units);
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  if (!fits_in_memory(total)) throw std::bad_alloc();
}

bool fits_in_memory(std::size_t bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return true;
  const auto physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
  return bytes <= physical;
}

}  // namespace quorvane_parallel
