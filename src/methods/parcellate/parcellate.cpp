#include "methods/parcellate/parcellate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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

}  // namespace

Result<Parcellation, MethodError> parcellate(const Array4& bold, const Matrix& bold_affine,
                                             const quorvane_base::NdArray<std::int32_t, 3>& labels,
                                             const Matrix& label_affine, Standardize standardize) {
  // 1. The atlas affine must be invertible.
  const Mat4 l = to_mat4(label_affine);
  const double det = l[0][0] * (l[1][1] * l[2][2] - l[1][2] * l[2][1]) -
                     l[0][1] * (l[1][0] * l[2][2] - l[1][2] * l[2][0]) +
                     l[0][2] * (l[1][0] * l[2][1] - l[1][1] * l[2][0]);
  if (!(std::fabs(det) >= 1e-12)) return Err{MethodError::invalid_parameter("atlas", "affine is singular")};

  // 2. Regions: the distinct non-zero labels, ascending.
  Parcellation out;
  {
    std::vector<std::int32_t> all(labels.storage().begin(), labels.storage().end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (std::int32_t v : all) {
      if (v != 0) out.labels.push_back(v);
    }
  }
  if (out.labels.empty()) {
    return Err{MethodError::invalid_parameter("atlas", "has no labels besides background (0)")};
  }
  const std::size_t n_regions = out.labels.size();
  const std::size_t n_time = bold.dim(3);
  out.signals = Matrix({n_regions, n_time}, 0.0);
  std::vector<std::uint64_t> counts(n_regions, 0);

  // 3. Voxel mapping: M = L^-1 * B takes BOLD voxel indices to atlas indices.
  Mat4 inv{};
  {
    double adj[3][3] = {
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
  }
  const Mat4 b = to_mat4(bold_affine);
  Mat4 m{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      double s = 0.0;
      for (std::size_t k = 0; k < 4; ++k) s += inv[r][k] * b[k][c];
      m[r][c] = s;
    }
  }

  const auto& st = bold.strides();
  const double* data = bold.data();
  const std::size_t ni = bold.dim(0), nj = bold.dim(1), nk = bold.dim(2);
  const std::size_t nu = labels.dim(0), nv = labels.dim(1), nw = labels.dim(2);
  for (std::size_t i = 0; i < ni; ++i) {
    for (std::size_t j = 0; j < nj; ++j) {
      for (std::size_t k = 0; k < nk; ++k) {
        const double x = static_cast<double>(i), y = static_cast<double>(j), z = static_cast<double>(k);
        const long u = nearest_voxel(m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3], nu);
        const long v = nearest_voxel(m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3], nv);
        const long w = nearest_voxel(m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3], nw);
        if (u < 0 || v < 0 || w < 0) continue;
        const std::int32_t label = labels(u, v, w);
        auto it = std::lower_bound(out.labels.begin(), out.labels.end(), label);
        if (it == out.labels.end() || *it != label) continue;
        const auto r = static_cast<std::size_t>(it - out.labels.begin());
        ++counts[r];
        std::span<double> row = out.signals.slice(r);
        const double* series = data + i * st[0] + j * st[1] + k * st[2];
        for (std::size_t t = 0; t < n_time; ++t) row[t] += series[t * st[3]];
      }
    }
  }

  // 4. Means; a region no voxel reached gets a NaN row.
  for (std::size_t r = 0; r < n_regions; ++r) {
    std::span<double> row = out.signals.slice(r);
    if (counts[r] > 0) {
      const auto n = static_cast<double>(counts[r]);
      for (double& value : row) value /= n;
    } else {
      out.empty.push_back(out.labels[r]);
      std::fill(row.begin(), row.end(), std::numeric_limits<double>::quiet_NaN());
    }
  }

  // 5. Optional z-scoring per region (sample standard deviation).
  if (standardize == Standardize::ZscoreSample) {
    for (std::size_t r = 0; r < n_regions; ++r) standardize_row(out.signals.slice(r));
  }
  return out;
}

}  // namespace quorvane_parcellate
