/*
 * Applies atan2 or the hypotenuse element by element to two arrays of equal length. On x86-64 each
 * call chooses between the four-lane and the two-lane SLEEF loops. The processor's AVX support is
 * read once and cached, and a relaxed atomic flag set by force_two_lanes can force two lanes on
 * later calls. apply runs the whole blocks directly and sends a short tail through one padded
 * block. On other targets a plain scalar loop calls the standard functions.
 */
#include "methods/hilbert/elementwise.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "domain/base/fault.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#include <sleef.h>

#include "methods/hilbert/elementwise_wide.hpp"
#define QV_HILBERT_SLEEF 1
#else
#define QV_HILBERT_SLEEF 0
#endif

namespace quorvane_hilbert::elementwise {

namespace {

std::atomic<bool> forced_two{false};

void check_sizes(std::size_t a, std::size_t b, std::size_t out) {
  // Lengths are checked before any element is read or written.
  if (a != out || b != out) throw quorvane_base::Fault("elementwise arrays differ in length");
}

#if QV_HILBERT_SLEEF

// Whole blocks of `width` lanes: n is a multiple of the width.
using Blocks = void (*)(const double*, const double*, double*, std::size_t);

void atan2_two(const double* y, const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 2)
    _mm_storeu_pd(out + i, Sleef_atan2d2_u10(_mm_loadu_pd(y + i), _mm_loadu_pd(x + i)));
}

void hypot_two(const double* a, const double* b, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 2)
    _mm_storeu_pd(out + i, Sleef_hypotd2_u05(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
}

bool processor_has_avx() noexcept {
  // Fills the processor feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}

bool four_lanes() noexcept {
  // Queried once, on the first call; the force flag is still read on every call.
  static const bool available = processor_has_avx();
  return available && !forced_two.load(std::memory_order_relaxed);
}

// The whole blocks in place, then the remaining elements padded with ones to
// one block, so that they go through the same vector code as the rest.
void apply(Blocks blocks, std::size_t width, const double* a, const double* b, double* out, std::size_t n) {
  // For n = 7 and width 4, whole is 4 and the last three elements go through the padded block; n =
  // 0 runs nothing.
  const std::size_t whole = n - n % width;
  blocks(a, b, out, whole);
  if (whole == n) return;
  // Padding with 1.0 gives the unused lanes finite arguments. The four-entry arrays hold a block
  // of either width, and only n − whole results are copied out.
  double pa[4] = {1.0, 1.0, 1.0, 1.0}, pb[4] = {1.0, 1.0, 1.0, 1.0}, po[4] = {};
  std::copy(a + whole, a + n, pa);
  std::copy(b + whole, b + n, pb);
  blocks(pa, pb, po, width);
  std::copy(po, po + (n - whole), out + whole);
}

// One function in its four-lane and two-lane builds.
struct Kernel {
  Blocks four;
  Blocks two;
};
constexpr Kernel kAtan2{wide::atan2_blocks, atan2_two};
constexpr Kernel kHypot{wide::hypot_blocks, hypot_two};

void run(const Kernel& kernel, std::span<const double> a, std::span<const double> b, std::span<double> out) {
  check_sizes(a.size(), b.size(), out.size());
  if (four_lanes()) {
    apply(kernel.four, 4, a.data(), b.data(), out.data(), out.size());
  } else {
    apply(kernel.two, 2, a.data(), b.data(), out.data(), out.size());
  }
}

#else

using Kernel = double (*)(double, double);
constexpr Kernel kAtan2 = [](double y, double x) { return std::atan2(y, x); };
constexpr Kernel kHypot = [](double a, double b) { return std::hypot(a, b); };

void run(Kernel kernel, std::span<const double> a, std::span<const double> b, std::span<double> out) {
  check_sizes(a.size(), b.size(), out.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kernel(a[i], b[i]);
}

#endif

}  // namespace

void atan2(std::span<const double> y, std::span<const double> x, std::span<double> out) { run(kAtan2, y, x, out); }

void hypot(std::span<const double> a, std::span<const double> b, std::span<double> out) { run(kHypot, a, b, out); }

void force_two_lanes(bool on) noexcept { forced_two.store(on, std::memory_order_relaxed); }

}  // namespace quorvane_hilbert::elementwise
