#include "methods/hilbert/analytic.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <tbb/enumerable_thread_specific.h>

#include "domain/base/fault.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/hilbert/elementwise.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_hilbert::analytic {

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

std::size_t transform_length(std::size_t n, AnalyticPadding padding) {
  return padding == AnalyticPadding::Mirror ? quorvane_base::checked_mul(n, 2) : n;
}

// The two transforms of one length, planned once per call and shared
// read-only by every signal of that call.
struct Plans {
  explicit Plans(std::size_t length) : forward(length), inverse(length, quorvane_fourier::Direction::Inverse) {}
  quorvane_fourier::RealForwardPlan forward;
  quorvane_fourier::Plan inverse;
};

// Working storage of one thread for signals of n samples: the transform
// buffers, the analytic signal split into real and imaginary parts, and the
// atan2 arguments and results of the phase increments.
struct Scratch {
  Scratch(std::size_t n, std::size_t length)
      : y(length), half(length / 2 + 1), z(length), re(n), im(n), num(n), den(n), delta(n) {}
  quorvane_fourier::RealBuffer y;
  quorvane_fourier::Buffer half;
  quorvane_fourier::Buffer z;
  std::vector<double> re, im, num, den, delta;
};

// The working storage of one signal of n samples transformed at a time: the
// scratch and the transforms' own.
std::size_t scratch_bytes(std::size_t n, std::size_t length) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  return checked_add(checked_add(checked_mul(checked_add(length, checked_mul(n, 5)), sizeof(double)),
                                 checked_mul(checked_add(length, length / 2 + 1), sizeof(Complex))),
                     quorvane_fourier::execution_bytes(length));
}

// Throws std::bad_alloc unless `held` bytes of results and the two plans of
// `length`, together with the working storage of `units` signals of n
// samples transformed at once, fit.
void require_working_memory(std::size_t held, std::size_t n, std::size_t length, std::size_t units) {
  quorvane_parallel::require_memory(quorvane_base::checked_add(held, analytic_plan_bytes(length)),
                                    {quorvane_parallel::Loop{scratch_bytes(n, length), units}});
}

// The analytic signal of x (n ≥ 1 samples) into s.re and s.im.
void analytic_into(std::span<const double> x, AnalyticPadding padding, const Plans& plans, Scratch& s) {
  const std::size_t n = x.size();
  const std::size_t len = plans.forward.length();
  std::copy(x.begin(), x.end(), s.y.data());
  if (padding == AnalyticPadding::Mirror) std::reverse_copy(x.begin(), x.end(), s.y.data() + n);
  plans.forward.execute(s.y, s.half);
  Complex* z = s.z.data();
  const Complex* half = s.half.data();
  z[0] = half[0];
  // Bins 1 … ⌈N/2⌉ − 1 doubled; the Nyquist bin of an even length kept;
  // the bins above it zero.
  const std::size_t doubled_end = (len + 1) / 2;
  for (std::size_t k = 1; k < doubled_end; ++k) z[k] = half[k] * 2.0;
  std::fill(z + doubled_end, z + len, Complex{});
  if (len % 2 == 0 && len >= 2) z[len / 2] = half[len / 2];
  plans.inverse.execute(s.z);
  const double scale = 1.0 / D(len);
  for (std::size_t i = 0; i < n; ++i) {
    s.re[i] = z[i].real() * scale;
    s.im[i] = z[i].imag() * scale;
  }
}

