// The process's memory budget under an address-space limit set on the test
// process itself (each test runs in its own process): reservations held by
// scopes, growth, waiting, refusal, and loops that keep to their threads.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "methods/parallel/limits.hpp"
#include "methods/parallel/parallel.hpp"

using namespace quorvane_parallel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;

// Limits this process's address space to what it maps now plus `margin`
// (the pool's threads started beforehand), and lifts the limit again after.
class Limited {
 public:
  explicit Limited(std::size_t margin) {
    with_threads(8, [] { for_each_index(64, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }); });
    getrlimit(RLIMIT_AS, &saved_);
    const rlimit limited{static_cast<rlim_t>(limits::mapped_bytes() + margin), saved_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    // A hang fails the test rather than the run.
    alarm(120);
  }
  ~Limited() {
    alarm(0);
    setrlimit(RLIMIT_AS, &saved_);
  }

 private:
  rlimit saved_{};
};

bool refused(std::size_t bytes) {
  try {
    require_memory(bytes, 1);
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

// Something every thread can wait on until it is opened.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A thread whose scope reserves `bytes` and holds them for `time`; returns
// once they are held.
std::thread holding(std::size_t bytes, std::chrono::milliseconds time) {
  auto held = std::make_shared<Gate>();
  std::thread holder([bytes, time, held] {
    const Scope scope;
    require_memory(bytes, 1);
    held->open();
    std::this_thread::sleep_for(time);
  });
  held->wait();
  return holder;
}

}  // namespace

TEST(Budget, ScopeHoldsWhatItCountedAndGivesItBack) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  ASSERT_LT(c, kGiB + kGiB / 8);
  ASSERT_GT(c, kGiB / 2);
  {
    const Scope scope;
    require_memory(c / 2, 1);
    EXPECT_EQ(scope.held(), c / 2);
    // A check at or below what the scope holds passes and changes nothing.
    require_memory(c / 4, 1);
    EXPECT_EQ(scope.held(), c / 2);
    // A larger count grows the reservation to it.
    require_memory(c / 2 + c / 4, 1);
    EXPECT_EQ(scope.held(), c / 2 + c / 4);
    // A scope opened where one is open joins it.
    {
      const Scope inner;
      EXPECT_EQ(inner.held(), 0u);
      require_memory(c / 8, 1);
    }
    EXPECT_EQ(scope.held(), c / 2 + c / 4);
    // Outside any scope a check must fit beside what scopes hold.
    std::size_t outside_refused = 0;
    std::thread([&] { outside_refused = refused(c / 2); }).join();
    EXPECT_TRUE(outside_refused);
    // More than could ever fit fails at once.
    EXPECT_TRUE(refused(2 * c));
  }
  // Given back: the whole ceiling is there again.
  const Scope again;
  EXPECT_FALSE(refused(c / 2 + c / 4));
  EXPECT_TRUE(refused(3 * c));
}

TEST(Budget, HeldMemoryCountsBesideEachComputation) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  {
    const Scope scope;
    {
      const Held input(c / 4);
      EXPECT_EQ(scope.held(), c / 4);
      Held output;
      {
        // A step: its count comes on top of what is held.
        const Scope step;
        require_memory(c / 2, 1);
        EXPECT_EQ(scope.held(), c / 4 + c / 2);
        // Part of what it counted, kept beyond it, is held without growing.
        output = Held::from_count(c / 8);
        EXPECT_EQ(scope.held(), c / 4 + c / 2);
      }
      // The step's count is given back; what is held stays.
      EXPECT_EQ(scope.held(), c / 4 + c / 8);
      // What a reader held stays held where its caller gathers it.
      Held read_back;
      {
        Gather gather;
        { const Held reading(c / 16); }
        read_back = gather.take();
      }
      EXPECT_EQ(read_back.bytes(), c / 16);
      EXPECT_EQ(scope.held(), c / 4 + c / 8 + c / 16);
      read_back.shrink_to(c / 32);
      EXPECT_EQ(scope.held(), c / 4 + c / 8 + c / 32);
      // More than could ever fit is refused at once, and the scope says so.
      EXPECT_FALSE(scope.never_fits());
      EXPECT_FALSE(Held::try_reserve(2 * c));
      EXPECT_TRUE(scope.never_fits());
      EXPECT_THROW(Held{2 * c}, std::bad_alloc);
      EXPECT_EQ(scope.held(), c / 4 + c / 8 + c / 32);
    }
    EXPECT_EQ(scope.held(), 0u);
  }
  // Outside any scope: a check that holds nothing.
  std::thread([&] {
    EXPECT_FALSE(Held::try_reserve(2 * c));
    const auto fits = Held::try_reserve(c / 8);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->bytes(), 0u);
  }).join();
}

