#include "application/pipeline/batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "adapters/store-memory/memory_store.hpp"
#include "methods/parallel/parallel.hpp"
#include "test_operations.hpp"

namespace qp = quorvane_pipeline;
using quorvane_base::Err;
using quorvane_store_memory::MemoryStore;

namespace {

using quorvane_test::series_artifact;

// Recordings named "r<value>"; "bad" fails to load, "lacking" has no bold,
// "fault" makes the operation hit an internal fault. "no-memory" and
// "no-size" run out of memory while loading (std::bad_alloc, and a size
// whose count overflows); "r1000" and "r2000" make the operation run out of
// memory in the same two ways; "l<value>" is refused memory by its reader
// (the text names the input and its file) whenever another such load runs
// beside it. Each load also gives a channel table the pipeline does not
// declare.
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
    if (id == "no-memory") throw std::bad_alloc();
    if (id == "no-size") (void)quorvane_base::checked_mul(std::size_t{1} << 40, std::size_t{1} << 40);
    qp::ArtifactMap m{{"ch", qp::Artifact::make(quorvane_brain::ChannelTable::create({}).value())}};
    if (id == "lacking") return m;
    if (id.starts_with("l")) {
      static std::atomic<int> crowd{0};
      const int here = ++crowd;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const int now = crowd.load();
      --crowd;
      if (here > 1 || now > 1)
        return Err{"input \"bold\": data/" + id + ".h5: " + std::string(quorvane_base::kNotEnoughMemory)};
    }
    m["bold"] = series_artifact(id == "fault" ? -1.0 : std::stod(id.substr(1)));
    return m;
  }

  mutable std::mutex mutex;
  // "r2000" reads its bold series from a file; the others from no file.
  std::optional<std::string> input_file(const std::string& id, const std::string& input) const override {
    if (id == "r2000" && input == "bold") return "data/r2000.h5";
    return std::nullopt;
  }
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
    if (v == 1000) throw std::bad_alloc();
    if (v == 2000) (void)std::vector<double>(quorvane_base::checked_mul(std::size_t{1} << 40, std::size_t{1} << 40));
    // Out of memory whenever another of these runs beside it.
    static std::atomic<int> crowd{0};
    if (v > 3000 && v < 4000) {
      const int here = ++crowd;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const int now = crowd.load();
      --crowd;
      if (here > 1 || now > 1) throw std::bad_alloc();
    }
    // More than the limits could ever leave.
    if (v == 5000) quorvane_parallel::require_memory(SIZE_MAX / 4, 1);
    return qp::ArtifactMap{{"out", series_artifact(2 * v)}};
  };
  qp::Registry r;
  r.register_operation(std::make_shared<quorvane_test::TestOperation>(
      qp::OperationDescriptor{"scale", "0.2.0", quorvane_test::kSignalPort, quorvane_test::kOutPort}, run));
  return r;
}

// Runs the batch on `workers` threads; every recording must be reported to
// the progress callback exactly once, and the runs come back in `ids` order.
std::vector<qp::RecordingRun> run_reported(const qp::Plan& plan, const Source& source,
                                           const std::vector<std::string>& ids, qp::ArtifactStore& store,
                                           std::size_t workers) {
  std::mutex mutex;
  std::vector<std::string> progressed;
  auto runs = qp::batch::run_batch(plan, source, ids, store, workers, [&](const qp::RecordingRun& run) {
    std::lock_guard<std::mutex> lock(mutex);
    progressed.push_back(run.recording);
  });
  if (!runs.ok()) ADD_FAILURE() << runs.error().display();
  std::sort(progressed.begin(), progressed.end());
  std::vector<std::string> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(progressed, sorted_ids);
  if (!runs.ok()) return {};
  EXPECT_EQ(runs->size(), ids.size());
  for (std::size_t i = 0; i < std::min(ids.size(), runs->size()); ++i) EXPECT_EQ((*runs)[i].recording, ids[i]);
  return std::move(runs).value();
}

}  // namespace

TEST(Batch, ResultsComeInRecordingOrderWithEveryOutcome) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  MemoryStore store;
  const std::vector<std::string> ids{"r1", "bad", "r2", "lacking", "r3", "r1", "r4", "r5"};
  const auto runs = run_reported(plan, source, ids, store, 3);
  ASSERT_EQ(runs.size(), ids.size());
  EXPECT_EQ(std::get<std::string>(runs[1].result), "loading failed: no such file");
  EXPECT_EQ(std::get<std::string>(runs[3].result), "pipeline input \"bold\" was not provided");
  ASSERT_TRUE(runs[0].ok());
  // Undeclared inputs are dropped before the run.
  EXPECT_EQ(std::get<qp::RunResult>(runs[0].result).manifest.inputs.size(), 1u);
  EXPECT_EQ(std::get<qp::RunResult>(runs[0].result).outputs, std::get<qp::RunResult>(runs[5].result).outputs);
  auto key = std::get<qp::RunResult>(runs[4].result).output_key("s");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<quorvane_signals::MultichannelSeries>(store.get(*key).value()->value()).data()(0, 0), 6.0);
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

