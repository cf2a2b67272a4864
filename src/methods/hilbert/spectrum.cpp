#include "methods/hilbert/spectrum.hpp"

#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_hilbert::spectrum {

quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, quorvane_method::MethodError> hilbert_spectrum(
    const quorvane_decomposition::InstantaneousModes& attributes, const quorvane_spectral::FrequencyGrid& grid,
    HilbertWeight weight) {
  const std::size_t modes = attributes.n_modes();
  const std::size_t channels = attributes.n_channels();
  const std::size_t t = attributes.n_samples();
  const std::size_t bins = grid.n_bins();
  const double fs = attributes.sampling_rate();
  const std::size_t cells = quorvane_base::checked_mul(quorvane_base::checked_mul(channels, bins), t);
  quorvane_parallel::require_memory(quorvane_base::checked_mul(cells, sizeof(double)), 1);
  quorvane_base::Array3 power({channels, bins, t});
  const auto& amplitude = attributes.amplitude();
  const auto& frequency = attributes.frequency_hz();
  for (std::size_t k = 0; k < modes; ++k) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t i = 0; i < t; ++i) {
        const auto b = grid.bin(frequency(k, c, i));
        if (!b) continue;
        const double a = amplitude(k, c, i);
        power(c, *b, i) += weight == HilbertWeight::Power ? a * a : a;
      }
    }
  }
  std::vector<double> times(t);
  for (std::size_t i = 0; i < t; ++i) times[i] = static_cast<double>(i) / fs;
  QV_TRY(auto map, quorvane_spectral::TimeFrequencyMap::create(std::move(power), grid.centres(), std::move(times),
                                                               attributes.labels()));
  return quorvane_spectral::TimeFrequencyMap::with_sampling_rate(std::move(map), fs);
}

}  // namespace quorvane_hilbert::spectrum
