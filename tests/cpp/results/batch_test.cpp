// Batch runs into a results folder: input check, shards, run records as
// recordings finish, summaries, and reuse of stored steps by a second run.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "../files/temp_folder.hpp"
#include "adapters/files/files.hpp"
#include "adapters/results/results_dir.hpp"
#include "open_results.hpp"
#include "test_source.hpp"

namespace fs = std::filesystem;
namespace pl = quorvane_pipeline;
using namespace quorvane_results;
using quorvane_test::names_in;
using quorvane_test::open_dir;
using quorvane_test::SineSource;
using quorvane_test::TempFolder;

namespace {


// A failed read yields a placeholder that shows up as a text mismatch in the assertion instead of
// stopping the test.
std::string text_of(const fs::path& file) {
  auto text = quorvane_files::read_file(file);
  return text.ok() ? *text : std::string("(unreadable)");
}

// Collects progress calls from the worker threads.
struct Progress {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> calls;
  // The callback captures this, so the Progress object must outlive the batch run; the mutex is
  // there because worker threads call it concurrently.
  pl::batch::Progress callback() {
    return [this](const pl::RecordingRun& run) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(run.recording, run.ok());
    };
  }
};

}  // namespace

TEST(RunBatch, WholeSourceThenRerunFromTheStore) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  // With the third argument set, the source also offers a recording named "broken" whose loading
  // fails, as the summary below shows.
  SineSource source(4, {"ch", "bold"}, true);
  const auto plan = quorvane_test::emd_band_plan();
  Progress progress;
  auto summary = dir.run_batch(plan, source, std::nullopt, 2, progress.callback());
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(summary->pipeline, "emd band");
  EXPECT_EQ(summary->succeeded, (std::vector<std::string>{"rec-00", "rec-01", "rec-02", "rec-03"}));
  EXPECT_EQ(summary->failed, (std::map<std::string, std::string>{{"broken", "loading failed: no such file"}}));
  // Five calls, four successes plus the failed load, so progress is reported for failed recordings
  // too.
  EXPECT_EQ(progress.calls.size(), 5u);
  // Only recordings that succeeded get a run record to list.
  EXPECT_EQ(dir.recordings("emd band"), (std::vector<std::string>{"rec-00", "rec-01", "rec-02", "rec-03"}));
  // With no shard the summary is named all.json, and the space in the pipeline name appears as an
  // underscore in the folder name.
  EXPECT_EQ(text_of(tmp / "runs/emd_band/summaries/all.json"),
            "{\n  \"pipeline\": \"emd band\",\n  \"shard\": null,\n  \"succeeded\": [\n    \"rec-00\",\n"
            "    \"rec-01\",\n    \"rec-02\",\n    \"rec-03\"\n  ],\n  \"failed\": {\n"
            "    \"broken\": \"loading failed: no such file\"\n  }\n}");

  std::map<std::string, pl::RunManifest> first;
  const auto computed = [&](const std::string& id) {
    // A recording counts as computed when none of its steps was taken from the store.
    return std::none_of(first[id].steps.begin(), first[id].steps.end(), [](const auto& s) { return s.cached; });
  };
  for (const auto& id : summary->succeeded) first[id] = dir.manifest("emd band", id).value();
  EXPECT_TRUE(computed("rec-00"));
  EXPECT_TRUE(computed("rec-01"));
  // rec-02 and rec-03 hold the same data: they share their keys, and the one
  // that ran second may find its steps already stored.
  EXPECT_TRUE(computed("rec-02") || computed("rec-03"));
  EXPECT_EQ(first["rec-02"].outputs(), first["rec-03"].outputs());

  // A second run with a different worker count and no progress callback must take every step from
  // the store and yield the same outputs.
  auto again = dir.run_batch(plan, source, std::nullopt, 3, {});
  ASSERT_TRUE(again.ok());
  for (const auto& id : again->succeeded) {
    auto record = dir.manifest("emd band", id).value();
    EXPECT_EQ(record.outputs(), first[id].outputs());
    for (const auto& step : record.steps) EXPECT_TRUE(step.cached) << id << " " << step.id;
    // An output can be addressed by step id alone, as in "band", or as "step.output", as in
    // "modes.modes".
    auto band = dir.output("emd band", id, "band");
    ASSERT_TRUE(band.ok()) << band.error().display();
    EXPECT_EQ((*band)->kind(), pl::ArtifactKind::Series);
    auto modes = dir.output("emd band", id, "modes.modes");
    ASSERT_TRUE(modes.ok());
    EXPECT_EQ((*modes)->kind(), pl::ArtifactKind::Decomposition);
  }
}

