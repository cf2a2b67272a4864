/*
 * Computes each channel's Welch power spectral density. transform checks the segment and overlap,
 * budgets memory, then builds one window and one real FFT plan. Each channel then runs in
 * parallel: every segment is copied, detrended by remove_trend, windowed and transformed, and its
 * scaled one-sided power is added into that channel's row. The row is finally divided by the
 * number of segments. samples_from_seconds is independent and turns a duration into a sample
 * count.
 */
#include "methods/stft/welch.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "domain/base/fault.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/stft/stft.hpp"

namespace quorvane_stft {

using quorvane_base::Err;
using quorvane_method::MethodError;

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

// Works in place on a segment copy. Linear fits the least-squares line on u = j − (n−1)/2, so the
// intercept is the mean and the slope is Σu·x/Σu². Example: n = 3, x = 1, 2, 3 gives u = −1, 0, 1,
// mean 2 and slope 2/2 = 1, so every residual becomes 0.
void remove_trend(std::vector<double>& x, Detrend detrend) {
  const std::size_t n = x.size();
  if (detrend == Detrend::None) return;
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / D(n);
  if (detrend == Detrend::Constant) {
    for (double& v : x) v -= mean;
    return;
  }
  const double centre = (D(n) - 1.0) / 2.0;
  double num = 0.0;
  double den = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double u = D(j) - centre;
    num += u * x[j];
    den += u * u;
  }
  // One sample gives den = 0; the slope is then 0 and only the mean is removed.
  const double slope = den > 0.0 ? num / den : 0.0;
  for (std::size_t j = 0; j < n; ++j) x[j] -= (D(j) - centre) * slope + mean;
}

}  // namespace

std::size_t samples_from_seconds(double seconds, double sampling_rate) {
  const double product = seconds * sampling_rate;
  if (!(product > 0.0)) return 0;  // negative, zero or NaN
  const double rounded = std::round(product);
  // 2^64 (and so every larger value) is beyond the largest count.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(rounded);
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, MethodError> Welch::transform(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t t = series.n_samples();
  const std::size_t channels = series.n_channels();
  const double fs = series.sampling_rate();
  // Without segment_len the whole series is one segment, a plain periodogram. Because of the check
  // order, a series of fewer than 2 samples then fails on segment_len, not as too short.
  const std::size_t l = segment_len.value_or(t);
  if (l < 2) return Err{MethodError::invalid_parameter("segment_len", "must be at least 2 samples")};
  if (t < l) return Err{MethodError::signal_too_short("spectrum", l, t)};
  const std::size_t d = overlap.value_or(l / 2);
  if (d >= l) return Err{MethodError::invalid_parameter("overlap", "must be shorter than a segment")};
  const std::size_t step = l - d;
  // Example: T = 1000, L = 256, D = 128 gives step 128 and ⌊744/128⌋ + 1 = 6 segments. The last
  // starts at 640 and ends at 895; samples 896 … 999 are unused.
  const std::size_t segments = (t - l) / step + 1;
  const std::size_t last_start = (segments - 1) * step;
  const std::size_t bins = l / 2 + 1;

  std::vector<double> w = window == SpectrumWindow::Hann ? periodic_hann(l) : std::vector<double>(l, 1.0);
  double energy = 0.0;
  for (double v : w) energy += v * v;
  // Dividing by fs·Σw² gives power per Hz whatever the window; for the boxcar Σw² = L.
  const double scale = 1.0 / (fs * energy);

  {
    using quorvane_base::checked_add;
    using quorvane_base::checked_mul;
    // The power, the window, the axis, the plan and the labels copied into
    // the map, and per channel in flight its samples, one segment twice,
    // its spectrum and the transform's own scratch.
    const std::size_t shared =
        checked_add(checked_mul(checked_add(checked_add(checked_mul(channels, bins), bins), l), sizeof(double)),
                    checked_add(quorvane_fourier::plan_bytes(l),
                                checked_add(quorvane_signals::label_bytes(series), 16384)));
    const std::size_t per_channel =
        checked_add(checked_add(checked_mul(checked_add(t, checked_mul(l, 2)), sizeof(double)),
                                checked_mul(bins, sizeof(quorvane_fourier::Complex))),
                    quorvane_fourier::execution_bytes(l));
    // Bytes are summed with checked arithmetic and passed to require_memory before the power
    // array, plan and per-channel buffers are allocated.
    quorvane_parallel::require_memory(shared, {quorvane_parallel::Loop{per_channel, channels}});
  }
  quorvane_base::Array3 power({channels, bins, 1});
  const quorvane_fourier::RealForwardPlan plan(l);
  double* out = power.data();
  // Index c writes only row c of power and sums its segments in order within one task.
  quorvane_parallel::for_each_index(channels, [&](std::size_t c) {
    std::vector<double> x(t);
    series.copy_channel(c, x);
    std::vector<double> segment(l);
    quorvane_fourier::RealBuffer buffer(l);
    quorvane_fourier::Buffer spectrum(bins);
    double* row = out + c * bins;
    for (std::size_t m = 0; m < segments; ++m) {
      const double* start = x.data() + m * step;
      // Detrending a copy keeps the raw samples for the next overlapping segment.
      segment.assign(start, start + l);
      remove_trend(segment, detrend);
      for (std::size_t j = 0; j < l; ++j) buffer[j] = segment[j] * w[j];
      plan.execute(buffer, spectrum);
      for (std::size_t k = 0; k < bins; ++k) {
        const double re = spectrum[k].real();
        const double im = spectrum[k].imag();
        // DC and, for even L, the Nyquist bin have no mirror image; every other bin also stands
        // for its negative frequency, so it is doubled. L = 255 has no Nyquist bin, so bin 127
        // gets gain 2.
        const double gain = (k == 0 || (l % 2 == 0 && k == l / 2)) ? 1.0 : 2.0;
        row[k] += (re * re + im * im) * scale * gain;
      }
    }
    for (std::size_t k = 0; k < bins; ++k) row[k] /= D(segments);
  });

  std::vector<double> frequencies(bins);
  for (std::size_t k = 0; k < bins; ++k) frequencies[k] = D(k) * fs / D(l);
  // In the example this is (640 + 256)/(2·fs) = 448/fs, half of the analysed span.
  std::vector<double> times{D(last_start + l) / (2.0 * fs)};
  return quorvane_spectral::TimeFrequencyMap::create(std::move(power), std::move(frequencies), std::move(times),
                                                     series.labels());
}

}  // namespace quorvane_stft
