/*
 * Tests frequency grids and their rules. FrequencyGrid::create and GridRule::create must refuse
 * bad arguments with the same errors, in the same order. A rule's closed-form edges and centres
 * must match the built grid's bit for bit. The tests also cover linear and logarithmic layouts and
 * lookup of a frequency's bin. Finite limits too far apart to subtract or divide must still give
 * finite, ascending edges.
 */
#include "domain/spectral/grid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

using quorvane_method::MethodError;
using quorvane_spectral::FrequencyGrid;
using quorvane_spectral::GridRule;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// n_bins is checked before the range, so zero bins is reported even with NaN or reversed limits. A
// logarithmic grid adds the f_min > 0 requirement to its message. Zero, NaN, and either infinity
// fail the range check.
TEST(FrequencyGrid, RejectsInOrder) {
  const struct {
    std::size_t n_bins;
    bool log;
    double f_min, f_max;
    const char* text;
  } cases[] = {
      {0, false, kNaN, kNaN, "invalid parameter `n_bins`: must be at least 1"},
      {0, true, 10.0, 1.0, "invalid parameter `n_bins`: must be at least 1"},
      {3, true, 0.0, 10.0, "invalid parameter `frequency range`: need finite f_min < f_max and f_min > 0, got [0, 10]"},
      {3, true, -1.0, 10.0,
       "invalid parameter `frequency range`: need finite f_min < f_max and f_min > 0, got [-1, 10]"},
      {3, false, 5.0, 5.0, "invalid parameter `frequency range`: need finite f_min < f_max, got [5, 5]"},
      {3, false, 6.0, 5.5, "invalid parameter `frequency range`: need finite f_min < f_max, got [6, 5.5]"},
      {3, false, kNaN, 5.0, "invalid parameter `frequency range`: need finite f_min < f_max, got [NaN, 5]"},
      {3, false, 0.0, kNaN, "invalid parameter `frequency range`: need finite f_min < f_max, got [0, NaN]"},
      {3, false, -kInf, 5.0, "invalid parameter `frequency range`: need finite f_min < f_max, got [-inf, 5]"},
      {3, true, 1.0, kInf, "invalid parameter `frequency range`: need finite f_min < f_max and f_min > 0, got [1, inf]"},
  };
  for (const auto& c : cases) {
    auto r = FrequencyGrid::create(c.n_bins, c.log, c.f_min, c.f_max);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), MethodError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().display(), c.text);
    // the rule of a grid refuses the same arguments with the same error
    auto rule = GridRule::create(c.n_bins, c.log, c.f_min, c.f_max);
    ASSERT_FALSE(rule.ok()) << c.text;
    EXPECT_EQ(rule.error().display(), c.text);
  }
}

// The rule gives every edge and centre in closed form, bit for bit those of
// the grid built from the same arguments, also where the limits are so far
// apart that the grid weights them instead of using their difference or
// ratio.
TEST(GridRule, EdgesAndCentresAreThoseOfTheBuiltGrid) {
  const double big = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    std::size_t n_bins;
    bool log;
    double f_min, f_max;
  } cases[] = {
      {1, false, 0.0, 8.0},      {4, false, 0.0, 8.0},     {7, false, -3.5, 11.25}, {1000, false, 0.1, 99.9},
      {39, false, 1.0, 40.0},    {3, false, -big, big},    {5, false, -1e308, 1e308}, {9, false, 1.0, big},
      {6, false, -big, -1.0},    {1, true, 6.25, 25.0},    {2, true, 1.0, 100.0},   {9, true, 2.0, 50.0},
      {40, true, 1.0, 40.0},     {1 << 16, true, 0.01, 500.0}, {4, true, tiny, big}, {4, true, 1e200, big},
      {5, true, 1e-300, 1e300},  {3, true, tiny, 1.0},     {12345, true, 0.5, 0.5000001}, {8, true, 1e-310, 1e-300},
  };
  // Comparing bit patterns separates -0 from 0, which == would treat as equal.
  auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  for (const auto& c : cases) {
    const auto rule = GridRule::create(c.n_bins, c.log, c.f_min, c.f_max).value();
    const auto grid = FrequencyGrid::create(c.n_bins, c.log, c.f_min, c.f_max).value();
    EXPECT_EQ(rule.n_bins(), grid.n_bins());
    // The grid holds n_bins + 1 edges as doubles. For 4 bins that is 5 edges, or 40 bytes.
    EXPECT_EQ(rule.grid_bytes(), grid.edges().size() * sizeof(double));
    const auto centres = grid.centres();
    std::size_t differing = 0;
    // Edges run from index 0 through n_bins inclusive; centres run over the n_bins bins.
    for (std::size_t i = 0; i <= c.n_bins; ++i) differing += same(rule.edge(i), grid.edges()[i]) ? 0 : 1;
    for (std::size_t i = 0; i < c.n_bins; ++i) {
      differing += same(rule.centre(i), centres[i]) ? 0 : 1;
      // The grid's own centre(i) must also agree with its centres() list.
      differing += same(grid.centre(i), centres[i]) ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u) << c.n_bins << " " << c.log << " " << c.f_min << " " << c.f_max;
  }
}

