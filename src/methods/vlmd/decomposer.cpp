/*
 * Runs the VLMD iteration for Vlmd::decompose_latent. It half-transforms every channel once. It
 * seeds the latents with the first L channels and the loadings with the identity. It then loops:
 * lasso loadings, per-latent spectra via an in-place channel residual, per-mode spectra and centre
 * frequencies, a dual step and latents back in time. One HalfSpectrumPlan and its scratch serve
 * every transform, serially. At the end the modes are reordered by frequency, and channel modes
 * are formed as Bᵀ times the latent modes.
 */
#include "methods/vlmd/decomposer.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "domain/base/format.hpp"
#include "domain/base/log.hpp"
#include "methods/fourier/half_spectrum.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/vlmd/lasso.hpp"

namespace quorvane_vlmd {

using quorvane_base::checked_add;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_base::Matrix;
using quorvane_decomposition::Decomposition;
using quorvane_decomposition::Loadings;
using quorvane_fourier::Complex;
using quorvane_fourier::ComplexMatrix;

namespace {

constexpr std::string_view kTarget = "quorvane_vlmd::decomposer";

// Divides every row of B whose largest magnitude exceeds 1 by that magnitude.
void normalise_rows(Matrix& b) {
  for (std::size_t l = 0; l < b.dim(0); ++l) {
    double m = 0.0;
    for (std::size_t c = 0; c < b.dim(1); ++c) {
      const double v = std::abs(b(l, c));
      if (v > m) m = v;
    }
    // Rows within [−1, 1] are kept; a row (2, −4) becomes (0.5, −1).
    if (m > 1.0)
      for (std::size_t c = 0; c < b.dim(1); ++c) b(l, c) = b(l, c) / m;
  }
}

}  // namespace

// A validation failure is returned unchanged, so a Vlmd only holds parameters that passed
// validate.
quorvane_base::Result<Vlmd, MethodError> Vlmd::create(VlmdParams params) {
  QV_TRY_STATUS(params.validate());
  return Vlmd(params);
}

quorvane_base::Result<VlmdOutput, MethodError> Vlmd::decompose_latent(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t channels = series.n_channels();
  const std::size_t latents = p_.num_latents.value_or(channels);
  if (channels < latents)
    return Err{MethodError::invalid_parameter(
        "num_latents",
        quorvane_base::fill("must be at most the number of channels ({}); the model assumes L \u2264 C", channels))};
  const std::size_t t = series.n_samples();
  // f = T + 1 bins per half spectrum, the row length of every spectral array below.
  const std::size_t f = t + 1;
  const std::size_t k_modes = p_.num_modes;
  // Mode spectra, the latent and channel spectra, and the two results; the
  // plan's two transforms and its scratch buffer of 2T values; the latents
  // and a row in time, and four tables of the bins; then, per channel whose
  // loadings are solved at once, its residual and loadings.
  const std::size_t spectra = checked_mul(checked_add(checked_mul(k_modes, latents), checked_mul(4, latents) + 2 * channels), f);
  const std::size_t results = checked_mul(checked_mul(k_modes, checked_add(latents, channels)), t);
  const std::size_t plans = checked_add(checked_mul(2, quorvane_fourier::plan_bytes(checked_mul(2, t))),
                                        checked_mul(checked_mul(2, t), sizeof(Complex)));
  const std::size_t in_time = checked_mul(checked_add(checked_mul(checked_add(latents, 1), t), checked_mul(5, f)),
                                          sizeof(double));
  const std::size_t per_channel = checked_mul(checked_add(t, checked_mul(4, latents)), sizeof(double));
  // The whole budget is checked before the spectra, results and plan are allocated; per_channel is
  // counted once for each channel in the lasso.
  quorvane_parallel::require_memory(
      checked_add(checked_add(checked_add(checked_mul(spectra, sizeof(Complex)), checked_mul(results, sizeof(double))),
                              quorvane_fourier::execution_bytes(checked_mul(2, t))),
                  checked_add(plans, in_time)),
      {quorvane_parallel::Loop{per_channel, channels}});

  const quorvane_fourier::HalfSpectrumPlan plan(t);
  quorvane_fourier::Buffer scratch = plan.scratch();
  const Matrix& data = series.data();
  ComplexMatrix xhat({channels, f});
  {
    std::vector<double> row(t);
    for (std::size_t c = 0; c < channels; ++c) {
      series.copy_channel(c, row);
      plan.forward(row, std::span<Complex>(xhat.data() + c * f, f), scratch);
    }
  }
  std::vector<double> nu(f);
  // ν_i = i/(2T) cycles per sample, from 0 to 0.5; T = 4 gives 0, 0.125, 0.25, 0.375, 0.5.
  const double step = 0.5 / static_cast<double>(f - 1);
  for (std::size_t i = 0; i < f; ++i) nu[i] = static_cast<double>(i) * step;

  const double lambda = p_.reg_lambda * 0.001;
  const double cc = 2.0 / p_.reg_rho;
  const double a = 4.0 * p_.alpha / p_.reg_rho;

  Matrix s({latents, t});
  // With S set to the first L channels and B to the identity on them, the starting model
  // reproduces those channels exactly.
  for (std::size_t l = 0; l < latents; ++l) series.copy_channel(l, std::span<double>(s.data() + l * t, t));
  Matrix b({latents, channels});
  for (std::size_t l = 0; l < latents; ++l) b(l, l) = 1.0;
  ComplexMatrix shat({latents, f});
  for (std::size_t l = 0; l < latents; ++l)
    plan.forward(std::span<const double>(s.data() + l * t, t), std::span<Complex>(shat.data() + l * f, f), scratch);
  // Mode k of latent l lives at offset (k·L + l)·f. Q_l is kept equal to Σ_k û_kl, zero like U at
  // the start.
  std::vector<Complex> u(checked_mul(checked_mul(k_modes, latents), f));
  ComplexMatrix q({latents, f});
  ComplexMatrix lam({latents, f});
  ComplexMatrix r({channels, f});
  std::vector<Complex> p_sum(f);
  // Every ω starts at 0, so the first change divides by 1e-10. For example, a mode moving to 0.1
  // adds (0.1/1e-10)² = 1e18.
  std::vector<double> omega(k_modes, 0.0);
  std::vector<double> next(k_modes);
  std::vector<double> denominator(f);

  std::size_t iterations = 0;
  double change = 0.0;
  do {
    // 1–2: loadings
    lasso::lasso(s, data, b, lambda);
    normalise_rows(b);
    // 3: channel residual R = X̂ − Bᵀ Ŝ
    for (std::size_t c = 0; c < channels; ++c) {
      Complex* rc = r.data() + c * f;
      for (std::size_t i = 0; i < f; ++i) {
        Complex sum(0.0, 0.0);
        for (std::size_t l = 0; l < latents; ++l) {
          const Complex v = shat(l, i);
          sum = Complex(sum.real() + b(l, c) * v.real(), sum.imag() + b(l, c) * v.imag());
        }
        rc[i] = xhat(c, i) - sum;
      }
    }
    // 4: latent spectra
    for (std::size_t l = 0; l < latents; ++l) {
      Complex* sl = shat.data() + l * f;
      std::fill(p_sum.begin(), p_sum.end(), Complex(0.0, 0.0));
      double n2 = 0.0;
      for (std::size_t c = 0; c < channels; ++c) {
        const double w = b(l, c);
        n2 += w * w;
        // A zero weight adds nothing to n2 or p_sum and leaves R_c as it is, so the channel is
        // skipped.
        if (w == 0.0) continue;
        Complex* rc = r.data() + c * f;
        for (std::size_t i = 0; i < f; ++i) {
          // Adding w·Ŝ_l back makes R_c the residual without latent l; the same pass sums Σ_c b_lc
          // R_c.
          rc[i] = Complex(rc[i].real() + w * sl[i].real(), rc[i].imag() + w * sl[i].imag());
          p_sum[i] = Complex(p_sum[i].real() + w * rc[i].real(), p_sum[i].imag() + w * rc[i].imag());
        }
      }
      const double den = 1.0 + cc * n2;
      const Complex* ql = q.data() + l * f;
      const Complex* ll = lam.data() + l * f;
      for (std::size_t i = 0; i < f; ++i)
        sl[i] = Complex((ql[i].real() + cc * p_sum[i].real() - ll[i].real()) / den,
                        (ql[i].imag() + cc * p_sum[i].imag() - ll[i].imag()) / den);
      // Subtracting the new Ŝ_l restores the full residual, so the next latent already sees this
      // update.
      for (std::size_t c = 0; c < channels; ++c) {
        const double w = b(l, c);
        if (w == 0.0) continue;
        Complex* rc = r.data() + c * f;
        for (std::size_t i = 0; i < f; ++i)
          rc[i] = Complex(rc[i].real() - w * sl[i].real(), rc[i].imag() - w * sl[i].imag());
      }
    }
    // 5–6: modes and their centre frequencies
    next = omega;
    for (std::size_t k = 0; k < k_modes; ++k) {
      for (std::size_t i = 0; i < f; ++i) {
        const double d = nu[i] - omega[k];
        // Bins far from ω_k are shrunk by 1 + a(ν − ω_k)², with ω_k from before this pass; new
        // values go to next.
        denominator[i] = 1.0 + a * (d * d);
      }
      double energy = 0.0, weighted = 0.0;
      for (std::size_t l = 0; l < latents; ++l) {
        Complex* ukl = u.data() + (k * latents + l) * f;
        Complex* ql = q.data() + l * f;
        const Complex* sl = shat.data() + l * f;
        const Complex* ll = lam.data() + l * f;
        for (std::size_t i = 0; i < f; ++i) {
          const double re = (sl[i].real() - (ql[i].real() - ukl[i].real()) + ll[i].real()) / denominator[i];
          const double im = (sl[i].imag() - (ql[i].imag() - ukl[i].imag()) + ll[i].imag()) / denominator[i];
          // Q_l swaps the old mode for the new one, so later modes of this pass read the current
          // sum.
          ql[i] = Complex(ql[i].real() - ukl[i].real() + re, ql[i].imag() - ukl[i].imag() + im);
          ukl[i] = Complex(re, im);
          const double p = re * re + im * im;
          energy += p;
          weighted += p * nu[i];
        }
      }
      if (energy < 1e-10) {
        next[k] = 0.0;
        quorvane_base::log::warn(kTarget, "vlmd mode has no energy; its frequency is set to 0", {{"mode", k}});
      } else {
        // The |û|²-weighted mean of ν over all latents and bins, still in cycles per sample.
        next[k] = weighted / energy;
      }
    }
    // 7: dual step
    for (std::size_t i = 0; i < lam.size(); ++i) {
      const Complex d = shat.data()[i] - q.data()[i];
      lam.data()[i] = Complex(lam.data()[i].real() + p_.tau * d.real(), lam.data()[i].imag() + p_.tau * d.imag());
    }
    // 8: latents in time
    for (std::size_t l = 0; l < latents; ++l)
      plan.inverse(std::span<const Complex>(shat.data() + l * f, f), std::span<double>(s.data() + l * t, t), scratch);
    // 9: change of the centre frequencies
    change = 0.0;
    for (std::size_t k = 0; k < k_modes; ++k) {
      const double rel = (next[k] - omega[k]) / (omega[k] + 1e-10);
      change += rel * rel;
    }
    // The new frequencies become current; the next pass refills next from omega before writing it.
    omega.swap(next);
    ++iterations;
  } while (change > p_.tolerance && iterations < p_.max_iterations);
  quorvane_base::log::debug(kTarget, "vlmd finished",
                            {{"iterations", iterations}, {"change", change}, {"converged", change <= p_.tolerance}});

  // Output: modes by ascending centre frequency.
  const auto order = quorvane_decomposition::ascending_order(omega);
  quorvane_base::Array3 latent_modes({k_modes, latents, t});
  quorvane_base::Array3 channel_modes({k_modes, channels, t});
  std::vector<double> hz(k_modes);
  for (std::size_t p = 0; p < k_modes; ++p) {
    const std::size_t k = order[p];
    double* lat = latent_modes.data() + p * latents * t;
    for (std::size_t l = 0; l < latents; ++l)
      plan.inverse(std::span<const Complex>(u.data() + (k * latents + l) * f, f),
                   std::span<double>(lat + l * t, t), scratch);
    double* chan = channel_modes.data() + p * channels * t;
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < t; ++i) {
        double sum = 0.0;
        // Each channel sample is Σ_l b_lc times the latent mode at that sample, with the final B.
        for (std::size_t l = 0; l < latents; ++l) sum += b(l, c) * lat[l * t + i];
        chan[c * t + i] = sum;
      }
    // Cycles per sample times fs gives Hz; ω = 0.1 at fs = 250 gives 25 Hz.
    hz[p] = omega[k] * series.sampling_rate();
  }
  std::vector<std::string> latent_labels;
  latent_labels.reserve(latents);
  for (std::size_t l = 0; l < latents; ++l) latent_labels.push_back(quorvane_base::fill("latent_{}", l));
  // latent_labels is passed without a move here because the loadings still take it afterwards.
  QV_TRY(Decomposition modes,
         Decomposition::create(std::move(channel_modes), hz, series.labels(), true, series.sampling_rate()));
  QV_TRY(Decomposition latent,
         Decomposition::create(std::move(latent_modes), hz, latent_labels, true, series.sampling_rate()));
  QV_TRY(Loadings loadings, Loadings::create(std::move(b), std::move(latent_labels), series.labels()));
  return VlmdOutput{std::move(modes), std::move(latent), std::move(loadings), iterations};
}

}  // namespace quorvane_vlmd
