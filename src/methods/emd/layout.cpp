/*
 * Runs empirical mode decomposition one channel at a time and assembles the results. emd1 sifts
 * one column with the unit direction. emd1_side_by_side sends equal-length channels under the
 * fixed rule through the side-by-side sifter and otherwise calls emd1 per channel. per_channel
 * maps a method over all channels in parallel, measures centre frequencies and lays them out as
 * modes × channels × samples.
 */
#include "methods/emd/layout.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <tbb/task_arena.h>

#include "domain/base/fault.hpp"
#include "methods/emd/directions.hpp"
#include "methods/fourier/centroid.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_emd {

namespace layout {

ChannelResult emd1(std::span<const double> channel, const StopRule& stop, std::optional<std::size_t> max_imfs) {
  static const Directions kUnit = directions::directions(1, 1);
  // With k = 1 the span size equals n × k, as decompose requires.
  auto sifted = sift::decompose(channel, channel.size(), 1, kUnit, stop, max_imfs);
  return ChannelResult{std::move(sifted.imfs), std::move(sifted.residue)};
}

std::vector<ChannelResult> emd1_side_by_side(std::span<const std::span<const double>> channels,
                                             const StopRule& stop, std::optional<std::size_t> max_imfs) {
  std::vector<ChannelResult> out;
  out.reserve(channels.size());
  const auto* fixed = std::get_if<StopRule::Fixed>(&stop.rule);
  const bool same_length = std::all_of(channels.begin(), channels.end(),
                                       [&](const auto& c) { return c.size() == channels[0].size(); });
  // Only the fixed rule has a side-by-side sifter, and it needs one common length; a single
  // channel, or none, takes the plain loop.
  if (fixed != nullptr && same_length && channels.size() > 1) {
    for (auto& r : sift::decompose_side_by_side(channels, *fixed, max_imfs))
      out.push_back(ChannelResult{std::move(r.imfs), std::move(r.residue)});
    return out;
  }
  for (const auto& c : channels) out.push_back(emd1(c, stop, max_imfs));
  return out;
}

storage::Parallel emd1_each_storage(std::size_t count, std::size_t n) {
  // Each group holds a copy of each of its signals plus that signal's lane storage, so one signal
  // alone costs one such block.
  const std::size_t signal = quorvane_base::checked_add(storage::reals(n), sift::lane_bytes(n));
  return {quorvane_base::checked_mul(std::min(count, kSideBySide), signal), side_by_side_groups(count)};
}

void require_storage(std::size_t channels, std::size_t n, std::size_t imfs, std::size_t per_channel,
                     storage::Parallel inner) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  // The residue plus the IMFs, e.g. 3 IMFs and 2 channels give 8 rows of n samples; the factor 2
  // counts the collected results and the modes array built from them.
  const std::size_t modes = checked_add(imfs, 1);
  // The channels' results, the modes array and the per-channel centre frequencies.
  const std::size_t outputs = checked_add(checked_mul(2, storage::reals(checked_mul(checked_mul(modes, channels), n))),
                                          storage::reals(checked_mul(modes, channels)));
  const std::size_t once = checked_add(outputs, storage::centroid_plan_bytes(n));
  const std::size_t channel =
      checked_add(checked_add(storage::reals(n), storage::centroid_row_bytes(n)), per_channel);
  storage::require(once, {{channel, channels}, inner});
}

quorvane_decomposition::Decomposition per_channel(const quorvane_signals::MultichannelSeries& series,
                                                  const ChannelMethod& method) {
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  const double fs = series.sampling_rate();
  const quorvane_fourier::CentroidPlan plan(n);

  struct Done {
    ChannelResult result;
    std::vector<double> imf_hz;  // per IMF, extraction order
    double residue_hz = 0.0;
  };
  // Each task copies its channel into contiguous storage, runs the method, then measures each IMF
  // and the residue with the shared plan and its own buffer.
  auto done = quorvane_parallel::map_indices(channels, [&](std::size_t c) {
    std::vector<double> samples(n);
    series.copy_channel(c, samples);
    Done d;
    d.result = method(samples, c);
    quorvane_fourier::Buffer buffer(n);
    d.imf_hz.reserve(d.result.imfs.size());
    for (const auto& imf : d.result.imfs) d.imf_hz.push_back(plan.row_hz(imf, fs, buffer));
    d.residue_hz = plan.row_hz(d.result.residue, fs, buffer);
    return d;
  });

  std::size_t most = 0;
  for (const auto& d : done) most = std::max(most, d.result.imfs.size());
  const std::size_t n_modes = most + 1;
  quorvane_base::Array3 modes({n_modes, channels, n});
  // Rows a channel does not fill keep NaN as their centre frequency.
  quorvane_base::Matrix hz({n_modes, channels}, std::numeric_limits<double>::quiet_NaN());
  auto place = [&](std::size_t mode, std::size_t c, const std::vector<double>& values, double f) {
    double* dst = modes.data() + (mode * channels + c) * n;
    std::copy(values.begin(), values.end(), dst);
    hz(mode, c) = f;
  };
  for (std::size_t c = 0; c < channels; ++c) {
    const Done& d = done[c];
    place(0, c, d.result.residue, d.residue_hz);
    // IMF j (fastest first) goes to mode most − j: with most 3 and two IMFs, IMF 0 lands in mode
    // 3, IMF 1 in mode 2, and mode 1 is untouched.
    for (std::size_t j = 0; j < d.result.imfs.size(); ++j) place(most - j, c, d.result.imfs[j], d.imf_hz[j]);
  }
  auto built = quorvane_decomposition::Decomposition::per_channel(std::move(modes), std::move(hz), series.labels(),
                                                                  fs);
  // The shapes come from this function itself, so a refusal is raised as a Fault instead of
  // returned.
  if (!built.ok()) throw quorvane_base::Fault("per-channel decomposition refused its own shapes: " +
                                              built.error().display());
  return std::move(built).value();
}

}  // namespace layout
}  // namespace quorvane_emd
