#pragma once
// What the per-channel decomposers share: the one-channel EMD and the layout
// that runs a per-channel method on every channel and assembles the padded
// decomposition (residue first, then IMFs from the slowest to the fastest).
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "domain/decomposition/decomposition.hpp"
#include "domain/signals/series.hpp"
#include "methods/emd/sift.hpp"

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
