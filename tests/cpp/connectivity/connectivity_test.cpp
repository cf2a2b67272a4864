/*
 * Tests the FunctionalConnectivity value and its measure names. Names map to Measure values
 * exactly and back again. create checks that the stacked matrices are square with one row per
 * label. with_windows and with_centre_frequencies attach optional per-window entries, resolvable
 * flags and per-component frequencies, after checking their sizes against the stored shape. matrix
 * reads one window and component by signed index. The value helper writes each entry's own indices
 * into it, so a read shows which cell it came from.
 */
#include "domain/connectivity/connectivity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using quorvane_base::Array4;
using quorvane_base::BoolMatrix;
using quorvane_connectivity::FunctionalConnectivity;
using quorvane_connectivity::Measure;
using quorvane_connectivity::measure_from_name;
using quorvane_connectivity::measure_name;
using quorvane_connectivity::WindowInfo;
using quorvane_method::MethodError;

namespace {

// Labels "ch0" … "ch{n−1}", one per channel.
std::vector<std::string> labels(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("ch" + std::to_string(i));
  return out;
}

// n window entries, all named "ev", with 0, 1, … as their second field.
std::vector<WindowInfo> entries(std::size_t n) {
  std::vector<WindowInfo> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"ev", static_cast<double>(i)});
  return out;
}

// Each entry is 1000w + 100k + 10i + j; for example (2, 1, 0, 0) holds 2100. The digits stay apart
// only while components and channels are at most 10. A failed create throws, so the helper can be
// used inside expressions.
FunctionalConnectivity value(std::size_t windows, std::size_t components, std::size_t channels) {
  Array4 v({windows, components, channels, channels});
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t k = 0; k < components; ++k)
      for (std::size_t i = 0; i < channels; ++i)
        for (std::size_t j = 0; j < channels; ++j) v(w, k, i, j) = static_cast<double>(1000 * w + 100 * k + 10 * i + j);
  auto r = FunctionalConnectivity::create(std::move(v), Measure::Pearson, labels(channels));
  if (!r.ok()) throw std::runtime_error(r.error().display());
  return std::move(r).value();
}

}  // namespace

