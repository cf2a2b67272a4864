// NIfTI-1 files (header, then voxels), plain and gzip-compressed: read as a
// BOLD run and as a label atlas, then averaged over the regions of an atlas
// volume by volume (the path of a dataset's NIfTI input).
//
// Input: one byte that says how the rest is stored, then the image.
//   bits 0-1: 0 plain image.nii; 1 image.nii.gz, one gzip member; 2
//             image.nii.gz, two members cut where bits 2-6 say (in 32nds of
//             the image), followed by bytes that are not a member when bit 7
//             is set; 3 the rest stored as image.nii.gz as it is (the fuzzer's
//             own compressed streams, damaged ones included).
//   bit 6 (all modes): z-score the region means.
// The atlas is made from the run's header: its first 16 x 16 x 16 voxels at
// most, on the run's affine, labels 0 to 4.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "adapters/nifti/nifti.hpp"
#include "adapters/nifti/regions.hpp"
#include "../cpp/nifti/file_bytes.hpp"
#include "fuzz_file.hpp"

namespace {

template <class T>
void put(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A little-endian int16 atlas of `dims` voxels with the sform rows of
// `affine`.
std::string atlas_bytes(const std::array<std::size_t, 3>& dims, const quorvane_base::Matrix& affine) {
  std::string b(352, '\0');
  put<std::int32_t>(b, 0, 348);
  put<std::int16_t>(b, 40, 3);
  for (std::size_t d = 0; d < 3; ++d) put<std::int16_t>(b, 42 + 2 * d, static_cast<std::int16_t>(dims[d]));
  for (std::size_t d = 3; d < 7; ++d) put<std::int16_t>(b, 42 + 2 * d, 1);
  put<std::int16_t>(b, 70, 4);   // int16
  put<std::int16_t>(b, 72, 16);  // bitpix
  for (std::size_t d = 0; d < 4; ++d) put<float>(b, 76 + 4 * d, 1.0f);
  put<float>(b, 108, 352.0f);  // vox_offset
  put<std::int16_t>(b, 254, 1);  // sform_code
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c) put<float>(b, 280 + 16 * r + 4 * c, static_cast<float>(affine(r, c)));
  std::memcpy(b.data() + 344, "n+1", 4);
  for (std::size_t k = 0; k < dims[2]; ++k)
    for (std::size_t j = 0; j < dims[1]; ++j)
      for (std::size_t i = 0; i < dims[0]; ++i) {
        const auto label = static_cast<std::int16_t>((i + 2 * j + 3 * k) % 5);
        b.append(reinterpret_cast<const char*>(&label), sizeof label);
      }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t* image = data + 1;
  const std::size_t n = size - 1;
  std::filesystem::path path;
  switch (mode & 3) {
    case 0: path = fuzz::write_file("image.nii", image, n); break;
    case 1: {
      const std::string gz = quorvane_test::gzip(std::string(reinterpret_cast<const char*>(image), n));
      path = fuzz::write_file("image.nii.gz", reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size());
      break;
    }
    case 2: {
      const std::size_t cut = n * ((mode >> 2) & 31) / 32;
      const std::string raw(reinterpret_cast<const char*>(image), n);
      std::string gz = quorvane_test::gzip(raw.substr(0, cut)) + quorvane_test::gzip(raw.substr(cut));
      if (mode & 0x80) gz += "\x1f trailing";
      path = fuzz::write_file("image.nii.gz", reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size());
      break;
    }
    default: path = fuzz::write_file("image.nii.gz", image, n); break;
  }

  auto run = quorvane_nifti::read_bold(path);
  if (!run.ok()) (void)run.error().display();
  auto atlas = quorvane_nifti::read_labels(path);
  if (!atlas.ok()) (void)atlas.error().display();

  auto pass = quorvane_nifti::RegionPass::open(path);
  if (!pass.ok()) {
    (void)pass.error().display();
    return 0;
  }
  const auto& shape = pass->shape();
  // The header may declare far more than the input holds (up to deflate's
  // ratio for a compressed file): keep each run small.
  if (shape[0] * shape[1] * shape[2] > (std::size_t{1} << 16) || shape[3] > 4096) return 0;
  const std::array<std::size_t, 3> dims = {std::min<std::size_t>(shape[0], 16), std::min<std::size_t>(shape[1], 16),
                                           std::min<std::size_t>(shape[2], 16)};
  const std::string bytes = atlas_bytes(dims, pass->affine());
  const auto atlas_path =
      fuzz::write_file("atlas.nii", reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto added = pass->add_atlas(atlas_path);
  if (!added.ok()) (void)added.error().display();  // e.g. a singular affine: the pass runs without it
  const auto standardize =
      (mode & 0x40) ? quorvane_parcellate::Standardize::ZscoreSample : quorvane_parcellate::Standardize::None;
  auto regions = std::move(*pass).run(standardize);
  if (!regions.ok()) (void)regions.error().display();
  return 0;
}