TEST(FrequencyGrid, LinearEdgesCentresAndBins) {
  auto g = FrequencyGrid::create(4, false, 0.0, 8.0);
  ASSERT_TRUE(g.ok());
  // Four linear bins over [0, 8] each have width 2, and each centre is the midpoint of its bin.
  EXPECT_EQ(g->edges(), (std::vector<double>{0, 2, 4, 6, 8}));
  EXPECT_EQ(g->centres(), (std::vector<double>{1, 3, 5, 7}));
  EXPECT_EQ(g->n_bins(), 4u);
  EXPECT_EQ(g->f_min(), 0.0);
  EXPECT_EQ(g->f_max(), 8.0);
  EXPECT_FALSE(g->log());
  // Bins are half open: 2.0 starts bin 1 and 6.0 starts bin 3. The upper limit 8.0 falls outside
  // every bin, as do values below 0, NaN and either infinity.
  const struct {
    double f;
    std::optional<std::size_t> bin;
  } cases[] = {
      {0.0, 0}, {1.0, 0}, {2.0, 1}, {5.99, 2}, {6.0, 3}, {7.99, 3},
      {8.0, std::nullopt}, {-1.0, std::nullopt}, {kNaN, std::nullopt}, {kInf, std::nullopt}, {-kInf, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(g->bin(c.f), c.bin) << c.f;
}

TEST(FrequencyGrid, LogarithmicEdgesAndCentres) {
  // Two log bins over [1, 100] split the ratio 100 into two factors of 10. The edges are 1, 10 and
  // 100, and each centre is the geometric mean of its edges, such as sqrt(1 × 10). Tolerances are
  // used because these values come from floating-point powers.
  auto g = FrequencyGrid::create(2, true, 1.0, 100.0);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->edges().size(), 3u);
  EXPECT_EQ(g->edges()[0], 1.0);
  EXPECT_NEAR(g->edges()[1], 10.0, 1e-12);
  EXPECT_NEAR(g->edges()[2], 100.0, 1e-12);
  auto centres = g->centres();
  EXPECT_NEAR(centres[0], std::sqrt(10.0), 1e-12);
  EXPECT_NEAR(centres[1], std::sqrt(1000.0), 1e-12);
  EXPECT_TRUE(g->log());
  // 0.5 is below f_min and so outside every bin. 50 lies in [10, 100), which is bin 1.
  EXPECT_EQ(g->bin(0.5), std::nullopt);
  EXPECT_EQ(g->bin(1.0), 0u);
  EXPECT_EQ(g->bin(50.0), 1u);
}

TEST(FrequencyGrid, LinearFromZeroAccepted) {
  // A linear grid may start at zero, unlike a logarithmic one.
  auto g = FrequencyGrid::create(10, false, 0.0, 10.0);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->n_bins(), 10u);
}

// Finite limits whose difference or ratio overflows still give finite,
// ascending edges and centres inside their bins.
TEST(FrequencyGrid, FarApartLimitsStayFinite) {
  // Subtracting -max from max overflows, and so does dividing max by the smallest subnormal or by
  // 1e200. All of these limits are finite, so the grids must still be built.
  const double big = std::numeric_limits<double>::max();
  const struct {
    bool log;
    double f_min, f_max;
  } cases[] = {
      {false, -big, big},
      {true, std::numeric_limits<double>::denorm_min(), big},
      {true, 1e200, big},
  };
  for (const auto& c : cases) {
    auto g = FrequencyGrid::create(4, c.log, c.f_min, c.f_max);
    ASSERT_TRUE(g.ok());
    const auto& e = g->edges();
    EXPECT_EQ(e.front(), c.f_min);
    for (std::size_t i = 0; i + 1 < e.size(); ++i) {
      EXPECT_TRUE(std::isfinite(e[i + 1]));
      EXPECT_LT(e[i], e[i + 1]);
    }
    auto centres = g->centres();
    // Each centre must fall in its own bin, which also shows that no bin has collapsed to zero
    // width.
    for (std::size_t i = 0; i < centres.size(); ++i) EXPECT_EQ(g->bin(centres[i]), i) << c.f_min;
  }
}
