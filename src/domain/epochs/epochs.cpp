/*
 * Cuts sample windows around events out of an owned series, decomposition, instantaneous modes or
 * per-sample time-frequency map, and hands out views of them. EpochSource forwards length, rate
 * and labels to whichever value its variant holds, and time_axis turns a missing rate into a
 * NotPerSample error. cut and from_parts both check the settings and the axis before calling the
 * private constructor, so each stored window has start + 2 <= end <= the sample count. The
 * per-epoch views, duration_s and resolvable then read the windows and the stored rate without
 * rechecking them.
 */
#include "domain/epochs/epochs.hpp"

#include <algorithm>
#include <cmath>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_epochs {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;

// The if constexpr picks, per alternative at compile time, n_times for a map and n_samples for
// every other kind.
std::size_t EpochSource::n_samples() const noexcept {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, quorvane_spectral::TimeFrequencyMap>) {
          return v.n_times();
        } else {
          return v.n_samples();
        }
      },
      value_);
}

std::optional<double> EpochSource::sampling_rate() const noexcept {
  return std::visit([](const auto& v) -> std::optional<double> { return v.sampling_rate(); }, value_);
}

const std::vector<std::string>& EpochSource::labels() const noexcept {
  return std::visit([](const auto& v) -> const std::vector<std::string>& { return v.labels(); }, value_);
}

namespace {

// The sample count and rate of a source that epochs can index into.
struct Axis {
  std::size_t n;
  double fs;
};

// Refuses a source without a sampling rate before any event is looked at; otherwise pairs its
// length with its rate.
Result<Axis, EpochError> time_axis(const EpochSource& source) {
  std::optional<double> fs = source.sampling_rate();
  if (!fs) return Err{EpochError::not_per_sample()};
  return Axis{source.n_samples(), *fs};
}

}  // namespace

Result<Epochs, EpochError> Epochs::cut(EpochSource source, const Events& events, EpochParams params) {
  QV_TRY_STATUS(params.validate());
  QV_TRY(const Axis axis, time_axis(source));
  // The length stays a double for the comparisons with the rounded bounds below; only bounds that
  // pass those checks are turned into integers.
  const double n = static_cast<double>(axis.n);
  const double fs = axis.fs;

  std::vector<EpochWindow> windows;
  std::vector<DroppedEvent> dropped;
  for (const Event& event : events) {
    if (params.conditions &&
        std::find(params.conditions->begin(), params.conditions->end(), event.label) == params.conditions->end()) {
      continue;
    }
    // With a fixed window the span is [t0 + tmin_s, t0 + tmax_s], otherwise [t0, t0 + duration_s]:
    // for onset 2.0 s, lag 0.1 s and window [-0.2, 0.5], a = 1.9 and b = 2.6.
    const double t0 = event.onset_s + params.lag_s;
    const double a = params.window ? t0 + params.window->tmin_s : t0;
    const double b = params.window ? t0 + params.window->tmax_s : t0 + event.duration_s;
    // Each bound becomes the first sample index at or after its time, so the window holds the
    // samples in [a, b); at 100 Hz the example gives 190 and 260, 70 samples. The 1e-9 keeps a
    // product that rounding left a hair above a whole number, say 190.0000000001, from moving up
    // to 191.
    const double start = std::ceil(a * fs - 1e-9);
    const double end = std::ceil(b * fs - 1e-9);

    // Each test is written so that a NaN bound (possible only with a
    // sampling rate that is not finite and positive) drops the event rather
    // than reaching the conversion to a sample index.
    if (!(start >= 0.0)) {
      dropped.push_back({event.label, event.onset_s, fill("window starts at {:.3} s, before the recording", a)});
    } else if (!(end <= n)) {
      dropped.push_back(
          {event.label, event.onset_s, fill("window ends at {:.3} s, after the recording ({:.3} s)", b, n / fs)});
    } else if (!(end - start >= 2.0)) {
      // A zero-duration event without a fixed window gives start == end and reports 0 samples.
      const double held = end - start > 0.0 ? end - start : 0.0;
      dropped.push_back(
          {event.label, event.onset_s, fill("window holds {} sample(s); at least 2 are needed", held)});
    } else {
      // 0 <= start < end <= n here, so both are exact counts.
      windows.push_back({event.label, event.onset_s, static_cast<std::uint64_t>(start),
                         static_cast<std::uint64_t>(end)});
    }
  }
  return Epochs(std::move(source), std::move(windows), std::move(dropped), std::move(params), fs);
}

