/*
 * Tests TimeFrequencyMap. create refuses power whose shape differs from the shape implied by the
 * labels, frequencies and times. with_reliable and with_sampling_rate each return a checked copy
 * carrying an added mask or rate. Copies are deep. A minimal transform, called through the
 * TimeFrequencyTransform interface, builds a map from a series.
 */
#include "domain/spectral/map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using quorvane_base::Array3;
using quorvane_base::BoolMatrix;
using quorvane_base::Matrix;
using quorvane_method::MethodError;
using quorvane_signals::MultichannelSeries;
using quorvane_spectral::TimeFrequencyMap;
using quorvane_spectral::TimeFrequencyTransform;

namespace {

// The map has one channel "a", power set to 1.0 everywhere, and frequencies 1 to n_freqs. A bad
// input throws, so a faulty fixture fails the test at once.
TimeFrequencyMap make_map(std::vector<double> times, std::size_t n_freqs = 2) {
  const std::size_t n_times = times.size();
  std::vector<double> freqs(n_freqs);
  for (std::size_t f = 0; f < n_freqs; ++f) freqs[f] = static_cast<double>(f + 1);
  auto r = TimeFrequencyMap::create(Array3({1, n_freqs, n_times}, 1.0), freqs, std::move(times), {"a"});
  if (!r.ok()) throw std::runtime_error(r.error().display());
  return std::move(r).value();
}

}  // namespace

