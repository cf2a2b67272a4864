// Batches as separate processes: one killed part-way and run again, and two
// shards running into the same results folder at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../files/temp_folder.hpp"
#include "../store-zarr/same_content.hpp"
#include "adapters/results/results_dir.hpp"
#include "test_source.hpp"

namespace fs = std::filesystem;
using namespace quorvane_results;
using quorvane_test::TempFolder;

namespace {

const std::string kPipeline = "emd band";

// Starts the driver; returns its process id.
pid_t start(const fs::path& folder, const std::string& shard, int workers, int stop_after) {
  const std::string folder_text = folder.string(), workers_text = std::to_string(workers),
                    stop_text = std::to_string(stop_after);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(QUORVANE_BATCH_DRIVER, QUORVANE_BATCH_DRIVER, folder_text.c_str(), shard.c_str(), workers_text.c_str(),
            stop_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Returns the raw waitpid status. So 0 means a normal exit with code 0, and a kill must be read
// with WIFSIGNALED.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

int run(const fs::path& folder, const std::string& shard, int workers, int stop_after) {
  return wait_for(start(folder, shard, workers, stop_after));
}

// Every recording's outputs under `dir` are those of `reference`, key for
// key and value for value.
void expect_same_outputs(const ResultsDir& dir, const ResultsDir& reference) {
  // The expected ids are those of a ten-recording sine source. Both the listing and each record's
  // output keys must match the reference before any contents are compared.
  const auto ids = quorvane_test::SineSource(10).recording_ids();
  ASSERT_EQ(dir.recordings(kPipeline), ids);
  for (const auto& id : ids) {
    auto mine = dir.manifest(kPipeline, id);
    ASSERT_TRUE(mine.ok()) << mine.error().display();
    const auto expected = reference.manifest(kPipeline, id).value();
    EXPECT_EQ(mine->outputs(), expected.outputs()) << id;
    for (const auto& [name, key] : expected.outputs()) {
      auto a = dir.output(kPipeline, id, name);
      auto b = reference.output(kPipeline, id, name);
      ASSERT_TRUE(a.ok() && b.ok()) << id << " " << name;
      // content_difference returns "" when the two artifacts hold the same content.
      EXPECT_EQ(quorvane_test::content_difference(**a, **b), "") << id << " " << name;
    }
  }
}

}  // namespace

TEST(BatchProcess, KilledPartWayThenRerunCompletesFromTheStore) {
  TempFolder tmp;
  ASSERT_EQ(run(tmp / "reference", "all", 2, 0), 0);
  const auto reference = ResultsDir::open(tmp / "reference").value();

  // With stop_after 3 the driver is expected to end by SIGKILL, part-way through the batch and
  // with no cleanup.
  const int killed = run(tmp / "work", "all", 2, 3);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  const auto dir = ResultsDir::open(tmp / "work").value();
  const auto saved_before = dir.recordings(kPipeline);
  ASSERT_GE(saved_before.size(), 2u);  // the third may have been killed while saving
  ASSERT_LT(saved_before.size(), 10u);
  // Each listed recording must load as a whole record; a record cut off by the kill would fail
  // here.
  for (const auto& id : saved_before) ASSERT_TRUE(dir.manifest(kPipeline, id).ok()) << id;  // whole records only
  EXPECT_FALSE(fs::exists(tmp / "work/runs/emd_band/summaries/all.json"));

  // The rerun must take every step of the records saved before the kill from the store, and the
  // finished folder must match the reference.
  ASSERT_EQ(run(tmp / "work", "all", 2, 0), 0);
  for (const auto& id : saved_before) {
    const auto record = dir.manifest(kPipeline, id).value();
    for (const auto& step : record.steps) {
      EXPECT_TRUE(step.cached) << id << " " << step.id << " was stored before the stop";
    }
  }
  expect_same_outputs(dir, reference);
}

TEST(BatchProcess, TwoShardsIntoOneFolderAtOnce) {
  TempFolder tmp;
  ASSERT_EQ(run(tmp / "reference", "all", 1, 0), 0);
  // Both shards start before either one is waited for, so they write into the same folder at once.
  // Each shard writes its own summary file, named by shard.
  const pid_t first = start(tmp / "shared", "1/2", 2, 0);
  const pid_t second = start(tmp / "shared", "2/2", 2, 0);
  EXPECT_EQ(wait_for(first), 0);
  EXPECT_EQ(wait_for(second), 0);
  EXPECT_EQ(quorvane_test::names_in(tmp / "shared/runs/emd_band/summaries"),
            (std::vector<std::string>{"shard-1-of-2.json", "shard-2-of-2.json"}));
  expect_same_outputs(ResultsDir::open(tmp / "shared").value(), ResultsDir::open(tmp / "reference").value());
}
