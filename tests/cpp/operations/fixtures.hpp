/*
 * Builds small, valid artifacts of each kind that the operation tests feed in: series,
 * decompositions, instantaneous modes, time–frequency maps, events and channel tables. It also has
 * helpers that render a port list and bind one input. Every number comes from value(k, c, s), so a
 * channel, mode or frequency row that lands in the wrong place shows up as a wrong offset. Each
 * builder calls the type's create and takes value() at once, so its arguments must be ones the
 * type accepts. Default channel names are ch0, ch1 and so on, from labels.
 */
#pragma once
// Small artifacts of every kind for the operation tests, with values that
// differ from channel to channel so that mixed-up channels show.
#include <cmath>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "application/pipeline/artifact.hpp"
#include "application/pipeline/kind.hpp"
#include "application/pipeline/operation.hpp"

namespace quorvane_test::ops {

// Names are prefix0 to prefix(n-1); n = 0 gives an empty list.
inline std::vector<std::string> labels(std::size_t n, const std::string& prefix = "ch") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Sample s of channel c (of mode k).
inline double value(std::size_t k, std::size_t c, std::size_t s) {
  // The sine stays within ±1, so channel c lies near 10c and mode or row k adds 100k. For example,
  // value(1, 2, 0) = sin(0.21) + 20 + 100 ≈ 120.21. The sine's rate grows with c, so channels also
  // differ in shape, not only in offset.
  return std::sin(0.07 * static_cast<double>(s + 1) * static_cast<double>(c + 1)) + 10.0 * static_cast<double>(c) +
         100.0 * static_cast<double>(k);
}

inline quorvane_signals::MultichannelSeries series(std::size_t channels, std::size_t n, double fs,
                                                   std::vector<std::string> names = {}) {
  // Rows are channels and columns are samples, filled with mode 0 values.
  quorvane_base::Matrix data({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t s = 0; s < n; ++s) data(c, s) = value(0, c, s);
  // Names are generated only when the caller gives none.
  if (names.empty()) names = labels(channels);
  return quorvane_signals::MultichannelSeries::create(std::move(data), std::move(names), fs).value();
}

inline quorvane_base::Array3 array3(std::size_t a, std::size_t b, std::size_t n, double scale = 1.0) {
  // Indexed by mode, channel and sample. scale multiplies every value, and instantaneous uses it
  // for its second array.
  quorvane_base::Array3 out({a, b, n});
  for (std::size_t k = 0; k < a; ++k)
    for (std::size_t c = 0; c < b; ++c)
      for (std::size_t s = 0; s < n; ++s) out(k, c, s) = scale * value(k, c, s);
  return out;
}

inline quorvane_decomposition::Decomposition decomposition(std::size_t modes, std::size_t channels, std::size_t n,
                                                           double fs, std::vector<std::string> names = {}) {
  std::vector<double> centres;
  // Centre frequencies are 0.5, 1.5, 2.5 Hz and so on, one per mode.
  for (std::size_t k = 0; k < modes; ++k) centres.push_back(0.5 + static_cast<double>(k));
  if (names.empty()) names = labels(channels);
  return quorvane_decomposition::Decomposition::create(array3(modes, channels, n), centres, std::move(names), true,
                                                       fs)
      .value();
}

inline quorvane_decomposition::InstantaneousModes instantaneous(std::size_t modes, std::size_t channels,
                                                                std::size_t n, double fs,
                                                                std::vector<std::string> names = {}) {
  std::vector<double> centres;
  for (std::size_t k = 0; k < modes; ++k) centres.push_back(0.5 + static_cast<double>(k));
  if (names.empty()) names = labels(channels);
  // Both arrays share the value pattern; the second is 0.01 times the first.
  return quorvane_decomposition::InstantaneousModes::create(array3(modes, channels, n), array3(modes, channels, n, 0.01),
                                                            centres, std::move(names), fs)
      .value();
}

// channels × frequencies × n, one column per sample, with a reliability mask.
inline quorvane_spectral::TimeFrequencyMap per_sample_map(std::size_t channels, std::size_t frequencies, std::size_t n,
                                                          double fs, std::vector<std::string> names = {}) {
  quorvane_base::Array3 power({channels, frequencies, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frequencies; ++f)
      for (std::size_t s = 0; s < n; ++s) power(c, f, s) = value(f, c, s) * value(f, c, s);
  std::vector<double> freqs, times;
  for (std::size_t f = 0; f < frequencies; ++f) freqs.push_back(1.0 + static_cast<double>(f));
  for (std::size_t s = 0; s < n; ++s) times.push_back(static_cast<double>(s) / fs);
  // The mask is frequencies × samples and all reliable except frequency 0 at sample 0. A cut that
  // copies the mask can therefore be checked for that one false cell.
  quorvane_base::BoolMatrix mask({frequencies, n}, 1);
  mask(0, 0) = 0;
  if (names.empty()) names = labels(channels);
  auto map = quorvane_spectral::TimeFrequencyMap::create(std::move(power), freqs, times, std::move(names)).value();
  // The sampling rate is attached here; with fs 10 the times 0, 0.1, 0.2 and so on fall one per
  // sample.
  map = quorvane_spectral::TimeFrequencyMap::with_sampling_rate(std::move(map), fs).value();
  return quorvane_spectral::TimeFrequencyMap::with_reliable(std::move(map), std::move(mask)).value();
}

// A map of frames (times at frame centres), without sampling rate.
inline quorvane_spectral::TimeFrequencyMap frame_map(std::size_t channels, std::size_t frequencies,
                                                     std::size_t frames) {
  // Uniform power of 1.0 and frame centres at 0.35, 0.85, 1.35 s and so on, with no sampling rate.
  // This is the shape that epoch refuses.
  quorvane_base::Array3 power({channels, frequencies, frames}, 1.0);
  std::vector<double> freqs, times;
  for (std::size_t f = 0; f < frequencies; ++f) freqs.push_back(static_cast<double>(f));
  for (std::size_t t = 0; t < frames; ++t) times.push_back(0.35 + 0.5 * static_cast<double>(t));
  return quorvane_spectral::TimeFrequencyMap::create(std::move(power), freqs, times, labels(channels)).value();
}

inline quorvane_epochs::Events events(std::vector<std::tuple<std::string, double, double>> list) {
  std::vector<quorvane_epochs::Event> out;
  // Each tuple is label, onset and duration in seconds; create receives the whole list.
  for (auto& [label, onset, duration] : list) out.push_back({label, onset, duration});
  return quorvane_epochs::Events::create(std::move(out)).value();
}

inline quorvane_brain::ChannelInfo channel(std::string name, std::optional<std::string> region,
                                           std::optional<quorvane_brain::Hemisphere> side,
                                           quorvane_brain::Tags tags = {}) {
  // Fields go in the order name, region, hemisphere, tags.
  return {std::move(name), std::move(region), side, std::move(tags)};
}

// ch0 (PFCm, left, yeo17 DefaultA), ch1 (V1, right, yeo17 VisCent),
// ch2 (PFCm, right, yeo17 DefaultB), ch3 (no region, no side, no tags).
inline quorvane_brain::ChannelTable channel_table() {
  using H = quorvane_brain::Hemisphere;
  return quorvane_brain::ChannelTable::create({channel("ch0", "PFCm", H::Left, {{"yeo17", "DefaultA"}}),
                                              channel("ch1", "V1", H::Right, {{"yeo17", "VisCent"}}),
                                              channel("ch2", "PFCm", H::Right, {{"yeo17", "DefaultB"}}),
                                              channel("ch3", std::nullopt, std::nullopt)})
      .value();
}

// "name: kind, kind; name: kind"
inline std::string ports(std::span<const quorvane_pipeline::Port> list) {
  // Renders ports as, for example, "data: series, events; events: events". Ports are separated by
  // "; " and kinds by ", ", with a space after the colon before the first kind. A port with no
  // kinds ends at its colon.
  std::string out;
  for (const auto& port : list) {
    if (!out.empty()) out += "; ";
    out += std::string(port.name) + ":";
    for (std::size_t i = 0; i < port.kinds.size(); ++i)
      out += (i == 0 ? " " : ", ") + std::string(quorvane_pipeline::kind_name(port.kinds[i]));
  }
  return out;
}

// Inputs of one port.
inline quorvane_pipeline::ArtifactMap bind(const char* port, quorvane_pipeline::ArtifactPtr artifact) {
  // A map with one entry, for operations that take a single input.
  quorvane_pipeline::ArtifactMap m;
  m.emplace(port, std::move(artifact));
  return m;
}

}  // namespace quorvane_test::ops
