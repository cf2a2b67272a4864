#pragma once
// Contiguous frequency bins between two limits, spaced linearly or
// logarithmically.
//
// Built by `FrequencyGrid::create`, returning Result<FrequencyGrid,
// MethodError>; immutable afterwards. `GridRule` is the same grid before its
// edges exist: it checks the same arguments and gives any edge or centre in
// closed form, so that a check needing a few of them (the outermost centres)
// does not first build a grid of many bins.
#include <cstddef>
#include <optional>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_spectral {

class FrequencyGrid;

// The bin count, spacing and limits of a grid, checked as
// FrequencyGrid::create checks them. Its edges and centres are bit for bit
// those of the grid that the same arguments build.
class GridRule {
 public:
  // n_bins ≥ 1 (else `n_bins`); f_min and f_max finite with f_min < f_max,
  // and f_min > 0 for a logarithmic grid (else `frequency range`).
  static quorvane_base::Result<GridRule, quorvane_method::MethodError> create(std::size_t n_bins, bool log,
                                                                              double f_min, double f_max);

  std::size_t n_bins() const noexcept { return n_bins_; }
  bool log() const noexcept { return log_; }
  // Edge i, for i ≤ n_bins.
  double edge(std::size_t i) const noexcept;
  // The centre of bin i, for i < n_bins.
  double centre(std::size_t i) const noexcept;
  // The bytes that the built grid's edges take; std::length_error when they
  // cannot be counted.
  std::size_t grid_bytes() const;

 private:
  GridRule(std::size_t n_bins, bool log, double f_min, double f_max);
  friend class FrequencyGrid;

  // Edge i as t = i / n_bins of the way between the limits: by the width or
  // ratio of the limits, or, where those overflow, by weighting the two
  // limits.
  double direct_edge(std::size_t i) const noexcept;
  double weighted_edge(std::size_t i) const noexcept;

  std::size_t n_bins_;
  bool log_;
  double f_min_;
  double f_max_;
  bool weighted_;  // whether the direct edges leave the finite range
};

class FrequencyGrid {
 public:
  // n_bins ≥ 1; f_min and f_max finite with f_min < f_max, and f_min > 0 for
  // a logarithmic grid. Edge i is at t = i / n_bins of the way between the
  // limits (geometrically for a logarithmic grid); the last edge is computed
  // like the others, so it equals f_max only up to rounding.
  static quorvane_base::Result<FrequencyGrid, quorvane_method::MethodError> create(std::size_t n_bins, bool log,
                                                                                   double f_min, double f_max);
  // The grid of a rule (n_bins + 1 edges).
  explicit FrequencyGrid(const GridRule& rule);

  // n_bins + 1 ascending edges; bin i covers [edges[i], edges[i + 1]).
  const std::vector<double>& edges() const noexcept { return edges_; }
  bool log() const noexcept { return log_; }
  std::size_t n_bins() const noexcept { return edges_.size() - 1; }
  double f_min() const noexcept { return edges_.front(); }
  double f_max() const noexcept { return edges_.back(); }

  // Bin centres: arithmetic means of the edges (linear) or geometric means
  // (logarithmic).
  std::vector<double> centres() const;
  // The centre of bin i (i < n_bins), without building the list.
  double centre(std::size_t i) const noexcept;

  // The bin holding the frequency, or nothing when it lies outside
  // [first edge, last edge) or is NaN.
  std::optional<std::size_t> bin(double frequency_hz) const;

 private:
  std::vector<double> edges_;
  bool log_;
};

}  // namespace quorvane_spectral
