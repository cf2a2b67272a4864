// The results folder: layout, listings, run records, saved outputs.
#include "adapters/results/results_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../files/temp_folder.hpp"
#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"
#include "open_results.hpp"
#include "test_source.hpp"

namespace fs = std::filesystem;
namespace pl = quorvane_pipeline;
using namespace quorvane_results;
using quorvane_test::names_in;
using quorvane_test::open_dir;
using quorvane_test::TempFolder;

namespace {


// Creates the parent folders first, so any nested path can be written in one call.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The key comes from fixed seed text, so the same seed gives the same key in records and in the
// store.
pl::ArtifactKey key(const std::string& seed) { return pl::ArtifactKey::from_bytes(seed); }

// A record of two steps: "emd" with the outputs "modes" and "residue"
// (stored), and "band" with one output "signal", stored as given.
pl::RunManifest two_step_record(bool band_stored) {
  pl::RunManifest m;
  m.pipeline = "p";
  m.quorvane_version = "0.2.0";
  m.inputs = {{"bold", key("bold")}};
  pl::StepRecord emd;
  emd.id = "emd";
  emd.op = "emd";
  emd.op_version = "0.2.0";
  emd.inputs = {{"signal", key("bold")}};
  emd.outputs = {{"modes", key("modes")}, {"residue", key("residue")}};
  pl::StepRecord band;
  band.id = "band";
  band.op = "reconstruct";
  band.op_version = "0.2.0";
  band.inputs = {{"modes", key("modes")}};
  band.outputs = {{"signal", key("signal")}};
  band.stored = band_stored;
  m.steps = {emd, band};
  return m;
}


}  // namespace

// Opening a new folder creates only the store and its zarr.json. runs_dir just computes a path,
// sanitising "a/b" to "a_b", and creates nothing.
TEST(ResultsDir, OpenCreatesOnlyTheStore) {
  TempFolder tmp;
  auto dir = open_dir(tmp / "new/results");
  EXPECT_EQ(names_in(tmp / "new/results"), std::vector<std::string>{"store"});
  EXPECT_EQ(names_in(tmp / "new/results/store"), std::vector<std::string>{"zarr.json"});
  EXPECT_TRUE(dir.pipelines().empty());
  EXPECT_EQ(dir.runs_dir("a/b"), tmp / "new/results/runs/a_b");
}

// A regular file where the folder should be makes the store fail, and this is reported as a Store
// error.
TEST(ResultsDir, OpenFailsWhereTheStoreCannotBe) {
  TempFolder tmp;
  write_text(tmp / "file", "x");
  auto dir = ResultsDir::open(tmp / "file");
  ASSERT_FALSE(dir.ok());
  ASSERT_TRUE(dir.error().get_if<ResultsError::Store>());
  EXPECT_EQ(dir.error().display().rfind("artifact store failed: ", 0), 0u);
}

TEST(ResultsDir, Listings) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  EXPECT_TRUE(dir.recordings("p").empty());
  // Of these files only b.json and a.json are run records. notes.txt, the empty stem ".json", the
  // temporary file and the summaries folder are skipped, and the regular file runs/file is not a
  // pipeline.
  for (const char* f : {"runs/p/b.json", "runs/p/a.json", "runs/p/notes.txt", "runs/p/.json",
                        "runs/p/.b.json.1-0-0.tmp", "runs/p/summaries/all.json", "runs/file"}) {
    write_text(tmp / f, "{}");
  }
  fs::create_directories(tmp / "runs/q");
  fs::create_directories(tmp / "runs/p/folder.json");
  // A symlink to a pipeline folder lists as a pipeline, and the folder named folder.json lists as
  // recording "folder".
  fs::create_directory_symlink(tmp / "runs/q", tmp / "runs/link");
  EXPECT_EQ(dir.pipelines(), (std::vector<std::string>{"link", "p", "q"}));
  EXPECT_EQ(dir.recordings("p"), (std::vector<std::string>{"a", "b", "folder"}));
  write_text(tmp / "runs/r/a.json", "{}");
  write_text(tmp / "runs/r/a-b.json", "{}");
  write_text(tmp / "runs/r/a_b.json", "{}");
  // Ids are sorted by file name. '-' comes before '.', which comes before '_', so "a-b.json" sorts
  // before "a.json", which sorts before "a_b.json".
  EXPECT_EQ(dir.recordings("r"), (std::vector<std::string>{"a-b", "a", "a_b"}));  // by file name
}

