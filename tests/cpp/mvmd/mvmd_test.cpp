// The MVMD solver, VMD and noise-assisted MVMD: checks, centre frequencies of
// known tones, the first pass, ordering, reproducibility, thread-count
// independence and the diagnostic event.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "domain/base/log.hpp"
#include "methods/mvmd/decomposer.hpp"
#include "methods/mvmd/variants.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

using namespace quorvane_mvmd;
using quorvane_base::Matrix;
using quorvane_decomposition::Decomposition;
using quorvane_signals::MultichannelSeries;

constexpr double kPi = std::numbers::pi;

// Fields in the order the checks report them: modes, alpha 2000, tolerance 1e-7, tau 0, iteration
// cap, initial centres.
MvmdParams params(std::size_t k, CentreInit init = CentreInit::Uniform, std::size_t iterations = 500) {
  return MvmdParams{k, 2000.0, 1e-7, 0.0, iterations, init};
}

// Labels "ch0" … "ch{c−1}", also used to check that decompositions keep the input's labels.
std::vector<std::string> labels(std::size_t c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c; ++i) out.push_back("ch" + std::to_string(i));
  return out;
}

// Channel c: Σ amplitude·sin(2π f t + phase c) over the given tones.
MultichannelSeries tones(std::size_t channels, std::size_t n, double fs, const std::vector<double>& freqs,
                         double scale_last = 1.0) {
  // Tone t has amplitude 1 + 0.5t (1, 1.5, 2, …) and phase 0.4·(c + t), so channels differ; only
  // the last channel is multiplied by scale_last.
  Matrix m({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (std::size_t t = 0; t < freqs.size(); ++t)
        v += (1.0 + 0.5 * static_cast<double>(t)) *
             std::sin(2 * kPi * freqs[t] * static_cast<double>(i) / fs + 0.4 * static_cast<double>(c + t));
      m(c, i) = c + 1 == channels ? scale_last * v : v;
    }
  return MultichannelSeries::create(std::move(m), labels(channels), fs).value();
}

// Walks a.size() elements, so b must hold at least as many.
double max_abs_diff(const quorvane_base::Array3& a, const quorvane_base::Array3& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a.data()[i] - b.data()[i]));
  return worst;
}

// Each case breaks one or more fields; the error names the first broken one in field order, and
// Vmd gives the same text as Mvmd.
TEST(MvmdParams, ChecksInTableOrder) {
  struct Case {
    MvmdParams p;
    const char* message;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{0, 2000, 1e-3, 0.01, 500, CentreInit::Zero}, "invalid parameter `num_modes`: must be at least 1"},
      {{3, 0, 1e-3, 0.01, 500, CentreInit::Zero}, "invalid parameter `alpha`: must be finite and positive"},
      {{3, nan, 1e-3, 0.01, 500, CentreInit::Zero}, "invalid parameter `alpha`: must be finite and positive"},
      {{3, 2000, 0, 0.01, 500, CentreInit::Zero}, "invalid parameter `tolerance`: must be finite and positive"},
      {{3, 2000, 1e-3, -1, 500, CentreInit::Zero}, "invalid parameter `tau`: must be finite and non-negative"},
      {{3, 2000, 1e-3, INFINITY, 500, CentreInit::Zero}, "invalid parameter `tau`: must be finite and non-negative"},
      {{3, 2000, 1e-3, nan, 500, CentreInit::Zero}, "invalid parameter `tau`: must be finite and non-negative"},
      {{3, 2000, 1e-3, 0.01, 0, CentreInit::Zero}, "invalid parameter `max_iterations`: must be at least 1"},
      // several wrong: the first in table order
      {{0, 0, 0, -1, 0, CentreInit::Zero}, "invalid parameter `num_modes`: must be at least 1"},
      {{1, 2000, nan, -1, 0, CentreInit::Zero}, "invalid parameter `tolerance`: must be finite and positive"},
  };
  for (const Case& c : cases) {
    auto m = Mvmd::create(c.p);
    ASSERT_FALSE(m.ok()) << c.message;
    EXPECT_EQ(m.error().display(), c.message);
    EXPECT_EQ(Vmd::create(c.p).error().display(), c.message);
  }
  // Smallest accepted values; tau −0.0 passes too, because −0.0 < 0 is false.
  EXPECT_TRUE(Mvmd::create({1, 1, 1, 0.0, 1, CentreInit::Zero}).ok());
  EXPECT_TRUE(Mvmd::create({1, 1, 1, -0.0, 1, CentreInit::Zero}).ok());
}

