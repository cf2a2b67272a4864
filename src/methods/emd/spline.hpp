#pragma once
// Cubic-spline envelopes: not-a-knot end conditions (the parabola through three
// knots), evaluated at the integer positions 0 … n − 1 with the end cubics
// extended beyond the outer knots. All columns share the knot positions and
// are solved together, each with its own values.
#include <cstddef>
#include <span>
#include <vector>

namespace quorvane_emd::spline {

// Working storage of `interpolate`; reused across calls without allocating
// once it has grown to the largest knot count.
struct Workspace {
  // Room for splines of up to m knots on n samples: calls within these sizes
  // allocate nothing.
  void reserve(std::size_t m, std::size_t k, std::size_t n);
  // The bytes that reserve(m, k, n) gives an empty workspace.
  static std::size_t storage_bytes(std::size_t m, std::size_t k, std::size_t n);

  std::vector<double> h, sub, diag, sup, cp;  // per knot
  std::vector<double> d, rhs, second;         // per knot × column
  std::vector<double> p0, p1, w6;             // per piece (one column)
  std::vector<double> grid;                   // 0, 1, 2, … as reals (n plus slack)
  std::vector<double> values;                 // per sample (plus slack): one column's values
  std::vector<std::size_t> ends;              // per piece: one past its last sample
};

// m ≥ 3 strictly increasing positions, an m × k row-major matrix of knot
// values, and n output samples: writes the n × k row-major spline values into
// `out` (which must hold n × k values).
void interpolate(std::span<const double> positions, std::span<const double> knot_values, std::size_t k,
                 std::size_t n, Workspace& ws, std::span<double> out);

// Two one-column splines on the same output grid (the lower and upper envelope
// of a sifting), solved side by side; each gives exactly the values of
// `interpolate` with k = 1.
void interpolate_pair(std::span<const double> positions_a, std::span<const double> values_a,
                      std::span<const double> positions_b, std::span<const double> values_b, std::size_t n,
                      Workspace& ws_a, Workspace& ws_b, std::span<double> out_a, std::span<double> out_b);

// The envelopes of `interpolate_pair` (a the lower, b the upper) reduced as a
// sifting needs them, without storing them: mean[i] += (upper[i] + lower[i]) / 2
// and, unless `amplitude` is empty, amplitude[i] += the Euclidean norm of
// (upper[i] − lower[i]) / 2, with the values and roundings of the separate steps.
void accumulate_pair(std::span<const double> positions_a, std::span<const double> values_a,
                     std::span<const double> positions_b, std::span<const double> values_b, std::size_t n,
                     Workspace& ws_a, Workspace& ws_b, std::span<double> mean, std::span<double> amplitude);

// One sifting step of a one-column signal with a single direction, the
// envelopes of `interpolate_pair` taken over signal.size() samples:
// signal[i] −= 0.0 + (upper[i] + lower[i]) / 2, that is the mean envelope as
// `accumulate_pair` forms it from zero, subtracted, with the same roundings.
void subtract_pair_mean(std::span<const double> positions_a, std::span<const double> values_a,
                        std::span<const double> positions_b, std::span<const double> values_b, Workspace& ws_a,
                        Workspace& ws_b, std::span<double> signal);

// Places past the last sample that an out-of-place step reads and writes.
inline constexpr std::size_t kSlack = 4;

// The inputs of one subtract_pair_mean call. With `source` set the step is out
// of place: signal = source − mean, where source and signal.data() each hold
// signal.size() + kSlack values (the places past the end are working space).
struct PairJob {
  std::span<const double> positions_a, values_a, positions_b, values_b;
  Workspace* ws_a;
  Workspace* ws_b;
  std::span<double> signal;
  const double* source = nullptr;
};

// The largest number of jobs of one subtract_pair_means call.
inline constexpr std::size_t kMaxJobs = 4;

// subtract_pair_mean for up to kMaxJobs independent jobs (of different
// signals, each with its own workspaces). Their eliminations run side by
// side, which overlaps their latencies; each job's values are those of
// subtract_pair_mean alone.
void subtract_pair_means(std::span<const PairJob> jobs);

// The same, returning a new n × k row-major matrix.
std::vector<double> interpolate(std::span<const double> positions, std::span<const double> knot_values,
                                std::size_t k, std::size_t n);

}  // namespace quorvane_emd::spline
