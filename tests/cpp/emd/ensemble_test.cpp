/*
 * Tests the ensemble decomposers Eemd and Ceemdan and their noise helpers. It checks the order of
 * setting validation, that the per-channel white noise helper reproduces the noise the decomposers
 * add, and the sum-back rules. EEMD modes add up to the input plus the trial-averaged noise, while
 * CEEMDAN modes add up to the input itself. Other tests cover constant channels, CEEMDAN ending
 * after a mode of rounding size, equal bits on one thread and on all threads for a given seed, a
 * different result for a different seed, noise tied to a channel's position, and trial counts that
 * fail with std::bad_alloc.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "methods/emd/ensemble.hpp"
#include "methods/noise/noise.hpp"

using namespace quorvane_emd;
using quorvane_base::Matrix;
using quorvane_signals::MultichannelSeries;

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

MultichannelSeries make_series(const Matrix& m, double fs) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < m.dim(0); ++i) labels.push_back("ch" + std::to_string(i));
  return MultichannelSeries::create(m, labels, fs).value();
}

// Same tones as the EMD tests but with no trend term, so the constant channel tests stay separate.
Matrix tone_matrix(std::size_t channels, std::size_t n, double fs) {
  Matrix m({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      double t = D(i) / fs;
      m(c, i) = std::sin(2 * M_PI * 40.0 * t + 0.2 * D(c)) + 2.0 * std::sin(2 * M_PI * 5.0 * t + 0.5 * D(c));
    }
  return m;
}

// Adds every mode of channel c sample by sample, giving what the decomposition reconstructs.
std::vector<double> mode_sum(const quorvane_decomposition::Decomposition& d, std::size_t c) {
  std::vector<double> s(d.n_samples(), 0.0);
  for (std::size_t k = 0; k < d.n_modes(); ++k)
    for (std::size_t i = 0; i < d.n_samples(); ++i) s[i] += d.modes()(k, c, i);
  return s;
}

// Worst absolute error divided by the largest magnitude of want, not a per-sample ratio.
double rel_error(const std::vector<double>& got, const std::vector<double>& want) {
  double scale = 0, err = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::fabs(want[i]));
    err = std::max(err, std::fabs(got[i] - want[i]));
  }
  return err / scale;
}

// Runs f with at most the given number of threads and returns its result;
// tbb::task_arena::automatic lets TBB choose.
template <class F>
auto with_threads(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

EemdSettings eemd_settings(std::size_t trials, std::uint64_t seed) {
  // Fields in order: max_imfs, stop, trials, noise_sd, seed, as the validation test's messages
  // confirm.
  return EemdSettings{std::nullopt, StopRule::fixed(10), trials, 0.2, seed};
}
CeemdanSettings ceemdan_settings(std::size_t trials, std::uint64_t seed) {
  // The fourth field is epsilon here, checked with the same finite and positive rule as noise_sd.
  return CeemdanSettings{std::nullopt, StopRule::rilling(0.05, 0.5, 0.05), trials, 0.2, seed};
}

}  // namespace

TEST(Ensemble, ValidationOrder) {
  // Trials 0 and noise 0 are also invalid here, yet the stop message is reported, so stop is
  // checked first.
  auto stop_error = EemdSettings{std::nullopt, StopRule::fixed(0), 0, 0.0, 0};
  EXPECT_EQ(Eemd::validated(stop_error).error().display(), "invalid parameter `stop`: the count must be at least 1");
  auto imfs_error = EemdSettings{0, StopRule::fixed(3), 0, 0.0, 0};
  EXPECT_EQ(Eemd::validated(imfs_error).error().display(), "invalid parameter `max_imfs`: must be at least 1");
  // A NaN noise_sd with 0 trials reports trials, so trials are checked before noise_sd.
  EXPECT_EQ(Eemd::validated(EemdSettings{std::nullopt, StopRule::fixed(3), 0, std::nan(""), 0}).error().display(),
            "invalid parameter `trials`: must be at least 1");
  for (double bad : std::vector<double>{std::nan(""), 0.0, -1.0, INFINITY})
    EXPECT_EQ(Eemd::validated(EemdSettings{std::nullopt, StopRule::fixed(3), 5, bad, 0}).error().display(),
              "invalid parameter `noise_sd`: must be finite and positive");
  EXPECT_EQ(Ceemdan::validated(CeemdanSettings{std::nullopt, StopRule::fixed(3), 5, INFINITY, 0}).error().display(),
            "invalid parameter `epsilon`: must be finite and positive");
  EXPECT_EQ(Ceemdan::validated(CeemdanSettings{std::nullopt, StopRule::fixed(3), 0, 0.2, 0}).error().display(),
            "invalid parameter `trials`: must be at least 1");
  auto ok = Eemd::validated(eemd_settings(7, 99));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->settings().trials, 7u);
  EXPECT_EQ(ok->descriptor().name, "eemd");
  EXPECT_EQ(Ceemdan::validated(ceemdan_settings(3, 1))->descriptor().name, "ceemdan");
}

TEST(Ensemble, WhiteNoiseUsesTheChannelStream) {
  // Arguments are seed, channel, trials and samples: 3 trials of 10 give 30 values.
  auto a = quorvane_noise::white_noise(5, 0, 3, 10);
  auto b = quorvane_noise::white_noise(5, 0, 4, 10);
  auto c = quorvane_noise::white_noise(5, 1, 3, 10);
  ASSERT_EQ(a.size(), 30u);
  // The first 30 values of a 4-trial draw equal the 3-trial draw, so more trials only extend one
  // stream; a different channel gives a different stream.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));  // trials are drawn one after another
  EXPECT_NE(a, c);
  // Element-wise mean: (1+3)/2 = 2 and (2+5)/2 = 3.5.
  EXPECT_EQ(ensemble::mean_of({{1, 2}, {3, 5}}, 2), (std::vector<double>{2, 3.5}));
  // Uses n − 1: the mean is 2.5, the squared deviations sum to 5, and 5/3 gives the square root
  // shown.
  EXPECT_NEAR(quorvane_noise::sample_sd(std::vector<double>{1, 2, 3, 4}), std::sqrt(5.0 / 3.0), 1e-15);
}

TEST(Eemd, SumIsInputPlusMeanNoiseAndCapIsApplied) {
  const double fs = 250.0;
  const std::size_t n = 1000;
  Matrix x = tone_matrix(2, n, fs);
  auto eemd = Eemd::validated(eemd_settings(20, 3)).value();
  auto d = eemd.decompose(make_series(x, fs)).value();
  EXPECT_LE(d.n_modes(), 9u);  // at most 8 IMFs for 1000 samples
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<double> channel(x.slice(c).begin(), x.slice(c).end());
    // Noise amplitude is 0.2 times the channel's sample deviation, matching noise_sd in the
    // settings.
    const double a = 0.2 * quorvane_noise::sample_sd(channel);
    // Seed 3 and channel c reproduce the decomposer's noise; trial t occupies noise[t·n, t·n + n).
    auto noise = quorvane_noise::white_noise(3, c, 20, n);
    std::vector<double> expected(n, 0.0);
    for (std::size_t t = 0; t < 20; ++t)
      for (std::size_t i = 0; i < n; ++i) expected[i] += channel[i] + noise[t * n + i] * a;
    for (double& v : expected) v /= 20.0;
    // EEMD modes add up to the average of the noisy trials, not to the clean input.
    EXPECT_LT(rel_error(mode_sum(d, c), expected), 1e-10);
  }
  EXPECT_NEAR(d.centre_frequencies_hz()[d.n_modes() - 1], 40.0, 8.0);
}

TEST(Eemd, ConstantChannelKeepsOnlyItsResidue) {
  Matrix x({1, 100}, 2.5);
  auto d = Eemd::validated(eemd_settings(5, 0)).value().decompose(make_series(x, 10.0)).value();
  // A constant channel yields only the residue, holding the exact constant.
  EXPECT_EQ(d.n_modes(), 1u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(d.modes()(0, 0, i), 2.5);
}

TEST(Ceemdan, ModesSumBackToTheInput) {
  const double fs = 250.0;
  Matrix x = tone_matrix(2, 800, fs);
  auto d = Ceemdan::validated(ceemdan_settings(20, 11)).value().decompose(make_series(x, fs)).value();
  ASSERT_GE(d.n_modes(), 3u);
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<double> channel(x.slice(c).begin(), x.slice(c).end());
    // Unlike EEMD, CEEMDAN modes add up to the input itself.
    EXPECT_LT(rel_error(mode_sum(d, c), channel), 1e-10);
  }
  EXPECT_NEAR(d.centre_frequencies_hz()[d.n_modes() - 1], 40.0, 8.0);
}

// An offset carrying noise far below it: the stages reach a residue of offset
// and rounding wiggles, whose modes would be rounding noise without end. The
// first mode of rounding size (within 100 ε of the channel's largest
// magnitude) is kept and ends the stages.
TEST(Ceemdan, EndsAfterAModeOfRoundingNoise) {
  const std::size_t n = 500;
  Matrix x({1, n});
  for (std::size_t i = 0; i < n; ++i) x(0, i) = 1.0 + 1e-11 * std::sin(0.37 * D(i) * D(i));
  double top = 0.0;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(x(0, i)));
  // The modes are formed on the channel divided by its deviation and scaled
  // back, which may move their size by a few ε of it.
  const double level = 100.0 * std::numeric_limits<double>::epsilon() * top * (1.0 + 1e-9);
  auto largest = [&](const quorvane_decomposition::Decomposition& d, std::size_t mode) {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(d.modes()(mode, 0, i)));
    return m;
  };
  for (const StopRule& rule : {StopRule::rilling(0.05, 0.5, 0.05), StopRule::s_number(2), StopRule::fixed(10)}) {
    auto s = ceemdan_settings(8, 0);
    s.stop = rule;
    auto d = Ceemdan::validated(s).value().decompose(make_series(x, 10.0)).value();
    // Tags failures with the rule's variant index, so a failure shows which stop rule caused it.
    SCOPED_TRACE(rule.rule.index());
    ASSERT_GE(d.n_modes(), 3u);
    EXPECT_LE(d.n_modes(), 30u);
    // Mode 1 is the last extracted, mode n_modes − 1 the first.
    EXPECT_LE(largest(d, 1), level);
    for (std::size_t mode = 2; mode < d.n_modes(); ++mode) EXPECT_GT(largest(d, mode), level) << mode;
    std::vector<double> channel(x.slice(0).begin(), x.slice(0).end());
    // The tolerance is far tighter here because the signal is almost constant.
    EXPECT_LT(rel_error(mode_sum(d, 0), channel), 1e-15);
  }
}

TEST(Ceemdan, ConstantChannelAndSingleImf) {
  Matrix constant({1, 64}, -1.0);
  auto d = Ceemdan::validated(ceemdan_settings(4, 0)).value().decompose(make_series(constant, 10.0)).value();
  EXPECT_EQ(d.n_modes(), 1u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(d.modes()(0, 0, i), -1.0);

  Matrix x = tone_matrix(1, 300, 100.0);
  auto s = ceemdan_settings(6, 2);
  s.max_imfs = 1;
  auto one = Ceemdan::validated(s).value().decompose(make_series(x, 100.0)).value();
  // A cap of 1 IMF plus the residue gives 2 modes.
  EXPECT_EQ(one.n_modes(), 2u);
}

TEST(Ensemble, SameSeedIsBitIdenticalOnOneThreadAndOnAll) {
  const double fs = 200.0;
  auto series = make_series(tone_matrix(3, 500, fs), fs);
  auto eemd = Eemd::validated(eemd_settings(70, 42)).value();  // more trials than one block
  auto ceemdan = Ceemdan::validated(ceemdan_settings(70, 42)).value();
  // Compared with the automatic arena below; both modes and per-channel centre frequencies must
  // match exactly.
  auto e1 = with_threads(1, [&] { return eemd.decompose(series).value(); });
  auto e8 = with_threads(tbb::task_arena::automatic, [&] { return eemd.decompose(series).value(); });
  EXPECT_EQ(e1.modes(), e8.modes());
  EXPECT_EQ(*e1.channel_centre_frequencies_hz(), *e8.channel_centre_frequencies_hz());
  auto c1 = with_threads(1, [&] { return ceemdan.decompose(series).value(); });
  auto c8 = with_threads(tbb::task_arena::automatic, [&] { return ceemdan.decompose(series).value(); });
  EXPECT_EQ(c1.modes(), c8.modes());

  // Changing only the seed from 42 to 43 must change the modes of both methods.
  auto other = Eemd::validated(eemd_settings(70, 43)).value().decompose(series).value();
  EXPECT_FALSE(other.modes() == e1.modes());
  auto other_c = Ceemdan::validated(ceemdan_settings(70, 43)).value().decompose(series).value();
  EXPECT_FALSE(other_c.modes() == c1.modes());
}

TEST(Ensemble, ChannelNoiseDependsOnItsPosition) {
  const double fs = 200.0;
  Matrix x = tone_matrix(2, 300, fs);
  Matrix swapped({2, 300});
  for (std::size_t i = 0; i < 300; ++i) {
    swapped(0, i) = x(1, i);
    swapped(1, i) = x(0, i);
  }
  auto eemd = Eemd::validated(eemd_settings(8, 1)).value();
  auto a = eemd.decompose(make_series(x, fs)).value();
  auto b = eemd.decompose(make_series(swapped, fs)).value();
  // If the noise depended only on the seed, channel 0 of a would equal channel 1 of b; the loop
  // stops at the first mismatch, and a mismatch is expected.
  bool same = a.n_modes() == b.n_modes();
  if (same)
    for (std::size_t k = 0; k < a.n_modes() && same; ++k)
      for (std::size_t i = 0; i < 300 && same; ++i) same = a.modes()(k, 0, i) == b.modes()(k, 1, i);
  EXPECT_FALSE(same);
}

TEST(Ensemble, TrialCountsBeyondMemoryFailWithAnAllocationError) {
  auto series = make_series(tone_matrix(1, 1000, 100.0), 100.0);
  const std::size_t huge = std::size_t{1} << 40;
  // Validation accepts 2^40 trials; decompose must then throw std::bad_alloc itself, a narrower
  // check than the MEMD test's std::exception.
  EXPECT_THROW((void)Eemd::validated(eemd_settings(huge, 0)).value().decompose(series), std::bad_alloc);
  EXPECT_THROW((void)Ceemdan::validated(ceemdan_settings(huge, 0)).value().decompose(series), std::bad_alloc);
}
