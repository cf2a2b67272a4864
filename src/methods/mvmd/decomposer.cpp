/*
 * Decomposes a multichannel series into a fixed number of modes on half spectra. decompose_with
 * checks the memory of the whole run, transforms each channel with the plan and hands the spectra
 * to solve. It then turns each mode's spectra back into samples in ascending order of centre
 * frequency and converts the centres from cycles per sample to hertz. solve repeats passes until
 * the change falls to the tolerance or the pass limit is reached. Each pass filters every mode
 * around its centre, moves each centre to the power-weighted mean frequency of its mode and, when
 * tau is nonzero, updates the multipliers.
 */
#include "methods/mvmd/decomposer.hpp"

#include <cmath>
#include <utility>

#include "domain/base/fault.hpp"
#include "domain/base/log.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_mvmd {

namespace {

// A complex value as a pair of lanes (GCC/Clang vector extension).
using Pair = double __attribute__((vector_size(16)));
constexpr Pair kHalf = {0.5, 0.5};

// Byte copies move a std::complex<double>, laid out as real then imaginary, into and out of a lane
// pair.
Pair load(const quorvane_fourier::Complex* p) {
  Pair v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
void store(quorvane_fourier::Complex* p, Pair v) { __builtin_memcpy(static_cast<void*>(p), &v, sizeof v); }

}  // namespace

using quorvane_base::checked_add;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_decomposition::Decomposition;
using quorvane_fourier::Complex;

quorvane_base::Status<MethodError> MvmdParams::validate() const {
  // The checks run in this order, and the first failing parameter is the one reported.
  if (num_modes == 0) return Err{MethodError::invalid_parameter("num_modes", "must be at least 1")};
  if (!std::isfinite(alpha) || !(alpha > 0.0))
    return Err{MethodError::invalid_parameter("alpha", "must be finite and positive")};
  if (!std::isfinite(tolerance) || !(tolerance > 0.0))
    return Err{MethodError::invalid_parameter("tolerance", "must be finite and positive")};
  if (!std::isfinite(tau) || tau < 0.0)
    return Err{MethodError::invalid_parameter("tau", "must be finite and non-negative")};
  if (max_iterations == 0) return Err{MethodError::invalid_parameter("max_iterations", "must be at least 1")};
  return {};
}

std::vector<double> initial_centres(std::size_t num_modes, CentreInit init) {
  std::vector<double> omega(num_modes, 0.0);
  // Centres are in cycles per sample, from 0 to 0.5; d = 1 for a single mode keeps the division
  // defined. Linear with 3 modes gives 0, 0.25, 0.5; Exponential runs from 0.0005 up to 0.5;
  // Uniform with 4 modes gives 0, 0.125, 0.25, 0.375.
  const double d = num_modes >= 2 ? static_cast<double>(num_modes - 1) : 1.0;
  for (std::size_t k = 0; k < num_modes; ++k) {
    const double kd = static_cast<double>(k);
    switch (init) {
      case CentreInit::Zero: omega[k] = 0.0; break;
      case CentreInit::Linear: omega[k] = (kd / d) * 0.5; break;
      case CentreInit::Exponential: omega[k] = std::pow(10.0, (kd / d) * 3.0 - 3.0) * 0.5; break;
      case CentreInit::Uniform: omega[k] = (kd * 0.5) / static_cast<double>(num_modes); break;
    }
  }
  return omega;
}

quorvane_base::Result<Mvmd, MethodError> Mvmd::create(MvmdParams params) {
  QV_TRY_STATUS(params.validate());
  return Mvmd(params);
}

quorvane_method::MethodDescriptor Mvmd::descriptor() const {
  return {"mvmd", quorvane_method::kMethodVersion, true};
}

Solution Mvmd::solve(std::vector<Complex> fhat, std::size_t channels, std::size_t n) const {
  const std::size_t k_modes = p_.num_modes;
  const std::size_t bins = n + 1;
  const std::size_t cm = checked_mul(channels, bins);
  if (fhat.size() != cm) throw quorvane_base::Fault("half spectra differ from the series' shape");

  Solution out;
  out.channels = channels;
  out.bins = bins;
  out.spectra.assign(checked_mul(k_modes, cm), Complex(0.0, 0.0));
  // sum holds the total of all mode spectra per bin; it starts at zero to match the zeroed
  // spectra.
  std::vector<Complex> sum(cm, Complex(0.0, 0.0));
  std::vector<Complex> lambda(cm, Complex(0.0, 0.0));
  std::vector<double> nu(bins);
  const double step = 0.5 / static_cast<double>(bins - 1);
  // Bin m lies at m/(2N) cycles per sample, so N = 4 gives 0, 0.125, …, 0.5.
  for (std::size_t m = 0; m < bins; ++m) nu[m] = static_cast<double>(m) * step;
  std::vector<double> denominator(bins);

  std::vector<double> omega = initial_centres(k_modes, p_.init);
  std::vector<double> next(k_modes);
  const double alpha = p_.alpha;
  const double nd = static_cast<double>(n);
  double change = 0.0;
  std::size_t passes = 0;
  const Complex* f = fhat.data();
  Complex* s = sum.data();
  Complex* lam = lambda.data();
  do {
    // Centres updated in this pass go into next, so every mode of the pass is filtered with the
    // previous pass's centres. A mode with zero power keeps its centre.
    next = omega;
    change = 0.0;
    for (std::size_t k = 0; k < k_modes; ++k) {
      const double wk = omega[k];
      for (std::size_t m = 0; m < bins; ++m) {
        const double dw = nu[m] - wk;
        denominator[m] = 1.0 + alpha * (dw * dw);
      }
      Complex* u = out.spectra.data() + k * cm;
      double power = 0.0;
      double weighted = 0.0;
      for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t row = c * bins;
        // Sums of the row in bin order: (change, power) side by side, and the
        // frequency-weighted power; each lane computes what the scalar formula
        // would, so the values do not depend on the vector width.
        Pair acc = {0.0, 0.0};
        double wsum = 0.0;
        for (std::size_t m = 0; m < bins; ++m) {
          const std::size_t i = row + m;
          const Pair old = load(u + i);
          // rest is every other mode's share of the bin. Because sum is updated right after each
          // bin, later modes in the pass already see the new values.
          const Pair rest = load(s + i) - old;
          const Pair num = load(f + i) - rest - load(lam + i) * kHalf;
          const Pair den = {denominator[m], denominator[m]};
          const Pair next_u = num / den;
          const Pair d = next_u - old;
          const Pair d2 = d * d;
          const Pair p2 = next_u * next_u;
          // Regrouping the squared lanes gives both = (|d|², |next_u|²), the squared change and
          // the power of this bin.
          const Pair lo = {d2[0], p2[0]};
          const Pair hi = {d2[1], p2[1]};
          const Pair both = lo + hi;
          acc += both;
          store(u + i, next_u);
          store(s + i, rest + next_u);
          // Power weighted by bin frequency; its ratio to the total power becomes the new centre.
          wsum += both[1] * nu[m];
        }
        change += acc[0];
        power += acc[1];
        weighted += wsum;
      }
      if (power > 0.0) next[k] = weighted / power;
    }
    if (p_.tau != 0.0) {
      const double tau = p_.tau;
      // The multipliers move by tau times the residual of the mode sum against the signal; with
      // tau = 0 they stay zero.
      for (std::size_t i = 0; i < cm; ++i)
        lam[i] = Complex(lam[i].real() + tau * (s[i].real() - f[i].real()),
                         lam[i].imag() + tau * (s[i].imag() - f[i].imag()));
    }
    // Records the centres this pass's spectra were filtered with, before the swap brings in the
    // updated ones.
    out.centres = omega;
    omega.swap(next);
    ++passes;
    // The summed squared change over all modes, channels and bins, divided by the sample count, is
    // compared with the tolerance; the do-while always runs at least one pass.
    change = change / nd;
  } while (change > p_.tolerance && passes < p_.max_iterations);

