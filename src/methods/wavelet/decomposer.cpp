/*
 * Wraps the MODWT multiresolution analysis as a ModeDecomposer. create resolves the wavelet name
 * through the table and keeps the entry pointer. decompose picks the level count from the sample
 * count, reserves memory, then runs modwt::mra on each channel in parallel. It reorders the bands
 * into the Array3 of modes and attaches their spectral centroids.
 */
#include "methods/wavelet/decomposer.hpp"

#include <bit>

#include "domain/base/format.hpp"
#include "methods/fourier/centroid.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_wavelet {

using quorvane_base::checked_add;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_decomposition::Decomposition;

// On an unknown name the error lists every table name, joined with ", ", so the caller can see the
// valid choices.
quorvane_base::Result<ModwtMra, MethodError> ModwtMra::create(std::string_view wavelet,
                                                              std::optional<std::size_t> levels, bool reflection) {
  const WaveletEntry* entry = find_wavelet(wavelet);
  if (entry == nullptr) {
    std::vector<std::string> names;
    for (const auto& e : wavelet_table()) names.push_back(e.name);
    return Err{MethodError::invalid_parameter(
        "wavelet", quorvane_base::fill("unknown {:?}; choose one of {}", wavelet, quorvane_base::join(names, ", ")))};
  }
  if (levels && *levels == 0) return Err{MethodError::invalid_parameter("levels", "must be at least 1")};
  return ModwtMra(entry, levels, reflection);
}

quorvane_method::MethodDescriptor ModwtMra::descriptor() const {
  return {"modwt_mra", quorvane_method::kMethodVersion, true};
}

quorvane_base::Result<std::size_t, MethodError> ModwtMra::levels_for(std::size_t n) const {
  const std::size_t taps = entry_->scaling.size();
  std::size_t j = 1;
  if (levels_) {
    j = *levels_;
  } else if (n > taps - 1) {
    // the largest j with (L − 1)(2^j − 1) < n
    // (L − 1)·b < n  ⇔  b ≤ (n − 1)/(L − 1), without overflow
    while (j < 62 && (std::size_t{1} << (j + 1)) - 1 <= (n - 1) / (taps - 1)) ++j;
  }
  // For n = 100, bit_width is 7, so jmax = 6. For n = 1 the max lifts the bound from 0 to 1.
  const std::size_t jmax = std::max<std::size_t>(static_cast<std::size_t>(std::bit_width(n)) - 1, 1);
  if (j > jmax)
    return Err{MethodError::invalid_parameter(
        "levels", quorvane_base::fill("at most \u230Alog\u2082 n\u230B = {} for {} samples", jmax, n))};
  return j;
}

quorvane_base::Result<Decomposition, MethodError> ModwtMra::decompose(
    const quorvane_signals::MultichannelSeries& series) const {
  const std::size_t channels = series.n_channels();
  const std::size_t n = series.n_samples();
  QV_TRY(const std::size_t levels, levels_for(n));
  const Filters filters = Filters::from_scaling(entry_->scaling);
  // With reflection the working row is the channel followed by its reverse. The periodic wrap then
  // joins equal samples, because x[2n−1] = x[0], instead of jumping from the last sample to the
  // first.
  const std::size_t t_len = reflection_ ? checked_mul(2, n) : n;
  const std::size_t modes_count = levels + 1;
  // The result, then per channel in flight its samples, coefficients,
  // bands and the transform's working rows.
  quorvane_parallel::require_memory(
      checked_mul(checked_mul(modes_count, checked_mul(channels, n)), sizeof(double)),
      {quorvane_parallel::Loop{checked_mul(checked_mul(checked_add(2 * levels, 8), t_len), sizeof(double)), channels}});

  // The layout is (mode, channel, sample), and each parallel task writes only the slices of its
  // own channel c.
  quorvane_base::Array3 modes({modes_count, channels, n});
  quorvane_parallel::for_each_index(channels, [&](std::size_t c) {
    std::vector<double> x(t_len);
    series.copy_channel(c, std::span<double>(x.data(), n));
    if (reflection_)
      for (std::size_t i = 0; i < n; ++i) x[n + i] = x[n - 1 - i];
    auto bands = modwt::mra(x, filters, levels);
    // mode 0 the smooth, mode i the detail D_(J+1−i)
    for (std::size_t i = 0; i < modes_count; ++i) {
      // mra returns D1 … DJ then SJ. With 3 levels, i = 0..3 pick bands 3, 2, 1, 0, which gives
      // SJ, D3, D2, D1.
      const auto& band = i == 0 ? bands[levels] : bands[levels - i];
      // Only the first n samples are copied, which drops the reflected half when reflection is on.
      std::copy(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(n), modes.data() + (i * channels + c) * n);
    }
  });

  std::vector<double> hz = quorvane_fourier::mode_centroids_hz(modes, series.sampling_rate());
  return Decomposition::create(std::move(modes), std::move(hz), series.labels(), true, series.sampling_rate());
}

}  // namespace quorvane_wavelet