TEST(ResultsDir, RunRecordsRoundTripUnderTheirSanitisedNames) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  const auto record = two_step_record(true);
  // "my pipeline" and "rec 1" are stored under their sanitised names, and the file holds exactly
  // the record's to_json.
  ASSERT_TRUE(dir.save_run("my pipeline", "rec 1", record).ok());
  EXPECT_EQ(names_in(tmp / "runs/my_pipeline"), std::vector<std::string>{"rec_1.json"});
  EXPECT_EQ(*quorvane_files::read_file(tmp / "runs/my_pipeline/rec_1.json"), record.to_json());
  // The raw id and the sanitised id both find the same record.
  for (const char* id : {"rec 1", "rec_1"}) {
    auto back = dir.manifest("my pipeline", id);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, record);
  }
  ASSERT_TRUE(dir.save_run("my pipeline", "rec 1", two_step_record(false)).ok());  // replaced whole
  EXPECT_EQ(*dir.manifest("my pipeline", "rec_1"), two_step_record(false));
  EXPECT_EQ(names_in(tmp / "runs/my_pipeline"), std::vector<std::string>{"rec_1.json"});
}

TEST(ResultsDir, MissingAndDamagedRunRecords) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  auto missing = dir.manifest("p q", "rec 1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "no run for recording \"rec 1\" of pipeline \"p q\"");
  // A record that is not valid UTF-8 counts as no run at all, and so does a folder with a record's
  // name.
  write_text(tmp / "runs/p/bad.json", "\xFF");
  EXPECT_TRUE(dir.manifest("p", "bad").error().get_if<ResultsError::MissingRun>());
  fs::create_directories(tmp / "runs/p/folder.json");
  EXPECT_TRUE(dir.manifest("p", "folder").error().get_if<ResultsError::MissingRun>());

  pl::Json doc = pl::Json::parse(two_step_record(true).to_json());
  doc["extra"] = 1;
  doc["steps"][0]["extra"] = true;
  // Unknown fields are ignored, and a missing "stored" reads as true.
  doc["steps"][1].erase("stored");
  write_text(tmp / "runs/p/lenient.json", doc.dump());
  auto lenient = dir.manifest("p", "lenient");
  ASSERT_TRUE(lenient.ok()) << lenient.error().display();
  EXPECT_TRUE(lenient->steps[1].stored);
  // Without "cached" the record is refused, as an Io error whose message starts with the record's
  // path.
  doc["steps"][1].erase("cached");
  write_text(tmp / "runs/p/strict.json", doc.dump());
  auto strict = dir.manifest("p", "strict");
  ASSERT_FALSE(strict.ok());
  ASSERT_TRUE(strict.error().get_if<ResultsError::Io>());
  EXPECT_EQ(strict.error().display().rfind(quorvane_files::path_text(tmp / "runs/p/strict.json") + ": ", 0), 0u);
}

