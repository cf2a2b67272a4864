/*
 * Builds and runs the two deterministic EMD-family decomposers. Both factory functions run
 * validate first, so a constructed Emd or Memd holds a checked stop rule and max_imfs.
 * Emd::decompose either decomposes each channel alone through layout::per_channel, or, with many
 * channels, runs emd1_each over copied channels and hands the results to per_channel by index.
 * Memd::decompose interleaves the channels and sifts them jointly along the directions from
 * directions::directions. It then lays the IMFs and residue out as modes × channels × samples,
 * with their spectral centroids.
 */
#include "methods/emd/decomposers.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <tbb/task_arena.h>

#include "domain/base/fault.hpp"
#include "domain/base/log.hpp"
#include "methods/emd/directions.hpp"
#include "methods/emd/layout.hpp"
#include "methods/emd/sift.hpp"
#include "methods/emd/storage.hpp"
#include "methods/fourier/centroid.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_emd {

using quorvane_base::Err;
using quorvane_decomposition::Decomposition;

namespace decomposers {

quorvane_base::Status<MethodError> validate(const StopRule& stop, std::optional<std::size_t> max_imfs) {
  // NaN and infinities fail isfinite, so only finite values above zero pass.
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (const auto* r = std::get_if<StopRule::Rilling>(&stop.rule)) {
    if (!positive(r->sd) || !positive(r->sd2) || !positive(r->tol))
      return Err{MethodError::invalid_parameter("stop", "rilling thresholds must be finite and positive")};
  }
  // Each check applies only when the rule holds that alternative; an alternative none of them
  // names passes.
  if (const auto* s = std::get_if<StopRule::SNumber>(&stop.rule); s && s->count == 0)
    return Err{MethodError::invalid_parameter("stop", "the count must be at least 1")};
  if (const auto* f = std::get_if<StopRule::Fixed>(&stop.rule); f && f->siftings == 0)
    return Err{MethodError::invalid_parameter("stop", "the count must be at least 1")};
  // An empty max_imfs passes; only an explicit 0 is rejected.
  if (max_imfs && *max_imfs == 0) return Err{MethodError::invalid_parameter("max_imfs", "must be at least 1")};
  return {};
}

}  // namespace decomposers

quorvane_base::Result<Emd, MethodError> Emd::create(StopRule stop, std::optional<std::size_t> max_imfs) {
  // A validation failure returns before any Emd exists, so the private constructor only ever gets
  // checked settings.
  QV_TRY_STATUS(decomposers::validate(stop, max_imfs));
  return Emd(stop, max_imfs);
}

quorvane_method::MethodDescriptor Emd::descriptor() const {
  return {"emd", quorvane_method::kMethodVersion, false};
}

quorvane_base::Result<Decomposition, MethodError> Emd::decompose(
    const quorvane_signals::MultichannelSeries& series) const {
  // With channels enough to keep every thread busy, they are decomposed side
  // by side in small groups (the results of one emd1 per channel, see
  // layout::emd1_each), then laid out; otherwise each on its own.
  const std::size_t n = series.n_samples();
  const std::size_t channels = series.n_channels();
  // The storage estimate is checked before any channel is copied or sifted.
  layout::require_storage(channels, n, sift::expected_imfs(n, max_imfs_), 0, layout::emd1_each_storage(channels, n));
  // max_concurrency is raised to at least 1 before it widens to size_t, so a non-positive report
  // cannot wrap to a huge count.
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (series.n_channels() < layout::kSideBySide * threads)
    return layout::per_channel(series, [this](std::span<const double> channel, std::size_t) {
      return layout::emd1(channel, stop_, max_imfs_);
    });
  auto results = layout::emd1_each(
      series.n_channels(),
      [&](std::size_t c) {
        std::vector<double> samples(n);
        series.copy_channel(c, samples);
        return samples;
      },
      stop_, max_imfs_);
  // The channel span is ignored and result c is moved out, so a second request for the same c
  // would get a moved-from value.
  return layout::per_channel(series, [&](std::span<const double>, std::size_t c) { return std::move(results[c]); });
}

