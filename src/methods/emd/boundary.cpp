/*
 * Builds the spline knots of the lower and upper envelopes by reflecting up to two extrema about a
 * centre at each end of the signal. For each end, mirror takes as centre either the outermost
 * extremum or the end sample, and rev_from or rev_before supplies the reversed pair to reflect. If
 * the reflected knots fall short of the end, mirror re-centres on the end sample. assemble then
 * writes the mirrored knots, the interior extrema and the other mirrored knots in order, and
 * checks that the positions strictly increase. When the upper knots fail, lower has already been
 * written.
 */
#include "methods/emd/boundary.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "methods/emd/kernels.hpp"

namespace quorvane_emd::boundary {

namespace {

// A short list of sample indices (at most two entries).
struct Pair {
  std::size_t v[2] = {0, 0};
  std::size_t size = 0;
  // Holds only two entries, so each caller pushes at most twice.
  void push(std::size_t x) { v[size++] = x; }
};

// rev(list[from], list[from + 1]) for the entries that exist.
Pair rev_from(const extrema::IndexList& list, std::size_t from) {
  Pair p;
  std::size_t end = std::min(list.size(), from + 2);
  // Walks down from end − 1 to from, so the larger index comes first; reflected about a centre
  // below them, it lands further left, which keeps positions increasing. Example: list [2, 9, 15]
  // from 1 gives (15, 9); one entry at or after from gives a one-entry pair, none gives an empty
  // one.
  for (std::size_t i = end; i-- > from;) p.push(list[i]);
  return p;
}

// rev(list[end - 2], list[end - 1]) for the entries that exist (end ≤ size).
Pair rev_before(const extrema::IndexList& list, std::size_t end) {
  Pair p;
  // When end < 2 only the entries that exist are taken; end 0 gives an empty pair.
  std::size_t begin = end >= 2 ? end - 2 : 0;
  for (std::size_t i = end; i-- > begin;) p.push(list[i]);
  return p;
}

Pair pair_of(std::size_t a, std::size_t b) {
  Pair p;
  p.push(a);
  p.push(b);
  return p;
}

// static_cast<double>(i) for i < 2^52 (every sample index), in a form that
// vectorises: the bits of 2^52 + i, less 2^52, both steps exact.
inline double as_real(std::size_t i) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  const std::uint64_t bits = static_cast<std::uint64_t>(i) | 0x4330000000000000ull;
  double shifted;
  std::memcpy(&shifted, &bits, sizeof shifted);
  return shifted - 4503599627370496.0;
}

// Example: centre 2 and i 12 give −8; centre 20 and i 15 give 25.
double reflect(double centre, std::size_t i) { return 2.0 * centre - static_cast<double>(i); }

// True when pos[0 .. total) is strictly increasing (false at a NaN), tested
// over all of it, four neighbours at a time.
[[gnu::always_inline]] inline bool increasing_body(const double* pos, std::size_t total) {
  typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
  typedef long long Mask __attribute__((vector_size(4 * sizeof(long long))));
  Mask ok = {-1, -1, -1, -1};
  std::size_t j = 1;
  // Each step compares pos[j−1..j+2] with pos[j..j+3] lane by lane, giving −1 where the pair
  // increases and 0 otherwise, and ANDs that into the mask.
  for (; j + 4 <= total; j += 4) {
    Quad before, after;
    std::memcpy(&before, pos + j - 1, sizeof before);
    std::memcpy(&after, pos + j, sizeof after);
    ok &= before < after;
  }
  bool increasing = (ok[0] & ok[1] & ok[2] & ok[3]) != 0;
  // Neighbour pairs past the last full group of four; with total 0 or 1 there are none and the
  // result is true.
  for (; j < total; ++j) increasing &= pos[j - 1] < pos[j];
  return increasing;
}

bool increasing_portable(const double* pos, std::size_t total) { return increasing_body(pos, total); }

#if QV_HAS_WIDE_KERNELS
QV_TARGET_WIDE bool increasing_wide(const double* pos, std::size_t total) { return increasing_body(pos, total); }
#endif

bool increasing(const double* pos, std::size_t total) {
#if QV_HAS_WIDE_KERNELS
  // Both variants compile the same body; the wide one is used only when the runtime check allows
  // it.
  if (kernels::wide()) return increasing_wide(pos, total);
#endif
  return increasing_portable(pos, total);
}

bool assemble(const Pair& left, double s_left, const extrema::IndexList& middle, const Pair& right,
              double s_right, std::span<const double> v, Knots& out) {
  const std::size_t total = left.size + middle.size() + right.size;
  out.indices.resize(total);  // within the reserved capacity
  out.positions.resize(total);
  out.values.resize(total);
  std::size_t* __restrict idx = out.indices.data();
  double* __restrict pos = out.positions.data();
  std::size_t at = 0;
  // Every knot's value comes from v at its original sample, even where the position is mirrored.
  for (std::size_t i = 0; i < left.size; ++i, ++at) {
    idx[at] = left.v[i];
    pos[at] = reflect(s_left, left.v[i]);
  }
  const std::size_t* __restrict mid = middle.data();
  for (std::size_t i = 0; i < middle.size(); ++i) idx[at + i] = mid[i];
  for (std::size_t i = 0; i < middle.size(); ++i) pos[at + i] = as_real(mid[i]);
  double* __restrict val = out.values.data();
  // at equals left.size here, so the left values fill val[0 .. left.size).
  for (std::size_t i = 0; i < left.size; ++i) val[i] = v[left.v[i]];
  for (std::size_t i = 0; i < middle.size(); ++i) val[at + i] = v[mid[i]];
  at += middle.size();
  for (std::size_t i = 0; i < right.size; ++i, ++at) {
    idx[at] = right.v[i];
    val[at] = v[right.v[i]];
    pos[at] = reflect(s_right, right.v[i]);
  }
  // Strictly increasing positions.
  return increasing(pos, total);
}

}  // namespace

