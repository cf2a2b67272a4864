#pragma once
// Data-parallel loops on oneTBB. Work runs on the pool of the calling thread
// (the process-wide pool, created on first use, unless the caller runs inside
// an explicit pool), and results are written into pre-sized slots by index,
// so their order, and every value computed from them in order, never depends
// on the number of threads. There is deliberately no parallel reduction of
// floating-point values: callers sum collected slots in index order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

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
// fit with nothing else reserved, waits until others give memory back.
// Waiting requests are served in arrival order, in two queues: first those
// that grow a computation under way (its scope has counted something) or
// take data into Held objects, which finish and give back; then those that
// start a computation. What is free now is judged with a sixty-fourth more
// for every byte yet to be allocated (the pages a block mapped on its own
// takes beyond its bytes); a request in a scope where nothing else holds
// memory is judged by the ceiling instead, since nobody would give back,
// with the same sixty-fourth on what it has yet to allocate.
//
// A request fails with std::bad_alloc in two cases. On arrival, when it
// exceeds what the limits would leave with every reservation given back
// (its whole count with the pages of what it has yet to allocate, nothing
// else reserved included): such a request does not queue. That refusal is certain (Scope::never_fits) only where nothing
// else held memory or the count exceeds what the limits left at a moment
// with nothing reserved; otherwise what the others hold may be what it
// lacked. And once it is its turn while every other holder is itself
// waiting: nobody will give back, so a later request that fits what is free
// now goes first, and where none does, it is refused.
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
// one joins it, so scopes nest without ever waiting on themselves; it is a
// computation of its own there: when it ends, the count of the open scope
// goes back to what it was when it began (what Held objects hold stays).
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The bytes this scope holds (0 for a joined scope).
  std::size_t held() const;
  // Whether a request in this scope was refused for certain as more than
  // the limits could ever leave it: where nothing else held memory, or more
  // than they left at a moment with nothing reserved; not for what others
  // held at the time (false for a joined scope).
  bool never_fits() const;

 private:
  detail::ScopeState* state_ = nullptr;
  bool previous_holds_ = false;
  detail::ScopeState* joined_ = nullptr;  // the open scope this one joined
  std::size_t counted_before_ = 0;        // its count when this one began
};

// ---------------------------------------------------------------- held memory
//
// Memory that a scope holds beside what its computations count: data loaded
// or read back from a store, outputs kept for a later step. A scope's
// reservation is what its Held objects hold plus what its current
// computation counts (require_memory). A Held reserves in the scope open on
// the calling thread, waits like require_memory while its bytes do not fit
// beside others, and gives them back when destroyed. Outside any scope it
// only checks that its bytes could fit (fits_in_memory: against the
// ceiling, not against what scopes hold now) and holds nothing.
// A Held must end before the scope it was taken in closes.
class Held {
 public:
  Held() = default;  // holds nothing
  // Reserves `bytes`; throws std::bad_alloc when they could never fit.
  explicit Held(std::size_t bytes);
  // The same, nothing when they could never fit: for readers that refuse a
  // size with their own error.
  static std::optional<Held> try_reserve(std::size_t bytes);
  // Takes `bytes` that the scope's current computation counted (an output
  // it made, kept beyond the computation) over as held: the reservation
  // grows only by what the count falls short of them.
  static Held from_count(std::size_t bytes);
  // The same where it takes nothing more than the scope holds, or a growth
  // that fits with a margin in a recent reading while no request waits:
  // never waits. Nothing (and nothing taken) otherwise, or outside a scope.
  static std::optional<Held> from_count_now(std::size_t bytes);

  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  std::size_t bytes() const noexcept { return bytes_; }
  // Gives back what is held beyond `bytes`.
  void shrink_to(std::size_t bytes) noexcept;
  // Gives back everything.
  void reset() noexcept { shrink_to(0); }
  // Holds `other`'s bytes too (taken in the same scope).
  void merge(Held&& other) noexcept;

 private:
  friend class Gather;
  detail::ScopeState* scope_ = nullptr;
  std::size_t bytes_ = 0;
};

// While it lives, what the Held objects ended on this thread held stays held
// and is gathered here instead of given back: a reader reserves what it
// allocates and ends its Held on returning, while what it allocated lives on
// in its result; the caller takes the gathered Held on with the result.
// Gathers nest; one that ends gives what it still holds to the one around.
class Gather {
 public:
  Gather() noexcept;
  ~Gather();
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;

  // What was gathered so far.
  Held take() noexcept { return std::move(gathered_); }

 private:
  friend class Held;
  Held gathered_;
  Gather* previous_;
};

// ---------------------------------------------------------------- threads

