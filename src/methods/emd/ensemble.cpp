#include "methods/emd/ensemble.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "domain/base/fault.hpp"
#include "methods/emd/storage.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/noise/noise.hpp"

namespace quorvane_emd {

using quorvane_base::checked_add;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_decomposition::Decomposition;
using quorvane_noise::sample_sd;

namespace {

// Trials are run in blocks of this many: the block runs in parallel, then its
// results are added to the running sums in trial order. The block size only
// bounds the memory held at once; it has no effect on the values.
constexpr std::size_t kBlock = 64;

quorvane_base::Status<MethodError> check_trials_and_amplitude(std::size_t trials, double amplitude,
                                                              const char* amplitude_name) {
  if (trials == 0) return Err{MethodError::invalid_parameter("trials", "must be at least 1")};
  if (!std::isfinite(amplitude) || !(amplitude > 0.0))
    return Err{MethodError::invalid_parameter(amplitude_name, "must be finite and positive")};
  return {};
}

void add_into(std::vector<double>& sum, std::span<const double> v) {
  for (std::size_t e = 0; e < sum.size(); ++e) sum[e] += v[e];
}

void add_zero(std::vector<double>& sum) {
  for (double& s : sum) s += 0.0;
}

void divide(std::vector<double>& sum, std::size_t count) {
  const auto d = static_cast<double>(count);
  for (double& s : sum) s /= d;
}

// Mean over the trials of the local means of input(i) (the residue of a
// one-IMF EMD of it), computed in blocks of parallel trials and summed in
// trial order; a trial for which has_input(i) is false contributes
// `otherwise` instead.
template <class Has, class Input>
std::vector<double> mean_of_local_means(std::size_t trials, std::size_t n, Has&& has_input, Input&& input,
                                        const StopRule& stop, const std::vector<double>& otherwise) {
  std::vector<double> sum(n, 0.0);
  std::vector<std::size_t> which;
  for (std::size_t start = 0; start < trials; start += kBlock) {
    const std::size_t end = start + std::min(kBlock, trials - start);
    which.clear();
    for (std::size_t i = start; i < end; ++i)
      if (has_input(i)) which.push_back(i);
    auto means = layout::emd1_each(which.size(), [&](std::size_t w) { return input(which[w]); }, stop, 1);
    std::size_t w = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (w < which.size() && which[w] == i) add_into(sum, means[w++].residue);
      else add_into(sum, otherwise);
    }
  }
  divide(sum, trials);
  return sum;
}

std::size_t floor_log2(std::size_t n) { return static_cast<std::size_t>(std::bit_width(n)) - 1; }

}  // namespace

namespace ensemble {

std::vector<double> mean_of(const std::vector<std::vector<double>>& vectors, std::size_t n) {
  if (vectors.empty()) throw quorvane_base::Fault("mean of no vectors");
  std::vector<double> sum(n, 0.0);
  for (const auto& v : vectors) add_into(sum, v);
  divide(sum, vectors.size());
  return sum;
}

ChannelResult eemd_channel(std::span<const double> x, std::span<const double> noise, const StopRule& stop,
                           std::size_t max_imfs) {
  const std::size_t n = x.size();
  const std::size_t trials = noise.size() / n;
  std::vector<std::vector<double>> imf_sums;
  std::vector<double> residue_sum(n, 0.0);
  for (std::size_t start = 0; start < trials; start += kBlock) {
    const std::size_t count = std::min(kBlock, trials - start);
    auto block = layout::emd1_each(
        count,
        [&](std::size_t i) {
          const double* w = noise.data() + (start + i) * n;
          std::vector<double> y(n);
          for (std::size_t e = 0; e < n; ++e) y[e] = x[e] + w[e];
          return y;
        },
        stop, max_imfs);
    for (const auto& trial : block) {
      // A trial with fewer IMFs contributes zero vectors; a new IMF index
      // starts from zero, the sum of the zero vectors of the trials before.
      while (imf_sums.size() < trial.imfs.size()) imf_sums.emplace_back(n, 0.0);
      for (std::size_t j = 0; j < imf_sums.size(); ++j) {
        if (j < trial.imfs.size()) add_into(imf_sums[j], trial.imfs[j]);
        else add_zero(imf_sums[j]);
      }
      add_into(residue_sum, trial.residue);
    }
  }
  for (auto& s : imf_sums) divide(s, trials);
  divide(residue_sum, trials);
  return ChannelResult{std::move(imf_sums), std::move(residue_sum)};
}

ChannelResult ceemdan_channel(std::span<const double> x, std::span<const double> noise, const StopRule& stop,
                              std::optional<std::size_t> max_imfs, double epsilon) {
  const std::size_t n = x.size();
  const std::size_t trials = noise.size() / n;
  const double sigma = sample_sd(x);
  if (!(sigma * sigma > 0.0) || !std::isfinite(sigma)) {
    return ChannelResult{{}, std::vector<double>(x.begin(), x.end())};
  }
  std::vector<double> xn(n);
  for (std::size_t e = 0; e < n; ++e) xn[e] = x[e] / sigma;

  // Noise modes: the full EMD of every noise vector, IMFs then residue.
  std::vector<std::vector<std::vector<double>>> noise_modes;
  noise_modes.reserve(trials);
  for (auto& r : layout::emd1_each(trials, [&](std::size_t i) { return noise.subspan(i * n, n); }, stop,
                                   std::nullopt)) {
    r.imfs.push_back(std::move(r.residue));
    noise_modes.push_back(std::move(r.imfs));
  }

  ChannelResult out;
  // First stage.
  auto r = mean_of_local_means(
      trials, n, [](std::size_t) { return true; },
      [&](std::size_t i) {
        const auto& first = noise_modes[i][0];
        const double factor = epsilon / sample_sd(first);
        std::vector<double> y(n);
        for (std::size_t e = 0; e < n; ++e) y[e] = xn[e] + factor * first[e];
        return y;
      },
      stop, xn);
  // The stages end as every extraction does (sift::ExtractionEnd): a mode at
  // rounding level of the normalised channel is kept and ends them.
  sift::ExtractionEnd ending(xn, n, 1, max_imfs);
  const auto keep = [&](std::vector<double> imf) {
    ending.before_keeping(out.imfs.size());
    out.imfs.push_back(std::move(imf));
    return ending.ends_with(out.imfs.back());
  };
  bool ended = false;
  {
    std::vector<double> imf(n);
    for (std::size_t e = 0; e < n; ++e) imf[e] = xn[e] - r[e];
    ended = keep(std::move(imf));
  }
  // Later stages.
  for (std::size_t k = 1; !ended && (!max_imfs || out.imfs.size() < *max_imfs); ++k) {
    auto test = layout::emd1(r, stop, 1);
    if (test.imfs.empty()) break;
    const std::vector<double>& own_mean = test.residue;  // the local mean of r itself
    const double beta = epsilon * sample_sd(r);
    auto next = mean_of_local_means(
        trials, n, [&](std::size_t i) { return k < noise_modes[i].size(); },
        [&](std::size_t i) {
          const auto& mode = noise_modes[i][k];
          std::vector<double> y(n);
          for (std::size_t e = 0; e < n; ++e) y[e] = r[e] + beta * mode[e];
          return y;
        },
        stop, own_mean);
    std::vector<double> imf(n);
    for (std::size_t e = 0; e < n; ++e) imf[e] = r[e] - next[e];
    ended = keep(std::move(imf));
    r = std::move(next);
  }
  for (auto& imf : out.imfs)
    for (double& v : imf) v *= sigma;
  for (double& v : r) v *= sigma;
  out.residue = std::move(r);
  return out;
}

}  // namespace ensemble

