#pragma once
// The deterministic decomposers of the EMD family: `Emd` (each channel on its
// own) and `Memd` (all channels jointly, envelopes along many directions).
#include <cstddef>
#include <optional>

#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/method/method.hpp"
#include "methods/emd/stop_rule.hpp"

namespace quorvane_emd {

using quorvane_method::MethodError;

namespace decomposers {
// The check shared by every EMD-family decomposer: stop-rule fields, then a
// `max_imfs` of 0.
quorvane_base::Status<MethodError> validate(const StopRule& stop, std::optional<std::size_t> max_imfs);
}  // namespace decomposers

class Emd final : public quorvane_decomposition::ModeDecomposer {
 public:
  static quorvane_base::Result<Emd, MethodError> create(StopRule stop, std::optional<std::size_t> max_imfs);

  quorvane_method::MethodDescriptor descriptor() const override;
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;

  const StopRule& stop() const noexcept { return stop_; }
  std::optional<std::size_t> max_imfs() const noexcept { return max_imfs_; }

 private:
  Emd(StopRule stop, std::optional<std::size_t> max_imfs) : stop_(stop), max_imfs_(max_imfs) {}
  StopRule stop_;
  std::optional<std::size_t> max_imfs_;
};

class Memd final : public quorvane_decomposition::ModeDecomposer {
 public:
  static quorvane_base::Result<Memd, MethodError> create(StopRule stop, std::optional<std::size_t> max_imfs,
                                                         std::size_t num_directions);

  quorvane_method::MethodDescriptor descriptor() const override;
  // Fails for fewer than 3 channels.
  quorvane_base::Result<quorvane_decomposition::Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const override;

  std::size_t num_directions() const noexcept { return num_directions_; }

 private:
  Memd(StopRule stop, std::optional<std::size_t> max_imfs, std::size_t num_directions)
      : stop_(stop), max_imfs_(max_imfs), num_directions_(num_directions) {}
  StopRule stop_;
  std::optional<std::size_t> max_imfs_;
  std::size_t num_directions_;
};

}  // namespace quorvane_emd
