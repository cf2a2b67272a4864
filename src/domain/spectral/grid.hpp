#pragma once
// Contiguous frequency bins between two limits, spaced linearly or
// logarithmically.
//
// Built by `FrequencyGrid::create`, returning Result<FrequencyGrid,
// MethodError>; immutable afterwards.
#include <cstddef>
#include <optional>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_spectral {

class FrequencyGrid {
 public:
  // n_bins ≥ 1; f_min and f_max finite with f_min < f_max, and f_min > 0 for
  // a logarithmic grid. Edge i is at t = i / n_bins of the way between the
  // limits (geometrically for a logarithmic grid); the last edge is computed
  // like the others, so it equals f_max only up to rounding.
  static quorvane_base::Result<FrequencyGrid, quorvane_method::MethodError> create(std::size_t n_bins, bool log,
                                                                                   double f_min, double f_max);

  // n_bins + 1 ascending edges; bin i covers [edges[i], edges[i + 1]).
  const std::vector<double>& edges() const noexcept { return edges_; }
  bool log() const noexcept { return log_; }
  std::size_t n_bins() const noexcept { return edges_.size() - 1; }
  double f_min() const noexcept { return edges_.front(); }
  double f_max() const noexcept { return edges_.back(); }

  // Bin centres: arithmetic means of the edges (linear) or geometric means
  // (logarithmic).
  std::vector<double> centres() const;

  // The bin holding the frequency, or nothing when it lies outside
  // [first edge, last edge) or is NaN.
  std::optional<std::size_t> bin(double frequency_hz) const;

 private:
  FrequencyGrid(std::vector<double> edges, bool log) : edges_(std::move(edges)), log_(log) {}

  std::vector<double> edges_;
  bool log_;
};

}  // namespace quorvane_spectral