quorvane_base::Result<Eemd, MethodError> Eemd::validated(EemdSettings s) {
  QV_TRY_STATUS(decomposers::validate(s.stop, s.max_imfs));
  QV_TRY_STATUS(check_trials_and_amplitude(s.trials, s.noise_sd, "noise_sd"));
  return Eemd(s);
}

quorvane_method::MethodDescriptor Eemd::descriptor() const {
  return {"eemd", quorvane_method::kMethodVersion, false};
}

quorvane_base::Result<Decomposition, MethodError> Eemd::decompose(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t n = series.n_samples();
  const std::size_t limit = s_.max_imfs ? *s_.max_imfs : std::max<std::size_t>(floor_log2(n), 2) - 1;
  {
    // Each channel in flight holds its noise, the running sums of its IMFs and
    // residue and one block of trial results; the block's trials are sifted in
    // parallel within the channel.
    const std::size_t imfs = sift::expected_imfs(n, limit);
    const std::size_t block = std::min(kBlock, s_.trials);
    const std::size_t held = checked_add(s_.trials, checked_mul(checked_add(block, 1), imfs + 1));
    auto trials = layout::emd1_each_storage(block, n);
    trials.units = checked_mul(trials.units, series.n_channels());
    layout::require_storage(series.n_channels(), n, imfs, storage::reals(checked_mul(held, n)), trials);
  }
  return layout::per_channel(series, [&](std::span<const double> channel, std::size_t c) {
    auto noise = quorvane_noise::white_noise(s_.seed, c, s_.trials, n);
    const double amplitude = s_.noise_sd * quorvane_noise::sample_sd(channel);
    for (double& v : noise) v *= amplitude;
    return ensemble::eemd_channel(channel, noise, s_.stop, limit);
  });
}

quorvane_base::Result<Ceemdan, MethodError> Ceemdan::validated(CeemdanSettings s) {
  QV_TRY_STATUS(decomposers::validate(s.stop, s.max_imfs));
  QV_TRY_STATUS(check_trials_and_amplitude(s.trials, s.epsilon, "epsilon"));
  return Ceemdan(s);
}

quorvane_method::MethodDescriptor Ceemdan::descriptor() const {
  return {"ceemdan", quorvane_method::kMethodVersion, false};
}

quorvane_base::Result<Decomposition, MethodError> Ceemdan::decompose(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t n = series.n_samples();
  {
    // Each channel in flight holds its noise, the full EMD of every noise
    // vector, the normalised channel with the stages' residues, local means
    // and sums (eight vectors) and one block of one-IMF trial results; the
    // noise EMDs, then each stage's trials, are sifted in parallel within the
    // channel.
    const std::size_t noise_modes = sift::expected_imfs(n, std::nullopt) + 1;
    const std::size_t held = checked_add(checked_mul(s_.trials, noise_modes + 1),
                                         checked_add(8, checked_mul(2, std::min(kBlock, s_.trials))));
    auto trials = layout::emd1_each_storage(s_.trials, n);
    trials.units = checked_mul(trials.units, series.n_channels());
    layout::require_storage(series.n_channels(), n, sift::expected_imfs(n, s_.max_imfs),
                            storage::reals(checked_mul(held, n)), trials);
  }
  return layout::per_channel(series, [&](std::span<const double> channel, std::size_t c) {
    auto noise = quorvane_noise::white_noise(s_.seed, c, s_.trials, n);
    return ensemble::ceemdan_channel(channel, noise, s_.stop, s_.max_imfs, s_.epsilon);
  });
}

}  // namespace quorvane_emd
