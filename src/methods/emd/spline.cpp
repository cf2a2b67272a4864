#include "methods/emd/spline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "domain/base/fault.hpp"
#include "methods/emd/kernels.hpp"

namespace quorvane_emd::spline {

namespace {
void grow(std::vector<double>& v, std::size_t size) {
  if (v.size() < size) v.resize(size);
}

// Room for m knots of k columns.
// Samples are evaluated in groups of this many (see evaluate_body), held in a
// vector of four reals: its operations act on each element alone, rounded as
// the scalar ones are.
constexpr std::size_t kGroup = 4;
static_assert(kSlack >= kGroup, "an out-of-place step writes whole groups past the last sample");
typedef double Group __attribute__((vector_size(kGroup * sizeof(double))));

// Room for the values of n samples (with the slack of one group)
// and the piece ends of m knots.
void grow_values(Workspace& ws, std::size_t m, std::size_t n) {
  grow(ws.values, n + kGroup);
  if (ws.ends.size() < m) ws.ends.resize(m);
  if (ws.grid.size() < n + kGroup) {
    const std::size_t from = ws.grid.size();
    ws.grid.resize(n + kGroup);
    for (std::size_t i = from; i < n + kGroup; ++i) ws.grid[i] = static_cast<double>(i);
  }
}

[[gnu::always_inline]] inline void reserve(Workspace& ws, std::size_t m, std::size_t k) {
  for (auto* v : {&ws.h, &ws.sub, &ws.diag, &ws.sup, &ws.cp}) grow(*v, m);
  for (auto* v : {&ws.d, &ws.rhs, &ws.second}) grow(*v, m * k);
}

// The first and the last row of the tridiagonal system of the interior second
// derivatives M[1 .. m − 2] (m ≥ 4, L = m − 2 ≥ 2 rows), from the interval
// lengths h: row r has sub-diagonal h[r], diagonal 2·(h[r] + h[r + 1]) and
// super-diagonal h[r + 1], and the not-a-knot conditions change the diagonal
// and super-diagonal of the first row and the sub-diagonal and diagonal of the
// last.
struct Rows {
  double diag_first, sup_first, sub_last, diag_last;
  Rows(const double* h, std::size_t L) {
    const std::size_t m = L + 2;
    diag_first = 2.0 * (h[0] + h[1]);
    diag_first += h[0] * (h[0] + h[1]) / h[1];
    sup_first = h[1];
    sup_first -= h[0] * h[0] / h[1];
    sub_last = h[L - 1];
    sub_last -= h[m - 2] * h[m - 2] / h[m - 3];
    diag_last = 2.0 * (h[L - 1] + h[L]);
    diag_last += h[m - 2] * (h[m - 2] + h[m - 3]) / h[m - 3];
  }
};

// The tridiagonal system of the interior second derivatives M[1 .. m − 2]
// (m ≥ 4) from the interval lengths in ws.h, with the not-a-knot conditions
// folded into its first and last rows. Returns its size m − 2. (The one-column
// solve forms the same rows as its elimination reaches them.)
[[gnu::always_inline]] inline std::size_t not_a_knot_system(std::size_t m, Workspace& ws) {
  const double* h = ws.h.data();
  const std::size_t L = m - 2;
  double* sub = ws.sub.data();
  double* diag = ws.diag.data();
  double* sup = ws.sup.data();
  for (std::size_t r = 0; r < L; ++r) {
    sub[r] = h[r];
    diag[r] = 2.0 * (h[r] + h[r + 1]);
    sup[r] = h[r + 1];
  }
  const Rows ends(h, L);
  diag[0] = ends.diag_first;
  sup[0] = ends.sup_first;
  diag[L - 1] = ends.diag_last;
  sub[L - 1] = ends.sub_last;
  return L;
}
}  // namespace

void Workspace::reserve(std::size_t m, std::size_t k, std::size_t n) {
  spline::reserve(*this, m, k);
  for (auto* v : {&p0, &p1, &w6}) grow(*v, m);
  grow_values(*this, m, n);
}

std::size_t Workspace::storage_bytes(std::size_t m, std::size_t k, std::size_t n) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  static_assert(sizeof(std::size_t) == sizeof(double));
  // h, sub, diag, sup, cp, p0, p1, w6 and ends per knot; d, rhs and second per
  // knot and column; grid and values per sample with a group's slack.
  const std::size_t per_knot = checked_add(9, checked_mul(3, k));
  const std::size_t values = checked_mul(2, checked_add(n, kGroup));
  return checked_mul(checked_add(checked_mul(per_knot, m), values), sizeof(double));
}

