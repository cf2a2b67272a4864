#include "domain/spectral/grid.hpp"

#include <algorithm>
#include <cmath>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_spectral {

using quorvane_method::MethodError;

quorvane_base::Result<FrequencyGrid, MethodError> FrequencyGrid::create(std::size_t n_bins, bool log, double f_min,
                                                                        double f_max) {
  if (n_bins == 0) return quorvane_base::Err{MethodError::invalid_parameter("n_bins", "must be at least 1")};
  const bool limits_ok = std::isfinite(f_min) && std::isfinite(f_max) && f_min < f_max && (!log || f_min > 0.0);
  if (!limits_ok) {
    return quorvane_base::Err{MethodError::invalid_parameter(
        "frequency range",
        quorvane_base::fill("need finite f_min < f_max{}, got [{}, {}]", log ? " and f_min > 0" : "", f_min, f_max))};
  }
  std::vector<double> edges(quorvane_base::checked_add(n_bins, 1));
  const double n = static_cast<double>(n_bins);
  if (log) {
    const double ratio = f_max / f_min;
    for (std::size_t i = 0; i <= n_bins; ++i) edges[i] = f_min * std::pow(ratio, static_cast<double>(i) / n);
  } else {
    const double width = f_max - f_min;
    for (std::size_t i = 0; i <= n_bins; ++i) edges[i] = static_cast<double>(i) / n * width + f_min;
  }
  // Finite limits can still be so far apart that their difference or ratio
  // overflows, which would make edges infinite or NaN; such grids weight the
  // two limits instead, which never leaves the range between them.
  if (!std::all_of(edges.begin(), edges.end(), [](double e) { return std::isfinite(e); })) {
    for (std::size_t i = 0; i <= n_bins; ++i) {
      const double t = static_cast<double>(i) / n;
      edges[i] = log ? std::pow(f_min, 1.0 - t) * std::pow(f_max, t) : (1.0 - t) * f_min + t * f_max;
    }
  }
  return FrequencyGrid(std::move(edges), log);
}

std::vector<double> FrequencyGrid::centres() const {
  std::vector<double> out(n_bins());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double lo = edges_[i];
    const double hi = edges_[i + 1];
    if (log_) {
      const double product = lo * hi;
      // Edges whose product leaves the normal range take the roots apart.
      out[i] = std::isnormal(product) ? std::sqrt(product) : std::sqrt(lo) * std::sqrt(hi);
    } else {
      const double sum = lo + hi;
      out[i] = std::isfinite(sum) ? sum * 0.5 : lo * 0.5 + hi * 0.5;
    }
  }
  return out;
}

std::optional<std::size_t> FrequencyGrid::bin(double frequency_hz) const {
  if (!(frequency_hz >= edges_.front() && frequency_hz < edges_.back())) return std::nullopt;
  // The largest i with edges[i] <= frequency; below the last edge, so at most
  // n_bins - 1.
  auto above = std::upper_bound(edges_.begin(), edges_.end(), frequency_hz);
  auto i = static_cast<std::size_t>(above - edges_.begin()) - 1;
  return std::min(i, n_bins() - 1);
}

}  // namespace quorvane_spectral
