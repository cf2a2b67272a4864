#pragma once
// Modes found in a series, one centre frequency per mode, and the interface
// of the methods that find them.
//
// Built by `Decomposition::create` / `Decomposition::per_channel` and extended
// by `Decomposition::with_channel_centre_frequencies`, each returning
// Result<Decomposition, MethodError>; the value is immutable afterwards and
// copying it gives an independent deep copy. The modes array is kept
// row-major (a mode is one contiguous channels × samples block).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "domain/signals/series.hpp"

namespace quorvane_decomposition {

using quorvane_method::MethodError;

class Decomposition {
 public:
  // modes: modes × channels × samples. Fails (InconsistentShape) unless there
  // is one centre frequency per mode and one label per channel. Zero modes are
  // accepted; values are not checked.
  static quorvane_base::Result<Decomposition, MethodError> create(quorvane_base::Array3 modes,
                                                                  std::vector<double> centre_frequencies_hz,
                                                                  std::vector<std::string> labels,
                                                                  bool aligned_across_channels,
                                                                  double sampling_rate);

  // For methods that decompose each channel on its own: not aligned; each
  // mode's centre frequency is the median of the finite entries of its row of
  // `channel_centre_frequencies_hz` (modes × channels; NaN for a row without
  // one), and the matrix is attached.
  static quorvane_base::Result<Decomposition, MethodError> per_channel(
      quorvane_base::Array3 modes, quorvane_base::Matrix channel_centre_frequencies_hz,
      std::vector<std::string> labels, double sampling_rate);

  // Attaches (or replaces) the modes × channels matrix of per-channel centre
  // frequencies.
  static quorvane_base::Result<Decomposition, MethodError> with_channel_centre_frequencies(
      Decomposition decomposition, quorvane_base::Matrix matrix);

  // The sum of the listed modes (0-based, each at most once, at least one) as
  // a new series with this decomposition's labels and sampling rate.
  quorvane_base::Result<quorvane_signals::MultichannelSeries, MethodError> reconstruct(
      std::span<const std::size_t> modes) const;

  const quorvane_base::Array3& modes() const noexcept { return modes_; }
  // Mode k as a row-major channels × samples block; k must be below n_modes()
  // (a Fault otherwise).
  std::span<const double> mode(std::size_t k) const;
  const std::vector<double>& centre_frequencies_hz() const noexcept { return centre_frequencies_hz_; }
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  double sampling_rate() const noexcept { return sampling_rate_; }
  const std::optional<quorvane_base::Matrix>& channel_centre_frequencies_hz() const noexcept {
    return channel_centre_frequencies_hz_;
  }
  bool aligned_across_channels() const noexcept { return aligned_across_channels_; }
  std::size_t n_modes() const noexcept { return modes_.dim(0); }
  std::size_t n_channels() const noexcept { return modes_.dim(1); }
  std::size_t n_samples() const noexcept { return modes_.dim(2); }

 private:
  Decomposition(quorvane_base::Array3 modes, std::vector<double> centre_frequencies_hz,
                std::vector<std::string> labels, bool aligned_across_channels, double sampling_rate);

  quorvane_base::Array3 modes_;
  std::vector<double> centre_frequencies_hz_;
  std::vector<std::string> labels_;
  double sampling_rate_;
  std::optional<quorvane_base::Matrix> channel_centre_frequencies_hz_;
  bool aligned_across_channels_;
};

// The median under the total order of doubles (negative NaN first, -0 before
// +0, positive NaN last): NaN for an empty list, the middle value for an odd
// count, the mean of the two middle values for an even count.
double median(std::vector<double> values);

// The positions 0 … n−1 sorted stably by ascending `values` under the same
// total order (equal values keep their index order): the mode order of the
// variational methods.
std::vector<std::size_t> ascending_order(std::span<const double> values);

// The interface of mode decomposers. Implementations are immutable after
// construction and safe to call from several threads at once.
class ModeDecomposer {
 public:
  virtual ~ModeDecomposer() = default;
  // Depends only on the kind of decomposer, never on its parameters.
  virtual quorvane_method::MethodDescriptor descriptor() const = 0;
  // The modes of the series, or the reason the data do not suit the method.
  virtual quorvane_base::Result<Decomposition, MethodError> decompose(
      const quorvane_signals::MultichannelSeries& series) const = 0;

 protected:
  ModeDecomposer() = default;
  ModeDecomposer(const ModeDecomposer&) = default;
  ModeDecomposer& operator=(const ModeDecomposer&) = default;
};

}  // namespace quorvane_decomposition
