/*
 * Tests the NIfTI-1 readers against fixture files and a JSON reference of expected values. The
 * tests cover affines, repetition time, scaling, labels and parcellation means. PatchedCopy gives
 * each case a temporary copy of a fixture with chosen header bytes overwritten, and the file is
 * removed on destruction. Hostile and truncated files must produce the reader's failure message,
 * prefixed with the path, from read_bold, read_labels and BoldVolumes alike, never an exception.
 */
#include "adapters/nifti/nifti.hpp"

#include <gtest/gtest.h>

#include "../dataset/reference.hpp"
#include "file_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "methods/parcellate/parcellate.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane_nifti::read_bold;
using quorvane_nifti::read_labels;
using quorvane_parcellate::Standardize;

const fs::path kData = quorvane_test::kFixtures;
using quorvane_test::bytes_of;
using quorvane_test::gzip;
using quorvane_test::image_bytes;
using quorvane_test::reference;
using quorvane_test::write_bytes;

// Compares a 4x4 affine with a nested JSON array, element by element, within tol. A failure
// reports its row and column.
void expect_affine(const quorvane_base::Matrix& a, const nlohmann::json& want, double tol) {
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), want[r][c].get<double>(), tol) << r << "," << c;
}

// A copy of an uncompressed fixture with some header bytes replaced.
class PatchedCopy {
 public:
  // The random number in the name keeps concurrent or repeated cases from sharing a file.
  // copy_file throws if the target already exists.
  PatchedCopy(const std::string& fixture, const std::string& name) {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("quorvane_nifti_" + std::to_string(rd()) + "_" + name);
    fs::copy_file(kData / fixture, path_);
  }
  ~PatchedCopy() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the file is already gone.
    fs::remove(path_, ec);
  }
  template <class T>
  PatchedCopy& set(std::streamoff offset, T value) {
    // The value's raw bytes are written in host order at the offset, in place, without truncating.
    // Returning *this lets calls chain.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// NIfTI-1 header offsets.
constexpr std::streamoff kPixdim = 76, kSclSlope = 112, kXyztUnits = 123, kSformCode = 254;

TEST(NiftiRead, BoldWithSformAndSecondsGivesAffineTrAndData) {
  auto run = read_bold(kData / "bold_sform.nii");
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->data.shape(), (quorvane_base::Array4::Shape{6, 5, 4, 12}));
  expect_affine(run->affine, reference()["sform/affine"], 0.0);
  ASSERT_TRUE(run->repetition_time_s.has_value());
  EXPECT_EQ(*run->repetition_time_s, 2.0);
  const auto& first = reference()["sform/first_voxel"];
  for (std::size_t t = 0; t < 12; ++t) EXPECT_EQ(run->data(0, 0, 0, t), first[t].get<double>());
}

TEST(NiftiRead, GzipScaledQformRunInMilliseconds) {
  auto run = read_bold(kData / "bold_scaled.nii.gz");
  ASSERT_TRUE(run.ok()) << run.error().display();
  expect_affine(run->affine, reference()["scaled/affine"], 1e-9);
  ASSERT_TRUE(run->repetition_time_s.has_value());
  EXPECT_DOUBLE_EQ(*run->repetition_time_s, 1.5);
  const auto& first = reference()["scaled/first_voxel"];
  for (std::size_t t = 0; t < 12; ++t) EXPECT_EQ(run->data(0, 0, 0, t), first[t].get<double>());
}

TEST(NiftiRead, RepetitionTimeFromUnitsAndPixdim) {
  struct Case {
    std::uint8_t units;
    float dt;
    std::optional<double> want;
  };
  // The NIfTI-1 units byte holds the time unit in bits 3 to 5 and space in the low bits. 18 is
  // milliseconds plus millimetres, so 2000 gives 2.0 s. 10 is seconds and 24 is microseconds, so
  // 4e6 gives 4.0 s. 2 has no time unit and 34 marks Hz, and both give no TR, as does a zero or
  // negative step.
  const Case cases[] = {{18, 2000.0f, 2.0}, {10, 2.0f, 2.0}, {2, 2.0f, std::nullopt}, {10, 0.0f, std::nullopt},
                        {10, -1.0f, std::nullopt}, {24, 4.0e6f, 4.0}, {34, 2.0f, std::nullopt}};
  for (const Case& c : cases) {
    PatchedCopy copy("bold_sform.nii", "tr.nii");
    // pixdim[4], 16 bytes past pixdim[0], is the time step between volumes.
    copy.set(kXyztUnits, c.units).set(kPixdim + 16, c.dt);
    auto run = read_bold(copy.path());
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_EQ(run->repetition_time_s, c.want) << int(c.units) << " " << c.dt;
  }
}

