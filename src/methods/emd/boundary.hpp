#pragma once
// End mirroring: two extrema are reflected at each end so that each envelope
// reaches over the whole signal.
#include <cstddef>
#include <span>
#include <vector>

#include "methods/emd/extrema.hpp"

namespace quorvane_emd::boundary {

// Spline knots of one envelope: strictly increasing positions on the time axis
// and, for each, the sample whose row gives the knot's values.
struct Knots {
  std::vector<double> positions;
  std::vector<std::size_t> indices;
  std::vector<double> values;  // the mirrored signal at `indices`
  void clear() {
    positions.clear();
    indices.clear();
    values.clear();
  }
};

// Lower knots (from the minima) and upper knots (from the maxima) of a
// projection, with the projection's values at them; false when the ends
// cannot be mirrored. Nothing is allocated
// once `lower` and `upper` have room for the extrema plus four.
bool mirror(const extrema::Peaks& peaks, std::span<const double> values, Knots& lower, Knots& upper);

}  // namespace quorvane_emd::boundary
