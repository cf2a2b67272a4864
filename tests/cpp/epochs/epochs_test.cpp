/*
 * Tests epoch cutting. Epochs::cut turns labelled events into sample windows over a series,
 * decomposition, instantaneous-mode or per-sample time-frequency source, and drops events whose
 * window leaves the recording or holds fewer than two samples, each with a formatted reason.
 * Epochs::from_parts takes ready windows and validates them against the source length. The helpers
 * fill every source with ramps whose values encode mode, channel and sample index, so any value
 * read from an epoch view shows exactly which element was picked.
 */
#include "domain/epochs/epochs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace quorvane_epochs;
using quorvane_base::Array3;
using quorvane_base::BoolMatrix;
using quorvane_base::Matrix;
using quorvane_decomposition::Decomposition;
using quorvane_decomposition::InstantaneousModes;
using quorvane_signals::MultichannelSeries;
using quorvane_spectral::TimeFrequencyMap;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest sample index, used as a window start that can never fit the source.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// channels × samples with value c * 1000 + s.
Matrix ramp(std::size_t channels, std::size_t samples) {
  Matrix m({channels, samples});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t s = 0; s < samples; ++s) m(c, s) = static_cast<double>(c * 1000 + s);
  return m;
}

// modes × channels × samples with value k * 1e6 + c * 1000 + s.
Array3 ramp3(std::size_t modes, std::size_t channels, std::size_t samples, double offset = 0.0) {
  Array3 a({modes, channels, samples});
  for (std::size_t k = 0; k < modes; ++k)
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t s = 0; s < samples; ++s) a(k, c, s) = offset + static_cast<double>(k * 1000000 + c * 1000 + s);
  return a;
}

std::vector<std::string> labels(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("ch" + std::to_string(i));
  return out;
}

// value() expects create to succeed, including for the NaN, infinite, zero and negative rates used
// below.
EpochSource series_source(std::size_t samples, double fs, std::size_t channels = 1) {
  return EpochSource(MultichannelSeries::create(ramp(channels, samples), labels(channels), fs).value());
}

// Builds a two-channel decomposition with one mode per entry of centres. These centre frequencies
// are what resolvable() checks.
EpochSource decomposition_source(std::vector<double> centres, std::size_t samples, double fs) {
  const std::size_t modes = centres.size();
  return EpochSource(Decomposition::create(ramp3(modes, 2, samples), std::move(centres), labels(2), true, fs).value());
}

// Time column i sits at i / fs, one column per sample, which is the layout cut accepts for a map.
// The data is 2 channels × nf frequencies × samples.
TimeFrequencyMap per_sample_map(std::vector<double> frequencies, std::size_t samples, double fs) {
  std::vector<double> times;
  for (std::size_t i = 0; i < samples; ++i) times.push_back(static_cast<double>(i) / fs);
  const std::size_t nf = frequencies.size();
  auto map = TimeFrequencyMap::create(ramp3(2, nf, samples), std::move(frequencies), std::move(times), labels(2));
  return TimeFrequencyMap::with_sampling_rate(std::move(map).value(), fs).value();
}

Events events(std::vector<Event> list) { return Events::create(std::move(list)).value(); }

// A fixed window [tmin, tmax) in seconds relative to the onset, moved by lag.
EpochParams fixed(double tmin, double tmax, double lag = 0.0) {
  EpochParams p;
  p.lag_s = lag;
  p.window = EpochParams::Window{tmin, tmax};
  return p;
}

}  // namespace

