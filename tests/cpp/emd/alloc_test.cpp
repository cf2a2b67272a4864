// The sifting loop allocates nothing: after a Sifter is made, repeated checks
// and mean subtractions run without a single call to operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "methods/emd/sift.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace quorvane_emd;

TEST(SiftingLoop, AllocatesNothing) {
  const std::size_t n = 1200;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 250.0;
    x[i] = std::sin(2 * M_PI * 40 * t) + std::sin(2 * M_PI * 3 * t) + 0.01 * std::sin(0.37 * static_cast<double>(i * i));
  }
  const Directions unit{{1.0}};
  const Directions many{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {0.6, 0.8, 0.0}};
  for (const StopRule& rule : {StopRule::rilling(0.05, 0.5, 0.05), StopRule::s_number(3), StopRule::fixed(10)}) {
    // One column, and three columns with four directions.
    for (std::size_t k : {1u, 3u}) {
      std::vector<double> h(n * k);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < k; ++c) h[i * k + c] = x[i] * (1.0 + 0.1 * static_cast<double>(c));
      sift::Sifter sifter(n, k, k == 1 ? unit : many);
      StopState state{rule, 0, 0};
      const long before = allocations.load();
      for (int s = 0; s < 20; ++s) {
        sifter.has_oscillation(h);
        sifter.check(state, h);
        auto mean = sifter.mean();
        for (std::size_t e = 0; e < h.size(); ++e) h[e] -= mean[e];
        ++state.siftings_done;
      }
      EXPECT_EQ(allocations.load(), before) << "columns " << k;
    }
  }
  // The fused step of the fixed rule on one column.
  std::vector<double> h = x;
  sift::Sifter sifter(n, 1, unit);
  const long before = allocations.load();
  for (int s = 0; s < 20; ++s) {
    sifter.has_oscillation(h);
    sifter.sift_once(h, true);
  }
  EXPECT_EQ(allocations.load(), before) << "fused step";
}
