#pragma once
// Data-parallel loops on oneTBB. Work runs on the pool of the calling thread
// (the process-wide pool, created on first use, unless the caller runs inside
// an explicit pool), and results are written into pre-sized slots by index,
// so their order, and every value computed from them in order, never depends
// on the number of threads. There is deliberately no parallel reduction of
// floating-point values: callers sum collected slots in index order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace quorvane_parallel {

// ---------------------------------------------------------------- memory budget
//
// One budget per process, shared by everything running in it. A computation
// counts what it will allocate and reserves it (require_memory) before it
// allocates; the reservation belongs to the scope open on the calling thread
// (a Scope: one per pipeline step, one per direct call from Python) and is
// given back when that scope closes. Inside a scope a further check only
// grows the scope's reservation to what it counts; a count at or below what
// the scope holds passes at once. A growth that does not fit now, but would
// fit with nothing else reserved, waits until others give memory back;
// waiting requests are served in arrival order, those of scopes that already
// hold memory first (they finish and give back). A request fails with
// std::bad_alloc only when it could never fit, judged when it arrives: when
// it exceeds what the limits would leave with every other reservation given
// back (nothing else reserved included); such a request does not queue.
// Once it is a waiting request's turn and every other holder is itself
// waiting, nobody will give back: it is judged by what the limits leave.
//
// The limits are read (limits.hpp) outside the budget's lock, and only where
// a request needs it: one that fits with a margin in what a recent reading
// left, less what was reserved since, is granted without a reading.
//
// Threads are a second part of the budget. Every scope has its own thread;
// once it counts the units of its loops (units_at_once, require_memory), the
// scope is granted threads of its pool that no other scope has been granted,
// and its parallel loops never run on more threads than it was granted, so
// the working storage counted per unit running at once covers every thread
// that runs one, and all scopes together count no more units than the pool
// has threads. While the storage for every thread of the pool fits with a
// wide margin, a scope not yet granted threads counts for the whole pool
// instead and its loops stay unbounded, as outside a scope.

namespace detail {
struct ScopeState;
// The scope open on this thread (installed in loop bodies too); null outside.
ScopeState* current_scope() noexcept;
// How many readings of the memory limits the budget has taken so far.
std::uint64_t readings();
// How many threads the loops of `scope` may use at once; 0 while it has
// counted no units (its loops are not bounded then).
std::size_t threads_granted(const ScopeState* scope) noexcept;

// Makes `scope` the current one on this thread for its lifetime, restoring
// the previous one after, and takes one of the scope's threads unless this
// thread holds one already; `joined()` tells whether it may work (always for
// a scope that has not counted units).
class Installed {
 public:
  explicit Installed(ScopeState* scope) noexcept;
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  bool joined() const noexcept { return joined_; }

 private:
  ScopeState* previous_;
  bool previous_holds_;
  bool joined_ = true;
  bool took_ = false;
};
}  // namespace detail

// Opens a scope on this thread: what computations reserve in it is given back
// when it is destroyed. Where a scope is already open on this thread, this
// one joins it (and gives back nothing of its own), so scopes nest without
// ever waiting on themselves.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The bytes this scope holds (0 for a joined scope).
  std::size_t held() const;

 private:
  detail::ScopeState* state_ = nullptr;
  bool previous_holds_ = false;
};

// ---------------------------------------------------------------- loops

// Calls body(i) for every i in [0, count), in parallel, each index once.
// The loop is isolated: while the calling thread waits for it, it runs only
// this loop's work (never a chunk of another step's loop, which could wait
// for memory this thread's step holds). Each body runs in the caller's scope;
// inside a scope that counted its units, at most its granted threads work on
// the loop.
template <class F>
void for_each_index(std::size_t count, F&& body) {
  if (count == 0) return;
  if (count == 1) {
    body(std::size_t{0});
    return;
  }
  detail::ScopeState* const scope = detail::current_scope();
  tbb::this_task_arena::isolate([&] {
    const std::size_t granted = scope == nullptr ? 0 : detail::threads_granted(scope);
    const auto pool = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (granted == 0 || granted >= pool) {
      // No scope, one that has not counted units, or one granted the whole
      // pool: every thread may work, scheduled by the pool itself.
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        const std::optional<detail::Installed> installed =
            scope == nullptr ? std::nullopt : std::make_optional<detail::Installed>(scope);
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      });
      return;
    }
    if (granted == 1) {
      for (std::size_t i = 0; i < count; ++i) body(i);
      return;
    }
    const std::size_t threads = std::min(count, granted);
    // Indices are handed out in runs (about eight per thread, a single index
    // where there are few) to the threads that joined; a thread that cannot
    // join leaves them to the others (the caller always works).
    const std::size_t run = std::max<std::size_t>(1, count / (8 * threads));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto drain = [&] {
      for (std::size_t from = next.fetch_add(run); from < count && !failed.load(std::memory_order_relaxed);
           from = next.fetch_add(run)) {
        const std::size_t to = std::min(count, from + run);
        try {
          for (std::size_t i = from; i < to; ++i) body(i);
        } catch (...) {
          failed.store(true);
          throw;
        }
      }
    };
    const std::size_t helpers = threads - 1;
    tbb::task_group group;
    for (std::size_t h = 0; h < helpers; ++h) {
      group.run([&] {
        const detail::Installed installed(scope);
        if (installed.joined()) drain();
      });
    }
    try {
      drain();
    } catch (...) {
      group.cancel();
      group.wait();
      throw;
    }
    group.wait();
  });
}

