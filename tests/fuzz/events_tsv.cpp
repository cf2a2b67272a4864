// Events files: onset, duration and a label column.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapters/dataset/events_tsv.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_file("events.tsv", data, size);
  // The same scratch file is read once per label column name, so both the trial_type and label
  // paths see each input.
  for (const std::string column : {"trial_type", "label"}) {
    auto events = quorvane_dataset::events_tsv::read(path, column);
    (void)events;
  }
  return 0;
}