namespace {

// Evaluation of a one-column spline whose h and second derivatives are in `ws`
// into ws.values, piece by piece in whole groups of four samples (the
// divisions then run in full vectors); the operations and their order are
// those of the one-sample formula. With kSubtract, the spline is the upper
// envelope of a sifting step and is not stored: with the lower envelope's
// values in `lower`, dest[i] = source[i] − (0.0 + (upper + lower[i]) / 2), the
// mean as accumulated from zero subtracted, in the same pass. The groups that
// run past a piece's end write places that the next piece (or the slack past
// sample n − 1) writes again, which out of place (dest ≠ source) leaves every
// sample with its own piece's value.
template <bool kSubtract = false>
[[gnu::always_inline]] inline void values_body(std::span<const double> t, std::size_t n, Workspace& ws,
                                               const double* __restrict lower = nullptr,
                                               const double* __restrict source = nullptr,
                                               double* __restrict dest = nullptr) {
  const std::size_t m = t.size();
  const double* __restrict p0 = ws.p0.data();
  const double* __restrict p1 = ws.p1.data();
  const double* __restrict w6 = ws.w6.data();
  const double* __restrict Mv = ws.second.data();
  const double* __restrict g = ws.grid.data();
  double* __restrict out = ws.values.data();
  // Piece j takes the samples not yet placed with x ≤ t[j + 1], that is those
  // below ends[j] = ⌊t[j + 1]⌋ + 1 (none when t[j + 1] < 0); the last piece
  // takes every remaining sample.
  std::size_t* __restrict ends = ws.ends.data();
  const auto last = static_cast<double>(n);
  for (std::size_t j = 0; j + 2 < m; ++j) {
    const double tj1 = t[j + 1];
    const double e = tj1 < 0.0 ? 0.0 : std::min(std::floor(tj1) + 1.0, last);
    // e is a whole number from 0 to n: the signed conversion (one instruction)
    // gives the same count as the unsigned one.
    ends[j] = static_cast<std::size_t>(static_cast<std::int64_t>(e));
  }
  ends[m - 2] = n;
  // Each piece fills whole groups of four samples from its first one; a group
  // may run past the piece's last sample, and the next piece (or the slack at
  // the end of the buffers) takes those places over, so every sample ends up
  // with the value of its own piece.
  std::size_t i = 0;
  for (std::size_t j = 0; j + 1 < m && i < n; ++j) {
    const std::size_t end = ends[j];
    if (end <= i) continue;
    const double tj = t[j];
    const double tj1 = t[j + 1];
    const double M0 = Mv[j];
    const double M1 = Mv[j + 1];
    const double c1 = p1[j];
    const double c0 = p0[j];
    const double d = w6[j];
    for (std::size_t q = i; q < end; q += kGroup) {
      // A real next to a Group stands for that real in every element.
      Group x;
      std::memcpy(&x, g + q, sizeof x);
      const Group a = x - tj;
      const Group b = tj1 - x;
      const Group v = c1 * a + c0 * b + (a * a * a * M1 + b * b * b * M0) / d;
      if constexpr (kSubtract) {
        Group low, from;
        std::memcpy(&low, lower + q, sizeof low);
        std::memcpy(&from, source + q, sizeof from);
        const Group from_zero = 0.0 + (v + low) / 2.0;
        const Group next = from - from_zero;
        std::memcpy(dest + q, &next, sizeof next);
      } else {
        std::memcpy(out + q, &v, sizeof v);
      }
    }
    i = end;
  }
}

[[gnu::always_inline]] inline void evaluate_body(std::span<const double> t, std::size_t n, Workspace& ws,
                                                 std::span<double> out) {
  values_body(t, n, ws);
  std::memcpy(out.data(), ws.values.data(), n * sizeof(double));
}

// The lower (a) and upper (b) envelopes from their values, reduced as a
// sifting needs them: mean[i] += (upper + lower) / 2 and, with `amplitude`,
// amplitude[i] += the Euclidean norm of (upper − lower) / 2; or, with
// `signal`, signal[i] −= 0.0 + (upper + lower) / 2 (the mean as accumulated
// from zero, subtracted).
[[gnu::always_inline]] inline void accumulate_body(const Workspace& wa, const Workspace& wb, std::size_t n,
                                                   double* __restrict mean, double* __restrict amplitude,
                                                   double* __restrict signal) {
  const double* __restrict va = wa.values.data();
  const double* __restrict vb = wb.values.data();
  if (signal != nullptr) {
    for (std::size_t q = 0; q < n; ++q) {
      const double lower = va[q];
      const double upper = vb[q];
      const double from_zero = 0.0 + (upper + lower) / 2.0;
      signal[q] -= from_zero;
    }
    return;
  }
  if (amplitude == nullptr) {
    for (std::size_t q = 0; q < n; ++q) {
      const double lower = va[q];
      const double upper = vb[q];
      mean[q] += (upper + lower) / 2.0;
    }
    return;
  }
  for (std::size_t q = 0; q < n; ++q) {
    const double lower = va[q];
    const double upper = vb[q];
    mean[q] += (upper + lower) / 2.0;
    const double half = (upper - lower) / 2.0;
    double s = 0.0;
    s += half * half;
    amplitude[q] += std::sqrt(s);
  }
}

// Terms that depend only on the piece, formed once per piece (the same
// operations, so the same values, as forming them for every sample).
[[gnu::always_inline]] inline void piece_terms_body(std::size_t m, const double* __restrict y,
                                                    const double* __restrict h, const double* __restrict M,
                                                    double* __restrict p0, double* __restrict p1,
                                                    double* __restrict w6) {
  for (std::size_t j = 0; j + 1 < m; ++j) {
    const double w = h[j];
    p1[j] = y[j + 1] / w - M[j + 1] * w / 6.0;
    p0[j] = y[j] / w - M[j] * w / 6.0;
    w6[j] = 6.0 * w;
  }
}

void evaluate_portable(std::span<const double> t, std::span<const double> y, std::size_t n, Workspace& ws,
                       std::span<double> out) {
  piece_terms_body(t.size(), y.data(), ws.h.data(), ws.second.data(), ws.p0.data(), ws.p1.data(), ws.w6.data());
  evaluate_body(t, n, ws, out);
}

// The reductions of accumulate_body; with `source`, signal = source − mean
// out of place, the upper envelope fused with the subtraction (values_body).
[[gnu::always_inline]] inline void reduce_body(std::span<const double> ta, std::span<const double> ya,
                                               std::span<const double> tb, std::span<const double> yb,
                                               std::size_t n, Workspace& wa, Workspace& wb, double* mean,
                                               double* amplitude, double* signal, const double* source) {
  piece_terms_body(ta.size(), ya.data(), wa.h.data(), wa.second.data(), wa.p0.data(), wa.p1.data(), wa.w6.data());
  piece_terms_body(tb.size(), yb.data(), wb.h.data(), wb.second.data(), wb.p0.data(), wb.p1.data(), wb.w6.data());
  values_body(ta, n, wa);
  if (source != nullptr) {
    values_body<true>(tb, n, wb, wa.values.data(), source, signal);
    return;
  }
  values_body(tb, n, wb);
  accumulate_body(wa, wb, n, mean, amplitude, signal);
}

void accumulate_portable(std::span<const double> ta, std::span<const double> ya, std::span<const double> tb,
                         std::span<const double> yb, std::size_t n, Workspace& wa, Workspace& wb, double* mean,
                         double* amplitude, double* signal, const double* source) {
  reduce_body(ta, ya, tb, yb, n, wa, wb, mean, amplitude, signal, source);
}

#if QV_HAS_WIDE_KERNELS
QV_TARGET_WIDE void evaluate_wide(std::span<const double> t, std::span<const double> y, std::size_t n,
                                  Workspace& ws, std::span<double> out) {
  piece_terms_body(t.size(), y.data(), ws.h.data(), ws.second.data(), ws.p0.data(), ws.p1.data(), ws.w6.data());
  evaluate_body(t, n, ws, out);
}

QV_TARGET_WIDE void accumulate_wide(std::span<const double> ta, std::span<const double> ya,
                                    std::span<const double> tb, std::span<const double> yb, std::size_t n,
                                    Workspace& wa, Workspace& wb, double* mean, double* amplitude,
                                    double* signal, const double* source) {
  reduce_body(ta, ya, tb, yb, n, wa, wb, mean, amplitude, signal, source);
}
#endif

// Room for the piece and sample terms of a spline of m knots on n samples.
void grow_evaluation(Workspace& ws, std::size_t m, std::size_t n) {
  grow(ws.p0, m);
  grow(ws.p1, m);
  grow(ws.w6, m);
  grow_values(ws, m, n);
}

void evaluate_one(std::span<const double> t, std::span<const double> y, std::size_t n, Workspace& ws,
                  std::span<double> out) {
  grow_evaluation(ws, t.size(), n);
#if QV_HAS_WIDE_KERNELS
  if (kernels::wide()) {
    evaluate_wide(t, y, n, ws, out);
    return;
  }
#endif
  evaluate_portable(t, y, n, ws, out);
}

// Interval lengths and slopes, or the parabola of three knots, for one column
// with room reserved. Returns the number of unknowns of the tridiagonal system
// (0 for the parabola, whose second derivatives are set). The rows of the
// system and their right sides 6·(d[r + 1] − d[r]) are formed from the lengths
// and slopes as the elimination reaches them (see Rows).
[[gnu::always_inline]] inline std::size_t setup_one(std::span<const double> t, std::span<const double> y,
                                                    Workspace& ws) {
  const std::size_t m = t.size();
  double* __restrict h = ws.h.data();
  double* __restrict d = ws.d.data();
  double* __restrict M = ws.second.data();
  const double* __restrict tv = t.data();
  const double* __restrict yv = y.data();
  for (std::size_t j = 0; j + 1 < m; ++j) {
    h[j] = tv[j + 1] - tv[j];
    d[j] = (yv[j + 1] - yv[j]) / h[j];
  }
  if (m == 3) {
    const double v = 2.0 * (d[1] - d[0]) / (h[0] + h[1]);
    M[0] = v;
    M[1] = v;
    M[2] = v;
    return 0;
  }
  return m - 2;
}

// End second derivatives from the not-a-knot conditions.
[[gnu::always_inline]] inline void finish_one(std::size_t m, Workspace& ws) {
  const double* h = ws.h.data();
  double* M = ws.second.data();
  M[0] = ((h[0] + h[1]) * M[1] - h[0] * M[2]) / h[1];
  M[m - 1] = ((h[m - 2] + h[m - 3]) * M[m - 2] - h[m - 2] * M[m - 3]) / h[m - 3];
}

// Two reals side by side; each operation rounds each element as the scalar one.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));

// One row r of the forward elimination with its coefficients and the slopes
// d: its eliminated right side goes to dp[r]. The values of row r − 1 come in
// `cp_prev` and `dp_prev` and leave updated, so that the chain from row to row
// stays in registers rather than passing through memory. The row's two
// divisions by the same divisor run as one division of a pair of reals (each
// element rounded as the scalar division), which keeps the divider busy half
// as long as two scalar divisions.
[[gnu::always_inline]] inline void eliminate(std::size_t r, double sub, double diag, double sup, const double* d,
                                             double* cp, double* dp, double& cp_prev, double& dp_prev) {
  const double den = diag - sub * cp_prev;
  const double rhs = 6.0 * (d[r + 1] - d[r]);
  const Pair numerators = {sup, rhs - sub * dp_prev};
  const Pair divisors = {den, den};
  const Pair quotients = numerators / divisors;
  cp_prev = quotients[0];
  dp_prev = quotients[1];
  cp[r] = cp_prev;
  dp[r] = dp_prev;
}

// Row r of the system, neither its first nor its last.
[[gnu::always_inline]] inline void eliminate_inner(std::size_t r, const double* h, const double* d, double* cp,
                                                   double* dp, double& cp_prev, double& dp_prev) {
  eliminate(r, h[r], 2.0 * (h[r] + h[r + 1]), h[r + 1], d, cp, dp, cp_prev, dp_prev);
}

// One one-column spline to solve: its knots, values and workspace.
struct Column {
  std::span<const double> t, y;
  Workspace* ws;
};

// Second derivatives of N one-column splines (room reserved). The
// eliminations are independent chains, each bound by the latency of its
// divisions: running them in one loop lets their latencies overlap. Each
// system's operations and their order are those of solving it alone. The
// rows and right sides are formed as the elimination reaches them (Rows for
// the first and last), which its latency leaves room for, rather than stored
// in a pass of their own.
template <std::size_t N>
[[gnu::always_inline]] inline void solve_body(const Column* cols) {
  struct System {
    const double *h, *d;
    double *cp, *dp, *M;
    std::size_t L;
    double sub_last, diag_last;
  } sys[N]{};
  std::size_t common = 0;  // rows 1 … common − 1 are inner rows of every system
  for (std::size_t k = 0; k < N; ++k) {
    Workspace& ws = *cols[k].ws;
    const std::size_t L = setup_one(cols[k].t, cols[k].y, ws);
    sys[k] = {ws.h.data(), ws.d.data(), ws.cp.data(), ws.rhs.data(), ws.second.data(), L, 0.0, 0.0};
    if (L > 0) {
      const Rows rows(ws.h.data(), L);
      sys[k].sub_last = rows.sub_last;
      sys[k].diag_last = rows.diag_last;
      sys[k].cp[0] = rows.sup_first / rows.diag_first;
      sys[k].dp[0] = 6.0 * (sys[k].d[1] - sys[k].d[0]) / rows.diag_first;
    }
    const std::size_t inner_end = L > 0 ? L - 1 : 0;
    common = k == 0 || inner_end < common ? inner_end : common;
  }
  double cp_prev[N], dp_prev[N];
  for (std::size_t k = 0; k < N; ++k) {
    cp_prev[k] = sys[k].L > 0 ? sys[k].cp[0] : 0.0;
    dp_prev[k] = sys[k].L > 0 ? sys[k].dp[0] : 0.0;
  }
  std::size_t r = 1;
  for (; r < common; ++r)
    for (std::size_t k = 0; k < N; ++k)
      eliminate_inner(r, sys[k].h, sys[k].d, sys[k].cp, sys[k].dp, cp_prev[k], dp_prev[k]);
  for (std::size_t k = 0; k < N; ++k) {
    const System& S = sys[k];
    if (S.L < 2) continue;
    for (std::size_t q = r; q + 1 < S.L; ++q) eliminate_inner(q, S.h, S.d, S.cp, S.dp, cp_prev[k], dp_prev[k]);
    const std::size_t last = S.L - 1;
    eliminate(last, S.sub_last, S.diag_last, S.h[last + 1], S.d, S.cp, S.dp, cp_prev[k], dp_prev[k]);
  }
  // Back substitution, row q − 1 of each system from the last row upwards:
  // first the rows beyond the shortest system, then all systems together.
  // M[q + 1] of each system is carried in `next`.
  double next[N];
  for (std::size_t k = 0; k < N; ++k) {
    System& S = sys[k];
    next[k] = 0.0;
    if (S.L == 0) continue;
    S.M[S.L] = S.dp[S.L - 1];
    next[k] = S.M[S.L];
    for (std::size_t q = S.L; q-- > common && q >= 1;) {
      next[k] = S.dp[q - 1] - S.cp[q - 1] * next[k];
      S.M[q] = next[k];
    }
  }
  for (std::size_t q = common; q-- > 1;)
    for (std::size_t k = 0; k < N; ++k) {
      next[k] = sys[k].dp[q - 1] - sys[k].cp[q - 1] * next[k];
      sys[k].M[q] = next[k];
    }
  for (std::size_t k = 0; k < N; ++k)
    if (sys[k].L > 0) finish_one(cols[k].t.size(), *cols[k].ws);
}

// The interleaved solve for every count up to that of kMaxJobs jobs.
[[gnu::always_inline]] inline void solve_any(const Column* cols, std::size_t count) {
  switch (count) {
    case 8: solve_body<8>(cols); return;
    case 6: solve_body<6>(cols); return;
    case 4: solve_body<4>(cols); return;
    case 2: solve_body<2>(cols); return;
    default:
      for (std::size_t k = 0; k < count; ++k) solve_body<1>(cols + k);
  }
}

void solve_portable(const Column* cols, std::size_t count) { solve_any(cols, count); }

#if QV_HAS_WIDE_KERNELS
QV_TARGET_WIDE void solve_wide(const Column* cols, std::size_t count) { solve_any(cols, count); }
#endif

// Solves `count` one-column splines, reserving room first.
void solve(const Column* cols, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (cols[k].t.size() < 3) throw quorvane_base::Fault("a spline needs at least three knots");
    if (cols[k].y.size() != cols[k].t.size()) throw quorvane_base::Fault("spline sizes do not match");
    reserve(*cols[k].ws, cols[k].t.size(), 1);
  }
#if QV_HAS_WIDE_KERNELS
  if (kernels::wide()) {
    solve_wide(cols, count);
    return;
  }
#endif
  solve_portable(cols, count);
}

