/*
 * Builds InstantaneousModes only after checking that the amplitude and frequency arrays share one
 * shape, and that their mode and channel counts match the centre frequencies and labels. The
 * private constructor then re-stores both arrays row-major.
 */
#include "domain/decomposition/instantaneous.hpp"

#include "domain/base/format.hpp"

namespace quorvane_decomposition {

using quorvane_base::Array3;
using quorvane_base::fill;
using quorvane_base::ShapeArg;
using quorvane_method::MethodError;

namespace {

// Packs the three dimensions for the {:?} formatting used in error messages.
ShapeArg shape_of(const Array3& a) { return ShapeArg{{a.dim(0), a.dim(1), a.dim(2)}}; }

}  // namespace

InstantaneousModes::InstantaneousModes(Array3 amplitude, Array3 frequency_hz, std::vector<double> centre_frequencies_hz,
                                       std::vector<std::string> labels, double sampling_rate)
    : amplitude_(amplitude.shape(), std::move(amplitude).into_row_major_vector()),
      frequency_hz_(frequency_hz.shape(), std::move(frequency_hz).into_row_major_vector()),
      centre_frequencies_hz_(std::move(centre_frequencies_hz)),
      labels_(std::move(labels)),
      sampling_rate_(sampling_rate) {}

quorvane_base::Result<InstantaneousModes, MethodError> InstantaneousModes::create(
    Array3 amplitude, Array3 frequency_hz, std::vector<double> centre_frequencies_hz, std::vector<std::string> labels,
    double sampling_rate) {
  // Shapes are compared whole, so a difference in sample count alone also fails.
  if (amplitude.shape() != frequency_hz.shape()) {
    return quorvane_base::Err{MethodError::inconsistent_shape(
        fill("amplitude {:?} and frequency {:?} differ", shape_of(amplitude), shape_of(frequency_hz)))};
  }
  // Because the shapes are equal, checking amplitude's dimensions covers frequency_hz too. Neither
  // the sample count nor the sampling rate is checked.
  if (amplitude.dim(0) != centre_frequencies_hz.size() || amplitude.dim(1) != labels.size()) {
    return quorvane_base::Err{
        MethodError::inconsistent_shape(fill("{} modes and {} channels, but {} centre frequencies and {} labels",
                                             amplitude.dim(0), amplitude.dim(1), centre_frequencies_hz.size(),
                                             labels.size()))};
  }
  return InstantaneousModes(std::move(amplitude), std::move(frequency_hz), std::move(centre_frequencies_hz),
                            std::move(labels), sampling_rate);
}

}  // namespace quorvane_decomposition
