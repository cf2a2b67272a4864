#pragma once
// Feature tables: one row per recording (and condition), one numeric column
// per feature, plus text metadata columns for the statistical designs.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/study/error.hpp"
#include "domain/study/participants.hpp"

namespace quorvane_study {

// One row of a feature table; a plain record.
struct Observation {
  std::string recording;
  std::optional<std::string> subject;
  std::optional<std::string> condition;

  friend bool operator==(const Observation&, const Observation&) = default;
};

class FeatureTable {
 public:
  // One optional text per observation.
  using Column = std::vector<std::optional<std::string>>;
  // Metadata columns in byte order of their names.
  using Metadata = std::map<std::string, Column, std::less<>>;

  // `values` must be observations × features and the feature names distinct.
  // The table starts without metadata.
  static quorvane_base::Result<FeatureTable, StudyError> create(std::vector<Observation> observations,
                                                                std::vector<std::string> feature_names,
                                                                quorvane_base::Matrix values);

  // The table with metadata column `name` set (replacing one of that name);
  // `values` holds one entry per observation.
  static quorvane_base::Result<FeatureTable, StudyError> with_column(FeatureTable table, std::string name,
                                                                     Column values);

  // The table with one metadata column per participants column, filled from
  // each observation's subject (absent without subject or value).
  static quorvane_base::Result<FeatureTable, StudyError> with_participants(FeatureTable table,
                                                                           const Participants& participants);

  // observations × features.
  const quorvane_base::Matrix& values() const noexcept { return values_; }
  // One metadata column; an unknown name fails with StudyError::NoColumn.
  quorvane_base::Result<std::span<const std::optional<std::string>>, StudyError> metadata(
      std::string_view name) const;
  const Metadata& metadata_columns() const noexcept { return metadata_; }

  std::span<const Observation> observations() const noexcept { return observations_; }
  std::span<const std::string> feature_names() const noexcept { return feature_names_; }

  friend bool operator==(const FeatureTable&, const FeatureTable&) = default;

 private:
  FeatureTable(std::vector<Observation> observations, std::vector<std::string> feature_names,
               quorvane_base::Matrix values)
      : observations_(std::move(observations)),
        feature_names_(std::move(feature_names)),
        values_(std::move(values)) {}

  std::vector<Observation> observations_;
  std::vector<std::string> feature_names_;
  quorvane_base::Matrix values_;
  Metadata metadata_;
};

}  // namespace quorvane_study