TEST(ResultsDir, OutputsByReference) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  // In this record band is not stored. modes is in the store and residue is not. signal is present
  // but must still be refused, because the record says it was not kept.
  ASSERT_TRUE(dir.save_run("p", "r", two_step_record(false)).ok());
  const auto modes = quorvane_test::SineSource(1).load("rec-00").value().at("bold");
  ASSERT_TRUE(dir.store().put(key("modes"), modes).ok());
  ASSERT_TRUE(dir.store().put(key("signal"), modes).ok());  // present, but the record says not stored
  // Every "no output" message ends with all of the record's references in sorted order, so band
  // comes before emd even though emd runs first.
  const std::string all = "[\"band.signal\", \"emd.modes\", \"emd.residue\"]";
  // A bare step name is refused as ambiguous for "emd", which has two outputs, and as not stored
  // for "band". A prefix such as "em" matches nothing.
  const struct {
    const char* reference;
    const char* message;  // empty: found
  } cases[] = {
      {"emd.modes", ""},
      {"emd", "no output \"emd\"; outputs are " },
      {"emd.residue", "no output \"emd.residue\"; outputs are "},  // kept but not in the store
      {"nothing", "no output \"nothing\"; outputs are "},
      {"em", "no output \"em\"; outputs are "},
      {"band", "step \"band\" has keep = false, so its output \"band\" was not stored"},
      {"band.signal", "step \"band\" has keep = false, so its output \"band.signal\" was not stored"},
  };
  for (const auto& c : cases) {
    auto out = dir.output("p", "r", c.reference);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(out.ok()) << c.reference << ": " << out.error().display();
      // Checks that the loaded artifact is a Series. A null pointer falls back to Channels, so the
      // check fails instead of crashing.
      EXPECT_EQ(*out ? (*out)->kind() : pl::ArtifactKind::Channels, pl::ArtifactKind::Series);
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.reference;
    std::string expected = c.message;
    if (expected.rfind("no output", 0) == 0) expected += all;
    EXPECT_EQ(out.error().display(), expected);
  }
  // A recording with no record reports the missing run before any output is looked up.
  EXPECT_EQ(dir.output("p", "other", "emd.modes").error().display(),
            "no run for recording \"other\" of pipeline \"p\"");
}

TEST(ResultsDir, KeysFromRecordsAreCheckedBeforeTheyBecomePaths) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  auto record = two_step_record(true);
  // A key read from a record is checked before it becomes a store path. "../../../outside" is
  // refused in a message that names the record file and the output.
  record.steps[0].outputs.insert_or_assign("modes", pl::ArtifactKey::from_text("../../../outside"));
  ASSERT_TRUE(dir.save_run("p", "r", record).ok());
  auto out = dir.output("p", "r", "emd.modes");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), quorvane_files::path_text(tmp / "runs/p/r.json") +
                                       ": output \"emd.modes\" has the invalid artifact key \"../../../outside\"");
}

TEST(ResultsDir, PipelineNamesWithoutAFolderNameAreRefused) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  quorvane_test::SineSource source(2);
  // Each of "", "." and ".." is refused the same way by saving, reading, output lookup and summary
  // saving, with the runs folder's path leading the message. recordings simply lists nothing.
  for (const char* name : {"", ".", ".."}) {
    const std::string expected = quorvane_files::path_text(tmp / "runs") + ": pipeline name " +
                                 quorvane_base::debug_text(name) + " does not give a usable folder name";
    EXPECT_EQ(dir.save_run(name, "r", two_step_record(true)).error().display(), expected);
    EXPECT_EQ(dir.manifest(name, "r").error().display(), expected);
    EXPECT_EQ(dir.output(name, "r", "emd").error().display(), expected);
    EXPECT_EQ(dir.save_summary(BatchSummary{name, {}, {}, {}}).error().display(), expected);
    EXPECT_TRUE(dir.recordings(name).empty());
  }
  // ".." sanitises to itself; "/" to "_", which is fine.
  auto batch = dir.run_batch(quorvane_test::emd_band_plan(".."), source, std::nullopt, 1, {});
  ASSERT_FALSE(batch.ok());
  EXPECT_NE(batch.error().display().find("pipeline name \"..\""), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "runs"));
  EXPECT_EQ(names_in(tmp / "store"), std::vector<std::string>{"zarr.json"});  // nothing computed
}
