/*
 * Computes one channels × channels matrix per view: correlation, its Fisher transform, or the
 * phase-locking value from unit phases made beforehand. Views are copied row by row into Eigen
 * row-major matrices so that one matrix product X·Xᵀ yields every channel pair, and results come
 * back as row-major quorvane_base::Matrix. Flags of constant or silent channels travel alongside
 * and are applied last by mask_rows.
 */
#include "methods/fc/measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "domain/base/fault.hpp"

namespace quorvane_fc::measures {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMatrix>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row-major copy of the view.
RowMatrix copy_of(const View& view) {
  const std::size_t rows = view.dim(0);
  const std::size_t cols = view.dim(1);
  RowMatrix x(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (std::size_t r = 0; r < rows; ++r) {
    // A window view's rows are `samples` apart in memory, wider than its own columns, so each lane
    // is copied separately.
    auto lane = view.lane(r);
    std::copy(lane.begin(), lane.end(), x.data() + r * cols);
  }
  return x;
}

quorvane_base::Matrix to_matrix(const RowMatrix& m) {
  const auto rows = static_cast<std::size_t>(m.rows());
  const auto cols = static_cast<std::size_t>(m.cols());
  return quorvane_base::Matrix({rows, cols}, std::vector<double>(m.data(), m.data() + m.size()));
}

}  // namespace

void mask_rows(quorvane_base::Matrix& matrix, const std::vector<std::uint8_t>& flags) {
  const std::size_t n = matrix.dim(0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    for (std::size_t j = 0; j < n; ++j) matrix(i, j) = kNaN;
    for (std::size_t j = 0; j < n; ++j) matrix(j, i) = kNaN;
  }
}

quorvane_base::Matrix correlation(const View& view) {
  const std::size_t channels = view.dim(0);
  const std::size_t n = view.dim(1);
  // With no samples the sum of squares stays 0, so every channel is flagged constant and the whole
  // matrix ends NaN.
  RowMatrix x = copy_of(view);
  std::vector<std::uint8_t> constant(channels, 0);
  for (std::size_t c = 0; c < channels; ++c) {
    double* row = x.data() + c * n;
    double sum = 0.0;
    for (std::size_t t = 0; t < n; ++t) sum += row[t];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      row[t] -= mean;
      squares += row[t] * row[t];
    }
    if (squares > 0.0) {
      const double norm = std::sqrt(squares);
      for (std::size_t t = 0; t < n; ++t) row[t] /= norm;
    } else {
      constant[c] = 1;
    }
  }
  // Rows are centred and of unit norm, so each product is Pearson's r; for [1, 2, 3] and [3, 2, 1]
  // the rows become ±[−1, 0, 1]/√2 and r = −2/2 = −1.
  RowMatrix r = x * x.transpose();
  quorvane_base::Matrix out = to_matrix(r);
  for (std::size_t i = 0; i < channels; ++i) {
    for (std::size_t j = 0; j < channels; ++j) {
      double& v = out(i, j);
      // Clamping absorbs rounding that may carry r just past ±1.
      if (!std::isnan(v)) v = std::clamp(v, -1.0, 1.0);
    }
    // The diagonal is set to 1 before mask_rows, so a constant channel's diagonal still ends NaN.
    out(i, i) = 1.0;
  }
  mask_rows(out, constant);
  return out;
}

quorvane_base::Matrix fisher_z(quorvane_base::Matrix matrix) {
  const std::size_t n = matrix.dim(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double r = matrix(i, j);
      // For r = 0.5: 2·0.5/0.5 = 2, log1p(2) = ln 3, so z ≈ 0.549; this is atanh(r) written
      // through log1p.
      matrix(i, j) = 0.5 * std::log1p(2.0 * r / (1.0 - r));
    }
  }
  // r = 1 on the diagonal would give +∞, so it is replaced by NaN.
  for (std::size_t i = 0; i < n; ++i) matrix(i, i) = kNaN;
  return matrix;
}

UnitPhases unit_phases(const View& view, quorvane_hilbert::AnalyticPadding padding) {
  const std::size_t channels = view.dim(0);
  const std::size_t t = view.dim(1);
  UnitPhases out{quorvane_base::Matrix({channels, t}), quorvane_base::Matrix({channels, t}),
                 std::vector<std::uint8_t>(channels, 0)};
  for (std::size_t c = 0; c < channels; ++c) {
    auto z = quorvane_hilbert::analytic::analytic_signal(view.lane(c), padding);
    bool silent = true;
    for (std::size_t i = 0; i < t; ++i) {
      const double amplitude = std::hypot(z[i].real(), z[i].imag());
      // A zero-amplitude sample has no phase, so it is skipped and adds to neither Re nor Im
      // later.
      if (amplitude > 0.0) {
        silent = false;
        out.cosines(c, i) = z[i].real() / amplitude;
        out.sines(c, i) = z[i].imag() / amplitude;
      }
    }
    out.silent[c] = silent ? 1 : 0;
  }
  return out;
}

quorvane_base::Matrix phase_locking(const View& cosines, const View& sines, const std::vector<std::uint8_t>& silent) {
  const std::size_t channels = cosines.dim(0);
  const std::size_t n = cosines.dim(1);
  if (sines.dim(0) != channels || sines.dim(1) != n) throw quorvane_base::Fault("phase arrays differ in shape");
  const RowMatrix cs = copy_of(cosines);
  const RowMatrix sn = copy_of(sines);
  // Re(i, j) sums cos(φi − φj) and Im(i, j) sums sin(φi − φj) over samples, so hypot(Re, Im)/n is
  // the length of the mean phase-difference phasor.
  const RowMatrix re = cs * cs.transpose() + sn * sn.transpose();
  const RowMatrix im = sn * cs.transpose() - cs * sn.transpose();
  quorvane_base::Matrix out({channels, channels});
  const double count = static_cast<double>(n);
  for (std::size_t i = 0; i < channels; ++i) {
    for (std::size_t j = 0; j < channels; ++j) {
      const auto a = static_cast<Eigen::Index>(i);
      const auto b = static_cast<Eigen::Index>(j);
      // min caps rounding above 1; with no samples 0/0 is NaN, and std::min keeps it.
      out(i, j) = std::min(std::hypot(re(a, b), im(a, b)) / count, 1.0);
    }
  }
  mask_rows(out, silent);
  return out;
}

}  // namespace quorvane_fc::measures
