#include "methods/parallel/parallel.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "domain/base/fault.hpp"

#include "methods/parallel/limits.hpp"

namespace quorvane_parallel {

int bounded_threads(std::size_t threads) {
  if (threads > static_cast<std::size_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(threads);
}

namespace detail {

struct ScopeState {
  std::size_t held = 0;     // bytes reserved: base + counted (under the budget's lock)
  std::size_t base = 0;     // of those, held by Held objects (same)
  std::size_t counted = 0;  // of those, counted by the current computation (same)
  bool never_fits = false;  // a request was refused as more than all could give back (same)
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

namespace {

pthread_key_t make_entered_key() noexcept {
  pthread_key_t key{};
  if (pthread_key_create(&key, nullptr) != 0) return PTHREAD_KEYS_MAX;  // no such key: every entry is a first
  return key;
}

// Touches this thread's block of the library's thread-local variables and
// the C++ runtime's exception state.
void touch_thread_storage() noexcept {
  static thread_local volatile int touched = 0;
  touched = touched + 1;
  static_cast<void>(std::uncaught_exceptions());
}

}  // namespace

const pthread_key_t entered_key = make_entered_key();

bool enter_thread_first_time() noexcept {
  // The blocks take far less than this; allocated and given back here, it
  // is in this thread's arena when the dynamic linker allocates them next.
  constexpr std::size_t kRoom = std::size_t{64} << 10;
  void* room = std::malloc(kRoom);
  if (room == nullptr) return false;
  std::free(room);
  touch_thread_storage();
  static int marker = 0;
  static_cast<void>(pthread_setspecific(entered_key, &marker));
  return true;
}

}  // namespace detail

void settle_allocator() {
#if defined(__GLIBC__)
  static std::atomic<bool> settled{false};
  if (settled.load(std::memory_order_relaxed)) return;
  const std::optional<std::size_t> limit = limits::address_space_limit();
  if (!limit || settled.exchange(true)) return;
  // Blocks from 128 KiB (the allocator's own starting threshold, kept fixed)
  // are mapped on their own and go back to the system when freed. Otherwise
  // glibc raises this threshold as blocks are freed and keeps the space of
  // later large blocks in its arenas, where another arena or a larger block
  // cannot use it: with rows of 10^5 samples (800 KB) in flight on many
  // threads, 300-400 MB of an 800 MB limit were seen free in the arenas
  // while a new block found no address space, so that work the budget
  // admitted failed in the allocator; at this threshold the arenas hold a
  // few MB. Without such a limit that reuse is what keeps repeated calls
  // from faulting in fresh pages each time, and it stays.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
#if defined(M_ARENA_MAX)
  // Each arena costs its whole reservation, 64 MB, however little it holds,
  // and glibc makes one per thread up to eight per processor: with 8 to 24
  // threads (a batch's workers, Python threads making direct calls) that is
  // 0.5 to 1.5 GB of the limit gone. The threads share a few instead:
  // under 2 GiB, where a second arena would take more than a thirty-second
  // of the limit, they share the first (16 threads of direct calls under
  // 800 MB: half the calls that ran alone failed together with two arenas,
  // none or few with one; a batch of small recordings then takes about 6%
  // longer).
  constexpr std::size_t kSharedBelow = std::size_t{2} << 30;
  ::mallopt(M_ARENA_MAX, *limit < kSharedBelow ? 1 : 2);
#endif
#endif
}

std::optional<std::string> threads_can_start(std::size_t count, std::size_t stack_size) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable open;
    bool released = false;
  } gate;
  pthread_attr_t attributes;
  if (const int code = pthread_attr_init(&attributes); code != 0) return std::string(std::strerror(code));
  if (stack_size > 0) static_cast<void>(pthread_attr_setstacksize(&attributes, stack_size));
  const auto wait = [](void* argument) -> void* {
    // A thread's first allocation gives it an arena of the C allocator,
    // which outlives the thread and serves the next one.
    void* volatile block = std::malloc(64);
    std::free(block);
    Gate& g = *static_cast<Gate*>(argument);
    std::unique_lock<std::mutex> lock(g.mutex);
    g.open.wait(lock, [&] { return g.released; });
    return nullptr;
  };
  std::vector<pthread_t> started;
  std::optional<std::string> failure;
  try {
    started.reserve(count);
    for (std::size_t i = 0; i < count && !failure; ++i) {
      pthread_t thread;
      if (const int code = pthread_create(&thread, &attributes, wait, &gate); code != 0) {
        failure = std::string(std::strerror(code));
      } else {
        started.push_back(thread);
      }
    }
  } catch (const std::bad_alloc&) {
    failure = std::string(quorvane_base::kNotEnoughMemory);
  }
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.released = true;
  }
  gate.open.notify_all();
  for (const pthread_t thread : started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return failure;
}

void start_threads(tbb::task_arena& arena, std::size_t threads, std::chrono::milliseconds patience) {
  struct Roll {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
  };
  auto roll = std::make_shared<Roll>();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (std::size_t i = 0; i < threads; ++i) {
    arena.enqueue([roll, threads, deadline] {
      static_cast<void>(enter_thread());
      std::unique_lock<std::mutex> lock(roll->mutex);
      ++roll->arrived;
      roll->changed.notify_all();
      roll->changed.wait_until(lock, deadline, [&] { return roll->arrived >= threads; });
    });
  }
  std::unique_lock<std::mutex> lock(roll->mutex);
  roll->changed.wait_until(lock, deadline, [&] { return roll->arrived >= threads; });
}

void start_process_pool() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      settle_allocator();
      // The pool's threads: one per processor beside the calling thread,
      // unless a control in force allows fewer.
      const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
      const std::size_t workers = std::max<std::size_t>(1, allowed) - 1;
      if (workers == 0) return;
      const auto stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
      // Where they cannot all start (an address-space or thread limit), the
      // pool is kept to as many as can: a oneTBB worker that fails to start
      // its thread later would end the process. Results do not depend on
      // the number of threads.
      std::size_t startable = workers;
      while (startable > 0 && threads_can_start(startable, stack_size)) startable /= 2;
      if (startable < workers) {
        static std::optional<tbb::global_control> fewer;
        fewer.emplace(tbb::global_control::max_allowed_parallelism, startable + 1);
      }
      if (startable == 0) return;
      tbb::task_arena arena(bounded_threads(startable), 0);
      start_threads(arena, startable, std::chrono::seconds(1));
    });
  } catch (...) {
    // The pool starts its threads as they are needed, as it would have.
  }
}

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
  // The most that was reserved while it was taken, from its start to its
  // installation: nothing, for a reading of the process's own use.
  std::size_t reserved = 0;
};