  out.passes = passes;
  out.change = change;
  quorvane_base::log::debug("quorvane_mvmd::decomposer", "mvmd finished",
                            {{"iteration", passes}, {"change", change}, {"converged", change <= p_.tolerance}});
  return out;
}

quorvane_base::Result<Decomposition, MethodError> Mvmd::decompose(
    const quorvane_signals::MultichannelSeries& series) const {
  const quorvane_fourier::HalfSpectrumPlan plan(series.n_samples());
  return decompose_with(series, plan);
}

quorvane_base::Result<Decomposition, MethodError> Mvmd::decompose_with(
    const quorvane_signals::MultichannelSeries& series, const quorvane_fourier::HalfSpectrumPlan& plan) const {
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  const std::size_t bins = n + 1;
  const std::size_t k_modes = p_.num_modes;
  // Working storage: the mode spectra and three spectra of the channels
  // while solving, then the mode spectra and the result; beside them the
  // plan's two transforms, its scratch buffer of 2N values, a row and the
  // solver's two tables of the bins.
  const std::size_t cm = checked_mul(channels, bins);
  const std::size_t plans = checked_mul(2, quorvane_fourier::plan_bytes(checked_mul(2, n)));
  const std::size_t beside = checked_add(
      checked_add(plans, checked_mul(checked_mul(2, n), sizeof(Complex))),
      checked_add(checked_mul(n, sizeof(double)), checked_mul(checked_mul(2, bins), sizeof(double))));
  const std::size_t solving = checked_add(checked_mul(checked_mul(checked_add(k_modes, 3), cm), sizeof(Complex)),
                                          quorvane_fourier::execution_bytes(checked_mul(2, n)));
  const std::size_t result = checked_mul(checked_mul(k_modes, checked_mul(channels, n)), sizeof(double));
  quorvane_parallel::require_memory(checked_add(checked_add(solving, result), beside), 1);

  std::vector<Complex> fhat(cm);
  {
    quorvane_fourier::Buffer scratch = plan.scratch();
    std::vector<double> row(n);
    for (std::size_t c = 0; c < channels; ++c) {
      series.copy_channel(c, row);
      plan.forward(row, std::span<Complex>(fhat.data() + c * bins, bins), scratch);
    }
  }
  Solution solved = solve(std::move(fhat), channels, n);

  // Mode i of the result is solved mode order[i], so modes come out by ascending centre. A centre
  // of 0.125 at a sampling rate of 1000 becomes 125 Hz.
  const auto order = quorvane_decomposition::ascending_order(solved.centres);
  quorvane_base::Array3 modes({k_modes, channels, n});
  std::vector<double> hz(k_modes);
  quorvane_fourier::Buffer scratch = plan.scratch();
  for (std::size_t i = 0; i < k_modes; ++i) {
    const std::size_t k = order[i];
    for (std::size_t c = 0; c < channels; ++c)
      plan.inverse(std::span<const Complex>(solved.spectra.data() + (k * channels + c) * bins, bins),
                   std::span<double>(modes.data() + (i * channels + c) * n, n), scratch);
    hz[i] = solved.centres[k] * series.sampling_rate();
  }
  solved.spectra = {};
  return Decomposition::create(std::move(modes), std::move(hz), series.labels(), true, series.sampling_rate());
}

}  // namespace quorvane_mvmd
