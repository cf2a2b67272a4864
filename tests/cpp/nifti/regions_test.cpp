// The volume-by-volume parcellation against the whole-image path kept as the
// reference (read_bold, then parcellate per atlas): the same bits on every
// fixture, and the failures in the order of the header, the atlases, then
// the volume pass.
#include "adapters/nifti/regions.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../dataset/reference.hpp"
#include "file_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane_base::Matrix;
using quorvane_nifti::BoldVolumes;
using quorvane_nifti::read_bold;
using quorvane_nifti::read_labels;
using quorvane_nifti::region_means;
using quorvane_nifti::RegionPass;
using quorvane_parcellate::Standardize;

const fs::path kData = quorvane_test::kFixtures;
using quorvane_test::bytes_of;
using quorvane_test::gzip;
using quorvane_test::reference;
using quorvane_test::write_bytes;

// The whole-image path: the run in memory, each atlas parcellated in turn,
// rows stacked in atlas order.
struct Reference {
  Matrix signals;
  std::vector<std::int32_t> labels;
  std::vector<std::int32_t> empty;
};

Reference whole_image(const fs::path& bold, const std::vector<fs::path>& atlases, Standardize mode) {
  auto run = read_bold(bold);
  if (!run.ok()) throw std::runtime_error(run.error().display());
  std::vector<std::vector<double>> rows;
  Reference out;
  for (const fs::path& a : atlases) {
    auto atlas = read_labels(a);
    if (!atlas.ok()) throw std::runtime_error(atlas.error().display());
    auto p = quorvane_parcellate::parcellate(run->data, run->affine, atlas->labels, atlas->affine, mode);
    if (!p.ok()) throw std::runtime_error(p.error().display());
    for (std::size_t r = 0; r < p->labels.size(); ++r) {
      auto s = p->signals.slice(r);
      rows.emplace_back(s.begin(), s.end());
    }
    out.labels.insert(out.labels.end(), p->labels.begin(), p->labels.end());
    out.empty.insert(out.empty.end(), p->empty.begin(), p->empty.end());
  }
  const std::size_t n_time = run->data.dim(3);
  out.signals = Matrix({rows.size(), n_time});
  for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), out.signals.slice(r).begin());
  return out;
}

// Same bits, NaN payloads included.
void expect_same_bits(const Matrix& got, const Matrix& want, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << what;
}

class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("quorvane_regions_" + std::to_string(rd()) + "_" + name);
  }
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each piece a gzip member of its own, one after the other.
std::string gzip_members(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += gzip(bytes.substr(from, cut - from));
    from = cut;
  }
  return out + gzip(bytes.substr(from));
}

// Every volume of a run, read one at a time; empty when any read fails.
std::vector<double> all_volumes(const fs::path& bold) {
  auto v = BoldVolumes::open(bold);
  if (!v.ok()) return {};
  std::vector<double> out(v->volume_size() * v->shape()[3]);
  for (std::size_t t = 0; t < v->shape()[3]; ++t) {
    if (!v->next(std::span<double>(out).subspan(t * v->volume_size(), v->volume_size())).ok()) return {};
  }
  return out;
}

std::vector<fs::path> runs() {
  std::vector<fs::path> out{kData / "bold_sform.nii", kData / "bold_scaled.nii.gz"};
  for (auto it = reference().begin(); it != reference().end(); ++it) {
    if (it.key().starts_with("dtype/") && it.key().ends_with("/file")) out.push_back(kData / it.value().get<std::string>());
  }
  return out;
}

TEST(RegionPass, SameBitsAsTheWholeImageOnEveryFixture) {
  // The small atlas moved half-way out of the runs: region 1 keeps voxels,
  // region 2 has none (a NaN row, zeros after z-scoring).
  TempFile half("half.nii");
  {
    std::string bytes = bytes_of(kData / "atlas_small.nii");
    float shift = 0;
    std::memcpy(&shift, bytes.data() + 280 + 12, sizeof shift);  // srow_x[3]
    shift += 9.0f;
    std::memcpy(bytes.data() + 280 + 12, &shift, sizeof shift);
    write_bytes(half.path(), bytes);
  }
  const std::vector<std::vector<fs::path>> atlas_sets = {
      {kData / "atlas.nii.gz"},
      {kData / "atlas_small.nii"},
      {kData / "atlas_4d.nii", half.path(), kData / "atlas_small.nii", kData / "atlas.nii.gz"},
  };
  const auto all = runs();
  ASSERT_EQ(all.size(), 11u);  // sform float32, scaled int16 (gzip, qform) and one per other data type
  for (const fs::path& bold : all) {
    for (const auto& atlases : atlas_sets) {
      for (Standardize mode : {Standardize::None, Standardize::ZscoreSample}) {
        const std::string what = bold.filename().string() + " with " + std::to_string(atlases.size()) +
                                 " atlases, zscore " + std::to_string(mode == Standardize::ZscoreSample);
        const Reference want = whole_image(bold, atlases, mode);
        if (atlases.size() == 4 && bold.filename() != "bold_scaled.nii.gz") {  // the runs on the sform grid
          EXPECT_EQ(want.empty, (std::vector<std::int32_t>{2})) << what;
        }
        auto got = region_means(bold, atlases, mode);
        ASSERT_TRUE(got.ok()) << got.error().display();
        expect_same_bits(got->signals, want.signals, what);
        EXPECT_EQ(got->labels, want.labels) << what;
        EXPECT_EQ(got->empty, want.empty) << what;
        std::vector<std::size_t> per_atlas;
        for (const fs::path& a : atlases) per_atlas.push_back(a.filename().string().find("4d") == std::string::npos &&
                                                                      a.extension() == ".nii" ? 2u : 4u);
        EXPECT_EQ(got->regions_per_atlas, per_atlas) << what;
      }
    }
  }
}