// A reading serves, for this long, the requests that fit in half of what it
// left, less what was reserved since; nothing is read for them.
constexpr auto kRecent = std::chrono::milliseconds(20);
// A request nearer the room is judged by a reading no older than this; the
// use is read no more often.
constexpr auto kInterval = std::chrono::milliseconds(2);

std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
using quorvane_base::saturating_add;

// What `bytes` yet to be allocated take of the room: a block mapped on its
// own costs a page more than its bytes, rounded up to whole pages, and
// blocks from 128 KiB are (settle_allocator); a sixty-fourth covers blocks
// from 256 KiB. Where others hold memory, what is free is judged with it.
std::size_t mapped(std::size_t bytes) { return saturating_add(bytes, bytes / 64); }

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
  // Never destroyed: threads the process abandons at its exit (a batch's
  // workers under an interpreter that ends) may still be using it.
  static Budget& get() {
    static Budget* const budget = new Budget();
    return *budget;
  }

  Budget() { settle_allocator(); }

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

  bool never_fits(const ScopeState& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    return scope.never_fits;
  }

  std::size_t counted(const ScopeState& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    return scope.counted;
  }

  // Held objects give `bytes` back.
  void give_back(ScopeState& scope, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    scope.base -= bytes;
    lower(scope, bytes);
  }

  // A computation of the scope ended: its count goes back to `before`.
  void end_computation(ScopeState& scope, std::size_t before) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scope.counted <= before) return;
    const std::size_t drop = scope.counted - before;
    scope.counted = before;
    lower(scope, drop);
  }

  // Whether `bytes` may be allocated now beside every reservation.
  bool fits_now(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return judge(lock, bytes, [&] { return mapped(bytes) <= free_now(); });
  }

  // Whether `bytes`, none of them allocated yet, fit in the ceiling: judged
  // as a reservation of a scope that holds nothing would be, pages included,
  // so that a size found to fit here is then held.
  bool fits_ceiling(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return judge(lock, bytes, [&] { return mapped(bytes) <= ceiling_now(); });
  }

  // The ceiling by a reading taken now, the limits read again.
  std::size_t ceiling() {
    std::unique_lock<std::mutex> lock(mutex_);
    take_reading(lock, true);
    return ceiling_now();
  }

  // Grows the reservation of `scope` to what its Held objects hold and
  // `computation` more, where that fits with the margin in a recent reading
  // and no request waits; tells whether it did.
  bool take_if_ample(ScopeState& scope, std::size_t computation) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cover_if_ample(lock, scope, [&] { return saturating_add(scope.base, computation); })) return false;
    scope.counted = scope.held - scope.base;
    return true;
  }

  // Takes `bytes` of the scope's current count over as held (Held::
  // from_count), where the reservation needs no growth for that or grows by
  // what fits with the margin in a recent reading, nobody waiting; tells
  // whether it did.
  bool take_counted_now(ScopeState& scope, std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cover_if_ample(lock, scope, [&] { return saturating_add(scope.base, std::max(scope.counted, bytes)); })) return false;
    scope.base += bytes;
    scope.counted = scope.held - scope.base;
    return true;
  }

  std::uint64_t readings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reading_.seq;
  }

  // Grows the reservation of `scope` to what `count` gives for the most
  // threads in [fewest, most] that fits now, the scope keeping that many
  // threads; waits while even `fewest` do not fit beside others, and throws
  // std::bad_alloc when they never can: on arrival, when the count exceeds
  // what the limits would leave with every reservation given back, or, once
  // it is its turn, when everyone else waits too and neither it nor a later
  // request fits what is free.
  //
  // The scope's reservation is what its Held objects hold (base) and what
  // `count` gives; `adding` bytes more become held by Held objects once
  // the reservation is settled.
  template <class Count>
  void reserve(ScopeState& scope, const Count& count, std::size_t fewest, std::size_t most,
               std::size_t adding = 0) {
    // What the scope is to hold for its computation on `threads` threads:
    // every comparison of a count with what the scope holds goes through it.
    const auto total = [&](std::size_t threads) {
      std::size_t bytes = 0;
      if (__builtin_add_overflow(scope.base, adding, &bytes) || __builtin_add_overflow(bytes, count(threads), &bytes))
        throw std::bad_alloc();
      return bytes;
    };
    // The reservation stands as it is: what it holds beyond the Held
    // objects is the computation's count.
    const auto settle = [&] {
      scope.base += adding;
      scope.counted = scope.held - scope.base;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    if (total(most) <= scope.held) {
      settle();
      return;
    }
    const Clock::time_point arrival = Clock::now();
    // Computations under way are served before new ones: they give their
    // memory back when they finish. Data taken into Held objects (a
    // recording's loaded inputs, values read back) is served with them: it
    // is read once and then held, and a recording whose loading waited
    // behind steps that do not fit yet would ask for its own steps, and
    // learn whether they could ever fit, only once those ran. A scope that
    // holds only its Held objects' data starts a new computation. Each queue
    // is served in arrival order.
    const bool grows = scope.counted > 0 || adding > 0;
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
    // A request let past the head (below) is served as the head is.
    const auto at_head = [&] { return me.ahead || (queue.first == &me && (grows || growing_.first == nullptr)); };
    const Leave leave{*this, scope, queue, me};
    const auto take = [&](std::size_t threads, std::size_t bytes) {
      grow(scope, bytes);
      settle();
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
        if (least <= scope.held) {
          settle();
          return;
        }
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
        const bool others_hold = reserved_ > scope.held;
        me.need = need;
        bool refuse = false;
        if (head) {
          const std::size_t free = free_now();
          // Takes the most threads whose count `fits`, where any does.
          const auto take_most = [&](const auto& fits) {
            for (std::size_t threads = most; threads >= fewest; --threads) {
              const std::size_t bytes = total(threads);
              if (fits(bytes)) {
                take(threads, bytes);
                return true;
              }
            }
            return false;
          };
          if (take_most([&](std::size_t bytes) { return mapped(bytes - scope.held) <= free; })) return;
          // Nothing else holds memory, so nobody would give any back: the
          // request is judged by the ceiling, as it was on arrival, with the
          // pages of what it has yet to allocate.
          if (!others_hold && take_most([&](std::size_t bytes) { return on_ceiling(scope, bytes) <= ceiling_now(); }))
            return;
          if (me.ahead) {
            // Let past the head, it no longer fits: it waits its turn again.
            me.ahead = false;
            cv_.wait_for(lock, std::chrono::milliseconds(10));
            continue;
          }
          const std::size_t blocked_others = blocked_ - (scope.held > 0 ? 1 : 0);
          if (others_hold && blocked_others == holders_ - (scope.held > 0 ? 1 : 0)) {
            // Everyone else waits too: nobody will give memory back. A
            // later request that fits what is free now goes first: once it
            // is done, what it and its scope give back may let this one fit.
            // Where none does, this one, which does not fit what is free
            // now (above), is refused.
            if (Waiter* later = first_fitting(free)) {
              later->ahead = true;
              cv_.notify_all();
              cv_.wait_for(lock, std::chrono::milliseconds(10));
              continue;
            }
            refuse = true;
          }
        }
        // More than the limits would leave were every reservation given back
        // (nothing else reserved included): it never fits. The same cost as
        // the grant by the ceiling above, so that a request alone is either
        // granted or refused, never left waiting.
        const std::size_t cost = on_ceiling(scope, least);
        const bool beyond_all = cost > ceiling_now();
        refuse = refuse || beyond_all;
        if (refuse) {
          // Refused only by a reading begun after the request came, with
          // the limits read again.
          if (reading_.at < arrival || !reading_.limits) {
            take_reading(lock, true);
            continue;
          }
          // Such a refusal is certain only where nothing else held memory,
          // or where the limits left less even at a moment with nothing
          // reserved: otherwise what others hold beyond their reservations,
          // or a reading taken while they held it, may be what it lacked.
          scope.never_fits = scope.never_fits || (beyond_all && (!others_hold || cost > idle_room_));
          throw std::bad_alloc();
        }
        judged = true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  // The scope's reservation drops by `bytes` (under the lock).
  void lower(ScopeState& scope, std::size_t bytes) {
    if (bytes == 0) return;
    scope.held -= bytes;
    reserved_ -= bytes;
    if (scope.held == 0) {
      --holders_;
      if (scope.waiting > 0) --blocked_;
    }
    cv_.notify_all();
  }

  // A request in a queue (on its thread's stack); requests leave a queue
  // from anywhere in it (those refused on arrival), not only at its head.
  struct Waiter {
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
    std::size_t need = SIZE_MAX;  // its growth for its fewest threads, once judged
    bool ahead = false;           // let past the head, which cannot fit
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

  // Whether the reservation of `scope` covers `total()` bytes, grown to
  // them where the growth fits with the margin in a recent reading (taken
  // now where the latest is old) and no request waits (`lock` held).
  template <class Total>
  bool cover_if_ample(std::unique_lock<std::mutex>& lock, ScopeState& scope, const Total& total) {
    if (total() <= scope.held) return true;
    if (!recent(Clock::now(), kRecent)) {
      take_reading(lock, false);
      if (total() <= scope.held) return true;
    }
    if (growing_.first != nullptr || starting_.first != nullptr || !within_margin(total() - scope.held)) return false;
    grow(scope, total());
    return true;
  }

  // The first waiting request judged to need no more than `bytes` (under
  // the lock; null when none does).
  Waiter* first_fitting(std::size_t bytes) const {
    for (const Queue* queue : {&growing_, &starting_}) {
      for (Waiter* w = queue->first; w != nullptr; w = w->next) {
        if (mapped(w->need) <= bytes && !w->ahead) return w;
      }
    }
    return nullptr;
  }

  // Makes `bytes` the reservation of `scope` (more than it holds; under the
  // lock).
  void grow(ScopeState& scope, std::size_t bytes) {
    grown_ += bytes - scope.held;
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

  // The memory allocated under reservations when the latest reading was
  // taken: the growth of the use since a moment with nothing reserved, at
  // most what was reserved then.
  std::size_t allocated_at_reading() const {
    return std::min(less(reading_.usage, idle_usage_), reading_.reserved);
  }
  // The reservations not yet allocated, by the latest reading.
  std::size_t outstanding() const { return less(reserved_, less(reading_.usage, idle_usage_)); }
  // What may be allocated beside every reservation, by the latest reading.
  std::size_t free_now() const { return less(reading_.room, mapped(outstanding())); }
  // What the process may still use were its scopes to give back what they
  // hold, by the latest reading: what it left, and what was allocated under
  // the reservations then, whether given back since or not (what was given
  // back after the reading is not in its room).
  std::size_t ceiling_now() const { return saturating_add(reading_.room, allocated_at_reading()); }
  // What a reservation of `bytes` for `scope` takes of the ceiling: its
  // bytes, with the pages of those yet to be allocated, as free_now()
  // counts them: the growth beyond what the scope holds, and of what it
  // holds, the part not allocated by the latest reading (where others hold
  // memory, what is outstanding beyond all they hold; under the lock).
  std::size_t on_ceiling(const ScopeState& scope, std::size_t bytes) const {
    const std::size_t pending = std::min(scope.held, less(outstanding(), reserved_ - scope.held));
    return saturating_add(saturating_add(scope.held - pending, mapped(pending)), mapped(less(bytes, scope.held)));
  }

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
      const std::size_t reserved_before = reserved_;
      const std::uint64_t grown_before = grown_;
      lock.unlock();
      if (wanted) {
        const Clock::time_point at = Clock::now();
        if (with_limits) meter_.read_limits();
        // The allocator's use is read on both sides of the limits: a block
        // freed meanwhile could otherwise count as allocated while its space
        // counts in the room too.
        const limits::Allocator allocated = limits::allocator();
        const std::size_t room = meter_.room(allocated.free);
        const std::size_t in_use = std::min(allocated.in_use, limits::allocator().in_use);
        lock.lock();
        // At most what was reserved at its start and what reservations grew
        // by meanwhile: nothing only where nothing was reserved throughout.
        const std::size_t reserved = saturating_add(reserved_before, grown_ - grown_before);
        install(Reading{room, in_use, at, reading_.seq + 1, with_limits, reserved});
        lock.unlock();
      }
    }
    lock.lock();
  }

  // Makes `now` the latest reading (under the lock), keeping the use at a
  // moment with nothing reserved, and what the limits left then, up to
  // date. A reading taken while memory was reserved is no such moment, even
  // where everything was given back by the time it is installed: its use
  // counts memory allocated under those reservations.
  void install(const Reading& now) {
    if (now.reserved == 0) {
      idle_usage_ = now.usage;
      idle_room_ = now.room;
    } else if (now.usage < idle_usage_) {
      idle_usage_ = now.usage;
    }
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
  // What the limits left at the latest reading with nothing reserved
  // throughout; SIZE_MAX before there is one.
  std::size_t idle_room_ = SIZE_MAX;
  std::uint64_t grown_ = 0;  // bytes reservations grew by, all told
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
  if (detail::current != nullptr) {
    // Joins the open scope, as a computation of its own.
    joined_ = detail::current;
    counted_before_ = Budget::get().counted(*joined_);
    return;
  }
  state_ = new ScopeState();
  Budget::get().open();
  previous_holds_ = detail::holds_thread;
  detail::current = state_;
  detail::holds_thread = true;
}

Scope::~Scope() {
  if (joined_ != nullptr) Budget::get().end_computation(*joined_, counted_before_);
  if (state_ == nullptr) return;
  Budget::get().close(*state_);
  detail::current = nullptr;
  detail::holds_thread = previous_holds_;
  delete state_;
}

std::size_t Scope::held() const { return state_ == nullptr ? 0 : Budget::get().held(*state_); }

bool Scope::never_fits() const { return state_ != nullptr && Budget::get().never_fits(*state_); }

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

// ---------------------------------------------------------------- held memory

namespace {
thread_local Gather* gathering = nullptr;
}  // namespace

Held::Held(std::size_t bytes) {
  ScopeState* scope = detail::current;
  if (scope == nullptr) {
    if (!fits_in_memory(bytes)) throw std::bad_alloc();
    return;
  }
  if (bytes == 0) return;
  Budget::get().reserve(
      *scope, [scope](std::size_t) { return scope->counted; }, 1, 1, bytes);
  scope_ = scope;
  bytes_ = bytes;
}

std::optional<Held> Held::try_reserve(std::size_t bytes) {
  try {
    return std::optional<Held>(Held(bytes));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Held Held::from_count(std::size_t bytes) {
  Held held;
  ScopeState* scope = detail::current;
  if (scope == nullptr || bytes == 0) return held;
  Budget::get().reserve(
      *scope, [scope, bytes](std::size_t) { return less(scope->counted, bytes); }, 1, 1, bytes);
  held.scope_ = scope;
  held.bytes_ = bytes;
  return held;
}

std::optional<Held> Held::from_count_now(std::size_t bytes) {
  ScopeState* scope = detail::current;
  if (scope == nullptr) return std::nullopt;
  Held held;
  if (bytes == 0) return held;
  if (!Budget::get().take_counted_now(*scope, bytes)) return std::nullopt;
  held.scope_ = scope;
  held.bytes_ = bytes;
  return held;
}

Held::Held(Held&& other) noexcept : scope_(other.scope_), bytes_(other.bytes_) { other.bytes_ = 0; }

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    reset();
    scope_ = other.scope_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

Held::~Held() {
  if (bytes_ == 0) return;
  if (gathering != nullptr && &gathering->gathered_ != this &&
      (gathering->gathered_.bytes_ == 0 || gathering->gathered_.scope_ == scope_)) {
    gathering->gathered_.scope_ = scope_;
    gathering->gathered_.bytes_ += bytes_;
    return;
  }
  Budget::get().give_back(*scope_, bytes_);
}

void Held::shrink_to(std::size_t bytes) noexcept {
  if (bytes_ <= bytes) return;
  Budget::get().give_back(*scope_, bytes_ - bytes);
  bytes_ = bytes;
}

void Held::merge(Held&& other) noexcept {
  if (other.bytes_ == 0) return;
  if (bytes_ == 0) scope_ = other.scope_;
  bytes_ += other.bytes_;
  other.bytes_ = 0;
}

Gather::Gather() noexcept : previous_(gathering) { gathering = this; }

Gather::~Gather() { gathering = previous_; }

bool fits_in_memory(std::size_t bytes) { return Budget::get().fits_ceiling(bytes); }

std::uint64_t detail::readings() { return Budget::get().readings(); }

}  // namespace quorvane_parallel
