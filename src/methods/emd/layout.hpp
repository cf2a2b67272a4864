#pragma once
// What the per-channel decomposers share: the one-channel EMD and the layout
// that runs a per-channel method on every channel and assembles the padded
// decomposition (residue first, then IMFs from the slowest to the fastest).
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "domain/decomposition/decomposition.hpp"
#include "domain/signals/series.hpp"
#include "methods/emd/sift.hpp"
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

// emd1 of two channels of the same length: under the fixed rule the two are
// sifted side by side (see sift::decompose_two); the results are those of
// two emd1 calls.
std::array<ChannelResult, 2> emd1_two(std::span<const double> a, std::span<const double> b, const StopRule& stop,
                                      std::optional<std::size_t> max_imfs);

// emd1 of input(i) for every i in [0, count), in parallel, two at a time with
// emd1_two, collected in index order. `input(i)` returns the samples (a
// std::vector<double> or a span), all of the same length.
template <class Input>
std::vector<ChannelResult> emd1_each(std::size_t count, Input&& input, const StopRule& stop,
                                     std::optional<std::size_t> max_imfs) {
  auto pairs = quorvane_parallel::map_indices((count + 1) / 2, [&](std::size_t p) {
    const std::size_t i = 2 * p;
    if (i + 1 < count) return emd1_two(input(i), input(i + 1), stop, max_imfs);
    return std::array<ChannelResult, 2>{emd1(input(i), stop, max_imfs), ChannelResult{}};
  });
  std::vector<ChannelResult> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(pairs[i / 2][i % 2]));
  return out;
}

// A per-channel method: one channel's samples and its index in, its result out.
using ChannelMethod = std::function<ChannelResult(std::span<const double>, std::size_t)>;

// Runs `method` on every channel in parallel (collected in channel order) and
// builds the per-channel decomposition: (M + 1) × channels × samples with M the
// largest IMF count, zero modes and NaN centre frequencies where a channel has
// fewer IMFs.
quorvane_decomposition::Decomposition per_channel(const quorvane_signals::MultichannelSeries& series,
                                                  const ChannelMethod& method);

}  // namespace layout

namespace memory {
// Throws std::bad_alloc when `bytes` of working storage, needed by each of
// `parallel` units running at once (bounded by the pool's concurrency),
// cannot fit into the machine's physical memory. Guards computations whose
// storage grows with a user's count, so that such a request ends in an
// allocation failure rather than in the process being killed.
void require(std::size_t bytes_per_unit, std::size_t parallel_units);
}  // namespace memory

}  // namespace quorvane_emd
