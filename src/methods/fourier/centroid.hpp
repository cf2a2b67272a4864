#pragma once
// The centre frequency of a mode: its power-weighted mean frequency over the
// non-negative bins of its discrete Fourier transform, pooled over channels.
#include <cstddef>
#include <span>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "methods/fourier/fft.hpp"

namespace quorvane_fourier {

// Running sums of the centroid: total power P and the frequency-weighted sum W.
struct CentroidSums {
  double power = 0.0;
  double weighted = 0.0;
  // W / P, or NaN when P is zero or not a number.
  double hz() const;
};

// A plan for the centroids of rows of one length; one plan serves every row
// of a call, and `add_row` may run on several threads at once, each with its
// own buffer.
class CentroidPlan {
 public:
  explicit CentroidPlan(std::size_t samples);
  std::size_t samples() const noexcept { return plan_.length(); }
  // Adds one row of `samples()` reals to `sums`, using `buffer` (samples()
  // complex values) as scratch.
  void add_row(std::span<const double> row, double sampling_rate, Buffer& buffer, CentroidSums& sums) const;
  // The centroid of one row on its own.
  double row_hz(std::span<const double> row, double sampling_rate, Buffer& buffer) const;

 private:
  Plan plan_;
};

// The centroid in Hz of a mode given as channels × samples, or NaN when the
// mode holds no power (all zeros, or no channels).
double centroid_hz(const quorvane_base::Matrix& mode, double sampling_rate);

// The centroid in Hz of each mode of `modes` (modes × channels × samples),
// pooling the power of all channels of a mode (NaN for a mode without
// power); one plan serves every row.
std::vector<double> mode_centroids_hz(const quorvane_base::Array3& modes, double sampling_rate);

}  // namespace quorvane_fourier
