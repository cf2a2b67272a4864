/*
 * Computes parametric p values and Welch statistics. parametric_p calls student_upper, which maps
 * the statistic to an incomplete beta value. incomplete_beta combines a log-gamma prefactor with
 * the continued fraction, taken on whichever side converges fast. welch_t_into and welch_df share
 * column_moments, which lays out per-group means and squared deviations in one scratch buffer of 4
 * f values; both functions then read that buffer back at fixed offsets.
 */
#include "methods/stats/dist.hpp"

#include <cmath>
#include <limits>

namespace quorvane_stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lentz's method replaces a denominator below kTiny with kTiny, or its reciprocal with kHuge, so
// no step divides by zero.
constexpr double kTiny = 1e-300;
constexpr double kHuge = 9.999999999999999e299;  // 1 / kTiny

}  // namespace

std::optional<Tail> tail_from_name(std::string_view name) {
  // Names must match exactly, case included; any other string gives nothing.
  if (name == "greater") return Tail::Greater;
  if (name == "less") return Tail::Less;
  if (name == "both") return Tail::Both;
  return std::nullopt;
}

namespace dist {

double ln_gamma(double x) {
  constexpr double pi = 3.141592653589793;
  // The reflection recurses only once, since 1 − x is then above 0.5.
  if (x < 0.5) return std::log(pi / std::sin(pi * x)) - ln_gamma(1.0 - x);
  const double y = x - 1.0;
  // Here t = y + g + 0.5 with g = 7.
  const double t = y + 7.5;
  double sum = 0.9999999999998099;
  sum = sum + 676.5203681218851 / (y + 1.0);
  sum = sum - 1259.1392167224028 / (y + 2.0);
  sum = sum + 771.3234287776531 / (y + 3.0);
  sum = sum - 176.6150291621406 / (y + 4.0);
  sum = sum + 12.507343278686905 / (y + 5.0);
  sum = sum - 0.13857109526572012 / (y + 6.0);
  sum = sum + 9.984369578019572e-06 / (y + 7.0);
  sum = sum + 1.5056327351493116e-07 / (y + 8.0);
  return (y + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(sum);
}

double continued_fraction(double a, double b, double x) {
  const double d0 = 1.0 - (a + b) * x / (a + 1.0);
  // h starts as the first convergent, 1 / d0.
  double d = std::abs(d0) < kTiny ? kHuge : 1.0 / d0;
  double c = 1.0;
  double h = d;
  auto step = [&](double coefficient) {
    d = 1.0 + coefficient * d;
    c = 1.0 + coefficient / c;
    d = std::abs(d) < kTiny ? kHuge : 1.0 / d;
    if (std::abs(c) < kTiny) c = kTiny;
    return d * c;
  };
  // Each pass applies the even and then the odd coefficient of term m, and only the odd step's
  // change is tested. After 1000 passes the current h is returned even if the test never held.
  for (int m = 1; m <= 1000; ++m) {
    const double md = m;
    const double even = (b - md) * md * x / ((a + 2.0 * md - 1.0) * (a + 2.0 * md));
    h = h * step(even);
    const double odd = -(a + md) * (a + b + md) * x / ((a + 2.0 * md) * (a + 2.0 * md + 1.0));
    const double delta = step(odd);
    h = h * delta;
    if (std::abs(delta - 1.0) < 1e-15) break;
  }
  return h;
}

double incomplete_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The prefactor x^a (1 − x)^b / B(a, b) is built in logs, so large a or b do not overflow.
  const double bt = std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + std::log(x) * a + std::log(1.0 - x) * b);
  // Example: ν = 10 and u = 2 give a = 5, b = 0.5 and x = 10/14 ≈ 0.714. That is below (a + 1)/(a
  // + b + 2) = 0.8, so the fraction is taken directly.
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * continued_fraction(a, b, x) / a;
  return 1.0 - bt * continued_fraction(b, a, 1.0 - x) / b;
}

double student_upper(double u, double nu) {
  if (std::isnan(u) || std::isnan(nu) || nu <= 0.0) return kNaN;
  // Infinite u is answered here, before the beta, whose argument would be 0.
  if (std::isinf(u)) return u > 0 ? 0.0 : 1.0;
  const double x = nu / (u * u + nu);
  const double h = 0.5 * incomplete_beta(nu / 2.0, 0.5, x);
  // x depends only on u², so h is P(T > |u|), and for u <= 0 the complement is returned. For
  // example, u = 0 gives x = 1, h = 0.5 and a result of 0.5.
  return u > 0.0 ? h : 1.0 - h;
}

}  // namespace dist

