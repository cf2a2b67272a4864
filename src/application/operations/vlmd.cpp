/*
 * Adds the variational latent mode decomposition as a pipeline operation. Params::method copies
 * each record field into the solver's parameter struct and builds the solver, whose creation
 * validates the values. check uses that build only to validate at planning time. run builds it
 * again, fetches the "signal" series, decomposes it and emits the channel modes, latent modes and
 * loadings as three separate artifacts.
 */
#include "application/operations/vlmd.hpp"

namespace quorvane_operations {

namespace vlmd {

quorvane_base::Result<quorvane_vlmd::Vlmd, std::string> Params::method() const {
  quorvane_vlmd::VlmdParams p;
  // An unset num_latents stays unset here, which leaves the one-per-channel default to the solver.
  p.num_latents = num_latents;
  p.num_modes = num_modes;
  p.alpha = alpha;
  p.reg_lambda = reg_lambda;
  p.reg_rho = reg_rho;
  p.tau = tau;
  p.tolerance = tolerance;
  p.max_iterations = max_iterations;
  auto built = quorvane_vlmd::Vlmd::create(p);
  if (!built.ok()) return quorvane_base::Err{built.error().display()};
  return std::move(built).value();
}

}  // namespace vlmd

namespace {

constexpr ArtifactKind kLoadings[] = {ArtifactKind::Loadings};
// These port names are the same keys that run emplaces into its output map.
constexpr Port kOutputs[] = {
    {"modes", ports::kDecomposition}, {"latent_modes", ports::kDecomposition}, {"loadings", kLoadings}};

}  // namespace

OperationDescriptor VlmdOperation::descriptor() const { return {"vlmd", kOperationVersion, ports::kSignal, kOutputs}; }

std::string_view VlmdOperation::summary() const {
  return "Variational latent mode decomposition: modes of a few latent signals and sparse channel loadings "
         "(docs/vlmd.md).";
}

quorvane_base::Status<std::string> VlmdOperation::check(const vlmd::Params& p) const {
  QV_TRY(auto solver, p.method());
  (void)solver;
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> VlmdOperation::run(const Json& params,
                                                                   const ArtifactMap& inputs) const {
  QV_TRY(vlmd::Params p, read(params));
  QV_TRY(auto solver, p.method());
  QV_TRY(const auto* series, input_of<quorvane_signals::MultichannelSeries>(inputs, "signal", "a series"));
  auto out = solver.decompose_latent(*series);
  if (!out.ok()) return quorvane_base::Err{out.error().display()};
  ArtifactMap outputs;
  // Each field of the result is moved into its own artifact, and out is not used afterwards.
  outputs.emplace("modes", Artifact::make(std::move(out.value().modes)));
  outputs.emplace("latent_modes", Artifact::make(std::move(out.value().latent_modes)));
  outputs.emplace("loadings", Artifact::make(std::move(out.value().loadings)));
  return outputs;
}

}  // namespace quorvane_operations
