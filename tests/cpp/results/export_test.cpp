// The HDF5 export: files, root attributes, groups by step and output, and
// how a failing recording ends the export. The datasets' values are read
// back with h5py in tests/python/test_export.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../files/temp_folder.hpp"
#include "adapters/hdf5/h5.hpp"
#include "adapters/results/export.hpp"
#include "export_sample.hpp"
#include "open_results.hpp"

namespace fs = std::filesystem;
namespace pl = quorvane_pipeline;
using namespace quorvane_results;
using quorvane_hdf5::Id;
using quorvane_test::open_dir;
using quorvane_test::TempFolder;

namespace {


// Reads the file as raw bytes, so the HDF5 signature and NUL padding survive the comparison.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads a fixed-length text attribute into a buffer of the type's byte size. "<absent>" stands for
// an attribute that cannot be opened, so tests assert absence with the same equality check.
std::string text_attribute(hid_t object, const char* name) {
  Id attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  if (!attr.valid()) return "<absent>";
  Id type(H5Aget_type(attr.get()), H5Tclose);
  std::string value(H5Tget_size(type.get()), '\0');
  H5Aread(attr.get(), type.get(), value.data());
  return value;
}

// The names of a group's members, in the order they were written.
std::vector<std::string> members(hid_t group) {
  // Lists the members by creation order, which works only on groups written with creation order
  // tracked. Names longer than 255 bytes would be cut short by the buffer.
  H5G_info_t info;
  H5Gget_info(group, &info);
  std::vector<std::string> names;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char name[256] = {};
    H5Lget_name_by_idx(group, ".", H5_INDEX_CRT_ORDER, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
    names.emplace_back(name);
  }
  return names;
}

// Builds a minimal run record for pipeline "p": one step with the given id, whose single output
// "value" points at key. Whether that recording exports then depends only on the store holding
// key.
pl::RunManifest one_output_record(const std::string& id, const pl::ArtifactKey& key) {
  pl::RunManifest m;
  m.pipeline = "p";
  m.quorvane_version = "0.2.0";
  pl::StepRecord step;
  step.id = id;
  step.op = "fixture";
  step.op_version = "0.2.0";
  step.outputs = {{"value", key}};
  m.steps = {step};
  return m;
}

}  // namespace

// A pipeline with no run records exports no files, yet it still succeeds and creates the nested
// target folder.
TEST(Export, PipelineWithoutRunsWritesNothingButTheTargetFolder) {
  TempFolder tmp;
  auto dir = open_dir(tmp / "results");
  auto written = dir.export_hdf5("missing", tmp / "out/deep");
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_TRUE(written->empty());
  EXPECT_TRUE(fs::is_directory(tmp / "out/deep"));
}

