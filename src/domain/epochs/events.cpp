/*
 * Validates event lists, sorts them by onset and merges same-label runs; create must succeed
 * before any Events exists, and merge_consecutive relies on the sorted, finite list it leaves.
 */
#include "domain/epochs/events.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_epochs {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;

std::string EventsError::display() const {
  switch (kind_) {
    case Kind::Onset: return fill("event {}: onset must be finite, got {}", index_, value_);
    case Kind::Duration: return fill("event {}: duration must be finite and >= 0, got {}", index_, value_);
    case Kind::EmptyLabel: return fill("event {}: label must not be empty", index_);
  }
  // Reached only if kind_ holds a value outside the enum.
  throw quorvane_base::Fault("unknown events error kind");
}

Result<Events, EventsError> Events::create(std::vector<Event> events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (!std::isfinite(e.onset_s)) return Err{EventsError::onset(i, e.onset_s)};
    // -0 compares equal to 0 and is accepted.
    if (!std::isfinite(e.duration_s) || e.duration_s < 0.0) return Err{EventsError::duration(i, e.duration_s)};
    if (e.label.empty()) return Err{EventsError::empty_label(i)};
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // All onsets are finite here; strong_order ranks -0 before +0, where < would call them equal.
    return std::strong_order(a.onset_s, b.onset_s) < 0;
  });
  return Events(std::move(events));
}

Events Events::merge_consecutive(double max_gap) const {
  std::vector<Event> out;
  out.reserve(events_.size());
  for (const Event& current : events_) {
    if (!out.empty()) {
      Event& last = out.back();
      // last may already be a merged event, so its end covers the whole run so far.
      const double last_end = last.onset_s + last.duration_s;
      const double current_end = current.onset_s + current.duration_s;
      // The gap is negative for overlaps. With last spanning 1.0 to 1.5 s and the next onset at
      // 1.7 s, a max_gap of 0.3 merges them (gap 0.2) and 0.1 does not.
      if (last.label == current.label && max_gap >= current.onset_s - last_end) {
        // The merged duration must stay a finite duration; with ends beyond
        // the range of reals the events are kept apart instead.
        const double merged = std::max(last_end, current_end) - last.onset_s;
        if (std::isfinite(merged)) {
          last.duration_s = merged;
          continue;
        }
      }
    }
    out.push_back(current);
  }
  return Events(std::move(out));
}

}  // namespace quorvane_epochs