TEST(NiftiRead, QuaternionFallbackAndFlip) {
  PatchedCopy copy("bold_sform.nii", "q.nii");
  // With sform_code 0 the affine must come from the quaternion fields, which are zeroed here to
  // mean identity rotation and no offset.
  copy.set(kSformCode, std::int16_t{0});
  for (int q = 0; q < 6; ++q) copy.set(256 + 4 * q, 0.0f);  // quatern_b..d, qoffset_x..z
  // pixdim[0] is qfac. A value of 0 is taken as 1, as the expected diagonal 2, 3, 4 shows.
  copy.set(kPixdim, 0.0f).set(kPixdim + 4, 2.0f).set(kPixdim + 8, 3.0f).set(kPixdim + 12, 4.0f);
  auto run = read_bold(copy.path());
  ASSERT_TRUE(run.ok());
  const double want[4][4] = {{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(run->affine(r, c), want[r][c]);
  // A qfac of -1 flips the third axis, so only element (2,2) changes sign, to -4.
  copy.set(kPixdim, -1.0f);
  EXPECT_EQ(read_bold(copy.path())->affine(2, 2), -4.0);
}

TEST(NiftiRead, LabelsPlainGzipAndSingletonFourthAxisAgree) {
  auto gz = read_labels(kData / "atlas.nii.gz");
  auto four = read_labels(kData / "atlas_4d.nii");
  ASSERT_TRUE(gz.ok()) << gz.error().display();
  ASSERT_TRUE(four.ok()) << four.error().display();
  // The gzip 3D atlas and the 4D atlas with a singleton fourth axis must give identical labels.
  EXPECT_EQ(gz->labels, four->labels);
  expect_affine(gz->affine, reference()["atlas/affine"], 0.0);
  const auto& want = reference()["atlas/labels_column_major"];
  std::size_t n = 0;
  // The reference lists labels column-major, so i varies fastest over the 5x5x4 grid, and n runs
  // from 0 to 99.
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t j = 0; j < 5; ++j)
      for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(gz->labels(i, j, k), want[n++].get<int>());
}

TEST(NiftiRead, FailuresNameTheFile) {
  const fs::path missing = kData / "absent.nii";
  // Every failure's display starts with the path. A missing file reports the system's message, and
  // a wrong number of axes is named per reader.
  EXPECT_EQ(read_bold(missing).error().display(), missing.string() + ": No such file or directory");
  EXPECT_EQ(read_bold(kData / "atlas.nii.gz").error().display(),
            (kData / "atlas.nii.gz").string() + ": a BOLD run must be 4D (x, y, z, time)");
  EXPECT_EQ(read_labels(kData / "bold_sform.nii").error().display(),
            (kData / "bold_sform.nii").string() + ": a label atlas must be 3D");
  PatchedCopy half("atlas_small.nii", "half.nii");
  // scl_slope 0.5 with intercept 0 turns integer labels into halves, so the atlas is refused.
  half.set(kSclSlope, 0.5f).set(kSclSlope + 4, 0.0f);
  EXPECT_EQ(read_labels(half.path()).error().display(), half.path().string() + ": label values must be whole numbers");
  PatchedCopy neg("atlas_small.nii", "neg.nii");
  neg.set(kSclSlope, -3.0f).set(kSclSlope + 4, 0.0f);
  auto negative = read_labels(neg.path());
  ASSERT_TRUE(negative.ok());
  // A whole negative slope is allowed. The first label being -3 with intercept 0 means the stored
  // value there is 1.
  EXPECT_EQ(negative->labels(0, 0, 0), -3);
}

TEST(NiftiRead, FileShorterThanItsHeaderIsRefusedBeforeAllocating) {
  // A header claiming 32767^4 voxels (about 4 EB of data) on a file of a few
  // kilobytes: refused from the file size, not by attempting the allocation.
  constexpr std::streamoff kDim = 40;
  PatchedCopy huge("bold_sform.nii", "huge.nii");
  // dim[1] to dim[4] sit at 40 + 2d. Setting them to 32767 claims a volume the short file cannot
  // hold.
  for (int d = 1; d <= 4; ++d) huge.set<std::int16_t>(kDim + 2 * d, 32767);
  EXPECT_EQ(read_bold(huge.path()).error().display(), huge.path().string() + ": cannot read the NIfTI-1 image data");
  // One byte missing at the end.
  PatchedCopy cut("bold_sform.nii", "cut.nii");
  // Dropping only the last byte must still be caught, by both readers.
  fs::resize_file(cut.path(), fs::file_size(cut.path()) - 1);
  EXPECT_EQ(read_bold(cut.path()).error().display(), cut.path().string() + ": cannot read the NIfTI-1 image data");
  EXPECT_EQ(read_labels(cut.path()).error().display(), cut.path().string() + ": cannot read the NIfTI-1 image data");
}

TEST(NiftiRead, NanSlopeMeansNoScaling) {
  PatchedCopy copy("bold_sform.nii", "nan.nii");
  // A NaN slope and intercept mean no scaling, so the first voxel equals the stored reference
  // value.
  copy.set(kSclSlope, std::nanf("")).set(kSclSlope + 4, std::nanf(""));
  auto run = read_bold(copy.path());
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->data(0, 0, 0, 0), reference()["sform/first_voxel"][0].get<double>());
}

