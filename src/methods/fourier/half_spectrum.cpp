/*
 * Converts rows of N real samples to and from N + 1 bins of non-negative frequency by way of a
 * transform of length 2N over a mirrored extension. HalfSpectrumPlan holds the forward and inverse
 * plans, and its methods work through a scratch buffer of 2N values that the caller supplies, so
 * one plan can serve many rows. to_half_spectrum and from_half_spectrum apply it to each channel
 * of a matrix in turn, reusing one buffer and one row.
 */
#include "methods/fourier/half_spectrum.hpp"

#include <vector>

#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_fourier {

HalfSpectrumPlan::HalfSpectrumPlan(std::size_t samples)
    : n_(samples),
      forward_(quorvane_base::checked_mul(2, samples), Direction::Forward),
      inverse_(quorvane_base::checked_mul(2, samples), Direction::Inverse) {}

void HalfSpectrumPlan::forward(std::span<const double> row, std::span<Complex> bins, Buffer& buf) const {
  const std::size_t n = n_;
  if (row.size() != n || bins.size() != n + 1) throw quorvane_base::Fault("half spectrum sizes differ from the plan's");
  // With N = 0 the single bin is left as it was.
  if (n == 0) return;
  const std::size_t h = n / 2;
  std::size_t pos = 0;
  // The buffer gets the first half reversed, then the whole row, then the second half reversed, so
  // the row starts at offset N/2. For N = 5 (h = 2) it reads x1 x0 x0…x4 x4 x3 x2, ten values.
  for (std::size_t j = h; j-- > 0;) buf[pos++] = Complex(row[j], 0.0);
  for (std::size_t j = 0; j < n; ++j) buf[pos++] = Complex(row[j], 0.0);
  for (std::size_t j = n; j-- > h;) buf[pos++] = Complex(row[j], 0.0);
  forward_.execute(buf);
  for (std::size_t k = 0; k <= n; ++k) bins[k] = buf[k];
}

void HalfSpectrumPlan::inverse(std::span<const Complex> bins, std::span<double> row, Buffer& buf) const {
  const std::size_t n = n_;
  if (row.size() != n || bins.size() != n + 1) throw quorvane_base::Fault("half spectrum sizes differ from the plan's");
  if (n == 0) throw quorvane_base::Fault("a half spectrum needs at least 2 bins");
  const std::size_t m = n + 1;
  const std::size_t length = 2 * n;
  const std::size_t h = n / 2;
  const double scale = 1.0 / static_cast<double>(length);
  for (std::size_t k = 0; k + 1 < m; ++k) buf[k] = bins[k];
  // Bins N down to 1, conjugated, fill positions N to 2N − 1, which gives the Hermitian spectrum
  // of a real sequence.
  for (std::size_t k = m - 1; k < length; ++k) buf[k] = std::conj(bins[length - k]);
  inverse_.execute(buf);
  // Reads back from offset N/2, where forward placed the row; the inverse is unscaled, hence the
  // factor 1/(2N).
  for (std::size_t j = 0; j < n; ++j) row[j] = buf[h + j].real() * scale;
}

ComplexMatrix to_half_spectrum(const quorvane_base::Matrix& signal) {
  const std::size_t channels = signal.dim(0);
  const std::size_t n = signal.dim(1);
  ComplexMatrix out({channels, n + 1});
  if (channels == 0 || n == 0) return out;
  const HalfSpectrumPlan plan(n);
  quorvane_parallel::require_memory(execution_bytes(2 * n), 1);
  Buffer buf = plan.scratch();
  std::vector<double> row(n);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t j = 0; j < n; ++j) row[j] = signal(c, j);
    plan.forward(row, std::span<Complex>(out.data() + c * (n + 1), n + 1), buf);
  }
  return out;
}

quorvane_base::Matrix from_half_spectrum(const ComplexMatrix& spectrum) {
  const std::size_t channels = spectrum.dim(0);
  const std::size_t m = spectrum.dim(1);
  if (m < 2) throw quorvane_base::Fault("a half spectrum needs at least 2 bins");
  const std::size_t n = m - 1;
  quorvane_base::Matrix out({channels, n});
  if (channels == 0) return out;
  const HalfSpectrumPlan plan(n);
  quorvane_parallel::require_memory(execution_bytes(2 * n), 1);
  Buffer buf = plan.scratch();
  std::vector<Complex> bins(m);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t k = 0; k < m; ++k) bins[k] = spectrum(c, k);
    plan.inverse(bins, std::span<double>(out.data() + c * n, n), buf);
  }
  return out;
}

}  // namespace quorvane_fourier
