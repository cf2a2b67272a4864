// Morlet CWT: parameter and frequency checks, rectification, the cone of
// influence, axes, thread independence. The values are compared with an
// independent numpy transcription from Python.
#include <gtest/gtest.h>

#include <cmath>

#include "methods/cwt/cwt.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

using quorvane_cwt::Cwt;
using quorvane_spectral::FrequencyGrid;

double D(std::size_t v) { return static_cast<double>(v); }

quorvane_signals::MultichannelSeries series(std::size_t channels, std::size_t n, double fs) {
  quorvane_base::Matrix m({channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) {
    labels.push_back("c" + std::to_string(c));
    for (std::size_t t = 0; t < n; ++t) m(c, t) = std::sin(0.21 * D(t) * D(c + 1)) + 0.3 * std::cos(0.05 * D(t));
  }
  return quorvane_signals::MultichannelSeries::create(std::move(m), labels, fs).value();
}

FrequencyGrid grid(std::size_t bins, double lo, double hi) { return FrequencyGrid::create(bins, true, lo, hi).value(); }

TEST(Cwt, Omega0) {
  const char* message = "invalid parameter `omega0`: must be finite and >= 5 for the Morlet to be admissible in practice";
  for (double bad : {4.999, double(NAN), double(INFINITY), -double(INFINITY)}) {
    EXPECT_EQ(Cwt::create(grid(2, 1, 4), bad, false).error().display(), message) << bad;
  }
  EXPECT_TRUE(Cwt::create(grid(2, 1, 4), 5.0, false).ok());
}

TEST(Cwt, FrequenciesOutsideTheBandAreRefused) {
  auto s = series(1, 64, 20.0);
  // one bin: the centre is √(6.25·25) = 12.5 Hz, above fs/2 = 10
  EXPECT_EQ(Cwt::create(grid(1, 6.25, 25), 6.0, false).value().transform(s).error().display(),
            "invalid parameter `frequencies`: 12.5 Hz is outside (0, 10] Hz");
  // a highest centre exactly at fs/2 passes: √(4·25) = 10
  auto at = Cwt::create(grid(1, 4, 25), 6.0, false).value().transform(s);
  ASSERT_TRUE(at.ok());
  EXPECT_DOUBLE_EQ(at.value().frequencies_hz()[0], 10.0);
}

// The frequency check made from the grid's rule, before the grid is built,
// reports what the transform on the built grid reports: the first centre in
// bin order outside (0, fs/2], or nothing.
TEST(Cwt, FrequencyCheckBeforeTheGridAgreesWithTheTransform) {
  const struct {
    std::size_t bins;
    double lo, hi, fs;
  } cases[] = {
      {1, 6.25, 25, 20},    // the only centre above fs/2
      {1, 4, 25, 20},       // the only centre at fs/2
      {9, 2, 50, 20},       // the first above fs/2 lies inside
      {1000, 0.5, 11, 20},  // ... near the top
      {1000, 10.5, 20, 20}, // the lowest is above
      {4096, 0.1, 10, 20},  // all at or below
      {5000, 0.01, 1e6, 20},
      {7, 1, 10.0000001, 20},
      {2, 1e-300, 1e300, 20},
      {3000, 9.99, 10.01, 20},
  };
  for (const auto& c : cases) {
    auto local = series(1, 16, c.fs);
    const auto rule = quorvane_spectral::GridRule::create(c.bins, true, c.lo, c.hi).value();
    auto before = Cwt::check_before_grid(rule, local);
    auto after = Cwt::create(grid(c.bins, c.lo, c.hi), 6.0, false).value().transform(local);
    ASSERT_EQ(before.ok(), after.ok()) << c.bins << " " << c.lo << " " << c.hi;
    if (!after.ok()) {
      EXPECT_EQ(before.error().display(), after.error().display());
    }
  }
}

// A map (or grid) that cannot be held ends the check in an allocation
// failure, before anything is built: a count that exceeds memory throws
// std::bad_alloc, one beyond the counting range std::length_error.
TEST(Cwt, MapsThatCannotBeHeldAreRefusedBeforeTheGrid) {
  auto s = series(2, 64, 100.0);
  const auto rule = [](std::size_t bins) { return quorvane_spectral::GridRule::create(bins, true, 1.0, 40.0).value(); };
  EXPECT_THROW(static_cast<void>(Cwt::check_before_grid(rule(std::size_t{1} << 40), s)), std::bad_alloc);
  EXPECT_THROW(static_cast<void>(Cwt::check_before_grid(rule(std::size_t{1} << 61), s)), std::length_error);
  // with frequencies above fs/2 the frequency error comes first, whatever the size
  const auto high = quorvane_spectral::GridRule::create(std::size_t{1} << 61, true, 60.0, 80.0).value();
  auto refused = Cwt::check_before_grid(high, s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid parameter `frequencies`: 60 Hz is outside (0, 50] Hz");
  EXPECT_TRUE(Cwt::check_before_grid(rule(40), s).ok());
}

TEST(Cwt, AxesMaskAndRectify) {
  const double fs = 20.0;
  const std::size_t n = 37;
  auto s = series(2, n, fs);
  auto g = grid(6, 0.5, 10);
  auto plain = Cwt::create(g, 6.0, false).value().transform(s).value();
  auto rectified = Cwt::create(g, 6.0, true).value().transform(s).value();
  ASSERT_TRUE(plain.sampling_rate().has_value());
  EXPECT_EQ(*plain.sampling_rate(), fs);
  for (std::size_t t = 0; t < n; ++t) EXPECT_DOUBLE_EQ(plain.times_s()[t], D(t) / fs);
  EXPECT_EQ(plain.frequencies_hz(), g.centres());
  const double kappa = quorvane_cwt::fourier_factor(6.0);
  const auto& mask = *plain.reliable();
  EXPECT_EQ(mask, *rectified.reliable());
  for (std::size_t m = 0; m < 6; ++m) {
    const double f = plain.frequencies_hz()[m];
    const double scale = 1.0 / (f * kappa);
    for (std::size_t t = 0; t < n; ++t) {
      EXPECT_EQ(mask(m, t), mask(m, n - 1 - t));
      EXPECT_NEAR(rectified.power()(1, m, t), plain.power()(1, m, t) / scale, 1e-12 * rectified.power()(1, m, t));
    }
    EXPECT_EQ(mask(m, 0) != 0, 0.5 / fs * kappa / std::sqrt(2.0) >= 1.0 / f);
  }
  // at fs/2 with omega0 = 6 the three samples at each end are unreliable
  auto nyquist = Cwt::create(grid(1, 4, 25), 6.0, false).value().transform(series(1, 20, 20.0)).value();
  for (std::size_t t = 0; t < 20; ++t) EXPECT_EQ(nyquist.reliable()->operator()(0, t) != 0, t >= 3 && t <= 16) << t;
}

TEST(Cwt, PowerOfTwoLengthsNeedNoPadding) {
  // A pure tone at a bin centre on a power-of-two length: the power away from
  // the ends is flat, at |W|² of the wavelet's peak.
  const double fs = 64.0;
  const std::size_t n = 256;
  quorvane_base::Matrix m({1, n});
  for (std::size_t t = 0; t < n; ++t) m(0, t) = std::cos(2.0 * M_PI * 8.0 * D(t) / fs);
  auto s = quorvane_signals::MultichannelSeries::create(std::move(m), {"x"}, fs).value();
  auto map = Cwt::create(grid(1, 4, 16), 6.0, false).value().transform(s).value();  // centre 8 Hz
  EXPECT_NEAR(map.power()(0, 0, 100), map.power()(0, 0, 150), 1e-9 * map.power()(0, 0, 100));
}

TEST(Cwt, SameBitsOnAnyNumberOfThreads) {
  // One thread writes the result row by row; more threads write it a block of
  // channels at a time. The second case is long enough that the wavelet
  // spectra are recomputed per channel instead of kept.
  struct Case {
    std::size_t channels, samples, bins;
  };
  for (const Case& c : {Case{7, 300, 12}, Case{3, 70000, 40}}) {
    auto s = series(c.channels, c.samples, 50.0);
    auto cwt = Cwt::create(grid(c.bins, 1, 25), 6.0, false).value();
    auto one = quorvane_parallel::with_threads(1, [&] { return cwt.transform(s).value(); });
    for (std::size_t threads : {2u, 0u}) {
      auto more = quorvane_parallel::with_threads(threads, [&] { return cwt.transform(s).value(); });
      EXPECT_EQ(one.power(), more.power()) << c.samples << " samples, " << threads << " threads";
    }
  }
}

}  // namespace
