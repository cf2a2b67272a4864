#pragma once
// Standard-normal draws by the ziggurat method (256 layers, Marsaglia and
// Tsang), driven by the ChaCha generator.
#include <span>

#include "methods/random/chacha.hpp"

namespace quorvane_random {

// One standard-normal real.
double standard_normal(ChaCha8& rng);

// Fills `out` sample by sample with standard-normal reals.
void fill_standard_normal(ChaCha8& rng, std::span<double> out);

// A uniform real in the open interval (0, 1).
double open_unit(ChaCha8& rng);

}  // namespace quorvane_random
