/*
 * Builds the cohort error values and the feature table. feature_table extracts every recording in
 * the given order and stops at the first failure. It requires each recording's feature names to
 * equal those of the first row seen. Each row becomes an observation holding the recording id, the
 * subject parsed by subject_of and the row's condition; FeatureTable::create then makes the table
 * from the copied matrix.
 */
#include "application/cohort/table.hpp"

#include "domain/base/format.hpp"

namespace quorvane_cohort {

using quorvane_base::Err;
using quorvane_base::fill;

CohortError CohortError::extraction(std::string recording, std::string text) {
  return CohortError(Kind::Extract, fill("recording {:?}: {}", recording, text));
}

CohortError CohortError::mismatch(std::string recording, std::size_t count, std::size_t earlier) {
  return CohortError(Kind::Mismatch,
                     fill("recording {:?} has features {}, but earlier recordings had {}", recording, count, earlier));
}

CohortError CohortError::no_recordings() { return CohortError(Kind::NoRecordings, "no recordings"); }

CohortError CohortError::study(quorvane_study::StudyError error) { return CohortError(Kind::Study, error.display()); }

namespace cohort {

// find returns npos for the last piece, and min clamps it to the size. The <= bound also visits
// the empty piece after a trailing '_'. For "sub-01_task-rest_sub-02" and entity "sub" the result
// is "02".
std::optional<std::string> subject_of(std::string_view recording, std::string_view entity) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= recording.size()) {
    const std::size_t end = std::min(recording.find('_', start), recording.size());
    const std::string_view piece = recording.substr(start, end - start);
    const std::size_t dash = piece.find('-');
    if (dash != std::string_view::npos && piece.substr(0, dash) == entity) found = std::string(piece.substr(dash + 1));
    start = end + 1;
  }
  return found;
}

quorvane_base::Result<quorvane_study::FeatureTable, CohortError> feature_table(const std::vector<Recording>& recordings,
                                                                              const Features& features,
                                                                              std::string_view subject_entity) {
  std::optional<std::vector<std::string>> names;
  std::vector<quorvane_study::Observation> observations;
  std::vector<std::vector<double>> rows;
  for (const auto& [id, artifact] : recordings) {
    auto extracted = Features::extract(features, *artifact);
    if (!extracted.ok()) return Err{CohortError::extraction(id, std::move(extracted).error())};
    Extraction& e = extracted.value();
    const std::optional<std::string> subject = subject_of(id, subject_entity);
    for (FeatureRow& row : e.rows) {
      // Names come from the first recording that yields a row, so a recording with no rows is
      // never checked. Whole lists are compared, so equal counts with different names still fail.
      if (!names) {
        names = e.names;
      } else if (*names != e.names) {
        return Err{CohortError::mismatch(id, e.names.size(), names->size())};
      }
      observations.push_back(quorvane_study::Observation{id, subject, std::move(row.condition)});
      rows.push_back(std::move(row.values));
    }
  }
  // Covers an empty recording list and recordings that yield no rows; it also ensures names is set
  // before it is read below.
  if (observations.empty()) return Err{CohortError::no_recordings()};
  const std::size_t f = names->size();
  quorvane_base::Matrix values({observations.size(), f});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < f; ++j) values(i, j) = rows[i][j];
  }
  auto table = quorvane_study::FeatureTable::create(std::move(observations), std::move(*names), std::move(values));
  if (!table.ok()) return Err{CohortError::study(std::move(table).error())};
  return std::move(table).value();
}

}  // namespace cohort

}  // namespace quorvane_cohort
