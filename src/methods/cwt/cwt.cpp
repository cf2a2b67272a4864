#include "methods/cwt/cwt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_cwt {

using quorvane_base::Err;
using quorvane_method::MethodError;

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

constexpr double kPiQuarter = 0.7511255444649425;  // π^(−1/4)
// exp(−x) is exactly 0 for every x above this.
constexpr double kUnderflow = 746.0;
// Wavelet spectra of all bins are kept when they take at most this much.
constexpr std::size_t kTableBytes = std::size_t{32} << 20;

// The FFT bins where a bin's Gaussian exp(−½(w_k·s − ω0)²) does not
// underflow: an interval among the non-negative frequencies (where w_k·s
// rises with k) and one at the top among the negative ones.
struct Support {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

Support support_of(const std::vector<double>& w, double s, double omega0) {
  Support out;
  const std::size_t n = w.size();
  auto live = [&](std::size_t k) {
    const double d = w[k] * s - omega0;
    return !(0.5 * d * d > kUnderflow);
  };
  const std::size_t half = n / 2 == 0 ? n : n / 2;  // a length of 1 has only bin 0
  std::size_t k = 0;
  while (k < half && !live(k)) ++k;
  std::size_t end = k;
  while (end < half && live(end)) ++end;
  if (k < end) out.ranges.emplace_back(k, end);
  std::size_t start = n;
  while (start > half && live(start - 1)) --start;
  if (start < n) out.ranges.emplace_back(start, n);
  return out;
}

// The Gaussian factor √(2π·s/dt)·π^(−1/4)·exp(−½(w_k·s − ω0)²) of one bin,
// times `factor`, written into `out` (N values) inside the bin's support;
// outside it the factor is exactly 0 and `out` is left as it is.
void wavelet_spectrum(const std::vector<double>& w, double s, double dt, double omega0, double factor,
                      const Support& support, double* out) {
  const double amplitude = std::sqrt(2.0 * std::numbers::pi * s / dt) * kPiQuarter;
  for (const auto& [lo, hi] : support.ranges) {
    for (std::size_t k = lo; k < hi; ++k) {
      const double d = w[k] * s - omega0;
      out[k] = amplitude * std::exp(-0.5 * d * d) * factor;
    }
  }
}

// Zeroes the bins of `before` that `now` does not cover.
void clear_outside(const Support& before, const Support& now, quorvane_fourier::Complex* z) {
  for (auto [lo, hi] : before.ranges) {
    for (const auto& [a, b] : now.ranges) {
      if (b <= lo || a >= hi) continue;
      if (a > lo) std::fill(z + lo, z + a, quorvane_fourier::Complex{});
      lo = std::max(lo, b);
      if (lo >= hi) break;
    }
    if (lo < hi) std::fill(z + lo, z + hi, quorvane_fourier::Complex{});
  }
}

}  // namespace

double fourier_factor(double omega0) { return 4.0 * std::numbers::pi / (omega0 + std::sqrt(omega0 * omega0 + 2.0)); }

