#include "application/pipeline/batch.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "adapters/store-memory/memory_store.hpp"
#include "test_operations.hpp"

namespace qp = quorvane_pipeline;
using quorvane_base::Err;
using quorvane_store_memory::MemoryStore;

namespace {

using quorvane_test::series_artifact;

// Recordings named "r<value>"; "bad" fails to load, "lacking" has no bold,
// "fault" makes the operation hit an internal fault. Each load also gives a
// channel table the pipeline does not declare.
class Source final : public qp::InputSource {
 public:
  std::vector<std::string> input_names() const override { return {"bold", "ch"}; }
  std::vector<std::string> recording_ids() const override { return {}; }
  quorvane_base::Result<qp::ArtifactMap, std::string> load(const std::string& id) const override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      loader_threads.push_back(std::this_thread::get_id());
      concurrency.push_back(tbb::this_task_arena::max_concurrency());
    }
    if (id == "bad") return Err{std::string("no such file")};
    qp::ArtifactMap m{{"ch", qp::Artifact::make(quorvane_brain::ChannelTable::create({}).value())}};
    if (id == "lacking") return m;
    m["bold"] = series_artifact(id == "fault" ? -1.0 : std::stod(id.substr(1)));
    return m;
  }

  mutable std::mutex mutex;
  mutable std::vector<std::thread::id> loader_threads;
  mutable std::vector<int> concurrency;
};

qp::Plan doubling_plan(qp::Registry& registry) {
  auto spec = qp::PipelineSpec::from_toml(
      "[pipeline]\nname = \"b\"\ninputs = [\"bold\"]\n[[step]]\nid = \"s\"\nop = \"scale\"\ninput = \"bold\"\n");
  return qp::Plan::create(spec.value(), registry).value();
}

qp::Registry registry() {
  auto run = [](std::string_view, const qp::Json&,
                const qp::ArtifactMap& in) -> quorvane_base::Result<qp::ArtifactMap, std::string> {
    double v = quorvane_test::first_value(in.at("signal"));
    if (v < 0) throw quorvane_base::Fault("impossible state");
    return qp::ArtifactMap{{"out", series_artifact(2 * v)}};
  };
  qp::Registry r;
  r.register_operation(std::make_shared<quorvane_test::TestOperation>(
      qp::OperationDescriptor{"scale", "0.2.0", quorvane_test::kSignalPort, quorvane_test::kOutPort}, run));
  return r;
}

}  // namespace

TEST(Batch, ResultsComeInRecordingOrderWithEveryOutcome) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  MemoryStore store;
  std::mutex mutex;
  std::vector<std::string> progressed;
  const std::vector<std::string> ids{"r1", "bad", "r2", "lacking", "r3", "r1", "r4", "r5"};
  auto runs = qp::batch::run_batch(plan, source, ids, store, 3, [&](const qp::RecordingRun& run) {
    std::lock_guard<std::mutex> lock(mutex);
    progressed.push_back(run.recording);
  });
  ASSERT_TRUE(runs.ok()) << runs.error().display();
  ASSERT_EQ(runs->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*runs)[i].recording, ids[i]);
  EXPECT_EQ(std::get<std::string>((*runs)[1].result), "loading failed: no such file");
  EXPECT_EQ(std::get<std::string>((*runs)[3].result), "pipeline input \"bold\" was not provided");
  ASSERT_TRUE((*runs)[0].ok());
  // Undeclared inputs are dropped before the run.
  EXPECT_EQ(std::get<qp::RunResult>((*runs)[0].result).manifest.inputs.size(), 1u);
  EXPECT_EQ(std::get<qp::RunResult>((*runs)[0].result).outputs, std::get<qp::RunResult>((*runs)[5].result).outputs);
  auto key = std::get<qp::RunResult>((*runs)[4].result).output_key("s");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<quorvane_signals::MultichannelSeries>(store.get(*key).value()->value()).data()(0, 0), 6.0);

  std::sort(progressed.begin(), progressed.end());
  std::vector<std::string> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(progressed, sorted_ids);
  // Recordings run on the batch's own pool, never on the calling thread.
  for (std::size_t i = 0; i < source.loader_threads.size(); ++i) {
    EXPECT_NE(source.loader_threads[i], std::this_thread::get_id());
    EXPECT_EQ(source.concurrency[i], 3);
  }
}

TEST(Batch, EmptyListAndLargeRequests) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  MemoryStore store;
  int calls = 0;
  auto none = qp::batch::run_batch(plan, source, {}, store, 0, [&](const qp::RecordingRun&) { ++calls; });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls, 0);
  auto big = qp::batch::run_batch(plan, source, {"r1", "r2"}, store, std::size_t(-1), {});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 2u);
  auto dflt = qp::batch::run_batch(plan, source, {"r1"}, store, 0, {});
  ASSERT_TRUE(dflt.ok());
  EXPECT_TRUE((*dflt)[0].ok());
}

TEST(Batch, InternalFaultEndsTheCall) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  MemoryStore store;
  EXPECT_THROW((void)qp::batch::run_batch(plan, source, {"r1", "fault", "r2"}, store, 2, {}), quorvane_base::Fault);
}

TEST(Batch, FewRecordingsStillGetTheWholePoolForTheirInnerLoops) {
  // The operations' own parallel loops run on the batch's pool, so a batch of
  // one recording (one shard per recording on a cluster) must not shrink the
  // pool to one thread.
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  MemoryStore store;
  Source by_default;
  ASSERT_TRUE(qp::batch::run_batch(plan, by_default, {"r1"}, store, 0, {}).ok());
  EXPECT_EQ(by_default.concurrency, std::vector<int>{tbb::info::default_concurrency()});
  Source two;
  ASSERT_TRUE(qp::batch::run_batch(plan, two, {"r1"}, store, 2, {}).ok());
  EXPECT_EQ(two.concurrency, std::vector<int>{2});
}