TEST(Export, OneFilePerRecordingWithTheRunRecordAndAGroupPerStepAndOutput) {
  TempFolder tmp;
  auto dir = open_dir(tmp / "results");
  const auto manifest = quorvane_test::export_sample(dir);
  auto written = dir.export_hdf5("kinds", tmp / "out");
  ASSERT_TRUE(written.ok()) << written.error().display();
  // The file is named after the recording, and that single file is all the export returns.
  ASSERT_EQ(*written, std::vector<fs::path>{tmp / "out/sub-01.h5"});

  quorvane_hdf5::ErrorCapture quiet;
  Id file(H5Fopen((tmp / "out/sub-01.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  ASSERT_TRUE(file.valid());
  Id root(H5Gopen2(file.get(), "/", H5P_DEFAULT), H5Gclose);
  EXPECT_EQ(text_attribute(root.get(), "recording"), "sub-01");
  EXPECT_EQ(text_attribute(root.get(), "pipeline"), "kinds");
  // The run record is longer than 64 KiB: kept whole in dense storage.
  EXPECT_GT(manifest.to_json().size(), 65536u);
  EXPECT_EQ(text_attribute(root.get(), "manifest"), manifest.to_json());

  std::vector<std::string> steps;
  for (const auto& step : manifest.steps) steps.push_back(step.id);
  // The root's members are the step groups, in the order the run record lists its steps, read back
  // by creation order.
  EXPECT_EQ(members(root.get()), steps);
  for (const auto& step : manifest.steps) {
    Id group(H5Gopen2(root.get(), step.id.c_str(), H5P_DEFAULT), H5Gclose);
    ASSERT_TRUE(group.valid()) << step.id;
    // A step that was not stored still gets its group, left empty.
    if (!step.stored) {
      EXPECT_TRUE(members(group.get()).empty());  // nothing was kept
      continue;
    }
    Id output(H5Gopen2(group.get(), "value", H5P_DEFAULT), H5Gclose);
    ASSERT_TRUE(output.valid()) << step.id;
    const std::string kind = text_attribute(output.get(), "kind");
    // Epochs cut from a decomposition keep it as a "source" subgroup with its own kind, and they
    // carry "resolvable". The fixed-window epochs carry the dropped_* datasets instead.
    if (step.id == "epochs_of_modes") {
      EXPECT_EQ(kind, "epochs");
      Id source(H5Gopen2(output.get(), "source", H5P_DEFAULT), H5Gclose);
      EXPECT_EQ(text_attribute(source.get(), "kind"), "decomposition");
      EXPECT_EQ(text_attribute(output.get(), "window"), "duration");
      EXPECT_EQ(members(output.get()),
                (std::vector<std::string>{"source", "start_sample", "end_sample", "event_onset_s", "epoch_labels",
                                          "resolvable"}));
    } else if (step.id == "epochs") {
      EXPECT_EQ(kind, "epochs");
      EXPECT_EQ(text_attribute(output.get(), "window"), "fixed [-0.02, 0.03) s");
      EXPECT_EQ(members(output.get()),
                (std::vector<std::string>{"source", "start_sample", "end_sample", "event_onset_s", "epoch_labels",
                                          "dropped_onset_s", "dropped_labels", "dropped_reasons"}));
    } else if (step.id == "channels") {
      EXPECT_EQ(kind, "channels");
      EXPECT_EQ(members(output.get()),
                (std::vector<std::string>{"regions", "hemispheres", "tag_a", "tag_net", "tag_z", "labels"}));
    } else if (step.id == "bare_map") {
      EXPECT_EQ(kind, "time_frequency");
      EXPECT_EQ(members(output.get()), (std::vector<std::string>{"power", "frequencies_hz", "times_s", "labels"}));
      // A time-frequency map with no sampling rate leaves the attribute out rather than writing a
      // placeholder.
      EXPECT_EQ(text_attribute(output.get(), "sampling_rate_hz"), "<absent>");
    } else if (step.id == "no_events") {
      EXPECT_EQ(kind, "events");
    } else if (step.id != "labels") {
      EXPECT_EQ(kind, step.id);
    }
  }
}

TEST(Export, ReplacesAnEarlierFileAndKeepsItWhenARecordingFails) {
  TempFolder tmp;
  auto dir = open_dir(tmp / "results");
  const auto key = pl::ArtifactKey::from_bytes("kept");
  // Only key "kept" is stored, so recording a's single output can be exported.
  ASSERT_TRUE(dir.store().put(key, pl::Artifact::make(quorvane_test::sample_series())).ok());
  ASSERT_TRUE(dir.save_run("p", "a", one_output_record("s", key)).ok());
  fs::create_directories(tmp / "out");
  std::ofstream(tmp / "out/a.h5") << "old";
  ASSERT_TRUE(dir.export_hdf5("p", tmp / "out").ok());
  const std::string exported = read_all(tmp / "out/a.h5");
  // The first eight bytes must be the HDF5 file signature, which shows that the "old" text
  // placeholder was replaced by a real HDF5 file.
  EXPECT_EQ(exported.substr(0, 8), "\x89HDF\r\n\x1a\n");

  // Now the store lacks the output of a second recording, listed after "a".
  ASSERT_TRUE(dir.save_run("p", "b", one_output_record("s", pl::ArtifactKey::from_bytes("lost"))).ok());
  std::ofstream(tmp / "out/b.h5") << "old";
  // Recording b's key "lost" was never put in the store, so this export stops with MissingOutput.
  auto written = dir.export_hdf5("p", tmp / "out");
  ASSERT_FALSE(written.ok());
  ASSERT_TRUE(written.error().get_if<ResultsError::MissingOutput>());
  EXPECT_EQ(written.error().display(), "no output \"s.value\"; outputs are []");
  // The failed recording's earlier file keeps its old bytes, and a.h5 stays byte for byte the file
  // of the first export.
  EXPECT_EQ(read_all(tmp / "out/b.h5"), "old");
  EXPECT_EQ(read_all(tmp / "out/a.h5"), exported);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp / "out")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.h5", "b.h5"}));  // no temporary file stays behind
}

// The record file "x y.json" lists as recording "x y". Its id sanitises to "x_y", so no record is
// found and the export stops with MissingRun instead of skipping it.
TEST(Export, AForeignRecordNameStopsWithMissingRun) {
  TempFolder tmp;
  auto dir = open_dir(tmp / "results");
  fs::create_directories(dir.runs_dir("p"));
  std::ofstream(dir.runs_dir("p") / "x y.json") << "{}";
  auto written = dir.export_hdf5("p", tmp / "out");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().display(), "no run for recording \"x y\" of pipeline \"p\"");
}

// The target lies under a regular file, so it cannot be created. The Io error names the target
// folder itself, not the file in the way.
TEST(Export, ATargetThatCannotBeCreatedIsAnIoErrorNamingIt) {
  TempFolder tmp;
  auto dir = open_dir(tmp / "results");
  std::ofstream(tmp / "file") << "x";
  auto written = dir.export_hdf5("p", tmp / "file/out");
  ASSERT_FALSE(written.ok());
  const auto* io = written.error().get_if<ResultsError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, (tmp / "file/out").string());
}

