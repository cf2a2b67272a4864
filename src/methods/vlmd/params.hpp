#pragma once
// The settings of variational latent mode decomposition and their checks.
#include <cstddef>
#include <optional>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_vlmd {

using quorvane_method::MethodError;

struct VlmdParams {
  std::optional<std::size_t> num_latents;  // L; absent: one per channel
  std::size_t num_modes = 0;               // K
  double alpha = 0.0;                      // bandwidth penalty of the modes
  double reg_lambda = 0.0;                 // the lasso penalty is reg_lambda × 0.001
  double reg_rho = 0.0;                    // ADMM penalty ρ (enters as 2/ρ and 4·alpha/ρ)
  double tau = 0.0;                        // dual step, in [0, 1]
  double tolerance = 0.0;                  // on the summed squared relative change of the centres
  std::size_t max_iterations = 0;

  // num_modes ≥ 1, num_latents ≥ 1 when given, alpha finite > 0, reg_lambda
  // finite ≥ 0, reg_rho finite > 0, 0 ≤ tau ≤ 1, tolerance finite > 0,
  // max_iterations ≥ 1, in this order; the first failure is reported.
  quorvane_base::Status<MethodError> validate() const;
};

}  // namespace quorvane_vlmd
