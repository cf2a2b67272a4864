// The vectorised atan2 and hypotenuse against the C library, in both the
// two-lane and (where the processor has it) four-lane builds: special values
// exactly, the rest within a few units in the last place, and the same bits
// for an element wherever it sits in an array.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "methods/hilbert/elementwise.hpp"

namespace {

namespace elementwise = quorvane_hilbert::elementwise;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMin = std::numeric_limits<double>::min();
constexpr double kTrue = std::numeric_limits<double>::denorm_min();

// Distance in units in the last place between two finite doubles of the same sign.
std::uint64_t ulps(double a, double b) {
  auto key = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
  };
  const std::int64_t ka = key(a), kb = key(b);
  return ka > kb ? static_cast<std::uint64_t>(ka - kb) : static_cast<std::uint64_t>(kb - ka);
}

// Zeros of both signs, subnormals, the normal range's ends, values whose
// squares overflow or underflow, infinities and NaN.
const std::vector<double> kHard = {0.0,   -0.0,  kTrue,  -kTrue, 1e-310, kMin, -kMin,  1e-200, 1e-160, 1e-150,
                                   0.5,   1.0,   -1.0,   M_PI,   -3.0,   1e150, 1e160, -1e200, 1e300,  kMax,
                                   -kMax, kInf,  -kInf,  kNaN};

// Every pair of hard values, then random pairs over the whole exponent range.
void arguments(std::vector<double>& a, std::vector<double>& b) {
  for (double u : kHard)
    for (double v : kHard) {
      a.push_back(u);
      b.push_back(v);
    }
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  for (int i = 0; i < 20001; ++i) {
    a.push_back(std::ldexp(mantissa(rng), exponent(rng)));
    b.push_back(i % 3 == 0 ? std::ldexp(mantissa(rng), exponent(rng)) : mantissa(rng) * 1e3);
  }
}

// Special results (zeros, infinities, NaN, exact multiples of π/4 from
// infinite or zero arguments) must match the C library exactly, signs
// included; finite results within `tolerance` ulps.
void expect_close(double got, double want, std::uint64_t tolerance, double a, double b) {
  SCOPED_TRACE(testing::Message() << "arguments " << a << ", " << b);
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else if (want == 0.0 || std::isinf(want) || std::isinf(a) || std::isinf(b) || a == 0.0 || b == 0.0) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << got << " vs " << want;
  } else {
    EXPECT_LE(ulps(got, want), tolerance) << got << " vs " << want;
  }
}

class Elementwise : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { elementwise::force_two_lanes(GetParam()); }
  void TearDown() override { elementwise::force_two_lanes(false); }
};

TEST_P(Elementwise, MatchesTheCLibrary) {
  using Vectorised = void (*)(std::span<const double>, std::span<const double>, std::span<double>);
  struct Case {
    const char* name;
    Vectorised vectorised;
    double (*reference)(double, double);
    std::uint64_t tolerance;
  };
  const Case cases[] = {
      {"atan2", elementwise::atan2, [](double u, double v) { return std::atan2(u, v); }, 2},
      {"hypot", elementwise::hypot, [](double u, double v) { return std::hypot(u, v); }, 1},
  };
  std::vector<double> a, b;
  arguments(a, b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(a.size());
    c.vectorised(a, b, out);
    for (std::size_t i = 0; i < a.size(); ++i) expect_close(out[i], c.reference(a[i], b[i]), c.tolerance, a[i], b[i]);
  }
}

TEST_P(Elementwise, PhaseIncrementsNearPi) {
  // The principal value stays in [−π, π]: the sign of y decides the end.
  const double pi = M_PI;
  const std::vector<double> y = {0.0, -0.0, 1e-300, -1e-300, kTrue, -kTrue, 1e-17, -1e-17};
  const std::vector<double> x(y.size(), -1.0);
  std::vector<double> out(y.size());
  elementwise::atan2(y, x, out);
  EXPECT_EQ(out[0], pi);
  EXPECT_EQ(out[1], -pi);
  for (std::size_t i = 2; i < y.size(); ++i) {
    EXPECT_LE(std::abs(out[i]), pi);
    EXPECT_EQ(std::signbit(out[i]), std::signbit(y[i]));
    EXPECT_LE(ulps(out[i], std::atan2(y[i], x[i])), 1u);
  }
}

TEST_P(Elementwise, ResultsDoNotDependOnPosition) {
  // The same arguments at every offset and in arrays of every length up to
  // nine: whole blocks and padded ends give the same bits.
  std::vector<double> a, b;
  arguments(a, b);
  a.resize(300);
  b.resize(300);
  std::vector<double> whole(a.size()), whole_h(a.size());
  elementwise::atan2(a, b, whole);
  elementwise::hypot(a, b, whole_h);
  for (std::size_t offset = 0; offset < 4; ++offset)
    for (std::size_t length = 0; length <= 9; ++length) {
      for (std::size_t start = offset; start + length <= a.size(); start += 37) {
        std::vector<double> part(length), part_h(length);
        elementwise::atan2(std::span(a).subspan(start, length), std::span(b).subspan(start, length), part);
        elementwise::hypot(std::span(a).subspan(start, length), std::span(b).subspan(start, length), part_h);
        for (std::size_t i = 0; i < length; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(part[i]), std::bit_cast<std::uint64_t>(whole[start + i]));
          ASSERT_EQ(std::bit_cast<std::uint64_t>(part_h[i]), std::bit_cast<std::uint64_t>(whole_h[start + i]));
        }
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, Elementwise, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Two" : "Widest"; });

}  // namespace
