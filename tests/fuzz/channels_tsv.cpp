// Channel-label files in each of their formats: a table ("tsv"), or one label
// per line ("schaefer", "tian", "names").
#include <cstddef>
#include <cstdint>

#include "adapters/dataset/channels.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvane_dataset::TableFormat;
  const auto path = fuzz::write_file("channels.tsv", data, size);
  for (TableFormat format : {TableFormat::Tsv, TableFormat::Schaefer, TableFormat::Tian, TableFormat::Names}) {
    auto table = quorvane_dataset::channels::read_table(path, format);
    (void)table;
  }
  return 0;
}
