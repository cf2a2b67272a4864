#pragma once
// Bytes live and their peak, for the test programs that replace an
// allocator's functions to measure what code holds at its peak against the
// bytes it counts beforehand (heap_peak.hpp, malloc_peak.hpp).
#include <atomic>
#include <cstddef>
#include <utility>

namespace quorvane_test {

struct PeakCount {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};

  // Counts `size` bytes more as live, raising the peak with them.
  void add(std::size_t size) {
    const std::size_t now = live.fetch_add(size) + size;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void remove(std::size_t size) { live.fetch_sub(size); }

  // Starts a new peak at the bytes live now.
  void reset_peak() { peak.store(live.load()); }

  // The rise of the peak while `work` runs, over what was live before.
  template <class F>
  std::size_t peak_rise(F&& work) {
    const std::size_t base = live.load();
    peak.store(base);
    std::forward<F>(work)();
    return peak.load() - base;
  }
};

}  // namespace quorvane_test
