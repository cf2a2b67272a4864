#pragma once
// Power per channel, frequency and time, and the interface of the methods
// that produce it.
//
// Built by `TimeFrequencyMap::create` and extended by the static builders
// `TimeFrequencyMap::with_reliable` and `TimeFrequencyMap::with_sampling_rate`,
// which consume a map; each returns Result<TimeFrequencyMap, MethodError>.
// The value is immutable afterwards; copying gives an independent deep copy.
// The power array is kept row-major.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "domain/signals/series.hpp"

namespace quorvane_spectral {

class TimeFrequencyMap {
 public:
  // power: channels × frequencies × times, matching the label, frequency and
  // time counts (else InconsistentShape). No sampling rate, no mask.
  static quorvane_base::Result<TimeFrequencyMap, quorvane_method::MethodError> create(
      quorvane_base::Array3 power, std::vector<double> frequencies_hz, std::vector<double> times_s,
      std::vector<std::string> labels);

  // Attaches (or replaces) a frequencies × times reliability mask (1 where a
  // value can be trusted).
  static quorvane_base::Result<TimeFrequencyMap, quorvane_method::MethodError> with_reliable(
      TimeFrequencyMap map, quorvane_base::BoolMatrix mask);

  // Records the sampling rate when every time column i lies at i / rate
  // (within 1e-9 relative, 1e-9 absolute near zero).
  static quorvane_base::Result<TimeFrequencyMap, quorvane_method::MethodError> with_sampling_rate(
      TimeFrequencyMap map, double sampling_rate);

  const quorvane_base::Array3& power() const noexcept { return power_; }
  // Hand the arrays on without a copy, each leaving this map's own empty.
  quorvane_base::Array3 take_power() && noexcept { return std::move(power_); }
  std::vector<double> take_frequencies_hz() && noexcept { return std::move(frequencies_hz_); }
  std::vector<double> take_times_s() && noexcept { return std::move(times_s_); }
  std::optional<quorvane_base::BoolMatrix> take_reliable() && noexcept { return std::move(reliable_); }
  const std::optional<quorvane_base::BoolMatrix>& reliable() const noexcept { return reliable_; }
  const std::vector<double>& frequencies_hz() const noexcept { return frequencies_hz_; }
  const std::vector<double>& times_s() const noexcept { return times_s_; }
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  // Present only when the map has one time column per sample of its source.
  std::optional<double> sampling_rate() const noexcept { return sampling_rate_; }
  std::size_t n_channels() const noexcept { return power_.dim(0); }
  std::size_t n_frequencies() const noexcept { return power_.dim(1); }
  std::size_t n_times() const noexcept { return power_.dim(2); }

 private:
  TimeFrequencyMap(quorvane_base::Array3 power, std::vector<double> frequencies_hz, std::vector<double> times_s,
                   std::vector<std::string> labels);

  quorvane_base::Array3 power_;
  std::vector<double> frequencies_hz_;
  std::vector<double> times_s_;
  std::vector<std::string> labels_;
  std::optional<double> sampling_rate_;
  std::optional<quorvane_base::BoolMatrix> reliable_;
};

// The interface of time-frequency transforms (STFT, Welch spectrum, CWT).
// Implementations are immutable after construction and safe to call from
// several threads at once.
class TimeFrequencyTransform {
 public:
  virtual ~TimeFrequencyTransform() = default;
  virtual quorvane_base::Result<TimeFrequencyMap, quorvane_method::MethodError> transform(
      const quorvane_signals::MultichannelSeries& series) const = 0;

 protected:
  TimeFrequencyTransform() = default;
  TimeFrequencyTransform(const TimeFrequencyTransform&) = default;
  TimeFrequencyTransform& operator=(const TimeFrequencyTransform&) = default;
};

}  // namespace quorvane_spectral
