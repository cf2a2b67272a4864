// Run records (the JSON manifest of one recording's run): read, written
// back and read again, which must give the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "application/pipeline/manifest.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = quorvane_pipeline::RunManifest::from_json(fuzz::text(data, size));
  if (!manifest.ok()) return 0;
  (void)manifest->outputs();
  auto again = quorvane_pipeline::RunManifest::from_json(manifest->to_json());
  if (!again.ok() || !(again.value() == manifest.value())) std::abort();
  return 0;
}
