#pragma once
// Channel subsets and group means of artifacts, for `select` and
// `region_average`. Every value is rebuilt through the validating
// constructors of its type; everything that does not depend on the channels
// (sampling rate, centre frequencies, axes, masks, epoch windows,
// connectivity windows) is carried over. The source is never changed.
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "application/pipeline/artifact.hpp"
#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"

namespace quorvane_operations::regions::subset {

// A way of turning the source's channels into output channels.
class Combine {
 public:
  virtual ~Combine() = default;

  // A new array shaped like `array` with its channel axis `axis` holding one
  // entry per output channel.
  template <std::size_t N>
  quorvane_base::NdArray<double, N> along(const quorvane_base::NdArray<double, N>& array, std::size_t axis) const;

  // The output channel labels, in output order.
  virtual std::vector<std::string> labels() const = 0;
  virtual std::size_t count() const = 0;

 protected:
  // One block of the source (channels × inner values, row-major) into one
  // block of the output (count() × inner values).
  virtual void block(const double* source, std::size_t inner, double* out) const = 0;
};

// The channels at `positions`, in that order, under their own labels.
class Keep final : public Combine {
 public:
  Keep(std::vector<std::size_t> positions, std::vector<std::string> source_labels)
      : positions_(std::move(positions)), source_labels_(std::move(source_labels)) {}

  std::vector<std::string> labels() const override;
  std::size_t count() const override { return positions_.size(); }

 protected:
  void block(const double* source, std::size_t inner, double* out) const override;

 private:
  std::vector<std::size_t> positions_;
  std::vector<std::string> source_labels_;
};

// One labelled group of source channel positions.
struct Group {
  std::string label;
  std::vector<std::size_t> members;
};

// Each group's mean: the members' slices added in member order, then divided
// by the member count (no value skipped: a NaN member gives NaN).
class Average final : public Combine {
 public:
  explicit Average(std::vector<Group> groups) : groups_(std::move(groups)) {}

  std::vector<std::string> labels() const override;
  std::size_t count() const override { return groups_.size(); }
  const std::vector<Group>& groups() const noexcept { return groups_; }

 protected:
  void block(const double* source, std::size_t inner, double* out) const override;

 private:
  std::vector<Group> groups_;
};

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactPtr;

// An artifact of the same kind over the combined channels: series,
// decomposition, instantaneous modes, time-frequency map, epochs (their
// source combined, windows kept) and loadings; other kinds fail with
// "{} has no channel axis to combine this way".
quorvane_base::Result<ArtifactPtr, std::string> combine_channels(const Artifact& artifact, const Combine& combination);

quorvane_base::Result<quorvane_signals::MultichannelSeries, std::string> series(
    const quorvane_signals::MultichannelSeries& series, const Combine& combination);
quorvane_base::Result<quorvane_decomposition::Decomposition, std::string> decomposition(
    const quorvane_decomposition::Decomposition& decomposition, const Combine& combination);
quorvane_base::Result<quorvane_decomposition::InstantaneousModes, std::string> instantaneous(
    const quorvane_decomposition::InstantaneousModes& modes, const Combine& combination);
quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, std::string> time_frequency(
    const quorvane_spectral::TimeFrequencyMap& map, const Combine& combination);

// The records at `positions`, in that order.
quorvane_base::Result<quorvane_brain::ChannelTable, std::string> keep_table(const quorvane_brain::ChannelTable& table,
                                                                          std::span<const std::size_t> positions);
// The rows and columns at `positions` of every matrix.
quorvane_base::Result<quorvane_connectivity::FunctionalConnectivity, std::string> keep_connectivity(
    const quorvane_connectivity::FunctionalConnectivity& connectivity, std::span<const std::size_t> positions);
// Block means over the ordered pairs of distinct members of each pair of
// groups, NaN values left out; Pearson values are averaged as Fisher z and
// the result's measure becomes pearson_fisher_z.
quorvane_base::Result<quorvane_connectivity::FunctionalConnectivity, std::string> average_connectivity(
    const quorvane_connectivity::FunctionalConnectivity& connectivity, std::span<const Group> groups);
// New values with the source's centre frequencies and windows carried over.
quorvane_base::Result<quorvane_connectivity::FunctionalConnectivity, std::string> rebuild(
    const quorvane_connectivity::FunctionalConnectivity& source, quorvane_base::Array4 values,
    quorvane_connectivity::Measure measure, std::vector<std::string> labels);

// ------------------------------------------------------------ implementation

template <std::size_t N>
quorvane_base::NdArray<double, N> Combine::along(const quorvane_base::NdArray<double, N>& array,
                                                 std::size_t axis) const {
  const quorvane_base::NdArray<double, N>* source = &array;
  quorvane_base::NdArray<double, N> row_major;
  if (!array.is_row_major()) {
    row_major = array.to_row_major();
    source = &row_major;
  }
  auto shape = array.shape();
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= shape[d];
  for (std::size_t d = axis + 1; d < N; ++d) inner *= shape[d];
  const std::size_t channels = shape[axis];
  shape[axis] = count();
  quorvane_base::NdArray<double, N> out(shape);
  for (std::size_t o = 0; o < outer; ++o)
    block(source->data() + o * channels * inner, inner, out.data() + o * count() * inner);
  return out;
}

}  // namespace quorvane_operations::regions::subset