TEST(Mvmd, InitialCentres) {
  // Uniform gives i/(2k): 0, 0.125, 0.25, 0.375 for k = 4. Linear gives i/(2(k−1)), and 0 alone
  // for k = 1.
  EXPECT_EQ(initial_centres(4, CentreInit::Uniform), (std::vector<double>{0.0, 0.125, 0.25, 0.375}));
  EXPECT_EQ(initial_centres(3, CentreInit::Linear), (std::vector<double>{0.0, 0.25, 0.5}));
  EXPECT_EQ(initial_centres(1, CentreInit::Linear), (std::vector<double>{0.0}));
  EXPECT_DOUBLE_EQ(initial_centres(1, CentreInit::Exponential)[0], 0.0005);
  // Exponential is 0.5·10^(−3(1 − i/(k−1))): 0.0005, 0.5·10^−1.5 and 0.5 for k = 3. A single mode
  // gets 0.0005.
  auto e = initial_centres(3, CentreInit::Exponential);
  EXPECT_DOUBLE_EQ(e[0], 0.0005);
  EXPECT_DOUBLE_EQ(e[1], std::pow(10.0, -1.5) * 0.5);
  EXPECT_DOUBLE_EQ(e[2], 0.5);
}

// 1200 samples at 200 Hz; each centre must lie within 1% of its tone, ascending. MVMD keeps one
// centre per mode shared by all channels, so there is no per-channel matrix.
TEST(Mvmd, WellSeparatedTonesGiveAscendingCentresWithinOnePercent) {
  // (the lowest mode leans towards 0 Hz by a fraction of a percent)
  const double fs = 200.0;
  const std::vector<double> freqs{10.0, 35.0, 70.0};
  for (std::size_t channels : {1u, 3u}) {
    auto series = tones(channels, 1200, fs, freqs);
    auto d = Mvmd::create(params(3)).value().decompose(series).value();
    EXPECT_TRUE(d.aligned_across_channels());
    EXPECT_FALSE(d.channel_centre_frequencies_hz().has_value());
    ASSERT_EQ(d.n_modes(), 3u);
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(d.centre_frequencies_hz()[k], freqs[k], 0.01 * freqs[k]) << channels << " channels, mode " << k;
    EXPECT_EQ(d.labels(), labels(channels));
    EXPECT_EQ(d.sampling_rate(), fs);
  }
}

// With a cap of one pass the reported centres are the initial fractions times fs: Uniform for k =
// 4 gives 0, 12.5, 25 and 37.5 Hz.
TEST(Mvmd, OnePassReportsTheInitialCentres) {
  auto series = tones(2, 300, 100.0, {5.0, 30.0});
  for (auto init : {CentreInit::Zero, CentreInit::Uniform, CentreInit::Linear}) {
    auto d = Mvmd::create(params(4, init, 1)).value().decompose(series).value();
    auto expected = initial_centres(4, init);
    for (auto& v : expected) v *= 100.0;
    EXPECT_EQ(d.centre_frequencies_hz(), expected);
  }
}

