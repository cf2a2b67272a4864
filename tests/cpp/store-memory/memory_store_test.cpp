/*
 * Checks the in-memory artifact store. A put keeps the shared handle itself, and a second put
 * under the same key replaces the first and releases it. Four threads sharing one store end with
 * one entry per distinct key. A StoreError shows its prefix once, also when wrapped in a
 * PipelineError.
 */
#include "adapters/store-memory/memory_store.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace qp = quorvane_pipeline;
using quorvane_store_memory::MemoryStore;

namespace {
// Builds an events artifact of n events, all labelled "e", with onsets 0, 1, …, n-1 and zero
// duration; n of 0 gives an empty one.
qp::ArtifactPtr events(std::size_t n) {
  std::vector<quorvane_epochs::Event> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({"e", static_cast<double>(i), 0.0});
  return qp::Artifact::make(quorvane_epochs::Events::create(std::move(v)).value());
}
}  // namespace

TEST(MemoryStore, PutGetContainsAndReplace) {
  MemoryStore store;
  const auto key = qp::ArtifactKey::from_bytes("k");
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.get(key).value(), nullptr);
  EXPECT_FALSE(store.contains(key).value());

  auto first = events(1);
  ASSERT_TRUE(store.put(key, first).ok());
  EXPECT_TRUE(store.contains(key).value());
  EXPECT_EQ(store.get(key).value(), first);  // the same shared value, not a copy

  auto second = events(2);
  ASSERT_TRUE(store.put(key, second).ok());
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.get(key).value(), second);
  EXPECT_EQ(first.use_count(), 1);  // the replaced handle was released
}

TEST(MemoryStore, SharedByThreads) {
  MemoryStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        // Keys repeat every 50 iterations, so the threads overwrite one another's values and the
        // store ends with exactly 50 entries.
        auto key = qp::ArtifactKey::from_bytes(std::to_string(i % 50));
        (void)store.put(key, events(static_cast<std::size_t>(t)));
        EXPECT_TRUE(store.contains(key).value());
        EXPECT_NE(store.get(key).value(), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.len(), 50u);
}

TEST(StoreError, DisplaysWithItsPrefixOnce) {
  qp::StoreError e{"memory store lock poisoned"};
  EXPECT_EQ(e.display(), "artifact store failed: memory store lock poisoned");
  EXPECT_EQ(qp::PipelineError(e).display(), "artifact store failed: memory store lock poisoned");
  EXPECT_EQ(qp::PipelineError(e).debug(), "Store(StoreError(\"memory store lock poisoned\"))");
}
