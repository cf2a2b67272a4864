#pragma once
// Analytic signals and the instantaneous amplitude and frequency of modes.
//
// analytic_signal(x, padding): with mirror padding the sequence is
// y = x[0 … n−1], x[n−1 … 0] (length N = 2n; the end samples appear twice in
// a row), without it y = x (N = n). Y = FFT(y); Y_k is multiplied by h_k
// (h_0 = 1; even N: 2 for 0 < k < N/2, 1 at N/2; odd N: 2 for
// 0 < k ≤ (N−1)/2; 0 above), transformed back and scaled by 1/N; the first
// n values are returned. The real part equals x up to rounding, the
// imaginary part is the Hilbert transform of the (extended) sequence. Each
// call plans its own transforms.
//
// instantaneous_frequency(z, fs): δ_i = arg(conj(z_i)·z_(i+1)) ∈ [−π, π]
// (the principal value replaces unwrapping); f_i = (δ_(j−1) + δ_j)·fs/(2π)·0.5
// with j = min(max(i, 1), n − 2) for n ≥ 3; both values fs·δ_0/(2π) for
// n = 2; 0 for n = 1. Not clipped: a phase running backwards gives negative
// values. The increments' atan2 is the vectorised one of elementwise.hpp
// (within 1 ulp; its sign is always that of im(conj(z_i)·z_(i+1)), so an
// increment near ±π stays on the side the product gives).
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/method/method.hpp"

namespace quorvane_hilbert {

using Complex = std::complex<double>;

enum class AnalyticPadding { Mirror, None };

namespace analytic {

std::vector<Complex> analytic_signal(std::span<const double> x, AnalyticPadding padding);

// What analytic_signal holds at its peak for n samples: the result, its two
// plans and its working storage, for callers that count it among theirs.
std::size_t analytic_signal_bytes(std::size_t n, AnalyticPadding padding);

// The two plans of a transform of `length` values.
std::size_t analytic_plan_bytes(std::size_t length);

std::vector<double> instantaneous_frequency(std::span<const Complex> z, double sampling_rate);

// Amplitude |z| (the hypotenuse of its parts) and instantaneous frequency of
// every mode and channel, with the decomposition's centre frequencies,
// labels and sampling rate (per-channel centre frequencies and the aligned
// flag are not carried over). One forward and one inverse plan serve every
// mode and channel of a call, shared read-only by the threads; each thread
// keeps one set of working buffers. The (mode, channel) pairs run in
// parallel and write disjoint slices, and every value is computed the same
// way for each pair, so the output does not depend on the thread count. Each
// pair's values equal those of analytic_signal and instantaneous_frequency
// for its samples, with the amplitude from elementwise::hypot.
quorvane_base::Result<quorvane_decomposition::InstantaneousModes, quorvane_method::MethodError> instantaneous(
    const quorvane_decomposition::Decomposition& decomposition, AnalyticPadding padding);

}  // namespace analytic
}  // namespace quorvane_hilbert