TEST(Mvmd, ZerosConvergeInOnePassToZeroModes) {
  auto series = MultichannelSeries::create(Matrix({2, 64}), labels(2), 10.0).value();
  std::vector<std::uint64_t> passes;
  // The receiver gets log events only while r is alive; each event's fields are read by name and
  // type.
  quorvane_base::log::ScopedReceiver r([&](const quorvane_base::log::Event& e) {
    passes.push_back(std::get<std::uint64_t>(*e.field("iteration")));
    EXPECT_EQ(std::get<double>(*e.field("change")), 0.0);
    EXPECT_TRUE(std::get<bool>(*e.field("converged")));
  });
  // All-zero input: the modes stay zero, the centres stay at their starting values times 10 Hz,
  // and exactly one event reports pass 1, change 0, converged.
  auto d = Mvmd::create(params(3, CentreInit::Uniform)).value().decompose(series).value();
  for (std::size_t i = 0; i < d.modes().size(); ++i) EXPECT_EQ(d.modes().data()[i], 0.0);
  auto expected = initial_centres(3, CentreInit::Uniform);
  for (auto& v : expected) v *= 10.0;
  EXPECT_EQ(d.centre_frequencies_hz(), expected);
  EXPECT_EQ(passes, (std::vector<std::uint64_t>{1}));
}

TEST(Mvmd, EqualCentresKeepIndexOrderAndModesSumToTheSignal) {
  // init zero on a pure tone: all modes chase the one tone; their order stays
  // stable and their sum approaches the signal.
  auto series = tones(1, 400, 100.0, {10.0});
  // Four fields are changed from params(): alpha 10, tolerance 1e-9, tau 0.5 and 2000 passes, all
  // from zero centres; the two modes together must rebuild the tone to within 1e-3.
  auto d = Mvmd::create({2, 10.0, 1e-9, 0.5, 2000, CentreInit::Zero}).value().decompose(series).value();
  ASSERT_EQ(d.n_modes(), 2u);
  EXPECT_LE(d.centre_frequencies_hz()[0], d.centre_frequencies_hz()[1]);
  double worst = 0.0;
  for (std::size_t i = 0; i < 400; ++i)
    worst = std::max(worst, std::abs(d.modes()(0, 0, i) + d.modes()(1, 0, i) - series.data()(0, i)));
  EXPECT_LT(worst, 1e-3);
}

TEST(Mvmd, DebugEventReportsPassesChangeAndConvergence) {
  auto series = tones(2, 200, 100.0, {5.0, 30.0});
  std::vector<std::pair<std::string, std::string>> seen;
  std::uint64_t passes = 0;
  bool converged = true;
  // Overwritten on each event, so passes and converged hold the last event's values.
  quorvane_base::log::ScopedReceiver r([&](const quorvane_base::log::Event& e) {
    seen.emplace_back(std::string(e.target), std::string(e.message));
    passes = std::get<std::uint64_t>(*e.field("iteration"));
    converged = std::get<bool>(*e.field("converged"));
  });
  // Capped at three passes: one event with pass 3, not converged.
  ASSERT_TRUE(Mvmd::create(params(2, CentreInit::Uniform, 3)).value().decompose(series).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "quorvane_mvmd::decomposer");
  EXPECT_EQ(seen[0].second, "mvmd finished");
  EXPECT_EQ(passes, 3u);
  EXPECT_FALSE(converged);
  seen.clear();
  // a tolerance above any change still runs one pass
  ASSERT_TRUE(Mvmd::create({2, 2000, 1e12, 0.0, 500, CentreInit::Zero}).value().decompose(series).ok());
  EXPECT_EQ(passes, 1u);
  // VMD: one event per channel
  seen.clear();
  // Two channels, decomposed one by one, give two events.
  ASSERT_TRUE(Vmd::create(params(2, CentreInit::Uniform, 3)).value().decompose(series).ok());
  EXPECT_EQ(seen.size(), 2u);
}

// On one channel VMD must give the same bits as MVMD, but it is marked unaligned and adds a modes
// × channels centre matrix, here 2 × 1.
TEST(Vmd, OneChannelEqualsMvmdApartFromThePerChannelMatrix) {
  auto series = tones(1, 500, 100.0, {4.0, 27.0});
  auto m = Mvmd::create(params(2)).value().decompose(series).value();
  auto v = Vmd::create(params(2)).value().decompose(series).value();
  EXPECT_EQ(v.modes(), m.modes());
  EXPECT_EQ(v.centre_frequencies_hz(), m.centre_frequencies_hz());
  EXPECT_TRUE(m.aligned_across_channels());
  EXPECT_FALSE(v.aligned_across_channels());
  ASSERT_TRUE(v.channel_centre_frequencies_hz().has_value());
  EXPECT_EQ(v.channel_centre_frequencies_hz()->dim(0), 2u);
  EXPECT_EQ((*v.channel_centre_frequencies_hz())(1, 0), m.centre_frequencies_hz()[1]);
}

