#pragma once
// The signal value of the system: channels × samples of finite reals, one
// unique label per channel, and the sampling rate in Hz.
//
// Construction convention (shared by every value type of the domain layer):
// values are built only by a static `create(...)` function that validates its
// arguments and returns Result<value, error>; builders that extend a value are
// static `with_...(value, ...)` functions that consume the value and return a
// new Result. Built values are immutable: they expose const accessors only.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"

namespace quorvane_signals {

// The errors of building a series, each with one fixed message.
class SignalError {
 public:
  enum class Kind {
    SamplingRate,    // rate
    NoChannels,      // nothing
    TooFewSamples,   // samples
    NonFinite,       // channel, sample
    LabelCount,      // expected, got
    DuplicateLabel,  // label
  };

  static SignalError sampling_rate(double rate);
  static SignalError no_channels();
  static SignalError too_few_samples(std::size_t samples);
  static SignalError non_finite(std::size_t channel, std::size_t sample);
  static SignalError label_count(std::size_t expected, std::size_t got);
  static SignalError duplicate_label(std::string label);

  Kind kind() const noexcept { return kind_; }
  double rate() const noexcept { return rate_; }                // SamplingRate
  std::size_t samples() const noexcept { return first_; }       // TooFewSamples
  std::size_t channel() const noexcept { return first_; }       // NonFinite
  std::size_t sample() const noexcept { return second_; }       // NonFinite
  std::size_t expected() const noexcept { return first_; }      // LabelCount
  std::size_t got() const noexcept { return second_; }          // LabelCount
  const std::string& label() const noexcept { return label_; }  // DuplicateLabel

  // The message of the variant, e.g. "duplicate channel label \"a\"".
  std::string display() const;

  friend bool operator==(const SignalError&, const SignalError&) = default;

 private:
  explicit SignalError(Kind kind) : kind_(kind) {}
  Kind kind_;
  double rate_ = 0.0;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  std::string label_;
};

// Checks a sampling rate taken from outside the system (arguments, files):
// finite and greater than zero, else SignalError::Kind::SamplingRate.
quorvane_base::Status<SignalError> check_sampling_rate(double rate);

class MultichannelSeries {
 public:
  // Takes ownership of a channels × samples array (any memory order; a
  // column-major array stays column-major), the labels and the rate. Checks,
  // stopping at the first failure: at least one channel, at least 2 samples,
  // one label per channel, no label twice, every sample finite. The rate is
  // stored unchanged (callers check it with check_sampling_rate).
  static quorvane_base::Result<MultichannelSeries, SignalError> create(quorvane_base::Matrix data,
                                                                       std::vector<std::string> labels,
                                                                       double sampling_rate);

  // The samples, addressed by (channel, sample); do not assume a stride order.
  const quorvane_base::Matrix& data() const noexcept { return data_; }
  // Hands the samples on without a copy, leaving this series' data empty.
  quorvane_base::Matrix take_data() && noexcept { return std::move(data_); }
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  double sampling_rate() const noexcept { return sampling_rate_; }
  std::size_t n_channels() const noexcept { return data_.dim(0); }
  std::size_t n_samples() const noexcept { return data_.dim(1); }
  bool is_row_major() const noexcept { return data_.is_row_major(); }

  // Copies channel `channel` in sample order into `out`, which must hold
  // exactly n_samples() values (a plain copy when the array is row-major).
  // A channel index out of range or a buffer of another size is a Fault.
  void copy_channel(std::size_t channel, std::span<double> out) const;

 private:
  friend class SeriesStorage;
  MultichannelSeries(quorvane_base::Matrix data, std::vector<std::string> labels, double sampling_rate)
      : data_(std::move(data)), labels_(std::move(labels)), sampling_rate_(sampling_rate) {}
  // `create`, with the finiteness of the samples already known (`finite`)
  // or, when not, to be found out.
  static quorvane_base::Result<MultichannelSeries, SignalError> checked(quorvane_base::Matrix data,
                                                                        std::vector<std::string> labels,
                                                                        double sampling_rate,
                                                                        std::optional<bool> finite);

  quorvane_base::Matrix data_;
  std::vector<std::string> labels_;
  double sampling_rate_;
};

// The samples of a series written in place by a reader (a file read straight
// into them): channels × samples, row-major, storage not zero-filled first.
// The writer notes each piece it wrote while the piece is still in cache, so
// the finiteness check costs no second pass over memory; `into_series` then
// makes the checks of MultichannelSeries::create, in its order, with the same
// errors. Every value must be written and noted exactly once.
class SeriesStorage {
 public:
  SeriesStorage(std::size_t channels, std::size_t samples);

  // Where the samples go: channel c, sample s at c * samples + s.
  std::span<double> values() noexcept { return {data_.data(), data_.size()}; }

  // Notes values just written: a piece of values(), or the same values as
  // they were before a transpose scattered them.
  void written(std::span<const double> piece) noexcept;

  // The series of these samples, `labels` and the rate; a storage with
  // values left unnoted is a Fault.
  quorvane_base::Result<MultichannelSeries, SignalError> into_series(std::vector<std::string> labels,
                                                                     double sampling_rate) &&;

 private:
  quorvane_base::Matrix data_;
  std::size_t noted_ = 0;
  bool finite_ = true;
};

// The bytes a copy of the series' labels allocates: their strings, and the
// characters of those too long to be held in place. For memory counts of
// results that copy the labels.
std::size_t label_bytes(const MultichannelSeries& series);

}  // namespace quorvane_signals