// Maps every index of [0, count) through `f` in parallel and returns the
// results in index order. The result type must be default-constructible
// (its slots are made before the loop starts).
template <class F>
auto map_indices(std::size_t count, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<R> slots(count);
  for_each_index(count, [&](std::size_t i) { slots[i] = f(i); });
  return slots;
}

// Runs `work` on an explicit pool of `threads` threads (0: the library's
// default, one per available processor); parallel loops started inside it,
// nested ones included, stay in that pool. Requests above the int range are
// bounded.
int bounded_threads(std::size_t threads);

// How many of `parallel_units` units of a parallel loop started here run at
// once: outside a scope, at most the calling pool's concurrency; inside one,
// at most the threads granted to the scope, which this call grows from the
// pool's threads that no other scope holds (at least the scope's own).
std::size_t units_at_once(std::size_t parallel_units);

// Reserves `bytes_per_unit` of working storage for each of `parallel_units`
// units running at once (units_at_once) before the caller allocates it.
// Inside a scope, the scope's reservation grows to this count (a count at or
// below what it holds passes at once); the growth waits while it does not fit
// beside what others hold. Outside a scope the count must fit now, beside
// what scopes hold. Throws std::bad_alloc when it could never fit, so that a
// request too large ends in an allocation failure of the call rather than in
// the process being killed.
void require_memory(std::size_t bytes_per_unit, std::size_t parallel_units);

// The working storage of one parallel loop: `per_unit` bytes for each of its
// `units` units that runs at once.
struct Loop {
  std::size_t per_unit;
  std::size_t units;
};

// Reserves `once` bytes together with the working storage of `loops`, each
// counted for as many units as run at once: require_memory for computations
// whose storage is partly per unit. Inside a scope, when the storage for the
// threads the scope was granted does not fit now, the scope gives threads
// back (down to those already working in it) and counts for fewer before it
// waits; a recording then runs on fewer threads rather than later.
void require_memory(std::size_t once, std::initializer_list<Loop> loops);

// The most memory this process may still use, were its scopes to give back
// what they hold: the least of what the address-space limit (RLIMIT_AS, as
// set by `ulimit -v`) leaves beside the space mapped, what the memory limits
// of the process's control group and every ancestor (cgroup v2 memory.max,
// v1 memory.limit_in_bytes) leave beside the groups' use, and the memory the
// system reports available (MemAvailable); memory free inside the allocator
// and reclaimable page cache count as free. Read afresh on each call, the
// limits included.
std::size_t memory_ceiling();

// Whether `bytes` can fit into memory_ceiling(): the rule of require_memory,
// for sizes declared in files, which are refused with the reader's own error
// rather than with an allocation failure. Like a reservation, reads the
// limits only where `bytes` come near the room of a recent reading.
bool fits_in_memory(std::size_t bytes);

// The bytes of an array of the extents `dims` (any unsigned integers) with
// `element_bytes` per element, or nothing when the count overflows or the
// bytes do not fit_in_memory. An empty extent makes an empty array (0 bytes),
// whatever the others. For shapes read from files or parameters, checked
// before anything is allocated for them.
template <class Dims>
std::optional<std::size_t> bytes_in_memory(const Dims& dims, std::size_t element_bytes) {
  std::size_t count = 1;
  bool overflows = false;
  for (const auto extent : dims) {
    if (extent == 0) return std::size_t{0};
    overflows = overflows || __builtin_mul_overflow(count, extent, &count);
  }
  std::size_t bytes = 0;
  if (overflows || __builtin_mul_overflow(count, element_bytes, &bytes) || !fits_in_memory(bytes)) return std::nullopt;
  return bytes;
}

template <class F>
auto with_threads(std::size_t threads, F&& work) -> decltype(work()) {
  if (threads == 0) {
    tbb::task_arena arena;
    return arena.execute(std::forward<F>(work));
  }
  tbb::task_arena arena(bounded_threads(threads));
  return arena.execute(std::forward<F>(work));
}

}  // namespace quorvane_parallel