// Each channel has its own pair of tones, and the per-channel centres must land within 1% of them.
// With two channels the median is the mean of the two, checked exactly.
TEST(Vmd, ChannelsGetTheirOwnCentresAndTheMedian) {
  const double fs = 200.0;
  Matrix x({2, 1000});
  for (std::size_t i = 0; i < 1000; ++i) {
    const double t = static_cast<double>(i) / fs;
    x(0, i) = std::sin(2 * kPi * 6 * t) + std::sin(2 * kPi * 40 * t);
    x(1, i) = std::sin(2 * kPi * 12 * t) + std::sin(2 * kPi * 70 * t);
  }
  auto series = MultichannelSeries::create(x, labels(2), fs).value();
  auto d = Vmd::create(params(2)).value().decompose(series).value();
  const auto& cf = *d.channel_centre_frequencies_hz();
  // The matrix is indexed (mode, channel): cf(0, 1) is channel 1's lower tone, 12 Hz.
  EXPECT_NEAR(cf(0, 0), 6.0, 0.06);
  EXPECT_NEAR(cf(1, 0), 40.0, 0.4);
  EXPECT_NEAR(cf(0, 1), 12.0, 0.12);
  EXPECT_NEAR(cf(1, 1), 70.0, 0.7);
  EXPECT_EQ(d.centre_frequencies_hz()[0], (cf(0, 0) + cf(0, 1)) / 2);
  EXPECT_EQ(d.centre_frequencies_hz()[1], (cf(1, 0) + cf(1, 1)) / 2);
}

// Nine channels: the result must not depend on how channels are split over threads.
TEST(Vmd, SameBitsOnOneThreadAndOnAll) {
  auto series = tones(9, 400, 100.0, {3.0, 20.0, 41.0});
  auto vmd = Vmd::create(params(3)).value();
  auto one = quorvane_parallel::with_threads(1, [&] { return vmd.decompose(series).value(); });
  auto all = quorvane_parallel::with_threads(0, [&] { return vmd.decompose(series).value(); });
  EXPECT_EQ(one.modes(), all.modes());
  EXPECT_EQ(*one.channel_centre_frequencies_hz(), *all.channel_centre_frequencies_hz());
}

// params(0) has an invalid mode count, yet the noise settings {channels, sd, seed} are reported
// first; num_modes is only reported once the noise is valid.
TEST(NaMvmd, NoiseChecksComeFirst) {
  EXPECT_EQ(NaMvmd::create(params(0), {0, 0.8, 0}).error().display(),
            "invalid parameter `noise_channels`: must be at least 1");
  for (double sd : {0.0, -1.0, HUGE_VAL, std::nan("")})
    EXPECT_EQ(NaMvmd::create(params(0), {1, sd, 0}).error().display(),
              "invalid parameter `noise_sd`: must be finite and positive");
  EXPECT_EQ(NaMvmd::create(params(0), {1, 0.8, 0}).error().display(),
            "invalid parameter `num_modes`: must be at least 1");
}

// The same seed gives identical output, and a different seed changes the modes. The result holds
// only the two input channels and their labels.
TEST(NaMvmd, SeedsReproduceAndNoiseChannelsStayOut) {
  auto series = tones(2, 300, 100.0, {5.0, 30.0});
  auto a = NaMvmd::create(params(2), {2, 0.8, 7}).value().decompose(series).value();
  auto b = NaMvmd::create(params(2), {2, 0.8, 7}).value().decompose(series).value();
  auto c = NaMvmd::create(params(2), {2, 0.8, 8}).value().decompose(series).value();
  EXPECT_EQ(a.modes(), b.modes());
  EXPECT_EQ(a.centre_frequencies_hz(), b.centre_frequencies_hz());
  EXPECT_GT(max_abs_diff(a.modes(), c.modes()), 0.0);
  EXPECT_EQ(a.n_channels(), 2u);
  EXPECT_EQ(a.labels(), labels(2));
  EXPECT_TRUE(a.aligned_across_channels());
  EXPECT_LT(a.centre_frequencies_hz()[0], a.centre_frequencies_hz()[1]);
}

