#pragma once
// Runs one plan over many recordings on a worker pool of its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/pipeline/executor.hpp"

namespace quorvane_pipeline {

// Where a batch gets its recordings; shared by all workers, only read.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The inputs the source can supply for each recording.
  virtual std::vector<std::string> input_names() const = 0;
  // Every recording id, in the source's order.
  virtual std::vector<std::string> recording_ids() const = 0;
  // The inputs of one recording by name, or an error text; called from
  // several threads at once.
  virtual quorvane_base::Result<ArtifactMap, std::string> load(const std::string& recording) const = 0;
  // The file an input of a recording is read from, as text, for messages
  // about that recording's data; nothing where the source reads no file.
  virtual std::optional<std::string> input_file(const std::string& recording, const std::string& input) const {
    (void)recording;
    (void)input;
    return std::nullopt;
  }
};

// One recording's outcome: the run's result, or the error text
// ("loading failed: ..." or the display text of the run's PipelineError; an
// allocation failure that the recording's data caused outside the load and
// the steps gives the words of quorvane_base::kNotEnoughMemory or
// kSizesTooLarge alone).
struct RecordingRun {
  std::string recording;
  std::variant<RunResult, std::string> result;

  bool ok() const noexcept { return result.index() == 0; }
  const RunResult* run() const noexcept { return std::get_if<RunResult>(&result); }
  const std::string* error() const noexcept { return std::get_if<std::string>(&result); }
};

namespace batch {

// Called on the worker thread as each recording finishes (possibly from
// several threads at once).
using Progress = std::function<void(const RecordingRun&)>;

// Lets the caller stop a batch from the thread that waits for it: while the
// recordings run, the waiting thread calls `stop_requested` about every
// `every` (never a worker). Once it returns true no recording and no step
// starts any more; the steps already running end first, and a recording that
// finishes that way is reported and kept as usual. Without `stop_requested`
// the batch runs to its end.
struct Watch {
  std::function<bool()> stop_requested;
  std::chrono::milliseconds every{20};
};

// Processes every recording on a new pool of `workers` threads (0: one per
// processor) while the calling thread waits; results come back in the order
// of `recordings`. A pool that cannot start fails with PipelineError::Spec
// ("cannot start {} workers: {}"); an internal fault in a task is rethrown
// here once every started task has ended. An allocation failure is no fault:
// it fails its recording alone, and the others run as usual. A batch that
// `watch` stopped before every recording finished fails with Interrupted
// (the unfinished recordings get neither a result nor a progress call).
quorvane_base::Result<std::vector<RecordingRun>, PipelineError> run_batch(const Plan& plan, const InputSource& source,
                                                                         const std::vector<std::string>& recordings,
                                                                         ArtifactStore& store, std::size_t workers,
                                                                         const Progress& progress,
                                                                         const Watch& watch = {});

// The progress line of one finished recording, without indentation or line
// end: "ok      {id} ({cached}/{steps} steps cached)" for a run that
// succeeded, "FAILED  {id}: {message}" for one that failed. The command
// line and the Python module print it each in their own way.
std::string progress_line(const RecordingRun& run);

}  // namespace batch
}  // namespace quorvane_pipeline
