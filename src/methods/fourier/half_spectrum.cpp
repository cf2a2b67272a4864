#include "methods/fourier/half_spectrum.hpp"

#include "domain/base/fault.hpp"

namespace quorvane_fourier {

ComplexMatrix to_half_spectrum(const quorvane_base::Matrix& signal) {
  const std::size_t channels = signal.dim(0);
  const std::size_t n = signal.dim(1);
  ComplexMatrix out({channels, n + 1});
  if (channels == 0 || n == 0) return out;
  const std::size_t length = quorvane_base::checked_mul(2, n);
  const std::size_t h = n / 2;
  Plan plan(length, Direction::Forward);
  Buffer buf(length);
  for (std::size_t c = 0; c < channels; ++c) {
    std::size_t pos = 0;
    for (std::size_t j = h; j-- > 0;) buf[pos++] = Complex(signal(c, j), 0.0);
    for (std::size_t j = 0; j < n; ++j) buf[pos++] = Complex(signal(c, j), 0.0);
    for (std::size_t j = n; j-- > h;) buf[pos++] = Complex(signal(c, j), 0.0);
    plan.execute(buf);
    for (std::size_t k = 0; k <= n; ++k) out(c, k) = buf[k];
  }
  return out;
}

quorvane_base::Matrix from_half_spectrum(const ComplexMatrix& spectrum) {
  const std::size_t channels = spectrum.dim(0);
  const std::size_t m = spectrum.dim(1);
  if (m < 2) throw quorvane_base::Fault("a half spectrum needs at least 2 bins");
  const std::size_t n = m - 1;
  const std::size_t length = 2 * n;
  const std::size_t h = n / 2;
  quorvane_base::Matrix out({channels, n});
  if (channels == 0) return out;
  Plan plan(length, Direction::Inverse);
  Buffer buf(length);
  const double scale = 1.0 / static_cast<double>(length);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t k = 0; k + 1 < m; ++k) buf[k] = spectrum(c, k);
    for (std::size_t k = m - 1; k < length; ++k) buf[k] = std::conj(spectrum(c, length - k));
    plan.execute(buf);
    for (std::size_t j = 0; j < n; ++j) out(c, j) = buf[h + j].real() * scale;
  }
  return out;
}

}  // namespace quorvane_fourier
