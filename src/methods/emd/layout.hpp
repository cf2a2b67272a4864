#pragma once
// What the per-channel decomposers share: the one-channel EMD and the layout
// that runs a per-channel method on every channel and assembles the padded
// decomposition (residue first, then IMFs from the slowest to the fastest).
#include <algorithm>
#include <type_traits>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "domain/decomposition/decomposition.hpp"
#include "domain/signals/series.hpp"
#include "methods/emd/sift.hpp"
#include "methods/emd/storage.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_emd {

// One channel's decomposition: IMFs in extraction order (fastest first) and
// the residue, each n samples.
struct ChannelResult {
  std::vector<std::vector<double>> imfs;
  std::vector<double> residue;
};

namespace layout {

// EMD of one channel with the single direction [1.0].
ChannelResult emd1(std::span<const double> channel, const StopRule& stop, std::optional<std::size_t> max_imfs);

// emd1 of up to spline::kMaxJobs channels of the same length: under the fixed rule
// they are sifted side by side (see sift::decompose_side_by_side); the results
// are those of separate emd1 calls.
std::vector<ChannelResult> emd1_side_by_side(std::span<const std::span<const double>> channels,
                                             const StopRule& stop, std::optional<std::size_t> max_imfs);

// How many channels emd1_each sifts side by side: two already overlap the
// eliminations well; four measured no faster and hold twice the storage.
inline constexpr std::size_t kSideBySide = 2;

// The groups of at most kSideBySide that emd1_each splits `count` signals
// into (any count, without overflow).
constexpr std::size_t side_by_side_groups(std::size_t count) {
  return count / kSideBySide + (count % kSideBySide != 0 ? 1 : 0);
}

// emd1 of input(i) for every i in [0, count), in parallel, kSideBySide at a
// time, collected in index order. `input(i)` returns the samples (a
// std::vector<double> or a span), all of the same length.
template <class Input>
std::vector<ChannelResult> emd1_each(std::size_t count, Input&& input, const StopRule& stop,
                                     std::optional<std::size_t> max_imfs) {
  using Samples = std::decay_t<std::invoke_result_t<Input&, std::size_t>>;
  auto groups = quorvane_parallel::map_indices(side_by_side_groups(count), [&](std::size_t g) {
    const std::size_t from = g * kSideBySide;
    const std::size_t size = std::min(kSideBySide, count - from);
    std::vector<Samples> inputs;
    inputs.reserve(size);
    std::span<const double> views[kSideBySide];
    for (std::size_t i = 0; i < size; ++i) {
      inputs.push_back(input(from + i));
      views[i] = inputs.back();
    }
    return emd1_side_by_side(std::span<const std::span<const double>>(views, size), stop, max_imfs);
  });
  std::vector<ChannelResult> out;
  out.reserve(count);
  for (auto& group : groups)
    for (auto& r : group) out.push_back(std::move(r));
  return out;
}

// Throws std::bad_alloc unless per_channel can decompose `channels` channels
// of n samples into up to `imfs` IMFs each: the channels' results and the
// modes laid out from them (held at once) and the centroid plan, together
// with, for each channel in flight, its copy, its centroid buffers and
// `per_channel` bytes of the channel method's own storage, and the method's
// inner parallel loop `inner`. Called before anything is allocated.
void require_storage(std::size_t channels, std::size_t n, std::size_t imfs, std::size_t per_channel,
                     storage::Parallel inner);

// The storage of emd1_each over `count` signals of n samples besides their
// IMFs: each group sifted side by side on one thread holds the copies of its
// signals and their lanes (more than emd1 holds for one signal).
storage::Parallel emd1_each_storage(std::size_t count, std::size_t n);

// A per-channel method: one channel's samples and its index in, its result out.
using ChannelMethod = std::function<ChannelResult(std::span<const double>, std::size_t)>;

// Runs `method` on every channel in parallel (collected in channel order) and
// builds the per-channel decomposition: (M + 1) × channels × samples with M the
// largest IMF count, zero modes and NaN centre frequencies where a channel has
// fewer IMFs.
quorvane_decomposition::Decomposition per_channel(const quorvane_signals::MultichannelSeries& series,
                                                  const ChannelMethod& method);

}  // namespace layout

}  // namespace quorvane_emd
