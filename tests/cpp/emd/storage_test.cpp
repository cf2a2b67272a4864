// The storage the EMD family checks before it allocates is the storage it
// allocates: the sifter's count is exact, and the peak of live bytes of a
// decomposition stays within what is checked for it (and near it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "../parallel/heap_peak.hpp"
#include "methods/emd/directions.hpp"
#include "methods/emd/sift.hpp"

using quorvane_test::heap::live;
using quorvane_test::heap::peak;

using namespace quorvane_emd;

namespace {

void reset() { quorvane_test::heap::reset_peak(); }

std::vector<double> signal(std::size_t n, std::size_t k) {
  std::vector<double> x(n * k);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < k; ++c) {
      const double t = static_cast<double>(i);
      x[i * k + c] = std::sin(0.9 * t + static_cast<double>(c)) + 0.5 * std::sin(0.05 * t) + 1e-3 * std::sin(0.37 * t * t);
    }
  return x;
}

}  // namespace

TEST(Storage, SifterCountIsWhatItAllocates) {
  struct Case {
    std::size_t n, k, d;
  };
  for (const Case& c : {Case{1000, 1, 1}, Case{5, 1, 1}, Case{257, 3, 16}, Case{64, 4, 8}, Case{300, 2, 2}}) {
    const Directions dirs = directions::directions(c.d, c.k);
    reset();
    const std::size_t before = live.load();
    {
      sift::Sifter sifter(c.n, c.k, dirs);
      EXPECT_EQ(live.load() - before, sift::Sifter::storage_bytes(c.n, c.k, c.d)) << c.n << " " << c.k << " " << c.d;
    }
  }
}

// The peak of a decomposition (on a thread of its own, whose sifter cache
// starts empty) lies within the count checked for it: the working storage
// and two IMFs, plus the small vectors that hold them.
TEST(Storage, DecompositionPeakWithinItsCount) {
  struct Case {
    std::size_t n, k, d;
  };
  for (const Case& c : {Case{4000, 1, 1}, Case{1500, 3, 16}}) {
    const Directions dirs = directions::directions(c.d, c.k);
    const std::vector<double> x = signal(c.n, c.k);
    const std::size_t counted =
        sift::working_bytes(c.n, c.k, c.d) + 2 * c.n * c.k * sizeof(double);
    std::size_t used = 0;
    std::thread([&] {
      reset();
      const std::size_t before = live.load();
      auto r = sift::decompose(x, c.n, c.k, dirs, StopRule::rilling(0.05, 0.5, 0.05), 2);
      used = peak.load() - before;
      EXPECT_EQ(r.imfs.size(), 2u);
    }).join();
    EXPECT_LE(used, counted + 4096) << c.k;
    EXPECT_GE(used, counted * 9 / 10) << c.k;
  }
  // Two signals side by side hold two lanes.
  const std::size_t n = 3000;
  const std::vector<double> a = signal(n, 1), b = signal(n, 1);
  const std::span<const double> both[] = {a, b};
  std::size_t used = 0;
  std::thread([&] {
    reset();
    const std::size_t before = live.load();
    auto r = sift::decompose_side_by_side(both, StopRule::Fixed{10}, 2);
    used = peak.load() - before;
  }).join();
  const std::size_t counted = 2 * (sift::lane_bytes(n) + 2 * n * sizeof(double));
  EXPECT_LE(used, counted + 4096);
  EXPECT_GE(used, counted * 9 / 10);
}