quorvane_base::Result<Memd, MethodError> Memd::create(StopRule stop, std::optional<std::size_t> max_imfs,
                                                      std::size_t num_directions) {
  QV_TRY_STATUS(decomposers::validate(stop, max_imfs));
  // Six is the floor whatever the channel count; the two-per-channel guideline only draws a
  // warning in decompose.
  if (num_directions < 6) return Err{MethodError::invalid_parameter("num_directions", "must be at least 6")};
  return Memd(stop, max_imfs, num_directions);
}

quorvane_method::MethodDescriptor Memd::descriptor() const {
  return {"memd", quorvane_method::kMethodVersion, true};
}

quorvane_base::Result<Decomposition, MethodError> Memd::decompose(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  // Checked here rather than in create, since the channel count comes from the series.
  if (channels < 3)
    return Err{MethodError::invalid_parameter("signal", "MEMD needs at least 3 channels; use emd for fewer")};
  // Fewer directions than twice the channels sample the envelopes poorly; the
  // decomposition goes on.
  if (num_directions_ < 2 * channels)
    quorvane_base::log::warn("quorvane_emd::decomposers",
                             "fewer directions than twice the channels; envelopes may be poorly sampled",
                             {{"directions", num_directions_}, {"channels", channels}});

  // Everything the decomposition allocates, counted before any of it is: the
  // direction list, the signal as samples × channels, the sifting's working
  // storage, its IMFs and the modes laid out from them, and the centroids'
  // FFT storage (one row at a time).
  {
    using quorvane_base::checked_add;
    using quorvane_base::checked_mul;
    const std::size_t nk = checked_mul(n, channels);
    const std::size_t imfs = sift::expected_imfs(n, max_imfs_);
    const std::size_t direction_list =
        checked_mul(num_directions_, checked_add(storage::reals(channels), sizeof(std::vector<double>)));
    // Example: 3 expected IMFs and nk = 1000 count (2 × 3 + 2) × 1000 = 8000 reals.
    const std::size_t signals = storage::reals(checked_mul(checked_add(checked_mul(2, imfs), 2), nk));
    const std::size_t sifting = sift::working_bytes(n, channels, num_directions_);
    const std::size_t centroids = checked_add(storage::centroid_plan_bytes(n), storage::centroid_row_bytes(n));
    // Every sum and product above goes through checked_add or checked_mul, and the total is
    // checked in one call before anything is allocated.
    storage::require(checked_add(checked_add(direction_list, signals), checked_add(sifting, centroids)), {});
  }
  const Directions dirs = directions::directions(num_directions_, channels);

  // Samples × channels.
  std::vector<double> x(quorvane_base::checked_mul(n, channels));
  const auto& data = series.data();
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) x[i * channels + c] = data(c, i);

  auto sifted = sift::decompose(x, n, channels, dirs, stop_, max_imfs_);
  const std::size_t h = sifted.imfs.size();
  // One mode more than the IMFs, for the residue.
  quorvane_base::Array3 modes({h + 1, channels, n});
  auto put = [&](std::size_t mode, const std::vector<double>& samples_by_channel) {
    double* dst = modes.data() + mode * channels * n;
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < n; ++i) dst[c * n + i] = samples_by_channel[i * channels + c];
  };
  put(0, sifted.residue);
  // The residue takes mode 0 and IMF j takes mode h − j, so with h = 3 the IMFs 0, 1, 2 land at
  // modes 3, 2, 1.
  for (std::size_t j = 0; j < h; ++j) put(h - j, sifted.imfs[j]);

  // Centroids are taken from the finished array, so they follow its mode order.
  std::vector<double> hz = quorvane_fourier::mode_centroids_hz(modes, series.sampling_rate());
  return Decomposition::create(std::move(modes), std::move(hz), series.labels(), true, series.sampling_rate());
}

}  // namespace quorvane_emd