TEST(EpochsCutTest, WindowsAndDropReasons) {
  // 100 samples at 10 Hz: a 10 s recording.
  const struct {
    const char* what;
    Event event;
    EpochParams params;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> kept;
    const char* reason;
  } cases[] = {
      {"starts before the recording", {"a", 0.2, 0}, fixed(-0.5, 1), std::nullopt,
       "window starts at -0.300 s, before the recording"},
      {"one sample", {"a", 0.01, 0}, fixed(0, 0.1), std::nullopt, "window holds 1 sample(s); at least 2 are needed"},
      {"ends at the last sample boundary", {"a", 9.0, 0}, fixed(0, 1), std::make_pair(90, 100), nullptr},
      {"ends one sample after", {"a", 9.05, 0}, fixed(0, 1), std::nullopt,
       "window ends at 10.050 s, after the recording (10.000 s)"},
      {"exact sample", {"a", 1.0, 0}, fixed(0, 0.2), std::make_pair(10, 12), nullptr},
      {"less than one sample before 0 starts at 0", {"a", 0.0, 0}, fixed(-0.05, 1), std::make_pair(0, 10), nullptr},
      {"own span shifted by the lag", {"a", 2.0, 0.5}, EpochParams{0.3, std::nullopt, std::nullopt, 1.0},
       std::make_pair(23, 28), nullptr},
      {"instantaneous event without window", {"a", 2.0, 0}, EpochParams{}, std::nullopt,
       "window holds 0 sample(s); at least 2 are needed"},
      {"negative lag", {"a", 5.0, 0}, fixed(0, 1, -5.2), std::nullopt,
       "window starts at -0.200 s, before the recording"},
      {"onset beyond the real range", {"a", 1e308, 0}, fixed(0, 1, 1e308), std::nullopt,
       "window ends at inf s, after the recording (10.000 s)"},
  };
  // Worked cases: onset 1.0 with [0, 0.2) gives samples 10..12. Onset 0.0 with tmin -0.05, half a
  // sample early, starts at 0. With no window, the event's own 0.5 s span after a 0.3 s lag covers
  // 2.3 s to 2.8 s, that is samples 23..28. A lag of 1e308 on onset 1e308 overflows to an end at
  // inf.
  for (const auto& c : cases) {
    auto epochs = Epochs::cut(series_source(100, 10.0), events({c.event}), c.params);
    ASSERT_TRUE(epochs.ok()) << c.what;
    if (c.kept) {
      ASSERT_EQ(epochs->windows().size(), 1u) << c.what;
      EXPECT_TRUE(epochs->dropped().empty()) << c.what;
      const EpochWindow& w = epochs->windows()[0];
      EXPECT_EQ(w.start, c.kept->first) << c.what;
      EXPECT_EQ(w.end, c.kept->second) << c.what;
      EXPECT_EQ(w.label, "a");
      EXPECT_EQ(w.event_onset_s, c.event.onset_s) << c.what;  // the onset before the lag
    } else {
      EXPECT_TRUE(epochs->windows().empty()) << c.what;
      ASSERT_EQ(epochs->dropped().size(), 1u) << c.what;
      EXPECT_EQ(epochs->dropped()[0], (DroppedEvent{"a", c.event.onset_s, c.reason})) << c.what;
    }
  }
}

// Kept windows come out in onset order, a at 1, c at 2, b at 3 and a at 5, not in list order. The
// a at 9.5 is dropped because its 1 s window passes 10 s.
TEST(EpochsCutTest, ConditionsAndOrder) {
  Events list = events({{"b", 3, 0}, {"a", 1, 0}, {"a", 9.5, 0}, {"c", 2, 0}, {"a", 5, 0}});
  EpochParams params = fixed(0, 1);

  auto all = Epochs::cut(series_source(100, 10.0), list, params).value();
  ASSERT_EQ(all.windows().size(), 4u);
  EXPECT_EQ(all.windows()[0].label, "a");
  EXPECT_EQ(all.windows()[1].label, "c");
  EXPECT_EQ(all.windows()[2].label, "b");
  EXPECT_EQ(all.windows()[3].event_onset_s, 5.0);
  ASSERT_EQ(all.dropped().size(), 1u);
  EXPECT_EQ(all.dropped()[0].event_onset_s, 9.5);

  // Conditions filter by label before cutting: a and c keep three windows and the same drop. An
  // event filtered out is neither kept nor dropped.
  params.conditions = std::vector<std::string>{"a", "c"};
  auto some = Epochs::cut(series_source(100, 10.0), list, params).value();
  EXPECT_EQ(some.windows().size(), 3u);
  EXPECT_EQ(some.dropped().size(), 1u);

  params.conditions = std::vector<std::string>{"A"};  // exact comparison
  auto none = Epochs::cut(series_source(100, 10.0), list, params).value();
  EXPECT_TRUE(none.windows().empty());
  EXPECT_TRUE(none.dropped().empty());

  // An empty condition list selects no events at all, and params() returns the settings exactly as
  // given.
  params.conditions = std::vector<std::string>{};
  auto empty = Epochs::cut(series_source(100, 10.0), list, params).value();
  EXPECT_TRUE(empty.windows().empty());
  EXPECT_TRUE(empty.dropped().empty());
  EXPECT_EQ(empty.params(), params);

  auto no_events = Epochs::cut(series_source(100, 10.0), events({}), fixed(0, 1));
  ASSERT_TRUE(no_events.ok());
  EXPECT_EQ(no_events->size(), 0u);
}

