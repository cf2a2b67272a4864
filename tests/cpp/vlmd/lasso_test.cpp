// The lasso loadings against scikit-learn's coordinate descent (fixture made
// by tests/data/vlmd/make_lasso.py), the Cholesky factor and solve, the sweep
// limit warning and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "domain/base/log.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/vlmd/lasso.hpp"

namespace {

using quorvane_base::Matrix;
namespace lasso = quorvane_vlmd::lasso;

// Per the fixture reader, s is l by t, x is c by t, and w, the expected result, is l by c. lambda
// is passed straight to lasso.
struct Case {
  Matrix s, x, w;
  double lambda = 0.0;
};

// Reads rows * cols whitespace-separated numbers in row-major order.
Matrix read_block(std::ifstream& in, std::size_t rows, std::size_t cols) {
  Matrix m({rows, cols});
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) in >> m(i, j);
  return m;
}

// The file holds a case count, then per case the sizes l, t, c, lambda and the three blocks s, x,
// w. If the file cannot be read, count stays 0 and no cases are returned, which the size assertion
// in the test then catches.
std::vector<Case> fixture() {
  std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/vlmd/lasso.txt");
  std::size_t count = 0;
  in >> count;
  std::vector<Case> cases;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t l = 0, t = 0, c = 0;
    Case cs;
    in >> l >> t >> c >> cs.lambda;
    cs.s = read_block(in, l, t);
    cs.x = read_block(in, c, t);
    cs.w = read_block(in, l, c);
    cases.push_back(std::move(cs));
  }
  return cases;
}

// lasso overwrites b in place. Starting it from zero and from ones on the leading diagonal (min(l,
// c) entries) must give the same loadings within 1e-8, so the result may not depend on the
// starting point.
TEST(Lasso, MatchesScikitLearnFromZeroAndFromIdentity) {
  const auto cases = fixture();
  ASSERT_EQ(cases.size(), 4u);
  for (const Case& cs : cases) {
    const std::size_t l = cs.s.dim(0), c = cs.x.dim(0);
    for (bool identity : {false, true}) {
      Matrix b({l, c});
      if (identity)
        for (std::size_t i = 0; i < std::min(l, c); ++i) b(i, i) = 1.0;
      lasso::lasso(cs.s, cs.x, b, cs.lambda);
      for (std::size_t i = 0; i < l; ++i)
        for (std::size_t j = 0; j < c; ++j) EXPECT_NEAR(b(i, j), cs.w(i, j), 1e-8) << "lambda " << cs.lambda;
    }
  }
}

// Compares whole matrices with EXPECT_EQ, so the two thread settings must produce exactly equal
// values, not merely close ones.
TEST(Lasso, SameBitsOnOneThreadAndOnAll) {
  const auto cases = fixture();
  const Case& cs = cases[1];
  auto run = [&] {
    Matrix b({cs.s.dim(0), cs.x.dim(0)});
    lasso::lasso(cs.s, cs.x, b, cs.lambda);
    return b;
  };
  EXPECT_EQ(quorvane_parallel::with_threads(1, run), quorvane_parallel::with_threads(0, run));
}

// Each row of x is exactly 1, 2 or 3 times the first row of s, and the second row of s stays all
// zero. Starting every weight at 0.5, the second row must end exactly 0 and the first at 1, 2, 3
// within 1e-12. The receiver counts every log event, not only warnings.
TEST(Lasso, ZeroLatentGetsZeroWeightAndNoWarningWhenAllConverge) {
  Matrix s({2, 50});
  Matrix x({3, 50});
  for (std::size_t t = 0; t < 50; ++t) {
    s(0, t) = std::sin(0.3 * static_cast<double>(t));
    for (std::size_t c = 0; c < 3; ++c) x(c, t) = (1.0 + static_cast<double>(c)) * s(0, t);
  }
  int warnings = 0;
  quorvane_base::log::ScopedReceiver r([&](const quorvane_base::log::Event&) { ++warnings; });
  Matrix b({2, 3}, 0.5);
  lasso::lasso(s, x, b, 0.0);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(b(1, c), 0.0);
    EXPECT_NEAR(b(0, c), 1.0 + static_cast<double>(c), 1e-12);
  }
  EXPECT_EQ(warnings, 0);
}

