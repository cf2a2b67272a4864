#pragma once
// Region time series: the mean of the BOLD voxels that fall on each label of
// an atlas, the two grids related by their affines.
//
// Two schedules give the same bits. `parcellate` works on a whole run held in
// memory; `RegionMap` with `RegionSums` works volume by volume, so a run can be
// averaged while it is read. Both add each region's voxels, at every time
// point, in the same order (BOLD voxel index i outermost, then j, then k),
// starting from 0.0, and divide by the count once at the end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_parcellate {

enum class Standardize { None, ZscoreSample };

using LabelVolume = quorvane_base::NdArray<std::int32_t, 3>;

struct Parcellation {
  quorvane_base::Matrix signals;       // regions x time points
  std::vector<std::int32_t> labels;    // region labels, ascending; row r is labels[r]
  std::vector<std::int32_t> empty;     // labels that no BOLD voxel reached (NaN rows before z-scoring)
};

// bold is indexed [i, j, k, t] in any memory order, labels [i, j, k]; both
// affines are 4 x 4 with the last row (0, 0, 0, 1). The whole run is read in
// place. Each region without voxels gets a NaN row and one WARN event
// (target "quorvane_parcellate", field `label`); the call still succeeds.
quorvane_base::Result<Parcellation, quorvane_method::MethodError> parcellate(
    const quorvane_base::Array4& bold, const quorvane_base::Matrix& bold_affine, const LabelVolume& labels,
    const quorvane_base::Matrix& label_affine, Standardize standardize);

// The regions of an atlas and, for each, the BOLD voxels of a grid that fall
// on it: each voxel's region is looked up once. Voxels are named by their
// offset in a volume stored with the first axis fastest (i + ni (j + nj k)),
// the order of a NIfTI file.
class RegionMap {
 public:
  using Grid = std::array<std::size_t, 3>;

  // Checks the atlas ("affine is singular", "has no labels besides background
  // (0)", as `parcellate`) and maps every voxel of a BOLD grid of shape `grid`.
  static quorvane_base::Result<RegionMap, quorvane_method::MethodError> create(
      const Grid& grid, const quorvane_base::Matrix& bold_affine, const LabelVolume& labels,
      const quorvane_base::Matrix& label_affine);

  // The most bytes `create` allocates at once, besides the atlas it is given,
  // for a grid of `grid_voxels` voxels and an atlas of `atlas_voxels` voxels
  // holding at most `max_labels` distinct values (the map it returns
  // included); nothing when that count overflows.
  static std::optional<std::size_t> working_bytes(std::size_t grid_voxels, std::size_t atlas_voxels,
                                                  std::size_t max_labels);

  const Grid& grid() const noexcept { return grid_; }
  std::size_t regions() const noexcept { return labels_.size(); }
  const std::vector<std::int32_t>& labels() const noexcept { return labels_; }
  // Region r's voxel offsets, i outermost, then j, then k.
  std::span<const std::uint64_t> voxels(std::size_t r) const {
    return std::span<const std::uint64_t>(voxels_).subspan(starts_[r], starts_[r + 1] - starts_[r]);
  }
  // The same map over volumes that hold only the voxels `kept` (ascending
  // offsets, every voxel of a region among them), in that order: each
  // offset becomes its position in `kept`. Regions and their voxel order are
  // unchanged, so sums over such volumes are the same bits.
  RegionMap on_kept_voxels(std::span<const std::uint64_t> kept) const;

 private:
  Grid grid_{};
  std::vector<std::int32_t> labels_;
  std::vector<std::size_t> starts_;     // regions + 1 entries
  std::vector<std::uint64_t> voxels_;
};

// Region sums of a run fed one volume at a time, in time order.
class RegionSums {
 public:
  explicit RegionSums(const RegionMap& map) : map_(&map) {}

  // Sizes the sums for `time_points` volumes at once, so that a run too long
  // for memory fails here rather than after the sums have filled it.
  void reserve(std::size_t time_points);
  // Adds one volume: `volume` holds the grid's voxels, first axis fastest.
  void add_volume(std::span<const double> volume);
  std::size_t time_points() const noexcept { return map_->regions() == 0 ? 0 : sums_.size() / map_->regions(); }

  // The region means (NaN rows for regions without voxels), then the
  // optional z-scoring; the WARN event for every region without voxels.
  Parcellation finish(Standardize standardize) &&;

 private:
  const RegionMap* map_;
  std::vector<double> sums_;  // time-major: time points x regions
};

}  // namespace quorvane_parcellate
