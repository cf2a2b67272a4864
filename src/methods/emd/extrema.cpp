#include "methods/emd/extrema.hpp"

namespace quorvane_emd::extrema {

void local_peaks(std::span<const double> v, std::vector<std::size_t>& scratch, Peaks& out) {
  // One pass over the samples. Every run of equal samples is one entry: the
  // first run at its last sample, every later run at its middle, and the last
  // sample appended after them. An entry is an extremum when the differences of
  // the run values on both sides have opposite strict signs.
  (void)scratch;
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

  // Without equal neighbours every sample is its own run and stays where it
  // is, so sample i (0 < i < n − 1) is judged on v[i] − v[i − 1] and
  // v[i + 1] − v[i] directly. This pass assumes so and is discarded when two
  // neighbours turn out equal.
  {
    double d0 = v[1] - v[0];
    bool equal = v[1] == v[0];
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double d1 = v[i + 1] - v[i];
      equal |= v[i + 1] == v[i];
      maxima[n_max] = i;
      n_max += (d0 > 0.0) & (d1 < 0.0);
      minima[n_min] = i;
      n_min += (d0 < 0.0) & (d1 > 0.0);
      d0 = d1;
    }
    if (!equal) {
      out.minima.resize(n_min);
      out.maxima.resize(n_max);
      return;
    }
    n_min = 0;
    n_max = 0;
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