// A caller's work on an atlas counts with its labels against memory: an atlas
// whose work cannot fit (or cannot be counted) is refused before its data are
// read, naming the file; an image refused for its axes anyway says so.
TEST(NiftiRead, LabelWorkThatCannotFitRefusesTheAtlas) {
  const fs::path atlas = kData / "atlas_small.nii";
  const auto whole = read_labels(atlas);
  ASSERT_TRUE(whole.ok());
  std::ostringstream shape;
  // The expected message is built from the dimensions of the unconstrained read, so it holds for
  // any size of fixture.
  shape << atlas.string() << ": image of shape [" << whole->labels.dim(0) << ", " << whole->labels.dim(1) << ", "
        << whole->labels.dim(2) << "] does not fit in memory";
  const std::string too_large = shape.str();
  using Work = quorvane_nifti::LabelWork;
  struct Case {
    std::string name;
    fs::path path;
    Work work;
    std::string want;  // empty: read as without work
  };
  // The work callback takes two sizes and returns the extra bytes needed, or nothing if that
  // cannot be counted. Both nothing and SIZE_MAX / 2 refuse the atlas, while 0 must read exactly
  // as without a callback. The axis check on a 4D file comes before the work check.
  const std::vector<Case> cases = {
      {"uncountable", atlas, [](std::size_t, std::size_t) { return std::optional<std::size_t>(); }, too_large},
      {"beyond memory", atlas, [](std::size_t, std::size_t) { return std::optional<std::size_t>(SIZE_MAX / 2); },
       too_large},
      {"none", atlas, [](std::size_t, std::size_t) { return std::optional<std::size_t>(0); }, ""},
      {"4D image", kData / "bold_sform.nii",
       [](std::size_t, std::size_t) { return std::optional<std::size_t>(SIZE_MAX / 2); },
       (kData / "bold_sform.nii").string() + ": a label atlas must be 3D"},
  };
  for (const Case& c : cases) {
    auto got = read_labels(c.path, c.work);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_TRUE(std::ranges::equal(got->labels.storage(), whole->labels.storage())) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().display(), c.want) << c.name;
    }
  }
}

