#pragma once
// Noise-assisted decomposers: ensemble EMD (`Eemd`) and complete ensemble EMD
// with adaptive noise in its improved form (`Ceemdan`). Every channel draws its
// noise from its own stream (the channel's index) of a generator keyed by the
// seed, trials run in parallel and are summed in trial order, so results are
// reproducible and independent of the number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "methods/emd/decomposers.hpp"
#include "methods/emd/layout.hpp"
#include "methods/emd/stop_rule.hpp"

namespace quorvane_emd {

struct EemdSettings {
  std::optional<std::size_t> max_imfs;
  StopRule stop;
  std::size_t trials = 100;
  double noise_sd = 0.2;  // relative to each channel's standard deviation
  std::uint64_t seed = 0;
};

struct CeemdanSettings {
  std::optional<std::size_t> max_imfs;
  StopRule stop;
  std::size_t trials = 100;
  double epsilon = 0.2;
  std::uint64_t seed = 0;
};

class Eemd final : public quorvane_decomposition::ModeDecomposer {
 public:
  static quorvane_base::Result<Eemd, MethodError> validated(EemdSettings settings);
  quorvane_method::MethodDescriptor descriptor() const override;
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;
  const EemdSettings& settings() const noexcept { return s_; }

 private:
  explicit Eemd(EemdSettings s) : s_(s) {}
  EemdSettings s_;
};

class Ceemdan final : public quorvane_decomposition::ModeDecomposer {
 public:
  static quorvane_base::Result<Ceemdan, MethodError> validated(CeemdanSettings settings);
  quorvane_method::MethodDescriptor descriptor() const override;
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;
  const CeemdanSettings& settings() const noexcept { return s_; }

 private:
  explicit Ceemdan(CeemdanSettings s) : s_(s) {}
  CeemdanSettings s_;
};

namespace ensemble {

// Element-wise mean of a non-empty list of vectors of n reals: the sum from a
// zero vector in list order, divided by the count.
std::vector<double> mean_of(const std::vector<std::vector<double>>& vectors, std::size_t n);

// One channel of EEMD: `noise` holds the already scaled noise vectors
// (contiguous, n each).
ChannelResult eemd_channel(std::span<const double> channel, std::span<const double> noise, const StopRule& stop,
                           std::size_t max_imfs);

// One channel of CEEMDAN: `noise` holds the unscaled noise vectors.
ChannelResult ceemdan_channel(std::span<const double> channel, std::span<const double> noise,
                              const StopRule& stop, std::optional<std::size_t> max_imfs, double epsilon);

}  // namespace ensemble
}  // namespace quorvane_emd