// Names are case-sensitive and untrimmed. Each valid name must also come back from measure_name
// unchanged.
TEST(Measure, Names) {
  const struct {
    const char* text;
    std::optional<Measure> measure;
  } cases[] = {
      {"pearson", Measure::Pearson},
      {"pearson_fisher_z", Measure::PearsonFisherZ},
      {"plv", Measure::Plv},
      {"Pearson", std::nullopt},
      {"", std::nullopt},
      {"fisher_z", std::nullopt},
      {"plv ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measure_from_name(c.text), c.measure) << c.text;
    if (c.measure) {
      EXPECT_EQ(measure_name(*c.measure), c.text);
    }
  }
}

// The message gives the matrix dimensions as rows × columns. A mismatch is reported both when the
// matrix is not square and when it is square but differs from the label count.
TEST(FunctionalConnectivity, CreateShapeErrors) {
  const struct {
    Array4::Shape shape;
    std::size_t labels;
    const char* text;
  } cases[] = {
      {{1, 1, 4, 4}, 3, "inconsistent result shape: matrices are 4 × 4 but there are 3 labels"},
      {{1, 1, 4, 3}, 4, "inconsistent result shape: matrices are 4 × 3 but there are 4 labels"},
      {{2, 5, 3, 4}, 3, "inconsistent result shape: matrices are 3 × 4 but there are 3 labels"},
  };
  for (const auto& c : cases) {
    auto r = FunctionalConnectivity::create(Array4(c.shape), Measure::Plv, labels(c.labels));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), MethodError::Kind::InconsistentShape);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// A value from create alone carries no windows, centre frequencies or resolvable flags.
TEST(FunctionalConnectivity, WholeSeriesValue) {
  auto v = value(1, 1, 3);
  EXPECT_EQ(v.n_windows(), 1u);
  EXPECT_EQ(v.n_components(), 1u);
  EXPECT_EQ(v.n_channels(), 3u);
  EXPECT_EQ(v.measure(), Measure::Pearson);
  EXPECT_EQ(v.labels(), labels(3));
  EXPECT_FALSE(v.windows().has_value());
  EXPECT_FALSE(v.centre_frequencies_hz().has_value());
  EXPECT_FALSE(v.resolvable().has_value());
}

// value(12, 5, 2) needs 12 window entries and flags of shape (12, 5). In the first case both are
// wrong, and the entry count is the error reported.
TEST(FunctionalConnectivity, WithWindowsErrors) {
  const struct {
    std::size_t entries;
    std::optional<BoolMatrix> flags;
    const char* text;
  } cases[] = {
      {11, BoolMatrix({1, 1}), "inconsistent result shape: 12 windows but 11 window entries"},
      {12, BoolMatrix({12, 4}), "inconsistent result shape: resolvable flags are (12, 4), expected (12, 5)"},
      {12, BoolMatrix({5, 12}), "inconsistent result shape: resolvable flags are (5, 12), expected (12, 5)"},
  };
  for (const auto& c : cases) {
    auto r = FunctionalConnectivity::with_windows(value(12, 5, 2), entries(c.entries), c.flags);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// All-true flags of shape (3, 2) match 3 windows and 2 components.
TEST(FunctionalConnectivity, WithWindowsSetsAndClears) {
  auto with_flags = FunctionalConnectivity::with_windows(value(3, 2, 2), entries(3), BoolMatrix({3, 2}, 1));
  ASSERT_TRUE(with_flags.ok());
  ASSERT_TRUE(with_flags->resolvable().has_value());
  EXPECT_EQ(with_flags->windows()->size(), 3u);
  EXPECT_EQ((*with_flags->windows())[2], (WindowInfo{"ev", 2.0}));

  // Passing nullopt for the flags clears them but keeps the window entries.
  auto cleared = FunctionalConnectivity::with_windows(*with_flags, entries(3), std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->resolvable().has_value());
  EXPECT_TRUE(cleared->windows().has_value());
}

// The number of frequencies must equal the number of components (3). Calling it again on a value
// that already has frequencies replaces them.
TEST(FunctionalConnectivity, WithCentreFrequencies) {
  auto bad = FunctionalConnectivity::with_centre_frequencies(value(1, 3, 2), {1.0, 2.0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "inconsistent result shape: 3 components but 2 centre frequencies");
  auto ok = FunctionalConnectivity::with_centre_frequencies(value(1, 3, 2), {1.0, 2.0, 3.0});
  ASSERT_TRUE(ok.ok());
  auto again = FunctionalConnectivity::with_centre_frequencies(*ok, {4.0, 5.0, 6.0});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->centre_frequencies_hz(), (std::vector<double>{4.0, 5.0, 6.0}));
}

// Negative indices count from the end. Window −1 of 3 is window 2, giving 2000. (−3, −2) is (0,
// 0), giving 0. (1, −1) is component 1, giving 1100.
TEST(FunctionalConnectivity, MatrixBySignedIndex) {
  const auto v = value(3, 2, 2);
  const struct {
    std::int64_t window, component;
    double first;  // value at (0, 0) of the chosen matrix
  } cases[] = {
      {0, 0, 0.0}, {2, 1, 2100.0}, {-1, 0, 2000.0}, {-3, -2, 0.0}, {1, -1, 1100.0},
  };
  for (const auto& c : cases) {
    auto m = v.matrix(c.window, c.component);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], c.first) << c.window << "," << c.component;
    // Entry (1, 1) adds 10·1 + 1 to the first entry.
    EXPECT_EQ(m[3], c.first + 11.0);  // row 1, column 1
  }
  // The valid windows are −3…2 and the valid components −2…1. The int64 minimum is refused too,
  // since it has no positive counterpart.
  const std::int64_t bad[][2] = {{3, 0}, {-4, 0}, {0, 2}, {0, -3}, {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const auto& b : bad) EXPECT_THROW((void)v.matrix(b[0], b[1]), quorvane_base::Fault);
}

// With shape {2, 1, 2, 2}, the strides are 1 for w, 2 for k and i (k has size 1) and 4 for j,
// which gives the offsets in the comment below.
TEST(FunctionalConnectivity, ColumnMajorValuesReadByIndex) {
  const std::size_t n = 2 * 1 * 2 * 2;
  std::vector<double> block(n);
  for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<double>(i);
  auto r = FunctionalConnectivity::create(Array4::column_major({2, 1, 2, 2}, block), Measure::Plv, labels(2));
  ASSERT_TRUE(r.ok());
  // Column-major: index (w, k, i, j) sits at w + 2k + 2i + 4j.
  EXPECT_EQ(r->values()(1, 0, 1, 0), 3.0);
  // Matrix (1, 0) reads offsets 1 + 2i + 4j, so (0,0)=1, (0,1)=5, (1,0)=3 and (1,1)=7. The result
  // lists them row by row.
  auto m = r->matrix(1, 0);
  EXPECT_EQ(std::vector<double>(m.begin(), m.end()), (std::vector<double>{1, 5, 3, 7}));
}