quorvane_base::Result<Cwt, MethodError> Cwt::create(quorvane_spectral::FrequencyGrid grid, double omega0,
                                                    bool rectify) {
  if (!(std::isfinite(omega0) && omega0 >= 5.0)) {
    return Err{MethodError::invalid_parameter("omega0",
                                              "must be finite and >= 5 for the Morlet to be admissible in practice")};
  }
  return Cwt(std::move(grid), omega0, rectify);
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, MethodError> Cwt::transform(
    const quorvane_signals::MultichannelSeries& series) const {
  const double fs = series.sampling_rate();
  const std::size_t t = series.n_samples();
  const std::size_t channels = series.n_channels();
  const double dt = 1.0 / fs;
  const double kappa = fourier_factor(omega0_);
  const std::vector<double> frequencies = grid_.centres();
  const double nyquist = fs / 2.0;
  for (double f : frequencies) {
    if (!(f > 0.0 && f <= nyquist)) {
      return Err{MethodError::invalid_parameter("frequencies",
                                                quorvane_base::fill("{} Hz is outside (0, {}] Hz", f, nyquist))};
    }
  }
  const std::size_t bins = frequencies.size();
  if (t > (std::size_t{1} << 62)) throw std::length_error("series too long for the wavelet transform");
  const std::size_t n = std::bit_ceil(t);

  const std::size_t cells = quorvane_base::checked_mul(quorvane_base::checked_mul(channels, bins), t);
  quorvane_parallel::require_memory(quorvane_base::checked_mul(cells, sizeof(double)), 1);
  quorvane_parallel::require_memory(quorvane_base::checked_mul(n, 8 * sizeof(double)), channels);  // per-channel buffers

  std::vector<double> scales(bins);
  for (std::size_t m = 0; m < bins; ++m) scales[m] = 1.0 / (frequencies[m] * kappa);
  std::vector<double> w(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double index = k < n / 2 ? D(k) : -D(n - k);
    w[k] = 2.0 * std::numbers::pi * index / (D(n) * dt);
  }

  std::vector<Support> supports(bins);
  for (std::size_t m = 0; m < bins; ++m) supports[m] = support_of(w, scales[m], omega0_);

  // Kept per call when small enough: every channel uses the same spectra.
  std::vector<double> table;
  const bool keep_table = bins <= kTableBytes / sizeof(double) / n;
  // The spectra carry the inverse transform's 1/N: N is a power of two, so
  // scaling by it is exact and commutes with every rounding of the transform.
  const double inv_n = 1.0 / D(n);
  if (keep_table) {
    table.resize(bins * n);
    quorvane_parallel::for_each_index(bins, [&](std::size_t m) {
      wavelet_spectrum(w, scales[m], dt, omega0_, inv_n, supports[m], table.data() + m * n);
    });
  }

  quorvane_base::Array3 power({channels, bins, t});
  const quorvane_fourier::RealForwardPlan forward(n);
  const quorvane_fourier::OutOfPlacePlan inverse(n, quorvane_fourier::Direction::Inverse);
  double* out = power.data();
  quorvane_parallel::for_each_index(channels, [&](std::size_t c) {
    quorvane_fourier::RealBuffer input(n);
    series.copy_channel(c, input.values().first(t));
    quorvane_fourier::Buffer half(n / 2 + 1);
    forward.execute(input, half);
    // The whole spectrum of the real channel: X_(N−k) = conj(X_k).
    std::vector<quorvane_fourier::Complex> x(n);
    for (std::size_t k = 0; k <= n / 2; ++k) x[k] = half[k];
    for (std::size_t k = n / 2 + 1; k < n; ++k) x[k] = std::conj(half[n - k]);
    // z holds X·G/N of the bin in hand: exactly zero outside the bin's
    // support, so each bin rewrites only its own support and what was left
    // of the one before.
    quorvane_fourier::Buffer z(n);
    quorvane_fourier::Buffer y(n);
    std::vector<double> scratch(keep_table ? 0 : n);
    const Support* previous = nullptr;
    for (std::size_t m = 0; m < bins; ++m) {
      const double s = scales[m];
      const double* g = table.data() + m * n;
      if (!keep_table) {
        wavelet_spectrum(w, s, dt, omega0_, inv_n, supports[m], scratch.data());
        g = scratch.data();
      }
      if (previous != nullptr) clear_outside(*previous, supports[m], z.data());
      for (const auto& [lo, hi] : supports[m].ranges) {
        for (std::size_t k = lo; k < hi; ++k) z[k] = x[k] * g[k];
      }
      previous = &supports[m];
      inverse.execute(z, y);
      double* row = out + (c * bins + m) * t;
      const double* v = reinterpret_cast<const double*>(y.data());
      if (rectify_) {
        for (std::size_t i = 0; i < t; ++i) row[i] = (v[2 * i] * v[2 * i] + v[2 * i + 1] * v[2 * i + 1]) / s;
      } else {
        for (std::size_t i = 0; i < t; ++i) row[i] = v[2 * i] * v[2 * i] + v[2 * i + 1] * v[2 * i + 1];
      }
    }
  });

  quorvane_base::BoolMatrix reliable({bins, t});
  const double root2 = std::sqrt(2.0);
  for (std::size_t m = 0; m < bins; ++m) {
    const double period = 1.0 / frequencies[m];
    for (std::size_t i = 0; i < t; ++i) {
      const double edge = D(std::min(i, t - 1 - i)) + 0.5;
      reliable(m, i) = edge * dt * kappa / root2 >= period ? 1 : 0;
    }
  }
  std::vector<double> times(t);
  for (std::size_t i = 0; i < t; ++i) times[i] = D(i) * dt;

  QV_TRY(auto map, quorvane_spectral::TimeFrequencyMap::create(std::move(power), frequencies, std::move(times),
                                                               series.labels()));
  QV_TRY(auto timed, quorvane_spectral::TimeFrequencyMap::with_sampling_rate(std::move(map), fs));
  return quorvane_spectral::TimeFrequencyMap::with_reliable(std::move(timed), std::move(reliable));
}

}  // namespace quorvane_cwt
