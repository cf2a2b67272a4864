// The MODWT multiresolution analysis: the filter table, checks, level counts,
// reconstruction for every filter and both boundaries, mode order.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "methods/parallel/parallel.hpp"
#include "methods/wavelet/decomposer.hpp"

namespace {

using namespace quorvane_wavelet;
using quorvane_base::Matrix;
using quorvane_signals::MultichannelSeries;

// A 3 Hz sine with a per-channel phase, a half-amplitude 31 Hz cosine, a small 0.01·(i mod 7)
// sawtooth and an offset of 2c.
MultichannelSeries signal(std::size_t channels, std::size_t n, double fs = 100.0) {
  Matrix m({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / fs;
      m(c, i) = std::sin(2 * std::numbers::pi * 3.0 * t + static_cast<double>(c)) +
                0.5 * std::cos(2 * std::numbers::pi * 31.0 * t) + 0.01 * static_cast<double>(i % 7) + 2.0 * static_cast<double>(c);
    }
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) labels.push_back("ch" + std::to_string(c));
  return MultichannelSeries::create(std::move(m), std::move(labels), fs).value();
}

// Every scaling filter sums to √2 and has unit energy, the conditions for an orthonormal filter.
TEST(WaveletTable, TwentyFiveOrthonormalFilters) {
  const auto& table = wavelet_table();
  ASSERT_EQ(table.size(), 25u);
  EXPECT_EQ(table.front().name, "haar");
  EXPECT_EQ(table.back().name, "coif5");
  for (const auto& e : table) {
    double sum = 0, squares = 0;
    for (double g : e.scaling) {
      sum += g;
      squares += g * g;
    }
    EXPECT_NEAR(sum, std::sqrt(2.0), 1e-10) << e.name;
    EXPECT_NEAR(squares, 1.0, 1e-10) << e.name;
  }
  // db2 in closed form
  const double r3 = std::sqrt(3.0), d = 4 * std::sqrt(2.0);
  // db2 checked against its closed form (1 ± √3)/(4√2) and (3 ± √3)/(4√2).
  const auto& db2 = find_wavelet("db2")->scaling;
  const double expected[] = {(1 + r3) / d, (3 + r3) / d, (3 - r3) / d, (1 - r3) / d};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(db2[i], expected[i], 1e-15);
  // Lengths follow 6N for coifN and 2N for symN, so 18 and 20.
  EXPECT_EQ(find_wavelet("coif3")->scaling.size(), 18u);
  EXPECT_EQ(find_wavelet("sym10")->scaling.size(), 20u);
}

TEST(ModwtMra, ChecksNameThenLevels) {
  const std::string all =
      "haar, db1, db2, db3, db4, db5, db6, db7, db8, db9, db10, sym2, sym3, sym4, sym5, sym6, sym7, sym8, sym9, "
      "sym10, coif1, coif2, coif3, coif4, coif5";
  // The unknown name is reported even though levels = 0 is also invalid.
  EXPECT_EQ(ModwtMra::create("Sym4", 0, false).error().display(),
            "invalid parameter `wavelet`: unknown \"Sym4\"; choose one of " + all);
  EXPECT_EQ(ModwtMra::create("db11", std::nullopt, false).error().display(),
            "invalid parameter `wavelet`: unknown \"db11\"; choose one of " + all);
  EXPECT_EQ(ModwtMra::create("sym4", 0, false).error().display(), "invalid parameter `levels`: must be at least 1");
  // Seven levels is accepted at create. 100 samples allow only ⌊log₂ 100⌋ = 6, so decompose
  // refuses.
  auto seven = ModwtMra::create("haar", 7, false).value();
  EXPECT_EQ(seven.decompose(signal(1, 100)).error().display(),
            "invalid parameter `levels`: at most \u230Alog\u2082 n\u230B = 6 for 100 samples");
  EXPECT_TRUE(ModwtMra::create("haar", 6, false).value().decompose(signal(1, 100)).ok());
  // With reflection on, the cap still counts the 8 input samples, so it stays at 3.
  EXPECT_EQ(ModwtMra::create("sym4", 4, true).value().decompose(signal(1, 8)).error().display(),
            "invalid parameter `levels`: at most \u230Alog\u2082 n\u230B = 3 for 8 samples");
}

TEST(ModwtMra, DefaultDepth) {
  struct Case {
    const char* wavelet;
    std::size_t n, levels;
  };
  // Expected default depths per filter and length. The depth never drops below 1, even when the
  // series is shorter than the filter, as with coif5 on 3 samples.
  const Case cases[] = {{"haar", 1000, 9}, {"sym4", 1000, 7}, {"sym4", 100, 3}, {"coif5", 20, 1},
                        {"coif5", 3, 1},   {"haar", 2, 1},    {"db10", 19, 1},  {"db10", 20, 1}};
  for (const Case& c : cases) {
    auto m = ModwtMra::create(c.wavelet, std::nullopt, false).value();
    EXPECT_EQ(m.levels_for(c.n).value(), c.levels) << c.wavelet << " " << c.n;
  }
}

TEST(ModwtMra, ModesSumToTheSignalForEveryFilterAndBoundary) {
  // 257 samples, odd and not a power of two. Every filter is run with both boundaries, and the
  // modes must sum to each sample to within 1e-10 of the largest |x|.
  auto series = signal(2, 257);
  for (const auto& entry : wavelet_table())
    for (bool reflection : {false, true}) {
      auto d = ModwtMra::create(entry.name, std::nullopt, reflection).value().decompose(series).value();
      EXPECT_TRUE(d.aligned_across_channels());
      EXPECT_EQ(d.n_samples(), 257u);
      double scale = 0, worst = 0;
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 257; ++i) {
          double sum = 0;
          for (std::size_t k = 0; k < d.n_modes(); ++k) sum += d.modes()(k, c, i);
          worst = std::max(worst, std::abs(sum - series.data()(c, i)));
          scale = std::max(scale, std::abs(series.data()(c, i)));
        }
      EXPECT_LT(worst, 1e-10 * scale) << entry.name << (reflection ? " reflection" : " periodic");
    }
}

