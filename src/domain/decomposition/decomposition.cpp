/*
 * Builds Decomposition values, reconstructs series from chosen modes, and supplies median and
 * ordering helpers under a total order of doubles. create checks the mode and channel counts
 * against the centre frequencies and labels. per_channel derives one centre per mode as the median
 * of the finite per-channel entries, builds through create with alignment off, and attaches the
 * matrix through with_channel_centre_frequencies. mode slices one contiguous block of the
 * row-major storage, and reconstruct adds such blocks element by element into a zeroed channels ×
 * samples matrix before wrapping it as a series.
 */
#include "domain/decomposition/decomposition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "domain/base/number.hpp"

namespace quorvane_decomposition {

using quorvane_base::Array3;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Matrix;
using quorvane_base::ShapeArg;
using quorvane_base::total_order_less;

// Modes are re-stored from their row-major vector so that mode() can slice contiguous blocks.
Decomposition::Decomposition(Array3 modes, std::vector<double> centre_frequencies_hz, std::vector<std::string> labels,
                             bool aligned_across_channels, double sampling_rate)
    : modes_(modes.shape(), std::move(modes).into_row_major_vector()),
      centre_frequencies_hz_(std::move(centre_frequencies_hz)),
      labels_(std::move(labels)),
      sampling_rate_(sampling_rate),
      aligned_across_channels_(aligned_across_channels) {}

quorvane_base::Result<Decomposition, MethodError> Decomposition::create(Array3 modes,
                                                                        std::vector<double> centre_frequencies_hz,
                                                                        std::vector<std::string> labels,
                                                                        bool aligned_across_channels,
                                                                        double sampling_rate) {
  // The sample count and the sampling rate are not checked here.
  if (modes.dim(0) != centre_frequencies_hz.size()) {
    return Err{MethodError::inconsistent_shape(
        fill("{} modes but {} centre frequencies", modes.dim(0), centre_frequencies_hz.size()))};
  }
  if (modes.dim(1) != labels.size()) {
    return Err{MethodError::inconsistent_shape(fill("{} channels but {} labels", modes.dim(1), labels.size()))};
  }
  return Decomposition(std::move(modes), std::move(centre_frequencies_hz), std::move(labels), aligned_across_channels,
                       sampling_rate);
}

quorvane_base::Result<Decomposition, MethodError> Decomposition::per_channel(Array3 modes,
                                                                             Matrix channel_centre_frequencies_hz,
                                                                             std::vector<std::string> labels,
                                                                             double sampling_rate) {
  // Rows are modes and columns are channels. The shape is only checked later in
  // with_channel_centre_frequencies, after the medians are computed.
  const std::size_t rows = channel_centre_frequencies_hz.dim(0);
  const std::size_t cols = channel_centre_frequencies_hz.dim(1);
  std::vector<double> centres(rows);
  std::vector<double> finite;
  // One buffer is reused for every row, and clear keeps its capacity.
  finite.reserve(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    finite.clear();
    for (std::size_t c = 0; c < cols; ++c) {
      double v = channel_centre_frequencies_hz(r, c);
      // NaN and infinities are dropped, so the row {8, NaN, 12, inf} gives the median of {8, 12},
      // which is 10. A row with no finite entry gives NaN.
      if (std::isfinite(v)) finite.push_back(v);
    }
    centres[r] = median(finite);
  }
  // If create fails (mode count or labels), it returns before the matrix is attached.
  QV_TRY(auto decomposition, create(std::move(modes), std::move(centres), std::move(labels), false, sampling_rate));
  return with_channel_centre_frequencies(std::move(decomposition), std::move(channel_centre_frequencies_hz));
}

quorvane_base::Result<Decomposition, MethodError> Decomposition::with_channel_centre_frequencies(
    Decomposition decomposition, Matrix matrix) {
  if (matrix.dim(0) != decomposition.n_modes() || matrix.dim(1) != decomposition.n_channels()) {
    return Err{MethodError::inconsistent_shape(fill("{} modes and {} channels, but channel centre frequencies are {:?}",
                                                    decomposition.n_modes(), decomposition.n_channels(),
                                                    ShapeArg{{matrix.dim(0), matrix.dim(1)}}))};
  }
  decomposition.channel_centre_frequencies_hz_ = std::move(matrix);
  return decomposition;
}

std::span<const double> Decomposition::mode(std::size_t k) const {
  // This throws rather than returning an error; reconstruct checks k before calling.
  if (k >= n_modes()) throw quorvane_base::Fault("mode index out of range");
  const std::size_t block = checked_mul(n_channels(), n_samples());
  return modes_.storage().subspan(checked_mul(k, block), block);
}

quorvane_base::Result<quorvane_signals::MultichannelSeries, MethodError> Decomposition::reconstruct(
    std::span<const std::size_t> modes) const {
  // An empty selection is reported as a parameter error rather than producing an all-zero series.
  if (modes.empty()) return Err{MethodError::invalid_parameter("modes", "choose at least one mode")};
  const std::size_t count = n_modes();
  Matrix sum({n_channels(), n_samples()}, 0.0);
  // used marks the chosen modes so a repeat can be reported. For example, {0, 2, 0} fails at the
  // second 0 after modes 0 and 2 were added, and the partial sum is discarded.
  std::vector<bool> used(count, false);
  for (std::size_t k : modes) {
    if (k >= count) {
      return Err{MethodError::invalid_parameter("modes", fill("mode {} does not exist; there are {} modes", k, count))};
    }
    if (used[k]) return Err{MethodError::invalid_parameter("modes", fill("mode {} is listed twice", k))};
    used[k] = true;
    auto block = mode(k);
    double* out = sum.data();
    // sum and each mode block both hold n_channels × n_samples values in row-major order, so index
    // i addresses the same channel and sample in both.
    for (std::size_t i = 0; i < block.size(); ++i) out[i] += block[i];
  }
  // labels_ are copied. A failure from the series factory is reported as InconsistentShape
  // carrying its message.
  auto series = quorvane_signals::MultichannelSeries::create(std::move(sum), labels_, sampling_rate_);
  if (!series.ok()) return Err{MethodError::inconsistent_shape(series.error().display())};
  return std::move(series).value();
}

std::vector<std::size_t> ascending_order(std::span<const double> values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps equal values in index order, so {3, 1, 3} gives {1, 0, 2}.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_less(values[a], values[b]);
  });
  return order;
}

double median(std::vector<double> values) {
  // An empty list gives NaN, and a single value is returned without sorting.
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (values.size() == 1) return values[0];
  // The by-value copy is sorted, leaving the caller's data untouched; the total order keeps the
  // sort well defined even with NaNs.
  std::stable_sort(values.begin(), values.end(), total_order_less);
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  // For an even count, the result is the mean of the two middle values: {1, 3, 5, 9} gives (3+5)/2
  // = 4.
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

}  // namespace quorvane_decomposition
