/*
 * Measures the memory held by an artifact's numeric arrays. A visitor over the artifact's variant
 * adds element count times element size for each array member, and optional arrays count only when
 * present. Epochs are sized by visiting their source's own variant with the same visitor. Events
 * and channel tables count as zero.
 */
#include "application/pipeline/artifact.hpp"

namespace quorvane_pipeline {

namespace {

template <class T, std::size_t N>
std::size_t bytes(const quorvane_base::NdArray<T, N>& array) noexcept {
  // This counts elements, not capacity or any shared storage: a 2×1000 double array gives 16000
  // bytes.
  return array.size() * sizeof(T);
}

template <class T, std::size_t N>
std::size_t bytes(const std::optional<quorvane_base::NdArray<T, N>>& array) noexcept {
  return array ? bytes(*array) : 0;
}

struct ArrayBytes {
  std::size_t operator()(const quorvane_signals::MultichannelSeries& s) const noexcept { return bytes(s.data()); }
  std::size_t operator()(const quorvane_decomposition::Decomposition& d) const noexcept {
    return bytes(d.modes()) + bytes(d.channel_centre_frequencies_hz());
  }
  std::size_t operator()(const quorvane_spectral::TimeFrequencyMap& m) const noexcept {
    return bytes(m.power()) + bytes(m.reliable());
  }
  std::size_t operator()(const quorvane_epochs::Epochs& e) const noexcept {
    // Only the epoch source's arrays count; windows and dropped events are left out.
    return std::visit(*this, e.source().value());
  }
  std::size_t operator()(const quorvane_decomposition::InstantaneousModes& m) const noexcept {
    return bytes(m.amplitude()) + bytes(m.frequency_hz());
  }
  std::size_t operator()(const quorvane_decomposition::Loadings& l) const noexcept { return bytes(l.values()); }
  std::size_t operator()(const quorvane_connectivity::FunctionalConnectivity& c) const noexcept {
    return bytes(c.values()) + bytes(c.resolvable());
  }
  std::size_t operator()(const quorvane_epochs::Events&) const noexcept { return 0; }
  std::size_t operator()(const quorvane_brain::ChannelTable&) const noexcept { return 0; }
};

}  // namespace

std::size_t array_bytes(const Artifact& artifact) noexcept { return std::visit(ArrayBytes{}, artifact.value()); }

}  // namespace quorvane_pipeline
