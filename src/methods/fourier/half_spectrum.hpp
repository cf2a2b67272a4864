#pragma once
// Half spectra: a signal is extended by mirroring its halves, transformed at
// twice its length, and only the N + 1 bins of non-negative frequency are kept
// (0 to 0.5 cycles per sample in steps of 1/(2N)). The variational solvers work
// on this form.
#include <complex>
#include <cstddef>
#include <span>

#include "domain/base/ndarray.hpp"
#include "methods/fourier/fft.hpp"

namespace quorvane_fourier {

using ComplexMatrix = quorvane_base::NdArray<Complex, 2>;

// The forward and inverse plans of rows of N samples (transforms of length
// 2N), made once per call and shared read-only by parallel tasks; each task
// passes its own scratch buffer of 2N values (see `scratch`).
class HalfSpectrumPlan {
 public:
  explicit HalfSpectrumPlan(std::size_t samples);
  std::size_t samples() const noexcept { return n_; }
  std::size_t bins() const noexcept { return n_ + 1; }
  Buffer scratch() const { return Buffer(2 * n_); }

  // N reals in, N + 1 bins out.
  void forward(std::span<const double> row, std::span<Complex> bins, Buffer& scratch) const;
  // N + 1 bins in, N reals out: the middle of the mirrored signal.
  void inverse(std::span<const Complex> bins, std::span<double> row, Buffer& scratch) const;

 private:
  std::size_t n_;
  Plan forward_;
  Plan inverse_;
};

// Channels × N reals (any memory order) in; channels × (N + 1) bins out.
ComplexMatrix to_half_spectrum(const quorvane_base::Matrix& signal);

// Channels × M bins in (M ≥ 2); channels × (M − 1) reals out: the middle of
// the mirrored signal, so from_half_spectrum(to_half_spectrum(x)) is x.
quorvane_base::Matrix from_half_spectrum(const ComplexMatrix& spectrum);

}  // namespace quorvane_fourier
