/*
 * Defines the two decomposers built on one Mvmd solver, which Mvmd::create validates. Vmd solves
 * each channel as its own one-channel series: the channels run in parallel over one shared plan,
 * each writes its modes and centre frequencies into its own slots, and any failures are reported
 * afterwards in channel order. NaMvmd first builds an augmented series with augment() (signal rows
 * divided by their standard deviations, then scaled noise rows). It solves all rows jointly, keeps
 * only the signal rows and multiplies each back by its standard deviation.
 */
#include "methods/mvmd/variants.hpp"

#include <cmath>
#include <optional>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/noise/noise.hpp"

namespace quorvane_mvmd {

using quorvane_base::checked_add;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_decomposition::Decomposition;
using quorvane_signals::MultichannelSeries;

quorvane_base::Result<Vmd, MethodError> Vmd::create(MvmdParams params) {
  // Parameter validation is left to Mvmd::create; QV_TRY returns its error unchanged.
  QV_TRY(Mvmd solver, Mvmd::create(params));
  return Vmd(std::move(solver));
}

quorvane_method::MethodDescriptor Vmd::descriptor() const {
  return {"vmd", quorvane_method::kMethodVersion, false};
}

quorvane_base::Result<Decomposition, MethodError> Vmd::decompose(const MultichannelSeries& series) const {
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  const std::size_t k_modes = solver_.params().num_modes;
  // The result and the shared plan's two transforms, then per channel in
  // flight its samples, spectra, modes, the scratch buffer of 2N values and
  // the solver's two tables of the bins.
  const std::size_t result_bytes = checked_mul(checked_mul(k_modes, checked_mul(channels, n)), sizeof(double));
  const std::size_t plans = checked_mul(2, quorvane_fourier::plan_bytes(checked_mul(2, n)));
  const std::size_t per_channel = checked_add(
      checked_add(checked_mul(checked_mul(checked_add(k_modes, 3), n + 1), sizeof(quorvane_fourier::Complex)),
                  checked_mul(checked_mul(2, n), sizeof(quorvane_fourier::Complex))),
      checked_add(checked_add(checked_mul(checked_mul(k_modes + 3, n), sizeof(double)),
                              checked_mul(checked_mul(2, n + 1), sizeof(double))),
                  quorvane_fourier::execution_bytes(checked_mul(2, n))));
  // The estimate is checked before the result array, the plan or any channel's buffers are made,
  // so an oversized request fails before any of that storage exists.
  quorvane_parallel::require_memory(checked_add(result_bytes, plans), {quorvane_parallel::Loop{per_channel, channels}});

  // Layout is mode-major: mode k of channel j starts at (k·C + j)·n. With C = 3 and n = 100, mode
  // 1 of channel 2 starts at 500.
  quorvane_base::Array3 modes({k_modes, channels, n});
  quorvane_base::Matrix centres({k_modes, channels});
  // One plan for n samples serves every channel, which meets decompose_with's rule that
  // plan.samples() equals the series' sample count.
  const quorvane_fourier::HalfSpectrumPlan plan(n);
  // One slot per channel, so each worker writes only index j and no lock is needed.
  std::vector<std::optional<MethodError>> failures(channels);
  quorvane_parallel::for_each_index(channels, [&](std::size_t j) {
    quorvane_base::Matrix samples({1, n});
    series.copy_channel(j, std::span<double>(samples.data(), n));
    // The single-channel series gets a placeholder label; the real labels are attached to the
    // result at the end.
    auto one = MultichannelSeries::create(std::move(samples), {"x"}, series.sampling_rate());
    if (!one.ok()) {
      failures[j] = MethodError::inconsistent_shape(one.error().display());
      return;
    }
    auto solved = solver_.decompose_with(one.value(), plan);
    if (!solved.ok()) {
      failures[j] = std::move(solved).error();
      return;
    }
    const Decomposition& d = solved.value();
    for (std::size_t k = 0; k < k_modes; ++k) {
      const auto mode = d.mode(k);
      std::copy(mode.begin(), mode.end(), modes.data() + (k * channels + j) * n);
      // Since the solver orders modes by centre frequency, row k holds each channel's k-th lowest
      // centre, which may differ from channel to channel.
      centres(k, j) = d.centre_frequencies_hz()[k];
    }
  });
  // This runs after every worker has finished, so the error returned is that of the lowest-index
  // failing channel, whichever thread failed first.
  for (auto& failure : failures)
    if (failure) return Err{std::move(*failure)};
  return Decomposition::per_channel(std::move(modes), std::move(centres), series.labels(), series.sampling_rate());
}

quorvane_base::Result<NaMvmd, MethodError> NaMvmd::create(MvmdParams params, NoiseParams noise) {
  // Noise settings are checked before the MVMD parameters, so a bad noise field is reported even
  // when the MVMD parameters are also invalid.
  if (noise.noise_channels == 0) return Err{MethodError::invalid_parameter("noise_channels", "must be at least 1")};
  // The negated comparison also rejects zero and negative values.
  if (!std::isfinite(noise.noise_sd) || !(noise.noise_sd > 0.0))
    return Err{MethodError::invalid_parameter("noise_sd", "must be finite and positive")};
  QV_TRY(Mvmd solver, Mvmd::create(params));
  return NaMvmd(std::move(solver), noise);
}

quorvane_method::MethodDescriptor NaMvmd::descriptor() const {
  return {"na_mvmd", quorvane_method::kMethodVersion, true};
}

quorvane_base::Result<Augmented, MethodError> NaMvmd::augment(const MultichannelSeries& series) const {
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  const std::size_t noise_rows = noise_.noise_channels;
  const std::size_t rows = checked_add(channels, noise_rows);
  // Bounds the augmented matrix (rows·n doubles) together with the noise draw (noise_rows·n
  // doubles) by 2·rows·n doubles, as one unit.
  quorvane_parallel::require_memory(checked_mul(checked_mul(rows, n), 2 * sizeof(double)), 1);

  std::vector<double> sds(channels);
  std::vector<double> row(n);
  for (std::size_t j = 0; j < channels; ++j) {
    series.copy_channel(j, row);
    // sample_sd returns 0 for fewer than two samples, so a one-sample series is rejected as
    // constant.
    sds[j] = quorvane_noise::sample_sd(row);
    // Written so that a NaN standard deviation also fails.
    if (!(sds[j] != 0.0 && std::isfinite(sds[j])))
      return Err{MethodError::invalid_parameter(
          "signal", quorvane_base::fill("channel {:?} is constant", series.labels()[j]))};
  }
  quorvane_base::Matrix data({rows, n});
  for (std::size_t j = 0; j < channels; ++j) {
    double* dst = data.data() + j * n;
    series.copy_channel(j, std::span<double>(dst, n));
    // Each signal row ends with sample standard deviation 1; sds keeps the divisors so decompose()
    // can undo the scaling.
    for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] / sds[j];
  }
  {
    // Stream 0 of the seeded generator, so a given seed and shape give the same noise rows on
    // every call.
    const auto noise = quorvane_noise::white_noise(noise_.seed, 0, noise_rows, n);
    double* dst = data.data() + channels * n;
    // noise.size() is noise_rows·n, which fills exactly the rows after the signal channels.
    for (std::size_t i = 0; i < noise.size(); ++i) dst[i] = noise_.noise_sd * noise[i];
  }
  std::vector<std::string> labels = series.labels();
  labels.reserve(rows);
  for (std::size_t d = 0; d < noise_rows; ++d) labels.push_back(quorvane_base::fill("noise{}", d));
  auto augmented = MultichannelSeries::create(std::move(data), std::move(labels), series.sampling_rate());
  if (!augmented.ok()) return Err{MethodError::inconsistent_shape(augmented.error().display())};
  return Augmented{std::move(augmented).value(), std::move(sds)};
}

quorvane_base::Result<Decomposition, MethodError> NaMvmd::decompose(const MultichannelSeries& series) const {
  QV_TRY(Augmented augmented, augment(series));
  // All rows are solved jointly, so signal and noise channels share one set of centre frequencies.
  QV_TRY(Decomposition joint, solver_.decompose(augmented.series));
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  const std::size_t k_modes = joint.n_modes();
  const std::size_t all = joint.n_channels();
  quorvane_base::Array3 modes({k_modes, channels, n});
  for (std::size_t k = 0; k < k_modes; ++k) {
    // The joint result has `all` channels per mode. Only the first `channels` rows are read, which
    // drops the noise rows.
    const double* src = joint.modes().data() + k * all * n;
    for (std::size_t j = 0; j < channels; ++j) {
      double* dst = modes.data() + (k * channels + j) * n;
      // Multiplying by the stored divisor restores the input's scale: with sd 2.5, every value of
      // that channel's modes is multiplied by 2.5.
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[j * n + i] * augmented.sds[j];
    }
  }
  return Decomposition::create(std::move(modes), joint.centre_frequencies_hz(), series.labels(), true,
                               series.sampling_rate());
}

}  // namespace quorvane_mvmd
