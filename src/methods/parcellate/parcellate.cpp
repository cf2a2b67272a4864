#include "methods/parcellate/parcellate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "domain/base/fault.hpp"
#include "domain/base/log.hpp"

namespace quorvane_parcellate {

using quorvane_base::Array4;
using quorvane_base::Err;
using quorvane_base::Matrix;
using quorvane_base::Result;
using quorvane_method::MethodError;

namespace {

using Mat4 = std::array<std::array<double, 4>, 4>;

Mat4 to_mat4(const Matrix& m) {
  Mat4 out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[r][c] = m(r, c);
  }
  return out;
}

// Nearest voxel along one axis of length n, or -1 when the coordinate lies
// outside the axis (with a tolerance of 1e-9 at both ends).
long nearest_voxel(double u, std::size_t n) {
  const double top = static_cast<double>(n) - 1.0;
  if (!(u >= -1e-9 && u <= top + 1e-9)) return -1;
  const double v = std::floor(u + 0.5);
  return static_cast<long>(std::clamp(v, 0.0, top));
}

// What both schedules need of an atlas: its regions and the matrix that
// takes BOLD voxel indices to atlas voxel indices.
struct Atlas {
  std::vector<std::int32_t> regions;  // distinct non-zero labels, ascending
  Mat4 to_atlas{};                    // L^-1 * B
};

// The largest bitmap of label values distinct_labels makes: one bit for
// each 32-bit value.
constexpr std::size_t kLabelBitmapBytes = (std::size_t{1} << 32) / 8;

// The distinct non-zero values, ascending, at their exact size. Marked in a
// bitmap over the values' range when that is no larger than a copy of the
// values (so never above kLabelBitmapBytes), else found in a sorted copy;
// see RegionMap::working_bytes.
std::vector<std::int32_t> distinct_labels(std::span<const std::int32_t> values) {
  std::vector<std::int32_t> out;
  if (values.empty()) return out;
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  const std::int64_t lo = *lowest;
  const auto range = static_cast<std::uint64_t>(static_cast<std::int64_t>(*highest) - lo) + 1;
  const std::uint64_t words = (range + 63) / 64;
  if (words * sizeof(std::uint64_t) <= values.size() * sizeof(std::int32_t)) {
    std::vector<std::uint64_t> seen(words, 0);
    for (const std::int32_t v : values) {
      const auto at = static_cast<std::uint64_t>(v - lo);
      seen[at / 64] |= std::uint64_t{1} << (at % 64);
    }
    std::size_t count = 0;
    for (const std::uint64_t word : seen) count += static_cast<std::size_t>(std::popcount(word));
    out.reserve(count);
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (std::uint64_t word = seen[w]; word != 0; word &= word - 1) {
        const auto v = static_cast<std::int32_t>(lo + static_cast<std::int64_t>(w * 64) + std::countr_zero(word));
        if (v != 0) out.push_back(v);
      }
    }
    return out;
  }
  std::vector<std::int32_t> all(values.begin(), values.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  all.erase(std::remove(all.begin(), all.end(), 0), all.end());
  out.assign(all.begin(), all.end());
  return out;
}

Result<Atlas, MethodError> prepare(const Matrix& bold_affine, const LabelVolume& labels, const Matrix& label_affine) {
  // 1. The atlas affine must be invertible (determinant by cofactors along the first row).
  const Mat4 l = to_mat4(label_affine);
  const double det = l[0][0] * (l[1][1] * l[2][2] - l[1][2] * l[2][1]) -
                     l[0][1] * (l[1][0] * l[2][2] - l[1][2] * l[2][0]) +
                     l[0][2] * (l[1][0] * l[2][1] - l[1][1] * l[2][0]);
  if (!(std::fabs(det) >= 1e-12)) return Err{MethodError::invalid_parameter("atlas", "affine is singular")};

  // 2. Regions: the distinct non-zero labels, ascending.
  Atlas out;
  out.regions = distinct_labels(labels.storage());
  if (out.regions.empty()) {
    return Err{MethodError::invalid_parameter("atlas", "has no labels besides background (0)")};
  }

  // 3. M = L^-1 * B, with L^-1 = [R^-1, -R^-1 t; 0 0 0 1] and R^-1 = adj(R) / det R.
  Mat4 inv{};
  const double adj[3][3] = {
      {l[1][1] * l[2][2] - l[1][2] * l[2][1], l[0][2] * l[2][1] - l[0][1] * l[2][2],
       l[0][1] * l[1][2] - l[0][2] * l[1][1]},
      {l[1][2] * l[2][0] - l[1][0] * l[2][2], l[0][0] * l[2][2] - l[0][2] * l[2][0],
       l[0][2] * l[1][0] - l[0][0] * l[1][2]},
      {l[1][0] * l[2][1] - l[1][1] * l[2][0], l[0][1] * l[2][0] - l[0][0] * l[2][1],
       l[0][0] * l[1][1] - l[0][1] * l[1][0]},
  };
  for (std::size_t r = 0; r < 3; ++r) {
    double shift = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
      inv[r][c] = adj[r][c] / det;
      shift += inv[r][c] * l[c][3];
    }
    inv[r][3] = -shift;
  }
  inv[3] = {0.0, 0.0, 0.0, 1.0};
  const Mat4 b = to_mat4(bold_affine);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      double s = 0.0;
      for (std::size_t k = 0; k < 4; ++k) s += inv[r][k] * b[k][c];
      out.to_atlas[r][c] = s;
    }
  }
  return out;
}

