/*
 * Builds the Hilbert spectrum map after checking that it fits in memory. require_map_memory adds
 * up the map's cells, its frequency and time axes, the copied labels and a fixed allowance, then
 * passes that total, with any bytes already held, to require_memory. The GridRule overload counts
 * the grid's own bytes before building the grid. It then calls the FrequencyGrid overload, which
 * checks again and accumulates the amplitudes.
 */
#include "methods/hilbert/spectrum.hpp"

#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_hilbert::spectrum {

namespace {

// Throws std::bad_alloc unless the map on `bins` bins (power, frequencies,
// times) and `held` bytes made for it beforehand can be held; sizes beyond
// the counting range throw std::length_error.
void require_map_memory(const quorvane_decomposition::InstantaneousModes& attributes, std::size_t bins,
                        std::size_t held) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  const std::size_t t = attributes.n_samples();
  const std::size_t cells = checked_mul(checked_mul(attributes.n_channels(), bins), t);
  std::size_t bytes = checked_mul(cells, sizeof(double));
  // Adds bins + t doubles for the frequency centres and the times.
  bytes = checked_add(bytes, checked_mul(checked_add(bins, t), sizeof(double)));
  // The channels' labels copied into the map, and the allocator's rounding
  // of the blocks.
  bytes = checked_add(bytes, checked_add(checked_mul(attributes.n_channels(), 2 * sizeof(std::string)), 16384));
  quorvane_parallel::require_memory(checked_add(bytes, held), 1);
}

}  // namespace

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> hilbert_spectrum(
    const quorvane_decomposition::InstantaneousModes& attributes, const quorvane_spectral::FrequencyGrid& grid,
    HilbertWeight weight) {
  const std::size_t modes = attributes.n_modes();
  const std::size_t channels = attributes.n_channels();
  const std::size_t t = attributes.n_samples();
  const std::size_t bins = grid.n_bins();
  const double fs = attributes.sampling_rate();
  // Checked before power is allocated, so a map too large to hold fails without allocating it.
  require_map_memory(attributes, bins, 0);
  quorvane_base::Array3 power({channels, bins, t});
  const auto& amplitude = attributes.amplitude();
  const auto& frequency = attributes.frequency_hz();
  for (std::size_t k = 0; k < modes; ++k) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t i = 0; i < t; ++i) {
        // All modes land in the same channel's cells, so two modes at the same bin and sample add
        // up; an empty bin result skips the sample.
        const auto b = grid.bin(frequency(k, c, i));
        if (!b) continue;
        const double a = amplitude(k, c, i);
        // An amplitude of 3 adds 9 with Power weighting and 3 with Amplitude weighting.
        power(c, *b, i) += weight == HilbertWeight::Power ? a * a : a;
      }
    }
  }
  std::vector<double> times(t);
  // At fs = 100, sample i sits at i/100 s, so sample 5 is at 0.05 s.
  for (std::size_t i = 0; i < t; ++i) times[i] = static_cast<double>(i) / fs;
  QV_TRY(auto map, quorvane_spectral::TimeFrequencyMap::create(std::move(power), grid.centres(), std::move(times),
                                                               attributes.labels()));
  return quorvane_spectral::TimeFrequencyMap::with_sampling_rate(std::move(map), fs);
}

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> hilbert_spectrum(
    const quorvane_decomposition::InstantaneousModes& attributes, const quorvane_spectral::GridRule& rule,
    HilbertWeight weight) {
  require_map_memory(attributes, rule.n_bins(), rule.grid_bytes());
  return hilbert_spectrum(attributes, quorvane_spectral::FrequencyGrid(rule), weight);
}

}  // namespace quorvane_hilbert::spectrum
