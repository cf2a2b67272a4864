/*
 * Adds the MODWT multiresolution analysis as a pipeline operation. build turns the parameters into
 * a decomposer, passing a boundary flag that is true only for reflection. check builds it only to
 * validate, and run builds it again and hands it, along with the inputs, to the shared
 * decompose_signal.
 */
#include "application/operations/wavelet.hpp"

#include "methods/wavelet/decomposer.hpp"

namespace quorvane_operations {

namespace {

quorvane_base::Result<quorvane_wavelet::ModwtMra, std::string> build(const wavelet::Params& p) {
  // Levels may be unset and are passed on unset, leaving the deepest fitting level to the
  // decomposer.
  auto built =
      quorvane_wavelet::ModwtMra::create(p.wavelet, p.levels, p.boundary == wavelet::BoundaryName::Reflection);
  if (!built.ok()) return quorvane_base::Err{built.error().display()};
  return std::move(built).value();
}

}  // namespace

OperationDescriptor ModwtMraOperation::descriptor() const {
  return {"modwt_mra", kOperationVersion, ports::kSignal, ports::kModes};
}

std::string_view ModwtMraOperation::summary() const {
  return "MODWT multiresolution analysis: octave-band details and a smooth that sum to each channel "
         "(docs/wavelets.md).";
}

quorvane_base::Status<std::string> ModwtMraOperation::check(const wavelet::Params& p) const {
  QV_TRY(auto decomposer, build(p));
  (void)decomposer;
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> ModwtMraOperation::run(const Json& params,
                                                                       const ArtifactMap& inputs) const {
  QV_TRY(wavelet::Params p, read(params));
  QV_TRY(auto decomposer, build(p));
  return decompose_signal(decomposer, inputs);
}

}  // namespace quorvane_operations