constexpr std::size_t kNoRegion = std::numeric_limits<std::size_t>::max();

// The region of BOLD voxel (i, j, k): nearest atlas voxel, its label looked
// up among the regions; kNoRegion outside the atlas or on background.
std::size_t region_of(const Atlas& atlas, const LabelVolume& labels, std::size_t i, std::size_t j, std::size_t k) {
  const Mat4& m = atlas.to_atlas;
  const double x = static_cast<double>(i), y = static_cast<double>(j), z = static_cast<double>(k);
  const long u = nearest_voxel(m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3], labels.dim(0));
  const long v = nearest_voxel(m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3], labels.dim(1));
  const long w = nearest_voxel(m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3], labels.dim(2));
  if (u < 0 || v < 0 || w < 0) return kNoRegion;
  const std::int32_t label = labels(u, v, w);
  auto it = std::lower_bound(atlas.regions.begin(), atlas.regions.end(), label);
  if (it == atlas.regions.end() || *it != label) return kNoRegion;
  return static_cast<std::size_t>(it - atlas.regions.begin());
}

void standardize_row(std::span<double> row) {
  const auto t = static_cast<double>(row.size());
  double sum = 0.0;
  for (double x : row) sum += x;
  const double mean = sum / t;
  double ss = 0.0;
  for (double x : row) ss += (x - mean) * (x - mean);
  const double variance = ss / (t - 1.0);
  if (variance > 0.0) {
    const double sd = std::sqrt(variance);
    for (double& x : row) x = (x - mean) / sd;
  } else {
    std::fill(row.begin(), row.end(), 0.0);
  }
}

// Steps 4 and 5 on the region sums: means (NaN rows for regions no voxel
// reached, each with a WARN event), then the optional z-scoring.
void finish_rows(Parcellation& out, const std::vector<std::uint64_t>& counts, Standardize standardize) {
  for (std::size_t r = 0; r < out.labels.size(); ++r) {
    std::span<double> row = out.signals.slice(r);
    if (counts[r] > 0) {
      const auto n = static_cast<double>(counts[r]);
      for (double& value : row) value /= n;
    } else {
      out.empty.push_back(out.labels[r]);
      quorvane_base::log::warn("quorvane_parcellate", "atlas label has no voxel on the data grid; its signal is NaN",
                               {{"label", out.labels[r]}});
      std::fill(row.begin(), row.end(), std::numeric_limits<double>::quiet_NaN());
    }
  }
  if (standardize == Standardize::ZscoreSample) {
    for (std::size_t r = 0; r < out.labels.size(); ++r) standardize_row(out.signals.slice(r));
  }
}

}  // namespace

Result<Parcellation, MethodError> parcellate(const Array4& bold, const Matrix& bold_affine, const LabelVolume& labels,
                                             const Matrix& label_affine, Standardize standardize) {
  QV_TRY(Atlas atlas, prepare(bold_affine, labels, label_affine));
  Parcellation out;
  out.labels = atlas.regions;
  const std::size_t n_regions = out.labels.size();
  const std::size_t n_time = bold.dim(3);
  out.signals = Matrix({n_regions, n_time}, 0.0);
  std::vector<std::uint64_t> counts(n_regions, 0);

  // Each voxel's whole series added to its region's row.
  const auto& st = bold.strides();
  const double* data = bold.data();
  for (std::size_t i = 0; i < bold.dim(0); ++i) {
    for (std::size_t j = 0; j < bold.dim(1); ++j) {
      for (std::size_t k = 0; k < bold.dim(2); ++k) {
        const std::size_t r = region_of(atlas, labels, i, j, k);
        if (r == kNoRegion) continue;
        ++counts[r];
        std::span<double> row = out.signals.slice(r);
        const double* series = data + i * st[0] + j * st[1] + k * st[2];
        for (std::size_t t = 0; t < n_time; ++t) row[t] += series[t * st[3]];
      }
    }
  }
  finish_rows(out, counts, standardize);
  return out;
}

