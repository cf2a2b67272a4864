#pragma once
// Multivariate variational mode decomposition (MVMD): all channels of a series
// split jointly into K modes whose spectra concentrate around K centre
// frequencies shared by every channel.
//
// The solver is the ADMM iteration of variational mode decomposition carried
// out on half spectra (methods/fourier/half_spectrum.hpp), frequencies in
// cycles per sample, ν_m = m/(2N) for the M = N + 1 bins. One pass:
//
//   for each mode k, channel c, bin m (in that order):
//     rest      = S[c,m] − û_k[c,m]                  (the other modes, latest values)
//     û_k[c,m] ← (f̂[c,m] − rest − λ[c,m]/2) / (1 + α (ν_m − ω_k)²)
//     S[c,m]   ← rest + û_k[c,m]
//   ω′_k = Σ|û_k|² ν / Σ|û_k|²  (kept when the mode has no power)
//   λ ← λ + τ (S − f̂)
//   change = Σ |Δû|² / N
//
// The first pass always runs; another runs while change > tolerance and fewer
// than `max_iterations` passes ran. The reported centre frequencies are those
// the last pass used (so max_iterations = 1 reports the initial ones), and the
// modes are ordered by them, ascending (stable, total order of doubles).
// Memory: K·C·(N+1) complex mode spectra and three C × (N+1) arrays; no
// per-pass history is kept. References: Dragomiretskiy & Zosso (2014),
// Rehman & Aftab (2019).
#include <cstddef>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/method/method.hpp"
#include "domain/signals/series.hpp"
#include "methods/fourier/half_spectrum.hpp"

namespace quorvane_mvmd {

using quorvane_method::MethodError;

// Start of the centre frequencies, k = 0 … K−1, D = max(K − 1, 1):
// zero 0; linear (k/D)·0.5; exponential 10^((k/D)·3 − 3)·0.5; uniform (k·0.5)/K.
enum class CentreInit { Zero, Linear, Exponential, Uniform };

struct MvmdParams {
  std::size_t num_modes = 0;
  double alpha = 0.0;
  double tolerance = 0.0;
  double tau = 0.0;
  std::size_t max_iterations = 0;
  CentreInit init = CentreInit::Zero;

  // num_modes ≥ 1, alpha finite > 0, tolerance finite > 0, tau finite ≥ 0,
  // max_iterations ≥ 1, in this order; the first failure is reported.
  quorvane_base::Status<MethodError> validate() const;
};

// The initial centre frequencies in cycles per sample.
std::vector<double> initial_centres(std::size_t num_modes, CentreInit init);

// What one solve returns: the mode spectra (K × C × M, unordered), the centre
// frequencies of the last pass (cycles per sample) and the counters.
struct Solution {
  std::vector<quorvane_fourier::Complex> spectra;
  std::vector<double> centres;
  std::size_t channels = 0;
  std::size_t bins = 0;
  std::size_t passes = 0;
  double change = 0.0;
};

class Mvmd final : public quorvane_decomposition::ModeDecomposer {
 public:
  static quorvane_base::Result<Mvmd, MethodError> create(MvmdParams params);

  quorvane_method::MethodDescriptor descriptor() const override;
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;

  // The iteration on the half spectra `fhat` (C × M, row-major, consumed) of
  // a series of n samples; emits the "mvmd finished" debug event.
  Solution solve(std::vector<quorvane_fourier::Complex> fhat, std::size_t channels, std::size_t n) const;

  // decompose() with a plan made by the caller (shared by parallel channels);
  // `plan.samples()` must be the series' sample count.
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose_with(
      const quorvane_signals::MultichannelSeries& series, const quorvane_fourier::HalfSpectrumPlan& plan) const;

  const MvmdParams& params() const noexcept { return p_; }

 private:
  explicit Mvmd(MvmdParams p) : p_(p) {}
  MvmdParams p_;
};

}  // namespace quorvane_mvmd
