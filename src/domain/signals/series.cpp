/*
 * Validates multichannel series built either from a whole matrix through create or from a
 * SeriesStorage filled piece by piece; both paths end in checked, which returns the first rule
 * that fails. Finiteness is settled by a branch-free bit scan, and the position of a bad value is
 * sought only when that scan fails. SeriesStorage counts the values reported to it and whether all
 * were finite, so a wholly finite fill skips the second scan. Channel copies and a label byte
 * count read a built series.
 */
#include "domain/signals/series.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_signals {

using quorvane_base::Err;
using quorvane_base::fill;

SignalError SignalError::sampling_rate(double rate) {
  SignalError e(Kind::SamplingRate);
  e.rate_ = rate;
  return e;
}

SignalError SignalError::no_channels() { return SignalError(Kind::NoChannels); }

SignalError SignalError::too_few_samples(std::size_t samples) {
  SignalError e(Kind::TooFewSamples);
  e.first_ = samples;
  return e;
}

SignalError SignalError::non_finite(std::size_t channel, std::size_t sample) {
  SignalError e(Kind::NonFinite);
  e.first_ = channel;
  e.second_ = sample;
  return e;
}

SignalError SignalError::label_count(std::size_t expected, std::size_t got) {
  SignalError e(Kind::LabelCount);
  e.first_ = expected;
  e.second_ = got;
  return e;
}

SignalError SignalError::duplicate_label(std::string label) {
  SignalError e(Kind::DuplicateLabel);
  e.label_ = std::move(label);
  return e;
}

std::string SignalError::display() const {
  switch (kind_) {
    case Kind::SamplingRate:
      return fill("sampling rate must be finite and positive, got {}", rate_);
    case Kind::NoChannels:
      return "series needs at least one channel";
    case Kind::TooFewSamples:
      return fill("series needs at least 2 samples, got {}", first_);
    case Kind::NonFinite:
      return fill("non-finite value at channel {}, sample {}", first_, second_);
    case Kind::LabelCount:
      return fill("expected {} channel labels, got {}", first_, second_);
    case Kind::DuplicateLabel:
      return fill("duplicate channel label {:?}", label_);
  }
  throw quorvane_base::Fault("unknown signal error");
}

quorvane_base::Status<SignalError> check_sampling_rate(double rate) {
  // NaN and infinities fail isfinite; zero and negative rates fail the second test.
  if (std::isfinite(rate) && rate > 0.0) return {};
  return Err{SignalError::sampling_rate(rate)};
}

namespace {

// Whether every value is finite: its exponent bits are not all set. Adding
// one to an exponent field of all ones carries into the sign bit, and only
// then: so the test is an and, an add and an or per value, with no compare
// and no branch, which the compiler vectorises with the baseline instruction
// set. Tested a block at a time, so a non-finite value ends the pass early.
bool all_finite(std::span<const double> values) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
  constexpr std::uint64_t kExponentOne = 0x0010000000000000ULL;
  constexpr std::uint64_t kCarry = 0x8000000000000000ULL;
  // Values per block: the carry is tested once per block, so a non-finite value ends the scan at
  // the end of its block.
  constexpr std::size_t kBlock = 512;
  for (std::size_t start = 0; start < values.size(); start += kBlock) {
    const std::size_t end = std::min(values.size(), start + kBlock);
    std::uint64_t carried = 0;
    for (std::size_t i = start; i < end; ++i) {
      // For a finite value the exponent field is below all ones, so adding its lowest bit stays
      // under the top bit; an all-ones field (infinity or NaN) carries into the top bit, which the
      // or keeps for the rest of the block.
      carried |= (std::bit_cast<std::uint64_t>(values[i]) & kExponent) + kExponentOne;
    }
    if ((carried & kCarry) != 0) return false;
  }
  return true;
}

// The first non-finite sample in channel order, if any. The common case (all
// finite) is settled by one pass over the storage in memory order; only when
// a non-finite value exists is its first position in channel order sought.
bool first_non_finite(const quorvane_base::Matrix& data, std::size_t& channel, std::size_t& sample) {
  auto storage = data.storage();
  if (all_finite(storage)) return false;
  // This finds the first bad value in memory order, which may differ from channel order.
  auto bad = std::find_if(storage.begin(), storage.end(), [](double v) { return !std::isfinite(v); });
  const std::size_t n_channels = data.dim(0);
  const std::size_t n_samples = data.dim(1);
  if (data.is_row_major()) {
    // In row-major storage memory order is channel order: with 1000 samples per channel, offset
    // 2503 is channel 2, sample 503.
    auto offset = static_cast<std::size_t>(bad - storage.begin());
    channel = offset / n_samples;
    sample = offset % n_samples;
    return true;
  }
  // Other layouts are scanned by index in channel order.
  for (std::size_t c = 0; c < n_channels; ++c) {
    for (std::size_t s = 0; s < n_samples; ++s) {
      if (!std::isfinite(data(c, s))) {
        channel = c;
        sample = s;
        return true;
      }
    }
  }
  // Reachable only if the bit scan and isfinite disagree.
  throw quorvane_base::Fault("non-finite value not found by index");
}

}  // namespace

