/*
 * Fills a pipeline registry with the built-in operations. register_builtin adds a new shared const
 * instance of each operation in a fixed order, and builtin_registry runs it on an empty registry
 * and returns that registry by value.
 */
#include "application/operations/registry.hpp"

#include <memory>

#include "application/operations/emd.hpp"
#include "application/operations/epoch.hpp"
#include "application/operations/reconstruct.hpp"
#include "application/operations/regions.hpp"

namespace quorvane_operations {

void register_builtin(quorvane_pipeline::Registry& registry) {
  // In the order of the table of built-ins.
  registry.register_operation(std::make_shared<const EpochOperation>());
  registry.register_operation(std::make_shared<const CeemdanOperation>());
  registry.register_operation(std::make_shared<const EemdOperation>());
  registry.register_operation(std::make_shared<const EmdOperation>());
  registry.register_operation(std::make_shared<const MemdOperation>());
  registry.register_operation(std::make_shared<const ReconstructOperation>());
  registry.register_operation(std::make_shared<const RegionAverageOperation>());
  registry.register_operation(std::make_shared<const SelectOperation>());
}

quorvane_pipeline::Registry builtin_registry() {
  // Starting empty keeps the table to the built-ins alone.
  quorvane_pipeline::Registry registry;
  register_builtin(registry);
  return registry;
}

}  // namespace quorvane_operations
