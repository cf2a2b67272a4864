// Analytic signals, instantaneous frequency, instantaneous modes and the
// Hilbert spectrum: closed forms and edge cases. Agreement with
// scipy.signal.hilbert is tested from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "methods/hilbert/analytic.hpp"
#include "methods/hilbert/spectrum.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

using quorvane_hilbert::AnalyticPadding;
using quorvane_hilbert::HilbertWeight;
namespace analytic = quorvane_hilbert::analytic;

double D(std::size_t v) { return static_cast<double>(v); }

// Converts an index to double so the sample-time expressions below stay short.
TEST(Analytic, WholePeriodCosine) {
  const double fs = 100.0;
  const std::size_t n = 200;
  // 200 samples at 100 Hz span 2 s, and 7.5 Hz × 2 s gives the 15 periods, so the window ends
  // exactly where the next period would begin.
  const double f0 = 7.5;  // 15 whole periods
  std::vector<double> x(n);
  for (std::size_t t = 0; t < n; ++t) x[t] = std::cos(2.0 * M_PI * f0 * D(t) / fs);
  // With no padding the n samples are transformed as they stand; since they hold whole periods,
  // the result is e^{i·2πf0t} to rounding: magnitude 1, real part the cosine, and a phase step of
  // 2π·7.5/100 ≈ 0.471 rad, which fs/(2π) turns back into 7.5 Hz at every sample, ends included.
  auto z = analytic::analytic_signal(x, AnalyticPadding::None);
  auto f = analytic::instantaneous_frequency(z, fs);
  for (std::size_t t = 0; t < n; ++t) {
    EXPECT_NEAR(std::abs(z[t]), 1.0, 1e-12);
    EXPECT_NEAR(z[t].real(), x[t], 1e-12);
    EXPECT_NEAR(f[t], f0, 1e-9);
  }
  // mirror padding repeats the end samples, so the ends differ
  auto zm = analytic::analytic_signal(x, AnalyticPadding::Mirror);
  // The reflected copy is no longer whole periods of the cosine, so the first sample's magnitude
  // is expected to miss 1 by more than 1e-6.
  EXPECT_GT(std::abs(std::abs(zm[0]) - 1.0), 1e-6);
}

// Empty input gives empty output, a single sample comes back as itself with zero imaginary part
// and frequency 0 under either padding, and an all-zero input gives zero magnitudes.
TEST(Analytic, ShortAndSilentInputs) {
  EXPECT_TRUE(analytic::analytic_signal(std::vector<double>{}, AnalyticPadding::Mirror).empty());
  EXPECT_TRUE(analytic::instantaneous_frequency({}, 10.0).empty());
  for (auto padding : {AnalyticPadding::Mirror, AnalyticPadding::None}) {
    auto z = analytic::analytic_signal(std::vector<double>{-2.5}, padding);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_NEAR(z[0].real(), -2.5, 1e-15);
    EXPECT_NEAR(z[0].imag(), 0.0, 1e-15);
    EXPECT_EQ(analytic::instantaneous_frequency(z, 10.0), std::vector<double>{0.0});
    auto zero = analytic::analytic_signal(std::vector<double>(5, 0.0), padding);
    for (auto v : zero) EXPECT_EQ(std::abs(v), 0.0);
  }
  // two samples: both frequencies fs·δ/(2π)
  std::vector<quorvane_hilbert::Complex> two = {{1.0, 0.0}, {0.0, 1.0}};
  // The phase goes from 0 to π/2, so δ = π/2 and 8·(π/2)/(2π) = 2 Hz; with one step between two
  // samples, both samples get that value.
  auto f = analytic::instantaneous_frequency(two, 8.0);
  EXPECT_DOUBLE_EQ(f[0], 2.0);
  EXPECT_DOUBLE_EQ(f[1], 2.0);
  // a phase running backwards gives negative frequencies
  std::vector<quorvane_hilbert::Complex> back = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
  // Each step turns the phase by −π/2, so 4·(−π/2)/(2π) = −1 Hz at every sample, the first and
  // last included.
  for (double v : analytic::instantaneous_frequency(back, 4.0)) EXPECT_DOUBLE_EQ(v, -1.0);
}

// Packs flat amplitude and frequency lists into shape {modes, 1, samples}, mode-major: element
// k·samples + t is mode k at sample t. Every centre is 1.0, the single label is "x" and the rate
// is 4 Hz.
quorvane_decomposition::InstantaneousModes attributes(std::vector<double> amp, std::vector<double> freq,
                                                      std::size_t modes, std::size_t samples) {
  quorvane_base::Array3 a({modes, 1, samples}, std::move(amp));
  quorvane_base::Array3 f({modes, 1, samples}, std::move(freq));
  std::vector<double> centres(modes, 1.0);
  return quorvane_decomposition::InstantaneousModes::create(std::move(a), std::move(f), centres, {"x"}, 4.0).value();
}

