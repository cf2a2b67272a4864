/*
 * Computes a short-time power spectrogram. Each channel is cut into windowed frames spaced by the
 * hop, and each frame goes through one shared real FFT plan. The squared magnitudes fill a
 * channels × bins × frames array, which is returned with frequency and time axes. The memory
 * needed is estimated and passed to require_memory before the output is allocated. Channels run in
 * parallel, and each writes only its own slab.
 */
#include "methods/stft/stft.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "domain/base/fault.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_stft {

using quorvane_base::Err;
using quorvane_method::MethodError;

namespace {
double D(std::size_t v) { return static_cast<double>(v); }
}  // namespace

std::vector<double> periodic_hann(std::size_t n) {
  std::vector<double> w(n);
  // This is the periodic form, dividing by n rather than n − 1: n = 4 gives 0, 0.5, 1, 0.5.
  for (std::size_t j = 0; j < n; ++j) w[j] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * D(j) / D(n));
  return w;
}

quorvane_base::Result<Stft, MethodError> Stft::create(std::size_t window_len, std::size_t hop) {
  if (window_len < 2) return Err{MethodError::invalid_parameter("window_len", "must be at least 2")};
  if (hop == 0) return Err{MethodError::invalid_parameter("hop", "must be at least 1")};
  return Stft(window_len, hop);
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, MethodError> Stft::transform(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t n = window_len_;
  const std::size_t hop = hop_;
  const std::size_t t = series.n_samples();
  const std::size_t channels = series.n_channels();
  const double fs = series.sampling_rate();
  if (t < n) return Err{MethodError::signal_too_short("stft", n, t)};
  // Only full frames are taken, and trailing samples are dropped: t = 1000, n = 256, hop = 128
  // gives 744 / 128 = 5, so 6 frames and 129 bins.
  const std::size_t frames = (t - n) / hop + 1;
  const std::size_t bins = n / 2 + 1;

  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  const std::size_t cells = checked_mul(checked_mul(channels, bins), frames);
  // The power, the window, the axes, the plan and the labels copied into the
  // map, and per channel in flight its samples, one frame, its spectrum and
  // the transform's own scratch.
  const std::size_t shared =
      checked_add(checked_mul(checked_add(checked_add(cells, n), checked_add(bins, frames)), sizeof(double)),
                  checked_add(quorvane_fourier::plan_bytes(n),
                              checked_add(quorvane_signals::label_bytes(series), 16384)));
  const std::size_t per_channel =
      checked_add(checked_add(checked_mul(checked_add(t, n), sizeof(double)),
                              checked_mul(bins, sizeof(quorvane_fourier::Complex))),
                  quorvane_fourier::execution_bytes(n));
  quorvane_parallel::require_memory(shared, {quorvane_parallel::Loop{per_channel, channels}});
  quorvane_base::Array3 power({channels, bins, frames});

  const std::vector<double> window = periodic_hann(n);
  const quorvane_fourier::RealForwardPlan plan(n);
  double* out = power.data();
  quorvane_parallel::for_each_index(channels, [&](std::size_t c) {
    std::vector<double> x(t);
    series.copy_channel(c, x);
    quorvane_fourier::RealBuffer frame(n);
    quorvane_fourier::Buffer spectrum(bins);
    // Each channel's slab starts at c · bins · frames, and within it bin k occupies a contiguous
    // row of frames values.
    double* rows = out + c * bins * frames;
    for (std::size_t f = 0; f < frames; ++f) {
      const double* start = x.data() + f * hop;
      for (std::size_t j = 0; j < n; ++j) frame[j] = start[j] * window[j];
      plan.execute(frame, spectrum);
      for (std::size_t k = 0; k < bins; ++k) {
        const double re = spectrum[k].real();
        const double im = spectrum[k].imag();
        // This is the unscaled squared magnitude of the bin; no normalisation by window energy or
        // length is applied.
        rows[k * frames + f] = re * re + im * im;
      }
    }
  });

  std::vector<double> frequencies(bins);
  // Bin k lies at k · fs / n, reaching fs / 2 at k = n / 2.
  for (std::size_t k = 0; k < bins; ++k) frequencies[k] = D(k) * fs / D(n);
  std::vector<double> times(frames);
  // Each time is the centre of its frame: the frame's start f · hop / fs plus half a window.
  for (std::size_t f = 0; f < frames; ++f) times[f] = D(f * hop) / fs + D(n) / (2.0 * fs);
  return quorvane_spectral::TimeFrequencyMap::create(std::move(power), std::move(frequencies), std::move(times),
                                                     series.labels());
}

}  // namespace quorvane_stft
