#include "application/pipeline/batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_pipeline::batch {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_base::unless_out_of_memory;

namespace {

// The pipeline inputs whose data reach `step_id`, directly or through
// earlier steps, in declaration order.
std::vector<std::string> inputs_reaching(const Plan& plan, const std::string& step_id) {
  std::set<std::string> inputs;
  std::set<std::string> seen;
  std::vector<std::string> pending{step_id};
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    auto step = std::find_if(plan.steps.begin(), plan.steps.end(), [&](const PlannedStep& s) { return s.id == id; });
    if (step == plan.steps.end()) continue;
    for (const auto& [port, source] : step->inputs) {
      if (source.kind == Source::Kind::Input) {
        inputs.insert(source.name);
      } else {
        pending.push_back(source.name);
      }
    }
  }
  std::vector<std::string> ordered;
  for (const std::string& name : plan.input_names) {
    if (inputs.count(name) != 0) ordered.push_back(name);
  }
  return ordered;
}

// A step that ran out of memory says whose data asked for it: the inputs
// reaching the step, each with its file where the source reads one
// ("not enough memory for the requested computation (input "bold":
// sub-01/run.h5)"). Every other failure is left as it is.
void name_the_data(PipelineError& error, const Plan& plan, const InputSource& source, const std::string& id) {
  if (error.kind != PipelineError::Kind::StepFailed) return;
  if (error.message != quorvane_base::kNotEnoughMemory && error.message != quorvane_base::kSizesTooLarge) return;
  std::vector<std::string> parts;
  for (const std::string& input : inputs_reaching(plan, error.step)) {
    std::optional<std::string> file = source.input_file(id, input);
    parts.push_back(file ? fill("input {:?}: {}", input, *file) : fill("input {:?}", input));
  }
  if (!parts.empty()) error.message += " (" + quorvane_base::join(parts, "; ") + ")";
}

// One recording, start to end. An allocation failure that its data causes
// fails this recording alone: in the load (when the source does not report
// it itself) it is a load failure; in the run outside any step (the executor
// names a step that runs out of memory) the words alone are the error text.
// Nothing when `stop` ended the run before its last step.
std::optional<RecordingRun> process(const Plan& plan, const InputSource& source, const std::string& id,
                                    ArtifactStore& store, const std::stop_token& stop) {
  auto loaded = unless_out_of_memory([&] { return source.load(id); },
                                     [](std::string words) -> Result<ArtifactMap, std::string> { return Err{words}; });
  if (!loaded.ok()) return RecordingRun{id, fill("loading failed: {}", loaded.error())};
  ArtifactMap inputs = std::move(loaded).value();
  std::erase_if(inputs, [&](const auto& entry) { return plan.input_kinds.count(entry.first) == 0; });
  return unless_out_of_memory(
      [&]() -> std::optional<RecordingRun> {
        auto ran = executor::run(plan, inputs, store, stop);
        inputs.clear();
        if (!ran.ok()) {
          PipelineError error = std::move(ran).error();
          if (error.kind == PipelineError::Kind::Interrupted) return std::nullopt;
          name_the_data(error, plan, source, id);
          return RecordingRun{id, error.display()};
        }
        return RecordingRun{id, std::move(ran).value()};
      },
      [&](std::string words) -> std::optional<RecordingRun> { return RecordingRun{id, std::move(words)}; });
}


// One recording and its progress call. An allocation failure that escapes
// either is this recording's failure too: a run that cannot be reported
// becomes a failed one, reported once more in these words (and, should that
// fail as well, still counted as failed). A run that `stop` ended unfinished
// is neither reported nor returned.
std::optional<RecordingRun> process_and_report(const Plan& plan, const InputSource& source, const std::string& id,
                                               ArtifactStore& store, const Progress& progress,
                                               const std::stop_token& stop) {
  const auto failed = [&](std::string words) { return RecordingRun{id, std::move(words)}; };
  std::optional<RecordingRun> finished =
      unless_out_of_memory([&] { return process(plan, source, id, store, stop); },
                           [&](std::string words) -> std::optional<RecordingRun> { return failed(std::move(words)); });
  if (!finished) return std::nullopt;
  RecordingRun run = std::move(*finished);
  if (!progress) return run;
  const bool reported = unless_out_of_memory(
      [&] {
        progress(run);
        return true;
      },
      [&](std::string words) {
        run = failed(std::move(words));
        return false;
      });
  if (!reported) {
    static_cast<void>(unless_out_of_memory(
        [&] {
          progress(run);
          return true;
        },
        [](std::string) { return false; }));
  }
  return run;
}

}  // namespace

