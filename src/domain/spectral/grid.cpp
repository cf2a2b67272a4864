#include "domain/spectral/grid.hpp"

#include <algorithm>
#include <cmath>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_spectral {

using quorvane_method::MethodError;

namespace {

// The centre of the bin [lo, hi).
double centre_between(double lo, double hi, bool log) {
  if (log) {
    const double product = lo * hi;
    // Edges whose product leaves the normal range take the roots apart.
    return std::isnormal(product) ? std::sqrt(product) : std::sqrt(lo) * std::sqrt(hi);
  }
  const double sum = lo + hi;
  return std::isfinite(sum) ? sum * 0.5 : lo * 0.5 + hi * 0.5;
}

}  // namespace

GridRule::GridRule(std::size_t n_bins, bool log, double f_min, double f_max)
    : n_bins_(n_bins), log_(log), f_min_(f_min), f_max_(f_max), weighted_(false) {
  // The direct edges ascend with i and none passes the last one (rounding is
  // monotone, and ratio^t ≤ ratio for t ≤ 1), so they are all finite exactly
  // when the last one is: the grid builds them all and looks.
  weighted_ = !std::isfinite(direct_edge(n_bins_));
}

quorvane_base::Result<GridRule, MethodError> GridRule::create(std::size_t n_bins, bool log, double f_min,
                                                              double f_max) {
  if (n_bins == 0) return quorvane_base::Err{MethodError::invalid_parameter("n_bins", "must be at least 1")};
  const bool limits_ok = std::isfinite(f_min) && std::isfinite(f_max) && f_min < f_max && (!log || f_min > 0.0);
  if (!limits_ok) {
    return quorvane_base::Err{MethodError::invalid_parameter(
        "frequency range",
        quorvane_base::fill("need finite f_min < f_max{}, got [{}, {}]", log ? " and f_min > 0" : "", f_min, f_max))};
  }
  return GridRule(n_bins, log, f_min, f_max);
}

double GridRule::direct_edge(std::size_t i) const noexcept {
  const double t = static_cast<double>(i) / static_cast<double>(n_bins_);
  if (log_) return f_min_ * std::pow(f_max_ / f_min_, t);
  return t * (f_max_ - f_min_) + f_min_;
}

double GridRule::weighted_edge(std::size_t i) const noexcept {
  const double t = static_cast<double>(i) / static_cast<double>(n_bins_);
  return log_ ? std::pow(f_min_, 1.0 - t) * std::pow(f_max_, t) : (1.0 - t) * f_min_ + t * f_max_;
}

double GridRule::edge(std::size_t i) const noexcept { return weighted_ ? weighted_edge(i) : direct_edge(i); }

double GridRule::centre(std::size_t i) const noexcept { return centre_between(edge(i), edge(i + 1), log_); }

std::size_t GridRule::grid_bytes() const {
  return quorvane_base::checked_mul(quorvane_base::checked_add(n_bins_, 1), sizeof(double));
}

quorvane_base::Result<FrequencyGrid, MethodError> FrequencyGrid::create(std::size_t n_bins, bool log, double f_min,
                                                                        double f_max) {
  QV_TRY(const GridRule rule, GridRule::create(n_bins, log, f_min, f_max));
  return FrequencyGrid(rule);
}

FrequencyGrid::FrequencyGrid(const GridRule& rule)
    : edges_(quorvane_base::checked_add(rule.n_bins(), 1)), log_(rule.log()) {
  const std::size_t n_bins = rule.n_bins();
  for (std::size_t i = 0; i <= n_bins; ++i) edges_[i] = rule.direct_edge(i);
  // Finite limits can still be so far apart that their difference or ratio
  // overflows, which would make edges infinite or NaN; such grids weight the
  // two limits instead, which never leaves the range between them.
  if (!std::all_of(edges_.begin(), edges_.end(), [](double e) { return std::isfinite(e); })) {
    for (std::size_t i = 0; i <= n_bins; ++i) edges_[i] = rule.weighted_edge(i);
  }
}

std::vector<double> FrequencyGrid::centres() const {
  std::vector<double> out(n_bins());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = centre(i);
  return out;
}

double FrequencyGrid::centre(std::size_t i) const noexcept { return centre_between(edges_[i], edges_[i + 1], log_); }

std::optional<std::size_t> FrequencyGrid::bin(double frequency_hz) const {
  if (!(frequency_hz >= edges_.front() && frequency_hz < edges_.back())) return std::nullopt;
  // The largest i with edges[i] <= frequency; below the last edge, so at most
  // n_bins - 1.
  auto above = std::upper_bound(edges_.begin(), edges_.end(), frequency_hz);
  auto i = static_cast<std::size_t>(above - edges_.begin()) - 1;
  return std::min(i, n_bins() - 1);
}

}  // namespace quorvane_spectral
