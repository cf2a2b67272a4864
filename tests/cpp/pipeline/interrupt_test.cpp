// Stopping a run and a batch before they finish (Ctrl-C from Python): no
// recording or step starts after the stop, the running ones end, and what
// finished stays stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "adapters/store-memory/memory_store.hpp"
#include "application/pipeline/batch.hpp"
#include "test_operations.hpp"

namespace qp = quorvane_pipeline;
using quorvane_store_memory::MemoryStore;
using quorvane_test::first_value;
using quorvane_test::series_artifact;

namespace {

constexpr auto kPatience = std::chrono::seconds(10);  // a wait longer than this has hung

// A flag that threads wait for.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  // Whether it opened within kPatience.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The operation "scale": the signal times `level`, counted, after `pause`.
// `during` is called inside each run.
struct Scale {
  std::atomic<int> calls{0};
  std::chrono::milliseconds pause{0};
  std::function<void()> during;

  qp::Registry registry() {
    qp::Registry r;
    r.register_operation(std::make_shared<quorvane_test::TestOperation>(
        qp::OperationDescriptor{"scale", "0.2.0", quorvane_test::kSignalPort, quorvane_test::kOutPort},
        [this](std::string_view, const qp::Json& params,
               const qp::ArtifactMap& in) -> quorvane_base::Result<qp::ArtifactMap, std::string> {
          ++calls;
          if (during) during();
          std::this_thread::sleep_for(pause);
          const double level = static_cast<double>(params.at("level").get<std::uint64_t>());
          return qp::ArtifactMap{{"out", series_artifact(first_value(in.at("signal")) * level)}};
        }));
    return r;
  }
};

// bold -> a (x 2) -> b (x 3).
qp::Plan two_steps(qp::Registry& registry) {
  auto spec = qp::PipelineSpec::from_toml(
      "[pipeline]\nname = \"p\"\ninputs = [\"bold\"]\n"
      "[[step]]\nid = \"a\"\nop = \"scale\"\ninput = \"bold\"\nparams = { level = 2 }\n"
      "[[step]]\nid = \"b\"\nop = \"scale\"\ninput = \"a\"\nparams = { level = 3 }\n");
  return qp::Plan::create(spec.value(), registry).value();
}

// Recordings "r<value>"; the first load goes ahead, every later one waits
// for `gate` and then a little longer, for the batch to note the stop that
// the gate opens with. Counts the loads.
class GatedSource final : public qp::InputSource {
 public:
  explicit GatedSource(Gate& gate) : gate_(gate) {}
  std::vector<std::string> input_names() const override { return {"bold"}; }
  std::vector<std::string> recording_ids() const override { return {}; }
  quorvane_base::Result<qp::ArtifactMap, std::string> load(const std::string& id) const override {
    if (loads++ > 0) {
      if (!gate_.wait()) return quorvane_base::Err{std::string("the gate never opened")};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return qp::ArtifactMap{{"bold", series_artifact(std::stod(id.substr(1)))}};
  }

  mutable std::atomic<int> loads{0};

 private:
  Gate& gate_;
};

// Progress calls, from the workers.
struct Reported {
  std::mutex mutex;
  std::vector<qp::RecordingRun> runs;
  qp::batch::Progress callback() {
    return [this](const qp::RecordingRun& run) {
      std::lock_guard<std::mutex> lock(mutex);
      runs.push_back(run);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }
};

}  // namespace

TEST(Interrupt, ARunStopsBeforeItsNextStepAndKeepsWhatFinished) {
  Scale scale;
  qp::Registry registry = scale.registry();
  const qp::Plan plan = two_steps(registry);
  MemoryStore store;
  std::stop_source stop;
  scale.during = [&] { stop.request_stop(); };  // while step a runs
  const qp::ArtifactMap inputs{{"bold", series_artifact(5.0)}};
  auto stopped = qp::executor::run(plan, inputs, store, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, qp::PipelineError::Kind::Interrupted);
  EXPECT_EQ(scale.calls, 1);  // step b never started

  scale.during = nullptr;
  auto rerun = qp::executor::run(plan, inputs, store);
  ASSERT_TRUE(rerun.ok());
  EXPECT_TRUE(rerun->manifest.steps[0].cached);  // a was stored before the stop
  EXPECT_FALSE(rerun->manifest.steps[1].cached);
  EXPECT_EQ(scale.calls, 2);
  EXPECT_EQ(first_value(store.get(*rerun->output_key("b")).value()), 30.0);
}

TEST(Interrupt, AWatchStopsTheBatchFromTheWaitingThread) {
  // One worker: the first recording runs whole; the next one's load, when
  // it started that soon, waits until the watch has asked to stop, after
  // which its steps do not start; the recordings after it are not loaded.
  Scale scale;
  qp::Registry registry = scale.registry();
  const qp::Plan plan = two_steps(registry);
  MemoryStore store;
  Gate stopped;
  GatedSource source(stopped);
  Reported reported;
  std::vector<std::thread::id> asked_on;
  int asked_after_stop = 0;
  const qp::batch::Watch watch{[&] {
                                 asked_on.push_back(std::this_thread::get_id());
                                 if (stopped.is_open()) ++asked_after_stop;
                                 if (reported.count() == 0) return false;
                                 stopped.open();
                                 return true;
                               },
                               std::chrono::milliseconds(2)};
  const std::vector<std::string> ids{"r1", "r2", "r3", "r4", "r5", "r6"};
  auto runs = qp::batch::run_batch(plan, source, ids, store, 1, reported.callback(), watch);
  ASSERT_FALSE(runs.ok());
  EXPECT_EQ(runs.error().kind, qp::PipelineError::Kind::Interrupted);
  ASSERT_TRUE(stopped.is_open());
  ASSERT_EQ(reported.runs.size(), 1u);
  EXPECT_TRUE(reported.runs[0].ok());
  EXPECT_EQ(scale.calls, 2);    // the first recording's two steps, nothing else
  EXPECT_LE(source.loads, 2);   // the first recording, and the next one if it had started
  ASSERT_FALSE(asked_on.empty());
  for (const auto& id : asked_on) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(asked_after_stop, 0);

  // The same batch again finds the finished recording stored and runs the
  // rest.
  stopped.open();
  auto again = qp::batch::run_batch(plan, source, ids, store, 2, {}, {});
  ASSERT_TRUE(again.ok());
  std::size_t cached = 0;
  for (const auto& run : *again) {
    ASSERT_TRUE(run.ok()) << run.recording;
    cached += run.run()->manifest.steps[1].cached ? 1 : 0;
  }
  EXPECT_EQ(cached, 1u);
  EXPECT_EQ(scale.calls, 2 + 2 * 5);
}

// The two-step plan over recordings "r1" ... "r<count>" on `workers`
// threads, each step taking `pause`, every load going ahead at once; counts
// the steps run.
struct UnheldBatch {
  Scale scale;
  Gate open;
  GatedSource source{open};
  MemoryStore store;

