/*
 * Probes AVX2 support once, on the first wide() call, and combines it with a relaxed atomic flag
 * that force_portable can set or clear at any time.
 */
#include "methods/emd/kernels.hpp"

#include <atomic>

namespace quorvane_emd::kernels {

namespace {
std::atomic<bool> forced{false};

bool processor_is_wide() noexcept {
#if QV_HAS_WIDE_KERNELS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}
}  // namespace

bool wide() noexcept {
  static const bool available = processor_is_wide();
  return available && !forced.load(std::memory_order_relaxed);
}

void force_portable(bool on) noexcept { forced.store(on, std::memory_order_relaxed); }

}  // namespace quorvane_emd::kernels
