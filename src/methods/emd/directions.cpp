/*
 * Generates projection directions as unit vectors from deterministic low-discrepancy sequences, so
 * the same d and k always give the same list. Point i, counting from 1, takes an evenly spaced
 * first coordinate and radical inverses of i in successive prime bases for the rest.
 */
#include "methods/emd/directions.hpp"

#include <algorithm>
#include <cmath>

#include "domain/base/fault.hpp"

namespace quorvane_emd::directions {

namespace {

// The first `count` primes.
std::vector<std::size_t> primes(std::size_t count) {
  std::vector<std::size_t> out;
  out.reserve(count);
  for (std::size_t candidate = 2; out.size() < count; ++candidate) {
    bool prime = true;
    for (std::size_t p : out) {
      // Trial division by the primes found so far stops once p² exceeds the candidate.
      if (p * p > candidate) break;
      if (candidate % p == 0) {
        prime = false;
        break;
      }
    }
    if (prime) out.push_back(candidate);
  }
  return out;
}

}  // namespace

double radical_inverse(std::size_t i, std::size_t base) {
  double result = 0.0;
  double scale = 1.0 / static_cast<double>(base);
  while (i > 0) {
    // Example: i = 6 in base 2 has digits 0, 1, 1 from the low end, giving 0.25 + 0.125 = 0.375.
    result += static_cast<double>(i % base) * scale;
    i /= base;
    scale /= static_cast<double>(base);
  }
  return result;
}

Directions directions(std::size_t d, std::size_t k) {
  // For one channel, d is ignored and a single direction is returned.
  if (k == 1) return {{1.0}};
  Directions out;
  out.reserve(d);
  const auto dd = static_cast<double>(d);
  if (k == 3) {
    for (std::size_t i = 1; i <= d; ++i) {
      const double s = (static_cast<double>(i) + 0.5) / dd;
      const double u = radical_inverse(i, 2);
      // For i = d, s exceeds 1 and t clamps to 1, giving the pole (0, 0, 1).
      const double t = std::clamp(2.0 * s - 1.0, -1.0, 1.0);
      const double phi = 2.0 * M_PI * u;
      const double r = std::sqrt(1.0 - t * t);
      out.push_back({r * std::cos(phi), r * std::sin(phi), t});
    }
    return out;
  }
  const auto bases = primes(k - 1);
  std::vector<double> b(k), theta(k > 0 ? k - 1 : 0);
  for (std::size_t i = 1; i <= d; ++i) {
    b[0] = 2.0 * ((static_cast<double>(i) + 0.5) / dd) - 1.0;
    for (std::size_t j = 1; j < k; ++j) b[j] = 2.0 * radical_inverse(i, bases[j - 1]) - 1.0;
    for (std::size_t j = 0; j + 1 < k; ++j) {
      double tail = 0.0;
      for (std::size_t q = j + 1; q < k; ++q) tail += b[q] * b[q];
      // theta[j] is the angle between coordinate j and the norm of the coordinates after it, so b
      // itself is never normalised.
      theta[j] = std::atan2(std::sqrt(tail), b[j]);
    }
    std::vector<double> dir(k);
    double sines = 1.0;
    for (std::size_t j = 0; j + 1 < k; ++j) {
      dir[j] = std::cos(theta[j]) * sines;
      sines *= std::sin(theta[j]);
    }
    // The last coordinate is the product of all the sines; cos² + sin² = 1 telescopes, so each
    // direction has unit length.
    dir[k - 1] = sines;
    out.push_back(std::move(dir));
  }
  return out;
}

}  // namespace quorvane_emd::directions
