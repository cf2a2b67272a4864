#pragma once
// The Hilbert spectrum: each mode's instantaneous amplitude (or its square)
// added, at every channel and sample, into the grid bin of its instantaneous
// frequency; samples whose frequency falls outside the grid (or is NaN) add
// nothing. A channels × bins × samples map at the grid's bin centres with
// times t/fs and the attributes' sampling rate, so it is a per-sample map.
// The memory of the map is checked before it is allocated (std::bad_alloc
// when it cannot be held).
#include "domain/base/result.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/method/method.hpp"
#include "domain/spectral/grid.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_hilbert {

enum class HilbertWeight { Power, Amplitude };

namespace spectrum {

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> hilbert_spectrum(
    const quorvane_decomposition::InstantaneousModes& attributes, const quorvane_spectral::FrequencyGrid& grid,
    HilbertWeight weight);

// The same on the grid of `rule`, built only once the grid and the map are
// known to fit in memory (std::bad_alloc otherwise).
quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> hilbert_spectrum(
    const quorvane_decomposition::InstantaneousModes& attributes, const quorvane_spectral::GridRule& rule,
    HilbertWeight weight);

}  // namespace spectrum
}  // namespace quorvane_hilbert
