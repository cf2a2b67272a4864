/*
 * Tests the Emd and Memd decomposers from parameter checks to finished decompositions. Synthetic
 * tones go through decompose, and the result is checked for sum-back accuracy, mode order,
 * per-channel centre frequencies and alignment flags. Other tests cover the order of validation
 * messages, the unit direction sets MEMD projects onto, equal bits under one or four threads, zero
 * padding of channels with fewer IMFs, the warning sent through the log receiver and failures on
 * oversized direction counts. The helpers here build labelled series and measure reconstruction
 * error relative to the input's peak.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "domain/base/log.hpp"
#include "methods/emd/decomposers.hpp"
#include "methods/emd/directions.hpp"
#include "methods/emd/layout.hpp"

using namespace quorvane_emd;
using quorvane_base::Matrix;
using quorvane_signals::MultichannelSeries;

namespace {

// Shortens the size_t to double conversions used throughout the signal formulas.
double D(std::size_t v) { return static_cast<double>(v); }

// Labels "ch0", "ch1", …; the padding test compares the decomposition's labels against this same
// list.
std::vector<std::string> default_labels(std::size_t c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c; ++i) out.push_back("ch" + std::to_string(i));
  return out;
}

// The tests give valid matrices and rates, so value() just unwraps the created series.
MultichannelSeries make_series(const Matrix& m, double fs) {
  return MultichannelSeries::create(m, default_labels(m.dim(0)), fs).value();
}

// Channel c: tones at 40 and 5 Hz with channel-dependent phases, plus a trend.
Matrix tone_matrix(std::size_t channels, std::size_t n, double fs) {
  Matrix m({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      double t = D(i) / fs;
      // The trend term 0.1·c·t is zero on channel 0, so only later channels drift; at fs = 250 and
      // i = 500, t = 2 s and channel 2 gains 0.4.
      m(c, i) = std::sin(2 * M_PI * 40.0 * t + 0.2 * D(c)) + 2.0 * std::sin(2 * M_PI * 5.0 * t + 0.5 * D(c)) +
                0.1 * D(c) * t;
    }
  return m;
}

// Reports the worst absolute gap between the sum of the modes and the input, over all channels and
// samples, divided by the largest input magnitude; modes are indexed (mode, channel, sample).
double max_rel_sum_error(const quorvane_decomposition::Decomposition& d, const Matrix& x) {
  double scale = 0, err = 0;
  for (std::size_t c = 0; c < x.dim(0); ++c)
    for (std::size_t i = 0; i < x.dim(1); ++i) {
      scale = std::max(scale, std::fabs(x(c, i)));
      double s = 0;
      for (std::size_t k = 0; k < d.n_modes(); ++k) s += d.modes()(k, c, i);
      err = std::max(err, std::fabs(s - x(c, i)));
    }
  return err / scale;
}

// A Rilling rule shared by most tests; its three thresholds pass the finite and positive check.
const StopRule kRilling = StopRule::rilling(0.05, 0.5, 0.05);

}  // namespace

// Each case should fail on its first failing check. The first case also has max_imfs 0, yet the
// stop message wins, so stop is validated before max_imfs.
TEST(Validate, ChecksInOrder) {
  struct Case {
    StopRule stop;
    std::optional<std::size_t> max_imfs;
    std::string message;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {StopRule::rilling(0.05, 0.0, 0.05), 0, "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {StopRule::rilling(nan, 0.5, 0.05), 1, "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {StopRule::rilling(0.05, 0.5, INFINITY), 1, "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {StopRule::rilling(0.05, 0.5, -1), 1, "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {StopRule::s_number(0), 0, "invalid parameter `stop`: the count must be at least 1"},
      {StopRule::fixed(0), std::nullopt, "invalid parameter `stop`: the count must be at least 1"},
      {StopRule::fixed(10), 0, "invalid parameter `max_imfs`: must be at least 1"},
  };
  for (const auto& c : cases) {
    auto e = Emd::create(c.stop, c.max_imfs);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display(), c.message);
  }
  // A count of 1 is the smallest accepted, and an absent max_imfs passes.
  EXPECT_TRUE(Emd::create(StopRule::s_number(1), std::nullopt).ok());
  // 5 directions are refused and 6 accepted; with both stop and the direction count invalid, the
  // stop message comes first.
  EXPECT_EQ(Memd::create(kRilling, std::nullopt, 5).error().display(),
            "invalid parameter `num_directions`: must be at least 6");
  EXPECT_EQ(Memd::create(StopRule::fixed(0), std::nullopt, 5).error().display(),
            "invalid parameter `stop`: the count must be at least 1");
  EXPECT_TRUE(Memd::create(kRilling, std::nullopt, 6).ok());
}

// Emd marks its modes as unaligned across channels and Memd as aligned; the same flag then shows
// on the decompositions they produce.
TEST(Descriptors, NamesAndAlignment) {
  auto emd = Emd::create(kRilling, std::nullopt).value();
  auto memd = Memd::create(kRilling, std::nullopt, 64).value();
  EXPECT_EQ(emd.descriptor().name, "emd");
  EXPECT_FALSE(emd.descriptor().aligned_across_channels);
  EXPECT_EQ(memd.descriptor().name, "memd");
  EXPECT_TRUE(memd.descriptor().aligned_across_channels);
  EXPECT_EQ(memd.descriptor().version, "0.2.0");
}

TEST(Directions, UnitVectors) {
  // With one channel the set is the single vector {1.0}, whatever count is asked for.
  EXPECT_EQ(directions::directions(64, 1), (Directions{{1.0}}));
  // For 3, 4 and 7 channels exactly the requested count of vectors comes back, each of length k
  // and unit norm to 1e-12.
  for (std::size_t k : {3u, 4u, 7u}) {
    auto dirs = directions::directions(32, k);
    ASSERT_EQ(dirs.size(), 32u);
    for (const auto& d : dirs) {
      ASSERT_EQ(d.size(), k);
      double s = 0;
      for (double v : d) s += v * v;
      EXPECT_NEAR(s, 1.0, 1e-12);
    }
  }
  EXPECT_DOUBLE_EQ(directions::radical_inverse(6, 2), 0.375);  // 110 in base 2 -> 0.011
  EXPECT_DOUBLE_EQ(directions::radical_inverse(5, 3), 7.0 / 9.0);  // 12 in base 3 -> 0.21
}

TEST(Emd, TwoTonesSeparateAndSumBack) {
  const double fs = 250.0;
  Matrix x = tone_matrix(1, 1000, fs);
  auto d = Emd::create(kRilling, std::nullopt).value().decompose(make_series(x, fs)).value();
  EXPECT_FALSE(d.aligned_across_channels());
  // Two tones plus a residue need at least 3 modes.
  ASSERT_GE(d.n_modes(), 3u);
  EXPECT_LT(max_rel_sum_error(d, x), 1e-10);
  // The fastest mode holds the 40 Hz tone, the next one the 5 Hz tone.
  const auto& hz = d.centre_frequencies_hz();
  // Modes run from the residue at index 0 to the first extracted, fastest one at the end, so the
  // last index holds 40 Hz.
  EXPECT_NEAR(hz[d.n_modes() - 1], 40.0, 4.0);
  EXPECT_NEAR(hz[d.n_modes() - 2], 5.0, 1.0);
}

// On one thread the channels are sifted side by side in pairs, on many each
// on its own: the modes are the same bits, under every rule, with an odd
// channel count and channels that end at different IMF counts.
TEST(Emd, SameBitsOnOneThreadAndOnMany) {
  Matrix x = tone_matrix(5, 700, 250.0);
  // Channel 3 is replaced by a chirp with a ramp, so it ends at a different IMF count than the
  // tone channels; with 5 channels, pairing leaves one channel unpaired.
  for (std::size_t i = 0; i < 700; ++i) x(3, i) = std::sin(0.001 * D(i) * D(i)) + 0.01 * D(i);
  for (const StopRule& rule : {StopRule::fixed(10), kRilling, StopRule::s_number(2)}) {
    const auto emd = Emd::create(rule, std::nullopt).value();
    auto run = [&](int threads) {
      // The arena caps TBB at the given number of threads for everything run inside execute.
      tbb::task_arena arena(threads);
      return arena.execute([&] { return emd.decompose(make_series(x, 250.0)).value(); });
    };
    const auto one = run(1);
    const auto many = run(4);
    ASSERT_EQ(one.n_modes(), many.n_modes());
    // memcmp compares bit patterns, so even a difference only in sign of zero or in rounding
    // fails.
    EXPECT_EQ(std::memcmp(one.modes().data(), many.modes().data(), one.modes().storage().size() * sizeof(double)),
              0);
  }
}

// Channel 0 has four tones, channel 1 one tone and channel 2 only a constant, so they stop at
// different IMF counts.
TEST(Emd, ChannelsWithFewerImfsArePaddedAfterTheResidue) {
  const double fs = 100.0;
  const std::size_t n = 500;
  Matrix x({3, n});
  for (std::size_t i = 0; i < n; ++i) {
    double t = D(i) / fs;
    x(0, i) = std::sin(2 * M_PI * 20 * t) + std::sin(2 * M_PI * 7 * t) + std::sin(2 * M_PI * 2 * t) + std::sin(2 * M_PI * 0.5 * t);
    x(1, i) = std::sin(2 * M_PI * 10 * t);
    x(2, i) = 4.0;  // constant: only a residue
  }
  auto d = Emd::create(kRilling, std::nullopt).value().decompose(make_series(x, fs)).value();
  const auto& cf = *d.channel_centre_frequencies_hz();
  const std::size_t modes = d.n_modes();
  std::vector<std::size_t> counts;
  for (std::size_t c = 0; c < 3; ++c) {
    std::size_t present = 0;
    // Starts at 1 so the residue at index 0 is not counted; a NaN centre frequency marks a padded
    // slot.
    for (std::size_t k = 1; k < modes; ++k) present += std::isnan(cf(k, c)) ? 0 : 1;
    counts.push_back(present);
    // The missing modes sit right after the residue: all zero, NaN frequency.
    for (std::size_t k = 1; k < modes - present; ++k) {
      EXPECT_TRUE(std::isnan(cf(k, c)));
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(d.modes()(k, c, i), 0.0);
    }
    for (std::size_t k = modes - present; k < modes; ++k) EXPECT_FALSE(std::isnan(cf(k, c)));
  }
  // Channel 0 has the most IMFs, so it sets the mode count and has no padding.
  EXPECT_EQ(counts[0], modes - 1);
  EXPECT_LT(counts[1], counts[0]);
  EXPECT_EQ(counts[2], 0u);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(d.modes()(0, 2, i), 4.0);
  EXPECT_EQ(cf(0, 2), 0.0);  // a constant residue lies at 0 Hz
  // Zero padding leaves the sum of modes unchanged, so reconstruction still holds per channel.
  EXPECT_LT(max_rel_sum_error(d, x), 1e-10);
  EXPECT_EQ(d.labels(), default_labels(3));
  EXPECT_EQ(d.sampling_rate(), fs);
}

TEST(Memd, NeedsThreeChannels) {
  auto memd = Memd::create(StopRule::rilling(0.075, 0.75, 0.075), std::nullopt, 64).value();
  // Two channels are refused, and the message points to emd.
  auto two = memd.decompose(make_series(tone_matrix(2, 300, 100.0), 100.0));
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().display(), "invalid parameter `signal`: MEMD needs at least 3 channels; use emd for fewer");
}

// Runs with 3 and 4 channels and the minimum of 6 directions. Aligned modes carry no per-channel
// centre frequencies.
TEST(Memd, JointModesSumBackAndAreAligned) {
  const double fs = 250.0;
  for (std::size_t channels : {3u, 4u}) {
    Matrix x = tone_matrix(channels, 600, fs);
    auto memd = Memd::create(StopRule::rilling(0.075, 0.75, 0.075), std::nullopt, 6).value();
    auto d = memd.decompose(make_series(x, fs)).value();
    EXPECT_TRUE(d.aligned_across_channels());
    EXPECT_FALSE(d.channel_centre_frequencies_hz().has_value());
    ASSERT_GE(d.n_modes(), 3u);
    EXPECT_LT(max_rel_sum_error(d, x), 1e-10);
    EXPECT_NEAR(d.centre_frequencies_hz()[d.n_modes() - 1], 40.0, 5.0);
  }
}

TEST(Memd, FewDirectionsWarnThroughTheLog) {
  // 6 directions: no warning for 3 channels (6 is not below 2·3), one for 4.
  struct Seen {
    std::string target, message;
    std::uint64_t directions, channels;
  };
  std::vector<Seen> seen;
  // The receiver gets events only while it is in scope; only Warn events are kept, and std::get
  // presumes both fields are stored as std::uint64_t.
  quorvane_base::log::ScopedReceiver receiver([&](const quorvane_base::log::Event& e) {
    if (e.level != quorvane_base::log::Level::Warn) return;
    seen.push_back({std::string(e.target), std::string(e.message), std::get<std::uint64_t>(*e.field("directions")),
                    std::get<std::uint64_t>(*e.field("channels"))});
  });
  // fixed(2) with a cap of 1 IMF keeps each run short; only the channel count changes between the
  // two calls.
  auto memd = Memd::create(StopRule::fixed(2), 1, 6).value();
  ASSERT_TRUE(memd.decompose(make_series(tone_matrix(3, 200, 250.0), 250.0)).ok());
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(memd.decompose(make_series(tone_matrix(4, 200, 250.0), 250.0)).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "quorvane_emd::decomposers");
  EXPECT_EQ(seen[0].message, "fewer directions than twice the channels; envelopes may be poorly sampled");
  EXPECT_EQ(seen[0].directions, 6u);
  EXPECT_EQ(seen[0].channels, 4u);
}

TEST(Memd, MaxImfsCapsTheModes) {
  Matrix x = tone_matrix(3, 400, 250.0);
  auto d = Memd::create(StopRule::fixed(10), 1, 16).value().decompose(make_series(x, 250.0)).value();
  // A cap of 1 IMF plus the residue gives exactly 2 modes.
  EXPECT_EQ(d.n_modes(), 2u);
  EXPECT_LT(max_rel_sum_error(d, x), 1e-10);
}

TEST(Memd, HugeDirectionCountFailsWithAnAllocationError) {
  // An allocation failure or a size overflow (std::bad_alloc or std::length_error).
  for (std::size_t count : {std::size_t{1} << 60, std::size_t{1} << 40}) {
    // create accepts 2^60 and 2^40 directions; the failure appears only in decompose, and any
    // std::exception satisfies the check.
    auto memd = Memd::create(StopRule::fixed(10), std::nullopt, count).value();
    EXPECT_THROW((void)memd.decompose(make_series(tone_matrix(3, 100, 100.0), 100.0)), std::exception);
  }
}
