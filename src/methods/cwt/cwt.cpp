#include "methods/cwt/cwt.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/fourier/fft.hpp"
#include "methods/parallel/parallel.hpp"


namespace quorvane_cwt {

using quorvane_base::Err;
using quorvane_method::MethodError;

namespace {

double D(std::size_t v) { return static_cast<double>(v); }

constexpr double kPiQuarter = 0.7511255444649425;  // π^(−1/4)
// exp(−x) is exactly 0 for every x above this.
constexpr double kUnderflow = 746.0;
// Wavelet spectra of all bins are kept when they take at most this much.
constexpr std::size_t kTableBytes = std::size_t{32} << 20;

// The FFT bins where a bin's Gaussian exp(−½(w_k·s − ω0)²) does not
// underflow: an interval among the non-negative frequencies (where w_k·s
// rises with k) and one at the top among the negative ones. Held in place,
// so that one per bin costs no allocation.
struct Support {
  std::array<std::pair<std::size_t, std::size_t>, 2> slots{};
  std::size_t count = 0;
  void add(std::size_t lo, std::size_t hi) { slots[count++] = {lo, hi}; }
  std::span<const std::pair<std::size_t, std::size_t>> ranges() const { return {slots.data(), count}; }
};

// The first k in [lo, hi) where `before` is false, for a `before` that holds
// on a prefix of the interval and nowhere after it.
template <class P>
std::size_t first_not(std::size_t lo, std::size_t hi, P before) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Support support_of(const std::vector<double>& w, double s, double omega0) {
  Support out;
  const std::size_t n = w.size();
  auto offset = [&](std::size_t k) { return w[k] * s - omega0; };
  auto live = [&](std::size_t k) {
    const double d = offset(k);
    return !(0.5 * d * d > kUnderflow);
  };
  // w_k·s − ω0 rises with k within each half, so the bins where the Gaussian
  // lives are found by bisection: below them it is too negative, above them
  // (non-negative frequencies) too positive.
  const std::size_t half = n / 2 == 0 ? n : n / 2;  // a length of 1 has only bin 0
  const std::size_t lo = first_not(0, half, [&](std::size_t k) { return offset(k) < 0.0 && !live(k); });
  const std::size_t hi = first_not(lo, half, [&](std::size_t k) { return live(k); });
  if (lo < hi) out.add(lo, hi);
  const std::size_t start = first_not(half, n, [&](std::size_t k) { return !live(k); });
  if (start < n) out.add(start, n);
  return out;
}

// e^x for x in [−746, 0], within 2 units in the last place of the rounded
// value (subnormal results included; 0 below about −745.13, like exp). Written
// without branches or tables so that a loop of it vectorises; every vector
// width gives the same bits (the same operations in the same order, no fused
// multiply-adds).
inline double exp_nonpositive(double x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0.693147180369123816490;  // k·kLn2Hi is exact for |k| < 2^11
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kShift = 6755399441055744.0;  // 1.5·2^52: adding it rounds to an integer
  const double k = (x * kLog2e + kShift) - kShift;
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| ≤ ln2/2
  // e^r by its Taylor series to r^13 (truncation below 5e-18 relative).
  double p = 1.0 / 6227020800.0;
  for (const double c : {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
                         1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0, 1.0}) {
    p = p * r + c;
  }
  // 2^k in two normal factors (k ≥ −1077 splits into halves ≥ −539), so that
  // only the last product can round, into the subnormal range.
  const double ka = (k * 0.5 + kShift) - kShift;
  const double kb = k - ka;
  constexpr std::int64_t kShiftBits = std::bit_cast<std::int64_t>(kShift);
  const double sa = std::bit_cast<double>((std::bit_cast<std::int64_t>(ka + kShift) - kShiftBits + 1023) << 52);
  const double sb = std::bit_cast<double>((std::bit_cast<std::int64_t>(kb + kShift) - kShiftBits + 1023) << 52);
  return p * sa * sb;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_CWT_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QV_CWT_CLONES
#endif

// out[k] = amplitude·exp(−½(w[k]·s − ω0)²)·factor for k in [lo, hi), where
// the exponent is at least −746.
QV_CWT_CLONES void gaussian_row(const double* w, std::size_t lo, std::size_t hi, double s, double omega0,
                                double amplitude, double factor, double* out) {
  for (std::size_t k = lo; k < hi; ++k) {
    const double d = w[k] * s - omega0;
    out[k] = amplitude * exp_nonpositive(-0.5 * d * d) * factor;
  }
}

// Four doubles, lowered to whatever vector width the clone is built for;
// loaded and stored with memcpy (any alignment).
using Quad = double __attribute__((vector_size(32)));
#define QV_CWT_LOAD(q, p) std::memcpy(&(q), (p), sizeof(Quad))
#define QV_CWT_STORE(p, q) std::memcpy((p), &(q), sizeof(Quad))

// z[k] = x[k]·g[k] for k in [lo, hi): each part of x[k] times g[k].
QV_CWT_CLONES void weigh(const quorvane_fourier::Complex* x, const double* g, std::size_t lo, std::size_t hi,
                         quorvane_fourier::Complex* z) {
  const auto* xs = reinterpret_cast<const double*>(x);
  auto* zs = reinterpret_cast<double*>(z);
  std::size_t k = lo;
  for (; k + 4 <= hi; k += 4) {
    Quad factors, first, second;
    QV_CWT_LOAD(factors, g + k);
    QV_CWT_LOAD(first, xs + 2 * k);
    QV_CWT_LOAD(second, xs + 2 * k + 4);
    first *= __builtin_shufflevector(factors, factors, 0, 0, 1, 1);
    second *= __builtin_shufflevector(factors, factors, 2, 2, 3, 3);
    QV_CWT_STORE(zs + 2 * k, first);
    QV_CWT_STORE(zs + 2 * k + 4, second);
  }
  for (; k < hi; ++k) {
    zs[2 * k] = xs[2 * k] * g[k];
    zs[2 * k + 1] = xs[2 * k + 1] * g[k];
  }
}

// row[i] = |y_i|² = re² + im² for i < t, divided by `scale` when `divide` is
// set.
QV_CWT_CLONES void power_row(const quorvane_fourier::Complex* y, std::size_t t, bool divide, double scale,
                             double* row) {
  const auto* v = reinterpret_cast<const double*>(y);
  std::size_t i = 0;
  for (; i + 4 <= t; i += 4) {
    Quad a, b;
    QV_CWT_LOAD(a, v + 2 * i);
    QV_CWT_LOAD(b, v + 2 * i + 4);
    a *= a;
    b *= b;
    Quad p = __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
    if (divide) p /= scale;
    QV_CWT_STORE(row + i, p);
  }
  for (; i < t; ++i) {
    const double p = v[2 * i] * v[2 * i] + v[2 * i + 1] * v[2 * i + 1];
    row[i] = divide ? p / scale : p;
  }
}

#undef QV_CWT_LOAD
#undef QV_CWT_STORE

// The Gaussian factor √(2π·s/dt)·π^(−1/4)·exp(−½(w_k·s − ω0)²) of one bin,
// times `factor`, written into `out` (N values) inside the bin's support;
// outside it the factor is exactly 0 and `out` is left as it is.
void wavelet_spectrum(const std::vector<double>& w, double s, double dt, double omega0, double factor,
                      const Support& support, double* out) {
  const double amplitude = std::sqrt(2.0 * std::numbers::pi * s / dt) * kPiQuarter;
  for (const auto& [lo, hi] : support.ranges()) gaussian_row(w.data(), lo, hi, s, omega0, amplitude, factor, out);
}

// True when every bin of `inner` is in `outer`.
bool covers(const Support& outer, const Support& inner) {
  const auto in = inner.ranges();
  const auto out = outer.ranges();
  return std::all_of(in.begin(), in.end(), [&](const auto& r) {
    return std::any_of(out.begin(), out.end(),
                       [&](const auto& o) { return o.first <= r.first && r.second <= o.second; });
  });
}

// An empty vector with room for `count` values. The power array is large and
// written once: on Linux its pages are requested huge before they are first
// touched, which spares most of the page faults of a fresh allocation. The
// advice is only a hint; when it is refused the vector is the same.
std::vector<double> reserved(std::size_t count) {
  std::vector<double> v;
  v.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + count * sizeof(double)) & ~(kHuge - 1);
  if (last > first) static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#endif
  return v;
}

// The buffers of one channel in flight.
struct Workspace {
  Workspace(std::size_t n, std::size_t scratch_len) : input(n), half(n / 2 + 1), x(n), z(n), y(n), scratch(scratch_len) {}
  quorvane_fourier::RealBuffer input;
  quorvane_fourier::Buffer half, x, z, y;
  std::vector<double> scratch;
};

// The transform length N: the smallest power of two ≥ T.
std::size_t transform_length(std::size_t t) {
  if (t > (std::size_t{1} << 62)) throw std::length_error("series too long for the wavelet transform");
  return std::bit_ceil(t);
}

// Whether the wavelet spectra of all bins are kept for the call.
bool keeps_table(std::size_t bins, std::size_t n) { return bins <= kTableBytes / sizeof(double) / n; }

// Throws std::bad_alloc unless a transform of the series on `bins` bins, and
// `held` bytes made for it beforehand (a grid not yet built), can be held;
// sizes beyond the counting range throw std::length_error.
void require_transform_memory(const quorvane_signals::MultichannelSeries& series, std::size_t bins,
                              std::size_t held) {
  const std::size_t slots = quorvane_parallel::units_at_once(series.n_channels());
  const std::size_t bytes = transform_bytes(series.n_channels(), series.n_samples(), bins, slots);
  quorvane_parallel::require_memory(quorvane_base::checked_add(bytes, quorvane_base::checked_add(held,
                                                                                                 quorvane_signals::label_bytes(series))),
                                    1);
}

MethodError outside_band(double f, double nyquist) {
  return MethodError::invalid_parameter("frequencies", quorvane_base::fill("{} Hz is outside (0, {}] Hz", f, nyquist));
}

}  // namespace

double fourier_factor(double omega0) { return 4.0 * std::numbers::pi / (omega0 + std::sqrt(omega0 * omega0 + 2.0)); }

std::size_t transform_bytes(std::size_t channels, std::size_t samples, std::size_t bins, std::size_t slots) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  const std::size_t t = samples;
  const std::size_t n = transform_length(t);
  const bool table = keeps_table(bins, n);
  // The map: power, frequencies, mask and times.
  std::size_t bytes = checked_mul(checked_mul(checked_mul(channels, bins), t), sizeof(double));
  bytes = checked_add(bytes, checked_mul(bins, sizeof(double)));
  bytes = checked_add(bytes, checked_mul(bins, checked_mul(t, sizeof(std::uint8_t))));
  bytes = checked_add(bytes, checked_mul(t, sizeof(double)));
  // The scales and supports of the bins, the reach of the samples, the
  // frequencies of the FFT bins and the kept wavelet spectra.
  bytes = checked_add(bytes, checked_mul(bins, sizeof(double) + sizeof(Support)));
  bytes = checked_add(bytes, checked_mul(t, sizeof(double)));
  bytes = checked_add(bytes, checked_mul(n, sizeof(double)));
  if (table) bytes = checked_add(bytes, checked_mul(checked_mul(bins, n), sizeof(double)));
  // One workspace per slot: the real input, the half spectrum, the whole
  // spectrum, the weighted one and the inverse, and the wavelet spectrum of
  // the bin in hand when the spectra are not kept.
  const std::size_t complex_values = checked_add(checked_mul(n, 3), n / 2 + 1);
  std::size_t workspace = checked_add(sizeof(Workspace), checked_mul(complex_values, sizeof(quorvane_fourier::Complex)));
  workspace = checked_add(workspace, checked_mul(table ? n : checked_mul(n, 2), sizeof(double)));
  bytes = checked_add(bytes, checked_mul(workspace, std::max<std::size_t>(slots, 1)));
  // The forward and inverse plans with FFTW's own tables.
  return checked_add(bytes, checked_mul(quorvane_fourier::plan_bytes(n), 2));
}

