/*
 * Checks each VLMD setting against its allowed range and returns the first violation as an
 * invalid_parameter error naming that field, or an empty Status when all pass.
 */
#include "methods/vlmd/params.hpp"

#include <cmath>

namespace quorvane_vlmd {

using quorvane_base::Err;

quorvane_base::Status<MethodError> VlmdParams::validate() const {
  if (num_modes == 0) return Err{MethodError::invalid_parameter("num_modes", "must be at least 1")};
  // An absent num_latents skips the check; only an explicit zero fails.
  if (num_latents && *num_latents == 0) return Err{MethodError::invalid_parameter("num_latents", "must be at least 1")};
  if (!std::isfinite(alpha) || !(alpha > 0.0))
    return Err{MethodError::invalid_parameter("alpha", "must be finite and positive")};
  // Zero is accepted on its own branch; NaN fails every comparison, so it falls through to the
  // error.
  if (!(reg_lambda == 0.0 || (std::isfinite(reg_lambda) && reg_lambda > 0.0)))
    return Err{MethodError::invalid_parameter("reg_lambda", "must be finite and non-negative")};
  if (!std::isfinite(reg_rho) || !(reg_rho > 0.0))
    return Err{MethodError::invalid_parameter("reg_rho", "must be finite and positive")};
  // Written as a positive range test so that NaN, which fails both comparisons, is rejected
  // without a separate isfinite check.
  if (!(tau >= 0.0 && tau <= 1.0)) return Err{MethodError::invalid_parameter("tau", "must be between 0 and 1")};
  if (!std::isfinite(tolerance) || !(tolerance > 0.0))
    return Err{MethodError::invalid_parameter("tolerance", "must be finite and positive")};
  if (max_iterations == 0) return Err{MethodError::invalid_parameter("max_iterations", "must be at least 1")};
  return {};
}

}  // namespace quorvane_vlmd
