#include "methods/emd/extrema.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "methods/emd/kernels.hpp"

#if QV_HAS_WIDE_KERNELS
#include <immintrin.h>
#endif

namespace quorvane_emd::extrema {

namespace {

// Without equal neighbours every sample is its own run and stays where it is,
// so sample i (0 < i < n − 1) is judged on d[i − 1] and d[i], with
// d[i] = v[i + 1] − v[i]: a maximum when d[i − 1] > 0 and d[i] < 0, a minimum
// when d[i − 1] < 0 and d[i] > 0. The signs of the differences are bits, one
// per difference, in words of 64 (difference i is bit i % 64 of word i / 64):
// the sign functions set the bits of `rise` (d > 0) and `fall` (d < 0) for
// i in [from, to) in zeroed words and return true when some v[i + 1] == v[i].
inline bool signs_scalar(const double* v, std::size_t from, std::size_t to, std::uint64_t* rise,
                         std::uint64_t* fall) {
  bool equal = false;
  for (std::size_t i = from; i < to; ++i) {
    const double d = v[i + 1] - v[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (d > 0.0) rise[i / 64] |= bit;
    if (d < 0.0) fall[i / 64] |= bit;
    equal |= v[i + 1] == v[i];
  }
  return equal;
}

bool signs_portable(const double* v, std::size_t n, std::uint64_t* rise, std::uint64_t* fall) {
  return signs_scalar(v, 0, n - 1, rise, fall);
}

#if QV_HAS_WIDE_KERNELS
// Four differences at a time (a group never straddles two words). A zero or
// NaN difference sends the signal to the general scan (returning true, as for
// equal neighbours; that scan gives the same extrema when no neighbours are
// equal); otherwise every difference is either positive or negative, so the
// fall bits are the sign bits of the differences and the rise bits the
// others.
QV_TARGET_WIDE bool signs_wide(const double* v, std::size_t n, std::uint64_t* rise, std::uint64_t* fall) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d special = zero;
  std::size_t i = 0;
  // Whole words of sixteen groups, the bits gathered in a register.
  for (; i + 64 < n; i += 64) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < 64; k += 4) {
      const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(v + i + k + 1), _mm256_loadu_pd(v + i + k));
      special = _mm256_or_pd(special, _mm256_cmp_pd(d, zero, _CMP_EQ_UQ));
      bits |= static_cast<std::uint64_t>(_mm256_movemask_pd(d)) << k;
    }
    fall[i / 64] = bits;
  }
  // The groups of the last word.
  std::uint64_t fall_bits = 0;
  const std::size_t word = i / 64;
  for (; i + 4 < n; i += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(v + i + 1), _mm256_loadu_pd(v + i));
    special = _mm256_or_pd(special, _mm256_cmp_pd(d, zero, _CMP_EQ_UQ));
    fall_bits |= static_cast<std::uint64_t>(_mm256_movemask_pd(d)) << (i % 64);
  }
  fall[word] = fall_bits;
  if (_mm256_movemask_pd(special) != 0) return true;
  // Rise bits of the differences [0, i): those not falling.
  for (std::size_t w = 0; w * 64 < i; ++w) {
    const std::size_t valid = i - w * 64;
    const std::uint64_t mask = valid >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << valid) - 1;
    rise[w] = ~fall[w] & mask;
  }
  // The last few differences one by one.
  bool equal = false;
  for (; i + 1 < n; ++i) {
    const double d = v[i + 1] - v[i];
    if (!(d > 0.0) && !(d < 0.0)) equal = true;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (d > 0.0) rise[i / 64] |= bit;
    if (d < 0.0) fall[i / 64] |= bit;
  }
  return equal;
}
#endif

// Signs of the n − 1 differences into `rise` and `fall` (zeroed, (n + 63) / 64
// words each); true when two neighbours are equal (the signs are then not
// used).
bool signs(const double* v, std::size_t n, std::uint64_t* rise, std::uint64_t* fall) {
#if QV_HAS_WIDE_KERNELS
  if (kernels::wide()) return signs_wide(v, n, rise, fall);
#endif
  return signs_portable(v, n, rise, fall);
}

