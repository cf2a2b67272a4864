#pragma once
// Everything that flows through a pipeline: one immutable value of one of the
// nine kinds, passed around as a shared handle (`ArtifactPtr`).
#include <memory>
#include <variant>

#include "application/pipeline/kind.hpp"
#include "application/pipeline/operation.hpp"
#include "domain/brain/table.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/decomposition/loadings.hpp"
#include "domain/epochs/epochs.hpp"
#include "domain/epochs/events.hpp"
#include "domain/signals/series.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_pipeline {

class Artifact {
 public:
  // The alternatives in the order of ArtifactKind.
  using Value = std::variant<quorvane_signals::MultichannelSeries, quorvane_decomposition::Decomposition,
                             quorvane_spectral::TimeFrequencyMap, quorvane_epochs::Events, quorvane_epochs::Epochs,
                             quorvane_decomposition::InstantaneousModes, quorvane_decomposition::Loadings,
                             quorvane_connectivity::FunctionalConnectivity, quorvane_brain::ChannelTable>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  explicit Artifact(T&& value) : value_(std::forward<T>(value)) {}

  // A shared handle to a new artifact holding `value`.
  template <class T>
  static ArtifactPtr make(T&& value) {
    return std::make_shared<const Artifact>(std::forward<T>(value));
  }

  ArtifactKind kind() const noexcept { return static_cast<ArtifactKind>(value_.index()); }
  const Value& value() const noexcept { return value_; }
  // The content when it is of type T, else null.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

 private:
  Value value_;
};

static_assert(std::variant_size_v<Artifact::Value> == kAllKinds.size());

// The bytes of an artifact's arrays: what holding it costs in memory, the
// small parts (labels, events, channel tables) left out.
std::size_t array_bytes(const Artifact& artifact) noexcept;

}  // namespace quorvane_pipeline
