#pragma once
// Feature extraction: one saved output of one recording becomes a small table
// of named numbers, a list of feature names and rows with an optional
// condition and one value per name. A value that cannot be computed is NaN.
//
//   edges           connectivity: "m{k}:{a}~{b}" per component and channel
//                   pair (i < j, row-major), the mean over each condition's
//                   windows (Pearson r averaged as Fisher z = atanh r);
//   mode_power      a decomposition (one row) or its epochs (one row per
//                   condition): "m{k}:centre_hz", then "m{k}:{label}", the
//                   population variance (divisor N) of each channel's mode;
//   band_amplitude  a spectrum or map: one row per band, named by the channel
//                   labels: ALFF, the mean √power over the band's bins
//                   [low, high) and time columns, or fALFF (relative), the
//                   band's √power sum over that of every bin above 0 Hz;
//   mean            epochs of a series: per condition, the mean over epochs
//                   of each channel's sample mean.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/pipeline/artifact.hpp"
#include "domain/base/result.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/epochs/epochs.hpp"

namespace quorvane_cohort {

struct Band {
  std::string name;
  double low = 0.0;   // Hz, included
  double high = 0.0;  // Hz, excluded

  friend bool operator==(const Band&, const Band&) = default;
};

// One extracted row.
struct FeatureRow {
  std::optional<std::string> condition;
  std::vector<double> values;  // one per feature name
};

struct Extraction {
  std::vector<std::string> names;
  std::vector<FeatureRow> rows;
};

// The feature kinds, in this order.
struct Features {
  struct Edges {
    bool resolvable_only = true;
  };
  struct ModePower {
    bool resolvable_only = true;
  };
  struct BandAmplitude {
    std::vector<Band> bands;
    bool relative = false;
  };
  struct Mean {};
  using Kind = std::variant<Edges, ModePower, BandAmplitude, Mean>;

  Kind kind;

  // The features of one artifact, or the text of why it cannot give them.
  static quorvane_base::Result<Extraction, std::string> extract(const Features& features,
                                                                const quorvane_pipeline::Artifact& artifact);
};

namespace extract {

struct ConditionGroup {
  std::optional<std::string> condition;
  std::vector<std::size_t> windows;  // ascending
};

// Without labels: one unlabelled group of windows 0 … n−1. With labels: one
// group per distinct label, in order of first appearance (n unused).
std::vector<ConditionGroup> conditions(const std::optional<std::vector<std::string>>& labels, std::size_t n);

// Edge names and one row per condition group.
Extraction edges(const quorvane_connectivity::FunctionalConnectivity& fc, bool resolvable_only);
// "m{k}:centre_hz", then "m{k}:{label}" for each label, for every mode k.
std::vector<std::string> power_names(std::size_t modes, const std::vector<std::string>& labels);
// Mode power over epochs cut from `source`.
Extraction mode_power_epochs(const quorvane_epochs::Epochs& epochs,
                             const quorvane_decomposition::Decomposition& source, bool resolvable_only);

}  // namespace extract

}  // namespace quorvane_cohort
