#include "methods/emd/extrema.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "methods/emd/kernels.hpp"

namespace quorvane_emd::extrema {

namespace {

constexpr unsigned char kMax = 1;
constexpr unsigned char kMin = 2;

// Without equal neighbours every sample is its own run and stays where it is,
// so sample i (0 < i < n − 1) is judged on v[i] − v[i − 1] and v[i + 1] − v[i]
// directly. Marks each such sample in flags[i] (kMax, kMin or 0) and returns
// true when two neighbours are equal (the marks are then not used).
[[gnu::always_inline]] inline bool mark_body(const double* __restrict v, std::size_t n,
                                             unsigned char* __restrict flags) {
  unsigned char equal = v[1] == v[0];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double d0 = v[i] - v[i - 1];
    const double d1 = v[i + 1] - v[i];
    flags[i] = static_cast<unsigned char>(((d0 > 0.0) & (d1 < 0.0)) | (((d0 < 0.0) & (d1 > 0.0)) << 1));
    equal |= v[i + 1] == v[i];
  }
  return equal != 0;
}

bool mark_portable(const double* v, std::size_t n, unsigned char* flags) { return mark_body(v, n, flags); }

#if QV_HAS_WIDE_KERNELS
QV_TARGET_WIDE bool mark_wide(const double* v, std::size_t n, unsigned char* flags) {
  return mark_body(v, n, flags);
}
#endif

bool mark(const double* v, std::size_t n, unsigned char* flags) {
#if QV_HAS_WIDE_KERNELS
  if (kernels::wide()) return mark_wide(v, n, flags);
#endif
  return mark_portable(v, n, flags);
}

// Appends the positions of the set bits of `bits` (one bit per byte, the
// lowest byte first), offset by `base`.
inline std::size_t take(std::uint64_t bits, std::size_t base, std::size_t* to, std::size_t count) {
  while (bits != 0) {
    to[count++] = base + static_cast<std::size_t>(std::countr_zero(bits)) / 8;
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

  // The marks live in `scratch`, n bytes rounded up to whole words of 8 bytes.
  const std::size_t words = (n + 7) / 8;
  if (scratch.size() < words) scratch.resize(words);
  auto* flags = reinterpret_cast<unsigned char*>(scratch.data());
  flags[0] = 0;
  for (std::size_t i = n - 1; i < words * 8; ++i) flags[i] = 0;
  if (!mark(v.data(), n, flags)) {
    constexpr std::uint64_t kLow = 0x0101010101010101ull;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t word = 0;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, flags + w * 8, 8);
      } else {
        for (std::size_t b = 0; b < 8; ++b) word |= std::uint64_t{flags[w * 8 + b]} << (8 * b);
      }
      if (word == 0) continue;
      n_max = take(word & kLow, w * 8, maxima, n_max);
      n_min = take((word >> 1) & kLow, w * 8, minima, n_min);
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
