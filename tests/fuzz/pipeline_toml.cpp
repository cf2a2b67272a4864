// Pipeline specifications as TOML text: read, then planned against the
// built-in operations (which decodes and checks every step's parameters).
#include <cstddef>
#include <cstdint>

#include "application/operations/registry.hpp"
#include "application/pipeline/plan.hpp"
#include "application/pipeline/spec.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quorvane_pipeline::Registry registry = quorvane_operations::builtin_registry();
  auto spec = quorvane_pipeline::PipelineSpec::from_toml(fuzz::text(data, size));
  if (!spec.ok()) {
    (void)spec.error().display();
    return 0;
  }
  auto plan = quorvane_pipeline::Plan::create(spec.value(), registry);
  if (!plan.ok()) (void)plan.error().display();
  return 0;
}
