#pragma once
// Vectorised atan2 and hypotenuse over arrays, for the per-sample work of the
// instantaneous attributes. On x86-64 both come from SLEEF: four lanes at a
// time (Sleef_atan2d4_u10, Sleef_hypotd4_u05) on processors with AVX, two
// (Sleef_atan2d2_u10, Sleef_hypotd2_u05) otherwise; SLEEF picks the fastest
// build of each for the processor. Elsewhere they are std::atan2 and
// std::hypot.
//
// Accuracy: atan2 within 1 ulp, hypot within 0.5001 ulp, over the whole range;
// special values follow C's atan2 and hypot: signed zeros and infinities give
// the exact multiples of π/4, hypot never overflows or underflows in between,
// hypot(±∞, NaN) = +∞, any other NaN argument gives NaN.
//
// Every element passes through the same vector function whatever its
// position (a partial block at the end is padded and computed as a whole
// block), and lanes do not interact, so an element's result depends only on
// its arguments and the processor, never on how an array is split.
#include <span>

namespace quorvane_hilbert::elementwise {

// out[i] = atan2(y[i], x[i]); the three spans have the same length.
void atan2(std::span<const double> y, std::span<const double> x, std::span<double> out);

// out[i] = sqrt(a[i]² + b[i]²) without intermediate overflow or underflow;
// the three spans have the same length.
void hypot(std::span<const double> a, std::span<const double> b, std::span<double> out);

// Makes later calls use the two-lane build even where four lanes are
// available (for tests of both builds); false restores the choice.
void force_two_lanes(bool on) noexcept;

}  // namespace quorvane_hilbert::elementwise
