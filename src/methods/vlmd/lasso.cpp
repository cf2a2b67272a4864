/*
 * Fits sparse loadings for the VLMD. lasso computes G = S Sᵀ/T, the rows of H and a Cholesky
 * factor of the full G into Shared, which is read-only afterwards. solve_channel then runs per
 * channel in parallel on a private copy of that channel's column. Each sweep is a cyclic
 * coordinate update. On power-of-two sweeps active_set tries the exact solve using cholesky and
 * cholesky_solve, and every 32 sweeps duality_gap is tested. Channels that run out of sweeps are
 * counted for a single warning.
 */
#include "methods/vlmd/lasso.hpp"

#include <atomic>
#include <cmath>
#include <span>

#include "domain/base/fault.hpp"
#include "domain/base/log.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_vlmd::lasso {

using quorvane_base::Matrix;

namespace {

constexpr std::size_t kMaxSweeps = 1000;

// −1 for a negative sign bit, +1 otherwise, NaN for NaN.
double sign_of(double z) {
  // −0.0 gives −1, but the soft threshold then yields 0 anyway.
  if (std::isnan(z)) return z;
  return std::signbit(z) ? -1.0 : 1.0;
}

// max(m, v) that ignores a NaN v.
void raise_to(double& m, double v) {
  // A NaN v fails the comparison, so m keeps its value.
  if (v > m) m = v;
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// What every channel of one call shares, read-only.
struct Shared {
  std::size_t l;
  std::size_t t;
  const double* s;  // L × T, row-major
  Matrix g;         // L × L
  std::optional<Matrix> r_full;
  double lambda;
};

// The exact solve on the active set of b; true (and b replaced) when accepted.
bool active_set(const Shared& sh, std::span<double> b, std::span<const double> h, std::vector<std::size_t>& active) {
  const std::size_t l = sh.l;
  active.clear();
  // A NaN weight fails == 0.0, so it counts as active.
  for (std::size_t j = 0; j < l; ++j)
    if (!(b[j] == 0.0)) active.push_back(j);
  if (active.empty()) return false;
  const std::size_t a = active.size();
  std::vector<double> r(a);
  // The stationarity condition on the active set, assuming the current signs: G_A x = h_A −
  // λ·sign(b_A).
  for (std::size_t i = 0; i < a; ++i) r[i] = h[active[i]] - sh.lambda * sign_of(b[active[i]]);
  std::vector<double> x;
  if (a == l) {
    // The full set reuses the factor computed once per call; a G that did not factor is rejected.
    if (!sh.r_full) return false;
    x = cholesky_solve(*sh.r_full, std::move(r));
  } else {
    Matrix ga({a, a});
    for (std::size_t i = 0; i < a; ++i)
      for (std::size_t k = 0; k < a; ++k) ga(i, k) = sh.g(active[i], active[k]);
    auto factor = cholesky(std::move(ga));
    if (!factor) return false;
    x = cholesky_solve(*factor, std::move(r));
  }
  for (std::size_t i = 0; i < a; ++i)
    if (b[active[i]] * x[i] <= 0.0) return false;
  std::vector<double> candidate(l, 0.0);
  for (std::size_t i = 0; i < a; ++i) candidate[active[i]] = x[i];
  double scale = sh.lambda;
  for (std::size_t j = 0; j < l; ++j) raise_to(scale, std::abs(h[j]));
  // scale = max(λ, max|h_j|). The tolerance is relative to it, so scaling the data scales the test
  // alike.
  const double threshold = sh.lambda + 1e-10 * scale;
  for (std::size_t j = 0; j < l; ++j) {
    if (!(b[j] == 0.0)) continue;
    const double q = dot(&sh.g(j, 0), candidate.data(), l);
    // Written negated so that a NaN also rejects the candidate.
    if (!(threshold >= std::abs(h[j] - q))) return false;
  }
  for (std::size_t j = 0; j < l; ++j) b[j] = candidate[j];
  return true;
}

// Builds the residual r = x − Sᵀb. It scales it by σ so that max_j|(S r/T)_j| ≤ λ, and returns the
// primal objective minus the dual one at that point, which is never negative. σ = 1 when the
// residual is already feasible.
double duality_gap(const Shared& sh, std::span<const double> b, std::span<const double> h, const double* x,
                   std::vector<double>& residual) {
  const std::size_t l = sh.l;
  const std::size_t t = sh.t;
  residual.assign(x, x + t);
  for (std::size_t j = 0; j < l; ++j) {
    const double bj = b[j];
    const double* sj = sh.s + j * t;
    for (std::size_t i = 0; i < t; ++i) residual[i] -= sj[i] * bj;
  }
  double largest = 0.0;
  for (std::size_t j = 0; j < l; ++j) raise_to(largest, std::abs(h[j] - dot(&sh.g(j, 0), b.data(), l)));
  const double sigma = largest > sh.lambda ? sh.lambda / largest : 1.0;
  double l1 = 0.0;
  for (double v : b) l1 += std::abs(v);
  double ee = 0.0, ex = 0.0;
  for (std::size_t i = 0; i < t; ++i) {
    ee += residual[i] * residual[i];
    ex += residual[i] * x[i];
  }
  const double td = static_cast<double>(t);
  return sh.lambda * l1 + 0.5 * ee / td * (1.0 + sigma * sigma) - sigma * ex / td;
}

// One channel; returns true when it reached the sweep limit.
bool solve_channel(const Shared& sh, std::span<double> b, std::span<const double> h, const double* x) {
  const std::size_t l = sh.l;
  const std::size_t t = sh.t;
  // The gap tolerance is 1e-14 of the channel's mean square.
  const double eps = 1e-14 * dot(x, x, t) / static_cast<double>(t);
  std::vector<std::size_t> active;
  std::vector<double> residual;
  for (std::size_t sweep = 1; sweep <= kMaxSweeps; ++sweep) {
    double largest = 0.0, change = 0.0;
    for (std::size_t j = 0; j < l; ++j) {
      const double g = sh.g(j, j);
      const double old = b[j];
      double next = 0.0;
      if (g > 0.0) {
        // z = h_j − Σ_{k≠j} G_jk b_k, because g·old cancels b_j's own term in the dot product.
        const double z = g * old + h[j] - dot(&sh.g(j, 0), b.data(), l);
        // Example: g = 2, z = 3, λ = 1 gives (3 − 1)/2 = 1, while |z| ≤ λ gives 0. A latent with g
        // = 0 always gets 0.
        next = sign_of(z) * std::max(std::abs(z) - sh.lambda, 0.0) / g;
      }
      raise_to(largest, std::abs(next));
      raise_to(change, std::abs(next - old));
      b[j] = next;
    }
    // All-zero weights with no change meet this as 0 ≥ 0.
    if (largest * 1e-13 >= change) return false;
    // sweep & (sweep − 1) is zero only for 1, 2, 4, 8, ….
    if ((sweep & (sweep - 1)) == 0 && active_set(sh, b, h, active)) return false;
    if (sweep % 32 == 0 && eps >= duality_gap(sh, b, h, x, residual)) return false;
  }
  return true;
}

}  // namespace

// Takes a by value, so the caller's matrix is unchanged. It reads only the upper triangle, and an
// n = 0 matrix is returned as is.
std::optional<Matrix> cholesky(Matrix a) {
  const std::size_t n = a.dim(0);
  if (a.dim(1) != n || !a.is_row_major()) throw quorvane_base::Fault("cholesky of a matrix that is not square");
  double d = 0.0;
  for (std::size_t j = 0; j < n; ++j) raise_to(d, a(j, j));
  for (std::size_t j = 0; j < n; ++j) {
    double p = a(j, j);
    for (std::size_t i = 0; i < j; ++i) p -= a(i, j) * a(i, j);
    // The negated test also rejects a NaN pivot.
    if (!(p > 1e-12 * d)) return std::nullopt;
    const double rjj = std::sqrt(p);
    a(j, j) = rjj;
    for (std::size_t k = j + 1; k < n; ++k) {
      double v = a(j, k);
      for (std::size_t i = 0; i < j; ++i) v -= a(i, j) * a(i, k);
      a(j, k) = v / rjj;
    }
  }
  return a;
}

std::vector<double> cholesky_solve(const Matrix& r, std::vector<double> x) {
  const std::size_t n = x.size();
  for (std::size_t j = 0; j < n; ++j) {
    double v = x[j];
    // Forward substitution solves Rᵀy = rhs using R's upper triangle read by column; back
    // substitution then solves R x = y.
    for (std::size_t i = 0; i < j; ++i) v -= r(i, j) * x[i];
    x[j] = v / r(j, j);
  }
  for (std::size_t j = n; j-- > 0;) {
    double v = x[j];
    for (std::size_t k = j + 1; k < n; ++k) v -= r(j, k) * x[k];
    x[j] = v / r(j, j);
  }
  return x;
}

void lasso(const Matrix& latents, const Matrix& data, Matrix& loadings, double lambda) {
  const std::size_t l = latents.dim(0);
  const std::size_t t = latents.dim(1);
  const std::size_t channels = data.dim(0);
  // T = 0 is refused, because every G and H entry divides by T.
  if (data.dim(1) != t || loadings.dim(0) != l || loadings.dim(1) != channels || t == 0)
    throw quorvane_base::Fault("lasso inputs of inconsistent shapes");
  // Non-row-major inputs are copied once so every later dot product walks contiguous rows.
  const Matrix s_rows = latents.is_row_major() ? Matrix() : latents.to_row_major();
  const Matrix x_rows = data.is_row_major() ? Matrix() : data.to_row_major();
  const double* s = latents.is_row_major() ? latents.data() : s_rows.data();
  const double* x = data.is_row_major() ? data.data() : x_rows.data();
  const double td = static_cast<double>(t);

  Shared sh{l, t, s, Matrix({l, l}), std::nullopt, lambda};
  for (std::size_t i = 0; i < l; ++i)
    for (std::size_t j = 0; j < l; ++j) sh.g(i, j) = dot(s + i * t, s + j * t, t) / td;
  // Row c holds channel c's entries contiguously, so its span can be handed to solve_channel
  // directly.
  Matrix h({channels, l});  // row c: column c of H = S Xᵀ / T
  quorvane_parallel::for_each_index(channels, [&](std::size_t c) {
    for (std::size_t j = 0; j < l; ++j) h(c, j) = dot(s + j * t, x + c * t, t) / td;
  });
  // Factored once for the whole call; every channel's full-set solve shares it.
  sh.r_full = cholesky(sh.g);

  std::atomic<std::size_t> capped{0};
  // Each task reads and writes only column c of loadings.
  quorvane_parallel::for_each_index(channels, [&](std::size_t c) {
    std::vector<double> b(l);
    for (std::size_t j = 0; j < l; ++j) b[j] = loadings(j, c);
    if (solve_channel(sh, b, std::span<const double>(&h(c, 0), l), x + c * t)) capped.fetch_add(1);
    for (std::size_t j = 0; j < l; ++j) loadings(j, c) = b[j];
  });
  if (const std::size_t count = capped.load(); count > 0)
    quorvane_base::log::warn("quorvane_vlmd::lasso",
                             "lasso hit its sweep limit on some channels, so their loadings are approximate; nearly "
                             "collinear latents cause this, and fewer latents help",
                             {{"capped", count}, {"n_channels", channels}});
}

}  // namespace quorvane_vlmd::lasso