// Memory reserved by a computation's count or held by a Held, on either
// side: the second request waits until the first scope gives it back.
TEST(Budget, ARequestWaitsForOthersToGiveBack) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  for (const bool holder_counts : {true, false}) {
    for (const bool request_counts : {true, false}) {
      Gate held;
      std::thread holder([&] {
        const Scope scope;
        std::optional<Held> loaded;
        if (holder_counts) {
          require_memory(c * 6 / 10, 1);
        } else {
          loaded.emplace(c * 6 / 10);
        }
        held.open();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
      held.wait();
      const auto start = Clock::now();
      {
        const Scope scope;
        std::optional<Held> read;
        if (request_counts) {
          EXPECT_FALSE(refused(c * 6 / 10));
        } else {
          read = Held::try_reserve(c * 6 / 10);
          EXPECT_TRUE(read);
        }
        EXPECT_EQ(scope.held(), c * 6 / 10);
      }
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
      holder.join();
    }
  }
}

TEST(Budget, ARequestThatCouldNeverFitFailsWithoutWaiting) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  Gate held;
  Gate done;
  std::thread holder([&] {
    const Scope scope;
    require_memory(c * 3 / 10, 1);
    held.open();
    done.wait();
  });
  held.wait();
  const auto start = Clock::now();
  {
    const Scope scope;
    EXPECT_TRUE(refused(3 * c));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  done.open();
  holder.join();
}

// A request that could never fit, even with every other reservation given
// back, fails when it arrives, though another request waits ahead of it.
TEST(Budget, ARequestThatCouldNeverFitDoesNotQueue) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  std::thread holder = holding(c * 6 / 10, std::chrono::milliseconds(1500));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    const Scope scope;
    EXPECT_FALSE(refused(c * 6 / 10));  // fits once the holder gives back
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  {
    const Scope scope;
    EXPECT_TRUE(refused(c + c / 2));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(waited.load());
  holder.join();
  waiter.join();
  EXPECT_TRUE(waited.load());
}

// Small reservations and checks take no reading of the limits (no file read,
// no allocator statistics) while a recent reading leaves room for them with
// a margin; one near the room is judged by a fresh reading.
TEST(Budget, SmallRequestsTakeNoReading) {
  {
    const Scope scope;
    require_memory(std::size_t{1} << 16, 1);
  }
  const auto start = Clock::now();
  const std::uint64_t before = detail::readings();
  for (int i = 0; i < 1000; ++i) {
    const Scope scope;
    require_memory(std::size_t{1} << 16, 1);
    require_memory(std::size_t{1} << 10, {Loop{std::size_t{1} << 12, 4}});
    ASSERT_TRUE(fits_in_memory(std::size_t{1} << 20));
  }
  // A reading serves small requests for 20 ms.
  const auto periods = (Clock::now() - start) / std::chrono::milliseconds(20);
  EXPECT_LE(detail::readings() - before, static_cast<std::uint64_t>(periods) + 1);

  const std::size_t c = memory_ceiling();
  const std::uint64_t after_ceiling = detail::readings();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    const Scope scope;
    require_memory(c * 3 / 4, 1);
  }
  EXPECT_GT(detail::readings(), after_ceiling);
}

// Alone, a request is judged by the ceiling with the pages its block takes
// once mapped: near the ceiling, in steps smaller than a page and larger, it
// is either refused or admitted and then mapped, never left waiting, and a
// size that fits_in_memory is admitted. Whether counted by a computation or
// held by a Held, alike. Under an address-space limit a block this large is
// mapped on its own: its bytes and the allocator's header, rounded up to
// whole pages. That is mapped here directly (malloc could serve it from
// free space at the top of its first arena instead).
TEST(Budget, AloneNearTheCeilingWhatIsAdmittedIsMapped) {
  constexpr std::size_t kKiB = std::size_t{1} << 10;
  constexpr std::size_t kHeader = 16;
  const Limited limited(kGiB / 4);
  for (const bool held : {false, true}) {
    std::vector<std::size_t> admitted;
    for (const std::size_t below : {std::size_t{0}, kHeader / 2, kKiB, 2 * kKiB, 3 * kKiB, 4 * kKiB, 5 * kKiB, 8 * kKiB,
                                    64 * kKiB, kGiB / 512, kGiB / 256, kGiB / 128, kGiB / 64, kGiB / 32}) {
      const std::size_t c = memory_ceiling();
      ASSERT_GT(c, kGiB / 8);
      const std::size_t bytes = c - below;
      bool granted = false;
      {
        const Scope scope;
        std::optional<Held> taken;  // while the block is mapped
        if (held) {
          taken = Held::try_reserve(bytes);
          granted = taken.has_value();
        } else {
          granted = !refused(bytes);
        }
        if (granted) {
          void* const block = mmap(nullptr, bytes + kHeader, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
          EXPECT_NE(block, MAP_FAILED) << bytes << " bytes admitted " << below << " below the ceiling";
          if (block != MAP_FAILED) munmap(block, bytes + kHeader);
        }
      }
      EXPECT_EQ(fits_in_memory(bytes), granted) << below << " below the ceiling";
      if (granted) admitted.push_back(below);
    }
    // The pages cost a sixty-fourth at most: a little further below, it fits.
    EXPECT_NE(std::find(admitted.begin(), admitted.end(), kGiB / 32), admitted.end()) << (held ? "held" : "counted");
  }
}

// Two scopes each hold memory and then both need more than is left: neither
// can give back while it waits, so the first, which does not fit beside the
// other's reservation, is refused; the other then fits, and both end.
TEST(Budget, GrowingHoldersDoNotDeadlock) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  std::atomic<int> ready{0};
  std::atomic<int> granted{0};
  const auto holder = [&] {
    const Scope scope;
    require_memory(c * 4 / 10, 1);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    if (!refused(c * 8 / 10)) granted.fetch_add(1);
  };
  std::thread a(holder);
  std::thread b(holder);
  a.join();
  b.join();
  EXPECT_EQ(granted.load(), 1);
}

