// STFT and Welch spectrum: frame and segment layout, scaling, closed forms,
// checks and their order. Agreement with numpy and scipy is tested from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "methods/parallel/parallel.hpp"
#include "methods/stft/stft.hpp"
#include "methods/stft/welch.hpp"

namespace {

using quorvane_stft::Detrend;
using quorvane_stft::SpectrumWindow;
using quorvane_stft::Stft;
using quorvane_stft::Welch;

// Short cast to double, used in the sample arithmetic below.
double D(std::size_t v) { return static_cast<double>(v); }

// Fills sample t of channel c with f(c, t), labels the channels c0, c1, … and assumes create
// succeeds at rate fs.
quorvane_signals::MultichannelSeries series_of(std::size_t channels, std::size_t n, double fs,
                                               double (*f)(std::size_t c, std::size_t t)) {
  quorvane_base::Matrix m({channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) {
    labels.push_back("c" + std::to_string(c));
    for (std::size_t t = 0; t < n; ++t) m(c, t) = f(c, t);
  }
  return quorvane_signals::MultichannelSeries::create(std::move(m), labels, fs).value();
}

// The frequency scales with c+1, so channels differ, and (t² mod 7)/100 keeps the signal from
// being a pure sine.
double wobble(std::size_t c, std::size_t t) { return std::sin(0.37 * D(t) * D(c + 1)) + 0.01 * D(t * t % 7); }

TEST(Stft, Checks) {
  // A window_len below 2 is reported even when hop is also invalid, as in (0, 0).
  EXPECT_EQ(Stft::create(1, 1).error().display(), "invalid parameter `window_len`: must be at least 2");
  EXPECT_EQ(Stft::create(0, 0).error().display(), "invalid parameter `window_len`: must be at least 2");
  EXPECT_EQ(Stft::create(4, 0).error().display(), "invalid parameter `hop`: must be at least 1");
  auto s = series_of(1, 100, 10.0, wobble);
  EXPECT_EQ(Stft::create(256, 1).value().transform(s).error().display(),
            "signal too short: stft needs at least 256 samples, got 100");
}

TEST(Stft, FramesAndTimes) {
  struct Case {
    std::size_t n, hop, t;
    std::vector<double> times;  // in samples
  };
  const Case cases[] = {
      {8, 4, 11, {4}}, {8, 4, 12, {4, 8}}, {4, 3, 11, {2, 5, 8}}, {8, 100, 20, {4}}, {5, 5, 5, {2.5}},
  };
  const double fs = 4.0;
  for (const auto& c : cases) {
    auto s = series_of(2, c.t, fs, wobble);
    auto map = Stft::create(c.n, c.hop).value().transform(s).value();
    ASSERT_EQ(map.n_times(), c.times.size());
    for (std::size_t f = 0; f < c.times.size(); ++f) EXPECT_DOUBLE_EQ(map.times_s()[f], c.times[f] / fs);
    ASSERT_EQ(map.n_frequencies(), c.n / 2 + 1);
    // With n/2+1 bins the top bin is ⌊n/2⌋·fs/n; for n=5 at fs=4 that is 2·4/5 = 1.6 Hz.
    EXPECT_DOUBLE_EQ(map.frequencies_hz().back(), D(c.n / 2) * fs / D(c.n));
    EXPECT_FALSE(map.sampling_rate().has_value());
    EXPECT_FALSE(map.reliable().has_value());
  }
  // a hop of one still gives frames, not samples
  auto map = Stft::create(2, 1).value().transform(series_of(1, 10, 1.0, wobble)).value();
  EXPECT_FALSE(map.sampling_rate().has_value());
}

TEST(Stft, SmallWindowsAndConstants) {
  // N = 2: the window is (0, 1), so both bins hold the second sample squared.
  auto s = series_of(1, 6, 1.0, [](std::size_t, std::size_t t) { return D(t) + 1.0; });
  auto map = Stft::create(2, 2).value().transform(s).value();
  for (std::size_t f = 0; f < 3; ++f) {
    // Frame f starts at sample 2f, whose second sample holds 2f+2, the value computed here; power
    // is indexed (channel, bin, frame).
    const double x = D(2 * f + 1) + 1.0;
    EXPECT_DOUBLE_EQ(map.power()(0, 0, f), x * x);
    EXPECT_NEAR(map.power()(0, 1, f), x * x, 1e-12 * x * x);
  }
  // A constant a: (aN/2)² in bin 0, (aN/4)² in bin 1, nothing else.
  const double a = 3.0;
  auto constant = series_of(1, 16, 1.0, [](std::size_t, std::size_t) { return 3.0; });
  auto m8 = Stft::create(8, 8).value().transform(constant).value();
  // Only frame 0 of the two 8-sample frames is checked here.
  EXPECT_NEAR(m8.power()(0, 0, 0), (a * 4) * (a * 4), 1e-9);
  EXPECT_NEAR(m8.power()(0, 1, 0), (a * 2) * (a * 2), 1e-9);
  for (std::size_t k = 2; k < 5; ++k) EXPECT_NEAR(m8.power()(0, k, 0), 0.0, 1e-20);
  // N = 3: bins 0 and fs/3, window (0, 0.75, 0.75)
  auto m3 = Stft::create(3, 3).value().transform(constant).value();
  // The window sum is 0 + 0.75 + 0.75 = 1.5, so bin 0 holds (1.5a)².
  EXPECT_NEAR(m3.power()(0, 0, 0), (1.5 * a) * (1.5 * a), 1e-12);
  EXPECT_DOUBLE_EQ(m3.frequencies_hz()[1], 1.0 / 3.0);
}

TEST(Welch, ChecksInOrder) {
  auto s = series_of(1, 200, 10.0, wobble);
  auto run = [&](std::optional<std::size_t> l, std::optional<std::size_t> d) {
    // Each call gives a segment length and an overlap, where nullopt means the default, and
    // returns the error text.
    return Welch(l, d, SpectrumWindow::Boxcar, Detrend::None).transform(s).error().display();
  };
  EXPECT_EQ(run(1, 5), "invalid parameter `segment_len`: must be at least 2 samples");
  EXPECT_EQ(run(0, std::nullopt), "invalid parameter `segment_len`: must be at least 2 samples");
  // A segment longer than the series is reported before the overlap check; with the default
  // length, an overlap of 200 is also too long.
  EXPECT_EQ(run(300, 400), "signal too short: spectrum needs at least 300 samples, got 200");
  EXPECT_EQ(run(50, 50), "invalid parameter `overlap`: must be shorter than a segment");
  EXPECT_EQ(run(std::nullopt, 200), "invalid parameter `overlap`: must be shorter than a segment");
}

TEST(Welch, SegmentsAndTime) {
  struct Case {
    std::size_t t, l;
    std::optional<std::size_t> d;
    double time_samples;
  };
  const Case cases[] = {{10, 4, std::nullopt, 5}, {11, 4, std::nullopt, 5}, {10, 4, 0, 4}, {10, 4, 3, 5},
                        {9, std::size_t{9}, std::nullopt, 4.5}};
  for (const auto& c : cases) {
    auto s = series_of(1, c.t, 2.0, wobble);
    auto map = Welch(c.l, c.d, SpectrumWindow::Hann, Detrend::Linear).transform(s).value();
    ASSERT_EQ(map.n_times(), 1u);
    // The time is the midpoint of the span the segments cover. For example, l=4 with no overlap on
    // 10 samples uses 0..7 plus 4..7 → span 0..8, midpoint 4.
    EXPECT_DOUBLE_EQ(map.times_s()[0], c.time_samples / 2.0);
    EXPECT_EQ(map.n_frequencies(), c.l / 2 + 1);
    EXPECT_FALSE(map.sampling_rate().has_value());
  }
  // sample 10 of an 11-sample series is not used
  auto ten = series_of(1, 10, 2.0, wobble);
  auto eleven = series_of(1, 11, 2.0, wobble);
  Welch w(4, std::nullopt, SpectrumWindow::Boxcar, Detrend::None);
  // Exact equality shows that the extra sample changes nothing.
  EXPECT_EQ(w.transform(ten).value().power(), w.transform(eleven).value().power());
}

TEST(Welch, ParsevalAndDetrending) {
  for (std::size_t n : {64u, 65u}) {
    auto s = series_of(1, n, 5.0, wobble);
    auto map = Welch(std::nullopt, std::nullopt, SpectrumWindow::Boxcar, Detrend::None).transform(s).value();
    double total = 0.0;
    // Parseval: summing each bin times fs/n gives back the mean square, for even and odd lengths.
    for (std::size_t k = 0; k < map.n_frequencies(); ++k) total += map.power()(0, k, 0) * 5.0 / D(n);
    double mean_square = 0.0;
    for (std::size_t t = 0; t < n; ++t) mean_square += wobble(0, t) * wobble(0, t) / D(n);
    EXPECT_NEAR(total, mean_square, 1e-12 * mean_square) << n;
  }
  auto constant = series_of(1, 32, 4.0, [](std::size_t, std::size_t) { return 2.5; });
  auto boxcar = Welch(std::nullopt, std::nullopt, SpectrumWindow::Boxcar, Detrend::None).transform(constant).value();
  // A boxcar puts all the power of a constant in bin 0, equal to a²·32/fs.
  EXPECT_NEAR(boxcar.power()(0, 0, 0), 2.5 * 2.5 * 32 / 4.0, 1e-9);
  for (std::size_t k = 1; k < boxcar.n_frequencies(); ++k) EXPECT_NEAR(boxcar.power()(0, k, 0), 0.0, 1e-20);
  auto line = series_of(1, 32, 4.0, [](std::size_t, std::size_t t) { return 1.5 * D(t) - 4.0; });
  auto flat_c = Welch(8, std::nullopt, SpectrumWindow::Hann, Detrend::Constant).transform(constant).value();
  auto flat_l = Welch(8, std::nullopt, SpectrumWindow::Hann, Detrend::Linear).transform(line).value();
  for (std::size_t k = 0; k < 5; ++k) {
    // Constant detrending removes a constant and linear detrending removes a line, leaving near
    // zero in all 5 bins of an 8-sample segment.
    EXPECT_NEAR(flat_c.power()(0, k, 0), 0.0, 1e-24);
    EXPECT_NEAR(flat_l.power()(0, k, 0), 0.0, 1e-20);
  }
}

TEST(Spectral, SameBitsOnAnyNumberOfThreads) {
  auto s = series_of(9, 500, 50.0, wobble);
  auto stft = Stft::create(64, 7).value();
  Welch welch(100, 30, SpectrumWindow::Hann, Detrend::Linear);
  auto one = quorvane_parallel::with_threads(1, [&] { return std::pair(stft.transform(s), welch.transform(s)); });
  auto all = quorvane_parallel::with_threads(0, [&] { return std::pair(stft.transform(s), welch.transform(s)); });
  // Power from one thread and from all threads must match bit for bit.
  EXPECT_EQ(one.first.value().power(), all.first.value().power());
  EXPECT_EQ(one.second.value().power(), all.second.value().power());
}

TEST(Welch, SecondsToSamples) {
  using quorvane_stft::samples_from_seconds;
  // Halves round up: 1.5 gives 2, 2.5 gives 3, and 0.025·100 = 2.5 gives 3. Negative and NaN give
  // 0, and a product too large for size_t gives its maximum.
  EXPECT_EQ(samples_from_seconds(1.5, 1.0), 2u);
  EXPECT_EQ(samples_from_seconds(2.5, 1.0), 3u);
  EXPECT_EQ(samples_from_seconds(1.49, 1.0), 1u);
  EXPECT_EQ(samples_from_seconds(0.025, 100.0), 3u);
  EXPECT_EQ(samples_from_seconds(-2.0, 100.0), 0u);
  EXPECT_EQ(samples_from_seconds(NAN, 100.0), 0u);
  EXPECT_EQ(samples_from_seconds(1e300, 1e10), std::numeric_limits<std::size_t>::max());
}

}  // namespace
