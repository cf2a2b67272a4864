#pragma once
// The event lists of recordings: labelled time stamps with a duration,
// validated and kept in onset order.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "domain/base/result.hpp"

namespace quorvane_epochs {

// One event; a plain record. Times in seconds from the start of the recording.
struct Event {
  std::string label;
  double onset_s = 0.0;
  double duration_s = 0.0;  // 0 for an instantaneous event

  friend bool operator==(const Event&, const Event&) = default;
};

class EventsError {
 public:
  enum class Kind {
    Onset,       // index, value (the onset)
    Duration,    // index, value (the duration)
    EmptyLabel,  // index
  };

  static EventsError onset(std::size_t index, double onset) { return {Kind::Onset, index, onset}; }
  static EventsError duration(std::size_t index, double duration) { return {Kind::Duration, index, duration}; }
  static EventsError empty_label(std::size_t index) { return {Kind::EmptyLabel, index, 0.0}; }

  Kind kind() const noexcept { return kind_; }
  // 0-based position of the event in the list as given.
  std::size_t index() const noexcept { return index_; }
  // The rejected onset or duration.
  double value() const noexcept { return value_; }
  std::string display() const;

  friend bool operator==(const EventsError&, const EventsError&) = default;

 private:
  EventsError(Kind kind, std::size_t index, double value) : kind_(kind), index_(index), value_(value) {}

  Kind kind_;
  std::size_t index_;
  double value_;
};

// A validated event list sorted by onset (stable: equal onsets keep the order
// in which they were given).
class Events {
 public:
  // Checks each event in the given order (finite onset, then finite duration
  // >= 0, then non-empty label) and reports the first failure with the
  // event's position; then sorts by the total order of the onsets.
  static quorvane_base::Result<Events, EventsError> create(std::vector<Event> events);

  // A new list in which runs of same-label events at most `max_gap` seconds
  // apart (overlaps included) are merged into their first event, which then
  // lasts until the later of the two ends. A NaN gap merges nothing.
  Events merge_consecutive(double max_gap) const;

  std::span<const Event> events() const noexcept { return events_; }
  std::size_t size() const noexcept { return events_.size(); }
  bool empty() const noexcept { return events_.empty(); }
  const Event& operator[](std::size_t i) const { return events_[i]; }
  auto begin() const noexcept { return events_.begin(); }
  auto end() const noexcept { return events_.end(); }

  friend bool operator==(const Events&, const Events&) = default;

 private:
  explicit Events(std::vector<Event> events) : events_(std::move(events)) {}

  std::vector<Event> events_;
};

}  // namespace quorvane_epochs