quorvane_base::Result<MultichannelSeries, SignalError> MultichannelSeries::create(quorvane_base::Matrix data,
                                                                                  std::vector<std::string> labels,
                                                                                  double sampling_rate) {
  // No finiteness hint, so the data are always scanned.
  return checked(std::move(data), std::move(labels), sampling_rate, std::nullopt);
}

quorvane_base::Result<MultichannelSeries, SignalError> MultichannelSeries::checked(quorvane_base::Matrix data,
                                                                                   std::vector<std::string> labels,
                                                                                   double sampling_rate,
                                                                                   std::optional<bool> finite) {
  const std::size_t n_channels = data.dim(0);
  const std::size_t n_samples = data.dim(1);
  // Checks run in the order channels, samples, label count, duplicate labels, finiteness; the
  // first failure is returned.
  if (n_channels == 0) return Err{SignalError::no_channels()};
  if (n_samples < 2) return Err{SignalError::too_few_samples(n_samples)};
  if (labels.size() != n_channels) return Err{SignalError::label_count(n_channels, labels.size())};
  {
    // The views point into labels; the block ends the set before labels is moved out below.
    std::unordered_set<std::string_view> seen;
    seen.reserve(labels.size());
    for (const auto& label : labels) {
      // The second occurrence of a label fails, reported by its text.
      if (!seen.insert(label).second) return Err{SignalError::duplicate_label(label)};
    }
  }
  std::size_t channel = 0;
  std::size_t sample = 0;
  // A hint of true skips the scan; nullopt or false runs it.
  if (!finite.value_or(false) && first_non_finite(data, channel, sample)) {
    return Err{SignalError::non_finite(channel, sample)};
  }
  return MultichannelSeries(std::move(data), std::move(labels), sampling_rate);
}

// The matrix is left unwritten; into_series refuses it unless as many values were reported as it
// holds.
SeriesStorage::SeriesStorage(std::size_t channels, std::size_t samples)
    : data_(quorvane_base::Matrix::for_overwrite({channels, samples})) {}

void SeriesStorage::written(std::span<const double> piece) noexcept {
  noted_ += piece.size();
  // Once a piece holds a non-finite value the flag stays false, and later pieces are no longer
  // scanned.
  if (finite_ && !all_finite(piece)) finite_ = false;
}

quorvane_base::Result<MultichannelSeries, SignalError> SeriesStorage::into_series(std::vector<std::string> labels,
                                                                                 double sampling_rate) && {
  // Only the count of reported values is compared, not which ones were written; finite_ true is
  // passed as the hint that skips the rescan.
  if (noted_ != data_.size()) throw quorvane_base::Fault("series storage built with values not written");
  // A non-finite value noted is sought again in channel order.
  return MultichannelSeries::checked(std::move(data_), std::move(labels), sampling_rate,
                                     finite_ ? std::optional<bool>(true) : std::nullopt);
}

void MultichannelSeries::copy_channel(std::size_t channel, std::span<double> out) const {
  const std::size_t n = n_samples();
  if (channel >= n_channels()) throw quorvane_base::Fault("channel index out of range");
  if (out.size() != n) throw quorvane_base::Fault("channel buffer has the wrong length");
  if (data_.is_row_major()) {
    // Row-major rows are contiguous, so the channel starts channel * n elements in.
    const double* row = data_.data() + quorvane_base::checked_mul(channel, n);
    std::copy(row, row + n, out.begin());
    return;
  }
  // Otherwise each sample is read by index.
  for (std::size_t s = 0; s < n; ++s) out[s] = data_(channel, s);
}

std::size_t label_bytes(const MultichannelSeries& series) {
  std::size_t bytes = 0;
  for (const std::string& label : series.labels()) {
    bytes = quorvane_base::checked_add(bytes, sizeof(std::string));
    // Each label counts one string object, plus its characters and terminator only from half the
    // object's size on: with a 32-byte std::string, a 20-character label counts 53 bytes and a
    // 10-character one 32.
    if (label.size() >= sizeof(std::string) / 2) bytes = quorvane_base::checked_add(bytes, label.size() + 1);
  }
  return bytes;
}

}  // namespace quorvane_signals