TEST(HilbertSpectrum, Binning) {
  // Four linear bins from 1 to 5 Hz; the centres checked below are 1.5 to 4.5.
  auto grid = quorvane_spectral::FrequencyGrid::create(4, false, 1.0, 5.0).value();  // edges 1 2 3 4 5
  // two modes, four samples; frequencies on edges, outside, NaN and negative
  auto attr = attributes({2, 2, 2, 2, 1, 1, 1, 1}, {1.0, 5.0, 0.5, NAN, 1.5, 4.999, -1.0, 2.0}, 2, 4);
  // Sample 0 has mode 0 at 1.0 Hz (amplitude 2) and mode 1 at 1.5 Hz (amplitude 1), so both fall
  // in bin [1, 2). Results are indexed (channel, bin, sample).
  auto power = quorvane_hilbert::spectrum::hilbert_spectrum(attr, grid, HilbertWeight::Power).value();
  auto amplitude = quorvane_hilbert::spectrum::hilbert_spectrum(attr, grid, HilbertWeight::Amplitude).value();
  EXPECT_EQ(power.power()(0, 0, 0), 5.0);      // 2² + 1² in the first bin
  EXPECT_EQ(amplitude.power()(0, 0, 0), 3.0);  // 2 + 1
  EXPECT_EQ(power.power()(0, 3, 1), 1.0);      // the last edge adds nothing, 4.999 does
  // At sample 3 the NaN of mode 0 is dropped, and mode 1's 2.0 lands in bin [2, 3): a lower edge
  // belongs to its bin, whereas the top edge 5.0 belongs to none.
  EXPECT_EQ(power.power()(0, 1, 3), 1.0);
  double rest = 0.0;
  // Sample 2 holds 0.5 and −1.0 Hz, both below the first edge, so every bin of that column must
  // stay empty.
  for (std::size_t b = 0; b < 4; ++b) rest += power.power()(0, b, 2);
  EXPECT_EQ(rest, 0.0);
  EXPECT_EQ(power.frequencies_hz(), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  ASSERT_TRUE(power.sampling_rate().has_value());
  EXPECT_EQ(*power.sampling_rate(), 4.0);
  // At 4 Hz sample 3 lies at 3/4 = 0.75 s.
  EXPECT_EQ(power.times_s()[3], 0.75);
  EXPECT_FALSE(power.reliable().has_value());
}

// On a grid's rule the spectrum is that of the built grid; a map that
// cannot be held is refused before the grid is built.
TEST(HilbertSpectrum, OnTheRuleOfAGrid) {
  auto attr = attributes({2, 2, 2, 2, 1, 1, 1, 1}, {1.0, 5.0, 0.5, NAN, 1.5, 4.999, -1.0, 2.0}, 2, 4);
  auto grid = quorvane_spectral::FrequencyGrid::create(4, false, 1.0, 5.0).value();
  auto rule = quorvane_spectral::GridRule::create(4, false, 1.0, 5.0).value();
  auto on_grid = quorvane_hilbert::spectrum::hilbert_spectrum(attr, grid, HilbertWeight::Power).value();
  auto on_rule = quorvane_hilbert::spectrum::hilbert_spectrum(attr, rule, HilbertWeight::Power).value();
  // Flattens an array, so the two spectra are compared value for value, not just by shape.
  const auto values = [](const quorvane_base::Array3& a) { return std::vector<double>(a.data(), a.data() + a.size()); };
  EXPECT_EQ(on_rule.power().shape(), on_grid.power().shape());
  EXPECT_EQ(values(on_rule.power()), values(on_grid.power()));
  EXPECT_EQ(on_rule.frequencies_hz(), on_grid.frequencies_hz());
  // 2^40 bins × 4 samples would need 2^42 doubles, 32 TiB; the test expects the allocation to
  // throw std::bad_alloc.
  const auto huge = quorvane_spectral::GridRule::create(std::size_t{1} << 40, false, 1.0, 5.0).value();
  EXPECT_THROW(static_cast<void>(quorvane_hilbert::spectrum::hilbert_spectrum(attr, huge, HilbertWeight::Power)),
               std::bad_alloc);
  // 2^61 bins × 4 samples is 2^63 doubles, whose byte count does not fit in std::size_t; here
  // std::length_error is expected instead.
  const auto uncountable = quorvane_spectral::GridRule::create(std::size_t{1} << 61, false, 1.0, 5.0).value();
  EXPECT_THROW(
      static_cast<void>(quorvane_hilbert::spectrum::hilbert_spectrum(attr, uncountable, HilbertWeight::Power)),
      std::length_error);
}

// Three modes × four channels × 101 samples, each mode a sine at step 0.1·(k+1) with a phase
// offset equal to the channel index.
TEST(Instantaneous, ShapeLabelsAndThreads) {
  quorvane_base::Array3 modes({3, 4, 101});
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t c = 0; c < 4; ++c)
      for (std::size_t t = 0; t < 101; ++t) modes(k, c, t) = std::sin(0.1 * D((k + 1) * t) + D(c));
  auto d = quorvane_decomposition::Decomposition::create(std::move(modes), {1, 2, 3}, {"a", "b", "c", "d"}, false,
                                                          25.0)
               .value();
  // with_threads(1) runs on one thread and with_threads(0) on all; the EXPECT_EQs below need equal
  // arrays, not merely close ones.
  auto one = quorvane_parallel::with_threads(1, [&] { return analytic::instantaneous(d, AnalyticPadding::Mirror); });
  auto all = quorvane_parallel::with_threads(0, [&] { return analytic::instantaneous(d, AnalyticPadding::Mirror); });
  EXPECT_EQ(one.value().amplitude(), all.value().amplitude());
  EXPECT_EQ(one.value().frequency_hz(), all.value().frequency_hz());
  EXPECT_EQ(one.value().labels(), d.labels());
  EXPECT_EQ(one.value().centre_frequencies_hz(), d.centre_frequencies_hz());
  EXPECT_EQ(one.value().sampling_rate(), 25.0);
  // Zero modes over two channels, with no centres: instantaneous must still succeed and report
  // zero modes.
  auto empty = quorvane_decomposition::Decomposition::create(quorvane_base::Array3({0, 2, 10}), {}, {"a", "b"},
                                                              true, 5.0)
                   .value();
  EXPECT_EQ(analytic::instantaneous(empty, AnalyticPadding::None).value().n_modes(), 0u);
}

