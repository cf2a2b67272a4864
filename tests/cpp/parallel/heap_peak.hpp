#pragma once
// Counts the heap: the test program whose one source file includes this
// header gets a global operator new and delete that keep the live bytes and
// their peak, for tests that measure what code holds at its peak against the
// bytes it counts (and checks) beforehand. Include it in one source file of a
// program only: it defines the replaced operators.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "peak_count.hpp"

namespace quorvane_test::heap {

inline PeakCount count;
inline std::atomic<std::size_t>& live = count.live;
inline std::atomic<std::size_t>& peak = count.peak;
inline constexpr std::size_t kHeader = 16;  // each block's size, kept before it

// Counts `size` bytes more as live, raising the peak with them.
inline void add_live(std::size_t size) { count.add(size); }

// Starts a new peak at the bytes live now.
inline void reset_peak() { count.reset_peak(); }

// The rise of the peak while `work` runs, over what was live before.
template <class F>
std::size_t peak_rise(F&& work) {
  return count.peak_rise(std::forward<F>(work));
}

}  // namespace quorvane_test::heap

// The blocks come from malloc and go back to free, both here, offset by a
// header that the compiler cannot see through where it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"

void* operator new(std::size_t size) {
  using namespace quorvane_test::heap;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  add_live(size);
  return block + kHeader;
}
// The non-throwing form (temporary buffers of stable sorts) shares the same
// blocks, so that the operator delete below frees what it hands out.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - quorvane_test::heap::kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  quorvane_test::heap::live.fetch_sub(size);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
// The aligned forms (FFT buffers): the header takes one alignment's width.
void* operator new(std::size_t size, std::align_val_t alignment) {
  using namespace quorvane_test::heap;
  const auto align = static_cast<std::size_t>(alignment) < kHeader ? kHeader : static_cast<std::size_t>(alignment);
  const std::size_t whole = (size + 2 * align - 1) / align * align;
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(align, whole));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  add_live(size);
  return block + align;
}
void operator delete(void* p, std::align_val_t alignment) noexcept {
  if (p == nullptr) return;
  const auto align = static_cast<std::size_t>(alignment) < quorvane_test::heap::kHeader
                         ? quorvane_test::heap::kHeader
                         : static_cast<std::size_t>(alignment);
  auto* block = static_cast<unsigned char*>(p) - align;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  quorvane_test::heap::live.fetch_sub(size);
  std::free(block);
}
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept { operator delete(p, alignment); }

#pragma GCC diagnostic pop
