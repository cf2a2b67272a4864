#pragma once
// The one error of participants and feature tables.
#include <string>

namespace quorvane_study {

class StudyError {
 public:
  enum class Kind { ColumnClash, DuplicateFeature, NoColumn, NotNumber, Other };

  // A column present in more than one participants table.
  static StudyError column_clash(std::string column) { return {Kind::ColumnClash, std::move(column), {}, {}}; }
  // A feature name given twice.
  static StudyError duplicate_feature(std::string feature) {
    return {Kind::DuplicateFeature, std::move(feature), {}, {}};
  }
  // A column the table does not have.
  static StudyError no_column(std::string column) { return {Kind::NoColumn, std::move(column), {}, {}}; }
  // A subject's text in a column that should have been a number.
  static StudyError not_number(std::string column, std::string subject, std::string value) {
    return {Kind::NotNumber, std::move(column), std::move(subject), std::move(value)};
  }
  // Any other failure, carrying its complete message.
  static StudyError other(std::string message) { return {Kind::Other, std::move(message), {}, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The column or feature name, or the message of Other.
  const std::string& name() const noexcept { return name_; }
  // NotNumber only: the subject and the offending text.
  const std::string& subject() const noexcept { return subject_; }
  const std::string& value() const noexcept { return value_; }
  std::string display() const;

  friend bool operator==(const StudyError&, const StudyError&) = default;

 private:
  StudyError(Kind kind, std::string name, std::string subject, std::string value)
      : kind_(kind), name_(std::move(name)), subject_(std::move(subject)), value_(std::move(value)) {}

  Kind kind_;
  std::string name_;
  std::string subject_;
  std::string value_;
};

}  // namespace quorvane_study