TEST(Instantaneous, EqualsTheAnalyticSignalOfEachChannel) {
  // Plans and working storage are shared across channels and threads: each
  // channel must still get exactly what a call for it alone gives. Channels
  // differ in scale and content (a silent one, an impulse, huge and tiny
  // values), and the length is odd.
  const std::size_t modes = 2, channels = 5, n = 37;
  const double fs = 10.0;
  quorvane_base::Array3 data({modes, channels, n});
  for (std::size_t k = 0; k < modes; ++k)
    for (std::size_t t = 0; t < n; ++t) {
      const double s = std::sin(0.3 * D((k + 1) * t)) + 0.2 * std::cos(1.7 * D(t * t));
      data(k, 0, t) = s;
      data(k, 1, t) = 0.0;
      // An impulse at sample 5 + k, so the two modes differ.
      data(k, 2, t) = t == 5 + k ? 1.0 : 0.0;
      // Squares of samples scaled by 1e300 or 1e-300 overflow or underflow, which is why the
      // amplitude is compared through std::hypot below.
      data(k, 3, t) = 1e300 * s;
      data(k, 4, t) = 1e-300 * s;
    }
  // Kept before data is moved into the decomposition; the per-channel reference below reads from
  // it.
  const auto copy = data;
  auto d = quorvane_decomposition::Decomposition::create(std::move(data), {1, 2}, {"a", "b", "c", "d", "e"}, false,
                                                          fs)
               .value();
  // Compares bit patterns, so NaN matches NaN and −0.0 does not match 0.0.
  auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (auto padding : {AnalyticPadding::Mirror, AnalyticPadding::None}) {
    auto attr = quorvane_parallel::with_threads(0, [&] { return analytic::instantaneous(d, padding); }).value();
    for (std::size_t k = 0; k < modes; ++k)
      for (std::size_t c = 0; c < channels; ++c) {
        std::vector<double> x(n);
        for (std::size_t t = 0; t < n; ++t) x[t] = copy(k, c, t);
        const auto z = analytic::analytic_signal(x, padding);
        const auto f = analytic::instantaneous_frequency(z, fs);
        for (std::size_t t = 0; t < n; ++t) {
          SCOPED_TRACE(testing::Message() << "mode " << k << " channel " << c << " sample " << t);
          EXPECT_TRUE(same_bits(attr.frequency_hz()(k, c, t), f[t]));
          // Accepts either the exact bits of std::hypot on the parts, or a value within 1e-15
          // relative of std::abs, since the two may round differently.
          EXPECT_TRUE(same_bits(attr.amplitude()(k, c, t), std::hypot(z[t].real(), z[t].imag())) ||
                      std::abs(attr.amplitude()(k, c, t) - std::abs(z[t])) <= 1e-15 * std::abs(z[t]));
        }
      }
  }
}

}  // namespace
