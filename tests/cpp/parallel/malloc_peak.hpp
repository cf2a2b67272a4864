#pragma once
// Counts every block of the C allocator: the test program whose one source
// file includes this header gets malloc, free and their kin, which keep the
// bytes live and their peak, so that what C++ code, FFTW and the C++ runtime
// hold at once is measured together (heap_peak.hpp counts only the C++
// heap). Include it in one source file of a program only, never in a
// program built with a sanitizer (whose allocator it would replace).
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "peak_count.hpp"

extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void __libc_free(void*) noexcept;
}

namespace quorvane_test::c_heap {

inline PeakCount count;

inline void* counted(void* block) {
  if (block != nullptr) count.add(malloc_usable_size(block));
  return block;
}

inline void uncounted(void* block) {
  if (block != nullptr) count.remove(malloc_usable_size(block));
}

// The rise of the peak while `work` runs, over what was live before.
template <class F>
std::size_t peak_rise(F&& work) {
  return count.peak_rise(std::forward<F>(work));
}

}  // namespace quorvane_test::c_heap

extern "C" {
void* malloc(std::size_t size) noexcept { return quorvane_test::c_heap::counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept {
  return quorvane_test::c_heap::counted(__libc_calloc(count, size));
}
void* realloc(void* block, std::size_t size) noexcept {
  const std::size_t before = block == nullptr ? 0 : malloc_usable_size(block);
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr && size != 0) return nullptr;  // the old block stays
  quorvane_test::c_heap::count.remove(before);
  return quorvane_test::c_heap::counted(moved);
}
void free(void* block) noexcept {
  quorvane_test::c_heap::uncounted(block);
  __libc_free(block);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return quorvane_test::c_heap::counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}