// The settings-first case shows that window settings are checked before the source: the frame map
// with a bad window reports the window error, not the frame error.
TEST(EpochsCutTest, Failures) {
  auto frames = TimeFrequencyMap::create(Array3({1, 2, 3}), {1, 2}, {0.5, 1.5, 2.5}, labels(1)).value();
  const struct {
    const char* what;
    EpochSource source;
    EpochParams params;
    const char* message;
  } cases[] = {
      {"map in frames", EpochSource(frames), fixed(0, 1),
       "a time-frequency map can only be epoched when it has one time column per sample (CWT, Hilbert spectrum), "
       "not frames (STFT)"},
      {"settings first", EpochSource(frames), fixed(1, 1), "fixed window needs tmax_s > tmin_s, got [1, 1)"},
      {"lag", series_source(10, 1.0), fixed(0, 1, kNaN), "lag_s must be finite, got NaN"},
  };
  for (const auto& c : cases) {
    auto epochs = Epochs::cut(c.source, events({{"a", 0, 1}}), c.params);
    ASSERT_FALSE(epochs.ok()) << c.what;
    EXPECT_EQ(epochs.error().display(), c.message) << c.what;
  }
}

TEST(EpochsCutTest, UnusableSamplingRateKeepsNothing) {
  // A series stores its rate unchecked; no event may turn into an index
  // computed from a rate that is not finite and positive.
  for (double fs : {kNaN, kInf, 0.0, -10.0}) {
    // Every event, including the zero-length one, ends up dropped, and cut itself still succeeds.
    Events list = events({{"a", 0, 1}, {"a", 1, 2}, {"a", 0.5, 0}});
    auto epochs = Epochs::cut(series_source(100, fs), list, EpochParams{});
    ASSERT_TRUE(epochs.ok()) << fs;
    EXPECT_TRUE(epochs->windows().empty()) << fs;
    EXPECT_EQ(epochs->dropped().size(), 3u) << fs;
  }
}

// Each window must hold at least two samples inside the source's 100. Window 5..6 holds one,
// 99..101 passes the end, 10..5 is reversed, and a start at the largest 64-bit value is rejected
// as well. The dropped list is passed through as given.
TEST(EpochsFromPartsTest, ChecksWindows) {
  const struct {
    const char* what;
    std::vector<EpochWindow> windows;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"valid", {{"a", 0, 0, 2}, {"b", 1, 98, 100}}, nullptr},
      {"one sample", {{"a", 0, 0, 2}, {"a", 0, 5, 6}}, "epoch 1: samples 5..6 do not fit a source of 100 samples"},
      {"past the end", {{"a", 0, 99, 101}}, "epoch 0: samples 99..101 do not fit a source of 100 samples"},
      {"reversed", {{"a", 0, 10, 5}}, "epoch 0: samples 10..5 do not fit a source of 100 samples"},
      {"start near the top of the range", {{"a", 0, kMaxU64, 1}},
       "epoch 0: samples 18446744073709551615..1 do not fit a source of 100 samples"},
  };
  for (const auto& c : cases) {
    auto epochs = Epochs::from_parts(series_source(100, 10.0), c.windows, {{"x", 1, "why"}}, EpochParams{});
    if (c.message == nullptr) {
      ASSERT_TRUE(epochs.ok()) << c.what;
      EXPECT_EQ(epochs->windows().size(), c.windows.size());
      EXPECT_EQ(epochs->dropped()[0].reason, "why");
    } else {
      ASSERT_FALSE(epochs.ok()) << c.what;
      EXPECT_EQ(epochs.error().display(), c.message) << c.what;
    }
  }
  // A reversed fixed window in the params yields an error of kind BadWindow.
  auto bad_params = Epochs::from_parts(series_source(100, 10.0), {{"a", 0, 5, 6}}, {}, fixed(2, 1));
  EXPECT_EQ(bad_params.error().kind(), EpochError::Kind::BadWindow);
}

