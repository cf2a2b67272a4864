#pragma once
// Windows of samples cut around events out of a series, a decomposition,
// instantaneous modes or a time-frequency map with one column per sample.
// Every event considered either yields one window or is recorded as dropped
// with the reason. The epochs own their source whole and view into it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/epochs/events.hpp"
#include "domain/epochs/params.hpp"
#include "domain/epochs/view.hpp"
#include "domain/signals/series.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_epochs {

// What epochs are cut from; owns its value.
class EpochSource {
 public:
  enum class Kind { Series, Decomposition, Instantaneous, TimeFrequency };
  using Value = std::variant<quorvane_signals::MultichannelSeries, quorvane_decomposition::Decomposition,
                             quorvane_decomposition::InstantaneousModes, quorvane_spectral::TimeFrequencyMap>;

  explicit EpochSource(quorvane_signals::MultichannelSeries series) : value_(std::move(series)) {}
  explicit EpochSource(quorvane_decomposition::Decomposition decomposition) : value_(std::move(decomposition)) {}
  explicit EpochSource(quorvane_decomposition::InstantaneousModes modes) : value_(std::move(modes)) {}
  explicit EpochSource(quorvane_spectral::TimeFrequencyMap map) : value_(std::move(map)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }

  // The held value of the matching kind, or null.
  const quorvane_signals::MultichannelSeries* series() const noexcept {
    return std::get_if<quorvane_signals::MultichannelSeries>(&value_);
  }
  const quorvane_decomposition::Decomposition* decomposition() const noexcept {
    return std::get_if<quorvane_decomposition::Decomposition>(&value_);
  }
  const quorvane_decomposition::InstantaneousModes* instantaneous() const noexcept {
    return std::get_if<quorvane_decomposition::InstantaneousModes>(&value_);
  }
  const quorvane_spectral::TimeFrequencyMap* time_frequency() const noexcept {
    return std::get_if<quorvane_spectral::TimeFrequencyMap>(&value_);
  }

  // Length of the time axis: samples, or time columns of a map.
  std::size_t n_samples() const noexcept;
  // The held value's sampling rate; absent only for a map computed in frames.
  std::optional<double> sampling_rate() const noexcept;
  // The held value's channel labels.
  const std::vector<std::string>& labels() const noexcept;

 private:
  Value value_;
};

// One kept epoch: samples [start, end) of the source, end - start >= 2.
struct EpochWindow {
  std::string label;
  double event_onset_s = 0.0;  // the event's own onset, before the lag
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const EpochWindow&, const EpochWindow&) = default;
};

// An event that gave no epoch, and why.
struct DroppedEvent {
  std::string label;
  double event_onset_s = 0.0;
  std::string reason;

  friend bool operator==(const DroppedEvent&, const DroppedEvent&) = default;
};

// Amplitude and frequency of instantaneous modes over one epoch.
struct InstantaneousWindow {
  Array3View amplitude;
  Array3View frequency_hz;
};

class Epochs {
 public:
  // Checks the settings, then places one window per event (in event order)
  // or records it as dropped. Events whose label is not among `conditions`
  // (when given) are skipped without trace. No window at all is no error.
  static quorvane_base::Result<Epochs, EpochError> cut(EpochSource source, const Events& events, EpochParams params);

  // Rebuilds epochs from stored parts: the settings are checked, a map must
  // have one time column per sample, and every window must satisfy
  // start + 2 <= end <= the source's sample count.
  static quorvane_base::Result<Epochs, EpochError> from_parts(EpochSource source, std::vector<EpochWindow> windows,
                                                              std::vector<DroppedEvent> dropped, EpochParams params);

  // Views of epoch i (below size(); a Fault otherwise), each present only for
  // its own kind of source.
  // channels × (end - start) of the series.
  std::optional<MatrixView> series(std::size_t i) const;
  // modes × channels × (end - start) of the decomposition's modes.
  std::optional<Array3View> modes(std::size_t i) const;
  // modes × channels × (end - start) of amplitude and frequency.
  std::optional<InstantaneousWindow> instantaneous(std::size_t i) const;
  // channels × frequencies × (end - start) of the map's power.
  std::optional<Array3View> time_frequency(std::size_t i) const;

  // (end - start) / the source's sampling rate.
  double duration_s(std::size_t i) const;

  // epochs × modes (decomposition, instantaneous modes) or epochs ×
  // frequencies (map): 1 where the frequency completes at least min_cycles
  // cycles within the epoch and, for a map with a reliability mask, the mask
  // holds over the whole epoch. Absent for a series.
  std::optional<quorvane_base::BoolMatrix> resolvable() const;

  const EpochSource& source() const noexcept { return source_; }
  std::span<const EpochWindow> windows() const noexcept { return windows_; }
  std::span<const DroppedEvent> dropped() const noexcept { return dropped_; }
  const EpochParams& params() const noexcept { return params_; }
  // The number of kept epochs.
  std::size_t size() const noexcept { return windows_.size(); }
  // The source's sampling rate.
  double sampling_rate() const noexcept { return sampling_rate_; }

 private:
  Epochs(EpochSource source, std::vector<EpochWindow> windows, std::vector<DroppedEvent> dropped, EpochParams params,
         double sampling_rate)
      : source_(std::move(source)),
        windows_(std::move(windows)),
        dropped_(std::move(dropped)),
        params_(std::move(params)),
        sampling_rate_(sampling_rate) {}

  const EpochWindow& window(std::size_t i) const;

  EpochSource source_;
  std::vector<EpochWindow> windows_;
  std::vector<DroppedEvent> dropped_;
  EpochParams params_;
  double sampling_rate_;
};

}  // namespace quorvane_epochs
