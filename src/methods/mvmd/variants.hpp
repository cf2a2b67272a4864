#pragma once
// The two decomposers built on the MVMD solver: `Vmd` decomposes every channel
// on its own (univariate VMD; channels in parallel, collected in channel
// order), and `NaMvmd` (noise-assisted MVMD) scales every channel to unit
// standard deviation, appends seeded white-noise channels, solves all of them
// jointly and returns the signal's own channels on their own scale.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "methods/mvmd/decomposer.hpp"

namespace quorvane_mvmd {

class Vmd final : public quorvane_decomposition::ModeDecomposer {
 public:
  static quorvane_base::Result<Vmd, MethodError> create(MvmdParams params);

  quorvane_method::MethodDescriptor descriptor() const override;
  // Mode i of a channel is that channel's i-th lowest-frequency mode; the
  // per-channel centre frequencies are attached and each mode's overall
  // centre frequency is their median.
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;

 private:
  explicit Vmd(Mvmd solver) : solver_(std::move(solver)) {}
  Mvmd solver_;
};

struct NoiseParams {
  std::size_t noise_channels = 0;
  double noise_sd = 0.0;  // in units of the unit-SD signal channels
  std::uint64_t seed = 0;
};

// The series that NaMvmd solves: the signal channels divided by their sample
// standard deviations, then the noise channels ("noise0", "noise1", …).
struct Augmented {
  quorvane_signals::MultichannelSeries series;
  std::vector<double> sds;
};

class NaMvmd final : public quorvane_decomposition::ModeDecomposer {
 public:
  // noise_channels ≥ 1, noise_sd finite > 0, then the MVMD checks.
  static quorvane_base::Result<NaMvmd, MethodError> create(MvmdParams params, NoiseParams noise);

  quorvane_method::MethodDescriptor descriptor() const override;
  // Fails naming `signal` for the first constant channel (or one whose
  // standard deviation is not finite), and with the duplicate-label text when
  // a channel is already labelled like a noise channel.
  quorvane_base::Result<Augmented, MethodError> augment(const quorvane_signals::MultichannelSeries& series) const;
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;

 private:
  NaMvmd(Mvmd solver, NoiseParams noise) : solver_(std::move(solver)), noise_(noise) {}
  Mvmd solver_;
  NoiseParams noise_;
};

}  // namespace quorvane_mvmd