bool mirror(const extrema::Peaks& peaks, std::span<const double> v, Knots& lower, Knots& upper) {
  const auto& mn = peaks.minima;
  const auto& mx = peaks.maxima;
  // Without both kinds of extremum, one envelope has nothing to mirror.
  if (mn.empty() || mx.empty()) return false;
  const std::size_t n = v.size();
  const std::size_t last = n - 1;
  const std::size_t mx_last = mx.back();
  const std::size_t mn_last = mn.back();

  Pair lmax, lmin, rmax, rmin;
  std::size_t s_left = 0;
  std::size_t s_right = 0;

  // When the first extremum is a maximum and sample 0 lies above the first minimum, that maximum
  // is the centre and the next maxima and first minima are reflected; otherwise sample 0 acts as a
  // minimum beside mn[0], reflected about 0. The else branch swaps the roles.
  if (mx[0] < mn[0]) {
    if (v[0] > v[mn[0]]) {
      lmax = rev_from(mx, 1);
      lmin = rev_from(mn, 0);
      s_left = mx[0];
    } else {
      lmax = rev_from(mx, 0);
      lmin = pair_of(mn[0], 0);
      s_left = 0;
    }
  } else {
    if (v[mx[0]] > v[0]) {
      lmax = rev_from(mx, 0);
      lmin = rev_from(mn, 1);
      s_left = mn[0];
    } else {
      lmax = pair_of(mx[0], 0);
      lmin = rev_from(mn, 0);
      s_left = 0;
    }
  }

  // Right end, the same with roles reversed: the last extremum is the centre, or the last sample
  // stands in for the kind of extremum that would otherwise be missing.
  if (mx_last < mn_last) {
    if (v[last] < v[mx_last]) {
      rmax = rev_before(mx, mx.size());
      rmin = rev_before(mn, mn.size() - 1);
      s_right = mn_last;
    } else {
      rmax = pair_of(last, mx_last);
      rmin = rev_before(mn, mn.size());
      s_right = last;
    }
  } else {
    if (v[last] > v[mn_last]) {
      rmax = rev_before(mx, mx.size() - 1);
      rmin = rev_before(mn, mn.size());
      s_right = mx_last;
    } else {
      rmax = rev_before(mx, mx.size());
      rmin = pair_of(last, mn_last);
      s_right = last;
    }
  }

  // A list whose only entry is the centre leaves an empty pair, e.g. mx = [2] centred on mx[0].
  if (lmax.size == 0 || lmin.size == 0 || rmax.size == 0 || rmin.size == 0) return false;

  // Left reach: the mirrored knots must start at or before position 0.
  const auto sl = static_cast<double>(s_left);
  // Only the first entry, the largest index, needs checking, as it reflects furthest left.
  // Example: centre 5 and lmin (8, 3) give 2 > 0, so the centre moves to 0 and the list whose
  // first extremum was the centre is retaken from its start.
  if (reflect(sl, lmin.v[0]) > 0.0 || reflect(sl, lmax.v[0]) > 0.0) {
    if (s_left == 0) return false;
    if (s_left == mx[0]) lmax = rev_from(mx, 0);
    else lmin = rev_from(mn, 0);
    s_left = 0;
  }
  // Right reach: they must end at or after position n − 1.
  const auto sr = static_cast<double>(s_right);
  const auto end = static_cast<double>(last);
  // The last entry, the smallest index, reflects furthest right; falling short of last moves the
  // centre to the last sample, or fails if it already was there.
  if (reflect(sr, rmin.v[rmin.size - 1]) < end || reflect(sr, rmax.v[rmax.size - 1]) < end) {
    if (s_right == last) return false;
    if (s_right == mx_last) rmax = rev_before(mx, mx.size());
    else rmin = rev_before(mn, mn.size());
    s_right = last;
  }

  const auto left_centre = static_cast<double>(s_left);
  const auto right_centre = static_cast<double>(s_right);
  if (!assemble(lmin, left_centre, mn, rmin, right_centre, v, lower)) return false;
  if (!assemble(lmax, left_centre, mx, rmax, right_centre, v, upper)) return false;
  return true;
}

}  // namespace quorvane_emd::boundary
