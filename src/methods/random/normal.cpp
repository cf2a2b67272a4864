#include "methods/random/normal.hpp"

#include <array>
#include <cmath>

namespace quorvane_random {

namespace {

constexpr int kLayers = 256;
constexpr double kR = 3.6541528853610088;  // start of the tail

double density(double x) { return std::exp(-0.5 * x * x); }

// Layer edges x[0..256] (x[0] the base strip's pseudo-width, x[1] = R,
// decreasing to x[256] = 0) and the density at each edge.
struct Tables {
  std::array<double, kLayers + 1> x{};
  std::array<double, kLayers + 1> f{};

  Tables() {
    // Area of every layer: the base strip [0, R] × [0, f(R)] plus the tail.
    const double tail = std::sqrt(M_PI / 2.0) * std::erfc(kR / std::sqrt(2.0));
    const double area = kR * density(kR) + tail;
    x[0] = area / density(kR);
    x[1] = kR;
    for (int i = 1; i < kLayers - 1; ++i) {
      double level = density(x[i]) + area / x[i];
      x[i + 1] = level < 1.0 ? std::sqrt(-2.0 * std::log(level)) : 0.0;
    }
    x[kLayers] = 0.0;
    for (int i = 0; i <= kLayers; ++i) f[i] = density(x[i]);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

double open_unit(ChaCha8& rng) {
  return (static_cast<double>(rng.next_u64() >> 12) + 0.5) * 0x1.0p-52;
}

double standard_normal(ChaCha8& rng) {
  const Tables& t = tables();
  while (true) {
    std::uint64_t bits = rng.next_u64();
    auto i = static_cast<std::size_t>(bits & 0xff);
    // u uniform in (-1, 1) from the 52 high bits, independent of the layer bits.
    double u = 2.0 * ((static_cast<double>(bits >> 12) + 0.5) * 0x1.0p-52) - 1.0;
    double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // The tail beyond R (Marsaglia's method).
      double tx = 1.0;
      double ty = 0.0;
      while (-2.0 * ty < tx * tx) {
        tx = std::log(open_unit(rng)) / kR;
        ty = std::log(open_unit(rng));
      }
      return u < 0.0 ? tx - kR : kR - tx;
    }
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * rng.next_unit() < density(x)) return x;
  }
}

void fill_standard_normal(ChaCha8& rng, std::span<double> out) {
  for (double& v : out) v = standard_normal(rng);
}

}  // namespace quorvane_random
