#include "adapters/nifti/regions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"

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
  const auto& s = volumes_.shape();
  // A run whose voxels cannot be mapped onto any atlas is refused, naming
  // it; an atlas, naming it, when its labels and the map of the run's voxels
  // onto its regions cannot fit into memory together.
  const std::size_t grid_voxels = volumes_.volume_size();
  const std::optional<std::size_t> map_alone = RegionMap::working_bytes(grid_voxels, 0, 0);
  const auto held = map_alone ? quorvane_parallel::Held::try_reserve(*map_alone) : std::nullopt;
  if (!held) {
    return Err{RegionError{error(volumes_.path(), too_large(s)), std::nullopt}};
  }
  auto labels = read_labels(atlas, [grid_voxels](std::size_t voxels, std::size_t max_labels) {
    return RegionMap::working_bytes(grid_voxels, voxels, max_labels);
  });
  if (!labels.ok()) return Err{RegionError{std::move(labels).error(), std::nullopt}};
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
  // At the peak: during the pass, the sums of every atlas, the kept voxels,
  // one volume of doubles and one as stored; afterwards, the sums and the
  // means of every atlas, then the means and the stacked rows. Checked
  // before the first volume is read, so that a region matrix too large for
  // memory is refused at once rather than after the sums have filled it.
  const std::size_t volume_values = selective ? used.size() : volumes_.volume_size();
  std::size_t matrix = 0, pass = 0;
  const bool overflows = __builtin_mul_overflow(rows, n_time, &matrix) ||
                         __builtin_mul_overflow(matrix, sizeof(double), &matrix) ||
                         __builtin_mul_overflow(used.size() + volume_values, sizeof(double), &pass) ||
                         __builtin_add_overflow(pass, volumes_.stored_volume_bytes(), &pass) ||
                         __builtin_add_overflow(pass, matrix, &pass) || matrix > SIZE_MAX / 2;
  const auto held = overflows ? std::nullopt : quorvane_parallel::Held::try_reserve(std::max(pass, 2 * matrix));
  if (!held) {
    return Err{error(volumes_.path(), quorvane_base::fill("region means of shape {} do not fit in memory",
                                                          quorvane_base::format_shape_list(std::array{rows, n_time})))};
  }
  std::vector<RegionSums> sums;
  sums.reserve(maps_.size());
  for (const RegionMap& map : maps_) {
    sums.emplace_back(map);
    sums.back().reserve(n_time);
  }
  {
    std::vector<double> volume(volume_values);
    for (std::size_t t = 0; t < n_time; ++t) {
      QV_TRY_STATUS(selective ? volumes_.next(volume, used) : volumes_.next(volume));
      for (RegionSums& s : sums) s.add_volume(volume);
    }
  }
  std::vector<std::uint64_t>().swap(used);
  // Each atlas's sums become its means (and are released); the means are
  // then stacked in atlas order, or taken as they are for a single atlas.
  std::vector<Parcellation> parts;
  parts.reserve(sums.size());
  for (RegionSums& s : sums) parts.push_back(std::move(s).finish(standardize));
  RegionSeries out;
  out.repetition_time_s = volumes_.repetition_time_s();
  if (parts.size() == 1) {
    out.signals = std::move(parts.front().signals);
  } else {
    out.signals = Matrix({rows, n_time});
    std::size_t row = 0;
    for (Parcellation& p : parts) {
      for (std::size_t r = 0; r < p.labels.size(); ++r, ++row) {
        auto src = p.signals.slice(r);
        std::copy(src.begin(), src.end(), out.signals.slice(row).begin());
      }
      p.signals = Matrix();
    }
  }
  for (const Parcellation& p : parts) {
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