TEST(Lasso, NearlyCollinearLatentsHitTheSweepLimitAndWarn) {
  // Two latents equal but for a perturbation of 1e-7: G is so close to
  // singular that the pivot test refuses every active set holding both,
  // coordinate descent crawls along the near-null direction and, with a
  // residual the latents cannot explain, the gap test never passes; channel
  // 0 runs to the sweep limit. Channel 1 is exactly the first latent.
  Matrix s({2, 40});
  Matrix x({2, 40});
  for (std::size_t t = 0; t < 40; ++t) {
    const double td = static_cast<double>(t);
    s(0, t) = std::cos(0.2 * td) + 0.01 * static_cast<double>(t % 3);
    s(1, t) = s(0, t) + 1e-7 * std::sin(0.77 * td);
    x(0, t) = 2.0 * s(0, t) + 0.1 * std::sin(1.3 * td);
    x(1, t) = -s(0, t);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  quorvane_base::log::ScopedReceiver r([&](const quorvane_base::log::Event& e) {
    EXPECT_EQ(e.level, quorvane_base::log::Level::Warn);
    EXPECT_EQ(e.target, "quorvane_vlmd::lasso");
    EXPECT_EQ(e.message,
              "lasso hit its sweep limit on some channels, so their loadings are approximate; nearly collinear "
              "latents cause this, and fewer latents help");
    // std::get throws if either field does not hold a std::uint64_t, so the field types are
    // checked too.
    seen.emplace_back(std::get<std::uint64_t>(*e.field("capped")), std::get<std::uint64_t>(*e.field("n_channels")));
  });
  // Both channels start with the two latents weighted equally, on the near-null direction's
  // orthogonal complement.
  Matrix b({2, 2});
  b(0, 0) = 1.0;
  b(1, 0) = 1.0;
  b(0, 1) = -0.5;
  b(1, 1) = -0.5;
  lasso::lasso(s, x, b, 0.0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 1u);
  EXPECT_EQ(seen[0].second, 2u);
  // the well-determined direction is fitted all the same
  EXPECT_NEAR(b(0, 0) + b(1, 0), 2.0, 0.05);
  EXPECT_NEAR(b(0, 1) + b(1, 1), -1.0, 1e-6);
}

// For a = [[4, 2], [2, 3]]: r00 = sqrt(4) = 2, r01 = 2 / 2 = 1 and r11 = sqrt(3 - 1) = sqrt(2).
// Solving a x = (2, 3) gives x = (0, 1), since 4*0 + 2*1 = 2 and 2*0 + 3*1 = 3.
TEST(Cholesky, DocumentedExampleAndRefusals) {
  const Matrix a({2, 2}, std::vector<double>{4, 2, 2, 3});
  auto r = lasso::cholesky(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)(0, 0), 2.0);
  EXPECT_EQ((*r)(0, 1), 1.0);
  EXPECT_EQ((*r)(1, 1), std::sqrt(2.0));
  EXPECT_EQ((*r)(1, 0), 2.0);  // the strict lower triangle is left alone
  auto x = lasso::cholesky_solve(*r, {2.0, 3.0});
  EXPECT_NEAR(x[0], 0.0, 1e-15);
  EXPECT_NEAR(x[1], 1.0, 1e-15);
  // The all-ones matrix leaves 1 - 1 = 0 for the second pivot, and the zero matrix fails at the
  // first pivot. Both are refused.
  Matrix ones({2, 2}, 1.0);
  EXPECT_FALSE(lasso::cholesky(ones).has_value());
  EXPECT_FALSE(lasso::cholesky(Matrix({2, 2})).has_value());
}

// Entries 1/(1 + i + j) plus 1 on the diagonal give a symmetric positive definite matrix. The
// right-hand side is built as a times truth, so the solve must recover truth within 1e-12.
TEST(Cholesky, SolvesAGeneralSymmetricPositiveDefiniteSystem) {
  const std::size_t n = 5;
  Matrix a({n, n});
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a(i, j) = 1.0 / (1.0 + static_cast<double>(i + j)) + (i == j ? 1.0 : 0.0);
  std::vector<double> truth{1, -2, 0.5, 3, -1};
  std::vector<double> rhs(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) rhs[i] += a(i, j) * truth[j];
  auto factor = lasso::cholesky(a);
  ASSERT_TRUE(factor.has_value());
  auto x = lasso::cholesky_solve(factor.value(), rhs);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], truth[i], 1e-12);
}

}  // namespace
