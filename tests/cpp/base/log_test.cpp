// The logging facade: nothing is delivered without a receiver; an installed
// receiver sees level, target, message and fields; events from several
// threads all arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/log.hpp"

namespace {

namespace log = quorvane_base::log;

// A copy of one delivered event, since the event's views are only valid during the receiver call.
struct Seen {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, log::FieldValue>> fields;
};

TEST(Log, NothingIsDeliveredWithoutAReceiver) {
  // Assumes no receiver is installed when this test starts.
  EXPECT_FALSE(log::enabled());
  log::warn("quorvane_test::log", "dropped", {{"n", 1}});  // no receiver: a no-op
}

TEST(Log, ReceiverSeesTheEventWithItsFields) {
  std::vector<Seen> seen;
  {
    // The receiver stays installed only for this block; leaving it removes the receiver again.
    log::ScopedReceiver receiver([&](const log::Event& e) {
      Seen s{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) s.fields.emplace_back(std::string(f.name), f.value);
      seen.push_back(std::move(s));
    });
    EXPECT_TRUE(log::enabled());
    // The fields are stored by kind: a size_t comes back as uint64_t, an int as int64_t, and a
    // string literal as std::string.
    log::warn("quorvane_test::log", "a warning", {{"count", std::size_t{3}}, {"ratio", 0.5}, {"ok", false}});
    log::debug("quorvane_test::log", "a debug event", {{"name", "x"}, {"delta", -2}});
  }
  EXPECT_FALSE(log::enabled());
  // This event comes after the receiver is gone, so it must not add a third entry.
  log::warn("quorvane_test::log", "after removal");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, log::Level::Warn);
  EXPECT_EQ(log::level_name(seen[0].level), "warn");
  EXPECT_EQ(seen[0].target, "quorvane_test::log");
  EXPECT_EQ(seen[0].message, "a warning");
  ASSERT_EQ(seen[0].fields.size(), 3u);
  EXPECT_EQ(seen[0].fields[0].first, "count");
  EXPECT_EQ(std::get<std::uint64_t>(seen[0].fields[0].second), 3u);
  EXPECT_EQ(std::get<double>(seen[0].fields[1].second), 0.5);
  EXPECT_EQ(std::get<bool>(seen[0].fields[2].second), false);
  EXPECT_EQ(seen[1].level, log::Level::Debug);
  EXPECT_EQ(std::get<std::string>(seen[1].fields[0].second), "x");
  EXPECT_EQ(std::get<std::int64_t>(seen[1].fields[1].second), -2);
}

TEST(Log, EventFieldLookup) {
  // Fields are found by name; a missing name gives null.
  const log::Field fields[] = {{"a", 1}, {"b", true}};
  const log::Event e{log::Level::Info, "t", "m", fields};
  ASSERT_NE(e.field("b"), nullptr);
  EXPECT_TRUE(std::get<bool>(*e.field("b")));
  EXPECT_EQ(e.field("c"), nullptr);
}

TEST(Log, EventsFromManyThreadsAllArrive) {
  std::atomic<int> count{0};
  // The counter is atomic because the receiver is called from four threads at once.
  log::ScopedReceiver receiver([&](const log::Event&) { count.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) log::debug("quorvane_test::log", "tick", {{"i", i}});
    });
  for (auto& t : threads) t.join();
  // 4 threads × 100 events each.
  EXPECT_EQ(count.load(), 400);
}

}  // namespace
