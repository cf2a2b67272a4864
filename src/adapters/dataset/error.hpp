#pragma once
// The error of dataset reading: specifications, patterns, discovery, tables.
#include <string>

namespace quorvane_dataset {

struct DatasetError {
  enum class Kind { Spec, Pattern, Io, UnknownFilterEntity };

  Kind kind = Kind::Spec;
  std::string message;  // Spec, Pattern, Io
  std::string pattern;  // Pattern: the whole pattern text
  std::string path;     // Io: the folder or file, as displayed text
  std::string entity;   // UnknownFilterEntity

  static DatasetError spec(std::string message);
  static DatasetError pattern_error(std::string pattern, std::string message);
  static DatasetError io(std::string path, std::string message);
  static DatasetError unknown_filter_entity(std::string entity);

  std::string display() const;
};

}  // namespace quorvane_dataset
