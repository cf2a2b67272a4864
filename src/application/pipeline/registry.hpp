#pragma once
// The table of operations by name, in byte order of the names.
#include <map>
#include <string>
#include <string_view>

#include "application/pipeline/operation.hpp"

namespace quorvane_pipeline {

class Registry {
 public:
  // Stores the operation under its descriptor's name, replacing an earlier one.
  void register_operation(OperationPtr operation);
  // The operation registered under exactly `name`, or null.
  OperationPtr get(std::string_view name) const;
  // Every entry, in byte order of the names.
  const std::map<std::string, OperationPtr, std::less<>>& operations() const noexcept { return operations_; }

 private:
  std::map<std::string, OperationPtr, std::less<>> operations_;
};

}  // namespace quorvane_pipeline
