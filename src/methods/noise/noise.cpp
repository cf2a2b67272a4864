/*
 * Supplies seeded standard-normal noise from a ChaCha8 stream, plus a two-pass sample standard
 * deviation.
 */
#include "methods/noise/noise.hpp"

#include <cmath>

#include "domain/base/fault.hpp"
#include "methods/random/chacha.hpp"
#include "methods/random/normal.hpp"

namespace quorvane_noise {

std::vector<double> white_noise(std::uint64_t seed, std::uint64_t stream, std::size_t trials, std::size_t n) {
  std::vector<double> out(quorvane_base::checked_mul(trials, n));
  quorvane_random::ChaCha8 rng(seed, stream);
  quorvane_random::fill_standard_normal(rng, out);
  return out;
}

double sample_sd(std::span<const double> x) {
  const std::size_t n = x.size();
  // A zero result here makes NaMvmd reject the channel as constant.
  if (n < 2) return 0.0;
  double total = 0.0;
  for (double v : x) total += v;
  const double mean = total / static_cast<double>(n);
  double squares = 0.0;
  // Deviations are taken from the finished mean rather than from a running sum of squares.
  for (double v : x) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(n - 1));
}

}  // namespace quorvane_noise
