/*
 * Tests Glm::create, which checks a design matrix and the index of its tested regressor, and
 * glm::invert, which inverts a small square matrix or returns no value. Designs are built with the
 * two local helpers or read from the shared JSON references. The t values and two-sided or
 * one-sided parametric p values are then compared with a paired t test, a pooled two-sample t
 * test, a Pearson correlation and a least-squares fit. Further tests check how nuisance columns
 * are projected out, and how a zero or exactly fitted feature shows up in t.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "methods/stats/glm.hpp"
#include "references.hpp"

using namespace quorvane_stats;
using stats_test::close;

namespace {

// Takes the column count from the first inner list, so the outer list must not be empty and every
// row is expected to have that many values.
Matrix rows(std::initializer_list<std::initializer_list<double>> values) {
  Matrix m(static_cast<Eigen::Index>(values.size()), static_cast<Eigen::Index>(values.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& row : values) {
    Eigen::Index j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Gives an n×2 design: column 0 is all ones (the intercept) and column 1 holds the given values,
// so the tests that use it test regressor 1.
Matrix intercept_and(const std::vector<double>& column) {
  Matrix x(static_cast<Eigen::Index>(column.size()), 2);
  for (std::size_t i = 0; i < column.size(); ++i) {
    x(static_cast<Eigen::Index>(i), 0) = 1.0;
    x(static_cast<Eigen::Index>(i), 1) = column[i];
  }
  return x;
}

}  // namespace

// Each design fails in exactly one way, and the displayed text must match exactly: tested index 3
// with only three columns, two rows for two regressors with no error degrees of freedom left, a
// second column equal to the first, and a pivot of 1e-7 against a largest entry of 1.
TEST(Glm, ConstructionErrorsInOrder) {
  struct Case {
    Matrix design;
    std::size_t tested;
    std::string text;
  };
  const Case cases[] = {
      {rows({{1, 0, 2}, {1, 1, 3}, {1, 0, 5}, {1, 1, 1}}), 3, "invalid parameter `tested`: regressor 3 does not exist; there are 3"},
      {rows({{1, 0}, {0, 1}}), 0, "invalid parameter `design`: 2 observations cannot fit 2 regressors with error left over"},
      {rows({{1, 1}, {2, 2}, {3, 3}}), 0, "invalid parameter `design`: regressors are collinear"},
      // Independent columns, but the second pivot is below 1e-12 of the largest entry.
      {rows({{1, 0}, {0, 1e-7}, {0, 0}}), 1, "invalid parameter `design`: regressors are collinear"},
  };
  for (const Case& c : cases) {
    // create returns a result object, and ok() is false here, so error() holds the reason.
    auto glm = Glm::create(c.design, c.tested);
    ASSERT_FALSE(glm.ok());
    EXPECT_EQ(glm.error().display(), c.text);
  }
}

// For [[1,2],[1,3]] the determinant is 1·3 − 2·1 = 1, so the exact inverse is [[3,−2],[−1,1]];
// both column-0 entries are 1, which is the tie the test name refers to. The zero matrix and a
// matrix whose second row is twice its first must both give no value.
TEST(Glm, InvertPivotsOnTheLaterRowOfEqualMagnitudes) {
  const auto inverse = glm::invert(rows({{1, 2}, {1, 3}}));
  ASSERT_TRUE(inverse.has_value());
  EXPECT_TRUE(inverse->isApprox(rows({{3, -2}, {-1, 1}}), 1e-15));
  EXPECT_FALSE(glm::invert(rows({{0, 0}, {0, 0}})).has_value());
  EXPECT_FALSE(glm::invert(rows({{1, 2}, {2, 4}})).has_value());
}

// With an intercept only, regressor 0 is tested and there is nothing to project out: the residuals
// are the data unchanged, df is n − 1, and t equals the paired t of a − b.
TEST(Glm, InterceptOnlyHasNoNuisanceAndMatchesTtestRel) {
  const auto& ref = stats_test::references()["paired"];
  const DataMatrix diff = stats_test::matrix(ref["a"]) - stats_test::matrix(ref["b"]);
  auto glm = Glm::create(Matrix::Ones(diff.rows(), 1), 0);
  ASSERT_TRUE(glm.ok());
  EXPECT_FALSE(glm->nuisance_projection().has_value());
  EXPECT_EQ(glm->nuisance_residuals(diff), diff);
  EXPECT_EQ(glm->df(), static_cast<double>(diff.rows() - 1));
  const auto t = glm->t(diff);
  const auto want_t = stats_test::reals(ref["t"]);
  const auto want_p = stats_test::reals(ref["p"]);
  for (std::size_t j = 0; j < t.size(); ++j) {
    EXPECT_TRUE(close(t[j], want_t[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], glm->df(), Tail::Both), want_p[j], 1e-10)) << j;
  }
}

// An indicator that is 1 for the rows of a and 0 for the rows of b makes the tested coefficient
// mean(a) − mean(b), so its t and df must equal the pooled two-sample t test.
TEST(Glm, GroupIndicatorMatchesPooledTtest) {
  const auto& g = stats_test::references()["groups"];
  const DataMatrix a = stats_test::matrix(g["a"]);
  const DataMatrix b = stats_test::matrix(g["b"]);
  DataMatrix data(a.rows() + b.rows(), a.cols());
  // The comma initializer stacks a above b, so the first a.rows() rows are group a, which matches
  // the indicator set just below.
  data << a, b;
  std::vector<double> indicator(static_cast<std::size_t>(data.rows()), 0.0);
  for (Eigen::Index i = 0; i < a.rows(); ++i) indicator[static_cast<std::size_t>(i)] = 1.0;
  auto glm = Glm::create(intercept_and(indicator), 1);
  ASSERT_TRUE(glm.ok());
  EXPECT_EQ(glm->df(), g["pooled_df"].get<double>());
  const auto t = glm->t(data);
  const auto want_t = stats_test::reals(g["pooled_t"]);
  const auto want_p = stats_test::reals(g["pooled_p"]);
  const auto want_greater = stats_test::reals(g["pooled_p_greater"]);
  for (std::size_t j = 0; j < t.size(); ++j) {
    EXPECT_TRUE(close(t[j], want_t[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], glm->df(), Tail::Both), want_p[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], glm->df(), Tail::Greater), want_greater[j], 1e-10)) << j;
  }
}

// The slope of a regression with an intercept has the same t as the Pearson correlation test, with
// df n − 2; the score is centred before it is used.
TEST(Glm, CentredScoreMatchesPearsonr) {
  const auto& ref = stats_test::references()["correlation"];
  std::vector<double> score = stats_test::reals(ref["score"]);
  double mean = 0;
  for (double s : score) mean += s;
  mean /= static_cast<double>(score.size());
  for (double& s : score) s -= mean;
  auto glm = Glm::create(intercept_and(score), 1);
  ASSERT_TRUE(glm.ok());
  const auto t = glm->t(stats_test::matrix(ref["data"]));
  const auto want_t = stats_test::reals(ref["t"]);
  const auto want_p = stats_test::reals(ref["p"]);
  for (std::size_t j = 0; j < t.size(); ++j) {
    EXPECT_TRUE(close(t[j], want_t[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], glm->df(), Tail::Both), want_p[j], 1e-10)) << j;
  }
}

// Column 1 of the reference design is tested, and the other columns are nuisance regressors.
TEST(Glm, CovariatesMatchStatsmodelsOls) {
  const auto& ref = stats_test::references()["ols"];
  const DataMatrix design = stats_test::matrix(ref["design"]);
  const DataMatrix data = stats_test::matrix(ref["data"]);
  auto glm = Glm::create(Matrix(design), 1);
  ASSERT_TRUE(glm.ok());
  EXPECT_EQ(glm->df(), ref["df"].get<double>());
  const auto t = glm->t(data);
  const auto want_t = stats_test::reals(ref["t"]);
  const auto want_p = stats_test::reals(ref["p"]);
  for (std::size_t j = 0; j < t.size(); ++j) {
    EXPECT_TRUE(close(t[j], want_t[j], 1e-10)) << j;
    EXPECT_TRUE(close(parametric_p(t[j], glm->df(), Tail::Both), want_p[j], 1e-10)) << j;
  }
  // Adding any combination of nuisance columns changes neither t nor the
  // nuisance residuals (up to rounding).
  DataMatrix shifted = data;
  // 3·col0 − 0.25·col2 + 1.5·col3 lies in the span of the nuisance columns, so the fit absorbs it.
  // The checks below allow a relative difference of 1e-9.
  for (Eigen::Index j = 0; j < data.cols(); ++j) {
    shifted.col(j) += 3.0 * design.col(0) - 0.25 * design.col(2) + 1.5 * design.col(3);
  }
  const auto t_shifted = glm->t(shifted);
  for (std::size_t j = 0; j < t.size(); ++j) EXPECT_TRUE(close(t_shifted[j], t[j], 1e-9)) << j;
  EXPECT_TRUE(glm->nuisance_residuals(shifted).isApprox(glm->nuisance_residuals(data), 1e-9));
}

// Column 0 has zero effect and zero residual, so t is 0/0, which is NaN. Column 1 is 2 where the
// indicator is 0 and 5 where it is 1, so the coefficient is 3 and the residual is 0, which gives
// +inf.
TEST(Glm, ZeroFeatureGivesNaNAndExactFitGivesInfinity) {
  auto glm = Glm::create(intercept_and({0, 1, 0, 1, 0, 1}), 1);
  ASSERT_TRUE(glm.ok());
  DataMatrix data(6, 2);
  // Row-major fill: each row is (0, v), and v alternates 2, 5 in step with the indicator 0, 1.
  data << 0, 2, 0, 5, 0, 2, 0, 5, 0, 2, 0, 5;
  const auto t = glm->t(data);
  EXPECT_TRUE(std::isnan(t[0]));
  EXPECT_TRUE(std::isinf(t[1]) && t[1] > 0);
}