TEST(Export, TextDatasetsAreNullPaddedToTheLongestByteLength) {
  TempFolder tmp;
  quorvane_hdf5::ErrorCapture quiet;
  Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  // Uses the in-memory core driver, growing in 64 KiB steps with no backing store, so the file
  // named below is never written to disk.
  H5Pset_fapl_core(fapl.get(), 1 << 16, 0);
  Id file(H5Fcreate("strings-test.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
  const std::vector<std::string> texts = {"a", "longer", "\xc3\xa9"};
  ASSERT_TRUE(hdf5_export::strings(file.get(), "t", texts).ok());
  ASSERT_TRUE(hdf5_export::strings(file.get(), "empty", std::vector<std::string>{}).ok());
  // Each tuple holds a dataset name, its expected element size in bytes and its element count.
  // "longer" sets the size to 6. The empty list still gets size 1, because an HDF5 string type
  // cannot have size zero, and it has zero elements.
  for (const auto& [name, size, count] : {std::tuple{"t", 6u, 3u}, std::tuple{"empty", 1u, 0u}}) {
    Id set(H5Dopen2(file.get(), name, H5P_DEFAULT), H5Dclose);
    Id type(H5Dget_type(set.get()), H5Tclose);
    EXPECT_EQ(H5Tget_size(type.get()), size);
    EXPECT_EQ(H5Tget_strpad(type.get()), H5T_STR_NULLPAD);
    EXPECT_EQ(H5Tget_cset(type.get()), H5T_CSET_UTF8);
    Id space(H5Dget_space(set.get()), H5Sclose);
    EXPECT_EQ(H5Sget_simple_extent_npoints(space.get()), static_cast<hssize_t>(count));
    if (count == 3) {
      // Three elements of 6 bytes make 18 bytes. The '?' fill shows whether every byte was
      // overwritten.
      std::string bytes(18, '?');
      H5Dread(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
      // "a" is followed by five NULs, "longer" fills its 6 bytes, and the two-byte character is
      // followed by four NULs: padding is counted in bytes, not characters.
      EXPECT_EQ(bytes, std::string("a\0\0\0\0\0longer\xc3\xa9\0\0\0\0", 18));
    }
  }
}
