#include "application/operations/cwt.hpp"

#include "domain/spectral/grid.hpp"

namespace quorvane_operations {

quorvane_base::Result<quorvane_cwt::Cwt, std::string> cwt::Params::method() const {
  QV_TRY_STATUS(check_grid_fits(n_bins));
  auto grid = quorvane_spectral::FrequencyGrid::create(n_bins, true, f_min, f_max);
  if (!grid.ok()) return quorvane_base::Err{grid.error().display()};
  auto built = quorvane_cwt::Cwt::create(std::move(grid).value(), omega0, rectify);
  if (!built.ok()) return quorvane_base::Err{built.error().display()};
  return std::move(built).value();
}

OperationDescriptor CwtOperation::descriptor() const { return {"cwt", kOperationVersion, ports::kSignal, ports::kPower}; }

std::string_view CwtOperation::summary() const {
  return "Morlet continuous wavelet transform power on log-spaced frequencies, with a cone of influence "
         "(docs/time-frequency.md).";
}

quorvane_base::Status<std::string> CwtOperation::check(const cwt::Params& p) const {
  QV_TRY_STATUS(p.method());
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> CwtOperation::run(const Json& params,
                                                                  const ArtifactMap& inputs) const {
  QV_TRY(cwt::Params p, read(params));
  QV_TRY(const auto* series, input_of<quorvane_signals::MultichannelSeries>(inputs, "signal", "a series"));
  QV_TRY(auto transform, p.method());
  auto map = transform.transform(*series);
  if (!map.ok()) return quorvane_base::Err{map.error().display()};
  return single_output("power", std::move(map).value());
}

}  // namespace quorvane_operations
