/*
 * Keeps operations in a map ordered by name; registering a second operation under the same
 * descriptor name replaces the first, and lookup misses return null.
 */
#include "application/pipeline/registry.hpp"

namespace quorvane_pipeline {

void Registry::register_operation(OperationPtr operation) {
  std::string name(operation->descriptor().name);
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

OperationPtr Registry::get(std::string_view name) const {
  auto it = operations_.find(name);
  return it == operations_.end() ? nullptr : it->second;
}

}  // namespace quorvane_pipeline
