#pragma once
// Short-time Fourier transform power.
//
// Frame f of a channel covers samples f·H … f·H + N − 1 (N = window_len,
// H = hop; F = ⌊(T − N)/H⌋ + 1 frames, later samples unused, nothing padded).
// Each frame is multiplied by the periodic Hann window
// w[j] = 0.5 − 0.5·cos(2πj/N) (denominator N, so w[0] = 0) and transformed;
// power[c, k, f] = |X_k|² for k = 0 … ⌊N/2⌋, with X_k = Σ_j w[j]·x[fH + j]·
// e^(−2πijk/N): no mean removed, no scaling by N or by the window, no
// doubling of one-sided bins. Frequencies k·fs/N; frame times at the frame
// centres f·H/fs + N/(2·fs). The map records no sampling rate (its columns
// are frames) and no reliability mask.
//
// One real-input FFT plan of length N per call, shared by every channel;
// channels run in parallel, each with its own buffers, and write disjoint
// slices of the result, so the output does not depend on the thread count.
#include <cstddef>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_stft {

class Stft final : public quorvane_spectral::TimeFrequencyTransform {
 public:
  // window_len ≥ 2 (else `window_len` "must be at least 2"), then hop ≥ 1
  // (else `hop` "must be at least 1").
  static quorvane_base::Result<Stft, quorvane_method::MethodError> create(std::size_t window_len, std::size_t hop);

  // SignalTooShort ("stft") when the series is shorter than one frame.
  quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> transform(
      const quorvane_signals::MultichannelSeries& series) const override;

  std::size_t window_len() const noexcept { return window_len_; }
  std::size_t hop() const noexcept { return hop_; }

 private:
  Stft(std::size_t window_len, std::size_t hop) : window_len_(window_len), hop_(hop) {}
  std::size_t window_len_;
  std::size_t hop_;
};

// The periodic Hann window of length n: 0.5 − 0.5·cos(2πj/n).
std::vector<double> periodic_hann(std::size_t n);

}  // namespace quorvane_stft
