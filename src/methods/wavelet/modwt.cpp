/*
 * Builds the named table of scaling filters and derives the MODWT filter pair from a scaling
 * filter. It also implements the periodic forward and inverse pyramid steps and the
 * multiresolution analysis. mra runs the forward steps level by level, keeping every W_j and the
 * last V. It then carries each coefficient set back to level 0 through repeated inverse steps with
 * the other input zeroed.
 */
#include "methods/wavelet/modwt.hpp"

#include <cmath>

#include "domain/base/fault.hpp"

namespace quorvane_wavelet {

const std::vector<WaveletEntry>& wavelet_table() {
  // The table is a function-local static, built once on first use from filters.inc by expanding
  // each FILTER entry into a name and its coefficients.
  static const std::vector<WaveletEntry> table = {
#define FILTER(name, ...) {name, {__VA_ARGS__}},
#include "methods/wavelet/filters.inc"
#undef FILTER
  };
  return table;
}

const WaveletEntry* find_wavelet(std::string_view name) {
  // Linear scan with an exact, case-sensitive comparison; the first matching entry wins.
  for (const auto& entry : wavelet_table())
    if (entry.name == name) return &entry;
  return nullptr;
}

Filters Filters::from_scaling(std::span<const double> g) {
  const std::size_t l = g.size();
  Filters f;
  f.scaling.resize(l);
  f.wavelet.resize(l);
  const double root2 = std::sqrt(2.0);
  for (std::size_t i = 0; i < l; ++i) f.scaling[i] = g[i] / root2;
  // For L = 2 with g̃ = (a, b) this gives h̃ = (b, −a): the reversed scaling filter with every odd
  // tap negated.
  for (std::size_t i = 0; i < l; ++i) {
    const double v = f.scaling[l - 1 - i];
    f.wavelet[i] = i % 2 == 0 ? v : -v;
  }
  return f;
}

namespace modwt {

namespace {

// Offsets (s·l) mod T of the filter taps.
std::vector<std::size_t> tap_offsets(std::size_t taps, std::size_t shift, std::size_t t) {
  std::vector<std::size_t> out(taps);
  // The shift is reduced mod T and the offsets are accumulated mod T, so s·l is never formed and
  // cannot overflow, even for shifts larger than T.
  const std::size_t s = shift % t;
  std::size_t o = 0;
  for (std::size_t l = 0; l < taps; ++l) {
    out[l] = o;
    o = (o + s) % t;
  }
  return out;
}

// One forward level: w and v from `prev`.
void forward(std::span<const double> prev, const Filters& f, std::size_t shift, std::span<double> w,
             std::span<double> v) {
  const std::size_t t_len = prev.size();
  const std::size_t taps = f.scaling.size();
  const auto offsets = tap_offsets(taps, shift, t_len);
  for (std::size_t t = 0; t < t_len; ++t) {
    double sw = 0.0;
    double sv = 0.0;
    for (std::size_t l = 0; l < taps; ++l) {
      // Every offset is below t_len, so adding t_len once is enough to form (t − offset) mod T
      // without unsigned wraparound.
      const std::size_t i = t >= offsets[l] ? t - offsets[l] : t + t_len - offsets[l];
      sw += f.wavelet[l] * prev[i];
      sv += f.scaling[l] * prev[i];
    }
    w[t] = sw;
    v[t] = sv;
  }
}

void inverse_into(std::span<const double> w, std::span<const double> v, const Filters& f, std::size_t shift,
                  std::span<double> out) {
  const std::size_t t_len = v.size();
  const std::size_t taps = f.scaling.size();
  const auto offsets = tap_offsets(taps, shift, t_len);
  for (std::size_t t = 0; t < t_len; ++t) {
    double sum = 0.0;
    for (std::size_t l = 0; l < taps; ++l) {
      std::size_t i = t + offsets[l];
      // Both t and the offset are below t_len, so one subtraction brings the sum back into range.
      if (i >= t_len) i -= t_len;
      sum += f.scaling[l] * v[i] + f.wavelet[l] * w[i];
    }
    out[t] = sum;
  }
}

}  // namespace

std::vector<double> inverse(std::span<const double> w, std::span<const double> v, const Filters& filters,
                            std::size_t shift) {
  // Mismatched lengths throw a Fault instead of returning an error value.
  if (w.size() != v.size()) throw quorvane_base::Fault("MODWT coefficients of different lengths");
  std::vector<double> out(v.size());
  // An empty input skips the step, because tap_offsets would otherwise reduce the shift modulo
  // zero.
  if (!v.empty()) inverse_into(w, v, filters, shift, out);
  return out;
}

std::vector<std::vector<double>> mra(std::span<const double> x, const Filters& filters, std::size_t levels) {
  const std::size_t t_len = x.size();
  // Zero levels or an empty signal throws a Fault; ModwtMra::decompose only calls this with at
  // least one level.
  if (levels == 0 || t_len == 0) throw quorvane_base::Fault("MODWT needs at least one level and one sample");
  std::vector<std::vector<double>> w(levels, std::vector<double>(t_len));
  std::vector<double> v(x.begin(), x.end());
  std::vector<double> next(t_len);
  for (std::size_t j = 1; j <= levels; ++j) {
    forward(v, filters, std::size_t{1} << (j - 1), w[j - 1], next);
    // The swap makes V_j the input of the next level and reuses the old buffer as the next output,
    // so only two rows of V are ever live.
    v.swap(next);
  }
  const std::vector<double> zeros(t_len, 0.0);
  std::vector<double> u(t_len);
  std::vector<double> scratch(t_len);
  // Level `from` coefficients (as W or as V) carried back to level 0.
  auto cascade = [&](std::span<const double> coefficients, bool wavelet, std::size_t from) {
    // The first inverse step uses the shift of level `from`, 2^(from−1). Each later step halves
    // it, down to 1 at level 1.
    const std::size_t top = std::size_t{1} << (from - 1);
    if (wavelet) inverse_into(coefficients, zeros, filters, top, u);
    else inverse_into(zeros, coefficients, filters, top, u);
    // When from is 1 the loop starts at level 0 and does not run. Otherwise the loop ends after
    // level 1, when the counter reaches 0.
    for (std::size_t level = from - 1; level >= 1; --level) {
      inverse_into(zeros, u, filters, std::size_t{1} << (level - 1), scratch);
      u.swap(scratch);
    }
    // The lambda returns by value, so each band is a copy of u, and u can be reused for the next
    // cascade.
    return u;
  };
  std::vector<std::vector<double>> out;
  out.reserve(levels + 1);
  for (std::size_t j = 1; j <= levels; ++j) {
    out.push_back(cascade(w[j - 1], true, j));
    // Each W_j is released once its detail has been built, which limits peak memory to the details
    // produced so far.
    w[j - 1] = {};
  }
  // The smooth is V_J carried back from the top level, appended after the details.
  out.push_back(cascade(v, false, levels));
  return out;
}

}  // namespace modwt
}  // namespace quorvane_wavelet
