/*
 * Computes power-weighted mean frequencies from a forward FFT: add_row transforms one row in a
 * caller's buffer and adds its bins' power and frequency-weighted power to running sums, and hz
 * divides them. Pooling channels means feeding every row of a mode into one CentroidSums before
 * calling hz.
 */
#include "methods/fourier/centroid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_fourier {

double CentroidSums::hz() const {
  if (power > 0.0) return weighted / power;
  return std::numeric_limits<double>::quiet_NaN();
}

CentroidPlan::CentroidPlan(std::size_t samples) : plan_(samples, Direction::Forward) {}

void CentroidPlan::add_row(std::span<const double> row, double sampling_rate, Buffer& buffer,
                           CentroidSums& sums) const {
  const std::size_t n = plan_.length();
  if (row.size() != n) throw quorvane_base::Fault("centroid row length differs from the plan's");
  // An empty row adds nothing, leaving the sums as they were.
  if (n == 0) return;
  for (std::size_t j = 0; j < n; ++j) buffer[j] = Complex(row[j], 0.0);
  plan_.execute(buffer);
  const std::size_t last = std::min(n - 1, n / 2);
  const double nd = static_cast<double>(n);
  for (std::size_t k = 0; k <= last; ++k) {
    const Complex v = buffer[k];
    const double p = v.real() * v.real() + v.imag() * v.imag();
    sums.power += p;
    // Bin k stands for k · rate / n Hz; with n = 8 at 100 Hz bin 4 is 50 Hz and adds 50 · p to
    // weighted.
    sums.weighted += (static_cast<double>(k) * p * sampling_rate) / nd;
  }
}

double CentroidPlan::row_hz(std::span<const double> row, double sampling_rate, Buffer& buffer) const {
  CentroidSums sums;
  add_row(row, sampling_rate, buffer, sums);
  return sums.hz();
}

double centroid_hz(const quorvane_base::Matrix& mode, double sampling_rate) {
  const std::size_t channels = mode.dim(0);
  const std::size_t n = mode.dim(1);
  CentroidSums sums;
  if (channels == 0 || n == 0) return sums.hz();
  CentroidPlan plan(n);
  // One transform runs at a time here, so the scratch of a single execution is checked.
  quorvane_parallel::require_memory(execution_bytes(n), 1);
  Buffer buffer(n);
  std::vector<double> row(n);
  for (std::size_t c = 0; c < channels; ++c) {
    // Each row is copied into a contiguous vector, which add_row takes as a span.
    for (std::size_t j = 0; j < n; ++j) row[j] = mode(c, j);
    plan.add_row(row, sampling_rate, buffer, sums);
  }
  return sums.hz();
}

std::vector<double> mode_centroids_hz(const quorvane_base::Array3& modes, double sampling_rate) {
  const std::size_t count = modes.dim(0);
  const std::size_t channels = modes.dim(1);
  const std::size_t n = modes.dim(2);
  const CentroidPlan plan(n);
  quorvane_parallel::require_memory(execution_bytes(n), 1);
  Buffer buffer(n);
  std::vector<double> hz(count);
  for (std::size_t m = 0; m < count; ++m) {
    CentroidSums sums;
    for (std::size_t c = 0; c < channels; ++c)
      plan.add_row(std::span<const double>(modes.data() + (m * channels + c) * n, n), sampling_rate, buffer, sums);
    hz[m] = sums.hz();
  }
  return hz;
}

}  // namespace quorvane_fourier
