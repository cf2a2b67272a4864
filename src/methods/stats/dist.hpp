#pragma once
// Parametric p values and Welch's t, without a statistics library.
//
// ln Γ(x) is the Lanczos approximation with g = 7 and nine coefficients
// (relative error about 1e-15 for x >= 0.5; the reflection
// Γ(x)Γ(1−x) = π / sin(πx) below 0.5). The regularised incomplete beta
// I_x(a, b) is evaluated by the continued fraction of Numerical Recipes
// (modified Lentz, tiny value 1e-300, tolerance 1e-15, at most 1000
// iterations), on the side x < (a+1)/(a+b+2) where it converges fast and by
// the symmetry I_x(a, b) = 1 − I_{1−x}(b, a) on the other. Student's upper
// tail is S(u, ν) = P(T > u) = ½ I_{ν/(u²+ν)}(ν/2, ½) for u > 0.
//
// Nothing here fails: undefined inputs give NaN or infinities.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace quorvane_stats {

// Rows are observations, columns features; row-major so that one
// observation is one contiguous run.
using DataMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The tail of a test, in this order.
enum class Tail {
  Greater,  // "greater": statistic x as it is; p = S(t, ν)
  Less,     // "less": −x; p = S(−t, ν)
  Both,     // "both": |x|; p = min(2 S(|t|, ν), 1)
};

// The tail whose settings name is exactly `name`, or nothing.
std::optional<Tail> tail_from_name(std::string_view name);

// The oriented statistic of x: x, −x or |x|.
inline double orient(double x, Tail tail) {
  switch (tail) {
    case Tail::Greater:
      return x;
    case Tail::Less:
      return -x;
    case Tail::Both:
      break;
  }
  return x < 0 ? -x : x;
}

namespace dist {

// ln Γ(x) for x > 0.
double ln_gamma(double x);
// I_x(a, b) for a, b > 0: 0 for x <= 0, 1 for x >= 1, NaN for a NaN x.
double incomplete_beta(double a, double b, double x);
// The continued-fraction factor of incomplete_beta.
double continued_fraction(double a, double b, double x);
// Student's upper tail P(T > u) with ν degrees of freedom; NaN when u or ν
// is NaN or ν <= 0.
double student_upper(double u, double nu);

}  // namespace dist

// The parametric p value of t with df degrees of freedom on `tail`, in
// [0, 1], or NaN (NaN t, df NaN or not positive).
double parametric_p(double t, double df, Tail tail);

// Welch's t per feature column of `data` (n × f); `first` holds one flag per
// row, set for the first group: t = (m_first − m_second) / sqrt(v_second + v_first)
// with v = Σ(x − m)² / (n_g − 1) / n_g.
std::vector<double> welch_t(const DataMatrix& data, std::span<const std::uint8_t> first);
// Welch–Satterthwaite degrees of freedom per feature column.
std::vector<double> welch_df(const DataMatrix& data, std::span<const std::uint8_t> first);

// Welch's t for every column, written into `out` (size f); `scratch` holds
// 4 f values and is reused between calls so that the loop of a permutation
// test allocates nothing.
void welch_t_into(const DataMatrix& data, std::span<const std::uint8_t> first, std::span<double> out,
                  std::vector<double>& scratch);

}  // namespace quorvane_stats
