#pragma once
// `cwt`: Morlet wavelet power of a series on log-spaced frequencies, with
// the cone of influence.
#include <cstddef>
#include <string>
#include <string_view>

#include "application/operations/conventions.hpp"
#include "methods/cwt/cwt.hpp"

namespace quorvane_operations {

namespace cwt {

struct Params : params::Record<Params> {
  double f_min = 0.0;
  double f_max = 0.0;
  std::size_t n_bins = 0;
  double omega0 = 6.0;
  bool rectify = false;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::required("f_min", &Params::f_min,
                         "Lowest frequency in Hz, above 0. The transform analyses the geometric centres of "
                         "log-spaced bins."),
        params::required("f_max", &Params::f_max, "Highest frequency in Hz, at most Nyquist."),
        params::required("n_bins", &Params::n_bins, "Number of log-spaced frequencies."),
        params::defaulted("omega0", &Params::omega0, "Morlet wavenumber (6 by default)."),
        params::defaulted("rectify", &Params::rectify, "Divide power by scale (off by default)."),
    };
  }

  // The rule of the logarithmic grid, or the display text of the first
  // failure: a grid too large for memory, then the grid's own checks.
  quorvane_base::Result<quorvane_spectral::GridRule, std::string> grid_rule() const;
  // The checks of the grid and the transform's settings (`omega0`), without
  // building the grid: what planning can know.
  quorvane_base::Status<std::string> check() const;
  // The transform of `series`, its failures in the order of `check`, then
  // those of the transform; a frequency outside (0, fs/2], and a map that
  // cannot be held (std::bad_alloc), are found before the grid is built.
  quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, std::string> transform(
      const quorvane_signals::MultichannelSeries& series) const;
};

}  // namespace cwt

// Run looks at the input before it builds the grid and the transform;
// planning checks the parameters without building the grid.
class CwtOperation final : public RecordOperation<cwt::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const cwt::Params& p) const override;
};

}  // namespace quorvane_operations