// The same 3 × 20 ramp, stored row-major and column-major, must give identical views of samples
// 5..8, and four samples at 4 Hz last 1 s. A series source offers no modes, instantaneous, map or
// resolvable view.
TEST(EpochsViewTest, SeriesRowAndColumnMajor) {
  Matrix row = ramp(3, 20);
  std::vector<double> column_data;
  for (std::size_t s = 0; s < 20; ++s)
    for (std::size_t c = 0; c < 3; ++c) column_data.push_back(row(c, s));
  Matrix column = Matrix::column_major({3, 20}, column_data);

  for (Matrix* data : {&row, &column}) {
    auto series = MultichannelSeries::create(*data, labels(3), 4.0).value();
    auto epochs = Epochs::from_parts(EpochSource(series), {{"a", 0, 5, 9}}, {}, EpochParams{}).value();
    auto view = epochs.series(0);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->shape(), (MatrixView::Shape{3, 4}));
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t s = 0; s < 4; ++s) EXPECT_EQ((*view)(c, s), static_cast<double>(c * 1000 + 5 + s));
    EXPECT_EQ(view->to_array(), Matrix({3, 4}, {5, 6, 7, 8, 1005, 1006, 1007, 1008, 2005, 2006, 2007, 2008}));
    EXPECT_EQ(epochs.duration_s(0), 1.0);
    EXPECT_FALSE(epochs.modes(0).has_value());
    EXPECT_FALSE(epochs.instantaneous(0).has_value());
    EXPECT_FALSE(epochs.time_frequency(0).has_value());
    EXPECT_FALSE(epochs.resolvable().has_value());
  }
  auto row_epochs =
      Epochs::from_parts(EpochSource(MultichannelSeries::create(row, labels(3), 4.0).value()), {{"a", 0, 5, 9}}, {},
                         EpochParams{})
          .value();
  // lane(2) returns channel 2's samples 5..8 of the window.
  auto lane = row_epochs.series(0)->lane(2);
  EXPECT_EQ(std::vector<double>(lane.begin(), lane.end()), (std::vector<double>{2005, 2006, 2007, 2008}));
}

