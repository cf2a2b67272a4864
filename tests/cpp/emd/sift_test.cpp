/*
 * Checks the empirical mode decomposition from the bottom up. It starts with extrema detection on
 * plateaus and ends, the mirroring of extrema into boundary knots, and cubic splines compared
 * against a fixture file. It then runs whole decompositions that must sum back to their input,
 * honour IMF limits and stop rules, and end on rounding noise. Two tests switch
 * kernels::force_portable to compare the wide and the portable code paths, and both set it back to
 * false because the switch is shared by every later test. The Sifter tests call check before
 * reading mean() and compare hand-written sifting loops with decompose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "methods/emd/boundary.hpp"
#include "methods/emd/directions.hpp"
#include "methods/emd/extrema.hpp"
#include "methods/emd/kernels.hpp"
#include "methods/emd/sift.hpp"
#include "methods/emd/spline.hpp"

using namespace quorvane_emd;
using Idx = std::vector<std::size_t>;

namespace {

// Shorthand cast of a sample index to double for the sine and parabola formulas below.
double D(std::size_t v) { return static_cast<double>(v); }

// A single one-component direction, passed as the direction set whenever a signal has one column
// (k = 1).
const Directions kUnit{{1.0}};

// Deterministic signal sampled at 250 Hz: a 40 Hz tone, a 5 Hz tone of amplitude 2 with a 0.3 rad
// phase, and the slow trend 0.2·t. This mix is what lets the decompositions below expect at least
// two IMFs plus a trend residue.
std::vector<double> tones(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = D(i) / 250.0;
    x[i] = std::sin(2 * M_PI * 40.0 * t) + 2.0 * std::sin(2 * M_PI * 5.0 * t + 0.3) + 0.2 * t;
  }
  return x;
}

// Takes the worst absolute mismatch between the input and the residue plus all IMFs, sample by
// sample, and divides it by the input's peak magnitude. For example, a peak of 3 and a worst
// mismatch of 3e-12 give 1e-12. An all-zero input would make scale zero, so it is only called on
// signals with nonzero samples.
double max_rel_sum_error(const sift::SiftResult& r, const std::vector<double>& x) {
  double scale = 0, err = 0;
  for (double v : x) scale = std::max(scale, std::fabs(v));
  for (std::size_t e = 0; e < x.size(); ++e) {
    double s = r.residue[e];
    for (const auto& imf : r.imfs) s += imf[e];
    err = std::max(err, std::fabs(s - x[e]));
  }
  return err / scale;
}

}  // namespace

// A plateau inside the signal counts as one extremum at its middle sample, rounded down: samples
// 10..13 give 11, and 10..12 also give 11. Plateaus touching either end, a two-sample signal and a
// constant signal give no extrema at all.
TEST(Extrema, PlateausAndEnds) {
  struct Case {
    std::vector<double> v;
    Idx minima, maxima;
  };
  std::vector<Case> cases;
  {
    std::vector<double> v(20, 0.0);
    for (std::size_t i = 10; i < 14; ++i) v[i] = 1.0;  // 4 equal samples from 10
    cases.push_back({v, {}, {11}});
    std::vector<double> w(20, 0.0);
    for (std::size_t i = 10; i < 13; ++i) w[i] = -1.0;  // 3 equal samples from 10
    cases.push_back({w, {11}, {}});
  }
  cases.push_back({{5, 5, 5, 1, 2, 1, 3, 3}, {3, 5}, {4}});  // plateaus at both ends are not extrema
  cases.push_back({{0, 1}, {}, {}});
  cases.push_back({{2, 2, 2, 2}, {}, {}});
  cases.push_back({{0, 2, -1, 3, -2, 1, 0}, {2, 4}, {1, 3, 5}});
  for (const auto& c : cases) {
    auto p = extrema::local_peaks(c.v);
    EXPECT_EQ(Idx(p.minima.begin(), p.minima.end()), c.minima);
    EXPECT_EQ(Idx(p.maxima.begin(), p.maxima.end()), c.maxima);
  }
}

// A run of zeros between opposite signs counts as one crossing. In {1, 0, 0, -1, 0, 2}, the step 1
// to -1 through two zeros and the step -1 to 2 through one zero give 2. Each direct sign change in
// {1, -1, 2, -2} counts, giving 3.
TEST(Extrema, ZeroCrossingsCountSignChangesAndZeroRuns) {
  EXPECT_EQ(extrema::zero_crossings(std::vector<double>{1, -1, 2, -2}), 3u);
  EXPECT_EQ(extrema::zero_crossings(std::vector<double>{1, 0, 0, -1, 0, 2}), 2u);
  EXPECT_EQ(extrema::zero_crossings(std::vector<double>{1, 2, 3}), 0u);
}

// Each case lists the sample indices and positions of the lower (minima) and upper (maxima) knots
// after mirroring. Extrema are reflected about the outermost extremum, or about the end sample
// when the case name says so. In the first case the first maximum sits at 1, so minima at 2 and 4
// reappear at 0 and -2, and maxima at 3 and 5 at -1 and -3. At the right end, the last maximum at
// 5 sends minima 4 and 2 to 6 and 8.
TEST(Boundary, EveryMirroringBranch) {
  struct Case {
    const char* what;
    std::vector<double> v;
    Idx lower_idx;
    std::vector<double> lower_pos;
    Idx upper_idx;
    std::vector<double> upper_pos;
  };
  const std::vector<Case> cases = {
      {"first max above next min; last max above last min",
       {0, 2, -1, 3, -2, 1, 0},
       {4, 2, 2, 4, 4, 2}, {-2, 0, 2, 4, 6, 8},
       {5, 3, 1, 3, 5, 3, 1}, {-3, -1, 1, 3, 5, 7, 9}},
      {"first max, start below next min",
       {-3, 2, -1, 3, -2, 1, 0},
       {2, 0, 2, 4, 4, 2}, {-2, 0, 2, 4, 6, 8},
       {3, 1, 1, 3, 5, 3, 1}, {-3, -1, 1, 3, 5, 7, 9}},
      {"first min below next max; last min below last max",
       {0, -2, 1, -3, 2, -1, 0},
       {5, 3, 1, 3, 5, 3, 1}, {-3, -1, 1, 3, 5, 7, 9},
       {4, 2, 2, 4, 4, 2}, {-2, 0, 2, 4, 6, 8}},
      {"first min, start below it",
       {3, -2, 1, -3, 2, -1, 0},
       {3, 1, 1, 3, 5, 3, 1}, {-3, -1, 1, 3, 5, 7, 9},
       {2, 0, 2, 4, 4, 2}, {-2, 0, 2, 4, 6, 8}},
      {"last min, end above last max",
       {0, -2, 1, -3, 2, -1, 3},
       {5, 3, 1, 3, 5, 5, 3}, {-3, -1, 1, 3, 5, 7, 9},
       {4, 2, 2, 4, 6, 4}, {-2, 0, 2, 4, 6, 8}},
      {"last max, end below last min",
       {0, 2, -1, 3, -2, 1, -3},
       {4, 2, 2, 4, 6, 4}, {-2, 0, 2, 4, 6, 8},
       {5, 3, 1, 3, 5, 5, 3}, {-3, -1, 1, 3, 5, 7, 9}},
      {"left reach moves the centre to the first sample",
       {1, 1.5, 2, 2.5, 3, 4, 0, 3, 0, 3, 0, 3, 0, 3, 0.5},
       {8, 6, 6, 8, 10, 12, 12, 10}, {-8, -6, 6, 8, 10, 12, 14, 16},
       {7, 5, 5, 7, 9, 11, 13, 11, 9}, {-7, -5, 5, 7, 9, 11, 13, 15, 17}},
      {"right reach moves the centre to the last sample",
       {0.5, 3, 0, 3, 0, 3, 0, 3, 0, 4, 3, 2.5, 2, 1.5, 1},
       {4, 2, 2, 4, 6, 8, 8, 6}, {-2, 0, 2, 4, 6, 8, 20, 22},
       {5, 3, 1, 3, 5, 7, 9, 9, 7}, {-3, -1, 1, 3, 5, 7, 9, 19, 21}},
      {"three extrema: a parabola envelope",
       {1, 3, -1, 2, 1.5},
       {2, 2, 2}, {0, 2, 4},
       {3, 1, 3, 1}, {-1, 1, 3, 5}},
  };
  // ASSERT_TRUE aborts the whole test at the first case that cannot be mirrored, so later cases go
  // unchecked after such a failure.
  for (const auto& c : cases) {
    auto peaks = extrema::local_peaks(c.v);
    boundary::Knots lower, upper;
    ASSERT_TRUE(boundary::mirror(peaks, c.v, lower, upper)) << c.what;
    EXPECT_EQ(lower.indices, c.lower_idx) << c.what;
    EXPECT_EQ(lower.positions, c.lower_pos) << c.what;
    EXPECT_EQ(upper.indices, c.upper_idx) << c.what;
    EXPECT_EQ(upper.positions, c.upper_pos) << c.what;
  }
}

// Knot positions that are not strictly increasing give no knots, wherever the
// pair out of order lies (extrema lists that are not ascending), on the wide
// and on the portable kernels.
TEST(Boundary, KnotsOutOfOrderGiveNoKnots) {
  // A period-5 sine over 80 samples has about 16 maxima and 16 minima, enough for the ASSERT_GE of
  // at least 10 below.
  std::vector<double> v(80);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(2 * M_PI * (D(i) + 0.3) / 5.0);
  const extrema::Peaks peaks = extrema::local_peaks(v);
  boundary::Knots lower, upper;
  // Both kernel paths are run. force_portable is global, so it is reset to false after the loop.
  for (bool portable : {false, true}) {
    kernels::force_portable(portable);
    ASSERT_TRUE(boundary::mirror(peaks, v, lower, upper));
    for (bool maxima : {true, false}) {
      const std::size_t count = maxima ? peaks.maxima.size() : peaks.minima.size();
      ASSERT_GE(count, 10u);
      // The swapped pair is always interior, with at least three entries before it and three after
      // it. For each such pair, mirror must reject the peaks.
      for (std::size_t p = 3; p + 4 < count; ++p) {
        // A fresh copy for each p, so exactly one pair is out of order at a time.
        extrema::Peaks swapped = peaks;
        auto& list = maxima ? swapped.maxima : swapped.minima;
        std::swap(list[p], list[p + 1]);
        EXPECT_FALSE(boundary::mirror(swapped, v, lower, upper)) << (maxima ? "maxima " : "minima ") << p;
      }
    }
  }
  kernels::force_portable(false);
}

TEST(Boundary, NoKnotsWhenAnEndCannotBeMirrored) {
  boundary::Knots lower, upper;
  std::vector<double> one_max_one_min{1, 3, -1, 0};  // no second maximum to mirror
  EXPECT_FALSE(boundary::mirror(extrema::local_peaks(one_max_one_min), one_max_one_min, lower, upper));
  std::vector<double> only_max{0, 1, 0};
  EXPECT_FALSE(boundary::mirror(extrema::local_peaks(only_max), only_max, lower, upper));
}

// The fixture is a stream of records: the word case, then m knots, k columns and n outputs, then m
// positions, m·k values and n·k expected outputs, all separated by whitespace. Every output must
// lie within 1e-12 of the largest expected magnitude, and exactly five records must be read.
TEST(Spline, MatchesScipyCubicSpline) {
  std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/emd/spline_fixture.txt");
  ASSERT_TRUE(in.good());
  std::string word;
  int cases = 0;
  // Stops once no further word can be read, which is how the end of the fixture is detected.
  while (in >> word) {
    ASSERT_EQ(word, "case");
    std::size_t m, k, n;
    in >> m >> k >> n;
    std::vector<double> pos(m), values(m * k), expected(n * k);
    for (auto& v : pos) in >> v;
    for (auto& v : values) in >> v;
    for (auto& v : expected) in >> v;
    auto got = spline::interpolate(pos, values, k, n);
    double scale = 0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    for (std::size_t e = 0; e < n * k; ++e)
      EXPECT_NEAR(got[e], expected[e], 1e-12 * scale) << "case " << cases << " element " << e;
    ++cases;
  }
  EXPECT_EQ(cases, 5);
}

// Interpolates a six-knot spline, then a three-knot spline with the same workspace, then the
// six-knot one again. The last result must equal the first bit for bit, so nothing left in the
// workspace by a larger or smaller problem may change a later call.
TEST(Spline, ReusedWorkspaceGivesTheSameValues) {
  spline::Workspace ws;
  std::vector<double> out_a(30), out_b(30);
  std::vector<double> p1{-2, 1, 5, 9, 14, 31}, y1{1, 0, 2, -1, 0.5, 3};
  std::vector<double> p2{0, 10, 29}, y2{1, 2, 0};
  spline::interpolate(p1, y1, 1, 30, ws, out_a);
  spline::interpolate(p2, y2, 1, 30, ws, out_b);
  spline::interpolate(p1, y1, 1, 30, ws, out_b);
  EXPECT_EQ(out_a, out_b);
}

// None of these signals has an interior extremum: a constant, all zeros, and a two-sample signal.
// decompose must therefore return no IMF and the input itself as the residue.
TEST(Sift, DegenerateSignalsGiveNoImfs) {
  for (const std::vector<double>& x : {std::vector<double>(50, 3.0), std::vector<double>(50, 0.0),
                                       std::vector<double>{1.0, -1.0}}) {
    auto r = sift::decompose(x, x.size(), 1, kUnit, StopRule::rilling(0.05, 0.5, 0.05), std::nullopt);
    EXPECT_TRUE(r.imfs.empty());
    EXPECT_EQ(r.residue, x);
  }
}

// Under each of the three stop rules, the tones signal must give at least two IMFs, and those IMFs
// plus the residue must reproduce the input to within 1e-10 of its peak.
TEST(Sift, ModesSumBackToTheInput) {
  auto x = tones(1000);
  for (const StopRule& rule : {StopRule::rilling(0.05, 0.5, 0.05), StopRule::s_number(2), StopRule::fixed(10)}) {
    auto r = sift::decompose(x, x.size(), 1, kUnit, rule, std::nullopt);
    EXPECT_GE(r.imfs.size(), 2u);
    EXPECT_LT(max_rel_sum_error(r, x), 1e-10);
  }
}

// An IMF limit of 2 stops after exactly two IMFs, and the residue keeps the rest, so the sum still
// matches the input.
TEST(Sift, MaximumNumberOfImfs) {
  auto x = tones(600);
  auto r = sift::decompose(x, x.size(), 1, kUnit, StopRule::rilling(0.05, 0.5, 0.05), 2);
  EXPECT_EQ(r.imfs.size(), 2u);
  EXPECT_LT(max_rel_sum_error(r, x), 1e-10);
}

// Rebuilds the fixed rule by hand: ten rounds of check, after which mean() gives the envelope mean
// that is subtracted from h. The result must equal decompose's first IMF under StopRule::fixed(10)
// exactly.
TEST(Sift, FixedRulePerformsExactlyThatManySiftings) {
  auto x = tones(400);
  // Sift the first IMF by hand, ten times.
  sift::Sifter sifter(x.size(), 1, kUnit);
  StopState state{StopRule::rilling(1e9, 1e9, 1e9), 0, 0};  // the rule only matters for the flag
  std::vector<double> h = x;
  for (int s = 0; s < 10; ++s) {
    sifter.check(state, h);
    auto mean = sifter.mean();
    for (std::size_t e = 0; e < h.size(); ++e) h[e] -= mean[e];
  }
  // An IMF limit of 1 keeps only the first IMF, which is the one compared.
  auto r = sift::decompose(x, x.size(), 1, kUnit, StopRule::fixed(10), 1);
  ASSERT_EQ(r.imfs.size(), 1u);
  EXPECT_EQ(r.imfs[0], h);
  // More than 1000 siftings are never performed.
  auto capped = sift::decompose(x, x.size(), 1, kUnit, StopRule::fixed(5000), 1);
  auto thousand = sift::decompose(x, x.size(), 1, kUnit, StopRule::fixed(1000), 1);
  EXPECT_EQ(capped.imfs[0], thousand.imfs[0]);
}

// A sine with 5.3 cycles over 200 samples is accepted under S = 1 as the first IMF bit for bit, so
// no envelope mean was ever subtracted from it.
TEST(Sift, SNumberOneCanAcceptTheResidueWithoutSifting) {
  std::vector<double> x(200);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * M_PI * 5.3 * D(i) / 200.0 + 0.1);
  auto r = sift::decompose(x, x.size(), 1, kUnit, StopRule::s_number(1), 1);
  ASSERT_EQ(r.imfs.size(), 1u);
  EXPECT_EQ(r.imfs[0], x);
}

// interpolate_pair fills two outputs from two knot sets in one call, each set with its own
// workspace. Each output must equal the single spline from interpolate bit for bit, for knot
// counts of six and five, three and seven, and four and three.
TEST(Spline, PairGivesTheValuesOfSeparateSplines) {
  struct Knots {
    std::vector<double> t, y;
  };
  const std::vector<std::pair<Knots, Knots>> cases = {
      {{{-3, 1, 4, 8, 13, 20}, {1, -1, 2, 0.5, -2, 1}}, {{-1, 2, 6, 11, 22}, {0, 3, -1, 2, 1}}},
      {{{0, 7, 19}, {1, 2, 0}}, {{-2, 3, 9, 12, 15, 18, 21}, {2, -1, 0, 4, 1, 0, 2}}},
      {{{-4, -1, 2, 5}, {0, 1, 0, 1}}, {{-5, 0, 10}, {1, 1, 3}}},
  };
  for (const auto& [a, b] : cases) {
    spline::Workspace wa, wb;
    std::vector<double> pa(20), pb(20);
    spline::interpolate_pair(a.t, a.y, b.t, b.y, 20, wa, wb, pa, pb);
    EXPECT_EQ(pa, spline::interpolate(a.t, a.y, 1, 20));
    EXPECT_EQ(pb, spline::interpolate(b.t, b.y, 1, 20));
  }
}

// The fused step of the fixed rule gives the bits of a check followed by the
// subtraction of its mean, step after step, including signals with signed
// zeros and too few extrema.
TEST(Sift, FusedStepEqualsCheckThenSubtraction) {
  // The signals are two tone lengths and a short signal with signed zeros. A 40-sample parabola i²
  // - 3i is added below; it has only a minimum plateau at samples 1 and 2 and no maximum, so it
  // has too few extrema to sift.
  std::vector<std::vector<double>> signals{tones(300), tones(57), {0.0, -0.0, 1.0, -0.0, 0.0, 2.0, 0.0}};
  std::vector<double> few(40);
  for (std::size_t i = 0; i < few.size(); ++i) few[i] = D(i) * D(i) - 3.0 * D(i);
  signals.push_back(few);
  // Sifter a runs check and subtracts mean() by hand, while Sifter b runs the fused sift_once.
  // sift_once returns true when it sifted, the opposite of check's stop flag. After each step the
  // two candidates must match in sign bits and in every byte, so -0.0 against 0.0 counts as a
  // difference.
  for (const auto& x : signals) {
    sift::Sifter a(x.size(), 1, kUnit), b(x.size(), 1, kUnit);
    std::vector<double> ha = x, hb = x;
    StopState state{StopRule::fixed(1000), 0, 0};
    for (int step = 0; step < 12; ++step) {
      const bool stopped = a.check(state, ha);
      const bool fused = b.sift_once(hb);
      ASSERT_EQ(stopped, !fused) << "step " << step;
      if (stopped) break;
      auto mean = a.mean();
      for (std::size_t e = 0; e < ha.size(); ++e) ha[e] -= mean[e];
      for (std::size_t e = 0; e < ha.size(); ++e)
        ASSERT_EQ(std::signbit(ha[e]), std::signbit(hb[e])) << "step " << step << " sample " << e;
      ASSERT_EQ(0, std::memcmp(ha.data(), hb.data(), ha.size() * sizeof(double))) << "step " << step;
    }
  }
}

// A residue that has become an offset (or a slow trend) carrying rounding
// wiggles keeps enough extrema and stays far above the residue threshold, yet
// every IMF taken from it is rounding noise again. Extraction ends after the
// first IMF of rounding size (within 100 ε of the largest magnitude, column by
// column), which is kept; every IMF before it carries a real oscillation. Tones
// far below another column's offset are no rounding noise of their own column
// and are extracted.
TEST(Sift, ExtractionEndsAfterAnImfOfRoundingNoise) {
  const double eps = std::numeric_limits<double>::epsilon();
  struct Case {
    const char* name;
    std::size_t n, k;
    std::vector<double> x;     // n × k row-major
    bool ends_on_rounding;     // under every rule
  };
  auto wiggle = [](std::size_t i) { return std::sin(0.37 * D(i) * D(i)); };  // noise-like, deterministic
  std::vector<Case> cases;
  {
    Case c{"tone on an offset", 1200, 1, {}, true};
    for (std::size_t i = 0; i < c.n; ++i) c.x.push_back(100.0 + std::sin(2 * M_PI * D(i) / 25.0));
    cases.push_back(c);
    // Noise of 1e-11 on an offset of 1 lies far above 100 ε of 1, about 2.2e-14. Its IMFs are
    // therefore not of rounding size, and the last one is not required to be.
    Case d{"noise on an offset", 500, 1, {}, false};
    for (std::size_t i = 0; i < d.n; ++i) d.x.push_back(1.0 + 1e-11 * wiggle(i));
    cases.push_back(d);
    Case e{"three offsets with noise", 400, 3, {}, true};
    for (std::size_t i = 0; i < e.n; ++i)
      for (std::size_t col = 0; col < 3; ++col) e.x.push_back(D(col + 1) + 1e-11 * wiggle(3 * i + col));
    cases.push_back(e);
    // Column 0 is the constant 1e6, and columns 1 and 2 carry tones of about 1e-9. Those tones
    // would fall below 100 ε of 1e6 (about 2.2e-8), but each is measured against its own column's
    // peak, so they count as real oscillations.
    Case f{"tones 1e-15 below the offset of another column", 600, 3, {}, false};
    for (std::size_t i = 0; i < f.n; ++i) {
      f.x.push_back(1e6);
      f.x.push_back(1e-9 * (std::sin(2 * M_PI * D(i) / 9.0) + std::sin(2 * M_PI * D(i) / 70.0)));
      f.x.push_back(1e-9 * std::sin(2 * M_PI * D(i) / 23.0 + 1.0));
    }
    cases.push_back(f);
  }
  const StopRule rules[] = {StopRule::rilling(0.05, 0.5, 0.05), StopRule::s_number(2), StopRule::fixed(10)};
  for (const Case& c : cases) {
    // Columns beyond one get 16 directions from directions::directions, while a single column uses
    // kUnit.
    const Directions dirs = c.k == 1 ? kUnit : directions::directions(16, c.k);
    // Samples are row-major, so e % k is the column. largest holds each column's peak magnitude,
    // and rounding_size accepts an IMF only if every sample stays within 100 ε of its own column's
    // peak.
    std::vector<double> largest(c.k, 0.0);
    for (std::size_t e = 0; e < c.x.size(); ++e) largest[e % c.k] = std::max(largest[e % c.k], std::fabs(c.x[e]));
    auto rounding_size = [&](const std::vector<double>& imf) {
      for (std::size_t e = 0; e < imf.size(); ++e)
        if (std::fabs(imf[e]) > 100 * eps * largest[e % c.k]) return false;
      return true;
    };
    for (const StopRule& rule : rules) {
      auto res = sift::decompose(c.x, c.n, c.k, dirs, rule, std::nullopt);
      // The variant index of the stop rule labels any failure with the rule that produced it.
      SCOPED_TRACE(std::string(c.name) + ", rule " + std::to_string(rule.rule.index()));
      ASSERT_GE(res.imfs.size(), 2u);
      EXPECT_LE(res.imfs.size(), 20u);
      if (c.ends_on_rounding) {
        EXPECT_TRUE(rounding_size(res.imfs.back()));
      }
      for (std::size_t j = 0; j + 1 < res.imfs.size(); ++j) EXPECT_FALSE(rounding_size(res.imfs[j])) << j;
      // The sum must hold to 1e-15 of the peak, tighter than the 1e-10 used for the tones signal.
      EXPECT_LT(max_rel_sum_error(res, c.x), 1e-15);
    }
  }
  // The tone is the first IMF; the offset with its rounding is the residue.
  auto res = sift::decompose(cases[0].x, 1200, 1, kUnit, StopRule::rilling(0.05, 0.5, 0.05), std::nullopt);
  ASSERT_EQ(res.imfs.size(), 2u);
  for (std::size_t i = 0; i < 1200; ++i) {
    // The tone must come back within 1e-12 of the pure sine, and the residue within 1e-12 of the
    // offset 100.
    EXPECT_NEAR(res.imfs[0][i], std::sin(2 * M_PI * D(i) / 25.0), 1e-12);
    EXPECT_NEAR(res.residue[i], 100.0, 1e-12);
  }
}

// Two signals sifted side by side give exactly the results of sifting each
// alone, also when one of them ends long before the other or has no IMF.
// An extraction is given up (to be done again rescaled) only without an IMF
// limit, only where some column holding more than zeros has a rounding level
// that underflows to zero, and only once the sifting work reaches
// kSubnormalWork: (siftings + 1) · n · k · directions per IMF, whatever the
// number of IMFs.
TEST(Sift, ExtractionIsGivenUpOnlyAfterTheSubnormalWork) {
  // 1e-320 lies below the smallest normal double, so tiny is sub-normal. mixed interleaves normal
  // and tiny as two row-major columns.
  const std::size_t n = 64;
  std::vector<double> tiny(n), normal(n), mixed(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    tiny[i] = 1e-320 * std::sin(0.37 * D(i) * D(i));
    normal[i] = std::sin(0.37 * D(i) * D(i));
    mixed[2 * i] = normal[i];
    mixed[2 * i + 1] = tiny[i];
  }
  struct Case {
    const char* name;
    std::vector<double> x;
    std::size_t k;
    std::optional<std::size_t> max_imfs;
    double floor;
    bool gives_up;
  };
  const Case cases[] = {
      {"sub-normal", tiny, 1, std::nullopt, 0.0, true},
      {"a sub-normal column beside a normal one", mixed, 2, std::nullopt, 0.0, true},
      {"an IMF limit", tiny, 1, 1000000, 0.0, false},
      {"normal", normal, 1, std::nullopt, 0.0, false},
      {"zeros", std::vector<double>(n, 0.0), 1, std::nullopt, 0.0, false},
      {"rescaled, with a floor", tiny, 1, std::nullopt, 1e-300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Split over many IMFs, one step (a check or sifting over all samples
    // and columns along one direction) short of the work...
    sift::ExtractionEnd end(c.x, n, c.k, c.max_imfs, c.floor);
    // left is the remaining budget in steps: kSubnormalWork divided by n·k, where one step is one
    // pass over all samples and columns along one direction.
    std::size_t left = static_cast<std::size_t>(sift::kSubnormalWork) / (n * c.k);
    EXPECT_FALSE(end.gives_up());
    // Each sifted(1000, 3) call adds (1000 + 1)·3 = 3003 steps. The loop ends with between 2 and
    // 3004 steps left, so the last two calls can land exactly on the budget.
    for (; left > 3003 + 1; left -= 3003) end.sifted(1000, 3);  // 1000 siftings along 3 directions
    // Adds (left - 2 + 1)·1 = left - 1 steps, one short of the budget.
    end.sifted(left - 2, 1);
    EXPECT_FALSE(end.gives_up());
    // ... and at it.
    end.sifted(0, 1);
    EXPECT_EQ(end.gives_up(), c.gives_up);
  }
}

// same compares IMF counts, residue sizes and every byte of each IMF and of the residue, so
// side-by-side results must be identical, not merely close.
TEST(Sift, SideBySideEqualsSeparate) {
  auto same = [](const sift::SiftResult& a, const sift::SiftResult& b) {
    if (a.imfs.size() != b.imfs.size() || a.residue.size() != b.residue.size()) return false;
    for (std::size_t j = 0; j < a.imfs.size(); ++j)
      if (std::memcmp(a.imfs[j].data(), b.imfs[j].data(), a.imfs[j].size() * sizeof(double)) != 0) return false;
    return std::memcmp(a.residue.data(), b.residue.data(), a.residue.size() * sizeof(double)) == 0;
  };
  const std::size_t n = 400;
  std::vector<double> chirp(n), constant(n, 2.5), parabola(n), offset_tone(n);
  for (std::size_t i = 0; i < n; ++i) {
    chirp[i] = std::sin(0.0005 * D(i) * D(i)) + 0.3 * std::sin(1.7 * D(i));
    parabola[i] = D(i) * D(i);
    // Ends after an IMF of rounding noise.
    offset_tone[i] = 100.0 + std::sin(2 * M_PI * D(i) / 25.0);
  }
  // The constant signal gives no IMF, and offset_tone ends early on rounding noise, so the lanes
  // of one group finish after different numbers of IMFs.
  const std::vector<std::vector<double>> signals{tones(n), chirp, constant, parabola, offset_tone};
  for (std::size_t a = 0; a < signals.size(); ++a)
    for (std::size_t b = 0; b < signals.size(); ++b)
      for (std::optional<std::size_t> max_imfs : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
        // Pairs with a == b use 3 siftings and all others 10. The group holds b twice and a
        // neighbouring signal third. Sizes 2 to 4 are each run with no IMF limit and with a limit
        // of 1, and every lane is compared with decomposing its signal alone.
        const StopRule::Fixed rule{a == b ? 3u : 10u};
        const std::span<const double> group[] = {signals[a], signals[b], signals[(a + 1) % signals.size()],
                                                  signals[b]};
        for (std::size_t size : {2u, 3u, 4u}) {
          auto all = sift::decompose_side_by_side(std::span(group, size), rule, max_imfs);
          ASSERT_EQ(all.size(), size);
          for (std::size_t i = 0; i < size; ++i) {
            const std::vector<double> x(group[i].begin(), group[i].end());
            EXPECT_TRUE(same(all[i], sift::decompose(x, n, 1, kUnit, StopRule{rule}, max_imfs))) << a << b << i;
          }
        }
      }
}

// The wide and the portable extrema scans agree on every kind of signal:
// without equal neighbours, with plateaus, signed zeros, infinities and NaN,
// and at every length around the vector and word sizes.
TEST(Extrema, WideAndPortableScansAgree) {
  // A fixed-seed linear congruential generator, so every run draws the same samples. Its upper
  // state bits are scaled into [0, 1).
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1.0};
  for (std::size_t n = 2; n <= 140; ++n) {
    // Kind 0 draws plain random values. Kind 1 repeats the previous sample about 20% of the time,
    // making plateaus. Kind 2 swaps about 5% of samples for ±0, ±infinity, NaN or 1. Kind 3 rounds
    // 4·v into the integers -2..2, giving many equal neighbours.
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<double> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        v[i] = next() - 0.5;
        if (kind == 1 && next() < 0.2 && i > 0) v[i] = v[i - 1];
        if (kind == 2 && next() < 0.05) v[i] = specials[static_cast<std::size_t>(next() * 6) % 6];
        if (kind == 3) v[i] = std::round(v[i] * 4.0);
      }
      // Scans once with the portable path forced on, then again on the selected path.
      // force_portable(false) stays in effect for later tests.
      kernels::force_portable(true);
      const auto portable = extrema::local_peaks(v);
      kernels::force_portable(false);
      const auto selected = extrema::local_peaks(v);
      EXPECT_EQ(Idx(portable.maxima.begin(), portable.maxima.end()),
                Idx(selected.maxima.begin(), selected.maxima.end()))
          << "n " << n << " kind " << kind;
      EXPECT_EQ(Idx(portable.minima.begin(), portable.minima.end()),
                Idx(selected.minima.begin(), selected.minima.end()))
          << "n " << n << " kind " << kind;
    }
  }
}
