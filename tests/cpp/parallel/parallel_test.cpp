/*
 * Checks the quorvane_parallel loops and memory checks: map_indices returns results in index order
 * and nothing for zero indices, for_each_index visits each index once and passes an exception
 * thrown inside out to the caller, and with_threads bounds nested loops too. The memory test forks
 * a child that lowers its own address-space limit and checks that memory_ceiling, fits_in_memory
 * and require_memory follow it, reporting each failed check through its own exit code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include <climits>
#include <mutex>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // With a pool of one, all 512 inner calls must land on one thread and the arena must report a
  // concurrency of 1, so nested loops cannot widen the pool.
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
  // The sum runs serially over parts kept in index order, so one thread and with_threads(0) must
  // agree to the bit, hence EXPECT_EQ rather than a tolerance.
  EXPECT_EQ(sum_with(1), sum_with(0));
  // A request of 2^40 threads, beyond the int range, is clamped to INT_MAX.
  EXPECT_EQ(bounded_threads(std::size_t{1} << 40), INT_MAX);
}

// Under an address-space limit (`ulimit -v`) the ceiling is what the limit
// leaves beside the space already mapped, not the machine's memory: a size
// that passes on the machine but not under the limit is refused, before any
// allocation could abort a library that cannot fail (FFTW).
TEST(Parallel, MemoryCeilingFollowsTheAddressSpaceLimit) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  // The limit is lowered only in a child so it never binds the test process; exit codes 10 to 16
  // name the check that failed and 0 means all passed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit unlimited{};
    getrlimit(RLIMIT_AS, &unlimited);
    const std::size_t before = quorvane_parallel::memory_ceiling();
    // Room for 1 GiB beside what is mapped now (taken from /proc/self/statm).
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
    std::fclose(statm);
    // For example 50,000 pages of 4096 bytes give about 195 MiB mapped, so the limit below becomes
    // about 1.19 GiB.
    const std::size_t mapped = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
    rlimit limited{static_cast<rlim_t>(mapped + kGiB), unlimited.rlim_max};
    if (setrlimit(RLIMIT_AS, &limited) != 0) _exit(11);
    const std::size_t after = quorvane_parallel::memory_ceiling();
    // The ceiling may exceed the 1 GiB of room by at most an eighth, 1.125 GiB.
    if (after > kGiB + kGiB / 8) _exit(12);
    if (after >= before) _exit(13);
    if (quorvane_parallel::fits_in_memory(2 * kGiB)) _exit(14);
    if (!quorvane_parallel::fits_in_memory(kGiB / 4)) _exit(15);
    bool refused = false;
    try {
      quorvane_parallel::require_memory(kGiB, 2);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    _exit(refused ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
