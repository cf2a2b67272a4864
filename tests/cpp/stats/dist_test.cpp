/*
 * Checks the statistics helpers against Boost and stored reference data. Log-gamma, the
 * regularized incomplete beta and Student t tails are compared with Boost's values. parametric_p
 * is checked for all three Tail values, on ordinary inputs and edge cases. Welch's t and degrees
 * of freedom are compared with reference values, tested for antisymmetry when groups are swapped,
 * and run on degenerate groups.
 */
#include <cmath>
#include <limits>

#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <gtest/gtest.h>

#include "methods/stats/dist.hpp"
#include "references.hpp"

using namespace quorvane_stats;
using stats_test::close;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Distributions, LnGammaMatchesBoost) {
  for (double x : {0.01, 0.25, 0.5, 0.75, 1.5, 2.5, 3.0, 7.25, 10.0, 33.3, 120.5, 1000.0}) {
    const double want = boost::math::lgamma(x);
    // The tolerance is 1e-13, scaled by the size of the expected value once it exceeds 1.
    EXPECT_NEAR(dist::ln_gamma(x), want, 1e-13 * std::max(1.0, std::abs(want))) << x;
  }
  // Γ(1) = Γ(2) = 1 and Γ(0.5) = √π, giving exact expected logs.
  EXPECT_NEAR(dist::ln_gamma(1.0), 0.0, 1e-14);
  EXPECT_NEAR(dist::ln_gamma(2.0), 0.0, 1e-14);
  EXPECT_NEAR(dist::ln_gamma(0.5), std::log(std::sqrt(M_PI)), 1e-14);
}

TEST(Distributions, IncompleteBetaMatchesBoostOnBothBranches) {
  for (double a : {0.5, 1.0, 2.5, 7.0, 15.0}) {
    for (double b : {0.5, 1.0, 3.0, 12.0}) {
      for (double x : {0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99}) {
        EXPECT_TRUE(close(dist::incomplete_beta(a, b, x), boost::math::ibeta(a, b, x), 1e-12))
            << a << " " << b << " " << x;
      }
      // Just below and above the switch point the two branches agree.
      const double split = (a + 1) / (a + b + 2);
      EXPECT_NEAR(dist::incomplete_beta(a, b, split * (1 - 1e-9)), dist::incomplete_beta(a, b, split * (1 + 1e-9)),
                  1e-8);
    }
  }
  // x at or below 0 gives 0, x = 1 gives 1, and NaN passes through as NaN.
  EXPECT_EQ(dist::incomplete_beta(2, 3, 0.0), 0.0);
  EXPECT_EQ(dist::incomplete_beta(2, 3, -1.0), 0.0);
  EXPECT_EQ(dist::incomplete_beta(2, 3, 1.0), 1.0);
  EXPECT_TRUE(std::isnan(dist::incomplete_beta(2, 3, kNaN)));
}

TEST(Distributions, StudentTailsMatchBoost) {
  for (double nu : {1.0, 2.0, 4.5, 10.0, 29.0, 100.0}) {
    boost::math::students_t d(nu);
    for (double u : {-6.0, -2.0, -0.3, 0.0, 0.3, 1.0, 2.5, 6.0}) {
      const double want = boost::math::cdf(boost::math::complement(d, u));
      EXPECT_TRUE(close(dist::student_upper(u, nu), want, 1e-12)) << nu << " " << u;
      EXPECT_TRUE(close(parametric_p(u, nu, Tail::Greater), want, 1e-12));
      EXPECT_TRUE(close(parametric_p(u, nu, Tail::Less), boost::math::cdf(d, u), 1e-12));
      // The two-sided p is twice the upper tail at |u|, capped at 1.
      EXPECT_TRUE(close(parametric_p(u, nu, Tail::Both), std::min(1.0, 2 * boost::math::cdf(boost::math::complement(d, std::abs(u)))), 1e-12));
    }
  }
}