  auto run(std::size_t count, std::size_t workers, std::chrono::milliseconds pause, const qp::batch::Watch& watch) {
    scale.pause = pause;
    open.open();
    qp::Registry registry = scale.registry();
    const qp::Plan plan = two_steps(registry);
    std::vector<std::string> ids;
    for (std::size_t i = 1; i <= count; ++i) ids.push_back(std::string("r").append(std::to_string(i)));
    return qp::batch::run_batch(plan, source, ids, store, workers, {}, watch);
  }
};

TEST(Interrupt, AWatchThatNeverStopsLetsTheBatchEnd) {
  UnheldBatch batch;
  std::atomic<int> asked{0};
  const qp::batch::Watch watch{[&] { return ++asked, false; }, std::chrono::milliseconds(1)};
  auto runs = batch.run(4, 2, std::chrono::milliseconds(5), watch);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs->size(), 4u);
  for (const auto& run : *runs) EXPECT_TRUE(run.ok());
  EXPECT_GT(asked, 0);
}

TEST(Interrupt, AWatchThatThrowsStopsTheBatchAndReachesTheCaller) {
  UnheldBatch batch;
  const qp::batch::Watch watch{[]() -> bool { throw std::runtime_error("the watch broke"); },
                               std::chrono::milliseconds(1)};
  EXPECT_THROW((void)batch.run(6, 1, std::chrono::milliseconds(20), watch), std::runtime_error);
  EXPECT_LT(batch.scale.calls, 12);
}
