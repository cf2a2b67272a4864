/*
 * Builds FeatureTable values and extends them with text metadata columns of one optional string
 * per observation. create checks that values has one row per observation and one column per
 * feature, and that no feature name repeats. with_participants builds one column per participants
 * column from each observation's subject and attaches it through with_column. metadata looks a
 * column up by name.
 */
#include "domain/study/features.hpp"

#include <unordered_set>

#include "domain/base/format.hpp"

namespace quorvane_study {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;

Result<FeatureTable, StudyError> FeatureTable::create(std::vector<Observation> observations,
                                                      std::vector<std::string> feature_names,
                                                      quorvane_base::Matrix values) {
  if (values.dim(0) != observations.size() || values.dim(1) != feature_names.size()) {
    quorvane_base::ShapeArg shape{{values.dim(0), values.dim(1)}};
    return Err{StudyError::other(fill("values are {:?} but there are {} observations and {} features", shape,
                                      observations.size(), feature_names.size()))};
  }
  // The views point into feature_names, which is not changed while the loop runs. The first
  // repeated name stops the check.
  std::unordered_set<std::string_view> seen;
  seen.reserve(feature_names.size());
  for (const std::string& name : feature_names) {
    if (!seen.insert(name).second) return Err{StudyError::duplicate_feature(name)};
  }
  return FeatureTable(std::move(observations), std::move(feature_names), std::move(values));
}

Result<FeatureTable, StudyError> FeatureTable::with_column(FeatureTable table, std::string name, Column values) {
  if (values.size() != table.observations_.size()) {
    return Err{StudyError::other(
        fill("column {:?} has {} values for {} observations", name, values.size(), table.observations_.size()))};
  }
  // A column with an existing name replaces the old one rather than failing.
  table.metadata_.insert_or_assign(std::move(name), std::move(values));
  return table;
}

Result<FeatureTable, StudyError> FeatureTable::with_participants(FeatureTable table,
                                                                 const Participants& participants) {
  for (const std::string& column : participants.columns()) {
    Column entries;
    entries.reserve(table.observations_.size());
    for (const Observation& obs : table.observations_) {
      // Observations without a subject get an empty entry, so the column stays aligned with the
      // rows.
      if (!obs.subject) {
        entries.emplace_back();
        continue;
      }
      // A failed lookup returns its error at once, and the consumed table is dropped.
      QV_TRY(std::optional<std::string> text, participants.text(*obs.subject, column));
      entries.push_back(std::move(text));
    }
    // entries holds one value per observation, so the size check in with_column passes here.
    QV_TRY(table, with_column(std::move(table), column, std::move(entries)));
  }
  return table;
}

Result<std::span<const std::optional<std::string>>, StudyError> FeatureTable::metadata(
    std::string_view name) const {
  auto it = metadata_.find(name);
  if (it == metadata_.end()) return Err{StudyError::no_column(std::string(name))};
  // The span views the stored column and stays valid only while this table lives.
  return std::span<const std::optional<std::string>>(it->second);
}

}  // namespace quorvane_study