Result<RegionMap, MethodError> RegionMap::create(const Grid& grid, const Matrix& bold_affine,
                                                 const LabelVolume& labels, const Matrix& label_affine) {
  QV_TRY(Atlas atlas, prepare(bold_affine, labels, label_affine));
  RegionMap map;
  map.grid_ = grid;
  const auto [ni, nj, nk] = grid;
  const std::size_t n_regions = atlas.regions.size();

  // One lookup per voxel, kept in visiting order; then the voxels grouped by
  // region, each group in that order.
  std::vector<std::uint32_t> region_at;
  std::vector<std::size_t> counts(n_regions + 1, 0);
  const std::size_t n_voxels = quorvane_base::checked_mul(quorvane_base::checked_mul(ni, nj), nk);
  region_at.reserve(n_voxels);
  for (std::size_t i = 0; i < ni; ++i) {
    for (std::size_t j = 0; j < nj; ++j) {
      for (std::size_t k = 0; k < nk; ++k) {
        const std::size_t r = region_of(atlas, labels, i, j, k);
        const std::size_t slot = r == kNoRegion ? n_regions : r;
        region_at.push_back(static_cast<std::uint32_t>(slot));
        ++counts[slot];
      }
    }
  }
  map.starts_.assign(n_regions + 1, 0);
  for (std::size_t r = 0; r < n_regions; ++r) map.starts_[r + 1] = map.starts_[r] + counts[r];
  map.voxels_.resize(map.starts_[n_regions]);
  std::vector<std::size_t> next(map.starts_.begin(), map.starts_.end() - 1);
  std::size_t n = 0;
  for (std::size_t i = 0; i < ni; ++i) {
    for (std::size_t j = 0; j < nj; ++j) {
      for (std::size_t k = 0; k < nk; ++k, ++n) {
        const std::uint32_t r = region_at[n];
        if (r == n_regions) continue;
        map.voxels_[next[r]++] = i + ni * (j + nj * k);
      }
    }
  }
  map.labels_ = std::move(atlas.regions);
  return map;
}

std::optional<std::size_t> RegionMap::working_bytes(std::size_t grid_voxels, std::size_t atlas_voxels,
                                                    std::size_t max_labels) {
  // The regions: the bitmap of label values or the sorted copy of the atlas,
  // whichever is smaller, and the regions taken from it. The map: the
  // regions, each grid voxel's region (4 bytes), the region counts, starts
  // and next slots (8 bytes each, one more than the regions) and each grid
  // voxel that falls on a region (8 bytes).
  std::size_t copy = 0;
  const std::size_t marks = __builtin_mul_overflow(atlas_voxels, sizeof(std::int32_t), &copy)
                                ? kLabelBitmapBytes
                                : std::min(copy, kLabelBitmapBytes);
  std::size_t regions = 0, sorting = 0, lookup = 0, slots = 0, voxels = 0, mapping = 0;
  const bool overflows = __builtin_mul_overflow(max_labels, sizeof(std::int32_t), &regions) ||
                         __builtin_add_overflow(marks, regions, &sorting) ||
                         __builtin_mul_overflow(grid_voxels, sizeof(std::uint32_t), &lookup) ||
                         __builtin_mul_overflow(max_labels, 3 * sizeof(std::size_t), &slots) ||
                         __builtin_add_overflow(slots, 3 * sizeof(std::size_t), &slots) ||
                         __builtin_mul_overflow(grid_voxels, sizeof(std::uint64_t), &voxels) ||
                         __builtin_add_overflow(regions, lookup, &mapping) ||
                         __builtin_add_overflow(mapping, slots, &mapping) ||
                         __builtin_add_overflow(mapping, voxels, &mapping);
  if (overflows) return std::nullopt;
  return std::max(sorting, mapping);
}

RegionMap RegionMap::on_kept_voxels(std::span<const std::uint64_t> kept) const {
  RegionMap out = *this;
  for (std::uint64_t& v : out.voxels_) {
    const auto at = std::lower_bound(kept.begin(), kept.end(), v);
    if (at == kept.end() || *at != v) throw quorvane_base::Fault("a region's voxel is not among the kept voxels");
    v = static_cast<std::uint64_t>(at - kept.begin());
  }
  return out;
}

void RegionSums::reserve(std::size_t time_points) {
  sums_.reserve(quorvane_base::checked_mul(map_->regions(), time_points));
}

void RegionSums::add_volume(std::span<const double> volume) {
  const RegionMap& map = *map_;
  const double* v = volume.data();
  for (std::size_t r = 0; r < map.regions(); ++r) {
    double sum = 0.0;
    for (std::uint64_t offset : map.voxels(r)) sum += v[offset];
    sums_.push_back(sum);
  }
}

Parcellation RegionSums::finish(Standardize standardize) && {
  const RegionMap& map = *map_;
  const std::size_t n_regions = map.regions();
  const std::size_t n_time = time_points();
  Parcellation out;
  out.labels = map.labels();
  out.signals = Matrix({n_regions, n_time}, 0.0);
  for (std::size_t t = 0; t < n_time; ++t) {
    const double* at = sums_.data() + t * n_regions;
    for (std::size_t r = 0; r < n_regions; ++r) out.signals(r, t) = at[r];
  }
  std::vector<double>().swap(sums_);
  std::vector<std::uint64_t> counts(n_regions);
  for (std::size_t r = 0; r < n_regions; ++r) counts[r] = map.voxels(r).size();
  finish_rows(out, counts, standardize);
  return out;
}

}  // namespace quorvane_parcellate