// A refusal is final (never_fits) only where it is certain: nothing else
// held memory, or the request exceeds what the limits left at a moment with
// nothing reserved. A scope that allocates beyond its reservation makes a
// request seem never to fit while it holds that memory; that refusal is not
// final, and the same request fits once the memory is freed.
TEST(Budget, ARefusalIsFinalOnlyWhereItIsCertain) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();  // with nothing reserved
  const auto verdict = [](std::size_t bytes) {
    const Scope scope;
    const bool no = refused(bytes);
    return std::make_pair(no, scope.never_fits());
  };
  // Alone: final.
  EXPECT_EQ(verdict(c + c / 4), std::make_pair(true, true));
  Gate held;
  Gate done;
  std::thread holder([&] {
    const Scope scope;
    require_memory(c / 10, 1);
    // Half the ceiling allocated under a tenth of it reserved, pages touched.
    auto* block = static_cast<char*>(std::malloc(c / 2));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < c / 2; i += 4096) block[i] = 1;
    held.open();
    done.wait();
    std::free(block);
  });
  held.wait();
  // More than the limits left with nothing reserved: final though another
  // scope holds memory.
  EXPECT_EQ(verdict(c + c / 4), std::make_pair(true, true));
  // Less: refused while the holder's memory is out, not final.
  EXPECT_EQ(verdict(c * 3 / 4), std::make_pair(true, false));
  done.open();
  holder.join();
  EXPECT_EQ(verdict(c * 3 / 4), std::make_pair(false, false));
}

// Direct calls from many threads: each holds its argument, then counts its
// computation, and allocates both for real once admitted. When every holder
// waits, the head is judged by what is free beside the reservations, not by
// the room of the reading alone: nothing admitted fails in the allocator
// (calls may be refused). Under an address-space limit a block this large is
// mapped on its own, so malloc tells whether the space is there.
TEST(Budget, ManyCallsAllocateOnlyWhatWasAdmitted) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr int kThreads = 16;
  constexpr int kCalls = 20;
  std::atomic<int> failures{0};
  std::atomic<int> refusals{0};
  Gate start;
  std::vector<std::thread> threads;
  // The threads exist (their stacks mapped) before the limit is set.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.wait();
      std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(t + 1);
      const auto next = [&](std::size_t lo, std::size_t hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (state >> 8) % (hi - lo);
      };
      for (int call = 0; call < kCalls; ++call) {
        const std::size_t argument = next(1, 8) * kMiB;
        const std::size_t computation = next(10, 125) * kMiB;
        try {
          const Scope scope;
          const Held held(argument);
          const std::unique_ptr<void, decltype(&std::free)> copy(std::malloc(argument), &std::free);
          if (!copy) failures.fetch_add(1);
          require_memory(computation, 1);
          const std::unique_ptr<void, decltype(&std::free)> work(std::malloc(computation), &std::free);
          if (!work) {
            failures.fetch_add(1);
          } else {
            static_cast<char*>(work.get())[computation - 1] = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        } catch (const std::bad_alloc&) {
          refusals.fetch_add(1);
        }
      }
    });
  }
  {
    const Limited limited(256 * kMiB);
    static_cast<void>(memory_ceiling());
    start.open();
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(failures.load(), 0) << refusals.load() << " calls refused";
  EXPECT_LT(refusals.load(), kThreads * kCalls);
}

