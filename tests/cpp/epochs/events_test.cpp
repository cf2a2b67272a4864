/*
 * Checks the epochs event list. Each EventsError kind renders a fixed message with the event index
 * and the offending value. Events::create checks events in the order given and reports the first
 * failure, then stable-sorts the accepted events by onset. merge_consecutive joins runs of
 * same-label events and leaves its input untouched. Each test is driven by a table of cases, and
 * each case's description is streamed into failures so the failing row is named.
 */
#include "domain/epochs/events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace quorvane_epochs;

namespace {

// Quiet NaN and infinity are inputs that every finiteness check must reject; the expected messages
// show them rendered as "NaN", "inf" and "-inf".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(EventsErrorTest, Messages) {
  const struct {
    EventsError error;
    const char* text;
  } cases[] = {
      {EventsError::onset(2, kNaN), "event 2: onset must be finite, got NaN"},
      {EventsError::onset(0, -kInf), "event 0: onset must be finite, got -inf"},
      {EventsError::duration(1, -0.5), "event 1: duration must be finite and >= 0, got -0.5"},
      {EventsError::empty_label(7), "event 7: label must not be empty"},
  };
  // display() is compared verbatim, so these rows fix the wording, punctuation, index placement
  // and number rendering (-0.5, NaN, -inf).
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Events are checked in input order, not sorted order. Within one event the onset is checked
// before the duration, and the duration before the label, and the first failing check wins.
// Example: in the first row, event 1's empty label is reported even though event 2's NaN onset
// would also fail.
TEST(EventsTest, FirstInvalidEventInGivenOrder) {
  const struct {
    const char* what;
    std::vector<Event> events;
    EventsError error;
  } cases[] = {
      {"empty label before NaN onset", {{"a", 1, 0}, {"", 2, 0}, {"c", kNaN, 0}}, EventsError::empty_label(1)},
      {"onset before duration", {{"", kInf, -1}}, EventsError::onset(0, kInf)},
      {"duration before label", {{"", 0, kNaN}}, EventsError::duration(0, kNaN)},
      {"tiny negative duration", {{"a", 0, -1e-300}}, EventsError::duration(0, -1e-300)},
      {"infinite duration", {{"a", 0, kInf}}, EventsError::duration(0, kInf)},
  };
  // The -1e-300 row shows that a negative duration gets no tolerance, however tiny. The infinity
  // row shows that a duration must be finite as well as non-negative.
  for (const auto& c : cases) {
    auto events = Events::create(c.events);
    // ASSERT rather than EXPECT, so error() is only read once the result is known to hold an
    // error.
    ASSERT_FALSE(events.ok()) << c.what;
    // Kind and index are checked on their own, in addition to the rendered message.
    EXPECT_EQ(events.error().kind(), c.error.kind()) << c.what;
    EXPECT_EQ(events.error().index(), c.error.index()) << c.what;
    EXPECT_EQ(events.error().display(), c.error.display()) << c.what;
  }
}

// The sort is stable: b and c share onset 1 and keep their input order, while a at onset 5 moves
// last, giving b, c, a.
TEST(EventsTest, StableSortByOnset) {
  auto events = Events::create({{"a", 5, 0}, {"b", 1, 0}, {"c", 1, 0}}).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].label, "b");
  EXPECT_EQ(events[1].label, "c");
  EXPECT_EQ(events[2].label, "a");

  // -0 sorts before +0 in the total order; -0 is an accepted duration.
  auto zeros = Events::create({{"pos", 0.0, -0.0}, {"neg", -0.0, 0.0}, {"pos2", 0.0, 0.0}}).value();
  // neg has onset -0.0 and moves ahead of both +0.0 onsets, which keep their input order pos,
  // pos2. A comparison by value alone would see all three onsets as equal and leave them as pos,
  // neg, pos2.
  EXPECT_EQ(zeros[0].label, "neg");
  EXPECT_EQ(zeros[1].label, "pos");
  EXPECT_EQ(zeros[2].label, "pos2");

  // An empty list is accepted, not an error.
  EXPECT_TRUE(Events::create({}).ok());
}

// An event joins the current run when its label matches byte for byte and its onset is at most
// max_gap past the run's end; the run then ends at the later of the two ends. First row: the
// second a starts 0.4 after end 1, within 0.5, so the run becomes onset 0, duration 1.4 + 1 = 2.4.
// Then b breaks the run, and the last a starts a new one. A NaN gap compares false and never
// merges. The "merges chain" row shows a gap exactly equal to max_gap still merges.
TEST(EventsTest, MergeConsecutive) {
  const struct {
    const char* what;
    std::vector<Event> events;
    double max_gap;
    std::vector<Event> merged;
  } cases[] = {
      {"gap within limit, other label ends the run",
       {{"a", 0, 1}, {"a", 1.4, 1}, {"b", 3, 0}, {"a", 3.2, 0}},
       0.5,
       {{"a", 0, 2.4}, {"b", 3, 0}, {"a", 3.2, 0}}},
      {"event inside the previous one keeps the previous end", {{"a", 0, 10}, {"a", 2, 1}}, 0.0, {{"a", 0, 10}}},
      {"overlap merges for a zero gap", {{"a", 0, 2}, {"a", 1, 2}}, 0.0, {{"a", 0, 3}}},
      {"gap too large", {{"a", 0, 1}, {"a", 1.6, 1}}, 0.5, {{"a", 0, 1}, {"a", 1.6, 1}}},
      {"NaN gap never merges", {{"a", 0, 2}, {"a", 1, 2}}, kNaN, {{"a", 0, 2}, {"a", 1, 2}}},
      {"merges chain", {{"a", 0, 1}, {"a", 1.5, 1}, {"a", 3, 1}}, 0.5, {{"a", 0, 4}}},
      {"labels compare byte-wise", {{"a", 0, 1}, {"A", 1, 1}}, 1.0, {{"a", 0, 1}, {"A", 1, 1}}},
      {"ends beyond the real range stay apart",
       {{"a", 1e308, 1.7e308}, {"a", 1.5e308, 1e308}},
       1.0,
       {{"a", 1e308, 1.7e308}, {"a", 1.5e308, 1e308}}},
  };
  for (const auto& c : cases) {
    auto events = Events::create(c.events).value();
    Events merged = events.merge_consecutive(c.max_gap);
    ASSERT_EQ(merged.size(), c.merged.size()) << c.what;
    for (std::size_t i = 0; i < c.merged.size(); ++i) {
      EXPECT_EQ(merged[i].label, c.merged[i].label) << c.what;
      EXPECT_EQ(merged[i].onset_s, c.merged[i].onset_s) << c.what;
      // Merged durations come from floating-point sums such as 1.4 + 1, so they are compared
      // within 1e-12, while onsets must match exactly.
      EXPECT_NEAR(merged[i].duration_s, c.merged[i].duration_s, 1e-12) << c.what;
      // No merged duration may be infinite. This includes the last row, whose ends (2.7e308 and
      // 2.5e308) exceed the largest double and whose events stay apart.
      EXPECT_TRUE(std::isfinite(merged[i].duration_s)) << c.what;
    }
    // The input is unchanged.
    EXPECT_EQ(events, Events::create(c.events).value()) << c.what;
  }
}
