#pragma once
// The maximal overlap discrete wavelet transform (MODWT) and its
// multiresolution analysis, computed directly (no FFT), periodic boundary.
//
// With the scaling filter g (Σg = √2, Σg² = 1, orthogonal to its even shifts)
// the MODWT filters are g̃_l = g_l/√2 and h̃_l = (−1)^l g̃_(L−1−l). Level j
// (shift s = 2^(j−1)) maps V_(j−1) to
//   W_j[t] = Σ_l h̃_l V_(j−1)[(t − s l) mod T],  V_j[t] = Σ_l g̃_l V_(j−1)[(t − s l) mod T],
// and the inverse step is out[t] = Σ_l (g̃_l V[(t + s l) mod T] + h̃_l W[(t + s l) mod T]).
// Detail D_j is W_j carried back to level 0 through the inverse steps with the
// other coefficients zero; the smooth S_J the same from V_J. D1 + … + DJ + SJ
// equals the input up to rounding (the published filters are orthonormal to
// about 1e-12). Costs: T·L per forward level, j·T·L for detail j.
// Reference: Percival & Walden, Wavelet Methods for Time Series Analysis (2000), ch. 5.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_wavelet {

// One entry of the wavelet table: a name and its scaling filter.
struct WaveletEntry {
  std::string name;
  std::vector<double> scaling;
};

// The 25 filters in table order: haar, db1 … db10, sym2 … sym10, coif1 … coif5.
const std::vector<WaveletEntry>& wavelet_table();
// The entry named exactly `name`, or null.
const WaveletEntry* find_wavelet(std::string_view name);

struct Filters {
  std::vector<double> scaling;  // g̃
  std::vector<double> wavelet;  // h̃

  static Filters from_scaling(std::span<const double> g);
};

namespace modwt {

// The details D1 … DJ in level order, then the smooth SJ; each as long as x.
std::vector<std::vector<double>> mra(std::span<const double> x, const Filters& filters, std::size_t levels);

// One inverse step with shift `shift`: the scaling coefficients of the level below.
std::vector<double> inverse(std::span<const double> w, std::span<const double> v, const Filters& filters,
                            std::size_t shift);

}  // namespace modwt
}  // namespace quorvane_wavelet
