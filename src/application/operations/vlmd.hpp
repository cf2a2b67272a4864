#pragma once
// `vlmd`: variational latent mode decomposition, three outputs (channel
// modes, latent modes, loadings).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "application/operations/conventions.hpp"
#include "methods/vlmd/decomposer.hpp"

namespace quorvane_operations {

namespace vlmd {

struct Params : params::Record<Params> {
  std::size_t num_modes = 0;
  std::optional<std::size_t> num_latents;
  double alpha = 100.0;
  double reg_lambda = 0.01;
  double reg_rho = 1.0;
  double tau = 0.9;
  double tolerance = 0.001;
  std::size_t max_iterations = 1000;

  static constexpr std::string_view kTitle = "Params";
  static constexpr params::Unset kUnset = params::Unset::Null;
  static constexpr auto fields() {
    return std::tuple{
        params::required("num_modes", &Params::num_modes, "Number of modes K."),
        params::optional_default_null(
            "num_latents", &Params::num_latents,
            "Number of latent components L, at most the number of channels; one per channel by default."),
        params::defaulted("alpha", &Params::alpha, "Bandwidth penalty; larger means narrower modes."),
        params::defaulted("reg_lambda", &Params::reg_lambda, "Sparsity of the loadings, on the reference code's scale."),
        params::defaulted("reg_rho", &Params::reg_rho, "ADMM penalty."),
        params::defaulted("tau", &Params::tau, "Dual step, in [0, 1]."),
        params::defaulted("tolerance", &Params::tolerance,
                          "Stop when the summed squared relative change of the centre frequencies falls to this."),
        params::defaulted("max_iterations", &Params::max_iterations, "Iteration cap."),
    };
  }

  // The solver, built from the record (its constructor checks the values);
  // the error text is the MethodError's display text.
  quorvane_base::Result<quorvane_vlmd::Vlmd, std::string> method() const;
};

}  // namespace vlmd

// More latents than channels is known only when the step runs.
class VlmdOperation final : public RecordOperation<vlmd::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const vlmd::Params& p) const override;
};

}  // namespace quorvane_operations