// Hostile headers, plain and gzip-compressed: dimensions whose voxel count
// overflows (the big-endian seven-dimensional one came from fuzzing), a
// single-file image whose data would start inside the header or beyond its
// end, and the magic of a later NIfTI version on a header that looks
// byte-swapped (which the library would swap past the end of its buffer).
// Each is the reader's failure for a run, an atlas and the volume-by-volume
// reader, never an exception or a crash.
TEST(NiftiRead, HostileHeadersGiveTheReadersFailure) {
  const std::string data = "cannot read the NIfTI-1 image data";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // Five-, six- and seven-dimensional headers with every dimension at 32767, followed by only 64
  // data bytes.
  for (std::size_t n = 5; n <= 7; ++n) {
    cases.push_back({"dims" + std::to_string(n), image_bytes(std::vector<std::int16_t>(n, 32767), false, 64), data});
  }
  cases.push_back({"big_endian_7d", image_bytes(std::vector<std::int16_t>(7, 32767), true, 64), data});
  cases.push_back({"big_endian_7d_mixed", image_bytes({2, 3, 32767, 32767, 32767, 32767, 32767}, true, 64), data});
  const std::string fixture = bytes_of(kData / "bold_sform.nii");
  // Offsets inside the header, and far beyond the end of the file (which
  // the library would clamp to the end of the header, every value shifted).
  for (float offset : {0.0f, 348.0f, 351.0f, 3e9f, 1e30f}) {
    std::string b = fixture;
    std::memcpy(b.data() + 108, &offset, sizeof offset);
    // Names come from the running case count, so these five are vox_offset5 to vox_offset9.
    cases.push_back({"vox_offset" + std::to_string(cases.size()), b, data});
  }
  for (const char* magic : {"n+2", "ni2", "n+9"}) {
    std::string b = fixture;
    std::memcpy(b.data() + 344, magic, 4);
    // Swapping the bytes of dim[0] makes the header look byte-swapped alongside a later version's
    // magic.
    std::swap(b[40], b[41]);  // dim[0] in the other byte order
    cases.push_back({magic, b, "not a readable NIfTI-1 image"});
  }
  for (const Case& c : cases) {
    for (bool compressed : {false, true}) {
      // PatchedCopy is used here only for a temporary path and its removal. write_bytes then
      // replaces the whole copied fixture with the case's bytes.
      PatchedCopy file("bold_sform.nii", c.name + (compressed ? ".nii.gz" : ".nii"));
      write_bytes(file.path(), compressed ? gzip(c.bytes) : c.bytes);
      const std::string want = file.path().string() + ": " + c.message;
      auto run = read_bold(file.path());
      ASSERT_FALSE(run.ok()) << c.name;
      EXPECT_EQ(run.error().display(), want);
      auto atlas = read_labels(file.path());
      ASSERT_FALSE(atlas.ok()) << c.name;
      EXPECT_EQ(atlas.error().display(), want);
      auto volumes = quorvane_nifti::BoldVolumes::open(file.path());
      ASSERT_FALSE(volumes.ok()) << c.name;
      EXPECT_EQ(volumes.error().display(), want);
    }
  }
}

// Parcellation of the fixtures against numpy's means over the same voxel mapping.
TEST(NiftiParcellation, MatchesIndependentReference) {
  // Two runs times two atlases times two modes give eight reference entries, keyed
  // "run/atlas/mode". Each run has 12 time points.
  for (const std::string run_name : {"sform", "scaled"}) {
    auto run = read_bold(kData / (run_name == "sform" ? "bold_sform.nii" : "bold_scaled.nii.gz"));
    ASSERT_TRUE(run.ok());
    for (const std::string atlas_file : {"atlas.nii.gz", "atlas_small.nii"}) {
      auto atlas = read_labels(kData / atlas_file);
      ASSERT_TRUE(atlas.ok());
      for (auto [mode, key] : {std::pair{Standardize::None, "none"}, std::pair{Standardize::ZscoreSample, "zscore_sample"}}) {
        const auto& ref = reference()[run_name + "/" + atlas_file + "/" + key];
        auto p = quorvane_parcellate::parcellate(run->data, run->affine, atlas->labels, atlas->affine, mode);
        ASSERT_TRUE(p.ok());
        // Labels must match exactly, in order, before rows are compared. Signals must agree within
        // 1e-10.
        ASSERT_EQ(p->labels, ref["labels"].get<std::vector<std::int32_t>>());
        for (std::size_t r = 0; r < p->labels.size(); ++r)
          for (std::size_t t = 0; t < 12; ++t)
            EXPECT_NEAR(p->signals(r, t), ref["signals"][r][t].get<double>(), 1e-10)
                << run_name << " " << atlas_file << " " << key << " row " << r << " t " << t;
      }
    }
  }
}

}  // namespace