void solve_pair(std::span<const double> ta, std::span<const double> ya, std::span<const double> tb,
                std::span<const double> yb, Workspace& wa, Workspace& wb) {
  const Column cols[2] = {{ta, ya, &wa}, {tb, yb, &wb}};
  solve(cols, 2);
}

}  // namespace

void interpolate_pair(std::span<const double> ta, std::span<const double> ya, std::span<const double> tb,
                      std::span<const double> yb, std::size_t n, Workspace& wa, Workspace& wb,
                      std::span<double> out_a, std::span<double> out_b) {
  if (ya.size() != ta.size() || yb.size() != tb.size() || out_a.size() != n || out_b.size() != n)
    throw quorvane_base::Fault("spline sizes do not match");
  solve_pair(ta, ya, tb, yb, wa, wb);
  evaluate_one(ta, ya, n, wa, out_a);
  evaluate_one(tb, yb, n, wb, out_b);
}

namespace {

// Both envelopes, then one of the reductions of accumulate_body.
void reduce_pair(std::span<const double> ta, std::span<const double> ya, std::span<const double> tb,
                 std::span<const double> yb, std::size_t n, Workspace& wa, Workspace& wb, double* mean,
                 double* amplitude, double* signal) {
  if (ya.size() != ta.size() || yb.size() != tb.size()) throw quorvane_base::Fault("spline sizes do not match");
  solve_pair(ta, ya, tb, yb, wa, wb);
  grow_evaluation(wa, ta.size(), n);
  grow_evaluation(wb, tb.size(), n);
#if QV_HAS_WIDE_KERNELS
  if (kernels::wide()) {
    accumulate_wide(ta, ya, tb, yb, n, wa, wb, mean, amplitude, signal, nullptr);
    return;
  }
#endif
  accumulate_portable(ta, ya, tb, yb, n, wa, wb, mean, amplitude, signal, nullptr);
}

}  // namespace