// Onset 1 s with [0, 0.5) at 10 Hz covers samples 10..14, so element (1, 1, 4) reads mode 1,
// channel 1, sample 14.
TEST(EpochsViewTest, ModesInstantaneousAndMap) {
  auto decomposition = Epochs::cut(decomposition_source({1, 2}, 50, 10.0), events({{"a", 1, 0}}), fixed(0, 0.5));
  ASSERT_TRUE(decomposition.ok());
  auto modes = decomposition->modes(0);
  ASSERT_TRUE(modes.has_value());
  EXPECT_EQ(modes->shape(), (Array3View::Shape{2, 2, 5}));
  EXPECT_EQ((*modes)(1, 1, 4), 1000000.0 + 1000.0 + 14.0);
  EXPECT_FALSE(decomposition->series(0).has_value());

  // The frequency ramp is offset by 0.5, so it reads 1012.5 where the amplitude reads 1012. Three
  // samples at 10 Hz last 0.3 s.
  auto inst = InstantaneousModes::create(ramp3(1, 2, 30), ramp3(1, 2, 30, 0.5), {3.0}, labels(2), 10.0).value();
  auto epochs = Epochs::from_parts(EpochSource(inst), {{"a", 0, 10, 13}}, {}, EpochParams{}).value();
  auto window = epochs.instantaneous(0);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->amplitude.shape(), (Array3View::Shape{1, 2, 3}));
  EXPECT_EQ(window->amplitude(0, 1, 2), 1012.0);
  EXPECT_EQ(window->frequency_hz(0, 1, 2), 1012.5);
  EXPECT_NEAR(epochs.duration_s(0), 0.3, 1e-15);

  auto map_epochs =
      Epochs::cut(EpochSource(per_sample_map({5, 8, 13}, 40, 20.0)), events({{"a", 1, 0}}), fixed(0, 0.25)).value();
  ASSERT_EQ(map_epochs.size(), 1u);
  auto power = map_epochs.time_frequency(0);
  ASSERT_TRUE(power.has_value());
  EXPECT_EQ(power->shape(), (Array3View::Shape{2, 3, 5}));
  EXPECT_EQ((*power)(1, 2, 0), 1000000.0 + 2000.0 + 20.0);
}

TEST(EpochsResolvableTest, DecompositionCentreFrequencies) {
  // Epochs of 0.25 s and 0.05 s at 100 Hz; centre frequencies 10 Hz and NaN.
  auto epochs =
      Epochs::from_parts(decomposition_source({10.0, kNaN}, 200, 100.0), {{"a", 0, 0, 25}, {"b", 1, 100, 105}}, {},
                         EpochParams{})
          .value();
  // The flags are epochs × modes. With the default minimum, 10 Hz over 0.25 s (2.5 cycles) passes,
  // 10 Hz over 0.05 s (0.5 cycles) fails, and a NaN centre fails in both epochs.
  auto flags = epochs.resolvable();
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags, BoolMatrix({2, 2}, {1, 0, 0, 0}));

  // Exactly min_cycles cycles (20 Hz over 0.1 s) counts as resolvable.
  EpochParams two_cycles;
  two_cycles.min_cycles = 2.0;
  auto exact = Epochs::from_parts(decomposition_source({20.0, 19.0}, 200, 100.0), {{"a", 0, 0, 10}}, {}, two_cycles)
                   .value();
  // 19 Hz over 0.1 s gives 1.9 cycles, below the minimum of 2.
  EXPECT_EQ(*exact.resolvable(), BoolMatrix({1, 2}, {1, 0}));
}

TEST(EpochsResolvableTest, MapWithReliableMask) {
  // Frequencies 5 and 40 Hz over 40 samples at 20 Hz; the mask marks samples
  // 0..9 of the 5 Hz row unreliable.
  BoolMatrix mask({2, 40}, 1);
  for (std::size_t t = 0; t < 10; ++t) mask(0, t) = 0;
  auto map = TimeFrequencyMap::with_reliable(per_sample_map({5, 40}, 40, 20.0), mask).value();
  auto epochs = Epochs::from_parts(EpochSource(map), {{"a", 0, 5, 15}, {"b", 1, 10, 20}, {"c", 2, 30, 32}}, {},
                                   EpochParams{})
                    .value();
  // 0.5 s epochs: 5 Hz gives 2.5 cycles, but the first epoch reaches into the
  // unreliable stretch; the 0.1 s epoch holds half a cycle at 5 Hz.
  EXPECT_EQ(*epochs.resolvable(), BoolMatrix({3, 2}, {0, 1, 1, 1, 0, 1}));

  // Without a mask, the same first epoch is resolvable at both frequencies, so the 0 above comes
  // from the mask alone.
  auto unmasked = Epochs::from_parts(EpochSource(per_sample_map({5, 40}, 40, 20.0)), {{"a", 0, 5, 15}}, {},
                                     EpochParams{})
                      .value();
  EXPECT_EQ(*unmasked.resolvable(), BoolMatrix({1, 2}, {1, 1}));
}
