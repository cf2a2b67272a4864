#pragma once
// The cohort feature table: the features of many recordings of one pipeline,
// one observation per extracted row, with each observation's subject read
// from its recording id.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/cohort/features.hpp"
#include "application/pipeline/artifact.hpp"
#include "domain/base/result.hpp"
#include "domain/study/error.hpp"
#include "domain/study/features.hpp"

namespace quorvane_cohort {

class CohortError {
 public:
  enum class Kind { Extract, Mismatch, NoRecordings, Study };

  // "recording {:?}: {}"
  static CohortError extraction(std::string recording, std::string text);
  // "recording {:?} has features {}, but earlier recordings had {}"
  static CohortError mismatch(std::string recording, std::size_t count, std::size_t earlier);
  // "no recordings"
  static CohortError no_recordings();
  // the StudyError's own text
  static CohortError study(quorvane_study::StudyError error);

  Kind kind() const noexcept { return kind_; }
  std::string display() const { return text_; }

 private:
  CohortError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using Recording = std::pair<std::string, quorvane_pipeline::ArtifactPtr>;

namespace cohort {

// The value of `entity` in a recording id such as "subject-01_task-rest"
// (pieces split at "_", entity and value at a piece's first "-", the last
// occurrence winning), or nothing.
std::optional<std::string> subject_of(std::string_view recording, std::string_view entity);

// One table over the recordings, in the order given; the first failure ends
// the call.
quorvane_base::Result<quorvane_study::FeatureTable, CohortError> feature_table(const std::vector<Recording>& recordings,
                                                                              const Features& features,
                                                                              std::string_view subject_entity);

}  // namespace cohort

}  // namespace quorvane_cohort
