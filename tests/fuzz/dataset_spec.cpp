// Dataset specifications (TOML): decoded and checked without touching files.
#include <cstddef>
#include <cstdint>

#include "adapters/dataset/spec.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto spec = quorvane_dataset::DatasetSpec::from_toml(fuzz::text(data, size));
  if (!spec.ok()) (void)spec.error().display();
  return 0;
}
