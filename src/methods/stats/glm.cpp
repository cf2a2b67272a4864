/*
 * Builds ordinary least-squares models and evaluates their t statistics. Glm::create checks the
 * design, inverts XᵀX and the nuisance Gram matrix with glm::invert, and stores the coefficient
 * map, the variance factor and the nuisance projection. After that, t_into needs only two matrix
 * products and one pass over the residuals per data matrix, and nuisance_residuals applies the
 * stored projection. A model's methods are const, so callers pass their own GlmWorkspace for
 * scratch.
 */
#include "methods/stats/glm.hpp"

#include <cmath>

#include "domain/base/format.hpp"
#include "domain/base/number.hpp"

namespace quorvane_stats {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::total_order_key;
using quorvane_method::MethodError;

namespace glm {

std::optional<Matrix> invert(const Matrix& matrix) {
  const Eigen::Index m = matrix.rows();
  double largest = 0.0;
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = 0; j < m; ++j) {
      const double a = std::abs(matrix(i, j));
      if (!std::isnan(a) && a > largest) largest = a;
    }
  }
  // The tolerance scales with the matrix, so rescaling the whole matrix does not change which
  // matrices count as singular. NaN entries were skipped when finding the largest entry. An
  // all-zero matrix gives tol 0, which a zero pivot still fails.
  const double tol = 1e-12 * largest;
  Matrix w = matrix;
  Matrix r = Matrix::Identity(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    Eigen::Index pivot_row = j;
    // Magnitudes under the total order of doubles: a NaN ranks above every number.
    for (Eigen::Index i = j + 1; i < m; ++i) {
      if (total_order_key(std::abs(w(i, j))) >= total_order_key(std::abs(w(pivot_row, j)))) pivot_row = i;
    }
    const double pivot = w(pivot_row, j);
    if (tol >= std::abs(pivot)) return std::nullopt;
    if (pivot_row != j) {
      w.row(j).swap(w.row(pivot_row));
      r.row(j).swap(r.row(pivot_row));
    }
    // Row j now holds the pivot, and dividing it by the pivot makes w(j, j) equal 1. r receives
    // every row operation that w does, so when w reaches the identity, r is the inverse.
    const double divisor = w(j, j);
    for (Eigen::Index l = 0; l < m; ++l) {
      w(j, l) = w(j, l) / divisor;
      r(j, l) = r(j, l) / divisor;
    }
    // Eliminating above as well as below the pivot clears the whole column, so no back
    // substitution is needed.
    for (Eigen::Index i = 0; i < m; ++i) {
      if (i == j) continue;
      const double f = w(i, j);
      for (Eigen::Index l = 0; l < m; ++l) {
        w(i, l) = w(i, l) - w(j, l) * f;
        r(i, l) = r(i, l) - r(j, l) * f;
      }
    }
  }
  return r;
}

}  // namespace glm

quorvane_base::Result<Glm, MethodError> Glm::create(Matrix design, std::size_t tested) {
  const auto n = static_cast<std::size_t>(design.rows());
  const auto p = static_cast<std::size_t>(design.cols());
  if (tested >= p) {
    return Err{MethodError::invalid_parameter("tested", fill("regressor {} does not exist; there are {}", tested, p))};
  }
  if (n <= p) {
    return Err{MethodError::invalid_parameter(
        "design", fill("{} observations cannot fit {} regressors with error left over", n, p))};
  }
  const Matrix gram = design.transpose() * design;
  auto inverse = glm::invert(gram);
  if (!inverse) return Err{MethodError::invalid_parameter("design", "regressors are collinear")};
  std::optional<Matrix> projection;
  // With a single regressor there are no nuisance columns, so the projection stays empty and
  // nuisance_residuals returns the data as given.
  if (p > 1) {
    Matrix z(design.rows(), design.cols() - 1);
    Eigen::Index c = 0;
    for (Eigen::Index k = 0; k < design.cols(); ++k) {
      if (static_cast<std::size_t>(k) != tested) z.col(c++) = design.col(k);
    }
    const Matrix z_gram = z.transpose() * z;
    auto z_inverse = glm::invert(z_gram);
    if (!z_inverse) return Err{MethodError::invalid_parameter("design", "nuisance regressors are collinear")};
    const Matrix zb = z * *z_inverse;
    projection = Matrix(zb * z.transpose());
  }
  // This is computed once here so that each t evaluation needs only B = P Y rather than a fresh
  // solve.
  Matrix map = *inverse * design.transpose();
  const auto k = static_cast<Eigen::Index>(tested);
  // This diagonal entry of (XᵀX)⁻¹ for the tested column scales the residual variance into the
  // variance of that coefficient.
  const double factor = (*inverse)(k, k);
  return Glm(std::move(design), tested, std::move(map), factor, std::move(projection));
}

void Glm::t_into(const DataMatrix& data, std::span<double> out, GlmWorkspace& work) const {
  work.coefficients.noalias() = coefficient_map_ * data;
  work.fitted.noalias() = design_ * work.coefficients;
  const Eigen::Index n = data.rows();
  const Eigen::Index f = data.cols();
  // Residual sums of squares, row by row so that the row-major data is read
  // in memory order; each column's sum still runs over the rows in order.
  std::fill(out.begin(), out.end(), 0.0);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double* y = data.row(i).data();
    const double* fit = work.fitted.row(i).data();
    for (Eigen::Index j = 0; j < f; ++j) {
      const double e = y[j] - fit[j];
      out[static_cast<std::size_t>(j)] += e * e;
    }
  }
  const double df = this->df();
  const auto k = static_cast<Eigen::Index>(tested_);
  for (Eigen::Index j = 0; j < f; ++j) {
    const double ss = out[static_cast<std::size_t>(j)];
    // ss / df is the residual variance estimate. A zero sum of squares divides by zero and gives
    // an infinite t, or NaN when the coefficient is also 0.
    out[static_cast<std::size_t>(j)] = work.coefficients(k, j) / std::sqrt((ss / df) * variance_factor_);
  }
}

std::vector<double> Glm::t(const DataMatrix& data) const {
  std::vector<double> out(static_cast<std::size_t>(data.cols()));
  GlmWorkspace work;
  t_into(data, out, work);
  return out;
}

DataMatrix Glm::nuisance_residuals(const DataMatrix& data) const {
  if (!nuisance_projection_) return data;
  DataMatrix out = data;
  out.noalias() -= *nuisance_projection_ * data;
  return out;
}

}  // namespace quorvane_stats
