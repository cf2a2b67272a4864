#pragma once
// Projection directions of multivariate EMD: low-discrepancy unit vectors.
#include <cstddef>

#include "methods/emd/sift.hpp"

namespace quorvane_emd::directions {

// d directions in k dimensions: [1.0] alone for k = 1, a spiral of the sphere
// for k = 3, a Hammersley set mapped through hyperspherical angles otherwise.
Directions directions(std::size_t d, std::size_t k);

// Σ digit_m · base^−(m+1) over the base-b digits of i, least significant first.
double radical_inverse(std::size_t i, std::size_t base);

}  // namespace quorvane_emd::directions
