#pragma once
// The MODWT multiresolution analysis as a mode decomposer: every channel
// split into J details and a smooth that add up to it, returned lowest band
// first (SJ, DJ, …, D1), the same bands in every channel.
#include <cstddef>
#include <optional>
#include <string_view>

#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/method/method.hpp"
#include "methods/wavelet/modwt.hpp"

namespace quorvane_wavelet {

using quorvane_method::MethodError;

class ModwtMra final : public quorvane_decomposition::ModeDecomposer {
 public:
  // The wavelet must be one of the 25 table names (exactly); levels, when
  // given, at least 1. `reflection`: analyse each channel followed by its
  // time reverse and keep the first N samples (else periodic).
  static quorvane_base::Result<ModwtMra, MethodError> create(std::string_view wavelet,
                                                             std::optional<std::size_t> levels, bool reflection);

  quorvane_method::MethodDescriptor descriptor() const override;
  // J = levels, or the deepest level whose filter fits: the largest j with
  // (L − 1)(2^j − 1) < N (1 when L − 1 ≥ N); J above max(⌊log₂ N⌋, 1) fails.
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;

  // The number of levels for N samples, or the levels error.
  quorvane_base::Result<std::size_t, MethodError> levels_for(std::size_t samples) const;

  const WaveletEntry& wavelet() const noexcept { return *entry_; }

 private:
  ModwtMra(const WaveletEntry* entry, std::optional<std::size_t> levels, bool reflection)
      : entry_(entry), levels_(levels), reflection_(reflection) {}
  const WaveletEntry* entry_;
  std::optional<std::size_t> levels_;
  bool reflection_;
};

}  // namespace quorvane_wavelet
