/*
 * Maps artifact kinds to names by indexing two arrays laid out in enum order, and maps names back
 * to kinds by linear search.
 */
#include "application/pipeline/kind.hpp"

namespace quorvane_pipeline {

namespace {
constexpr std::array<std::string_view, 9> kNames = {
    "series", "decomposition", "time_frequency", "events", "epochs", "instantaneous",
    "loadings", "functional_connectivity", "channels",
};
constexpr std::array<std::string_view, 9> kVariantNames = {
    "Series", "Decomposition", "TimeFrequency", "Events", "Epochs", "Instantaneous",
    "Loadings", "FunctionalConnectivity", "Channels",
};
}  // namespace

// at() throws std::out_of_range for a value outside the nine enumerators.
std::string_view kind_name(ArtifactKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }

std::string_view kind_variant_name(ArtifactKind kind) {
  return kVariantNames.at(static_cast<std::size_t>(kind));
}

std::optional<ArtifactKind> kind_from_name(std::string_view text) {
  // kNames and kAllKinds share positions, so name i belongs to kind i.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return kAllKinds[i];
  return std::nullopt;
}

}  // namespace quorvane_pipeline
