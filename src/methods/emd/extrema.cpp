#include "methods/emd/extrema.hpp"

namespace quorvane_emd::extrema {

void local_peaks(std::span<const double> v, std::vector<std::size_t>& a, Peaks& out) {
  out.minima.clear();
  out.maxima.clear();
  a.clear();
  const std::size_t n = v.size();
  if (n < 2) return;
  // Change list: the last sample of every run but the final one.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (v[i + 1] != v[i]) a.push_back(i);
  // Move every run after the first to its middle, using the unmoved entries.
  if (!a.empty()) {
    std::size_t previous = a[0];
    for (std::size_t j = 1; j < a.size(); ++j) {
      const std::size_t current = a[j];
      a[j] = current - (current - previous) / 2;
      previous = current;
    }
  }
  a.push_back(n - 1);
  if (a.size() < 2) return;
  for (std::size_t j = 0; j + 2 < a.size(); ++j) {
    const double d0 = v[a[j + 1]] - v[a[j]];
    const double d1 = v[a[j + 2]] - v[a[j + 1]];
    if (d0 > 0.0 && d1 < 0.0) out.maxima.push_back(a[j + 1]);
    else if (d0 < 0.0 && d1 > 0.0) out.minima.push_back(a[j + 1]);
  }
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
