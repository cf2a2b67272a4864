/*
 * Checks the Fourier methods against naive_dft, a direct DFT. It covers the in-place Plan at prime
 * and composite lengths, its unnormalised inverse, and OutOfPlacePlan in both directions with its
 * input left untouched. It also covers the half spectrum of a mirrored signal with its round trip,
 * and centroid_hz on signals whose answer is known in closed form. The last test calls centroid_hz
 * from eight threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "domain/base/fault.hpp"
#include "methods/fourier/centroid.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/fourier/half_spectrum.hpp"

using quorvane_base::Matrix;
using namespace quorvane_fourier;

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

// Direct DFT, the reference for every transform here.
std::vector<Complex> naive_dft(const std::vector<double>& y) {
  const std::size_t n = y.size();
  std::vector<Complex> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    Complex s{};
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing k*j modulo n keeps the angle within one turn, so large products lose no
      // precision: for n = 1200, k = j = 1199 gives 1437601, reduced to 1.
      double ang = -2.0 * M_PI * static_cast<double>((k * j) % n) / static_cast<double>(n);
      s += y[j] * Complex(std::cos(ang), std::sin(ang));
    }
    out[k] = s;
  }
  return out;
}

Matrix ramp(std::size_t channels, std::size_t n) {
  Matrix m({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t j = 0; j < n; ++j) m(c, j) = std::sin(0.3 * D(j * (c + 1))) + 0.1 * D(j);
  return m;
}

}  // namespace

TEST(Fft, AnyLengthMatchesDirectDft) {
  for (std::size_t n : {1u, 2u, 7u, 12u, 97u, 1200u}) {
    std::vector<double> y(n);
    for (std::size_t j = 0; j < n; ++j) y[j] = std::cos(0.7 * D(j)) + 0.01 * D(j * j);
    Plan plan(n, Direction::Forward);
    Buffer buf(n);
    for (std::size_t j = 0; j < n; ++j) buf[j] = y[j];
    plan.execute(buf);
    auto ref = naive_dft(y);
    // The tolerance grows with the size of the reference bin; the added 1 keeps it near 1e-9 for
    // bins close to zero.
    for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(buf[k] - ref[k]), 1e-9 * (1.0 + std::abs(ref[k]))) << n;
  }
}

TEST(Fft, InverseIsUnnormalised) {
  Plan fwd(10, Direction::Forward), inv(10, Direction::Inverse);
  Buffer buf(10);
  for (std::size_t j = 0; j < 10; ++j) buf[j] = D(j);
  fwd.execute(buf);
  inv.execute(buf);
  // No 1/n factor is applied, so forward then inverse scales by n: sample j comes back as 10*j.
  for (std::size_t j = 0; j < 10; ++j) EXPECT_NEAR(buf[j].real(), 10.0 * D(j), 1e-12);
}

TEST(Fft, OutOfPlaceMatchesDirectDftAndKeepsItsInput) {
  // Both directions, any length; the inverse is the forward with the sign of
  // the exponent flipped, checked on a real input through conjugation.
  for (std::size_t n : {1u, 2u, 7u, 97u, 2048u}) {
    std::vector<double> y(n);
    for (std::size_t j = 0; j < n; ++j) y[j] = std::cos(0.7 * D(j)) + 0.01 * D(j * j);
    const auto ref = naive_dft(y);
    for (auto direction : {Direction::Forward, Direction::Inverse}) {
      OutOfPlacePlan plan(n, direction);
      Buffer in(n), out(n);
      for (std::size_t j = 0; j < n; ++j) in[j] = y[j];
      plan.execute(in, out);
      for (std::size_t k = 0; k < n; ++k) {
        // For real input, flipping the exponent's sign gives the complex conjugate of the forward
        // DFT, so the inverse is checked against conj(ref).
        const Complex expected = direction == Direction::Forward ? ref[k] : std::conj(ref[k]);
        EXPECT_LT(std::abs(out[k] - expected), 1e-9 * (1.0 + std::abs(expected))) << n;
        EXPECT_EQ(in[k], Complex(y[k])) << n;
      }
    }
  }
  OutOfPlacePlan plan(8, Direction::Inverse);
  Buffer eight(8), seven(7);
  // Buffers of different lengths, and one buffer passed as both input and output, are refused with
  // Fault.
  EXPECT_THROW(plan.execute(eight, seven), quorvane_base::Fault);
  EXPECT_THROW(plan.execute(eight, eight), quorvane_base::Fault);
}

TEST(HalfSpectrum, MirroredSignalOfTwoAndFiveSamples) {
  struct Case {
    std::vector<double> x;
    std::vector<double> mirrored;
  };
  // The half spectrum of n samples has n+1 bins, which must equal the first n+1 bins of the DFT of
  // the 2n-sample sequence in mirrored.
  for (const Case& tc : {Case{{1.5, -2.0}, {1.5, 1.5, -2.0, -2.0}},
                         Case{{1, 2, 3, 4, 5}, {2, 1, 1, 2, 3, 4, 5, 5, 4, 3}}}) {
    Matrix x({1, tc.x.size()}, tc.x);
    auto spec = to_half_spectrum(x);
    ASSERT_EQ(spec.dim(1), tc.x.size() + 1);
    auto ref = naive_dft(tc.mirrored);
    for (std::size_t k = 0; k <= tc.x.size(); ++k) EXPECT_LT(std::abs(spec(0, k) - ref[k]), 1e-12);
  }
}

TEST(HalfSpectrum, RoundTripForEvenAndOddLengths) {
  for (std::size_t n : {2u, 5u, 64u, 101u}) {
    Matrix x = ramp(3, n);
    Matrix back = from_half_spectrum(to_half_spectrum(x));
    ASSERT_EQ(back.shape(), x.shape());
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(back(c, j), x(c, j), 1e-12 * (1 + std::abs(x(c, j))));
  }
}

TEST(HalfSpectrum, ReadsAnyMemoryOrder) {
  Matrix x = ramp(2, 9);
  std::vector<double> cm(18);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t j = 0; j < 9; ++j) cm[j * 2 + c] = x(c, j);
  Matrix xc = Matrix::column_major({2, 9}, cm);
  EXPECT_EQ(to_half_spectrum(xc), to_half_spectrum(x));
}

TEST(HalfSpectrum, ImaginaryPartsOfEndBinsAreIgnored) {
  Matrix x = ramp(1, 8);
  auto spec = to_half_spectrum(x);
  Matrix a = from_half_spectrum(spec);
  // Bins 0 and n (here 8) change only in their imaginary parts; the rebuilt signal must match the
  // one from the untouched spectrum.
  spec(0, 0) = Complex(spec(0, 0).real(), 5.0);
  spec(0, 8) = Complex(spec(0, 8).real(), -3.0);
  Matrix b = from_half_spectrum(spec);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_NEAR(a(0, j), b(0, j), 1e-13);
}

TEST(Centroid, ClosedForms) {
  const double fs = 250.0;
  Matrix constant({1, 100}, 2.0);
  // A constant puts all its power in bin 0, giving 0 Hz; with no power at all, from zeros or from
  // no channel, there is nothing to weight and the result is NaN.
  EXPECT_NEAR(centroid_hz(constant, fs), 0.0, 1e-12);
  EXPECT_TRUE(std::isnan(centroid_hz(Matrix({1, 100}), fs)));
  EXPECT_TRUE(std::isnan(centroid_hz(Matrix({0, 100}), fs)));
  for (std::size_t n : {100u, 101u}) {
    Matrix cosine({1, n});
    for (std::size_t j = 0; j < n; ++j) cosine(0, j) = std::cos(2 * M_PI * 7.0 * D(j) / D(n));
    // Seven cycles over n samples lie in bin 7, that is 7*fs/n Hz: 17.5 Hz for n = 100, about
    // 17.33 Hz for the odd length 101.
    EXPECT_NEAR(centroid_hz(cosine, fs), 7.0 * fs / D(n), 1e-9);
  }
}

TEST(Centroid, PoolsChannelsByPower) {
  const std::size_t n = 200;
  const double fs = 100.0;
  Matrix two({2, n});
  for (std::size_t j = 0; j < n; ++j) {
    two(0, j) = 3.0 * std::cos(2 * M_PI * 10.0 * D(j) / D(n));  // 5 Hz, power 9
    two(1, j) = 1.0 * std::cos(2 * M_PI * 40.0 * D(j) / D(n));  // 20 Hz, power 1
  }
  // Each frequency is weighted by its power: amplitude 3 carries 9 times the power of amplitude 1,
  // so (9*5 + 1*20)/10 = 6.5 Hz.
  EXPECT_NEAR(centroid_hz(two, fs), (9.0 * 5.0 + 1.0 * 20.0) / 10.0, 1e-9);
}

TEST(Fft, PlansFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<double> results(8);
  for (std::size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) {
        Matrix m({1, 50 + t});
        for (std::size_t j = 0; j < 50 + t; ++j) m(0, j) = std::cos(2 * M_PI * 5.0 * D(j) / D(50 + t));
        results[t] = centroid_hz(m, 1.0);
      }
    });
  for (auto& th : threads) th.join();
  // Five cycles over 50+t samples at a rate of 1 lie at 5/(50+t).
  for (std::size_t t = 0; t < 8; ++t) EXPECT_NEAR(results[t], 5.0 / D(50 + t), 1e-12);
}
