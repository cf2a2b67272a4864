#pragma once
// Local extrema and zero crossings of a projection.
#include <cstddef>
#include <span>
#include <vector>

namespace quorvane_emd::extrema {

struct Peaks {
  std::vector<std::size_t> minima;  // ascending sample indices
  std::vector<std::size_t> maxima;  // ascending sample indices
  std::size_t count() const noexcept { return minima.size() + maxima.size(); }
};

// Local minima and maxima of `values`. A run of equal samples counts once, at
// its middle (the lower middle for even lengths); the first and the last
// sample are never extrema. `scratch` is working storage (its capacity is
// kept; nothing is allocated once it and `out` hold values.size() entries).
void local_peaks(std::span<const double> values, std::vector<std::size_t>& scratch, Peaks& out);
Peaks local_peaks(std::span<const double> values);

// Sign changes between neighbours plus the number of maximal runs of exact zeros.
std::size_t zero_crossings(std::span<const double> values);

}  // namespace quorvane_emd::extrema
