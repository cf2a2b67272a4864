#include "methods/emd/spline.hpp"

#include <cmath>

#include "domain/base/fault.hpp"

namespace quorvane_emd::spline {

namespace {
void grow(std::vector<double>& v, std::size_t size) {
  if (v.size() < size) v.resize(size);
}
}  // namespace

void interpolate(std::span<const double> t, std::span<const double> y, std::size_t k, std::size_t n,
                 Workspace& ws, std::span<double> out) {
  const std::size_t m = t.size();
  if (m < 3) throw quorvane_base::Fault("a spline needs at least three knots");
  if (y.size() != m * k || out.size() != n * k) throw quorvane_base::Fault("spline sizes do not match");
  grow(ws.h, m);
  grow(ws.sub, m);
  grow(ws.diag, m);
  grow(ws.sup, m);
  grow(ws.cp, m);
  grow(ws.d, m * k);
  grow(ws.rhs, m * k);
  grow(ws.second, m * k);
  double* h = ws.h.data();
  double* d = ws.d.data();        // slope of interval j, column c at j * k + c
  double* M = ws.second.data();   // second derivative at knot j, column c at j * k + c

  for (std::size_t j = 0; j + 1 < m; ++j) {
    h[j] = t[j + 1] - t[j];
    for (std::size_t c = 0; c < k; ++c) d[j * k + c] = (y[(j + 1) * k + c] - y[j * k + c]) / h[j];
  }

  if (m == 3) {
    for (std::size_t c = 0; c < k; ++c) {
      const double v = 2.0 * (d[k + c] - d[c]) / (h[0] + h[1]);
      M[c] = v;
      M[k + c] = v;
      M[2 * k + c] = v;
    }
  } else {
    const std::size_t L = m - 2;
    double* sub = ws.sub.data();
    double* diag = ws.diag.data();
    double* sup = ws.sup.data();
    double* cp = ws.cp.data();
    double* dp = ws.rhs.data();
    for (std::size_t r = 0; r < L; ++r) {
      sub[r] = h[r];
      diag[r] = 2.0 * (h[r] + h[r + 1]);
      sup[r] = h[r + 1];
    }
    diag[0] += h[0] * (h[0] + h[1]) / h[1];
    sup[0] -= h[0] * h[0] / h[1];
    diag[L - 1] += h[m - 2] * (h[m - 2] + h[m - 3]) / h[m - 3];
    sub[L - 1] -= h[m - 2] * h[m - 2] / h[m - 3];
    // Forward elimination (the coefficients are shared by all columns).
    cp[0] = sup[0] / diag[0];
    for (std::size_t c = 0; c < k; ++c) dp[c] = 6.0 * (d[k + c] - d[c]) / diag[0];
    for (std::size_t r = 1; r < L; ++r) {
      const double den = diag[r] - sub[r] * cp[r - 1];
      cp[r] = sup[r] / den;
      for (std::size_t c = 0; c < k; ++c) {
        const double rhs = 6.0 * (d[(r + 1) * k + c] - d[r * k + c]);
        dp[r * k + c] = (rhs - sub[r] * dp[(r - 1) * k + c]) / den;
      }
    }
    // Back substitution into M[1 .. m − 2].
    for (std::size_t c = 0; c < k; ++c) M[L * k + c] = dp[(L - 1) * k + c];
    for (std::size_t r = L - 1; r-- > 0;)
      for (std::size_t c = 0; c < k; ++c) M[(r + 1) * k + c] = dp[r * k + c] - cp[r] * M[(r + 2) * k + c];
    for (std::size_t c = 0; c < k; ++c) {
      M[c] = ((h[0] + h[1]) * M[k + c] - h[0] * M[2 * k + c]) / h[1];
      M[(m - 1) * k + c] =
          ((h[m - 2] + h[m - 3]) * M[(m - 2) * k + c] - h[m - 2] * M[(m - 3) * k + c]) / h[m - 3];
    }
  }

  // One forward sweep over the samples; points outside the knots use the end
  // pieces. The terms that depend only on the piece are formed once per piece
  // (the same operations, so the same values, as forming them per sample).
  if (k == 1) {
    // Terms that depend only on the piece, formed once per piece (the same
    // operations, so the same values, as forming them for every sample).
    grow(ws.p0, m);
    grow(ws.p1, m);
    grow(ws.w6, m);
    if (ws.grid.size() < n) {
      const std::size_t from = ws.grid.size();
      ws.grid.resize(n);
      for (std::size_t i = from; i < n; ++i) ws.grid[i] = static_cast<double>(i);
    }
    double* __restrict p0 = ws.p0.data();
    double* __restrict p1 = ws.p1.data();
    double* __restrict w6 = ws.w6.data();
    const double* __restrict yv = y.data();
    const double* __restrict hv = h;
    const double* __restrict Mv = M;
    for (std::size_t j = 0; j + 1 < m; ++j) {
      const double w = hv[j];
      p1[j] = yv[j + 1] / w - Mv[j + 1] * w / 6.0;
      p0[j] = yv[j] / w - Mv[j] * w / 6.0;
      w6[j] = 6.0 * w;
    }
    const double* __restrict g = ws.grid.data();
    double* __restrict o = out.data();
    std::size_t i = 0;
    for (std::size_t j = 0; j + 1 < m && i < n; ++j) {
      // Samples of piece j: those not yet placed with x ≤ t[j + 1]; the last
      // piece takes every remaining sample.
      std::size_t end = n;
      if (j < m - 2) {
        const double tj1 = t[j + 1];
        if (tj1 < 0.0) continue;
        const double limit = std::floor(tj1);
        end = limit >= static_cast<double>(n - 1) ? n : static_cast<std::size_t>(limit) + 1;
        if (end <= i) continue;
      }
      const double tj = t[j];
      const double tj1 = t[j + 1];
      const double M0 = Mv[j];
      const double M1 = Mv[j + 1];
      const double c1 = p1[j];
      const double c0 = p0[j];
      const double den = w6[j];
      for (std::size_t q = i; q < end; ++q) {
        const double a = g[q] - tj;
        const double b = tj1 - g[q];
        o[q] = c1 * a + c0 * b + (a * a * a * M1 + b * b * b * M0) / den;
      }
      i = end;
    }
    return;
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<double>(i);
    while (j < m - 2 && !(x <= t[j + 1])) ++j;
    const double a = x - t[j];
    const double b = t[j + 1] - x;
    const double w = h[j];
    const double* y0 = y.data() + j * k;
    const double* y1 = y0 + k;
    const double* M0 = M + j * k;
    const double* M1 = M0 + k;
    double* o = out.data() + i * k;
    for (std::size_t c = 0; c < k; ++c)
      o[c] = (y1[c] / w - M1[c] * w / 6.0) * a + (y0[c] / w - M0[c] * w / 6.0) * b +
             (a * a * a * M1[c] + b * b * b * M0[c]) / (6.0 * w);
  }
}

std::vector<double> interpolate(std::span<const double> positions, std::span<const double> knot_values,
                                std::size_t k, std::size_t n) {
  Workspace ws;
  std::vector<double> out(n * k);
  interpolate(positions, knot_values, k, n, ws, out);
  return out;
}

}  // namespace quorvane_emd::spline