// Each stored data type, with its slope and intercept, against nibabel.
TEST(BoldVolumes, DataTypesAndScalingMatchAnIndependentReader) {
  for (auto it = reference().begin(); it != reference().end(); ++it) {
    if (!it.key().starts_with("dtype/") || !it.key().ends_with("/file")) continue;
    const std::string name = it.key().substr(0, it.key().size() - 5);
    auto v = BoldVolumes::open(kData / it.value().get<std::string>());
    ASSERT_TRUE(v.ok()) << v.error().display();
    ASSERT_EQ(v->shape(), (std::array<std::size_t, 4>{6, 5, 4, 5}));
    EXPECT_EQ(v->repetition_time_s(), 2.0);
    std::vector<double> volume(v->volume_size());
    ASSERT_TRUE(v->next(volume).ok());
    const auto want = reference()[name + "/first_voxels"].get<std::vector<double>>();
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(volume[i], want[i]) << name << " voxel " << i;
  }
}

// Keeping only some voxels gives them the bits of the full conversion, in
// order, on every stored type (scaled, byte-swapped, compressed).
TEST(BoldVolumes, SelectedVoxelsHaveTheBitsOfTheWholeVolume) {
  for (const fs::path& bold : runs()) {
    auto all = BoldVolumes::open(bold);
    auto some = BoldVolumes::open(bold);
    ASSERT_TRUE(all.ok() && some.ok()) << bold;
    std::vector<std::uint64_t> voxels;
    for (std::uint64_t v = 1; v < all->volume_size(); v += 3) voxels.push_back(v);
    voxels.push_back(all->volume_size() - 1);
    std::vector<double> full(all->volume_size());
    std::vector<double> part(voxels.size());
    for (std::size_t t = 0; t < all->shape()[3]; ++t) {
      ASSERT_TRUE(all->next(full).ok());
      ASSERT_TRUE(some->next(part, voxels).ok());
      for (std::size_t n = 0; n < voxels.size(); ++n) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(part[n]), std::bit_cast<std::uint64_t>(full[voxels[n]]))
            << bold.filename() << " t " << t << " voxel " << voxels[n];
      }
    }
  }
}

TEST(BoldVolumes, VolumesInFileOrderAsTheWholeImage) {
  for (const fs::path& bold : {kData / "bold_sform.nii", kData / "bold_scaled.nii.gz"}) {
    auto whole = read_bold(bold);
    auto v = BoldVolumes::open(bold);
    ASSERT_TRUE(whole.ok() && v.ok());
    EXPECT_EQ(v->affine(), whole->affine);
    EXPECT_EQ(v->repetition_time_s(), whole->repetition_time_s);
    std::vector<double> volume(v->volume_size());
    for (std::size_t t = 0; t < 12; ++t) {
      EXPECT_EQ(v->position(), t);
      ASSERT_TRUE(v->next(volume).ok());
      std::size_t n = 0;
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 5; ++j)
          for (std::size_t i = 0; i < 6; ++i, ++n)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(volume[n]), std::bit_cast<std::uint64_t>(whole->data(i, j, k, t)));
    }
  }
}

