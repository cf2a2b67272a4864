/*
 * Runs the spectrum step. check validates the optional durations at resolve time, before any
 * series is known. run converts each given duration to samples at the input series' rate,
 * configures a Welch transform with the chosen window and detrend, and emits its map on "power";
 * an absent duration leaves Welch's own setting untouched.
 */
#include "application/operations/spectrum.hpp"

#include <cmath>

#include "methods/stft/welch.hpp"

namespace quorvane_operations {

namespace {

bool bad_duration(const std::optional<double>& seconds) {
  // Only a present value that is NaN, infinite or negative fails. The negated test also catches
  // NaN, because every comparison with NaN is false.
  return seconds && !(std::isfinite(*seconds) && *seconds >= 0.0);
}

}  // namespace

OperationDescriptor SpectrumOperation::descriptor() const {
  return {"spectrum", kOperationVersion, ports::kSignal, ports::kPower};
}

std::string_view SpectrumOperation::summary() const {
  return "Power spectral density per channel as one frame: a periodogram, or Welch's method with segments.";
}

quorvane_base::Status<std::string> SpectrumOperation::check(const spectrum::Params& p) const {
  if (bad_duration(p.segment_s)) return quorvane_base::Err{std::string("`segment_s` must be finite and non-negative")};
  if (bad_duration(p.overlap_s)) return quorvane_base::Err{std::string("`overlap_s` must be finite and non-negative")};
  // An overlap only makes sense relative to a segment, so giving it alone is refused.
  if (p.overlap_s && !p.segment_s) return quorvane_base::Err{std::string("`overlap_s` needs `segment_s`")};
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> SpectrumOperation::run(const Json& params,
                                                                       const ArtifactMap& inputs) const {
  QV_TRY(spectrum::Params p, read(params));
  QV_TRY(const auto* series, input_of<quorvane_signals::MultichannelSeries>(inputs, "signal", "a series"));
  const double fs = series->sampling_rate();
  quorvane_stft::Welch welch;
  if (p.segment_s) welch.segment_len = quorvane_stft::samples_from_seconds(*p.segment_s, fs);
  if (p.overlap_s) welch.overlap = quorvane_stft::samples_from_seconds(*p.overlap_s, fs);
  // These casts need the parameter enums to list their values in the same order as the stft enums.
  welch.window = static_cast<quorvane_stft::SpectrumWindow>(p.window);
  welch.detrend = static_cast<quorvane_stft::Detrend>(p.detrend);
  auto map = welch.transform(*series);
  if (!map.ok()) return quorvane_base::Err{map.error().display()};
  return single_output("power", std::move(map).value());
}

}  // namespace quorvane_operations
