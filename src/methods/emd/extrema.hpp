#pragma once
// Local extrema and zero crossings of a projection.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <vector>

namespace quorvane_emd::extrema {

// Growing it does not zero the new elements (they are written before use).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT(implicit)
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

using IndexList = std::vector<std::size_t, UninitialisedAllocator<std::size_t>>;

struct Peaks {
  IndexList minima;  // ascending sample indices
  IndexList maxima;  // ascending sample indices
  std::size_t count() const noexcept { return minima.size() + maxima.size(); }
};

// Local minima and maxima of `values`. A run of equal samples counts once, at
// its middle (the lower middle for even lengths); the first and the last
// sample are never extrema. `scratch` is working storage (its capacity is
// kept; nothing is allocated once it and `out` hold values.size() entries).
void local_peaks(std::span<const double> values, std::vector<std::size_t>& scratch, Peaks& out);
Peaks local_peaks(std::span<const double> values);

// Sign changes between neighbours plus the number of maximal runs of exact zeros.
std::size_t zero_crossings(std::span<const double> values);

}  // namespace quorvane_emd::extrema
