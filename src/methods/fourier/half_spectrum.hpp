#pragma once
// Half spectra: a signal is extended by mirroring its halves, transformed at
// twice its length, and only the N + 1 bins of non-negative frequency are kept
// (0 to 0.5 cycles per sample in steps of 1/(2N)). The variational solvers work
// on this form.
#include <complex>

#include "domain/base/ndarray.hpp"
#include "methods/fourier/fft.hpp"

namespace quorvane_fourier {

using ComplexMatrix = quorvane_base::NdArray<Complex, 2>;

// Channels × N reals (any memory order) in; channels × (N + 1) bins out.
ComplexMatrix to_half_spectrum(const quorvane_base::Matrix& signal);

// Channels × M bins in (M ≥ 2); channels × (M − 1) reals out: the middle of
// the mirrored signal, so from_half_spectrum(to_half_spectrum(x)) is x.
quorvane_base::Matrix from_half_spectrum(const ComplexMatrix& spectrum);

}  // namespace quorvane_fourier
