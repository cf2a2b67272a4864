/*
 * Adds the short-time Fourier transform as a pipeline operation. One helper builds the transform
 * from the window length and hop and turns any build error into display text. check builds it only
 * to validate the parameters. run reads the parameters, builds it again, fetches the "signal"
 * series and returns its power map as the single output "power".
 */
#include "application/operations/stft.hpp"

#include "methods/stft/stft.hpp"

namespace quorvane_operations {

namespace {

quorvane_base::Result<quorvane_stft::Stft, std::string> method(const stft::Params& p) {
  auto built = quorvane_stft::Stft::create(p.window_len, p.hop);
  if (!built.ok()) return quorvane_base::Err{built.error().display()};
  return std::move(built).value();
}

}  // namespace

OperationDescriptor StftOperation::descriptor() const { return {"stft", kOperationVersion, ports::kSignal, ports::kPower}; }

std::string_view StftOperation::summary() const {
  return "Short-time Fourier transform power with a periodic Hann window.";
}

quorvane_base::Status<std::string> StftOperation::check(const stft::Params& p) const {
  QV_TRY_STATUS(method(p));
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> StftOperation::run(const Json& params,
                                                                   const ArtifactMap& inputs) const {
  QV_TRY(stft::Params p, read(params));
  // The transform is built before the input is fetched, so a bad window or hop fails even when the
  // signal input is missing.
  QV_TRY(auto transform, method(p));
  QV_TRY(const auto* series, input_of<quorvane_signals::MultichannelSeries>(inputs, "signal", "a series"));
  auto map = transform.transform(*series);
  if (!map.ok()) return quorvane_base::Err{map.error().display()};
  return single_output("power", std::move(map).value());
}

}  // namespace quorvane_operations