// A damaged body: a short plain file fails when opened (as read_bold does); a
// truncated gzip stream fails when the pass reaches the missing volume, after
// the header and atlas checks.
TEST(RegionPass, DamagedBodiesAndTheOrderOfChecks) {
  const std::string plain = bytes_of(kData / "bold_sform.nii");
  const std::string message = ": cannot read the NIfTI-1 image data";

  TempFile short_plain("short.nii");
  write_bytes(short_plain.path(), plain.substr(0, plain.size() - 4));
  EXPECT_EQ(BoldVolumes::open(short_plain.path()).error().display(), short_plain.path().string() + message);
  EXPECT_EQ(read_bold(short_plain.path()).error().display(), short_plain.path().string() + message);

  // Eleven whole volumes of 6 x 5 x 4 float32 values, then part of the twelfth.
  TempFile truncated("truncated.nii.gz");
  write_bytes(truncated.path(), gzip(plain.substr(0, plain.size() - 100)));
  EXPECT_EQ(read_bold(truncated.path()).error().display(), truncated.path().string() + message);
  auto v = BoldVolumes::open(truncated.path());
  ASSERT_TRUE(v.ok()) << v.error().display();
  std::vector<double> volume(v->volume_size());
  for (int t = 0; t < 11; ++t) ASSERT_TRUE(v->next(volume).ok()) << t;
  auto last = v->next(volume);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().display(), truncated.path().string() + message);

  // A compressed file whose header claims far more than it can hold (beyond
  // deflate's largest ratio) is refused before anything is sized by it.
  TempFile huge("huge.nii.gz");
  {
    std::string bytes = plain;
    const std::int16_t dims[4] = {30000, 30000, 30000, 1};
    std::memcpy(bytes.data() + 42, dims, sizeof dims);  // dim[1..4]
    write_bytes(huge.path(), gzip(bytes));
  }
  EXPECT_EQ(BoldVolumes::open(huge.path()).error().display(), huge.path().string() + message);

  // An atlas failure comes before the damaged body ...
  const fs::path atlases_bad[] = {kData / "atlas.nii.gz", kData / "bold_sform.nii"};
  auto atlas_first = region_means(truncated.path(), atlases_bad, Standardize::None);
  EXPECT_EQ(atlas_first.error().display(), (kData / "bold_sform.nii").string() + ": a label atlas must be 3D");
  EXPECT_FALSE(atlas_first.error().refused.has_value());
  // ... and with good atlases the pass reports the body.
  const fs::path atlases_good[] = {kData / "atlas.nii.gz"};
  auto body = region_means(truncated.path(), atlases_good, Standardize::None);
  EXPECT_EQ(body.error().display(), truncated.path().string() + message);
  // Header checks come first of all.
  EXPECT_EQ(region_means(kData / "atlas.nii.gz", atlases_bad, Standardize::None).error().display(),
            (kData / "atlas.nii.gz").string() + ": a BOLD run must be 4D (x, y, z, time)");
}

// A header and image pair whose header gives a negative data offset: the
// data are the last bytes of the image file.
TEST(BoldVolumes, PairWithNegativeOffsetReadsTheEndOfTheImage) {
  std::string bytes = bytes_of(kData / "bold_sform.nii");
  std::string head = bytes.substr(0, 348);
  const float offset = -1.0f;
  std::memcpy(head.data() + 108, &offset, sizeof offset);  // vox_offset
  std::memcpy(head.data() + 344, "ni1", 4);                // magic of a pair
  TempFile hdr("pair.hdr");
  const fs::path img = fs::path(hdr.path()).replace_extension(".img");
  write_bytes(hdr.path(), head);
  write_bytes(img, std::string(40, '\0') + bytes.substr(352));
  auto v = BoldVolumes::open(hdr.path());
  ASSERT_TRUE(v.ok()) << v.error().display();
  std::vector<double> volume(v->volume_size());
  ASSERT_TRUE(v->next(volume).ok());
  EXPECT_EQ(volume[0], reference()["sform/first_voxel"][0].get<double>());
  std::error_code ec;
  fs::remove(img, ec);
}

TEST(RegionPass, ParcellationRefusalsNameTheAtlas) {
  // The label affine with a zero first row: singular.
  std::string bytes = bytes_of(kData / "atlas_small.nii");
  const float zero[4] = {0, 0, 0, 0};
  std::memcpy(bytes.data() + 280, zero, sizeof zero);  // srow_x
  TempFile singular("singular.nii");
  write_bytes(singular.path(), bytes);
  auto pass = RegionPass::open(kData / "bold_sform.nii");
  ASSERT_TRUE(pass.ok());
  auto refused = pass->add_atlas(singular.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), singular.path().string() + ": invalid parameter `atlas`: affine is singular");
  ASSERT_TRUE(refused.error().refused.has_value());
  EXPECT_EQ(refused.error().refused->display(), "invalid parameter `atlas`: affine is singular");
  // The pass goes on with the atlases that were accepted.
  ASSERT_TRUE(pass->add_atlas(kData / "atlas_small.nii").ok());
  auto regions = std::move(*pass).run(Standardize::None);
  ASSERT_TRUE(regions.ok());
  EXPECT_EQ(regions->labels, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(regions->signals.dim(1), 12u);
}