Result<Epochs, EpochError> Epochs::from_parts(EpochSource source, std::vector<EpochWindow> windows,
                                              std::vector<DroppedEvent> dropped, EpochParams params) {
  QV_TRY_STATUS(params.validate());
  QV_TRY(const Axis axis, time_axis(source));
  // Only the windows are checked; dropped is stored as given.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const EpochWindow& w = windows[i];
    // start + 2 <= end <= n, written without overflow.
    if (w.end > axis.n || w.end < w.start || w.end - w.start < 2) {
      // The first window that breaks the rule ends the call, reported with its position.
      return Err{EpochError::out_of_range(i, w.start, w.end, axis.n)};
    }
  }
  return Epochs(std::move(source), std::move(windows), std::move(dropped), std::move(params), axis.fs);
}

const EpochWindow& Epochs::window(std::size_t i) const {
  // Every per-epoch accessor calls this first, so a bad index throws even when the source is of
  // another kind and the view would be absent.
  if (i >= windows_.size()) throw quorvane_base::Fault("epoch index out of range");
  return windows_[i];
}

std::optional<MatrixView> Epochs::series(std::size_t i) const {
  const EpochWindow& w = window(i);
  const auto* s = source_.series();
  if (s == nullptr) return std::nullopt;
  // The view points into storage held by source_ and must not outlive this Epochs; no elements are
  // copied.
  return MatrixView::last_axis(s->data(), w.start, w.end);
}

std::optional<Array3View> Epochs::modes(std::size_t i) const {
  const EpochWindow& w = window(i);
  const auto* d = source_.decomposition();
  if (d == nullptr) return std::nullopt;
  return Array3View::last_axis(d->modes(), w.start, w.end);
}

std::optional<InstantaneousWindow> Epochs::instantaneous(std::size_t i) const {
  const EpochWindow& w = window(i);
  const auto* m = source_.instantaneous();
  if (m == nullptr) return std::nullopt;
  // Amplitude and frequency are sliced with the same window, so their samples line up.
  return InstantaneousWindow{Array3View::last_axis(m->amplitude(), w.start, w.end),
                             Array3View::last_axis(m->frequency_hz(), w.start, w.end)};
}

std::optional<Array3View> Epochs::time_frequency(std::size_t i) const {
  const EpochWindow& w = window(i);
  const auto* map = source_.time_frequency();
  if (map == nullptr) return std::nullopt;
  return Array3View::last_axis(map->power(), w.start, w.end);
}

double Epochs::duration_s(std::size_t i) const {
  const EpochWindow& w = window(i);
  // For 70 samples at 100 Hz this gives 0.7 s.
  return static_cast<double>(w.end - w.start) / sampling_rate_;
}

std::optional<quorvane_base::BoolMatrix> Epochs::resolvable() const {
  const std::vector<double>* frequencies = nullptr;
  const quorvane_base::BoolMatrix* mask = nullptr;
  // The source kind picks the frequencies: per mode for a decomposition or instantaneous modes,
  // per row for a map, which alone may add a reliability mask.
  if (const auto* d = source_.decomposition()) {
    frequencies = &d->centre_frequencies_hz();
  } else if (const auto* m = source_.instantaneous()) {
    frequencies = &m->centre_frequencies_hz();
  } else if (const auto* map = source_.time_frequency()) {
    frequencies = &map->frequencies_hz();
    if (map->reliable()) mask = &*map->reliable();
  } else {
    return std::nullopt;
  }

  // Lowered by 1e-9 so a product that should equal min_cycles exactly, such as 10 Hz over 0.1 s
  // for one cycle, is not lost to rounding.
  const double threshold = params_.min_cycles - 1e-9;
  quorvane_base::BoolMatrix out({windows_.size(), frequencies->size()}, 0);
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    const EpochWindow& w = windows_[i];
    // With min_cycles 1, a 10 Hz mode over a 0.7 s epoch completes 7 cycles and passes; a 1 Hz
    // mode completes 0.7 and does not.
    const double duration = duration_s(i);
    for (std::size_t j = 0; j < frequencies->size(); ++j) {
      // A NaN frequency fails the comparison and is never resolvable.
      bool ok = (*frequencies)[j] * duration >= threshold;
      if (ok && mask != nullptr) {
        // The mask is read as (frequency, time column) at the epoch's own sample indices, and the
        // scan stops at the first unreliable column.
        for (std::uint64_t t = w.start; t < w.end && ok; ++t) ok = (*mask)(j, t) != 0;
      }
      out(i, j) = ok ? 1 : 0;
    }
  }
  return out;
}

}  // namespace quorvane_epochs
