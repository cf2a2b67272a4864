#pragma once
// Per-subject descriptive columns (group, age, sex and the like) as texts.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/study/error.hpp"

namespace quorvane_study {

class Participants {
 public:
  // One subject's values by column name; a subject may lack some columns.
  using Row = std::map<std::string, std::string, std::less<>>;
  // Rows by subject id, in byte order of the ids.
  using Rows = std::map<std::string, Row, std::less<>>;

  // Fails with StudyError::NoColumn for the first value under an undeclared
  // column (subjects, then columns, in ascending order), then with
  // StudyError::ColumnClash for the first repeated declared column.
  static quorvane_base::Result<Participants, StudyError> create(std::vector<std::string> columns, Rows rows);

  // This table's columns followed by the other's, rows merged by subject; a
  // column present in both fails with StudyError::ColumnClash.
  static quorvane_base::Result<Participants, StudyError> join(Participants self, Participants other);

  // The subject's text in a column; nothing when the subject is unknown or has
  // no value there. A column not in the table fails with StudyError::NoColumn.
  quorvane_base::Result<std::optional<std::string>, StudyError> text(std::string_view subject,
                                                                     std::string_view column) const;

  std::span<const std::string> columns() const noexcept { return columns_; }
  // The subject ids in ascending byte order.
  std::vector<std::string> subjects() const;
  const Rows& rows() const noexcept { return rows_; }

  friend bool operator==(const Participants&, const Participants&) = default;

 private:
  Participants(std::vector<std::string> columns, Rows rows) : columns_(std::move(columns)), rows_(std::move(rows)) {}

  bool has_column(std::string_view column) const;

  std::vector<std::string> columns_;
  Rows rows_;
};

}  // namespace quorvane_study