TEST(Distributions, ParametricEdgeCases) {
  struct Case {
    double t, df;
    double greater, less, both;
  };
  // t = 0 gives 0.5 on each side and 1 for both sides. An infinite t puts all mass on one side. A
  // df of zero, negative or NaN, or a NaN t, gives NaN for every tail.
  const Case cases[] = {
      {0.0, 5.0, 0.5, 0.5, 1.0},        {kInf, 5.0, 0.0, 1.0, 0.0},   {-kInf, 5.0, 1.0, 0.0, 0.0},
      {1.0, 0.0, kNaN, kNaN, kNaN},     {1.0, -2.0, kNaN, kNaN, kNaN}, {1.0, kNaN, kNaN, kNaN, kNaN},
      {kNaN, 5.0, kNaN, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(close(parametric_p(c.t, c.df, Tail::Greater), c.greater, 0)) << c.t << " " << c.df;
    EXPECT_TRUE(close(parametric_p(c.t, c.df, Tail::Less), c.less, 0)) << c.t << " " << c.df;
    EXPECT_TRUE(close(parametric_p(c.t, c.df, Tail::Both), c.both, 0)) << c.t << " " << c.df;
  }
  EXPECT_EQ(tail_from_name("both"), Tail::Both);
  // Tail names are case sensitive: "Both" is refused.
  EXPECT_FALSE(tail_from_name("Both").has_value());
}

TEST(Welch, MatchesScipyAndIsAntisymmetric) {
  const auto& g = stats_test::references()["groups"];
  const DataMatrix a = stats_test::matrix(g["a"]);
  const DataMatrix b = stats_test::matrix(g["b"]);
  DataMatrix data(a.rows() + b.rows(), a.cols());
  // Rows of a are stacked above rows of b, and flag 1 marks the rows of a.
  data << a, b;
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(data.rows()), 0);
  for (Eigen::Index i = 0; i < a.rows(); ++i) flags[static_cast<std::size_t>(i)] = 1;
  const auto t = welch_t(data, flags);
  const auto df = welch_df(data, flags);
  const auto want_t = stats_test::reals(g["welch_t"]);
  const auto want_df = stats_test::reals(g["welch_df"]);
  const auto want_p = stats_test::reals(g["welch_p"]);
  const auto want_less = stats_test::reals(g["welch_p_less"]);
  for (std::size_t j = 0; j < t.size(); ++j) {
    EXPECT_TRUE(close(t[j], want_t[j], 1e-10)) << j;
    EXPECT_TRUE(close(df[j], want_df[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], df[j], Tail::Both), want_p[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], df[j], Tail::Less), want_less[j], 1e-10)) << j;
  }
  // Swapping the groups must negate t exactly and leave the degrees of freedom unchanged.
  for (auto& f : flags) f = f ? 0 : 1;
  const auto swapped = welch_t(data, flags);
  const auto swapped_df = welch_df(data, flags);
  for (std::size_t j = 0; j < t.size(); ++j) {
    EXPECT_EQ(swapped[j], -t[j]);
    EXPECT_EQ(swapped_df[j], df[j]);
  }
}

TEST(Welch, DegenerateGroups) {
  // Both groups constant: t infinite, df NaN; a group of one: NaN.
  DataMatrix data(4, 2);
  // Column 0 is 1, 1 in the flagged group and 3, 3 in the other, so both variances are 0 and the
  // mean difference -2 gives -inf. Column 1 is all 5, so t is 0 / 0 = NaN.
  data << 1, 5, 1, 5, 3, 5, 3, 5;
  const std::vector<std::uint8_t> flags = {1, 1, 0, 0};
  const auto t = welch_t(data, flags);
  const auto df = welch_df(data, flags);
  EXPECT_EQ(t[0], -kInf);
  EXPECT_TRUE(std::isnan(t[1]));
  EXPECT_TRUE(std::isnan(df[0]));
  // A group of one row has no sample variance, so t is NaN.
  const std::vector<std::uint8_t> single = {1, 0, 0, 0};
  EXPECT_TRUE(std::isnan(welch_t(data, single)[0]));
}
