/*
 * Exercises Decomposition, which holds a modes × channels × samples array, one centre frequency
 * per mode, a label per channel, an alignment flag and a sampling rate. It is built through
 * create, per_channel or with_channel_centre_frequencies, each returning either the value or a
 * MethodError, with shape mismatches reported as InconsistentShape. The tests cover accessors,
 * column-major input, per-mode medians of per-channel centre frequencies, reconstruction by
 * summing chosen modes with index validation, the median helper's total order, and a minimal
 * ModeDecomposer that round-trips a series.
 */
#include "domain/decomposition/decomposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using quorvane_base::Array3;
using quorvane_base::Matrix;
using quorvane_decomposition::Decomposition;
using quorvane_decomposition::median;
using quorvane_decomposition::ModeDecomposer;
using quorvane_method::MethodDescriptor;
using quorvane_method::MethodError;
using quorvane_signals::MultichannelSeries;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Mode k, channel c, sample s holds 100k + 10c + s.
Array3 numbered(std::size_t modes, std::size_t channels, std::size_t samples) {
  // Every cell holds a distinct value, so a swapped index shows up as a wrong number: cell (2, 1,
  // 1) holds 211.
  Array3 a({modes, channels, samples});
  for (std::size_t k = 0; k < modes; ++k)
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t s = 0; s < samples; ++s) a(k, c, s) = static_cast<double>(100 * k + 10 * c + s);
  return a;
}

Decomposition three_modes() {
  // Three modes, two channels and four samples at 50 Hz, with centre frequencies 1, 2 and 3; the
  // bool argument is the alignment flag checked later.
  auto d = Decomposition::create(numbered(3, 2, 4), {1.0, 2.0, 3.0}, {"a", "b"}, true, 50.0);
  // Throws because a helper returning a value cannot use ASSERT; a bad fixture still fails the
  // calling test.
  if (!d.ok()) throw std::runtime_error(d.error().display());
  return std::move(d).value();
}

// NaN never equals itself, so plain == cannot match an expected NaN; here two NaNs count as equal.
bool same_real(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST(Decomposition, CreateShapeErrors) {
  const struct {
    const char* name;
    Array3 modes;
    std::size_t centres;
    std::size_t labels;
    const char* text;
  } cases[] = {
      {"modes first", numbered(3, 2, 4), 2, 5, "inconsistent result shape: 3 modes but 2 centre frequencies"},
      {"labels", numbered(3, 2, 4), 3, 1, "inconsistent result shape: 2 channels but 1 labels"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels(c.labels);
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = "ch" + std::to_string(i);
    auto r = Decomposition::create(c.modes, std::vector<double>(c.centres, 1.0), labels, false, 10.0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), MethodError::Kind::InconsistentShape);
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(Decomposition, AccessorsAndZeroModes) {
  auto d = three_modes();
  EXPECT_EQ(d.n_modes(), 3u);
  EXPECT_EQ(d.n_channels(), 2u);
  EXPECT_EQ(d.n_samples(), 4u);
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.centre_frequencies_hz(), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(d.sampling_rate(), 50.0);
  EXPECT_TRUE(d.aligned_across_channels());
  EXPECT_FALSE(d.channel_centre_frequencies_hz().has_value());
  // mode(k) flattens that mode channel by channel, giving 2 channels × 4 samples = 8 values.
  auto m2 = d.mode(2);
  ASSERT_EQ(m2.size(), 8u);
  EXPECT_EQ(m2[0], 200.0);
  EXPECT_EQ(m2[5], 211.0);  // channel 1, sample 1
  // An out-of-range mode index throws Fault instead of returning an error.
  EXPECT_THROW((void)d.mode(3), quorvane_base::Fault);

  // Zero modes with an empty centre-frequency list is accepted.
  auto empty = Decomposition::create(Array3({0, 2, 4}), {}, {"a", "b"}, true, 50.0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->n_modes(), 0u);
}

TEST(Decomposition, ColumnMajorModesReadByIndex) {
  Array3 row = numbered(2, 3, 5);
  std::vector<double> col(row.size());
  std::size_t i = 0;
  // Fills the buffer with the mode index varying fastest, then channel, then sample; create must
  // read it back as the same logical array as the row-major version.
  for (std::size_t s = 0; s < 5; ++s)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 2; ++k) col[i++] = row(k, c, s);
  auto d = Decomposition::create(Array3::column_major({2, 3, 5}, col), {1, 2}, {"a", "b", "c"}, true, 10.0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->modes(), row);
  auto m1 = d->mode(1);
  EXPECT_EQ(std::vector<double>(m1.begin(), m1.end()),
            std::vector<double>(row.slice(1).begin(), row.slice(1).end()));
}

TEST(Decomposition, PerChannelCentresAreRowMedians) {
  // Rows are modes and columns are channels. Each mode's centre frequency is the median of its
  // finite values only: {5, 7, 9} gives 7, {5, 7} gives 6, and a row with nothing finite gives
  // NaN. Counting NaN would give 8 for the second row.
  const double rows[4][4] = {
      {kNaN, kNaN, kNaN, kNaN},  // no finite entry
      {5, kNaN, 7, 9},           // odd count of finite values
      {5, 7, kInf, -kInf},       // even count, infinities skipped
      {2, 2, 2, 2},
  };
  Matrix cf({4, 4});
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) cf(r, c) = rows[r][c];
  auto d = Decomposition::per_channel(numbered(4, 4, 3), cf, {"a", "b", "c", "d"}, 20.0);
  ASSERT_TRUE(d.ok()) << d.error().display();
  const double expected[] = {kNaN, 7.0, 6.0, 2.0};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_real(d->centre_frequencies_hz()[k], expected[k])) << k;
  EXPECT_FALSE(d->aligned_across_channels());
  ASSERT_TRUE(d->channel_centre_frequencies_hz().has_value());
  EXPECT_EQ(d->channel_centre_frequencies_hz()->shape(), cf.shape());
  // The full per-channel matrix is kept as given, NaNs and infinities included.
  EXPECT_EQ((*d->channel_centre_frequencies_hz())(1, 2), 7.0);
}

