#pragma once
// The table of built-in operations.
#include "application/pipeline/registry.hpp"

namespace quorvane_operations {

// Registers every built-in operation into `registry`, each as a new shared
// handle to a new operation object; an operation already registered under
// the same name is replaced.
void register_builtin(quorvane_pipeline::Registry& registry);

// A new table holding exactly the built-in operations.
quorvane_pipeline::Registry builtin_registry();

}  // namespace quorvane_operations
