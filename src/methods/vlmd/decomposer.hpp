#pragma once
// Variational latent mode decomposition (VLMD): the channels are modelled as
// sparse mixtures of L latent signals, X̂_c ≈ Σ_l b_lc Ŝ_l, and every latent
// signal as a sum of K modes with centre frequencies shared by all latents,
// Ŝ_l ≈ Σ_k û_kl. Each iteration (on half spectra, frequencies in cycles per
// sample, c = 2/ρ, a = 4α/ρ):
//   1. B ← lasso(S, X, B, reg_lambda·0.001), rows with a weight above 1 in
//      magnitude divided by their largest magnitude;
//   2. for each latent l: Ŝ_l ← (Q_l + c Σ_c b_lc R_c − Λ_l) / (1 + c Σ_c b_lc²),
//      R the channel residual without latent l (updated in place);
//   3. for each mode k: û_kl ← (Ŝ_l − (Q_l − û_kl) + Λ_l) / (1 + a (ν − ω_k)²),
//      ω′_k the power-weighted mean frequency (0, with a warning event, when
//      the mode's energy is below 1e-10);
//   4. Λ ← Λ + τ (Ŝ − Q); S ← the latents in time;
//   5. change = Σ_k ((ω′_k − ω_k)/(ω_k + 1e-10))².
// The first iteration always runs; another while change > tolerance and
// fewer than max_iterations ran. Modes come out in ascending order of ω; the
// channel modes are Bᵀ times the latent modes. Working storage is K·L·(T+1)
// complex mode spectra and a few L × (T+1) and C × (T+1) arrays; nothing is
// kept per iteration.
#include <cstddef>

#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/loadings.hpp"
#include "domain/signals/series.hpp"
#include "methods/vlmd/params.hpp"

namespace quorvane_vlmd {

struct VlmdOutput {
  quorvane_decomposition::Decomposition modes;         // K × C × T, the series' labels
  quorvane_decomposition::Decomposition latent_modes;  // K × L × T, labels latent_0 …
  quorvane_decomposition::Loadings loadings;           // L × C
  std::size_t iterations = 0;
};

class Vlmd {
 public:
  static quorvane_base::Result<Vlmd, MethodError> create(VlmdParams params);

  // Fails naming `num_latents` when there are more latents than channels.
  quorvane_base::Result<VlmdOutput, MethodError> decompose_latent(
      const quorvane_signals::MultichannelSeries& series) const;

  const VlmdParams& params() const noexcept { return p_; }

 private:
  explicit Vlmd(VlmdParams p) : p_(p) {}
  VlmdParams p_;
};

}  // namespace quorvane_vlmd
