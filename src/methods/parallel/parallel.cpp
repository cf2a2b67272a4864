#include "methods/parallel/parallel.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "methods/parallel/limits.hpp"

namespace quorvane_parallel {

int bounded_threads(std::size_t threads) {
  if (threads > static_cast<std::size_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(threads);
}

namespace detail {

struct ScopeState {
  std::size_t held = 0;     // bytes reserved (under the budget's lock)
  std::size_t waiting = 0;  // threads of the scope waiting for memory (same)
  std::atomic<std::size_t> granted{0};  // threads granted; 0 until it counts units
  std::atomic<std::size_t> working{1};  // threads working on it, its own included
};

namespace {
thread_local ScopeState* current = nullptr;
thread_local bool holds_thread = false;  // this thread is one of current's threads
}  // namespace

ScopeState* current_scope() noexcept { return current; }

std::size_t threads_granted(const ScopeState* scope) noexcept { return scope->granted.load(); }

Installed::Installed(ScopeState* scope) noexcept : previous_(current), previous_holds_(holds_thread) {
  if (!(current == scope && holds_thread)) {
    std::size_t working = scope->working.load();
    for (;;) {
      const std::size_t granted = scope->granted.load();
      if (granted != 0 && working >= granted) {
        joined_ = false;
        break;
      }
      if (scope->working.compare_exchange_weak(working, working + 1)) {
        took_ = true;
        break;
      }
    }
  }
  current = scope;
  holds_thread = joined_;
}

Installed::~Installed() {
  if (took_) current->working.fetch_sub(1);
  current = previous_;
  holds_thread = previous_holds_;
}

}  // namespace detail

namespace {

using detail::ScopeState;
using Clock = std::chrono::steady_clock;

// What the limits leave: `room` for more memory, and `usage`, the bytes the
// allocator has handed out, by whose growth the memory allocated under
// reservations is judged (threads' arenas and stacks that start meanwhile
// take address space but hand nothing out). Taken when `at` began, numbered
// `seq` (0: none yet); `limits` tells whether the limits themselves were
// read again for it.
struct Reading {
  std::size_t room = 0;
  std::size_t usage = 0;
  Clock::time_point at{};
  std::uint64_t seq = 0;
  bool limits = false;
};

// A reading serves, for this long, the requests that fit in half of what it
// left, less what was reserved since; nothing is read for them.
constexpr auto kRecent = std::chrono::milliseconds(20);
// A request nearer the room is judged by a reading no older than this; the
// use is read no more often.
constexpr auto kInterval = std::chrono::milliseconds(2);

std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::size_t plus(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// The process's budget. Reservations count against what the limits leave:
// memory already allocated under them shows in the process's use, so only
// the part not yet allocated (reserved, less the growth of the process's use
// since a moment with nothing reserved) is taken off the room the limits
// leave.
//
// Readings of the limits are taken outside the budget's lock (one at a time,
// under a lock of their own) and then judged under it against the
// reservations as they stand by then: a request that fits with a margin in a
// recent reading is granted without one.
class Budget {
 public:
  static Budget& get() {
    static Budget budget;
    return budget;
  }

  Budget() {
#if defined(__GLIBC__)
    // Under an address-space limit, large blocks are mapped on their own and
    // go back to the system when freed. Otherwise glibc raises this threshold
    // as blocks are freed and keeps the space of later large blocks in its
    // arenas, where another thread (another arena) or a larger block cannot
    // use it: memory a finished recording freed would stay taken from the
    // limit, or count as free where it is not. Without such a limit that
    // reuse is what keeps repeated calls from faulting in fresh pages each
    // time, and it stays.
    if (limits::address_space_limit()) ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++threads_;
  }

  void close(ScopeState& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_ -= std::max<std::size_t>(1, scope.granted.load());
    if (scope.held > 0) {
      reserved_ -= scope.held;
      --holders_;
      scope.held = 0;
      cv_.notify_all();
    }
  }

  std::size_t grant_threads(ScopeState& scope, std::size_t wanted, std::size_t pool) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t now = std::max<std::size_t>(1, scope.granted.load());
    std::size_t granted = now;
    if (wanted > now) granted += std::min(wanted - now, less(pool, threads_));
    granted = std::max(granted, scope.working.load());
    threads_ += granted - now;
    scope.granted.store(granted);
    return granted;
  }

  std::size_t held(const ScopeState& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    return scope.held;
  }

  // Whether `bytes` may be allocated now beside every reservation.
  bool fits_now(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return judge(lock, bytes, [&] { return bytes <= free_now(); });
  }

  // Whether `bytes` fit in the ceiling.
  bool fits_ceiling(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return judge(lock, bytes, [&] { return bytes <= ceiling_now(); });
  }

  // The ceiling by a reading taken now, the limits read again.
  std::size_t ceiling() {
    std::unique_lock<std::mutex> lock(mutex_);
    take_reading(lock, true);
    return ceiling_now();
  }

  // Grows the reservation of `scope` to `bytes` where they fit with the
  // margin in a recent reading and no request waits; tells whether it did.
  bool take_if_ample(ScopeState& scope, std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ample = [&] {
      return growing_.first == nullptr && starting_.first == nullptr && within_margin(bytes - scope.held);
    };
    if (bytes <= scope.held) return true;
    if (!recent(Clock::now(), kRecent)) {
      take_reading(lock, false);
      if (bytes <= scope.held) return true;
    }
    if (!ample()) return false;
    grow(scope, bytes);
    return true;
  }

  std::uint64_t readings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reading_.seq;
  }

  // Grows the reservation of `scope` to what `count` gives for the most
  // threads in [fewest, most] that fits now, the scope keeping that many
  // threads; waits while even `fewest` do not fit beside others, and throws
  // std::bad_alloc when they never can: on arrival, when the growth exceeds
  // what the limits would leave with every other reservation given back, or,
  // once it is its turn, when everyone else waits too and the limits leave
  // too little.
  template <class Count>
  void reserve(ScopeState& scope, const Count& count, std::size_t fewest, std::size_t most) {
    // What the scope is to hold for its computation on `threads` threads:
    // every comparison of a count with what the scope holds goes through it.
    const auto total = [&](std::size_t threads) { return count(threads); };
    std::unique_lock<std::mutex> lock(mutex_);
    if (total(most) <= scope.held) return;
    const Clock::time_point arrival = Clock::now();
    // Scopes holding memory are served before new ones: they give it back
    // when they finish. Each queue is served in arrival order.
    const bool grows = scope.held > 0;
    Queue& queue = grows ? growing_ : starting_;
    Waiter me;
    queue.push(me);
    if (scope.waiting++ == 0 && scope.held > 0) ++blocked_;
    struct Leave {
      Budget& b;
      ScopeState& s;
      Queue& q;
      Waiter& w;
      ~Leave() {
        q.remove(w);
        if (--s.waiting == 0 && s.held > 0) --b.blocked_;
        b.cv_.notify_all();
      }
    };
    const auto at_head = [&] { return queue.first == &me && (grows || growing_.first == nullptr); };
    const Leave leave{*this, scope, queue, me};
    const auto take = [&](std::size_t threads, std::size_t bytes) {
      grow(scope, bytes);
      // Threads are given back only where the count was settled for fewer
      // than its loops asked for; a count that does not depend on them (a
      // single unit) leaves the scope's grant as it is.
      const std::size_t granted = scope.granted.load();
      if (threads < most && granted > threads) {
        threads_ -= granted - threads;
        scope.granted.store(threads);
      }
    };
    // Set once the request was judged able to fit some day: it then waits
    // for its turn without further readings.
    bool judged = false;
    for (;;) {
      const bool head = at_head();
      if (head || !judged) {
        const std::size_t least = total(fewest);
        if (least <= scope.held) return;
        const Clock::time_point now = Clock::now();
        const std::size_t growth = total(most) - scope.held;
        if (head && recent(now, kRecent) && within_margin(growth)) {
          take(most, total(most));
          return;
        }
        if (!recent(now, kInterval)) {
          take_reading(lock, !within_margin(growth));
          continue;
        }
        const std::size_t need = least - scope.held;
        const std::size_t others = reserved_ - scope.held;
        bool refuse = false;
        if (head) {
          const std::size_t free = free_now();
          for (std::size_t threads = most; threads >= fewest; --threads) {
            const std::size_t bytes = total(threads);
            if (bytes - scope.held <= free) {
              take(threads, bytes);
              return;
            }
          }
          const std::size_t blocked_others = blocked_ - (scope.held > 0 ? 1 : 0);
          const std::size_t holders_others = holders_ - (scope.held > 0 ? 1 : 0);
          if (holders_others > 0 && blocked_others == holders_others) {
            // Everyone else waits too: nobody will give memory back, so the
            // request is judged by what the limits leave now.
            refuse = need > reading_.room;
            if (!refuse) {
              take(fewest, least);
              return;
            }
          }
        }
        // More than what is free beside the reservations and every other
        // reservation given back (nothing else reserved included): it never
        // fits.
        refuse = refuse || need > plus(free_now(), others);
        if (refuse) {
          // Refused only by a reading begun after the request came, with
          // the limits read again.
          if (reading_.at < arrival || !reading_.limits) {
            take_reading(lock, true);
            continue;
          }
          throw std::bad_alloc();
        }
        judged = true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  // A request in a queue (on its thread's stack); requests leave a queue
  // from anywhere in it (those refused on arrival), not only at its head.
  struct Waiter {
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
  };
  struct Queue {
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    void push(Waiter& w) {
      w.previous = last;
      (last != nullptr ? last->next : first) = &w;
      last = &w;
    }
    void remove(Waiter& w) {
      (w.previous != nullptr ? w.previous->next : first) = w.next;
      (w.next != nullptr ? w.next->previous : last) = w.previous;
    }
  };

  // Makes `bytes` the reservation of `scope` (more than it holds; under the
  // lock).
  void grow(ScopeState& scope, std::size_t bytes) {
    if (scope.held == 0) {
      ++holders_;
      if (scope.waiting > 0) ++blocked_;
    }
    reserved_ += bytes - scope.held;
    since_ += bytes - scope.held;
    scope.held = bytes;
  }

  // Whether the latest reading is younger than `age` (under the lock).
  bool recent(Clock::time_point now, Clock::duration age) const {
    return reading_.seq != 0 && now - reading_.at < age;
  }

  // Whether `bytes` fit in half of what the latest reading left, less what
  // was reserved since (under the lock).
  bool within_margin(std::size_t bytes) const { return bytes <= less(free_at_reading_, since_) / 2; }

  // The reservations not yet allocated, by the latest reading.
  std::size_t outstanding() const { return less(reserved_, less(reading_.usage, idle_usage_)); }
  // What may be allocated beside every reservation, by the latest reading.
  std::size_t free_now() const { return less(reading_.room, outstanding()); }
  // What the process may still use were its scopes to give back what they
  // hold, by the latest reading.
  std::size_t ceiling_now() const { return plus(reading_.room, reserved_ - outstanding()); }

  // `bytes` are granted at once where they fit with the margin in a recent
  // reading; otherwise by `decide`, with a reading no older than kInterval
  // (taken now where the latest is older: with the limits read again when
  // the bytes come near the room).
  template <class Decide>
  bool judge(std::unique_lock<std::mutex>& lock, std::size_t bytes, const Decide& decide) {
    for (bool taken = false;; taken = true) {
      const Clock::time_point now = Clock::now();
      if (recent(now, kRecent) && within_margin(bytes)) return true;
      if (taken || recent(now, kInterval)) return decide();
      take_reading(lock, !within_margin(bytes));
    }
  }

  // Takes a reading and puts it in place of the latest, unless another
  // thread put in a newer one meanwhile (with its limits read again, where
  // `with_limits` asks for that). `lock` (the budget's) is held on entry and
  // on return, and released while the files are read.
  void take_reading(std::unique_lock<std::mutex>& lock, bool with_limits) {
    const std::uint64_t seen = reading_.seq;
    lock.unlock();
    {
      const std::lock_guard<std::mutex> reading(reading_mutex_);
      lock.lock();
      const bool wanted = reading_.seq == seen || (with_limits && !reading_.limits);
      lock.unlock();
      if (wanted) {
        const Clock::time_point at = Clock::now();
        if (with_limits) meter_.read_limits();
        const limits::Allocator allocated = limits::allocator();
        const std::size_t room = meter_.room(allocated.free);
        lock.lock();
        install(Reading{room, allocated.in_use, at, reading_.seq + 1, with_limits});
        lock.unlock();
      }
    }
    lock.lock();
  }

  // Makes `now` the latest reading (under the lock), keeping the use at a
  // moment with nothing reserved up to date.
  void install(const Reading& now) {
    if (reserved_ == 0 || now.usage < idle_usage_) idle_usage_ = now.usage;
    reading_ = now;
    free_at_reading_ = free_now();
    since_ = 0;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t reserved_ = 0;  // bytes held by all scopes
  std::size_t holders_ = 0;   // scopes holding memory
  std::size_t blocked_ = 0;   // of those, scopes with a thread waiting
  std::size_t idle_usage_ = 0;
  std::size_t threads_ = 0;  // threads granted to all open scopes
  Queue growing_;
  Queue starting_;
  Reading reading_;                 // the latest reading
  std::size_t free_at_reading_ = 0;  // what it left beside the reservations then
  std::size_t since_ = 0;            // bytes granted since
  // Readings are taken one at a time, under this lock, which is never taken
  // while mutex_ is held (mutex_ is taken under it).
  std::mutex reading_mutex_;
  limits::Meter meter_{"/"};  // under reading_mutex_
};

}  // namespace

Scope::Scope() {
  if (detail::current != nullptr) return;  // joins the open scope
  state_ = new ScopeState();
  Budget::get().open();
  previous_holds_ = detail::holds_thread;
  detail::current = state_;
  detail::holds_thread = true;
}

Scope::~Scope() {
  if (state_ == nullptr) return;
  Budget::get().close(*state_);
  detail::current = nullptr;
  detail::holds_thread = previous_holds_;
  delete state_;
}

std::size_t Scope::held() const { return state_ == nullptr ? 0 : Budget::get().held(*state_); }

std::size_t units_at_once(std::size_t parallel_units) {
  const auto pool = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  ScopeState* scope = detail::current;
  if (parallel_units <= 1) return parallel_units;
  if (scope == nullptr) return std::min(parallel_units, pool);
  return std::min(parallel_units, Budget::get().grant_threads(*scope, std::min(parallel_units, pool), pool));
}

namespace {

// `once` bytes and the storage of `loops` when each runs `threads` units at
// once; std::bad_alloc when the count overflows.
std::size_t count_for(std::size_t once, std::span<const Loop> loops, std::size_t threads) {
  std::size_t total = once;
  for (const Loop& loop : loops) {
    std::size_t bytes = 0;
    const std::size_t units = std::max<std::size_t>(1, std::min(loop.units, threads));
    if (__builtin_mul_overflow(loop.per_unit, units, &bytes) || __builtin_add_overflow(total, bytes, &total))
      throw std::bad_alloc();
  }
  return total;
}

}  // namespace

void require_memory(std::size_t once, std::initializer_list<Loop> loops) {
  const std::span<const Loop> all(loops.begin(), loops.size());
  ScopeState* scope = detail::current;
  const auto pool = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (scope == nullptr) {
    if (!Budget::get().fits_now(count_for(once, all, pool))) throw std::bad_alloc();
    return;
  }
  // While the storage for every thread of the pool fits with a wide margin,
  // a scope whose loops are not bounded yet reserves that and leaves them
  // unbounded: the pool schedules them, and threads that other scopes leave
  // idle help.
  if (scope->granted.load() == 0 && Budget::get().take_if_ample(*scope, count_for(once, all, pool))) return;
  // Never fewer threads than already work in the scope.
  const std::size_t fewest = std::max<std::size_t>(1, scope->working.load());
  std::size_t most = fewest;
  for (const Loop& loop : all) most = std::max(most, units_at_once(loop.units));
  Budget::get().reserve(
      *scope, [&](std::size_t threads) { return count_for(once, all, threads); }, fewest, most);
}

void require_memory(std::size_t bytes_per_unit, std::size_t parallel_units) {
  require_memory(0, {Loop{bytes_per_unit, parallel_units}});
}

std::size_t memory_ceiling() { return Budget::get().ceiling(); }

bool fits_in_memory(std::size_t bytes) { return Budget::get().fits_ceiling(bytes); }

std::uint64_t detail::readings() { return Budget::get().readings(); }

}  // namespace quorvane_parallel
