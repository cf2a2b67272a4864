#pragma once
// The per-matrix connectivity measures. A view is C rows (channels) of n
// samples, each row contiguous; matrices are row-major C × C.
//
// correlation: rows centred and scaled to unit norm, R = X·Xᵀ, clamped to
// [−1, 1], diagonal 1; rows and columns of channels constant in the view
// (zero sum of squares after centring) become NaN, diagonal included.
// fisher_z: 0.5·log1p(2r/(1 − r)) element-wise (±∞ at ±1, NaN kept),
// diagonal NaN.
// unit_phases: cosine and sine of the phase of every sample's analytic
// signal (0 where its amplitude is 0); a channel is silent when its analytic
// signal is 0 at every sample.
// phase_locking: Re = cos·cosᵀ + sin·sinᵀ, Im = sin·cosᵀ − cos·sinᵀ,
// PLV = min(hypot(Re, Im)/n, 1), rows and columns of silent channels NaN.
// The diagonal is the fraction of samples with non-zero amplitude.
#include <cstdint>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/epochs/view.hpp"
#include "methods/hilbert/analytic.hpp"

namespace quorvane_fc::measures {

using View = quorvane_epochs::MatrixView;

quorvane_base::Matrix correlation(const View& view);
quorvane_base::Matrix fisher_z(quorvane_base::Matrix matrix);

struct UnitPhases {
  quorvane_base::Matrix cosines;  // C × T
  quorvane_base::Matrix sines;    // C × T
  std::vector<std::uint8_t> silent;
};
UnitPhases unit_phases(const View& view, quorvane_hilbert::AnalyticPadding padding);

quorvane_base::Matrix phase_locking(const View& cosines, const View& sines, const std::vector<std::uint8_t>& silent);

// Fills row i and then column i with NaN for every set flag i.
void mask_rows(quorvane_base::Matrix& matrix, const std::vector<std::uint8_t>& flags);

}  // namespace quorvane_fc::measures