// augment divides each input channel by its own standard deviation and appends "noise0" … rows.
// The noise rows depend only on the seed and noise settings: a different input (9 Hz, last channel
// ×3) gets the same rows.
TEST(NaMvmd, AugmentedSeriesHoldsUnitSdChannelsAndScaledNoise) {
  auto series = tones(2, 100, 50.0, {3.0});
  auto na = NaMvmd::create(params(2), {3, 0.5, 11}).value();
  auto aug = na.augment(series).value();
  EXPECT_EQ(aug.series.labels(), (std::vector<std::string>{"ch0", "ch1", "noise0", "noise1", "noise2"}));
  ASSERT_EQ(aug.sds.size(), 2u);
  std::vector<double> row(100);
  series.copy_channel(1, row);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(aug.series.data()(1, i), row[i] / aug.sds[1]);
  // noise rows are stream 0 of the seed, row by row, times noise_sd
  auto again = na.augment(tones(2, 100, 50.0, {9.0}, 3.0)).value();
  for (std::size_t r = 2; r < 5; ++r)
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(aug.series.data()(r, i), again.series.data()(r, i));
}

// The scaled series differs from the base only in channel 1, by a factor of 4; channel 1's modes
// must come back four times larger and channel 0's unchanged, within 1e-9.
TEST(NaMvmd, ScalingOneChannelScalesItsModes) {
  auto base = tones(2, 300, 100.0, {5.0, 30.0});
  auto scaled = tones(2, 300, 100.0, {5.0, 30.0}, 4.0);
  auto na = NaMvmd::create(params(2, CentreInit::Uniform, 50), {1, 0.8, 0}).value();
  auto a = na.decompose(base).value();
  auto b = na.decompose(scaled).value();
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 300; ++i) {
      EXPECT_NEAR(b.modes()(k, 1, i), 4.0 * a.modes()(k, 1, i), 1e-9);
      EXPECT_NEAR(b.modes()(k, 0, i), a.modes()(k, 0, i), 1e-9);
    }
}

TEST(NaMvmd, ConstantChannelsAndLabelClashesFail) {
  Matrix x({3, 50});
  for (std::size_t i = 0; i < 50; ++i) {
    x(0, i) = std::sin(0.3 * static_cast<double>(i));
    x(1, i) = 2.0;
    x(2, i) = -1.0;
  }
  auto na = NaMvmd::create(params(2), {1, 0.8, 0}).value();
  auto series = MultichannelSeries::create(x, {"a", "b\"q", "c"}, 10.0).value();
  // Channels b and c are both constant; only the first is named, and the quote in its label is
  // escaped in the message.
  EXPECT_EQ(na.decompose(series).error().display(), "invalid parameter `signal`: channel \"b\\\"q\" is constant");
  for (std::size_t i = 0; i < 50; ++i) x(1, i) = x(2, i) = std::cos(0.2 * static_cast<double>(i));
  // An input label equal to a generated noise label is refused as a duplicate.
  auto clash = MultichannelSeries::create(x, {"a", "noise0", "c"}, 10.0).value();
  EXPECT_EQ(na.decompose(clash).error().display(), "inconsistent result shape: duplicate channel label \"noise0\"");
}

TEST(Mvmd, SizesTooLargeForMemoryThrow) {
  auto series = tones(1, 100, 10.0, {1.0});
  // For 2^40 and 2^62 modes, decompose is expected to throw rather than return an error.
  for (std::size_t k : {std::size_t{1} << 40, std::size_t{1} << 62}) {
    EXPECT_THROW((void)Mvmd::create(params(k)).value().decompose(series), std::exception);
    EXPECT_THROW((void)Vmd::create(params(k)).value().decompose(series), std::exception);
  }
}

}  // namespace