// Where the library is loaded at run time (the Python module, and the C++
// runtime it brings), the dynamic linker allocates a thread's block of a
// module's thread-local variables when the thread first touches one, and
// ends the process when it cannot. Only two modules have such blocks: the
// library's own (one variable brings the whole block) and the C++ runtime's
// (its exception state, taken by every throw, a std::bad_alloc included).

namespace detail {
extern const pthread_key_t entered_key;
bool enter_thread_first_time() noexcept;
}  // namespace detail

// Has this thread's thread-local storage in place before any allocation of
// the library can fail: on a thread's first entry, when there is room to
// allocate, it touches both blocks; false (and nothing touched) when there
// is none, which the caller reports as an allocation failure without
// throwing. Later entries cost one look-up of a thread-specific value.
inline bool enter_thread() noexcept {
  return pthread_getspecific(detail::entered_key) != nullptr || detail::enter_thread_first_time();
}

// The malloc settings the budget relies on under an address-space limit
// (`ulimit -v`), made once in the process the first time one is seen: large
// blocks mapped on their own, and a few arenas shared by all threads rather
// than one of 64 MB reserved per thread. Without such a limit nothing
// changes. Cheap after the first time; called at the budget's start, by the
// batch and when the Python module is imported.
void settle_allocator();

// Whether `count` threads of `stack_size` bytes of stack (0: the default)
// can exist at once, each with its arena of the C allocator: they are made
// with the system's thread call, whose failure is an error code (where a
// oneTBB worker that fails to start one ends the process), allocate once,
// all wait until the last one is there, and end. Nothing when they all
// started, else the system's reason.
std::optional<std::string> threads_can_start(std::size_t count, std::size_t stack_size);

// Has `threads` threads of `arena` started and entered (enter_thread): one
// task per thread, each holding its thread until all have arrived (a pool
// that the library gives fewer threads for the moment is waited for no
// longer than `patience`; the rest then join as they are freed).
void start_threads(tbb::task_arena& arena, std::size_t threads, std::chrono::milliseconds patience);

// Starts the threads of the process-wide pool, where direct calls run their
// loops, once, when they can all start (threads_can_start): from then on a
// call never makes a thread of it, and every one has entered. Nothing
// happens when they cannot; the pool then starts its threads as before.
void start_process_pool() noexcept;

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
        static_cast<void>(enter_thread());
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
        if (!enter_thread()) return;  // leaves its share to the threads that joined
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
// system reports available (MemAvailable); reclaimable page cache counts as
// free, and so does memory free inside the allocator, except under the
// address-space limit (blocks from 128 KiB are mapped on their own there).
// Read afresh on each call, the limits included.
std::size_t memory_ceiling();

// Whether `bytes` can fit into memory_ceiling(), with the pages they take
// once mapped: the rule of require_memory for a scope that holds nothing,
// for sizes declared in files, which are refused with the reader's own error
// rather than with an allocation failure. Like a reservation, reads the
// limits only where `bytes` come near the room of a recent reading.
bool fits_in_memory(std::size_t bytes);

// The bytes of an array of the extents `dims` (any unsigned integers) with
// `element_bytes` per element, or nothing when the count overflows. An empty
// extent makes an empty array (0 bytes), whatever the others.
template <class Dims>
std::optional<std::size_t> bytes_of(const Dims& dims, std::size_t element_bytes) {
  std::size_t count = 1;
  bool overflows = false;
  for (const auto extent : dims) {
    if (extent == 0) return std::size_t{0};
    overflows = overflows || __builtin_mul_overflow(count, extent, &count);
  }
  std::size_t bytes = 0;
  if (overflows || __builtin_mul_overflow(count, element_bytes, &bytes)) return std::nullopt;
  return bytes;
}

// The bytes of an array of the extents `dims` (any unsigned integers) with
// `element_bytes` per element, or nothing when the count overflows or the
// bytes do not fit_in_memory. An empty extent makes an empty array (0 bytes),
// whatever the others. For shapes read from files or parameters, checked
// before anything is allocated for them.
template <class Dims>
std::optional<std::size_t> bytes_in_memory(const Dims& dims, std::size_t element_bytes) {
  const std::optional<std::size_t> bytes = bytes_of(dims, element_bytes);
  if (!bytes || !fits_in_memory(*bytes)) return std::nullopt;
  return bytes;
}

// The bytes of an array of the extents `dims` with `element_bytes` per
// element, held (Held::try_reserve) for as long as the result lives; nothing
// when the count overflows or the bytes could never fit. For shapes read from
// files, checked before anything is allocated for them: inside a scope the
// reader waits for memory others give back, as a computation does.
template <class Dims>
std::optional<Held> hold_in_memory(const Dims& dims, std::size_t element_bytes) {
  const std::optional<std::size_t> bytes = bytes_of(dims, element_bytes);
  if (!bytes) return std::nullopt;
  return Held::try_reserve(*bytes);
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
