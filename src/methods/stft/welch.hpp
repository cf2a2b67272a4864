#pragma once
// The one-sided power spectral density of every channel, as a map with one
// time column: a periodogram of the whole series, or Welch's mean of the
// modified periodograms of overlapping segments.
//
// With segment length L (the whole series when absent), overlap D (⌊L/2⌋
// when absent) and step S = L − D, segment m covers samples m·S … m·S + L − 1,
// M = ⌊(T − L)/S⌋ + 1 of them (later samples unused). Each segment is
// detrended (nothing; its mean; or its least-squares line, fitted on the
// centred index j − (L − 1)/2), multiplied by the window (all ones, or the
// periodic Hann window) and transformed; with E = Σ w² the density of bin k
// is |X_k|²·g_k/(fs·E), g_0 = 1, g_(L/2) = 1 for even L, g_k = 2 otherwise,
// averaged over the M segments. Frequencies k·fs/L; the single time is the
// middle of the analysed span, (s_last + L)/(2·fs). No sampling rate, no
// reliability mask.
//
// `Welch` has no constructor: its segment and overlap are checked when it
// runs, in this order: L ≥ 2 (`segment_len`), T ≥ L (SignalTooShort,
// "spectrum"), D < L (`overlap`).
//
// One real-input FFT plan of length L per call; channels run in parallel,
// each summing its own segments in order, so the output does not depend on
// the thread count.
#include <cstddef>
#include <optional>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_stft {

enum class SpectrumWindow { Boxcar, Hann };
enum class Detrend { None, Constant, Linear };

struct Welch final : quorvane_spectral::TimeFrequencyTransform {
  std::optional<std::size_t> segment_len;
  std::optional<std::size_t> overlap;
  SpectrumWindow window = SpectrumWindow::Boxcar;
  Detrend detrend = Detrend::Constant;

  Welch() = default;
  Welch(std::optional<std::size_t> segment_len_, std::optional<std::size_t> overlap_, SpectrumWindow window_,
        Detrend detrend_)
      : segment_len(segment_len_), overlap(overlap_), window(window_), detrend(detrend_) {}
  Welch(const Welch&) = default;
  Welch& operator=(const Welch&) = default;

  quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> transform(
      const quorvane_signals::MultichannelSeries& series) const override;
};

// A duration in seconds as a count of samples at `sampling_rate`: the
// product rounded to the nearest whole number, halves away from zero; a
// negative or NaN product gives 0 and one beyond the largest count that
// largest count.
std::size_t samples_from_seconds(double seconds, double sampling_rate);

}  // namespace quorvane_stft
