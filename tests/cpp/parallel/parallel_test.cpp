#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>

#include <climits>
#include <mutex>

#include "methods/parallel/parallel.hpp"

using namespace quorvane_parallel;

TEST(Parallel, MapCollectsInIndexOrder) {
  auto out = map_indices(1000, [](std::size_t i) { return static_cast<double>(i) * 0.5; });
  ASSERT_EQ(out.size(), 1000u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<double>(i) * 0.5);
  EXPECT_TRUE(map_indices(0, [](std::size_t) { return 1; }).empty());
}

TEST(Parallel, EachIndexRunsOnce) {
  std::vector<std::atomic<int>> hits(513);
  for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(Parallel, ExplicitPoolBoundsConcurrencyIncludingNestedLoops) {
  std::set<std::thread::id> ids;
  std::mutex m;
  int seen_concurrency = with_threads(1, [&] {
    for_each_index(64, [&](std::size_t) {
      for_each_index(8, [&](std::size_t) {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      });
    });
    return tbb::this_task_arena::max_concurrency();
  });
  EXPECT_EQ(seen_concurrency, 1);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(Parallel, ExceptionsReachTheCaller) {
  EXPECT_THROW(for_each_index(100,
                              [](std::size_t i) {
                                if (i == 37) throw std::length_error("too large");
                              }),
               std::length_error);
}

TEST(Parallel, OrderedSumIsTheSameForAnyThreadCount) {
  auto sum_with = [](std::size_t threads) {
    return with_threads(threads, [] {
      auto parts = map_indices(10000, [](std::size_t i) { return 1.0 / (1.0 + static_cast<double>(i)); });
      double s = 0;
      for (double p : parts) s += p;
      return s;
    });
  };
  EXPECT_EQ(sum_with(1), sum_with(0));
  EXPECT_EQ(bounded_threads(std::size_t{1} << 40), INT_MAX);
}
