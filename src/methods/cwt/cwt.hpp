#pragma once
// Morlet continuous wavelet transform power, one column per sample, with the
// cone of influence as a reliability mask.
//
// For T samples at fs (dt = 1/fs) the transform length is N, the smallest
// power of two ≥ T; κ = 4π/(ω0 + √(ω0² + 2)) is the Fourier factor, so the
// scale of an analysis frequency f is s = 1/(f·κ) seconds. Each channel,
// zero-extended to N, is transformed once (X_k); for every bin its wavelet
// spectrum
//   W_k = X_k · √(2π·s/dt) · π^(−1/4) · exp(−½·(w_k·s − ω0)²),
//   w_k = 2πk/(N·dt) for k < N/2, 2π(k − N)/(N·dt) otherwise,
// is transformed back (unnormalised), and the power of the first T values is
// (Re y_t/N)² + (Im y_t/N)², divided by s when `rectify` is set. The Gaussian
// covers negative frequencies too; terms whose exponent underflows to 0 are
// skipped, which changes nothing.
//
// reliable[m][t] holds when (min(t, T−1−t) + 0.5)·dt·κ/√2 ≥ 1/f_m: the
// wavelet's e-folding time √2·s fits between the sample and the nearer end.
//
// The analysis frequencies are the grid's bin centres; each must lie in
// (0, fs/2], checked before anything is allocated. Then the memory that the
// map and the working storage of the channels in flight take is checked
// (std::bad_alloc when it cannot be held) before any of it, or any FFT plan,
// is made. One real forward and one complex
// out-of-place inverse plan of length N per call, shared by the channels,
// which run in parallel with buffers of their own and write disjoint slices,
// so the output does not depend on the thread count. The wavelet spectra
// carry the 1/N of the inverse transform (exact for a power of two) and use
// a vectorised exp within 2 units in the last place of the library's; they
// are kept per call when they fit a small budget and recomputed per channel
// otherwise, with the same values. The result grows as it is written, so its
// zeros are written just before the power replaces them.
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "domain/spectral/grid.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_cwt {

class Cwt final : public quorvane_spectral::TimeFrequencyTransform {
 public:
  // omega0 must be finite and ≥ 5 (else `omega0`).
  static quorvane_base::Result<Cwt, quorvane_method::MethodError> create(quorvane_spectral::FrequencyGrid grid,
                                                                        double omega0, bool rectify);
  // The omega0 check of `create`, alone.
  static quorvane_base::Status<quorvane_method::MethodError> check_omega0(double omega0);

  // What a transform of `series` on the grid of `rule` would refuse, found
  // before the grid is built, in the transform's order: the first bin centre
  // outside (0, fs/2] (`frequencies`, from the rule's centres in closed form:
  // the lowest, the highest and a bisection between them); then, thrown as
  // std::bad_alloc, a grid, map and working storage that cannot be held
  // together. Nothing large is allocated.
  static quorvane_base::Status<quorvane_method::MethodError> check_before_grid(
      const quorvane_spectral::GridRule& rule, const quorvane_signals::MultichannelSeries& series);

  // `frequencies` "{} Hz is outside (0, {}] Hz" for the first bin centre
  // outside (0, fs/2].
  quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> transform(
      const quorvane_signals::MultichannelSeries& series) const override;

  const quorvane_spectral::FrequencyGrid& grid() const noexcept { return grid_; }
  double omega0() const noexcept { return omega0_; }
  bool rectify() const noexcept { return rectify_; }

 private:
  Cwt(quorvane_spectral::FrequencyGrid grid, double omega0, bool rectify)
      : grid_(std::move(grid)), omega0_(omega0), rectify_(rectify) {}
  quorvane_spectral::FrequencyGrid grid_;
  double omega0_;
  bool rectify_;
};

// The bytes a transform of `channels` × `samples` on `bins` bins holds at
// its peak with `slots` channels in flight at once, labels aside: the map
// (power, frequencies, mask, times), the scales and supports of the bins,
// the reach of the samples, the frequencies of the FFT bins, the kept
// wavelet spectra, one workspace per slot and the two plans (counted by
// quorvane_fourier::plan_bytes). The transform checks it before allocating;
// sizes beyond the counting range throw std::length_error.
std::size_t transform_bytes(std::size_t channels, std::size_t samples, std::size_t bins, std::size_t slots);

// The Fourier factor κ = 4π/(ω0 + √(ω0² + 2)).
double fourier_factor(double omega0);

}  // namespace quorvane_cwt
