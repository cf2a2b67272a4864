// A dataset as the input source of a batch run.
#include <gtest/gtest.h>

#include <mutex>

#include "adapters/dataset/dataset.hpp"
#include "adapters/store-memory/memory_store.hpp"
#include "reference.hpp"
#include "temp_tree.hpp"
#include "../pipeline/test_operations.hpp"

namespace {

namespace qp = quorvane_pipeline;
using quorvane_signals::MultichannelSeries;

// "copy": the series at port signal, unchanged, at port out.
qp::Registry copy_registry() {
  // The operation forwards whatever artifact arrives at port "signal" as its "out" output, with no
  // change.
  auto run = [](std::string_view, const qp::Json&,
                const qp::ArtifactMap& in) -> quorvane_base::Result<qp::ArtifactMap, std::string> {
    return qp::ArtifactMap{{"out", in.at("signal")}};
  };
  qp::Registry r;
  // Registers it as "copy", version 0.2.0, with the test suite's signal and out port descriptions.
  r.register_operation(std::make_shared<quorvane_test::TestOperation>(
      qp::OperationDescriptor{"copy", "0.2.0", quorvane_test::kSignalPort, quorvane_test::kOutPort}, run));
  return r;
}

// Sub-02's ts.h5 is not HDF5, and only sub-01 has an events file. Because "events" is a declared
// input, sub-03 fails while loading even though the pipeline uses only "bold".
TEST(DatasetBatch, EveryRecordingRunsAndLoadFailuresAreRecorded) {
  quorvane_test::TempTree t;
  for (const char* sub : {"01", "02", "03"}) {
    std::filesystem::create_directories(t.root() / "data" / (std::string("sub-") + sub));
  }
  for (const char* sub : {"01", "03"}) {
    std::filesystem::copy_file(quorvane_test::kFixtures / "series.h5",
                               t.root() / "data" / (std::string("sub-") + sub) / "ts.h5");
  }
  t.write("data/sub-02/ts.h5", "not an HDF5 file");
  t.write("data/sub-01/events.tsv", "onset\tduration\ttrial_type\n0\t1\ta\n");
  auto spec = quorvane_dataset::DatasetSpec::from_toml(
      "root = \"data\"\n[[input]]\nname = \"bold\"\npattern = \"sub-{subject}/ts.h5\"\nformat = \"hdf5\"\n"
      "dataset = \"cbt\"\nsampling_rate_hz = 100\n"
      "[[input]]\nname = \"events\"\npattern = \"sub-{subject}/events.tsv\"\nformat = \"events_tsv\"\n");
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  auto ds = quorvane_dataset::Dataset::discover(std::move(spec).value(), t.root());
  ASSERT_TRUE(ds.ok()) << ds.error().display();

  qp::Registry registry = copy_registry();
  auto pipeline = qp::PipelineSpec::from_toml(
      "[pipeline]\nname = \"p\"\ninputs = [\"bold\"]\n[[step]]\nid = \"s\"\nop = \"copy\"\ninput = \"bold\"\n");
  ASSERT_TRUE(pipeline.ok());
  const qp::Plan plan = qp::Plan::create(pipeline.value(), registry).value();
  quorvane_store_memory::MemoryStore store;
  std::mutex mutex;
  std::size_t progressed = 0;
  // Two workers run at once, and the callback is invoked from them, so the counter is guarded by
  // the mutex. Results come back in the order of the ids passed in.
  auto runs = qp::batch::run_batch(plan, *ds, ds->recording_ids(), store, 2, [&](const qp::RecordingRun&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++progressed;
  });
  ASSERT_TRUE(runs.ok()) << runs.error().display();
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ(progressed, 3u);
  EXPECT_EQ((*runs)[0].recording, "subject-01");
  ASSERT_TRUE((*runs)[0].ok());
  // The output key of step "s" names where the copied series was stored.
  auto key = std::get<qp::RunResult>((*runs)[0].result).output_key("s");
  ASSERT_TRUE(key);
  const auto* series = store.get(*key).value()->get_if<MultichannelSeries>();
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->sampling_rate(), 100.0);
  EXPECT_EQ(series->data()(1, 7), quorvane_test::reference()["hdf5/values"][1][7].get<double>());
  // sub-02's file is not HDF5; sub-03 has no events file.
  ASSERT_FALSE((*runs)[1].ok());
  const std::string& second = std::get<std::string>((*runs)[1].result);
  // rfind(…, 0) == 0 tests for a prefix, because the rest of the message comes from the HDF5
  // reader.
  EXPECT_EQ(second.rfind("loading failed: input \"bold\": cannot open " + (t.root() / "data/sub-02/ts.h5").string() +
                             ": ",
                         0),
            0u)
      << second;
  // Sub-03's loading fails at the events input, which is reported with the system's error text.
  EXPECT_EQ(std::get<std::string>((*runs)[2].result), "loading failed: input \"events\": events file " +
                                      (t.root() / "data/sub-03/events.tsv").string() + ": No such file or directory");
}

}  // namespace