TEST(RunBatch, ShardsSelectEveryNthRecording) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  SineSource source(10);
  const auto plan = quorvane_test::emd_band_plan("p");
  // Shard {2, 3} over rec-00..rec-09 selects positions 1, 4 and 7; a worker count of 0 is
  // accepted.
  auto summary = dir.run_batch(plan, source, Shard{2, 3}, 0, {});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->succeeded, (std::vector<std::string>{"rec-01", "rec-04", "rec-07"}));
  EXPECT_EQ(dir.recordings("p"), summary->succeeded);
  EXPECT_EQ(text_of(tmp / "runs/p/summaries/shard-2-of-3.json"),
            "{\n  \"pipeline\": \"p\",\n  \"shard\": [\n    2,\n    3\n  ],\n  \"succeeded\": [\n    \"rec-01\",\n"
            "    \"rec-04\",\n    \"rec-07\"\n  ],\n  \"failed\": {}\n}");
  // Each shard writes its own shard-i-of-n.json and leaves the earlier summaries in place.
  ASSERT_TRUE(dir.run_batch(plan, SineSource(2), Shard{1, 1}, 1, {}).ok());
  EXPECT_EQ(names_in(tmp / "runs/p/summaries"), (std::vector<std::string>{"shard-1-of-1.json", "shard-2-of-3.json"}));
  // A shard that selects nothing still writes its summary.
  auto none = dir.run_batch(plan, SineSource(2), Shard{5, 7}, 1, {});
  ASSERT_TRUE(none.ok());
  // Neither shard 0 nor a shard of 0 runs anything (and nothing divides by zero).
  for (Shard odd : {Shard{0, 3}, Shard{1, 0}}) {
    // Shard index 0 and shard count 0 both select nothing, and neither is an error.
    auto empty = dir.run_batch(plan, SineSource(2), odd, 1, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->succeeded.empty() && empty->failed.empty());
  }
  EXPECT_EQ(text_of(tmp / "runs/p/summaries/shard-5-of-7.json"),
            "{\n  \"pipeline\": \"p\",\n  \"shard\": [\n    5,\n    7\n  ],\n  \"succeeded\": [],\n  \"failed\": {}\n}");
}

TEST(RunBatch, InputMismatchWritesNothing) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  // The source offers "events" and "channels" while the plan needs "bold"; the message lists the
  // offered names sorted.
  SineSource source(2, {"events", "channels"});
  auto summary = dir.run_batch(quorvane_test::emd_band_plan(), source, std::nullopt, 1, {});
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().display(),
            "pipeline inputs [\"bold\"] are not all among the inputs the data provides [\"channels\", \"events\"]");
  // The input check runs before anything is written: no runs folder exists, and the store holds
  // only its zarr.json.
  EXPECT_FALSE(fs::exists(tmp / "runs"));
  EXPECT_EQ(names_in(tmp / "store"), std::vector<std::string>{"zarr.json"});
}

TEST(RunBatch, RunRecordThatCannotBeSavedFailsTheRecording) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  // A directory sitting at the run record's path makes saving that record fail.
  fs::create_directories(tmp / "runs/p/rec-01.json/blocker");
  Progress progress;
  auto summary = dir.run_batch(quorvane_test::emd_band_plan("p"), SineSource(3), std::nullopt, 2, progress.callback());
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->succeeded, (std::vector<std::string>{"rec-00", "rec-02"}));
  ASSERT_EQ(summary->failed.count("rec-01"), 1u);
  // Only the prefix and the path are checked, because the rest of the message is text from the
  // file system.
  EXPECT_EQ(summary->failed.at("rec-01").rfind("saving run record failed: " +
                                                   quorvane_files::path_text(tmp / "runs/p/rec-01.json") + ": ",
                                               0),
            0u);
  // Progress still reports the recording as successful, because saving its record fails after the
  // run itself.
  for (const auto& [id, ok] : progress.calls) EXPECT_TRUE(ok) << id;  // reported as a successful run
}

TEST(RunBatch, TransientStepOutputsAreNotStored) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  // The false argument makes the modes step transient, as the error below shows.
  auto summary = dir.run_batch(quorvane_test::emd_band_plan("p", false), SineSource(1), std::nullopt, 1, {});
  ASSERT_TRUE(summary.ok());
  auto modes = dir.output("p", "rec-00", "modes");
  ASSERT_FALSE(modes.ok());
  EXPECT_EQ(modes.error().display(), "step \"modes\" has keep = false, so its output \"modes\" was not stored");
  // An output of a kept step in the same run is still readable.
  EXPECT_TRUE(dir.output("p", "rec-00", "band.signal").ok());
}
