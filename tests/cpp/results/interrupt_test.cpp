// A batch stopped before it finished (Ctrl-C from Python): no summary, the
// run records of the recordings that finished, and a rerun that completes
// the folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../files/temp_folder.hpp"
#include "adapters/results/results_dir.hpp"
#include "open_results.hpp"
#include "test_source.hpp"

namespace pl = quorvane_pipeline;
using quorvane_test::open_dir;
using quorvane_test::SineSource;
using quorvane_test::TempFolder;

namespace {

// Four sine recordings of distinct data; the first load goes ahead, every
// later one waits until `release` (or a few seconds, should the test hang)
// and then a little longer, for the batch to note the stop that the release
// comes with.
class HeldSource final : public pl::InputSource {
 public:
  std::vector<std::string> input_names() const override { return sines_.input_names(); }
  std::vector<std::string> recording_ids() const override {
    auto ids = sines_.recording_ids();
    ids.resize(4);  // the last two of the source hold the same data
    return ids;
  }
  quorvane_base::Result<pl::ArtifactMap, std::string> load(const std::string& id) const override {
    if (loads_++ > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return sines_.load(id);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }

 private:
  SineSource sines_{6};
  mutable std::atomic<int> loads_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  bool open_ = false;
};

}  // namespace

TEST(RunBatchInterrupted, WritesNoSummaryKeepsFinishedRecordsAndARerunCompletes) {
  TempFolder tmp;
  auto dir = open_dir(tmp.path());
  HeldSource source;
  const auto plan = quorvane_test::emd_band_plan();
  std::atomic<int> reported{0};
  const pl::batch::Progress progress = [&](const pl::RecordingRun&) { ++reported; };
  const pl::batch::Watch watch{[&] {
                                 if (reported == 0) return false;
                                 source.release();
                                 return true;
                               },
                               std::chrono::milliseconds(2)};
  auto stopped = dir.run_batch(plan, source, std::nullopt, 1, progress, watch);
  ASSERT_FALSE(stopped.ok());
  const auto* error = stopped.error().get_if<quorvane_results::ResultsError::Pipeline>();
  ASSERT_NE(error, nullptr) << stopped.error().display();
  EXPECT_EQ(error->error.kind, pl::PipelineError::Kind::Interrupted);
  EXPECT_EQ(reported, 1);
  EXPECT_FALSE(std::filesystem::exists(tmp / "runs/emd_band/summaries"));
  const std::vector<std::string> finished = dir.recordings("emd band");
  ASSERT_EQ(finished.size(), 1u);

  auto again = dir.run_batch(plan, source, std::nullopt, 2, {});
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->succeeded.size(), 4u);
  EXPECT_TRUE(again->failed.empty());
  EXPECT_TRUE(std::filesystem::exists(tmp / "runs/emd_band/summaries/all.json"));
  auto record = dir.manifest("emd band", finished[0]);
  ASSERT_TRUE(record.ok());
  for (const auto& step : record->steps) EXPECT_TRUE(step.cached);
}
