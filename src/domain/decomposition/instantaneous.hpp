#pragma once
// Instantaneous amplitude and frequency of every mode, sample by sample.
//
// Built by `InstantaneousModes::create`, returning
// Result<InstantaneousModes, MethodError>; immutable afterwards, copies are
// deep. Both arrays are kept row-major.
#include <cstddef>
#include <string>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_decomposition {

class InstantaneousModes {
 public:
  // amplitude and frequency_hz: modes × channels × samples, the same shape;
  // one centre frequency per mode, one label per channel (else
  // InconsistentShape). Values are not checked.
  static quorvane_base::Result<InstantaneousModes, quorvane_method::MethodError> create(
      quorvane_base::Array3 amplitude, quorvane_base::Array3 frequency_hz, std::vector<double> centre_frequencies_hz,
      std::vector<std::string> labels, double sampling_rate);

  const quorvane_base::Array3& amplitude() const noexcept { return amplitude_; }
  const quorvane_base::Array3& frequency_hz() const noexcept { return frequency_hz_; }
  const std::vector<double>& centre_frequencies_hz() const noexcept { return centre_frequencies_hz_; }
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  double sampling_rate() const noexcept { return sampling_rate_; }
  std::size_t n_modes() const noexcept { return amplitude_.dim(0); }
  std::size_t n_channels() const noexcept { return amplitude_.dim(1); }
  std::size_t n_samples() const noexcept { return amplitude_.dim(2); }

 private:
  InstantaneousModes(quorvane_base::Array3 amplitude, quorvane_base::Array3 frequency_hz,
                     std::vector<double> centre_frequencies_hz, std::vector<std::string> labels,
                     double sampling_rate);

  quorvane_base::Array3 amplitude_;
  quorvane_base::Array3 frequency_hz_;
  std::vector<double> centre_frequencies_hz_;
  std::vector<std::string> labels_;
  double sampling_rate_;
};

}  // namespace quorvane_decomposition
