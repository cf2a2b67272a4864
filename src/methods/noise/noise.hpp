#pragma once
// What the noise-assisted methods share (the EMD ensembles, the
// noise-assisted MVMD): seeded white noise and the sample standard deviation
// it is scaled by.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane_noise {

// `trials` vectors of n standard-normal reals from stream `stream` of the
// generator keyed by `seed`, drawn one vector after another; stored
// contiguously (trial i at [i·n, (i+1)·n)).
std::vector<double> white_noise(std::uint64_t seed, std::uint64_t stream, std::size_t trials, std::size_t n);

// Sample standard deviation (divisor n − 1): the mean first, then the sum of
// squared deviations, both in sample order; 0 for fewer than 2 samples.
double sample_sd(std::span<const double> x);

}  // namespace quorvane_noise
