#include "methods/hilbert/analytic.hpp"

#include <cmath>
#include <numbers>

#include "domain/base/fault.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_hilbert::analytic {

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

// The analytic signal of x into `out` (x.size() values).
void analytic_into(std::span<const double> x, AnalyticPadding padding, std::span<Complex> out) {
  const std::size_t n = x.size();
  if (n == 0) return;
  const std::size_t len = padding == AnalyticPadding::Mirror ? quorvane_base::checked_mul(n, 2) : n;
  quorvane_fourier::RealBuffer y(len);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i];
  if (padding == AnalyticPadding::Mirror) {
    for (std::size_t i = 0; i < n; ++i) y[n + i] = x[n - 1 - i];
  }
  const quorvane_fourier::RealForwardPlan forward(len);
  const quorvane_fourier::Plan inverse(len, quorvane_fourier::Direction::Inverse);
  quorvane_fourier::Buffer half(forward.bins());
  forward.execute(y, half);
  quorvane_fourier::Buffer z(len);
  z[0] = half[0];
  // Bins 1 … ⌈N/2⌉ − 1 doubled; the Nyquist bin of an even length kept.
  const std::size_t doubled_end = (len + 1) / 2;
  for (std::size_t k = 1; k < doubled_end; ++k) z[k] = half[k] * 2.0;
  if (len % 2 == 0 && len >= 2) z[len / 2] = half[len / 2];
  inverse.execute(z);
  const double scale = 1.0 / D(len);
  for (std::size_t i = 0; i < n; ++i) out[i] = z[i] * scale;
}

void frequency_into(std::span<const Complex> z, double fs, std::span<double> out, std::vector<double>& delta) {
  const std::size_t n = z.size();
  if (n == 0) return;
  if (n == 1) {
    out[0] = 0.0;
    return;
  }
  delta.resize(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = z[i].real(), b = z[i].imag(), c = z[i + 1].real(), d = z[i + 1].imag();
    delta[i] = std::atan2(a * d - b * c, a * c + b * d);
  }
  const double two_pi = 2.0 * std::numbers::pi;
  if (n == 2) {
    out[0] = out[1] = fs * delta[0] / two_pi;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = std::min(std::max<std::size_t>(i, 1), n - 2);
    out[i] = (delta[j - 1] + delta[j]) * fs / two_pi * 0.5;
  }
}

}  // namespace

std::vector<Complex> analytic_signal(std::span<const double> x, AnalyticPadding padding) {
  std::vector<Complex> out(x.size());
  analytic_into(x, padding, out);
  return out;
}

std::vector<double> instantaneous_frequency(std::span<const Complex> z, double sampling_rate) {
  std::vector<double> out(z.size());
  std::vector<double> delta;
  frequency_into(z, sampling_rate, out, delta);
  return out;
}

quorvane_base::Result<quorvane_decomposition::InstantaneousModes, quorvane_method::MethodError> instantaneous(
    const quorvane_decomposition::Decomposition& decomposition, AnalyticPadding padding) {
  const std::size_t modes = decomposition.n_modes();
  const std::size_t channels = decomposition.n_channels();
  const std::size_t t = decomposition.n_samples();
  const double fs = decomposition.sampling_rate();
  quorvane_base::Array3 amplitude({modes, channels, t});
  quorvane_base::Array3 frequency({modes, channels, t});
  const double* source = decomposition.modes().data();
  double* amp = amplitude.data();
  double* freq = frequency.data();
  quorvane_parallel::for_each_index(quorvane_base::checked_mul(modes, channels), [&](std::size_t pair) {
    std::vector<Complex> z(t);
    std::vector<double> delta;
    analytic_into(std::span<const double>(source + pair * t, t), padding, z);
    frequency_into(z, fs, std::span<double>(freq + pair * t, t), delta);
    for (std::size_t i = 0; i < t; ++i) amp[pair * t + i] = std::hypot(z[i].real(), z[i].imag());
  });
  return quorvane_decomposition::InstantaneousModes::create(std::move(amplitude), std::move(frequency),
                                                            decomposition.centre_frequencies_hz(),
                                                            decomposition.labels(), fs);
}

}  // namespace quorvane_hilbert::analytic