// Instantaneous frequency of the n ≥ 1 samples in s.re and s.im into out.
void frequency_into(double fs, Scratch& s, std::span<double> out) {
  const std::size_t n = out.size();
  if (n == 1) {
    out[0] = 0.0;
    return;
  }
  const std::size_t m = n - 1;
  const double* re = s.re.data();
  const double* im = s.im.data();
  for (std::size_t i = 0; i < m; ++i) {
    const double a = re[i], b = im[i], c = re[i + 1], d = im[i + 1];
    s.num[i] = a * d - b * c;
    s.den[i] = a * c + b * d;
  }
  elementwise::atan2(std::span<const double>(s.num.data(), m), std::span<const double>(s.den.data(), m),
                     std::span<double>(s.delta.data(), m));
  const double* delta = s.delta.data();
  const double two_pi = 2.0 * std::numbers::pi;
  if (n == 2) {
    out[0] = out[1] = fs * delta[0] / two_pi;
    return;
  }
  out[0] = (delta[0] + delta[1]) * fs / two_pi * 0.5;
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (delta[i - 1] + delta[i]) * fs / two_pi * 0.5;
  out[n - 1] = (delta[n - 3] + delta[n - 2]) * fs / two_pi * 0.5;
}

}  // namespace

std::size_t analytic_plan_bytes(std::size_t length) {
  return quorvane_base::checked_mul(2, quorvane_fourier::plan_bytes(length));
}

std::size_t analytic_signal_bytes(std::size_t n, AnalyticPadding padding) {
  if (n == 0) return 0;
  const std::size_t length = transform_length(n, padding);
  return quorvane_base::checked_add(
      quorvane_base::checked_add(quorvane_base::checked_mul(n, sizeof(Complex)), analytic_plan_bytes(length)),
      scratch_bytes(n, length));
}

std::vector<Complex> analytic_signal(std::span<const double> x, AnalyticPadding padding) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  const std::size_t len = transform_length(n, padding);
  require_working_memory(quorvane_base::checked_mul(n, sizeof(Complex)), n, len, 1);
  std::vector<Complex> out(n);
  const Plans plans(len);
  Scratch s(n, len);
  analytic_into(x, padding, plans, s);
  for (std::size_t i = 0; i < n; ++i) out[i] = Complex(s.re[i], s.im[i]);
  return out;
}

std::vector<double> instantaneous_frequency(std::span<const Complex> z, double sampling_rate) {
  const std::size_t n = z.size();
  std::vector<double> out(n);
  if (n == 0) return out;
  Scratch s(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    s.re[i] = z[i].real();
    s.im[i] = z[i].imag();
  }
  frequency_into(sampling_rate, s, out);
  return out;
}

quorvane_base::Result<quorvane_decomposition::InstantaneousModes, quorvane_method::MethodError> instantaneous(
    const quorvane_decomposition::Decomposition& decomposition, AnalyticPadding padding) {
  const std::size_t modes = decomposition.n_modes();
  const std::size_t channels = decomposition.n_channels();
  const std::size_t t = decomposition.n_samples();
  const double fs = decomposition.sampling_rate();
  const std::size_t pairs = quorvane_base::checked_mul(modes, channels);
  if (pairs > 0 && t > 0) {
    // The amplitude and the frequency of every mode and channel.
    const std::size_t outputs = quorvane_base::checked_mul(quorvane_base::checked_mul(pairs, t), 2 * sizeof(double));
    require_working_memory(outputs, t, transform_length(t, padding), pairs);
  }
  quorvane_base::Array3 amplitude({modes, channels, t});
  quorvane_base::Array3 frequency({modes, channels, t});
  if (pairs > 0 && t > 0) {
    const std::size_t len = transform_length(t, padding);
    const Plans plans(len);
    tbb::enumerable_thread_specific<Scratch> scratch([&] { return Scratch(t, len); });
    const double* source = decomposition.modes().data();
    double* amp = amplitude.data();
    double* freq = frequency.data();
    quorvane_parallel::for_each_index(pairs, [&](std::size_t pair) {
      Scratch& s = scratch.local();
      analytic_into(std::span<const double>(source + pair * t, t), padding, plans, s);
      frequency_into(fs, s, std::span<double>(freq + pair * t, t));
      elementwise::hypot(s.re, s.im, std::span<double>(amp + pair * t, t));
    });
  }
  return quorvane_decomposition::InstantaneousModes::create(std::move(amplitude), std::move(frequency),
                                                            decomposition.centre_frequencies_hz(),
                                                            decomposition.labels(), fs);
}

}  // namespace quorvane_hilbert::analytic
