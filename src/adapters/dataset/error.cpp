/*
 * Builds DatasetError values: each factory sets the kind and only the fields that kind's message
 * uses, and display renders one line per kind from them. For example, pattern_error with "{sub"
 * and "unbalanced braces" displays the pattern quoted after "invalid pattern" and then the
 * message.
 */
#include "adapters/dataset/error.hpp"

#include <utility>

#include "domain/base/format.hpp"

namespace quorvane_dataset {

using quorvane_base::fill;

DatasetError DatasetError::spec(std::string message) {
  DatasetError e;
  e.kind = Kind::Spec;
  e.message = std::move(message);
  return e;
}

DatasetError DatasetError::pattern_error(std::string pattern, std::string message) {
  DatasetError e;
  e.kind = Kind::Pattern;
  e.pattern = std::move(pattern);
  e.message = std::move(message);
  return e;
}

DatasetError DatasetError::io(std::string path, std::string message) {
  DatasetError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

DatasetError DatasetError::unknown_filter_entity(std::string entity) {
  DatasetError e;
  e.kind = Kind::UnknownFilterEntity;
  e.entity = std::move(entity);
  return e;
}

std::string DatasetError::display() const {
  switch (kind) {
    case Kind::Spec: return fill("cannot read dataset spec: {}", message);
    case Kind::Pattern: return fill("invalid pattern {:?}: {}", pattern, message);
    case Kind::Io: return fill("cannot list {}: {}", path, message);
    case Kind::UnknownFilterEntity:
      // This kind carries no message; only the entity name is shown.
      return fill("filter on {:?}, which the first input's pattern does not contain", entity);
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

}  // namespace quorvane_dataset