quorvane_base::Result<std::vector<RecordingRun>, PipelineError> run_batch(const Plan& plan, const InputSource& source,
                                                                         const std::vector<std::string>& recordings,
                                                                         ArtifactStore& store, std::size_t workers,
                                                                         const Progress& progress, const Watch& watch) {
  // The pool takes its size as an int; larger requests are bounded. The
  // operations' parallel loops run on this pool too, so it keeps at least a
  // thread per processor (when asked for as many) however few recordings
  // there are; beyond that, more threads than recordings serve nothing.
  const auto processors = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  std::size_t wanted = workers == 0 ? processors : workers;
  wanted = std::min(wanted, std::max(processors, recordings.size()));
  wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(std::numeric_limits<int>::max() - 1));
  const int threads = static_cast<int>(wanted);

  std::optional<tbb::global_control> allow;
  std::optional<tbb::task_arena> arena;
  try {
    // The pool's own threads start lazily and some from its other threads,
    // where a failure to create one ends the process; made here first, their
    // stacks are known to fit and their arenas exist (the allocator hands
    // them on to the threads that come next).
    quorvane_parallel::settle_allocator();
    const auto stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    if (auto failure = quorvane_parallel::threads_can_start(wanted, stack_size))
      return Err{PipelineError::spec(fill("cannot start {} workers: {}", workers, *failure))};
    // Let the pool have its threads even beyond the processor count.
    if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) <= wanted)
      allow.emplace(tbb::global_control::max_allowed_parallelism, wanted + 1);
    arena.emplace(threads, 0);  // no slot for the calling thread: it only waits
    arena->initialize();
    quorvane_parallel::start_threads(*arena, wanted, std::chrono::seconds(5));
  } catch (const std::exception& e) {
    return Err{PipelineError::spec(fill("cannot start {} workers: {}", workers, e.what()))};
  }

  // Set once the caller's watch asks to stop: no recording or step starts
  // after it. Its slot left empty marks a recording that did not finish.
  std::stop_source interrupt;
  std::vector<std::optional<RecordingRun>> slots(recordings.size());
  std::vector<RecordingRun> out;  // made now: the batch's end allocates nothing
  out.reserve(slots.size());
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t remaining = recordings.size();
  std::exception_ptr fault;
  std::atomic<bool> stop{false};

  // A task that cannot be enqueued for lack of memory is its recording's
  // failure, and so is every later one.
  std::size_t enqueued = 0;
  const auto enqueue = [&](std::size_t i) {
    arena->enqueue([&, i] {
      // A thread that joined the pool after it started takes its storage here.
      static_cast<void>(quorvane_parallel::enter_thread());
      if (!stop.load() && !interrupt.stop_requested()) {
        try {
          slots[i] = process_and_report(plan, source, recordings[i], store, progress, interrupt.get_token());
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!fault) fault = std::current_exception();
          stop.store(true);
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (--remaining == 0) all_done.notify_all();
    });
  };
  const bool all_enqueued = unless_out_of_memory(
      [&] {
        for (; enqueued < recordings.size(); ++enqueued) enqueue(enqueued);
        return true;
      },
      [](std::string) { return false; });
  if (!all_enqueued) {
    for (std::size_t i = enqueued; i < recordings.size(); ++i) {
      if (!stop.load()) {
        try {
          slots[i] = RecordingRun{recordings[i], std::string(quorvane_base::kNotEnoughMemory)};
          if (progress) progress(*slots[i]);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!fault) fault = std::current_exception();
          stop.store(true);
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      --remaining;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto finished = [&] { return remaining == 0; };
    // The watch is asked between waits, without the lock (it may wait for
    // locks of its own); once it asked to stop, the running steps are only
    // waited for. A watch that throws stops the batch and is its fault.
    while (watch.stop_requested && !interrupt.stop_requested() && !all_done.wait_for(lock, watch.every, finished)) {
      lock.unlock();
      bool stop_now = true;
      try {
        stop_now = watch.stop_requested();
      } catch (...) {
        std::lock_guard<std::mutex> fault_lock(mutex);
        if (!fault) fault = std::current_exception();
        stop.store(true);
      }
      if (stop_now) interrupt.request_stop();
      lock.lock();
    }
    all_done.wait(lock, finished);
  }
  arena->terminate();
  if (fault) std::rethrow_exception(fault);
  if (std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return !slot; }))
    return Err{PipelineError::interrupted()};

  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

std::string progress_line(const RecordingRun& run) {
  if (const RunResult* result = run.run()) {
    std::size_t cached = 0;
    for (const auto& step : result->manifest.steps) cached += step.cached ? 1 : 0;
    return quorvane_base::fill("ok      {} ({}/{} steps cached)", run.recording, cached, result->manifest.steps.size());
  }
  return quorvane_base::fill("FAILED  {}: {}", run.recording, std::get<std::string>(run.result));
}

}  // namespace quorvane_pipeline::batch