void accumulate_pair(std::span<const double> ta, std::span<const double> ya, std::span<const double> tb,
                     std::span<const double> yb, std::size_t n, Workspace& wa, Workspace& wb,
                     std::span<double> mean, std::span<double> amplitude) {
  if (mean.size() != n || (!amplitude.empty() && amplitude.size() != n))
    throw quorvane_base::Fault("spline sizes do not match");
  reduce_pair(ta, ya, tb, yb, n, wa, wb, mean.data(), amplitude.empty() ? nullptr : amplitude.data(), nullptr);
}

void subtract_pair_mean(std::span<const double> ta, std::span<const double> ya, std::span<const double> tb,
                        std::span<const double> yb, Workspace& wa, Workspace& wb, std::span<double> signal) {
  const PairJob job{ta, ya, tb, yb, &wa, &wb, signal};
  subtract_pair_means(std::span<const PairJob>(&job, 1));
}

void subtract_pair_means(std::span<const PairJob> jobs) {
  if (jobs.size() > kMaxJobs) throw quorvane_base::Fault("too many sifting steps side by side");
  Column cols[2 * kMaxJobs];
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    cols[2 * i] = {jobs[i].positions_a, jobs[i].values_a, jobs[i].ws_a};
    cols[2 * i + 1] = {jobs[i].positions_b, jobs[i].values_b, jobs[i].ws_b};
  }
  solve(cols, 2 * jobs.size());
  for (const PairJob& job : jobs) {
    const std::size_t n = job.signal.size();
    Workspace& wa = *job.ws_a;
    Workspace& wb = *job.ws_b;
    grow_evaluation(wa, job.positions_a.size(), n);
    grow_evaluation(wb, job.positions_b.size(), n);
#if QV_HAS_WIDE_KERNELS
    if (kernels::wide()) {
      accumulate_wide(job.positions_a, job.values_a, job.positions_b, job.values_b, n, wa, wb, nullptr, nullptr,
                      job.signal.data(), job.source);
      continue;
    }
#endif
    accumulate_portable(job.positions_a, job.values_a, job.positions_b, job.values_b, n, wa, wb, nullptr, nullptr,
                        job.signal.data(), job.source);
  }
}

void interpolate(std::span<const double> t, std::span<const double> y, std::size_t k, std::size_t n,
                 Workspace& ws, std::span<double> out) {
  const std::size_t m = t.size();
  if (m < 3) throw quorvane_base::Fault("a spline needs at least three knots");
  if (y.size() != m * k || out.size() != n * k) throw quorvane_base::Fault("spline sizes do not match");
  reserve(ws, m, k);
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
    const std::size_t L = not_a_knot_system(m, ws);
    const double* sub = ws.sub.data();
    const double* diag = ws.diag.data();
    const double* sup = ws.sup.data();
    double* cp = ws.cp.data();
    double* dp = ws.rhs.data();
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
    evaluate_one(t, y, n, ws, out);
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
