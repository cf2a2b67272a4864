/*
 * Tests extraction of per-condition feature rows from pipeline artifacts: connectivity edges, mode
 * power from a decomposition or its epochs, band amplitude from a time-frequency map, and channel
 * means of series epochs. Each extraction gives feature names plus one row per condition, with
 * conditions in first-appearance order as built by extract::conditions. Helpers build small
 * artifacts with known values so each expected number can be worked out by hand. The last test
 * checks the error text for each feature kind given an artifact it cannot use.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "application/cohort/features.hpp"

using namespace quorvane_cohort;
using quorvane_base::Array3;
using quorvane_base::Array4;
using quorvane_base::BoolMatrix;
using quorvane_connectivity::FunctionalConnectivity;
using quorvane_connectivity::Measure;
using quorvane_pipeline::Artifact;

namespace {

// Used as an invalid band edge.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// windows × components matrices whose entry [i][j] (i != j) is `value(w, k)`.
FunctionalConnectivity connectivity(std::size_t windows, std::size_t components, std::vector<std::string> labels,
                                    Measure measure, double (*value)(std::size_t, std::size_t)) {
  const std::size_t n = labels.size();
  Array4 v({windows, components, n, n});
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t k = 0; k < components; ++k)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) v(w, k, i, j) = i == j ? 1.0 : value(w, k) + 0.01 * static_cast<double>(i + j);
  return std::move(FunctionalConnectivity::create(std::move(v), measure, std::move(labels))).value();
}

FunctionalConnectivity with_windows(FunctionalConnectivity fc, std::vector<std::string> labels,
                                    std::optional<BoolMatrix> flags = std::nullopt) {
  std::vector<quorvane_connectivity::WindowInfo> windows;
  // Each label becomes one window's condition, with time 0.0; flags, if given, are windows ×
  // components.
  for (auto& l : labels) windows.push_back({l, 0.0});
  return std::move(FunctionalConnectivity::with_windows(std::move(fc), windows, std::move(flags))).value();
}

Extraction extract_ok(const Features& f, const Artifact& a) {
  auto r = Features::extract(f, a);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // A failure is recorded and an empty Extraction is returned, so the calling test goes on and
  // fails on its own checks.
  return r.ok() ? std::move(r).value() : Extraction{};
}

quorvane_decomposition::Decomposition decomposition() {
  // 2 modes × channels a, b × 4 samples.
  Array3 modes({2, 2, 4}, std::vector<double>{1, 3, 1, 3, 0, 0, 0, 4, 2, 2, 2, 2, 1, 2, 3, 4});
  return std::move(quorvane_decomposition::Decomposition::create(std::move(modes), {10.0, 2.5}, {"a", "b"}, true, 100.0))
      .value();
}

quorvane_signals::MultichannelSeries series() {
  // Channel x is 1 to 6 and y is 0, 0, 0, 1, 1, 1, sampled at 1 Hz.
  quorvane_base::Matrix data({2, 6}, std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 1, 1, 1});
  return std::move(quorvane_signals::MultichannelSeries::create(std::move(data), {"x", "y"}, 1.0)).value();
}

template <class Source>
quorvane_epochs::Epochs epochs(Source source, std::vector<quorvane_epochs::EpochWindow> windows) {
  return std::move(quorvane_epochs::Epochs::from_parts(quorvane_epochs::EpochSource(std::move(source)),
                                                       std::move(windows), {}, quorvane_epochs::EpochParams{}))
      .value();
}

}  // namespace

TEST(ConditionGroups, FirstAppearanceOrder) {
  // With no labels, one unlabelled group covers windows 0 to n-1.
  auto groups = extract::conditions(std::nullopt, 3);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_FALSE(groups[0].condition.has_value());
  EXPECT_EQ(groups[0].windows, (std::vector<std::size_t>{0, 1, 2}));
  // With labels, the count argument plays no part (99 here), and the groups follow the labels.
  groups = extract::conditions(std::vector<std::string>{"rest", "task", "rest"}, 99);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].condition, "rest");
  EXPECT_EQ(groups[0].windows, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(groups[1].windows, (std::vector<std::size_t>{1}));
  // An empty label list gives no groups, whatever the count.
  EXPECT_TRUE(extract::conditions(std::vector<std::string>{}, 5).empty());
}

TEST(EdgeFeatures, NamesValuesAndFisherScale) {
  auto fc = connectivity(1, 1, {"a", "b", "c"}, Measure::Pearson, [](std::size_t, std::size_t) { return 0.5; });
  const auto e = extract_ok(Features{Features::Edges{}}, Artifact(fc));
  EXPECT_EQ(e.names, (std::vector<std::string>{"m0:a~b", "m0:a~c", "m0:b~c"}));
  ASSERT_EQ(e.rows.size(), 1u);
  EXPECT_FALSE(e.rows[0].condition.has_value());
  // Pearson values get the Fisher transform: a~b is 0.5 + 0.01, hence atanh(0.51).
  EXPECT_DOUBLE_EQ(e.rows[0].values[0], std::atanh(0.51));
  EXPECT_DOUBLE_EQ(e.rows[0].values[2], std::atanh(0.53));
  auto z = connectivity(1, 1, {"a", "b"}, Measure::PearsonFisherZ, [](std::size_t, std::size_t) { return 0.5; });
  // Values already measured as Fisher z are not transformed again.
  EXPECT_EQ(extract_ok(Features{Features::Edges{}}, Artifact(z)).rows[0].values[0], 0.51);
}

TEST(EdgeFeatures, ConditionsResolvableFlagsAndOneChannel) {
  auto fc = connectivity(3, 2, {"a", "b"}, Measure::Plv, [](std::size_t w, std::size_t k) { return 0.1 * static_cast<double>(w + 1) + static_cast<double>(k); });
  // Read row by row, every window flags component 0 as resolvable and component 1 as not.
  BoolMatrix flags({3, 2}, std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0});
  fc = with_windows(fc, {"rest", "task", "rest"}, flags);
  auto e = extract_ok(Features{Features::Edges{true}}, Artifact(fc));
  EXPECT_EQ(e.names, (std::vector<std::string>{"m0:a~b", "m1:a~b"}));
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_EQ(e.rows[0].condition, "rest");
  // The rest windows are 0 and 2, whose a~b values are 0.1 + 0.01 and 0.3 + 0.01.
  EXPECT_DOUBLE_EQ(e.rows[0].values[0], (0.11 + 0.31) / 2);
  EXPECT_TRUE(std::isnan(e.rows[0].values[1]));  // component 1 never resolvable
  EXPECT_EQ(e.rows[1].condition, "task");
  e = extract_ok(Features{Features::Edges{false}}, Artifact(fc));
  // Without the flag filter, component 1 averages 1.11 and 1.31.
  EXPECT_DOUBLE_EQ(e.rows[0].values[1], (1.11 + 1.31) / 2);

  auto single = with_windows(connectivity(2, 1, {"a"}, Measure::Plv, [](std::size_t, std::size_t) { return 0.0; }),
                             {"x", "y"});
  e = extract_ok(Features{Features::Edges{}}, Artifact(single));
  // One channel has no pairs, yet each condition still gets a row with no values.
  EXPECT_TRUE(e.names.empty());
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_TRUE(e.rows[1].values.empty());
}

TEST(ModePower, DecompositionAndItsEpochs) {
  auto e = extract_ok(Features{Features::ModePower{}}, Artifact(decomposition()));
  EXPECT_EQ(e.names, (std::vector<std::string>{"m0:centre_hz", "m0:a", "m0:b", "m1:centre_hz", "m1:a", "m1:b"}));
  ASSERT_EQ(e.rows.size(), 1u);
  // [1, 3, 1, 3] has population variance 1; [0, 0, 0, 4] has 3.
  EXPECT_EQ(e.rows[0].values, (std::vector<double>{10.0, 1.0, 3.0, 2.5, 0.0, 1.25}));

  // Epochs [0, 2) "a", [2, 4) "b", [1, 3) "a"; mode 0 of 10 Hz at 100 Hz is
  // never resolvable in 2 samples, mode 1 neither (2.5 Hz).
  auto ep = epochs(decomposition(), {{"a", 0.0, 0, 2}, {"b", 0.02, 2, 4}, {"a", 0.01, 1, 3}});
  e = extract_ok(Features{Features::ModePower{false}}, Artifact(ep));
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_EQ(e.rows[0].condition, "a");
  // mode 0, channel a: [1, 3] and [3, 1] → 1; channel b: [0, 0] → 0; mode 1, channel b: [1, 2], [2, 3] → 0.25.
  EXPECT_EQ(e.rows[0].values, (std::vector<double>{10.0, 1.0, 0.0, 2.5, 0.0, 0.25}));
  // Epoch "b" is samples [2, 4): mode 0 a = 1, 3 (1), b = 0, 4 (4); mode 1 b = 3, 4 (0.25).
  EXPECT_EQ(e.rows[1].values, (std::vector<double>{10.0, 1.0, 4.0, 2.5, 0.0, 0.25}));
  e = extract_ok(Features{Features::ModePower{true}}, Artifact(ep));
  // When only resolvable epochs count, unresolvable power is NaN, but the centre frequency stays.
  EXPECT_EQ(e.rows[0].values[0], 10.0);
  EXPECT_TRUE(std::isnan(e.rows[0].values[1]));
}

TEST(BandAmplitude, BinsReferenceAndErrors) {
  // 1 channel, frequencies 0, 2, 4, 6 Hz, 2 time columns; power 4 everywhere
  // except bin 2 Hz (power 16), so the amplitudes are 2, 4, 2, 2.
  Array3 power({1, 4, 2}, std::vector<double>{4, 4, 16, 16, 4, 4, 4, 4});
  auto map = std::move(quorvane_spectral::TimeFrequencyMap::create(std::move(power), {0, 2, 4, 6}, {0, 1}, {"c"})).value();
  const Artifact artifact(map);
  auto bands = [](std::vector<Band> b, bool relative) { return Features{Features::BandAmplitude{std::move(b), relative}}; };
  // Bins at or above the high edge are excluded, so [0, 4) takes bins 0 and 2 Hz: amplitudes 2 and
  // 4 in each of the two columns.
  auto e = extract_ok(bands({{"low", 0, 4}}, false), artifact);
  EXPECT_EQ(e.names, (std::vector<std::string>{"c"}));
  EXPECT_EQ(e.rows[0].condition, "low");
  EXPECT_EQ(e.rows[0].values[0], (2 + 2 + 4 + 4) / 4.0);  // bins 0 and 2 Hz
  e = extract_ok(bands({{"low", 0, 4}, {"high", 4, 7}}, true), artifact);
  // 12 is the low band's 2 + 4 summed over both time columns; 8 is the high band's 2 + 2 over
  // both.
  EXPECT_EQ(e.rows[0].values[0], 12.0 / 16.0);  // over bins 2, 4, 6 Hz
  EXPECT_EQ(e.rows[1].values[0], 8.0 / 16.0);
  // No bands means no rows.
  EXPECT_TRUE(extract_ok(bands({}, false), artifact).rows.empty());

  struct Case {
    std::vector<Band> bands;
    std::string text;
  };
  // Equal, negative and NaN edges all fail the same check. A reversed second band is reported
  // under its own name, and a repeated name is caught only once the edges are valid. 7–9 Hz lies
  // above the top bin of 6 Hz, and the quote in the name is escaped in the message.
  const Case cases[] = {
      {{{"a", 2, 2}}, "band \"a\" needs 0 \u2264 low < high"},
      {{{"a", -1, 2}}, "band \"a\" needs 0 \u2264 low < high"},
      {{{"a", kNaN, 2}}, "band \"a\" needs 0 \u2264 low < high"},
      {{{"a", 0, 2}, {"a", 5, 2}}, "band \"a\" needs 0 \u2264 low < high"},
      {{{"a", 0, 2}, {"a", 2, 3}}, "band \"a\" is listed twice"},
      {{{"q\"", 7, 9}}, "band \"q\\\"\" has no frequency bins at this resolution"},
  };
  for (const Case& c : cases) {
    auto r = Features::extract(bands(c.bands, false), artifact);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(MeanFeatures, BlockMeansOfSeriesEpochs) {
  auto ep = epochs(series(), {{"on", 0, 0, 2}, {"off", 2, 2, 4}, {"on", 4, 3, 6}});
  auto e = extract_ok(Features{Features::Mean{}}, Artifact(ep));
  EXPECT_EQ(e.names, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_EQ(e.rows[0].condition, "on");
  // Each epoch's mean is taken first and then averaged per condition: "on" is (1.5 + 5.0) / 2 =
  // 3.25, not the pooled mean 3.6 of samples 1, 2, 4, 5, 6.
  EXPECT_EQ(e.rows[0].values, (std::vector<double>{(1.5 + 5.0) / 2, (0.0 + 1.0) / 2}));
  EXPECT_EQ(e.rows[1].values, (std::vector<double>{3.5, 0.5}));
}

TEST(FeatureDispatch, WrongKindsAndSources) {
  const Artifact s(series());
  const Artifact d(decomposition());
  const Artifact series_epochs(epochs(series(), {{"on", 0, 0, 2}}));
  const Artifact mode_epochs(epochs(decomposition(), {{"on", 0, 0, 2}}));
  struct Case {
    Features features;
    const Artifact* artifact;
    std::string text;
  };
  // Each feature kind names what it needs and what it got; for epochs, the error depends on the
  // epochs' source.
  const Case cases[] = {
      {Features{Features::Edges{}}, &d, "edges need functional connectivity, not decomposition"},
      {Features{Features::ModePower{}}, &s, "mode power needs a decomposition or its epochs, not series"},
      {Features{Features::ModePower{}}, &series_epochs, "mode power needs epochs of a decomposition"},
      {Features{Features::BandAmplitude{}}, &series_epochs,
       "band amplitude needs a spectrum or time-frequency map, not epochs"},
      {Features{Features::Mean{}}, &d, "mean needs epochs of a series, not decomposition"},
      {Features{Features::Mean{}}, &mode_epochs,
       "mean needs epochs of a series; decompose after epoching or use mode_power"},
  };
  for (const Case& c : cases) {
    auto r = Features::extract(c.features, *c.artifact);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}