double parametric_p(double t, double df, Tail tail) {
  if (std::isnan(t) || std::isnan(df) || df <= 0.0) return kNaN;
  switch (tail) {
    case Tail::Greater:
      return dist::student_upper(t, df);
    case Tail::Less:
      // Less reuses the upper tail at −t, since P(T < t) = P(T > −t) by symmetry.
      return dist::student_upper(-t, df);
    case Tail::Both:
      break;
  }
  const double p = 2.0 * dist::student_upper(std::abs(t), df);
  // Doubling reaches exactly 1 at t = 0, and the cap keeps the result at most 1.
  return p < 1.0 ? p : 1.0;
}

namespace {

// Moments of every column at once, in row order; scratch holds 4 f values
// (sums, then squared deviations, of both groups).
void column_moments(const DataMatrix& data, std::span<const std::uint8_t> first, std::vector<double>& scratch,
                    double& n_t, double& n_f) {
  const auto n = static_cast<std::size_t>(data.rows());
  const auto f = static_cast<std::size_t>(data.cols());
  // first needs one flag per row, and any nonzero flag puts that row in the first group.
  scratch.assign(4 * f, 0.0);
  double* sum_t = scratch.data();
  double* sum_f = sum_t + f;
  double* q_t = sum_f + f;
  double* q_f = q_t + f;
  std::size_t count_t = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = data.row(static_cast<Eigen::Index>(i)).data();
    double* sum = first[i] ? sum_t : sum_f;
    count_t += first[i] ? 1 : 0;
    for (std::size_t j = 0; j < f; ++j) sum[j] += row[j];
  }
  n_t = static_cast<double>(count_t);
  n_f = static_cast<double>(n - count_t);
  // A group with no rows divides a zero sum by 0, so its means are NaN and so are its statistics.
  for (std::size_t j = 0; j < f; ++j) {
    sum_t[j] = sum_t[j] / n_t;  // now the means
    sum_f[j] = sum_f[j] / n_f;
  }
  // A second pass sums squared deviations from the means rather than subtracting squared means,
  // which avoids cancellation when values are large next to their spread.
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = data.row(static_cast<Eigen::Index>(i)).data();
    const double* mean = first[i] ? sum_t : sum_f;
    double* q = first[i] ? q_t : q_f;
    for (std::size_t j = 0; j < f; ++j) {
      const double d = row[j] - mean[j];
      q[j] += d * d;
    }
  }
}

}  // namespace

void welch_t_into(const DataMatrix& data, std::span<const std::uint8_t> first, std::span<double> out,
                  std::vector<double>& scratch) {
  double n_t = 0, n_f = 0;
  column_moments(data, first, scratch, n_t, n_f);
  // The column count comes from out, so out must have data.cols() entries for these offsets to
  // match the layout that column_moments writes.
  const std::size_t f = out.size();
  const double* m_t = scratch.data();
  const double* m_f = m_t + f;
  const double* q_t = m_f + f;
  const double* q_f = q_t + f;
  for (std::size_t j = 0; j < f; ++j) {
    // v is the squared standard error of a group mean. Example: a first group of 1 and 3 and a
    // second of 5 and 7 give means 2 and 6, q = 2 and v = 2 / 1 / 2 = 1 for each, so t = −4 / √2 ≈
    // −2.83.
    const double v_t = q_t[j] / (n_t - 1.0) / n_t;
    const double v_f = q_f[j] / (n_f - 1.0) / n_f;
    out[j] = (m_t[j] - m_f[j]) / std::sqrt(v_f + v_t);
  }
}

std::vector<double> welch_t(const DataMatrix& data, std::span<const std::uint8_t> first) {
  std::vector<double> out(static_cast<std::size_t>(data.cols()));
  // The scratch here is fresh on every call; repeated loops can pass their own to welch_t_into
  // instead.
  std::vector<double> scratch;
  welch_t_into(data, first, out, scratch);
  return out;
}

std::vector<double> welch_df(const DataMatrix& data, std::span<const std::uint8_t> first) {
  const auto f = static_cast<std::size_t>(data.cols());
  std::vector<double> scratch;
  double n_t = 0, n_f = 0;
  column_moments(data, first, scratch, n_t, n_f);
  // Only the squared deviations are read; the means at the front of scratch are skipped.
  const double* q_t = scratch.data() + 2 * f;
  const double* q_f = q_t + f;
  std::vector<double> out(f);
  for (std::size_t j = 0; j < f; ++j) {
    const double v_t = q_t[j] / (n_t - 1.0) / n_t;
    const double v_f = q_f[j] / (n_f - 1.0) / n_f;
    const double s = v_t + v_f;
    // With the numbers above, s = 2 and the denominator is 1/1 + 1/1 = 2, so df = 4 / 2 = 2.
    out[j] = s * s / (v_f * v_f / (n_f - 1.0) + v_t * v_t / (n_t - 1.0));
  }
  return out;
}

}  // namespace quorvane_stats