// Recordings as the batch runs them: enqueued on a pool of four threads,
// each a scope that reserves, then checks again and grows inside nested
// parallel loops, with more reserved in all than fits at once. Everything
// ends: a recording refused while every other holder waited (nobody would
// have given back) is refused alone, the others have the same sums as on
// one thread.
TEST(Budget, NestedChecksUnderWorkStealingEnd) {
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  constexpr std::size_t kRecordings = 12;
  const auto recording = [&](std::size_t r) {
    const Scope scope;
    require_memory(c / 5, {Loop{c / 50, 4}});
    const auto parts = map_indices(8, [&](std::size_t i) {
      require_memory(c / 100, 1);  // within what the scope holds
      if (i == 3) require_memory(c * 6 / 10, 1);  // grows it, inside the loop
      const auto inner = map_indices(4, [&](std::size_t j) {
        require_memory(c / 100, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return static_cast<double>(r * 100 + i * 10 + j) / 7.0;
      });
      double s = 0.0;
      for (double v : inner) s += v;
      return s;
    });
    double s = 0.0;
    for (double v : parts) s += v;
    return s;
  };
  std::vector<double> pooled(kRecordings, 0.0);
  std::atomic<std::size_t> left{kRecordings};
  Gate all_done;
  tbb::task_arena arena(4, 0);
  std::vector<char> refusals(kRecordings, 0);
  for (std::size_t r = 0; r < kRecordings; ++r) {
    arena.enqueue([&, r] {
      try {
        pooled[r] = recording(r);
      } catch (const std::bad_alloc&) {
        refusals[r] = 1;
      }
      if (left.fetch_sub(1) == 1) all_done.open();
    });
  }
  all_done.wait();
  EXPECT_LT(std::count(refusals.begin(), refusals.end(), 1), static_cast<long>(kRecordings));
  for (std::size_t r = 0; r < kRecordings; ++r) {
    const double alone = with_threads(1, [&] { return recording(r); });
    if (refusals[r] == 0) {
      EXPECT_EQ(pooled[r], alone);
    }
  }
}

// A scope's loops run on no more threads than it was granted, and scopes
// together are granted no more threads than their pool has.
// A count that does not depend on the threads (one unit: results, a plan)
// keeps the threads the scope was granted, so its loops still run on all of
// them.
TEST(Budget, ASingleUnitCountKeepsTheScopesThreads) {
  with_threads(4, [] {
    const Scope scope;
    ASSERT_EQ(units_at_once(64), 4u);
    require_memory(std::size_t{1} << 20, 1);
    EXPECT_EQ(quorvane_parallel::detail::threads_granted(quorvane_parallel::detail::current_scope()), 4u);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for_each_index(64, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_GT(threads.size(), 1u);
  });
}

// Where the storage for every thread of the pool fits with a wide margin, a
// scope reserves that and its loops stay unbounded; near the room it is
// granted threads and counts for those.
TEST(Budget, AmpleStorageLeavesLoopsUnbounded) {
  with_threads(4, [] {
    const Scope scope;
    require_memory(std::size_t{1} << 20, {Loop{std::size_t{1} << 20, 64}});
    EXPECT_EQ(detail::threads_granted(detail::current_scope()), 0u);
    EXPECT_EQ(scope.held(), std::size_t{5} << 20);
  });
  const Limited limited(kGiB);
  const std::size_t c = memory_ceiling();
  with_threads(4, [&] {
    const Scope scope;
    require_memory(c / 8, {Loop{c / 8, 64}});
    EXPECT_EQ(detail::threads_granted(detail::current_scope()), 4u);
    EXPECT_EQ(scope.held(), c / 8 * 5);
  });
}

TEST(Budget, LoopsKeepToTheThreadsOfTheirScope) {
  with_threads(8, [] {
    EXPECT_EQ(units_at_once(3), 3u);  // outside a scope: the pool's
    const Scope scope;
    EXPECT_EQ(units_at_once(3), 3u);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for_each_index(64, [&](std::size_t) {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      running.fetch_sub(1);
    });
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 1);
  });

  constexpr std::size_t kPool = 4;
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> granted{0};
  std::atomic<std::size_t> counted{0};
  std::atomic<std::size_t> left{kPool};
  Gate all_done;
  tbb::task_arena arena(static_cast<int>(kPool), 0);
  for (std::size_t r = 0; r < kPool; ++r) {
    arena.enqueue([&] {
      {
        const Scope scope;
        opened.fetch_add(1);
        while (opened.load() < kPool) std::this_thread::yield();
        granted.fetch_add(units_at_once(kPool));
        counted.fetch_add(1);
        while (counted.load() < kPool) std::this_thread::yield();
      }
      if (left.fetch_sub(1) == 1) all_done.open();
    });
  }
  all_done.wait();
  EXPECT_EQ(granted.load(), kPool);
}
