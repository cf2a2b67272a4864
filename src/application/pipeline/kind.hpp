#pragma once
// The nine artifact kinds, in their fixed order, with their text names
// ("series", ...) used in every message, catalogue and file attribute, and
// their variant names used only in diagnostic dumps.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_pipeline {

enum class ArtifactKind : std::uint8_t {
  Series,
  Decomposition,
  TimeFrequency,
  Events,
  Epochs,
  Instantaneous,
  Loadings,
  FunctionalConnectivity,
  Channels,
};

inline constexpr std::array<ArtifactKind, 9> kAllKinds = {
    ArtifactKind::Series,        ArtifactKind::Decomposition, ArtifactKind::TimeFrequency,
    ArtifactKind::Events,        ArtifactKind::Epochs,        ArtifactKind::Instantaneous,
    ArtifactKind::Loadings,      ArtifactKind::FunctionalConnectivity, ArtifactKind::Channels,
};

// "series", "decomposition", "time_frequency", ...: the display form.
std::string_view kind_name(ArtifactKind kind);
// "Series", "TimeFrequency", ...: the diagnostic form.
std::string_view kind_variant_name(ArtifactKind kind);
// The kind whose text name is exactly `text` (case-sensitive), if any.
std::optional<ArtifactKind> kind_from_name(std::string_view text);

}  // namespace quorvane_pipeline
