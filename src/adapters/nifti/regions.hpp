#pragma once
// Region time series straight from files: a BOLD run averaged over the
// regions of one or more label atlases in one pass over its volumes, as they
// are read, one at a time in file order.
//
// Memory per run: each atlas's voxel-to-region map, one volume and the
// output; the run itself is never held whole. The region means are the same
// bits as `read_bold` followed by `quorvane_parcellate::parcellate` on each
// atlas (each region's voxels summed in the same order at every time point).
//
// Use, in this order:
//   auto pass = RegionPass::open(bold);           // header checks
//   ... pass->repetition_time_s() ...              // e.g. the sampling rate
//   pass->add_atlas(a) for every atlas             // each atlas with its checks
//   auto regions = std::move(*pass).run(standardize);  // the volume pass
// or `region_means(bold, atlases, standardize)` for all of it at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/nifti/nifti.hpp"
#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "methods/parcellate/parcellate.hpp"

namespace quorvane_nifti {

// A file of the parcellation that failed. `file` names it with the reason:
// the reader's failure (run or atlas), or, when the parcellation refused an
// atlas that was read, the refusal's text, which `refused` then also holds.
struct RegionError {
  NiftiError file;
  std::optional<quorvane_method::MethodError> refused;
  std::string display() const { return file.display(); }  // "{path}: {reason}"
};

// The region means of every atlas, rows stacked in atlas order.
struct RegionSeries {
  quorvane_base::Matrix signals;                 // regions x time points
  std::vector<std::int32_t> labels;              // each row's label
  std::vector<std::size_t> regions_per_atlas;    // rows of each atlas, in atlas order
  std::vector<std::int32_t> empty;               // labels without voxels, in row order (several atlases may repeat one)
  std::optional<double> repetition_time_s;       // from the run's header
};

class RegionPass {
 public:
  // Opens the run and checks its header (see BoldVolumes::open).
  static quorvane_base::Result<RegionPass, NiftiError> open(const std::filesystem::path& bold);

  const std::array<std::size_t, 4>& shape() const noexcept { return volumes_.shape(); }
  const quorvane_base::Matrix& affine() const noexcept { return volumes_.affine(); }
  std::optional<double> repetition_time_s() const noexcept { return volumes_.repetition_time_s(); }

  // Reads an atlas (`read_labels`) and maps the run's voxels onto its
  // regions; the refusals of `parcellate` ("affine is singular", "has no
  // labels besides background (0)") come here. The atlas itself is not kept.
  // What cannot fit into memory is refused before it is read, naming the
  // run when its grid alone is too large to map, else the atlas.
  quorvane_base::Status<RegionError> add_atlas(const std::filesystem::path& atlas);

  // Reads every volume once, adding it into the regions of every atlas, and
  // returns the region means, the atlases' rows stacked in the order they
  // were added. A body that ends early fails here with the reader's message;
  // region means that cannot fit into memory, before the first volume is
  // read ("region means of shape [regions, time points] do not fit in
  // memory", naming the run).
  // A region without voxels has a NaN row (zeros after z-scoring) and its
  // WARN event, as with `parcellate`.
  quorvane_base::Result<RegionSeries, NiftiError> run(quorvane_parcellate::Standardize standardize) &&;

 private:
  explicit RegionPass(BoldVolumes volumes) : volumes_(std::move(volumes)) {}
  BoldVolumes volumes_;
  std::vector<quorvane_parcellate::RegionMap> maps_;
};

// open, add_atlas for each atlas in order, run, rows stacked in atlas order.
quorvane_base::Result<RegionSeries, RegionError> region_means(const std::filesystem::path& bold,
                                                              std::span<const std::filesystem::path> atlases,
                                                              quorvane_parcellate::Standardize standardize);

}  // namespace quorvane_nifti
