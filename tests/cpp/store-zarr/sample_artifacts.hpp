/*
 * Builds one valid artifact of each kind for store tests, every value created through its domain
 * factory so that an invalid sample throws at once. Arrays are filled by ramp, so any element can
 * be checked from its index. Several samples carry NaN or infinite values, optional parts and
 * out-of-order data, to exercise what the writer and reader must keep.
 */
#pragma once
// One artifact of every kind, with values that a reader can recompute on its
// own: element i (C order) of an array with seed s is s + 0.25 * i.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "application/pipeline/artifact.hpp"

namespace quorvane_test {

namespace pl = quorvane_pipeline;

inline std::vector<double> ramp_values(std::size_t n, double seed) {
  std::vector<double> v(n);
  // E.g. seed 1.0 gives 1.0, 1.25, 1.5, …. These values are exact in binary, so round trips can
  // compare them with ==.
  for (std::size_t i = 0; i < n; ++i) v[i] = seed + 0.25 * static_cast<double>(i);
  return v;
}

template <std::size_t N>
quorvane_base::NdArray<double, N> ramp(const std::array<std::size_t, N>& shape, double seed) {
  // The element count is the product of the extents, so any zero extent yields an empty array.
  std::size_t n = 1;
  for (auto s : shape) n *= s;
  return quorvane_base::NdArray<double, N>(shape, ramp_values(n, seed));
}

template <class R>
auto take(R r) {
  // Unwraps a factory result, throwing with the refusal's displayed text so that a broken sample
  // fails the test that uses it.
  if (!r.ok()) throw quorvane_base::Fault("sample artifact refused: " + r.error().display());
  return std::move(r).value();
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

inline quorvane_signals::MultichannelSeries sample_series(std::size_t channels = 3, std::size_t samples = 16) {
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) labels.push_back("ch" + std::to_string(c));
  // The rate of 100 Hz and the 16 samples are what the epoch windows and the time axis below are
  // sized against.
  return take(quorvane_signals::MultichannelSeries::create(ramp<2>({channels, samples}, 1.0), labels, 100.0));
}

// Per-channel centre frequencies with a mode that no channel has: its centre
// frequency is NaN.
inline quorvane_decomposition::Decomposition sample_decomposition() {
  // Rows are modes and columns are channels: mode 0 has frequencies 1, 2 and 4, and mode 1 has
  // none.
  quorvane_base::Matrix table({2, 3}, std::vector<double>{1.0, 2.0, 4.0, kNaN, kNaN, kNaN});
  return take(quorvane_decomposition::Decomposition::per_channel(ramp<3>({2, 3, 16}, 2.0), std::move(table),
                                                                 {"ch0", "ch1", "ch2"}, 100.0));
}

inline quorvane_spectral::TimeFrequencyMap sample_time_frequency() {
  std::vector<double> times(16);
  // Times are i / 100 to match the rate set below; the read tests change the rate to 50 and expect
  // this axis to be refused.
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<double>(i) / 100.0;
  auto map = take(quorvane_spectral::TimeFrequencyMap::create(ramp<3>({3, 4, 16}, 3.0), {1.0, 2.0, 4.0, 8.0}, times,
                                                              {"ch0", "ch1", "ch2"}));
  map = take(quorvane_spectral::TimeFrequencyMap::with_sampling_rate(std::move(map), 100.0));
  quorvane_base::BoolMatrix mask({4, 16});
  // Flat indices 0, 3, 6, … are marked reliable, giving a mix of ones and zeros in every row of
  // 16.
  for (std::size_t i = 0; i < mask.size(); ++i) mask.data()[i] = (i % 3 == 0) ? 1 : 0;
  return take(quorvane_spectral::TimeFrequencyMap::with_reliable(std::move(map), std::move(mask)));
}

inline quorvane_epochs::Events sample_events() {
  // The onsets are not in ascending order, and two events share a label.
  return take(quorvane_epochs::Events::create({{"go", 0.05, 0.02}, {"stop", 0.01, 0.0}, {"go", 0.1, 0.03}}));
}

inline quorvane_epochs::Epochs sample_epochs() {
  quorvane_epochs::EpochParams params;
  params.lag_s = 0.01;
  params.window = quorvane_epochs::EpochParams::Window{-0.02, 0.03};
  params.conditions = std::vector<std::string>{"go"};
  params.min_cycles = 1.5;
  // The sample ranges 4..9 and 7..12 lie within the 16 samples of the series source.
  std::vector<quorvane_epochs::EpochWindow> windows = {{"go", 0.05, 4, 9}, {"go", 0.08, 7, 12}};
  std::vector<quorvane_epochs::DroppedEvent> dropped = {{"go", 0.15, "window leaves the recording"}};
  return take(quorvane_epochs::Epochs::from_parts(quorvane_epochs::EpochSource(sample_series()), std::move(windows),
                                                  std::move(dropped), params));
}

// Centre frequencies that are not all finite.
inline quorvane_decomposition::InstantaneousModes sample_instantaneous() {
  return take(quorvane_decomposition::InstantaneousModes::create(ramp<3>({2, 3, 16}, 4.0), ramp<3>({2, 3, 16}, 5.0),
                                                                 {kNaN, kInf}, {"ch0", "ch1", "ch2"}, 100.0));
}

inline quorvane_decomposition::Loadings sample_loadings() {
  return take(quorvane_decomposition::Loadings::create(ramp<2>({2, 3}, 6.0), {"l0", "l1"}, {"ch0", "ch1", "ch2"}));
}

inline quorvane_connectivity::FunctionalConnectivity sample_connectivity() {
  using quorvane_connectivity::FunctionalConnectivity;
  auto fc = take(FunctionalConnectivity::create(ramp<4>({2, 2, 3, 3}, 7.0), quorvane_connectivity::Measure::Plv,
                                                {"ch0", "ch1", "ch2"}));
  // One finite and one infinite centre frequency, so the writer's string form for non-finite reals
  // is exercised.
  fc = take(FunctionalConnectivity::with_centre_frequencies(std::move(fc), {0.5, -kInf}));
  // One flag per window and component, 2 × 2, matching the leading two extents of the values.
  quorvane_base::BoolMatrix flags({2, 2}, std::vector<std::uint8_t>{1, 0, 0, 1});
  return take(FunctionalConnectivity::with_windows(std::move(fc), {{"go", 0.05}, {"stop", 0.01}}, std::move(flags)));
}

inline quorvane_brain::ChannelTable sample_channels() {
  using quorvane_brain::ChannelInfo;
  ChannelInfo a{"ch0", std::nullopt, std::nullopt, {}};
  // ch1 has a region, one tag and a hemisphere. ch2 has two tags, added as z then a, and no
  // region. ch0 has nothing optional.
  ChannelInfo b = ChannelInfo::with_tag(ChannelInfo::with_region(ChannelInfo{"ch1", {}, {}, {}}, "V1"), "net", "vis");
  b.hemisphere = quorvane_brain::Hemisphere::Left;
  ChannelInfo c = ChannelInfo::with_tag(ChannelInfo::with_tag(ChannelInfo{"ch2", {}, {}, {}}, "z", "1"), "a", "2");
  c.hemisphere = quorvane_brain::Hemisphere::Right;
  return take(quorvane_brain::ChannelTable::create({a, b, c}));
}

// One artifact of each kind, in kind order.
inline std::vector<pl::ArtifactPtr> sample_artifacts() {
  return {pl::Artifact::make(sample_series()),       pl::Artifact::make(sample_decomposition()),
          pl::Artifact::make(sample_time_frequency()), pl::Artifact::make(sample_events()),
          pl::Artifact::make(sample_epochs()),       pl::Artifact::make(sample_instantaneous()),
          pl::Artifact::make(sample_loadings()),     pl::Artifact::make(sample_connectivity()),
          pl::Artifact::make(sample_channels())};
}

}  // namespace quorvane_test
