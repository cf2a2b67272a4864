/*
 * Builds per-subject text tables, merges two tables with disjoint columns, and looks up one
 * subject's value in one column. `create` checks that every row value sits under a declared column
 * before it checks that the declared columns are distinct, so a table failing both reports
 * NoColumn.
 */
#include "domain/study/participants.hpp"

#include <unordered_set>

namespace quorvane_study {

using quorvane_base::Err;
using quorvane_base::Result;

Result<Participants, StudyError> Participants::create(std::vector<std::string> columns, Rows rows) {
  // The set views the strings in `columns`, which are moved into the table only after every check
  // has run.
  const std::unordered_set<std::string_view> declared(columns.begin(), columns.end());
  for (const auto& [subject, row] : rows) {
    for (const auto& [column, value] : row) {
      if (!declared.contains(column)) return Err{StudyError::no_column(column)};
    }
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(columns.size());
  for (const std::string& column : columns) {
    if (!seen.insert(column).second) return Err{StudyError::column_clash(column)};
  }
  return Participants(std::move(columns), std::move(rows));
}

Result<Participants, StudyError> Participants::join(Participants self, Participants other) {
  for (const std::string& column : other.columns_) {
    // Every clash is checked before `self` is changed.
    if (self.has_column(column)) return Err{StudyError::column_clash(column)};
  }
  self.columns_.insert(self.columns_.end(), std::make_move_iterator(other.columns_.begin()),
                       std::make_move_iterator(other.columns_.end()));
  for (auto& [subject, row] : other.rows_) {
    // A subject found only in `other` gets a new empty row here.
    Row& target = self.rows_[subject];
    // Since rows of both tables hold only their own declared columns, which are disjoint, no
    // existing value is overwritten.
    for (auto& [column, value] : row) target.insert_or_assign(column, std::move(value));
  }
  return self;
}

Result<std::optional<std::string>, StudyError> Participants::text(std::string_view subject,
                                                                  std::string_view column) const {
  // The column is checked first, so an unknown column fails even for an unknown subject.
  if (!has_column(column)) return Err{StudyError::no_column(std::string(column))};
  auto row = rows_.find(subject);
  if (row == rows_.end()) return std::optional<std::string>();
  auto value = row->second.find(column);
  if (value == row->second.end()) return std::optional<std::string>();
  return std::optional<std::string>(value->second);
}

std::vector<std::string> Participants::subjects() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& entry : rows_) out.push_back(entry.first);
  return out;
}

bool Participants::has_column(std::string_view column) const {
  for (const std::string& c : columns_) {
    if (c == column) return true;
  }
  return false;
}

}  // namespace quorvane_study
