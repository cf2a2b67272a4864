#pragma once
// The ordinary least-squares model of the linear-model group tests.
//
// For a design X (n × p) and a tested column k, the coefficients of data Y
// (n × f) are B = P Y with P = (XᵀX)⁻¹ Xᵀ, and the t statistic of feature j
// is t_j = B[k][j] / sqrt((ss_j / (n − p)) · [(XᵀX)⁻¹]ₖₖ), ss_j the residual
// sum of squares of column j. The nuisance projection H = Z (ZᵀZ)⁻¹ Zᵀ, with
// Z = X without column k, gives the Freedman–Lane residuals Y − H Y that the
// permutation test rearranges. Everything that depends on the design only is
// computed once here; a model is immutable and shared read-only by threads.
//
// The inverses are our own Gauss–Jordan elimination with partial pivoting
// and a relative tolerance (1e-12 × the largest absolute entry), which decides
// when regressors count as collinear.
#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "methods/stats/dist.hpp"

namespace quorvane_stats {

using Matrix = Eigen::MatrixXd;

namespace glm {

// The inverse of a square matrix, or nothing when a pivot is not above
// 1e-12 × the largest absolute entry (an exactly zero pivot always fails).
// Pivots: the largest magnitude in the column (total order, so NaN ranks
// highest), ties to the later row.
std::optional<Matrix> invert(const Matrix& matrix);

}  // namespace glm

// Scratch matrices of Glm::t_into, reused across calls of one thread.
struct GlmWorkspace {
  Matrix coefficients;  // p × f
  DataMatrix fitted;    // n × f
};

class Glm {
 public:
  // Fails with MethodError::InvalidParameter: "tested" when k >= p;
  // "design" when n <= p, when XᵀX is singular ("regressors are collinear")
  // or when ZᵀZ is ("nuisance regressors are collinear").
  static quorvane_base::Result<Glm, quorvane_method::MethodError> create(Matrix design, std::size_t tested);

  // The t statistic of the tested column for every feature column of data
  // (n × f rows as the design).
  std::vector<double> t(const DataMatrix& data) const;
  // The same into `out` (size f), with scratch kept in `work`.
  void t_into(const DataMatrix& data, std::span<double> out, GlmWorkspace& work) const;
  // data minus its projection on the nuisance columns (a copy when p = 1).
  DataMatrix nuisance_residuals(const DataMatrix& data) const;

  std::size_t rows() const noexcept { return static_cast<std::size_t>(design_.rows()); }
  std::size_t columns() const noexcept { return static_cast<std::size_t>(design_.cols()); }
  std::size_t tested() const noexcept { return tested_; }
  // n − p.
  double df() const noexcept { return static_cast<double>(design_.rows() - design_.cols()); }
  const Matrix& design() const noexcept { return design_; }
  // (XᵀX)⁻¹ Xᵀ, p × n.
  const Matrix& coefficient_map() const noexcept { return coefficient_map_; }
  double variance_factor() const noexcept { return variance_factor_; }
  const std::optional<Matrix>& nuisance_projection() const noexcept { return nuisance_projection_; }

 private:
  Glm(Matrix design, std::size_t tested, Matrix coefficient_map, double variance_factor,
      std::optional<Matrix> nuisance_projection)
      : design_(std::move(design)),
        tested_(tested),
        coefficient_map_(std::move(coefficient_map)),
        variance_factor_(variance_factor),
        nuisance_projection_(std::move(nuisance_projection)) {}

  Matrix design_;
  std::size_t tested_;
  Matrix coefficient_map_;
  double variance_factor_;
  std::optional<Matrix> nuisance_projection_;
};

}  // namespace quorvane_stats
