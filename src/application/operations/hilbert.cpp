/*
 * Implements two chained operations. `hilbert` turns a decomposition's modes into instantaneous
 * amplitude and frequency from their analytic signals, with optional mirror padding.
 * `hilbert_spectrum` bins those attributes on a frequency grid into a time-frequency map.
 * SpectrumParams builds the grid rule before the spectrum, so planning and running share one grid
 * validation, and run then builds the map from the actual input.
 */
#include "application/operations/hilbert.hpp"

#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "methods/hilbert/analytic.hpp"
#include "methods/hilbert/spectrum.hpp"

namespace quorvane_operations {

namespace {

// Serves both as the output port of `hilbert` and the input port of `hilbert_spectrum`, which is
// what lets the two connect.
constexpr ArtifactKind kInstantaneous[] = {ArtifactKind::Instantaneous};
constexpr Port kAttributes[] = {{"attributes", kInstantaneous}};

}  // namespace

quorvane_base::Result<quorvane_spectral::GridRule, std::string> hilbert::SpectrumParams::grid_rule() const {
  // The memory-fit check comes before GridRule::create, so an oversized n_bins fails with that
  // message rather than with the grid's own checks.
  QV_TRY_STATUS(check_grid_fits(n_bins));
  // Log spacing is chosen exactly when scale is Log; every other value gives a linear grid.
  return displayed(quorvane_spectral::GridRule::create(n_bins, scale == ScaleName::Log, f_min, f_max));
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, std::string> hilbert::SpectrumParams::spectrum(
    const quorvane_decomposition::InstantaneousModes& attributes) const {
  QV_TRY(const auto rule, grid_rule());
  // Anything other than Power selects amplitude weighting; WeightName has only these two values.
  const auto by = weight == WeightName::Power ? quorvane_hilbert::HilbertWeight::Power
                                              : quorvane_hilbert::HilbertWeight::Amplitude;
  return displayed(quorvane_hilbert::spectrum::hilbert_spectrum(attributes, rule, by));
}

OperationDescriptor HilbertOperation::descriptor() const {
  return {"hilbert", kOperationVersion, ports::kModes, kAttributes};
}

std::string_view HilbertOperation::summary() const {
  return "Instantaneous amplitude and frequency of every mode from its analytic signal (docs/time-frequency.md).";
}

quorvane_base::Result<ArtifactMap, std::string> HilbertOperation::run(const Json& params,
                                                                      const ArtifactMap& inputs) const {
  QV_TRY(hilbert::HilbertParams p, read(params));
  QV_TRY(const auto* decomposition,
         input_of<quorvane_decomposition::Decomposition>(inputs, "modes", "a decomposition"));
  // Every value other than Mirror maps to no padding.
  const auto padding = p.padding == hilbert::PaddingName::Mirror ? quorvane_hilbert::AnalyticPadding::Mirror
                                                                 : quorvane_hilbert::AnalyticPadding::None;
  auto attributes = quorvane_hilbert::analytic::instantaneous(*decomposition, padding);
  if (!attributes.ok()) return quorvane_base::Err{attributes.error().display()};
  return single_output("attributes", std::move(attributes).value());
}

OperationDescriptor HilbertSpectrumOperation::descriptor() const {
  return {"hilbert_spectrum", kOperationVersion, kAttributes, ports::kPower};
}

std::string_view HilbertSpectrumOperation::summary() const {
  return "Hilbert spectrum: instantaneous amplitude or power of the modes binned on a frequency grid over time "
         "(docs/time-frequency.md).";
}

quorvane_base::Status<std::string> HilbertSpectrumOperation::check(const hilbert::SpectrumParams& p) const {
  // Only the grid is validated here; the attributes are known only at run, which builds the map.
  QV_TRY_STATUS(p.grid_rule());
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> HilbertSpectrumOperation::run(const Json& params,
                                                                              const ArtifactMap& inputs) const {
  QV_TRY(hilbert::SpectrumParams p, read(params));
  QV_TRY(const auto* attributes, input_of<quorvane_decomposition::InstantaneousModes>(inputs, "attributes",
                                                                                       "instantaneous attributes"));
  QV_TRY(auto map, p.spectrum(*attributes));
  return single_output("power", std::move(map));
}

}  // namespace quorvane_operations
