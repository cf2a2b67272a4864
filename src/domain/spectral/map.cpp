/*
 * Builds and extends TimeFrequencyMap values. create checks the power array's three dimensions
 * against the label, frequency and time counts. with_reliable and with_sampling_rate each take a
 * map by value, check one more piece against it, and return the same map with that field set.
 * Every failure is an InconsistentShape error whose message gives the shapes or the rule involved.
 */
#include "domain/spectral/map.hpp"

#include <algorithm>
#include <cmath>

#include "domain/base/format.hpp"

namespace quorvane_spectral {

using quorvane_base::Array3;
using quorvane_base::BoolMatrix;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::ShapeArg;
using quorvane_method::MethodError;

// Rebuilds power from its shape and its values in row-major order, so the stored array is
// row-major whatever memory order the caller's array had.
TimeFrequencyMap::TimeFrequencyMap(Array3 power, std::vector<double> frequencies_hz, std::vector<double> times_s,
                                   std::vector<std::string> labels)
    : power_(power.shape(), std::move(power).into_row_major_vector()),
      frequencies_hz_(std::move(frequencies_hz)),
      times_s_(std::move(times_s)),
      labels_(std::move(labels)) {}

quorvane_base::Result<TimeFrequencyMap, MethodError> TimeFrequencyMap::create(Array3 power,
                                                                              std::vector<double> frequencies_hz,
                                                                              std::vector<double> times_s,
                                                                              std::vector<std::string> labels) {
  // Axis 0 pairs with labels, axis 1 with frequencies, axis 2 with times. For example, power of 2
  // × 64 × 100 with 3 labels fails.
  if (power.dim(0) != labels.size() || power.dim(1) != frequencies_hz.size() || power.dim(2) != times_s.size()) {
    return Err{MethodError::inconsistent_shape(
        fill("power has shape {:?}, axes imply {:?}", ShapeArg{{power.dim(0), power.dim(1), power.dim(2)}},
             ShapeArg{{labels.size(), frequencies_hz.size(), times_s.size()}}))};
  }
  return TimeFrequencyMap(std::move(power), std::move(frequencies_hz), std::move(times_s), std::move(labels));
}

quorvane_base::Result<TimeFrequencyMap, MethodError> TimeFrequencyMap::with_reliable(TimeFrequencyMap map,
                                                                                     BoolMatrix mask) {
  // The mask has no channel axis, so it is checked against the frequency and time counts only.
  if (mask.dim(0) != map.n_frequencies() || mask.dim(1) != map.n_times()) {
    return Err{MethodError::inconsistent_shape(fill("reliable mask {:?}, expected {:?}",
                                                    ShapeArg{{mask.dim(0), mask.dim(1)}},
                                                    ShapeArg{{map.n_frequencies(), map.n_times()}}))};
  }
  // Stored row-major, like the power array.
  map.reliable_ = BoolMatrix(mask.shape(), std::move(mask).into_row_major_vector());
  return map;
}

quorvane_base::Result<TimeFrequencyMap, MethodError> TimeFrequencyMap::with_sampling_rate(TimeFrequencyMap map,
                                                                                          double sampling_rate) {
  for (std::size_t i = 0; i < map.times_s_.size(); ++i) {
    const double t = map.times_s_[i];
    // For example, at rate 250 column 3 must lie at 0.012 s. Because t is below 1 there, the
    // tolerance is 1e-9 s absolute. A map with no time columns takes any rate.
    const double expected = static_cast<double>(i) / sampling_rate;
    // Written so that NaN on either side fails.
    if (!(std::abs(t - expected) <= 1e-9 * std::max(std::abs(t), 1.0))) {
      return Err{MethodError::inconsistent_shape("times are not one per sample at i / fs")};
    }
  }
  map.sampling_rate_ = sampling_rate;
  return map;
}

}  // namespace quorvane_spectral