TEST(Decomposition, PerChannelShapeErrors) {
  const struct {
    const char* name;
    std::size_t rows, cols;
    const char* text;
  } cases[] = {
      {"wrong rows", 2, 4, "inconsistent result shape: 3 modes but 2 centre frequencies"},
      {"wrong columns", 3, 3,
       "inconsistent result shape: 3 modes and 4 channels, but channel centre frequencies are (3, 3)"},
  };
  for (const auto& c : cases) {
    auto r = Decomposition::per_channel(numbered(3, 4, 5), Matrix({c.rows, c.cols}, 1.0), {"a", "b", "c", "d"}, 1.0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(Decomposition, WithChannelCentreFrequenciesReplacesAndClones) {
  // Attaching a per-channel matrix to an aligned result keeps it aligned, as the copy below shows;
  // applying it again replaces the matrix.
  auto d = Decomposition::with_channel_centre_frequencies(three_modes(), Matrix({3, 2}, 4.0));
  ASSERT_TRUE(d.ok());
  auto replaced = Decomposition::with_channel_centre_frequencies(*d, Matrix({3, 2}, 9.0));
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ((*replaced->channel_centre_frequencies_hz())(2, 1), 9.0);

  Decomposition copy = *d;  // deep copy
  EXPECT_TRUE(copy.aligned_across_channels());
  ASSERT_TRUE(copy.channel_centre_frequencies_hz().has_value());
  EXPECT_EQ(*copy.channel_centre_frequencies_hz(), Matrix({3, 2}, 4.0));
  // Distinct data pointers show the copy owns its own array.
  EXPECT_NE(copy.modes().data(), d->modes().data());
  EXPECT_EQ(copy.modes(), d->modes());

  auto bad = Decomposition::with_channel_centre_frequencies(three_modes(), Matrix({2, 3}, 0.0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "inconsistent result shape: 3 modes and 2 channels, but channel centre frequencies are (2, 3)");
}

TEST(Decomposition, ReconstructIndexErrors) {
  const auto d = three_modes();
  const struct {
    std::vector<std::size_t> modes;
    const char* text;
  } cases[] = {
      {{}, "invalid parameter `modes`: choose at least one mode"},
      {{0, 5}, "invalid parameter `modes`: mode 5 does not exist; there are 3 modes"},
      {{1, 1}, "invalid parameter `modes`: mode 1 is listed twice"},
      {{5, 5}, "invalid parameter `modes`: mode 5 does not exist; there are 3 modes"},
      {{2, 0, 2, 7}, "invalid parameter `modes`: mode 2 is listed twice"},
      {{static_cast<std::size_t>(-1)}, "invalid parameter `modes`: mode 18446744073709551615 does not exist; there are 3 modes"},
  };
  for (const auto& c : cases) {
    auto r = d.reconstruct(c.modes);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), MethodError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().name(), "modes");
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(Decomposition, ReconstructSums) {
  const auto d = three_modes();
  const struct {
    std::vector<std::size_t> modes;
    double offset;  // sum of 100k over the chosen modes
    double copies;
  } cases[] = {
      {{0, 1, 2}, 300.0, 3.0},
      {{2, 0, 1}, 300.0, 3.0},
      {{1}, 100.0, 1.0},
      {{2, 0}, 200.0, 2.0},
  };
  for (const auto& c : cases) {
    auto r = d.reconstruct(c.modes);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->labels(), d.labels());
    EXPECT_EQ(r->sampling_rate(), 50.0);
    ASSERT_EQ(r->n_channels(), 2u);
    ASSERT_EQ(r->n_samples(), 4u);
    for (std::size_t ch = 0; ch < 2; ++ch)
      for (std::size_t s = 0; s < 4; ++s)
        EXPECT_EQ(r->data()(ch, s), c.offset + c.copies * static_cast<double>(10 * ch + s));
  }
}

TEST(Decomposition, ReconstructRefusedSum) {
  // Two modes of the largest double overflow to infinity when added, so reconstruction fails at
  // the first cell, while either mode alone stays finite.
  Array3 big({2, 1, 2}, std::numeric_limits<double>::max());
  auto overflow = Decomposition::create(big, {1, 2}, {"a"}, true, 1.0);
  ASSERT_TRUE(overflow.ok());
  auto r = overflow->reconstruct(std::vector<std::size_t>{0, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "inconsistent result shape: non-finite value at channel 0, sample 0");
  // One mode alone is finite.
  EXPECT_TRUE(overflow->reconstruct(std::vector<std::size_t>{1}).ok());

  // A single-sample decomposition is valid, but its reconstruction is refused because the
  // resulting series needs at least two samples.
  auto one_sample = Decomposition::create(Array3({1, 1, 1}, 1.0), {1}, {"a"}, true, 1.0);
  ASSERT_TRUE(one_sample.ok());
  auto short_r = one_sample->reconstruct(std::vector<std::size_t>{0});
  ASSERT_FALSE(short_r.ok());
  EXPECT_EQ(short_r.error().display(), "inconsistent result shape: series needs at least 2 samples, got 1");
}

TEST(Median, TotalOrderAndMiddle) {
  const struct {
    std::vector<double> values;
    double expected;
  } cases[] = {
      {{}, kNaN},
      {{kNaN}, kNaN},
      {{4.0}, 4.0},
      {{3.0, 1.0, 2.0}, 2.0},
      {{5.0, 7.0}, 6.0},
      {{9.0, 1.0, 7.0, 5.0}, 6.0},
      {{-kInf, 1.0, kInf}, 1.0},
      {{kNaN, 1.0, 2.0}, 2.0},   // positive NaN sorts last
      {{-kNaN, 1.0, 2.0}, 1.0},  // negative NaN sorts first
      {{kInf, kInf, 1.0, 2.0}, kInf},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_real(median(c.values), c.expected)) << c.values.size();
  // -0 sorts before +0: -0, -0, +0 has -0 in the middle (a plain < would
  // leave the order -0, +0, -0 and pick +0).
  EXPECT_TRUE(std::signbit(median({-0.0, 0.0, -0.0})));
}

namespace {

// Produces one mode that is a copy of the input, with centre frequency 0, so reconstructing mode 0
// should return the input unchanged.
class FixedDecomposer final : public ModeDecomposer {
 public:
  // The third field is the alignment flag, which must agree with the flag decompose passes to
  // create.
  MethodDescriptor descriptor() const override { return {"fixed", quorvane_method::kMethodVersion, true}; }
  quorvane_base::Result<Decomposition, MethodError> decompose(const MultichannelSeries& series) const override {
    Array3 modes({1, series.n_channels(), series.n_samples()});
    for (std::size_t c = 0; c < series.n_channels(); ++c)
      for (std::size_t s = 0; s < series.n_samples(); ++s) modes(0, c, s) = series.data()(c, s);
    return Decomposition::create(std::move(modes), {0.0}, series.labels(), true, series.sampling_rate());
  }
};

}  // namespace

TEST(ModeDecomposer, InterfaceRoundTrip) {
  std::unique_ptr<const ModeDecomposer> method = std::make_unique<FixedDecomposer>();
  EXPECT_EQ(method->descriptor(), (MethodDescriptor{"fixed", "0.2.0", true}));
  // Two channels of three samples, each 1.5, at 8 Hz.
  auto series = MultichannelSeries::create(Matrix({2, 3}, 1.5), {"x", "y"}, 8.0);
  ASSERT_TRUE(series.ok());
  auto d = method->decompose(*series);
  ASSERT_TRUE(d.ok());
  // The descriptor's alignment claim must match the result decompose actually produced.
  EXPECT_EQ(d->aligned_across_channels(), method->descriptor().aligned_across_channels);
  auto back = d->reconstruct(std::vector<std::size_t>{0});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data(), series->data());
}