// Against numpy's means (make_fixtures.py) as well.
TEST(RegionPass, MatchesIndependentReference) {
  for (const std::string run_name : {"sform", "scaled"}) {
    const fs::path bold = kData / (run_name == "sform" ? "bold_sform.nii" : "bold_scaled.nii.gz");
    const fs::path atlases[] = {kData / "atlas.nii.gz", kData / "atlas_small.nii"};
    auto got = region_means(bold, atlases, Standardize::ZscoreSample);
    ASSERT_TRUE(got.ok());
    std::size_t row = 0;
    for (const std::string atlas : {"atlas.nii.gz", "atlas_small.nii"}) {
      const auto& ref = reference()[run_name + "/" + atlas + "/zscore_sample"]["signals"];
      for (std::size_t r = 0; r < ref.size(); ++r, ++row)
        for (std::size_t t = 0; t < 12; ++t) EXPECT_NEAR(got->signals(row, t), ref[r][t].get<double>(), 1e-10);
    }
  }
}

// A compressed run reads as zlib's gzread reads it: several members as one
// stream, whatever their cut points (inside the header, inside a value);
// bytes after the last member ignored unless they start another member; a
// name in the member header; a file without the gzip magic bytes read as it
// is. The run is large enough (2 MiB of noise) to span many reads of the
// compressed input.
TEST(BoldVolumes, GzipMembersAndTrailingBytesGiveThePlainFilesValues) {
  std::string plain = bytes_of(kData / "bold_sform.nii").substr(0, 352);
  const std::int16_t dims[4] = {64, 64, 16, 8};
  std::memcpy(plain.data() + 42, dims, sizeof dims);  // dim[1..4], float32 data
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(100.0f, 15.0f);
  for (std::size_t n = 0; n < 64u * 64 * 16 * 8; ++n) {
    const float v = noise(rng);
    plain.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  TempFile plain_file("plain.nii");
  write_bytes(plain_file.path(), plain);
  const std::vector<double> want = all_volumes(plain_file.path());
  ASSERT_EQ(want.size(), 64u * 64 * 16 * 8);
  const fs::path atlases[] = {kData / "atlas.nii.gz", kData / "atlas_small.nii"};
  auto want_regions = region_means(plain_file.path(), atlases, Standardize::None);
  ASSERT_TRUE(want_regions.ok()) << want_regions.error().display();

  const std::size_t size = plain.size();
  const std::vector<std::pair<std::string, std::string>> same = {
      {"one member", gzip(plain)},
      {"two members cut inside a value", gzip_members(plain, {size / 2 + 1})},
      {"cut inside the header, then twice in the data", gzip_members(plain, {100, 352 + 3, size - 5})},
      {"an empty member in between", gzip_members(plain, {4096, 4096})},
      {"trailing bytes", gzip(plain) + "not a gzip member\n"},
      {"two members and a trailing 0x1f", gzip_members(plain, {size / 3}) + "\x1f"},
      {"trailing zeros", gzip(plain) + std::string(1000, '\0')},
      {"a named member", gzip(plain, "bold.nii")},
      {"no compression at all", plain},
  };
  for (const auto& [what, bytes] : same) {
    TempFile file("members.nii.gz");
    write_bytes(file.path(), bytes);
    const std::vector<double> got = all_volumes(file.path());
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0) << what;
    auto regions = region_means(file.path(), atlases, Standardize::None);
    ASSERT_TRUE(regions.ok()) << what << ": " << regions.error().display();
    expect_same_bits(regions->signals, want_regions->signals, what);
    auto whole = read_bold(file.path());
    ASSERT_TRUE(whole.ok()) << what;
    EXPECT_EQ(std::memcmp(whole->data.data(), want.data(), want.size() * sizeof(double)), 0) << what;
  }

  // Damaged: the first of two members alone, a member whose data end early,
  // a byte changed inside the compressed data, a wrong checksum. The volumes
  // before the damage are read; the pass fails with the reader's message.
  const std::string two = gzip_members(plain, {size / 2});
  std::string flipped = gzip(plain);
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string bad_crc = gzip(plain);
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"first member only", gzip(plain.substr(0, size / 2))},
      {"second member cut short", two.substr(0, two.size() - 1000)},
      {"a changed byte", flipped},
      {"a wrong checksum", bad_crc},
      {"a member's start after the first", gzip(plain.substr(0, size / 2)) + "\x1f\x8b garbage"},
  };
  for (const auto& [what, bytes] : damaged) {
    TempFile file("damaged.nii.gz");
    write_bytes(file.path(), bytes);
    auto regions = region_means(file.path(), atlases, Standardize::None);
    ASSERT_FALSE(regions.ok()) << what;
    EXPECT_EQ(regions.error().display(), file.path().string() + ": cannot read the NIfTI-1 image data") << what;
    EXPECT_EQ(read_bold(file.path()).error().display(), file.path().string() + ": cannot read the NIfTI-1 image data")
        << what;
  }
}

}  // namespace