quorvane_base::Status<MethodError> Cwt::check_omega0(double omega0) {
  if (!(std::isfinite(omega0) && omega0 >= 5.0)) {
    return Err{MethodError::invalid_parameter("omega0",
                                              "must be finite and >= 5 for the Morlet to be admissible in practice")};
  }
  return {};
}

quorvane_base::Result<Cwt, MethodError> Cwt::create(quorvane_spectral::FrequencyGrid grid, double omega0,
                                                    bool rectify) {
  QV_TRY_STATUS(check_omega0(omega0));
  return Cwt(std::move(grid), omega0, rectify);
}

quorvane_base::Status<MethodError> Cwt::check_before_grid(const quorvane_spectral::GridRule& rule,
                                                          const quorvane_signals::MultichannelSeries& series) {
  const double nyquist = series.sampling_rate() / 2.0;
  const std::size_t bins = rule.n_bins();
  // The centres ascend, so the lowest and the highest decide, and when only
  // the highest lies above fs/2 the first one above it is found by bisection.
  const double lowest = rule.centre(0);
  if (!(lowest > 0.0 && lowest <= nyquist)) return Err{outside_band(lowest, nyquist)};
  if (rule.centre(bins - 1) > nyquist) {
    std::size_t lo = 1;
    std::size_t hi = bins - 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (rule.centre(mid) > nyquist) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return Err{outside_band(rule.centre(lo), nyquist)};
  }
  require_transform_memory(series, bins, rule.grid_bytes());
  return {};
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, MethodError> Cwt::transform(
    const quorvane_signals::MultichannelSeries& series) const {
  const double fs = series.sampling_rate();
  const std::size_t t = series.n_samples();
  const std::size_t channels = series.n_channels();
  const double dt = 1.0 / fs;
  const double kappa = fourier_factor(omega0_);
  const double nyquist = fs / 2.0;
  const std::size_t bins = grid_.n_bins();
  for (std::size_t m = 0; m < bins; ++m) {
    const double f = grid_.centre(m);
    if (!(f > 0.0 && f <= nyquist)) return Err{outside_band(f, nyquist)};
  }
  require_transform_memory(series, bins, 0);
  std::vector<double> frequencies = grid_.centres();
  const std::size_t n = transform_length(t);
  const std::size_t per_channel = bins * t;
  const std::size_t cells = channels * per_channel;
  const std::size_t slots = quorvane_parallel::units_at_once(channels);

  std::vector<double> scales(bins);
  for (std::size_t m = 0; m < bins; ++m) scales[m] = 1.0 / (frequencies[m] * kappa);
  std::vector<double> w(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double index = k < n / 2 ? D(k) : -D(n - k);
    w[k] = 2.0 * std::numbers::pi * index / (D(n) * dt);
  }

  std::vector<Support> supports(bins);
  for (std::size_t m = 0; m < bins; ++m) supports[m] = support_of(w, scales[m], omega0_);

  // Kept per call when small enough: every channel uses the same spectra.
  std::vector<double> table;
  const bool keep_table = keeps_table(bins, n);
  // The spectra carry the inverse transform's 1/N: N is a power of two, so
  // scaling by it is exact and commutes with every rounding of the transform.
  const double inv_n = 1.0 / D(n);
  if (keep_table) {
    table.resize(bins * n);
    quorvane_parallel::for_each_index(bins, [&](std::size_t m) {
      wavelet_spectrum(w, scales[m], dt, omega0_, inv_n, supports[m], table.data() + m * n);
    });
  }

  const quorvane_fourier::RealForwardPlan forward(n);
  const quorvane_fourier::OutOfPlacePlan inverse(n, quorvane_fourier::Direction::Inverse);
  // Writes the power rows of channel c, bin after bin, each where
  // row_at(m) says.
  auto channel_power = [&](std::size_t c, Workspace& ws, auto&& row_at) {
    series.copy_channel(c, ws.input.values().first(t));
    forward.execute(ws.input, ws.half);
    // The whole spectrum of the real channel: X_(N−k) = conj(X_k).
    std::copy(ws.half.data(), ws.half.data() + n / 2 + 1, ws.x.data());
    for (std::size_t k = n / 2 + 1; k < n; ++k) ws.x[k] = std::conj(ws.half[n - k]);
    // z holds X·G/N of the bin in hand and is exactly zero outside the bin's
    // support. Supports grow with the analysis frequency (the Gaussian widens
    // in w as the scale shrinks), so each bin usually rewrites just its own
    // support; z is cleared first whenever the previous one is not inside it.
    const Support* previous = nullptr;
    for (std::size_t m = 0; m < bins; ++m) {
      const double s = scales[m];
      const double* g = table.data() + m * n;
      if (!keep_table) {
        wavelet_spectrum(w, s, dt, omega0_, inv_n, supports[m], ws.scratch.data());
        g = ws.scratch.data();
      }
      if (previous == nullptr || !covers(supports[m], *previous)) {
        std::fill(ws.z.data(), ws.z.data() + n, quorvane_fourier::Complex{});
      }
      for (const auto& [lo, hi] : supports[m].ranges()) weigh(ws.x.data(), g, lo, hi, ws.z.data());
      previous = &supports[m];
      inverse.execute(ws.z, ws.y);
      power_row(ws.y.data(), t, rectify_, s, row_at(m));
    }
  };
  // The result grows as it is written, its zeros written just before the
  // rows replace them, while they are still in cache: a row at a time on one
  // thread, else a block of channels, one per slot, at a time.
  std::vector<Workspace> spaces;
  spaces.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) spaces.emplace_back(n, keep_table ? 0 : n);
  std::vector<double> data = reserved(cells);
  if (slots == 1) {
    for (std::size_t c = 0; c < channels; ++c) {
      channel_power(c, spaces[0], [&](std::size_t) {
        data.resize(data.size() + t);
        return data.data() + data.size() - t;
      });
    }
  } else {
    for (std::size_t first = 0; first < channels; first += slots) {
      const std::size_t count = std::min(slots, channels - first);
      data.resize((first + count) * per_channel);
      quorvane_parallel::for_each_index(count, [&](std::size_t i) {
        double* out = data.data() + (first + i) * per_channel;
        channel_power(first + i, spaces[i], [&](std::size_t m) { return out + m * t; });
      });
    }
  }
  quorvane_base::Array3 power({channels, bins, t}, std::move(data));

  // The e-folding reach (min(t, T−1−t) + 0.5)·dt·κ/√2 of each sample, the
  // same for every bin.
  const double root2 = std::sqrt(2.0);
  std::vector<double> reach(t);
  for (std::size_t i = 0; i < t; ++i) reach[i] = (D(std::min(i, t - 1 - i)) + 0.5) * dt * kappa / root2;
  quorvane_base::BoolMatrix reliable({bins, t});
  for (std::size_t m = 0; m < bins; ++m) {
    const double period = 1.0 / frequencies[m];
    for (std::size_t i = 0; i < t; ++i) reliable(m, i) = reach[i] >= period ? 1 : 0;
  }
  std::vector<double> times(t);
  for (std::size_t i = 0; i < t; ++i) times[i] = D(i) * dt;

  QV_TRY(auto map, quorvane_spectral::TimeFrequencyMap::create(std::move(power), std::move(frequencies),
                                                               std::move(times), series.labels()));
  QV_TRY(auto timed, quorvane_spectral::TimeFrequencyMap::with_sampling_rate(std::move(map), fs));
  return quorvane_spectral::TimeFrequencyMap::with_reliable(std::move(timed), std::move(reliable));
}

}  // namespace quorvane_cwt
