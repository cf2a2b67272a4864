// NIfTI-1 files (header, then voxels): read as a BOLD run and as a label atlas.
#include <cstddef>
#include <cstdint>

#include "adapters/nifti/nifti.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_file("image.nii", data, size);
  auto run = quorvane_nifti::read_bold(path);
  if (!run.ok()) (void)run.error().display();
  auto atlas = quorvane_nifti::read_labels(path);
  if (!atlas.ok()) (void)atlas.error().display();
  return 0;
}