TEST(Batch, AllocationFailuresFailTheirRecordingAloneNamingTheStep) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  MemoryStore store;
  const std::vector<std::string> ids{"r1", "no-memory", "r1000", "r2", "no-size", "r2000", "r3"};
  const auto runs = run_reported(plan, source, ids, store, 2);
  ASSERT_EQ(runs.size(), ids.size());
  const std::string failures[][2] = {
      {"no-memory", "loading failed: not enough memory for the requested computation (input \"bold\")"},
      {"r1000", "step \"s\" failed: not enough memory for the requested computation (input \"bold\")"},
      {"no-size", "loading failed: the requested sizes are too large for memory (input \"bold\")"},
      {"r2000", "step \"s\" failed: the requested sizes are too large for memory (input \"bold\": data/r2000.h5)"},
  };
  for (const auto& run : runs) {
    const auto failure = std::find_if(std::begin(failures), std::end(failures),
                                      [&](const auto& f) { return f[0] == run.recording; });
    if (failure == std::end(failures)) {
      ASSERT_TRUE(run.ok()) << qp::batch::progress_line(run);
      EXPECT_EQ(qp::batch::progress_line(run).rfind("ok      " + run.recording + " (0/1 steps cached)", 0), 0u);
    } else {
      ASSERT_FALSE(run.ok()) << run.recording;
      EXPECT_EQ(std::get<std::string>(run.result), (*failure)[1]);
      EXPECT_EQ(qp::batch::progress_line(run), "FAILED  " + run.recording + ": " + (*failure)[1]);
    }
  }
  // The recordings after the failures ran and stored their outputs.
  auto key = std::get<qp::RunResult>(runs[6].result).output_key("s");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<quorvane_signals::MultichannelSeries>(store.get(*key).value()->value()).data()(0, 0), 6.0);
}

TEST(Batch, ARecordingRefusedMemoryBesideOthersRunsAgainAloneAndIsReportedOnce) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  MemoryStore store;
  const std::vector<std::string> ids{"r3001", "r3002", "r5000", "r3003", "r3004", "r1", "l7", "l8", "l9"};
  std::mutex mutex;
  std::vector<std::string> progressed;
  auto runs = qp::batch::run_batch(plan, source, ids, store, 4, [&](const qp::RecordingRun& run) {
    std::lock_guard<std::mutex> lock(mutex);
    progressed.push_back(run.recording);
  });
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*runs)[i].recording, ids[i]);
    // Each fits alone: run again alone, it succeeds.
    if (ids[i] != "r5000") {
      EXPECT_TRUE((*runs)[i].ok()) << qp::batch::progress_line((*runs)[i]);
    }
  }
  // One that could never fit fails at once, reported before any of those
  // run again, and is not run again itself.
  EXPECT_EQ(std::get<std::string>((*runs)[2].result),
            "step \"s\" failed: not enough memory for the requested computation (input \"bold\")");
  ASSERT_EQ(progressed.size(), ids.size());
  const auto never = std::find(progressed.begin(), progressed.end(), "r5000");
  EXPECT_NE(std::find_if(never, progressed.end(), [](const std::string& id) { return id.starts_with("r300"); }),
            progressed.end());
  std::sort(progressed.begin(), progressed.end());
  EXPECT_EQ(std::adjacent_find(progressed.begin(), progressed.end()), progressed.end());
}

// A memory store that fails where a test makes it: it runs out of memory
// while it stores an artifact whose first value is `short_at`, and refuses
// to read one back whose first value is `refused_at` for its size, as the
// on-disk store does for a shape that could never fit.
class FailingStore final : public qp::ArtifactStore {
 public:
  FailingStore(double short_at, double refused_at) : short_at_(short_at), refused_at_(refused_at) {}
  quorvane_base::Result<qp::ArtifactPtr, qp::StoreError> get(const qp::ArtifactKey& key) const override {
    auto got = inner.get(key);
    if (got.ok() && *got && quorvane_test::first_value(*got) == refused_at_)
      return Err{qp::StoreError{"array \"/ab/abc/data\": shape [1, 4] does not fit in memory"}};
    return got;
  }
  quorvane_base::Status<qp::StoreError> put(const qp::ArtifactKey& key, qp::ArtifactPtr artifact) override {
    if (quorvane_test::first_value(artifact) == short_at_) throw std::bad_alloc();
    return inner.put(key, std::move(artifact));
  }
  quorvane_base::Result<bool, qp::StoreError> contains(const qp::ArtifactKey& key) const override {
    return inner.contains(key);
  }
  MemoryStore inner;

 private:
  double short_at_;
  double refused_at_;
};

TEST(Batch, AllocationFailureOutsideTheStepsFailsTheRecordingNamingItsData) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  FailingStore store(7, -1);
  auto runs = qp::batch::run_batch(plan, source, {"r7", "r3"}, store, 2, {});
  ASSERT_TRUE(runs.ok());
  ASSERT_FALSE((*runs)[0].ok());
  EXPECT_EQ(std::get<std::string>((*runs)[0].result),
            "not enough memory for the requested computation (input \"bold\")");
  EXPECT_TRUE((*runs)[1].ok());
}

TEST(Batch, AStoreReadRefusedForItsSizeNamesTheStepAndTheData) {
  qp::Registry reg = registry();
  const qp::Plan plan = doubling_plan(reg);
  Source source;
  FailingStore store(-1, 2000);
  auto runs = qp::batch::run_batch(plan, source, {"r2000", "r3"}, store, 2, {});
  ASSERT_TRUE(runs.ok());
  ASSERT_FALSE((*runs)[0].ok());
  EXPECT_EQ(std::get<std::string>((*runs)[0].result),
            "artifact store failed: array \"/ab/abc/data\": shape [1, 4] does not fit in memory "
            "(step \"s\"; input \"bold\": data/r2000.h5)");
  EXPECT_TRUE((*runs)[1].ok());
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
