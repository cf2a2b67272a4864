// `quorvane run`: one pipeline over the recordings of a dataset, into a
// results folder, with one progress line per recording and the totals.
#include <chrono>

#include "adapters/dataset/dataset.hpp"
#include "adapters/dataset/tsv.hpp"
#include "adapters/files/files.hpp"
#include "adapters/results/results_dir.hpp"
#include "application/cli/cli.hpp"
#include "application/cli/commands.hpp"
#include "application/cli/output.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/batch.hpp"
#include "application/pipeline/plan.hpp"
#include "application/pipeline/spec.hpp"
#include "domain/base/format.hpp"

namespace quorvane_cli::commands {

namespace {

// Exit codes: 0 when every recording succeeded, and 2 when at least one recording failed. An
// interrupted batch returns kExitInterrupted instead.
constexpr std::uint8_t kExitOk = 0;
constexpr std::uint8_t kExitRecordingFailed = 2;

// The pipeline file as UTF-8 text (a pipe too, such as `<(...)`); a failure
// carries "reading {path}" in front of the system's reason.
quorvane_base::Result<std::string, CommandError> read_pipeline_text(const std::string& path) {
  auto text =
      quorvane_dataset::tsv::read_text(path, quorvane_files::Accept::Streams, quorvane_files::kTomlHeldPerByte);
  if (!text.ok()) return quorvane_base::Err{CommandError(text.error()).context(quorvane_base::fill("reading {}", path))};
  return std::move(text).value();
}

// One progress line per finished recording, indented by two spaces and
// written whole.
void report_progress(const quorvane_pipeline::RecordingRun& run) {
  // The two-space indent and the final line end pass through write_stdout. That call escapes
  // everything before the final '\n', so a recording id cannot break the progress line.
  write_stdout("  " + quorvane_pipeline::batch::progress_line(run) + "\n");
}

}  // namespace

quorvane_base::Result<std::uint8_t, CommandError> run(const std::string& pipeline, const std::string& dataset_path,
                                                      const std::string& out, std::optional<Shard> shard,
                                                      std::uint64_t workers,
                                                      const quorvane_pipeline::batch::Watch& watch) {
  // Running out of memory while reading is reported under the same "reading {path}" context as an
  // ordinary read failure.
  QV_TRY(const std::string text, unless_out_of_memory(quorvane_base::fill("reading {}", pipeline),
                                                      [&] { return read_pipeline_text(pipeline); }));

  // The specification and the table of operations live only for planning.
  auto plan = unless_out_of_memory(quorvane_base::fill("reading {}", pipeline),
                                   [&]() -> quorvane_base::Result<quorvane_pipeline::Plan, CommandError> {
    auto spec = quorvane_pipeline::PipelineSpec::from_toml(text);
    // Parse errors and planning errors both become a CommandError through from, under the same
    // out-of-memory context as the read.
    if (!spec.ok()) return quorvane_base::Err{CommandError::from(spec.error())};
    const auto registry = quorvane_operations::builtin_registry();
    auto planned = quorvane_pipeline::Plan::create(spec.value(), registry);
    if (!planned.ok()) return quorvane_base::Err{CommandError::from(planned.error())};
    return std::move(planned).value();
  });
  // A bad pipeline ends the command here, before the dataset is opened or the results folder is
  // touched.
  if (!plan.ok()) return quorvane_base::Err{std::move(plan).error()};

  QV_TRY(const quorvane_dataset::Dataset dataset, open_dataset(dataset_path));

  // The count covers every recording of the dataset, not only those of the shard. For example,
  // shard {1, 4} gives "name: 120 recordings found, shard 1/4".
  const std::size_t count = dataset.recording_ids().size();
  const std::string shard_text = shard ? quorvane_base::fill(", shard {}/{}", shard->first, shard->second) : "";
  write_stdout(quorvane_base::fill("{}: {} recordings found{}\n", plan.value().name, count, shard_text));

  auto results = quorvane_results::ResultsDir::open(out);
  if (!results.ok()) return quorvane_base::Err{CommandError::from(results.error())};

  // Only run_batch is timed. steady_clock keeps wall-clock changes out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  auto summary = results.value().run_batch(plan.value(), dataset, shard, workers, report_progress, watch);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!summary.ok()) {
    // An interrupted pipeline is not reported as an error: it returns kExitInterrupted and skips
    // the totals line. Every other batch failure becomes a CommandError.
    const auto* stopped = summary.error().get_if<quorvane_results::ResultsError::Pipeline>();
    if (stopped && stopped->error.kind == quorvane_pipeline::PipelineError::Kind::Interrupted) return kExitInterrupted;
    return quorvane_base::Err{CommandError::from(summary.error())};
  }

  // steady_clock never goes backwards, so the count is not negative and the unsigned cast keeps
  // its value.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const std::size_t failed = summary.value().failed.size();
  write_stdout(quorvane_base::fill("{} succeeded, {} failed in {}. Results: {}\n", summary.value().succeeded.size(),
                                   failed, format_elapsed(static_cast<std::uint64_t>(ns)), out));
  // Failed recordings do not make the command fail; the result is still a value, carrying exit
  // code 2.
  return failed > 0 ? kExitRecordingFailed : kExitOk;
}

}  // namespace quorvane_cli::commands