// Each case changes one axis length. The message prints power's shape next to the shape the axes
// imply, ordered channels, frequencies, times.
TEST(TimeFrequencyMap, CreateShapeErrors) {
  const struct {
    Array3::Shape shape;
    std::size_t labels, freqs, times;
    const char* text;
  } cases[] = {
      {{2, 30, 500}, 2, 30, 499, "inconsistent result shape: power has shape (2, 30, 500), axes imply (2, 30, 499)"},
      {{2, 30, 500}, 3, 30, 500, "inconsistent result shape: power has shape (2, 30, 500), axes imply (3, 30, 500)"},
      {{2, 30, 500}, 2, 29, 500, "inconsistent result shape: power has shape (2, 30, 500), axes imply (2, 29, 500)"},
  };
  for (const auto& c : cases) {
    auto r = TimeFrequencyMap::create(Array3(c.shape), std::vector<double>(c.freqs), std::vector<double>(c.times),
                                      std::vector<std::string>(c.labels));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), MethodError::Kind::InconsistentShape);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(TimeFrequencyMap, CreateAccessors) {
  auto m = make_map({0.0, 0.5, 1.0}, 4);
  EXPECT_EQ(m.n_channels(), 1u);
  EXPECT_EQ(m.n_frequencies(), 4u);
  EXPECT_EQ(m.n_times(), 3u);
  EXPECT_EQ(m.frequencies_hz(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(m.times_s(), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(m.labels(), std::vector<std::string>{"a"});
  // A newly created map has neither a sampling rate nor a reliability mask.
  EXPECT_FALSE(m.sampling_rate().has_value());
  EXPECT_FALSE(m.reliable().has_value());
}

TEST(TimeFrequencyMap, WithReliable) {
  auto m = make_map({0.0, 1.0, 2.0}, 2);
  // The mask must be frequencies × times, here (2, 3); the transposed (3, 2) is refused.
  auto bad = TimeFrequencyMap::with_reliable(m, BoolMatrix({3, 2}, 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "inconsistent result shape: reliable mask (3, 2), expected (2, 3)");

  auto ok = TimeFrequencyMap::with_reliable(m, BoolMatrix({2, 3}, 1));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->reliable().has_value());
  EXPECT_EQ((*ok->reliable())(1, 2), 1);
  auto replaced = TimeFrequencyMap::with_reliable(*ok, BoolMatrix({2, 3}, 0));
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ((*replaced->reliable())(1, 2), 0);
  // The copy kept its own mask.
  EXPECT_EQ((*ok->reliable())(1, 2), 1);
}

TEST(TimeFrequencyMap, WithSamplingRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Frame centres of a 64-sample window with hop 32 at 250 Hz.
  std::vector<double> centres;
  // These centres are 0.128, 0.256 and so on. They are not i / 250, since the first is not 0, so
  // the rate is refused.
  for (int i = 0; i < 4; ++i) centres.push_back((32.0 + 32.0 * i) / 250.0);
  const struct {
    const char* name;
    std::vector<double> times;
    double rate;
    bool ok;
  } cases[] = {
      {"one per sample", {0.0, 0.004, 0.008}, 250.0, true},
      {"within tolerance", {0.0, 0.004 + 1e-10, 0.008}, 250.0, true},
      {"frame centres", centres, 250.0, false},
      {"outside tolerance", {0.0, 0.004 + 1e-8, 0.008}, 250.0, false},
      {"NaN time", {0.0, nan}, 250.0, false},
      {"NaN rate", {0.0, 0.1}, nan, false},
      {"zero rate", {0.0, 0.1}, 0.0, false},
      {"no time column", {}, -5.0, true},
  };
  for (const auto& c : cases) {
    auto r = TimeFrequencyMap::with_sampling_rate(make_map(c.times), c.rate);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->sampling_rate(), c.rate) << c.name;
    } else {
      EXPECT_EQ(r.error().display(), "inconsistent result shape: times are not one per sample at i / fs") << c.name;
    }
  }
}

TEST(TimeFrequencyMap, CopyIsDeep) {
  auto m = TimeFrequencyMap::with_sampling_rate(make_map({0.0, 0.5}), 2.0);
  ASSERT_TRUE(m.ok());
  TimeFrequencyMap copy = *m;
  // Different buffer addresses with equal contents show that the copy owns its power.
  EXPECT_NE(copy.power().data(), m->power().data());
  EXPECT_EQ(copy.power(), m->power());
  EXPECT_EQ(copy.sampling_rate(), 2.0);
}

namespace {

// A transform with one frequency row holding each sample squared.
class SquareTransform final : public TimeFrequencyTransform {
 public:
  // Power has one frequency row per channel, holding each sample squared. Times are s / fs, so
  // with_sampling_rate accepts them.
  quorvane_base::Result<TimeFrequencyMap, MethodError> transform(const MultichannelSeries& series) const override {
    const std::size_t n = series.n_samples();
    Array3 power({series.n_channels(), 1, n});
    std::vector<double> row(n);
    std::vector<double> times(n);
    for (std::size_t c = 0; c < series.n_channels(); ++c) {
      series.copy_channel(c, row);
      for (std::size_t s = 0; s < n; ++s) power(c, 0, s) = row[s] * row[s];
    }
    for (std::size_t s = 0; s < n; ++s) times[s] = static_cast<double>(s) / series.sampling_rate();
    QV_TRY(auto map, TimeFrequencyMap::create(std::move(power), {0.0}, std::move(times), series.labels()));
    return TimeFrequencyMap::with_sampling_rate(std::move(map), series.sampling_rate());
  }
};

}  // namespace

TEST(TimeFrequencyTransform, InterfaceProducesMap) {
  const SquareTransform t;
  const TimeFrequencyTransform& iface = t;
  // Each of the 2 × 3 samples is 3.0, so every power value, including channel 1, sample 2, is 9.
  // The series' rate of 100 Hz is carried onto the map.
  auto series = MultichannelSeries::create(Matrix({2, 3}, 3.0), {"x", "y"}, 100.0);
  ASSERT_TRUE(series.ok());
  auto map = iface.transform(*series);
  ASSERT_TRUE(map.ok()) << map.error().display();
  EXPECT_EQ(map->power()(1, 0, 2), 9.0);
  EXPECT_EQ(map->sampling_rate(), 100.0);
}
