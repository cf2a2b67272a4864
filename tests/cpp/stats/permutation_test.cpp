/*
 * Tests PermutationTest::run, configured in field order: optional NBS settings, statistic (a Glm
 * or WelchGroups), n_permutations, seed, exchange and tail. run gives per-column t, permutation p,
 * max-statistic FWER p, parametric p and, with NBS settings, components with their p. The helpers
 * build intercept-only and two-group designs and seeded ChaCha8 noise. The tests fix the order of
 * the checks and when all rearrangements are enumerated. They also require bitwise-equal results
 * on any thread count, NaN and infinite statistics, a planted component, and agreement with a
 * direct recount that draws from the same random streams.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "methods/parallel/parallel.hpp"
#include "methods/random/chacha.hpp"
#include "methods/stats/permutation.hpp"
#include "references.hpp"

using namespace quorvane_stats;

namespace {

// The design is a valid column of ones, so the result of create is unwrapped with value().
Glm intercept_only(std::size_t n) { return std::move(Glm::create(Matrix::Ones(static_cast<Eigen::Index>(n), 1), 0)).value(); }

// Column 1 is 1 for the first n_a rows and 0 for the next n_b, so tested regressor 1 contrasts
// group a with group b.
Glm two_groups(std::size_t n_a, std::size_t n_b) {
  Matrix x = Matrix::Ones(static_cast<Eigen::Index>(n_a + n_b), 2);
  for (std::size_t i = n_a; i < n_a + n_b; ++i) x(static_cast<Eigen::Index>(i), 1) = 0.0;
  return std::move(Glm::create(x, 1)).value();
}

// Each entry is a ChaCha8 draw minus 0.5, plus 0.3 in columns whose index is a multiple of 3, so
// those columns have a shifted mean. The same seed gives the same matrix.
DataMatrix noise(std::size_t n, std::size_t f, std::uint64_t seed) {
  quorvane_random::ChaCha8 rng(seed);
  DataMatrix m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(f));
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 0; j < m.cols(); ++j) m(i, j) = rng.next_unit() - 0.5 + (j % 3 == 0 ? 0.3 : 0.0);
  }
  return m;
}

// Vectors must match bit for bit, except that NaN matches NaN; an ASSERT inside the lambda ends
// only that lambda call.
void expect_same(const PermutationResult& a, const PermutationResult& b) {
  auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])));
  };
  same(a.t, b.t);
  same(a.p_permutation, b.p_permutation);
  same(a.p_fwer, b.p_fwer);
  EXPECT_EQ(a.components, b.components);
  EXPECT_EQ(a.n_rearrangements, b.n_rearrangements);
}

}  // namespace

// The shape mismatch (5 groups for 6 rows) is reported before n_permutations = 0, and that in turn
// before sign flips being refused for Welch.
TEST(Permutation, ValidationOrder) {
  const DataMatrix data = noise(6, 2, 1);
  PermutationTest welch{std::nullopt, WelchGroups{{1, 1, 1, 0, 0}}, 0, 0, Exchange::SignFlip, Tail::Both};
  EXPECT_EQ(welch.run(data).error().display(), "inconsistent result shape: 6 observations but the design has 5");
  welch.statistic = WelchGroups{{1, 1, 1, 0, 0, 0}};
  EXPECT_EQ(welch.run(data).error().display(), "invalid parameter `n_permutations`: must be at least 1");
  welch.n_permutations = 10;
  EXPECT_EQ(welch.run(data).error().display(),
            "invalid parameter `exchange`: Welch's t compares groups; use permutation");
  // For a Glm the shape check also comes before the n_permutations check.
  PermutationTest glm{std::nullopt, intercept_only(5), 10, 0, Exchange::SignFlip, Tail::Both};
  EXPECT_EQ(glm.run(data).error().display(), "inconsistent result shape: 6 observations but the design has 5");
  // Zero rearrangements are refused even where enumeration would be possible.
  PermutationTest small{std::nullopt, intercept_only(6), 0, 0, Exchange::SignFlip, Tail::Both};
  EXPECT_EQ(small.run(data).error().display(), "invalid parameter `n_permutations`: must be at least 1");
}

// 12 rows have 2^12 = 4096 sign patterns; leaving out the unflipped one gives 4095. Asking for
// 5000 is more than that, so every pattern is enumerated and p must equal the brute-force
// reference exactly.
TEST(Permutation, ExhaustiveSignFlipsEqualBruteForce) {
  const auto& ref = stats_test::references()["signflip"];
  const DataMatrix data = stats_test::matrix(ref["data"]);
  for (auto [tail, key] : {std::pair{Tail::Both, "both"}, std::pair{Tail::Greater, "greater"}, std::pair{Tail::Less, "less"}}) {
    PermutationTest test{std::nullopt, intercept_only(12), 5000, 7, Exchange::SignFlip, tail};
    auto result = test.run(data);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->exhaustive);
    EXPECT_EQ(result->n_rearrangements, 4095u);
    EXPECT_EQ(result->p_permutation, stats_test::reals(ref[key]["p_permutation"])) << key;
    EXPECT_EQ(result->p_fwer, stats_test::reals(ref[key]["p_fwer"])) << key;
    // The seed plays no part in an enumeration.
    test.seed = 99;
    expect_same(result.value(), test.run(data).value());
  }
}

TEST(Permutation, WhenEnumerationHappens) {
  struct Case {
    std::size_t n;
    std::uint64_t asked;
    Exchange exchange;
    bool exhaustive;
    std::uint64_t m;
  };
  // Sign flips are enumerated only when the request reaches 2^n − 1. For n=12, 4095 is enumerated
  // but 4094 is drawn at random. For n=13, 8191 > 5000, so it is drawn. For n=3, 10 ≥ 7, so
  // exactly 7 are used. For n=63, 20 is drawn. Row permutations are never enumerated here.
  const Case cases[] = {
      {12, 4095, Exchange::SignFlip, true, 4095}, {12, 4094, Exchange::SignFlip, false, 4094},
      {13, 5000, Exchange::SignFlip, false, 5000}, {3, 10, Exchange::SignFlip, true, 7},
      {3, 10, Exchange::Permute, false, 10},       {63, 20, Exchange::SignFlip, false, 20},
  };
  for (const Case& c : cases) {
    PermutationTest test{std::nullopt, intercept_only(c.n), c.asked, 0, c.exchange, Tail::Both};
    // Row permutation needs a group contrast, so the design becomes 1 row against n − 1.
    if (c.exchange == Exchange::Permute) test.statistic = two_groups(1, c.n - 1);
    auto result = test.run(noise(c.n, 2, 3));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->exhaustive, c.exhaustive) << c.n << " " << c.asked;
    EXPECT_EQ(result->n_rearrangements, c.m) << c.n << " " << c.asked;
    for (double p : result->p_permutation) {
      // The lower bound 1/(m+1) holds because the observed arrangement counts in the numerator.
      EXPECT_GE(p, 1.0 / static_cast<double>(c.m + 1));
      EXPECT_LE(p, 1.0);
    }
  }
}

TEST(Permutation, ReproducibleOnOneAndAllThreads) {
  const DataMatrix data = noise(30, 40, 11);
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    // 8 nodes give 28 edge names (every i<j pair); the remaining 12 columns get names starting
    // with "x", which edge_list rejects.
    for (int j = i + 1; j < 8 && names.size() < 40; ++j) names.push_back("m0:n" + std::to_string(i) + "~n" + std::to_string(j));
  }
  while (names.size() < 40) names.push_back("x" + std::to_string(names.size()));
  for (Exchange exchange : {Exchange::Permute, Exchange::SignFlip}) {
    // Row permutation uses a 14/16 group design; sign flips replace it with an intercept over all
    // 30 rows.
    PermutationTest test{NbsSettings{nbs::edge_list(names), 1.0}, two_groups(14, 16), 700, 42, exchange, Tail::Greater};
    if (exchange == Exchange::SignFlip) test.statistic = intercept_only(30);
    // Thread count 0 means all threads; 1, 0 and 4 threads must all give identical bits.
    auto one = quorvane_parallel::with_threads(1, [&] { return test.run(data); });
    auto all = quorvane_parallel::with_threads(0, [&] { return test.run(data); });
    auto four = quorvane_parallel::with_threads(4, [&] { return test.run(data); });
    ASSERT_TRUE(one.ok() && all.ok() && four.ok());
    expect_same(one.value(), all.value());
    expect_same(one.value(), four.value());
    EXPECT_FALSE(one->components.empty());
    // Another seed: other rearrangements, the same observed values.
    test.seed = 43;
    auto other = test.run(data);
    EXPECT_EQ(other->t, one->t);
    EXPECT_EQ(other->p_parametric, one->p_parametric);
    EXPECT_NE(other->p_permutation, one->p_permutation);
  }
  PermutationTest welch{std::nullopt, WelchGroups{std::vector<std::uint8_t>(30, 0)}, 300, 5, Exchange::Permute, Tail::Both};
  // Rows 0–11 are set to 1 and the other 18 stay 0, so the Welch groups have 12 and 18 rows.
  for (std::size_t i = 0; i < 12; ++i) std::get<WelchGroups>(welch.statistic).first[i] = 1;
  auto w1 = quorvane_parallel::with_threads(1, [&] { return welch.run(data); });
  auto w4 = quorvane_parallel::with_threads(4, [&] { return welch.run(data); });
  expect_same(w1.value(), w4.value());
}

TEST(Permutation, UndefinedAndInfiniteStatistics) {
  // Column 0 is all zeros (t NaN), column 1 is fitted exactly with a non-zero
  // coefficient (t = +inf), column 2 is ordinary.
  DataMatrix data(8, 3);
  for (Eigen::Index i = 0; i < 8; ++i) {
    data(i, 0) = 0.0;
    data(i, 1) = i < 4 ? 2.0 : 1.0;
    // (i·7) mod 5 varies across rows, and the first four rows get 1 added.
    data(i, 2) = static_cast<double>((i * 7) % 5) + (i < 4 ? 1.0 : 0.0);
  }
  PermutationTest test{std::nullopt, two_groups(4, 4), 200, 1, Exchange::Permute, Tail::Greater};
  auto result = test.run(data);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(std::isnan(result->p_permutation[0]));
  EXPECT_TRUE(std::isnan(result->p_fwer[0]));
  EXPECT_TRUE(std::isnan(result->p_parametric[0]));
  // No rearrangement of the +inf column counts, so p is (0+1)/(200+1), and the parametric p is 0.
  EXPECT_EQ(result->p_permutation[1], 1.0 / 201.0);
  EXPECT_EQ(result->p_fwer[1], 1.0 / 201.0);
  EXPECT_EQ(result->p_parametric[1], 0.0);
  // Oriented the other way the infinite statistic is exceeded by everything
  // that is not NaN, and by every maximum.
  test.tail = Tail::Less;
  result = test.run(data);
  // Every one of the 200 maxima counts, so p_fwer is (200+1)/201 = 1.
  EXPECT_EQ(result->p_fwer[1], 1.0);
}

TEST(Permutation, PlantedNetworkComponentIsSignificant) {
  // 20 subjects in two groups over the 45 edges of 10 nodes; edges among
  // nodes 0..3 differ between the groups.
  std::vector<std::string> names;
  std::vector<bool> planted;
  for (int i = 0; i < 10; ++i) {
    for (int j = i + 1; j < 10; ++j) {
      names.push_back("m0:n" + std::to_string(i) + "~n" + std::to_string(j));
      planted.push_back(i < 4 && j < 4);
    }
  }
  DataMatrix data = noise(20, names.size(), 8);
  // Rows 0–9 are the first group; the 6 edges among nodes 0..3 get +1.5 there.
  for (Eigen::Index s = 0; s < 10; ++s) {
    for (std::size_t e = 0; e < names.size(); ++e) data(s, static_cast<Eigen::Index>(e)) += planted[e] ? 1.5 : 0.0;
  }
  PermutationTest test{NbsSettings{nbs::edge_list(names), 4.0}, two_groups(10, 10), 500, 3, Exchange::Permute, Tail::Greater};
  auto result = test.run(data);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->components.size(), 1u);
  std::vector<std::size_t> want;
  for (std::size_t e = 0; e < planted.size(); ++e) {
    if (planted[e]) want.push_back(e);
  }
  EXPECT_EQ(result->components[0].edges, want);
  // 1/501 means that among 500 rearrangements none reached the observed component; only the
  // observed one counts.
  EXPECT_EQ(result->components[0].p, 1.0 / 501.0);
}

TEST(Permutation, RandomRearrangementsDrawFromTheirOwnStream) {
  // Rearrangement k draws only from ChaCha8(seed) on stream k: a sign flip per
  // row from the top bit of one word, or a shuffle of the row indices. The
  // reference recomputes every rearrangement's statistic directly (one-sample
  // t of the flipped rows; pooled two-sample t of the permuted rows, which the
  // Freedman–Lane residuals of an intercept leave unchanged) and counts.
  const std::size_t n = 13, f = 4;
  const std::uint64_t m = 300, seed = 17;
  const DataMatrix data = noise(n, f, 21);
  // Sample mean over its standard error: q/(n−1) is the sample variance, divided by n and
  // square-rooted.
  auto one_sample = [&](const DataMatrix& d, std::size_t j) {
    double mean = 0, q = 0;
    for (std::size_t i = 0; i < n; ++i) mean += d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) q += std::pow(d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) - mean, 2);
    return mean / std::sqrt(q / static_cast<double>(n - 1) / static_cast<double>(n));
  };
  const std::size_t n_a = 6;
  // Pooled two-sample t with rows 0..n_a−1 as group a and variance (qa+qb)/(n−2).
  auto pooled = [&](const DataMatrix& d, std::size_t j) {
    double sa = 0, sb = 0, qa = 0, qb = 0;
    for (std::size_t i = 0; i < n; ++i) (i < n_a ? sa : sb) += d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    const double ma = sa / static_cast<double>(n_a), mb = sb / static_cast<double>(n - n_a);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      (i < n_a ? qa : qb) += std::pow(x - (i < n_a ? ma : mb), 2);
    }
    const double s2 = (qa + qb) / static_cast<double>(n - 2);
    return (ma - mb) / std::sqrt(s2 * (1.0 / static_cast<double>(n_a) + 1.0 / static_cast<double>(n - n_a)));
  };
  for (Exchange exchange : {Exchange::SignFlip, Exchange::Permute}) {
    const bool flip = exchange == Exchange::SignFlip;
    PermutationTest test{std::nullopt, intercept_only(n), m, seed, exchange, Tail::Both};
    if (!flip) test.statistic = two_groups(n_a, n - n_a);
    auto result = test.run(data);
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(result->exhaustive);
    std::vector<double> bound(f);
    for (std::size_t j = 0; j < f; ++j) {
      const double s = std::abs(flip ? one_sample(data, j) : pooled(data, j));
      // Lowers the observed |t| by 1e-12 times max(|t|, 1), so a rearranged value equal up to
      // rounding still counts. For example, 2.5 becomes 2.5 − 2.5e-12 and 0.4 becomes 0.4 − 1e-12.
      bound[j] = s - std::max(s, 1.0) * 1e-12;
    }
    std::vector<std::uint64_t> exceed(f, 0), fwer(f, 0);
    for (std::uint64_t k = 0; k < m; ++k) {
      // Rearrangement k has its own stream k, so draws do not depend on the order in which
      // rearrangements run.
      quorvane_random::ChaCha8 rng(seed, k);
      DataMatrix r(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(f));
      if (flip) {
        for (std::size_t i = 0; i < n; ++i) {
          // Flips the row when the top bit of one 32-bit word is set.
          const double sign = (rng.next_u32() >> 31) ? -1.0 : 1.0;
          r.row(static_cast<Eigen::Index>(i)) = sign * data.row(static_cast<Eigen::Index>(i));
        }
      } else {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        quorvane_random::shuffle(order, rng);
        for (std::size_t i = 0; i < n; ++i) r.row(static_cast<Eigen::Index>(i)) = data.row(static_cast<Eigen::Index>(order[i]));
      }
      // The maximum |t| over all features of this rearrangement feeds the FWER count.
      double maximum = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < f; ++j) {
        const double s = std::abs(flip ? one_sample(r, j) : pooled(r, j));
        exceed[j] += s >= bound[j] ? 1 : 0;
        maximum = std::max(maximum, s);
      }
      for (std::size_t j = 0; j < f; ++j) fwer[j] += maximum >= bound[j] ? 1 : 0;
    }
    for (std::size_t j = 0; j < f; ++j) {
      // Both p values must equal (count + 1)/(m + 1) exactly, not just approximately.
      EXPECT_EQ(result->p_permutation[j], static_cast<double>(exceed[j] + 1) / static_cast<double>(m + 1)) << j;
      EXPECT_EQ(result->p_fwer[j], static_cast<double>(fwer[j] + 1) / static_cast<double>(m + 1)) << j;
    }
  }
}
