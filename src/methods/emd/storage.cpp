#include "methods/emd/storage.hpp"

#include <complex>


#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_emd::storage {

using quorvane_base::checked_add;
using quorvane_base::checked_mul;

void require(std::size_t once, std::initializer_list<Parallel> loops) {
  std::size_t total = once;
  for (const Parallel& loop : loops)
    total = checked_add(total, checked_mul(loop.per_unit, quorvane_parallel::units_at_once(loop.units)));
  quorvane_parallel::require_memory(total, 1);
}

std::size_t reals(std::size_t n) { return checked_mul(n, sizeof(double)); }

std::size_t centroid_plan_bytes(std::size_t n) { return checked_mul(checked_mul(n, sizeof(std::complex<double>)), 6); }

std::size_t centroid_row_bytes(std::size_t n) { return checked_mul(checked_mul(n, sizeof(std::complex<double>)), 3); }

}  // namespace quorvane_emd::storage