TEST(ModwtMra, SmoothFirstFinestLastAndHaarEqualsDb1) {
  auto series = signal(3, 512);
  auto haar = ModwtMra::create("haar", std::nullopt, false).value().decompose(series).value();
  auto db1 = ModwtMra::create("db1", std::nullopt, false).value().decompose(series).value();
  EXPECT_EQ(haar.modes(), db1.modes());
  // 512 samples give 9 Haar levels by default, so 10 modes with the smooth first.
  EXPECT_EQ(haar.n_modes(), 10u);
  const auto& cf = haar.centre_frequencies_hz();
  // Mode 0, the smooth, is skipped. The detail frequencies then rise with k up to D1, the finest,
  // which comes last.
  for (std::size_t k = 1; k + 1 < cf.size(); ++k) EXPECT_LT(cf[k], cf[k + 1]);
  EXPECT_GT(cf.back(), 20.0);  // D1: the upper half of the band
}

// Constant channels must go wholly into the smooth, mode 0, with every detail near zero and the
// smooth's centre frequency exactly 0.
TEST(ModwtMra, ConstantChannelsLieInTheSmooth) {
  Matrix x({2, 64});
  for (std::size_t i = 0; i < 64; ++i) {
    x(0, i) = 3.5;
    x(1, i) = -1.25;
  }
  auto series = MultichannelSeries::create(x, {"a", "b"}, 10.0).value();
  for (bool reflection : {false, true}) {
    auto d = ModwtMra::create("sym4", std::nullopt, reflection).value().decompose(series).value();
    for (std::size_t i = 0; i < 64; ++i) {
      EXPECT_NEAR(d.modes()(0, 0, i), 3.5, 1e-12);
      EXPECT_NEAR(d.modes()(0, 1, i), -1.25, 1e-12);
      for (std::size_t k = 1; k < d.n_modes(); ++k) EXPECT_NEAR(d.modes()(k, 0, i), 0.0, 1e-12);
    }
    EXPECT_EQ(d.centre_frequencies_hz()[0], 0.0);
  }
}

TEST(ModwtMra, SameBitsOnOneThreadAndOnAll) {
  auto series = signal(7, 300);
  // coif2 with reflection on 7 channels must give bit-identical modes on one thread and on all.
  auto m = ModwtMra::create("coif2", std::nullopt, true).value();
  auto one = quorvane_parallel::with_threads(1, [&] { return m.decompose(series).value(); });
  auto all = quorvane_parallel::with_threads(0, [&] { return m.decompose(series).value(); });
  EXPECT_EQ(one.modes(), all.modes());
}

TEST(Modwt, InverseStepUndoesAForwardLevel) {
  // One forward level of db3 on 40 samples gives two bands whose sum returns x to within 1e-12.
  const Filters f = Filters::from_scaling(find_wavelet("db3")->scaling);
  std::vector<double> x(40);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i);
  auto bands = modwt::mra(x, f, 1);
  ASSERT_EQ(bands.size(), 2u);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(bands[0][i] + bands[1][i], x[i], 1e-12);
}

}  // namespace
