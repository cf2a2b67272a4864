#include "adapters/nifti/regions.hpp"

#include <algorithm>
#include <utility>

#include "domain/base/fault.hpp"

namespace quorvane_nifti {

namespace fs = std::filesystem;
using quorvane_base::Err;
using quorvane_base::Matrix;
using quorvane_base::Result;
using quorvane_parcellate::Parcellation;
using quorvane_parcellate::RegionMap;
using quorvane_parcellate::RegionSums;
using quorvane_parcellate::Standardize;

Result<RegionPass, NiftiError> RegionPass::open(const fs::path& bold) {
  QV_TRY(BoldVolumes volumes, BoldVolumes::open(bold));
  return RegionPass(std::move(volumes));
}

quorvane_base::Status<RegionError> RegionPass::add_atlas(const fs::path& atlas) {
  auto labels = read_labels(atlas);
  if (!labels.ok()) return Err{RegionError{std::move(labels).error(), std::nullopt}};
  const auto& s = volumes_.shape();
  auto map = RegionMap::create({s[0], s[1], s[2]}, volumes_.affine(), labels->labels, labels->affine);
  if (!map.ok()) return Err{RegionError{error(atlas, map.error().display()), std::move(map).error()}};
  maps_.push_back(std::move(map).value());
  return {};
}

Result<RegionSeries, NiftiError> RegionPass::run(Standardize standardize) && {
  const std::size_t n_time = volumes_.shape()[3];
  std::size_t rows = 0;
  for (const RegionMap& map : maps_) rows = quorvane_base::checked_add(rows, map.regions());
  // Only the voxels that fall on a region are kept from each volume, in a
  // volume of their own, when they are fewer than half of it (an atlas
  // seldom covers more than its brain): the maps are renumbered to match.
  std::vector<std::uint64_t> used;
  for (const RegionMap& map : maps_) {
    for (std::size_t r = 0; r < map.regions(); ++r) used.insert(used.end(), map.voxels(r).begin(), map.voxels(r).end());
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const bool selective = used.size() < volumes_.volume_size() / 2;
  if (selective) {
    for (RegionMap& map : maps_) map = map.on_kept_voxels(used);
  } else {
    std::vector<std::uint64_t>().swap(used);
  }
  // The output and the sums are sized before the first volume is read: a
  // region matrix too large for memory fails at once (std::bad_alloc),
  // instead of growing volume by volume until the process is out of memory.
  RegionSeries out;
  out.signals = Matrix({rows, n_time});
  std::vector<RegionSums> sums;
  sums.reserve(maps_.size());
  for (const RegionMap& map : maps_) {
    sums.emplace_back(map);
    sums.back().reserve(n_time);
  }
  {
    std::vector<double> volume(selective ? used.size() : volumes_.volume_size());
    for (std::size_t t = 0; t < n_time; ++t) {
      QV_TRY_STATUS(selective ? volumes_.next(volume, used) : volumes_.next(volume));
      for (RegionSums& s : sums) s.add_volume(volume);
    }
  }
  out.repetition_time_s = volumes_.repetition_time_s();
  std::size_t row = 0;
  for (RegionSums& s : sums) {
    const Parcellation p = std::move(s).finish(standardize);
    for (std::size_t r = 0; r < p.labels.size(); ++r, ++row) {
      auto src = p.signals.slice(r);
      std::copy(src.begin(), src.end(), out.signals.slice(row).begin());
    }
    out.labels.insert(out.labels.end(), p.labels.begin(), p.labels.end());
    out.empty.insert(out.empty.end(), p.empty.begin(), p.empty.end());
    out.regions_per_atlas.push_back(p.labels.size());
  }
  return out;
}

Result<RegionSeries, RegionError> region_means(const fs::path& bold, std::span<const fs::path> atlases,
                                               Standardize standardize) {
  auto pass = RegionPass::open(bold);
  if (!pass.ok()) return Err{RegionError{std::move(pass).error(), std::nullopt}};
  for (const fs::path& atlas : atlases) QV_TRY_STATUS(pass->add_atlas(atlas));
  auto regions = std::move(*pass).run(standardize);
  if (!regions.ok()) return Err{RegionError{std::move(regions).error(), std::nullopt}};
  return std::move(regions).value();
}

}  // namespace quorvane_nifti
