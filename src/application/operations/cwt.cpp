/*
 * Implements the `cwt` operation. The parameter record derives its log-spaced grid rule and checks
 * omega0 for planning. At run time it repeats those checks, validates the rule against the series,
 * builds the transform and publishes its power map under the "power" port.
 */
#include "application/operations/cwt.hpp"

#include "domain/spectral/grid.hpp"

namespace quorvane_operations {

quorvane_base::Result<quorvane_spectral::GridRule, std::string> cwt::Params::grid_rule() const {
  // The memory check runs before GridRule::create, so a bin count whose edges cannot be held never
  // reaches the grid's own checks.
  QV_TRY_STATUS(check_grid_fits(n_bins));
  return displayed(quorvane_spectral::GridRule::create(n_bins, true, f_min, f_max));
}

quorvane_base::Status<std::string> cwt::Params::check() const {
  // Only the rule is derived here and no FrequencyGrid is built, so planning does not allocate the
  // grid even for a large n_bins.
  QV_TRY_STATUS(grid_rule());
  return displayed(quorvane_cwt::Cwt::check_omega0(omega0));
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, std::string> cwt::Params::transform(
    const quorvane_signals::MultichannelSeries& series) const {
  QV_TRY(const auto rule, grid_rule());
  // Run reads the parameters again, so the planning checks are repeated in the same order and the
  // first failure gives the same text.
  QV_TRY_STATUS(displayed(quorvane_cwt::Cwt::check_omega0(omega0)));
  QV_TRY_STATUS(displayed(quorvane_cwt::Cwt::check_before_grid(rule, series)));
  QV_TRY(const auto built,
         displayed(quorvane_cwt::Cwt::create(quorvane_spectral::FrequencyGrid(rule), omega0, rectify)));
  return displayed(built.transform(series));
}

OperationDescriptor CwtOperation::descriptor() const { return {"cwt", kOperationVersion, ports::kSignal, ports::kPower}; }

std::string_view CwtOperation::summary() const {
  return "Morlet continuous wavelet transform power on log-spaced frequencies, with a cone of influence "
         "(docs/time-frequency.md).";
}

quorvane_base::Status<std::string> CwtOperation::check(const cwt::Params& p) const { return p.check(); }

quorvane_base::Result<ArtifactMap, std::string> CwtOperation::run(const Json& params,
                                                                  const ArtifactMap& inputs) const {
  // The parameters are read before the input is looked up, so an unreadable record is reported
  // ahead of a missing "signal".
  QV_TRY(cwt::Params p, read(params));
  QV_TRY(const auto* series, input_of<quorvane_signals::MultichannelSeries>(inputs, "signal", "a series"));
  QV_TRY(auto map, p.transform(*series));
  return single_output("power", std::move(map));
}

}  // namespace quorvane_operations