// Appends base + the positions of the set bits of `bits`, lowest first.
inline std::size_t take(std::uint64_t bits, std::size_t base, std::size_t* to, std::size_t count) {
  while (bits != 0) {
    to[count++] = base + static_cast<std::size_t>(std::countr_zero(bits));
    bits &= bits - 1;
  }
  return count;
}

}  // namespace

void local_peaks(std::span<const double> v, std::vector<std::size_t>& scratch, Peaks& out) {
  // Every run of equal samples is one entry: the first run at its last sample,
  // every later run at its middle, and the last sample appended after them. An
  // entry is an extremum when the differences of the run values on both sides
  // have opposite strict signs.
  const std::size_t n = v.size();
  out.minima.clear();
  out.maxima.clear();
  if (n < 2) return;
  out.minima.resize(n);
  out.maxima.resize(n);
  std::size_t* minima = out.minima.data();
  std::size_t* maxima = out.maxima.data();
  std::size_t n_min = 0;
  std::size_t n_max = 0;

  // The signs live in `scratch`: the rise words, then the fall words.
  const std::size_t words = (n + 63) / 64;
  if (scratch.size() < 2 * words) scratch.resize(2 * words);
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  auto* rise = reinterpret_cast<std::uint64_t*>(scratch.data());
  std::uint64_t* fall = rise + words;
  std::fill(rise, rise + 2 * words, std::uint64_t{0});
  if (!signs(v.data(), n, rise, fall)) {
    // Sample i has difference i − 1 at bit i of the words shifted up by one.
    std::uint64_t rise_carry = 0;
    std::uint64_t fall_carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t rose = (rise[w] << 1) | rise_carry;
      const std::uint64_t fell = (fall[w] << 1) | fall_carry;
      rise_carry = rise[w] >> 63;
      fall_carry = fall[w] >> 63;
      n_max = take(rose & fall[w], w * 64, maxima, n_max);
      n_min = take(fell & rise[w], w * 64, minima, n_min);
    }
    out.minima.resize(n_min);
    out.maxima.resize(n_max);
    return;
  }

  std::size_t entries = 0;       // entries seen so far
  std::size_t last_change = 0;   // the previous change index
  double before = 0.0;           // value of entry entries − 2
  double current = 0.0;          // value of entry entries − 1
  std::size_t current_at = 0;    // position of entry entries − 1

  auto add_entry = [&](std::size_t at, double value) {
    if (entries >= 2) {
      // Classify the previous entry (never the first).
      const double d0 = current - before;
      const double d1 = value - current;
      maxima[n_max] = current_at;
      n_max += (d0 > 0.0) & (d1 < 0.0);
      minima[n_min] = current_at;
      n_min += (d0 < 0.0) & (d1 > 0.0);
    }
    before = current;
    current = value;
    current_at = at;
    ++entries;
  };

  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (v[i + 1] != v[i]) {
      const std::size_t at = entries == 0 ? i : i - (i - last_change) / 2;
      last_change = i;
      add_entry(at, v[i]);
    }
  }
  if (entries == 0) {
    out.minima.clear();
    out.maxima.clear();
    return;
  }
  add_entry(n - 1, v[n - 1]);
  out.minima.resize(n_min);
  out.maxima.resize(n_max);
}

Peaks local_peaks(std::span<const double> values) {
  std::vector<std::size_t> scratch;
  scratch.reserve(values.size() + 1);
  Peaks out;
  local_peaks(values, scratch, out);
  return out;
}

std::size_t zero_crossings(std::span<const double> p) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < p.size(); ++i)
    if (p[i] * p[i + 1] < 0.0) ++count;
  bool in_zero_run = false;
  for (double x : p) {
    if (x == 0.0) {
      if (!in_zero_run) ++count;
      in_zero_run = true;
    } else {
      in_zero_run = false;
    }
  }
  return count;
}

}  // namespace quorvane_emd::extrema
