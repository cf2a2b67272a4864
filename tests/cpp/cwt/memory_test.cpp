// What a wavelet transform checks before it allocates is what it holds at its
// peak: the heap's peak while it runs (FFT buffers included) is the counted
// storage less the allowance for FFTW's own tables, which FFTW allocates
// apart from the C++ heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../parallel/heap_peak.hpp"
#include "methods/cwt/cwt.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

quorvane_signals::MultichannelSeries series(std::size_t channels, std::size_t n) {
  quorvane_base::Matrix m({channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) {
    labels.push_back("c" + std::to_string(c));
    for (std::size_t t = 0; t < n; ++t)
      m(c, t) = std::sin(0.21 * static_cast<double>(t * (c + 1))) + 0.3 * std::cos(0.05 * static_cast<double>(t));
  }
  return quorvane_signals::MultichannelSeries::create(std::move(m), labels, 100.0).value();
}

TEST(CwtMemory, PeakIsTheCountedStorage) {
  struct Case {
    std::size_t channels, samples, bins, threads;
  };
  // The memory budget finds the process's limits once, on first use; that
  // storage is the process's, not a transform's.
  static_cast<void>(quorvane_parallel::memory_ceiling());
  // Kept wavelet spectra (short series) and spectra made per bin (long ones),
  // lengths that are and are not powers of two, one and several channels in
  // flight, and more threads than channels.
  for (const Case& c : {Case{1, 3000, 12, 1}, Case{3, 4096, 20, 2}, Case{5, 1000, 7, 3}, Case{2, 100'000, 40, 1},
                        Case{3, 70'000, 70, 3}, Case{2, 2000, 5, 4}}) {
    const auto s = series(c.channels, c.samples);
    const auto grid = quorvane_spectral::FrequencyGrid::create(c.bins, true, 0.5, 40.0).value();
    const auto cwt = quorvane_cwt::Cwt::create(grid, 6.0, false).value();
    const std::size_t slots = std::min(c.channels, c.threads);
    const std::size_t counted = quorvane_cwt::transform_bytes(c.channels, c.samples, c.bins, slots) +
                                c.channels * sizeof(std::string);  // the map's labels
    const std::size_t plans = 2 * quorvane_fourier::plan_bytes(std::bit_ceil(c.samples));
    std::size_t used = 0;
    quorvane_parallel::with_threads(c.threads, [&] {
      used = quorvane_test::heap::peak_rise([&] {
        auto map = cwt.transform(s);
        ASSERT_TRUE(map.ok());
      });
    });
    SCOPED_TRACE(::testing::Message() << c.channels << " x " << c.samples << ", " << c.bins << " bins, " << c.threads
                                      << " threads");
    EXPECT_LE(used, counted - plans);
    // Within a few small vectors of it.
    EXPECT_GE(used + 4096, counted - plans);
  }
}

}  // namespace
