// Runs the EMD-then-reconstruct test batch into a results folder, as a
// process of its own, for the tests that stop a batch part-way and that run
// two shards at once (process_test.cpp, tests/python/test_results_batch.py).
//
//   batch_driver FOLDER SHARD WORKERS STOP_AFTER [DATASET]
//     SHARD       "all" or "i/n"
//     STOP_AFTER  0, or the number of finished recordings after which the
//                 process kills itself (SIGKILL), as an operator would
//     DATASET     a dataset specification file supplying the input "bold";
//                 without it, ten test recordings made in memory
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "adapters/dataset/dataset.hpp"
#include "adapters/results/results_dir.hpp"
#include "test_source.hpp"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: batch_driver FOLDER SHARD WORKERS STOP_AFTER [DATASET]\n");
    return 2;
  }
  std::optional<quorvane_results::Shard> shard;
  const std::string shard_text = argv[2];
  if (shard_text != "all") {
    const auto slash = shard_text.find('/');
    shard = quorvane_results::Shard{std::stoull(shard_text.substr(0, slash)), std::stoull(shard_text.substr(slash + 1))};
  }
  const std::size_t workers = std::stoul(argv[3]);
  const int stop_after = std::stoi(argv[4]);

  auto dir = quorvane_results::ResultsDir::open(argv[1]);
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().display().c_str());
    return 1;
  }
  std::unique_ptr<quorvane_pipeline::InputSource> source;
  if (argc == 6) {
    auto dataset = quorvane_dataset::Dataset::from_file(argv[5]);
    if (!dataset.ok()) {
      std::fprintf(stderr, "%s\n", dataset.error().display().c_str());
      return 1;
    }
    source = std::make_unique<quorvane_dataset::Dataset>(std::move(dataset).value());
  } else {
    source = std::make_unique<quorvane_test::SineSource>(10);
  }
  const auto plan = quorvane_test::emd_band_plan();
  std::atomic<int> finished{0};
  auto summary = dir->run_batch(plan, *source, shard, workers, [&](const quorvane_pipeline::RecordingRun&) {
    if (++finished == stop_after) ::kill(::getpid(), SIGKILL);
  });
  if (!summary.ok()) {
    std::fprintf(stderr, "%s\n", summary.error().display().c_str());
    return 1;
  }
  return summary->failed.empty() ? 0 : 3;
}
