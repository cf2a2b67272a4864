// epoch, select and region_average as pipeline steps over a dataset whose
// recordings bring a series, an events file and the dataset's channel table.
#include <gtest/gtest.h>

#include "../dataset/reference.hpp"
#include "../dataset/temp_tree.hpp"
#include "adapters/dataset/dataset.hpp"
#include "adapters/store-memory/memory_store.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/batch.hpp"
#include "application/pipeline/plan.hpp"
#include "application/pipeline/spec.hpp"

namespace {

namespace qp = quorvane_pipeline;

// The fixture series holds 3 channels × 50 samples; at 10 Hz it lasts 5 s.
constexpr const char* kDataset = R"(root = "data"
[[input]]
name = "bold"
pattern = "sub-{subject}/ts.h5"
format = "hdf5"
dataset = "cbt"
sampling_rate_hz = 10

[[input]]
name = "events"
pattern = "sub-{subject}/events.tsv"
format = "events_tsv"

[channels]
name = "atlas"
tables = [{ path = "data/atlas.tsv", format = "tsv" }]
)";

constexpr const char* kPipeline = R"([pipeline]
name = "study"
inputs = { bold = "series", events = "events", atlas = "channels" }

[[step]]
id = "left"
op = "select"
input = { data = "cut", channels = "atlas" }
params = { rules = [{ tags = { net = "A*" } }, { hemisphere = "right" }] }

[[step]]
id = "cut"
op = "epoch"
input = { data = "bold", events = "events" }
params = { lag_s = 0.5, window = { tmin_s = 0, tmax_s = 1 }, conditions = ["go"], merge_gap_s = 0.5 }

[[step]]
id = "mean"
op = "region_average"
input = { data = "cut", channels = "atlas" }
params = { by = "region" }
)";

// Both subjects get a copy of the same 3×50 fixture series, so their averaged data must match the
// same reference rows and only their events differ.
TEST(DatasetSteps, EpochSelectAndAverageOverRecordings) {
  quorvane_test::TempTree t;
  // The folder names give the two recordings, whose runs come back in the order of
  // recording_ids(); the checks below take index 0 as sub-01.
  for (const char* sub : {"01", "02"}) {
    std::filesystem::create_directories(t.root() / "data" / (std::string("sub-") + sub));
    std::filesystem::copy_file(quorvane_test::kFixtures / "series.h5",
                               t.root() / "data" / (std::string("sub-") + sub) / "ts.h5");
  }
  // sub-01: two "go" trials 0.4 s apart merge into one block at 1 s; the
  // "stop" trial is filtered out; the last "go" runs past the end.
  t.write("data/sub-01/events.tsv",
          "onset\tduration\ttrial_type\n1\t0.2\tgo\n1.6\t0.2\tgo\n2\t0.5\tstop\n4.2\t0.1\tgo\n");
  // A single "go" at 0 s. Its window starts at 0 + 0.5 s lag, which is sample 5 at 10 Hz, and ends
  // 1 s later at sample 15.
  t.write("data/sub-02/events.tsv", "onset\tduration\ttrial_type\n0\t1\tgo\n");
  // ch0 and ch2 share region PFC but differ in net (A against B), so select and region_average
  // split the channels differently.
  t.write("data/atlas.tsv",
          "name\tregion\themisphere\tnet\nch0\tPFC\tleft\tA\nch1\tV1\tright\tDorsal\nch2\tPFC\tleft\tB\n");
  auto spec = quorvane_dataset::DatasetSpec::from_toml(kDataset);
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  auto ds = quorvane_dataset::Dataset::discover(std::move(spec).value(), t.root());
  ASSERT_TRUE(ds.ok()) << ds.error().display();

  auto pipeline = qp::PipelineSpec::from_toml(kPipeline);
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().display();
  // "left" is declared before the "cut" step it reads, so this only succeeds if the plan orders
  // steps by their inputs rather than by their place in the text.
  auto plan = qp::Plan::create(pipeline.value(), quorvane_operations::builtin_registry());
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  quorvane_store_memory::MemoryStore store;
  // The empty callback ignores each finished recording run; results are read from the returned
  // list and the store.
  auto runs = qp::batch::run_batch(plan.value(), *ds, ds->recording_ids(), store, 2, [](const qp::RecordingRun&) {});
  ASSERT_TRUE(runs.ok()) << runs.error().display();
  ASSERT_EQ(runs->size(), 2u);

  // Reference rows are channels and columns are samples of the fixture series, matching
  // averaged(channel, sample) below.
  const auto& values = quorvane_test::reference()["hdf5/values"];
  for (std::size_t r = 0; r < 2; ++r) {
    ASSERT_TRUE((*runs)[r].ok()) << std::get<std::string>((*runs)[r].result);
    const auto& result = std::get<qp::RunResult>((*runs)[r].result);
    const auto* epochs = store.get(*result.output_key("cut")).value()->get_if<quorvane_epochs::Epochs>();
    const auto* left = store.get(*result.output_key("left")).value()->get_if<quorvane_epochs::Epochs>();
    const auto* mean = store.get(*result.output_key("mean")).value()->get_if<quorvane_epochs::Epochs>();
    ASSERT_NE(epochs, nullptr);
    ASSERT_NE(mean, nullptr);
    ASSERT_NE(left, nullptr);
    // select kept ch0 (net A) and ch1 (right), in data order.
    EXPECT_EQ(left->source().labels(), (std::vector<std::string>{"ch0", "ch1"}));
    // Regions appear in order of first use among the channels: PFC from ch0, then V1 from ch1.
    EXPECT_EQ(mean->source().labels(), (std::vector<std::string>{"PFC", "V1"}));
    EXPECT_TRUE(std::ranges::equal(mean->windows(), epochs->windows()));
    EXPECT_TRUE(std::ranges::equal(left->windows(), epochs->windows()));
    const auto& averaged = mean->source().series()->data();
    // All 50 samples are compared, so region_average keeps the whole series alongside the epoch
    // windows. PFC is the plain mean of ch0 and ch2, and V1 is ch1 unchanged, hence exact equality
    // there.
    for (std::size_t s = 0; s < 50; ++s) {
      EXPECT_DOUBLE_EQ(averaged(0, s), (values[0][s].get<double>() + values[2][s].get<double>()) / 2.0);
      EXPECT_EQ(averaged(1, s), values[1][s].get<double>());
    }
    if (r == 0) {
      ASSERT_EQ(epochs->size(), 1u);
      // Onset 1.0 plus the 0.5 s lag gives 1.5 s, which is sample 15; adding tmax 1 s gives 2.5 s,
      // which is sample 25.
      EXPECT_EQ(epochs->windows()[0], (quorvane_epochs::EpochWindow{"go", 1.0, 15, 25}));
      ASSERT_EQ(epochs->dropped().size(), 1u);
      // The 4.2 s trial ends at 4.2 + 0.5 + 1 = 5.7 s, which is beyond 50 samples / 10 Hz = 5 s,
      // so it is dropped with its onset kept.
      EXPECT_EQ(epochs->dropped()[0],
                (quorvane_epochs::DroppedEvent{"go", 4.2, "window ends at 5.700 s, after the recording (5.000 s)"}));
    } else {
      ASSERT_EQ(epochs->size(), 1u);
      EXPECT_EQ(epochs->windows()[0], (quorvane_epochs::EpochWindow{"go", 0.0, 5, 15}));
    }
  }
}

}  // namespace
