/*
 * Tests how a multichannel series is validated and built. Each error factory gives a fixed kind
 * and message. Creation rejects bad input in a fixed order: no channels, then too few samples,
 * then a wrong label count, then a repeated label, then the first non-finite value in channel
 * order. A SeriesStorage filled piece by piece must reach the same verdict as create on the same
 * values. create stores any sampling rate unchanged, and check_sampling_rate is the separate test
 * for a usable rate.
 */
#include "domain/signals/series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using quorvane_base::Matrix;
using quorvane_signals::MultichannelSeries;
using quorvane_signals::SeriesStorage;
using quorvane_signals::SignalError;

namespace {

// NaN and infinity serve both as bad sampling rates and as bad sample values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each value is 10 * channel + sample, so a value names its position: in ramp(3, 4), entry (2, 1)
// is 21. The column-major test below depends on this.
Matrix ramp(std::size_t channels, std::size_t samples) {
  Matrix m({channels, samples});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t s = 0; s < samples; ++s) m(c, s) = static_cast<double>(10 * c + s);
  return m;
}

}  // namespace

// NaN prints as "NaN" and infinity as "inf". A label is quoted with its quote, backslash and
// newline escaped, so the label q, quote, backslash, newline is shown as "q\"\\\n".
TEST(SignalError, Messages) {
  const struct {
    SignalError error;
    SignalError::Kind kind;
    const char* text;
  } cases[] = {
      {SignalError::sampling_rate(0.0), SignalError::Kind::SamplingRate,
       "sampling rate must be finite and positive, got 0"},
      {SignalError::sampling_rate(-1.5), SignalError::Kind::SamplingRate,
       "sampling rate must be finite and positive, got -1.5"},
      {SignalError::sampling_rate(kNaN), SignalError::Kind::SamplingRate,
       "sampling rate must be finite and positive, got NaN"},
      {SignalError::sampling_rate(kInf), SignalError::Kind::SamplingRate,
       "sampling rate must be finite and positive, got inf"},
      {SignalError::no_channels(), SignalError::Kind::NoChannels, "series needs at least one channel"},
      {SignalError::too_few_samples(1), SignalError::Kind::TooFewSamples, "series needs at least 2 samples, got 1"},
      {SignalError::non_finite(0, 9), SignalError::Kind::NonFinite, "non-finite value at channel 0, sample 9"},
      {SignalError::label_count(3, 2), SignalError::Kind::LabelCount, "expected 3 channel labels, got 2"},
      {SignalError::duplicate_label("a"), SignalError::Kind::DuplicateLabel, "duplicate channel label \"a\""},
      {SignalError::duplicate_label("q\"\\\n"), SignalError::Kind::DuplicateLabel,
       "duplicate channel label \"q\\\"\\\\\\n\""},
  };
  for (const auto& c : cases) {
    // The case text is streamed on a kind mismatch so the failing case can be identified.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(MultichannelSeries, RejectsInOrder) {
  // NaN sits at channel 1, sample 5 and infinity at channel 0, sample 9. The expected report is
  // channel 0, sample 9, so all of channel 0 is scanned before channel 1, even though sample 5
  // comes earlier.
  Matrix nan_and_inf = ramp(2, 10);
  nan_and_inf(1, 5) = kNaN;
  nan_and_inf(0, 9) = kInf;
  Matrix neg_inf = ramp(3, 4);
  neg_inf(2, 0) = -kInf;
  // This matrix holds both a NaN and a repeated label. The expected duplicate-label error shows
  // that labels are checked before values.
  Matrix dup_and_nan = ramp(3, 4);
  dup_and_nan(0, 0) = kNaN;
  // A NaN with its sign bit set, far into the second channel, must still be found.
  Matrix negative_nan = ramp(2, 700);
  negative_nan(1, 650) = -kNaN;

  const struct {
    const char* name;
    Matrix data;
    std::vector<std::string> labels;
    const char* text;
  } cases[] = {
      {"no channels, labels ignored", Matrix({0, 5}), {"a", "a"}, "series needs at least one channel"},
      {"no channels, no samples", Matrix({0, 0}), {}, "series needs at least one channel"},
      {"one sample", ramp(1, 1), {"a"}, "series needs at least 2 samples, got 1"},
      {"no sample", Matrix({1, 0}), {"a"}, "series needs at least 2 samples, got 0"},
      {"samples before labels", ramp(3, 1), {"a"}, "series needs at least 2 samples, got 1"},
      {"too few labels", ramp(3, 4), {"a", "b"}, "expected 3 channel labels, got 2"},
      {"too many labels", ramp(1, 4), {"a", "b"}, "expected 1 channel labels, got 2"},
      {"duplicate", ramp(3, 4), {"a", "b", "a"}, "duplicate channel label \"a\""},
      {"two empty labels", ramp(3, 4), {"", "x", ""}, "duplicate channel label \"\""},
      {"first repeat wins", ramp(4, 4), {"b", "a", "a", "b"}, "duplicate channel label \"a\""},
      {"labels before values", std::move(dup_and_nan), {"a", "b", "a"}, "duplicate channel label \"a\""},
      {"channel order", std::move(nan_and_inf), {"a", "b"}, "non-finite value at channel 0, sample 9"},
      {"negative infinity", std::move(neg_inf), {"a", "b", "c"}, "non-finite value at channel 2, sample 0"},
      {"negative NaN in a later block", std::move(negative_nan), {"a", "b"},
       "non-finite value at channel 1, sample 650"},
  };
  // Cases are taken by non-const reference because each case's data is moved into create at the
  // end of the loop.
  for (auto& c : cases) {
    // The same samples written into a series' storage in pieces of 3 give
    // the same verdict, noted piece by piece.
    SeriesStorage storage(c.data.dim(0), c.data.dim(1));
    const auto values = storage.values();
    // The storage is filled three values at a time; for 2 × 10 values that is six pieces of 3 and
    // one of 2. A storage with zero values gets no pieces, and into_series still returns the
    // no-channels error rather than refusing unwritten values.
    for (std::size_t first = 0; first < values.size(); first += 3) {
      const auto piece = values.subspan(first, std::min<std::size_t>(3, values.size() - first));
      // Values go in the matrix's memory order, so the channel and sample in the storage's error
      // must match those from create.
      std::copy_n(c.data.data() + first, piece.size(), piece.begin());
      storage.written(piece);
    }
    // into_series consumes the storage. Because every value was noted, the result here is a
    // validation error, not a refusal of unwritten values.
    auto written = std::move(storage).into_series(c.labels, 100.0);
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.error().display(), c.text) << c.name;
    // c.data is moved into create here, so it must already have been copied into the storage
    // above.
    auto r = MultichannelSeries::create(std::move(c.data), c.labels, 100.0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(SeriesStorage, BuildsTheSeriesOfItsValuesAndRefusesUnwrittenOnes) {
  SeriesStorage storage(2, 3);
  const auto values = storage.values();
  ASSERT_EQ(values.size(), 6u);
  // This writes -2.5, -1.5, …, 2.5 in storage order. The resulting series puts the first three
  // values in channel 0, so the storage is laid out channel by channel.
  for (std::size_t k = 0; k < 6; ++k) values[k] = static_cast<double>(k) - 2.5;
  storage.written(values);
  auto series = std::move(storage).into_series({"a", "b"}, 4.0);
  ASSERT_TRUE(series.ok()) << series.error().display();
  EXPECT_EQ(series->data(), Matrix({2, 3}, std::vector<double>{-2.5, -1.5, -0.5, 0.5, 1.5, 2.5}));
  EXPECT_EQ(series->sampling_rate(), 4.0);
  SeriesStorage half(2, 3);
  std::fill_n(half.values().begin(), 3, 1.0);
  // Only 3 of the 6 values are noted as written. into_series then throws a Fault instead of
  // returning an error.
  half.written(half.values().first(3));
  EXPECT_THROW((void)std::move(half).into_series({"a", "b"}, 4.0), quorvane_base::Fault);
}

// The largest double and the smallest subnormal are both finite, so they pass the value check. A
// single empty label is not a duplicate.
TEST(MultichannelSeries, AcceptsExtremes) {
  Matrix m({1, 2});
  m(0, 0) = std::numeric_limits<double>::max();
  m(0, 1) = std::numeric_limits<double>::denorm_min();
  auto r = MultichannelSeries::create(m, {""}, 250.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_channels(), 1u);
  EXPECT_EQ(r->n_samples(), 2u);
  EXPECT_EQ(r->labels(), std::vector<std::string>{""});
  EXPECT_EQ(r->data(), m);
  EXPECT_EQ(r->sampling_rate(), 250.0);
}

// create does not check the rate: zero, negative, NaN and infinite rates are all stored as given.
TEST(MultichannelSeries, StoresAnyRateUnchanged) {
  for (double rate : {0.0, -3.0, kNaN, kInf}) {
    auto r = MultichannelSeries::create(ramp(2, 3), {"a", "b"}, rate);
    ASSERT_TRUE(r.ok());
    // NaN never compares equal to itself, so it is checked with isnan instead.
    if (std::isnan(rate))
      EXPECT_TRUE(std::isnan(r->sampling_rate()));
    else
      EXPECT_EQ(r->sampling_rate(), rate);
  }
}

// A rate must be strictly above zero: -0.0 is refused and shown as "-0", while the smallest
// subnormal is accepted.
TEST(CheckSamplingRate, FiniteAndPositive) {
  const struct {
    double rate;
    const char* text;  // nullptr when accepted
  } cases[] = {
      {250.0, nullptr},
      {std::numeric_limits<double>::denorm_min(), nullptr},
      {std::numeric_limits<double>::max(), nullptr},
      {0.0, "sampling rate must be finite and positive, got 0"},
      {-0.0, "sampling rate must be finite and positive, got -0"},
      {-1.0, "sampling rate must be finite and positive, got -1"},
      {kNaN, "sampling rate must be finite and positive, got NaN"},
      {kInf, "sampling rate must be finite and positive, got inf"},
      {-kInf, "sampling rate must be finite and positive, got -inf"},
  };
  for (const auto& c : cases) {
    auto status = quorvane_signals::check_sampling_rate(c.rate);
    if (c.text == nullptr) {
      EXPECT_TRUE(status.ok()) << c.rate;
    } else {
      ASSERT_FALSE(status.ok()) << c.text;
      EXPECT_EQ(status.error().kind(), SignalError::Kind::SamplingRate);
      EXPECT_EQ(status.error().display(), c.text);
    }
  }
}

// A samples × channels block stored row by row is the same memory as a
// channels × samples block stored column by column.
TEST(MultichannelSeries, ColumnMajorKeepsOrderAndReadsByIndex) {
  // Each row of this list is one sample across the three channels, which is column-major order for
  // a 3 × 4 channels-by-samples matrix.
  const std::vector<double> block = {0, 10, 20,   // sample 0 of channels 0, 1, 2
                                     1, 11, 21,   // sample 1
                                     2, 12, 22,   // sample 2
                                     3, 13, 23};  // sample 3
  auto r = MultichannelSeries::create(Matrix::column_major({3, 4}, block), {"a", "b", "c"}, 10.0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_row_major());
  EXPECT_EQ(r->n_channels(), 3u);
  EXPECT_EQ(r->n_samples(), 4u);
  // Index (2, 1) reads channel 2, sample 1, which is 21 in the list, whatever the layout in
  // memory.
  EXPECT_EQ(r->data()(2, 1), 21.0);
  EXPECT_EQ(r->data()(0, 3), 3.0);
  // The storage is compared with the input list, showing the values were not reordered into rows.
  std::vector<double> storage(r->data().storage().begin(), r->data().storage().end());
  EXPECT_EQ(storage, block);
  // Matrix equality compares by index rather than by layout, so this column-major matrix equals
  // the row-major ramp.
  EXPECT_EQ(r->data(), ramp(3, 4));

  std::vector<double> row(4);
  // Channel 1 is stored with a stride of 3 here, yet copy_channel gathers it into a contiguous
  // row.
  r->copy_channel(1, row);
  EXPECT_EQ(row, (std::vector<double>{10, 11, 12, 13}));
}

TEST(MultichannelSeries, ColumnMajorNonFiniteInChannelOrder) {
  // Memory order would meet channel 1, sample 0 first; channel order meets
  // channel 0, sample 3 first.
  Matrix m = Matrix::column_major({2, 4}, std::vector<double>(8, 1.0));
  // In column-major memory, (1, 0) comes before (0, 3). The error must still name channel 0,
  // sample 3.
  m(1, 0) = kNaN;
  m(0, 3) = kInf;
  auto r = MultichannelSeries::create(std::move(m), {"a", "b"}, 10.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SignalError::non_finite(0, 3));
}

TEST(MultichannelSeries, CopyChannelRowMajor) {
  auto r = MultichannelSeries::create(ramp(3, 5), {"a", "b", "c"}, 10.0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_row_major());
  std::vector<double> row(5);
  r->copy_channel(2, row);
  EXPECT_EQ(row, (std::vector<double>{20, 21, 22, 23, 24}));
  // Channel 3 is out of range for three channels, and a 4-element destination is shorter than the
  // 5 samples. Both throw a Fault rather than returning an error.
  EXPECT_THROW(r->copy_channel(3, row), quorvane_base::Fault);
  std::vector<double> short_row(4);
  EXPECT_THROW(r->copy_channel(0, short_row), quorvane_base::Fault);
}
