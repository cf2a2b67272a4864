// Peak heap use of the atlas reader and the region pass, measured by
// replacing the global allocation functions (hence a program of its own):
// each stays within the bytes it checks against memory before allocating,
// well below holding an atlas as 8-byte values beside its labels, or the
// region means three times over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "adapters/nifti/nifti.hpp"
#include "adapters/nifti/regions.hpp"
#include "../files/temp_folder.hpp"
#include "../parallel/heap_peak.hpp"
#include "file_bytes.hpp"
#include "methods/parcellate/parcellate.hpp"


namespace {

namespace fs = std::filesystem;
using quorvane_parcellate::RegionMap;
using quorvane_parcellate::Standardize;
using quorvane_test::image_bytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = kMiB;  // values read at a time
constexpr std::size_t kSlack = kMiB;  // the reader's buffers, vectors' spare room

using quorvane_test::heap::peak_rise;

// The image `bytes` written as `name` in `dir`.
fs::path write_image(const quorvane_test::TempFolder& dir, const std::string& name, const std::string& bytes) {
  quorvane_test::write_bytes(dir / name, bytes);
  return dir / name;
}

constexpr std::int16_t kUint8 = 2, kInt16 = 4;

// A uint8 image whose voxel at file offset n (first axis fastest) holds
// value(n).
template <class F>
std::string uint8_image(const std::vector<std::int16_t>& dims, std::size_t count, F value) {
  std::string b = image_bytes(dims, false, count, kUint8, 8);
  for (std::size_t n = 0; n < count; ++n) b[352 + n] = static_cast<char>(value(n));
  return b;
}

std::string int16_image(const std::vector<std::int16_t>& dims, const std::vector<std::int16_t>& values) {
  std::string b = image_bytes(dims, false, 2 * values.size(), kInt16, 16);
  for (std::size_t n = 0; n < values.size(); ++n) quorvane_test::put<std::int16_t>(b, 352 + 2 * n, values[n], false);
  return b;
}

constexpr std::int16_t kSide = 128;
constexpr std::size_t kVoxels = std::size_t{kSide} * kSide * kSide;

TEST(AtlasMemory, LabelsAreConvertedAsTheyAreRead) {
  quorvane_test::TempFolder dir;
  const fs::path atlas = write_image(
      dir, "atlas.nii", uint8_image({kSide, kSide, kSide}, kVoxels, [](std::size_t n) { return 1 + n % 3; }));
  std::size_t rise = peak_rise([&] { ASSERT_TRUE(quorvane_nifti::read_labels(atlas).ok()); });
  // The labels (4 bytes a voxel) and one piece of values as doubles and as
  // stored; 8-byte values for the whole atlas would take twice the labels.
  EXPECT_LE(rise, 4 * kVoxels + 9 * kPiece + kSlack);
}

TEST(AtlasMemory, MappingAnAtlasStaysWithinItsDeclaredWork) {
  quorvane_test::TempFolder dir;
  // Every voxel on a region, so the map takes its largest size.
  const fs::path atlas = write_image(
      dir, "atlas.nii", uint8_image({kSide, kSide, kSide}, kVoxels, [](std::size_t n) { return 1 + n % 3; }));
  const fs::path bold =
      write_image(dir, "bold.nii", uint8_image({kSide, kSide, kSide, 1}, kVoxels, [](std::size_t) { return 0; }));
  auto pass = quorvane_nifti::RegionPass::open(bold);
  ASSERT_TRUE(pass.ok());
  const std::size_t rise = peak_rise([&] { ASSERT_TRUE(pass->add_atlas(atlas).ok()); });
  const auto work = RegionMap::working_bytes(kVoxels, kVoxels, 256);
  ASSERT_TRUE(work.has_value());
  EXPECT_LE(rise, 4 * kVoxels + std::max(9 * kPiece, *work) + kSlack);
}

// The regions of an atlas larger than the run's grid are found without a
// copy of the atlas (a sorted copy would take 4 bytes a voxel).
TEST(AtlasMemory, RegionsOfAnAtlasNeedNoCopyOfIt) {
  quorvane_test::TempFolder dir;
  const fs::path atlas = write_image(
      dir, "atlas.nii", uint8_image({kSide, kSide, kSide}, kVoxels, [](std::size_t n) { return 1 + n % 3; }));
  auto labels = quorvane_nifti::read_labels(atlas);
  ASSERT_TRUE(labels.ok());
  const std::size_t rise = peak_rise([&] {
    auto map = RegionMap::create({16, 16, 16}, labels->affine, labels->labels, labels->affine);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->labels(), (std::vector<std::int32_t>{1, 2, 3}));
  });
  EXPECT_LE(rise, kSlack);
}

// Regions of one voxel each over a run whose voxel n holds (n + t) % 251 at
// time t: row r (label r + 1, voxel r + 1) is that series, whether the labels
// come in one atlas or in two.
TEST(AtlasMemory, RegionMeansPeakAtTwiceTheirMatrix) {
  constexpr std::int16_t kGrid = 16;
  constexpr std::size_t kGridVoxels = std::size_t{kGrid} * kGrid * kGrid;
  constexpr std::int16_t kTime = 1024;
  quorvane_test::TempFolder dir;
  const fs::path bold =
      write_image(dir, "bold.nii", uint8_image({kGrid, kGrid, kGrid, kTime}, kGridVoxels * kTime, [](std::size_t n) {
                    return (n % kGridVoxels + n / kGridVoxels) % 251;
                  }));
  std::vector<std::int16_t> all(kGridVoxels), low(kGridVoxels, 0), high(kGridVoxels, 0);
  for (std::size_t n = 0; n < kGridVoxels; ++n) {
    all[n] = static_cast<std::int16_t>(n);
    (n < kGridVoxels / 2 ? low : high)[n] = static_cast<std::int16_t>(n);
  }
  const std::vector<std::vector<fs::path>> cases = {
      {write_image(dir, "all.nii", int16_image({kGrid, kGrid, kGrid}, all))},
      {write_image(dir, "low.nii", int16_image({kGrid, kGrid, kGrid}, low)),
       write_image(dir, "high.nii", int16_image({kGrid, kGrid, kGrid}, high))},
  };
  const std::size_t rows = kGridVoxels - 1;
  const std::size_t matrix = rows * kTime * sizeof(double);
  for (const auto& atlases : cases) {
    auto pass = quorvane_nifti::RegionPass::open(bold);
    ASSERT_TRUE(pass.ok());
    for (const fs::path& a : atlases) ASSERT_TRUE(pass->add_atlas(a).ok());
    std::optional<quorvane_nifti::RegionSeries> got;
    const std::size_t rise = peak_rise([&] {
      auto regions = std::move(*pass).run(Standardize::None);
      ASSERT_TRUE(regions.ok());
      got = std::move(regions).value();
    });
    // The sums and the means of every atlas (or the means and the stacked
    // rows), a volume as doubles and as stored; three matrices held at once
    // would exceed this.
    EXPECT_LE(rise, 2 * matrix + 9 * kGridVoxels + kSlack) << atlases.size() << " atlases";
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->signals.dim(0), rows);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t t = 0; t < static_cast<std::size_t>(kTime); ++t) {
        ASSERT_EQ(got->signals(r, t), static_cast<double>((r + 1 + t) % 251)) << r << ", " << t;
      }
    }
  }
}

}  // namespace
