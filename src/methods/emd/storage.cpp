#include "methods/emd/storage.hpp"

#include <algorithm>
#include <complex>

#include <tbb/task_arena.h>

#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_emd::storage {

using quorvane_base::checked_add;
using quorvane_base::checked_mul;

void require(std::size_t once, std::initializer_list<Parallel> loops) {
  // A count that overflows for as many units as the pool runs is refused as
  // too long, before the budget is asked.
  const auto pool = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::size_t total = once;
  for (const Parallel& loop : loops) total = checked_add(total, checked_mul(loop.per_unit, std::min(loop.units, pool)));
  quorvane_parallel::require_memory(once, loops);
}

std::size_t reals(std::size_t n) { return checked_mul(n, sizeof(double)); }

std::size_t centroid_plan_bytes(std::size_t n) { return checked_mul(checked_mul(n, sizeof(std::complex<double>)), 6); }

std::size_t centroid_row_bytes(std::size_t n) { return checked_mul(checked_mul(n, sizeof(std::complex<double>)), 3); }

}  // namespace quorvane_emd::storage
