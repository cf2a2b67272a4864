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

// Whether `text` refuses memory: the allocation failure's own words, alone
// or after the input and file they concern, or a reader's or the store's
// refusal of a size that does not fit.
bool refuses_memory(std::string_view text) {
  for (const std::string_view words : {quorvane_base::kNotEnoughMemory, quorvane_base::kSizesTooLarge}) {
    if (text.starts_with(words) || text.ends_with(words)) return true;
  }
  return text.ends_with("fit in memory");
}

// Whose data asked for memory that was refused: the step when one did, then
// `inputs`, each with its file where the source reads one, as one text to
// add after the refusal (" (step "modes"; input "bold": sub-01/run.h5)").
// An input whose file the refusal `text` names already is left out.
std::string whose_data(const InputSource& source, const std::string& id, const std::string& step,
                       const std::vector<std::string>& inputs, std::string_view text = {}) {
  std::vector<std::string> parts;
  if (!step.empty()) parts.push_back(fill("step {:?}", step));
  for (const std::string& input : inputs) {
    std::optional<std::string> file = source.input_file(id, input);
    if (file && text.find(*file) != std::string_view::npos) continue;
    parts.push_back(file ? fill("input {:?}: {}", input, *file) : fill("input {:?}", input));
  }
  return parts.empty() ? std::string() : " (" + quorvane_base::join(parts, "; ") + ")";
}

// Whether a run failed for want of memory: a step's allocation failure, or
// a store's refusal of an array's size.
bool refuses_memory(const PipelineError& error) {
  if (error.kind == PipelineError::Kind::StepFailed)
    return error.message == quorvane_base::kNotEnoughMemory || error.message == quorvane_base::kSizesTooLarge;
  return error.kind == PipelineError::Kind::Store && refuses_memory(error.store.message);
}

// A step that ran out of memory says whose data asked for it: the inputs
// reaching the step, each with its file where the source reads one
// ("not enough memory for the requested computation (input "bold":
// sub-01/run.h5)"); a step's read of the store that was refused for its size
// names the step too. Every other failure is left as it is.
void name_the_data(PipelineError& error, const Plan& plan, const InputSource& source, const std::string& id) {
  if (!refuses_memory(error)) return;
  if (error.kind == PipelineError::Kind::StepFailed) {
    error.message += whose_data(source, id, {}, inputs_reaching(plan, error.step));
  } else if (!error.step.empty()) {
    error.store.message += whose_data(source, id, error.step, inputs_reaching(plan, error.step));
  }
}

// One recording, start to end. An allocation failure that its data causes
// fails this recording alone: in the load (when the source does not report
// it itself) it is a load failure; in the run outside any step (the executor
// names a step that runs out of memory) the words are the error text. Either
// names the recording's inputs and their files. Nothing when `stop` ended the
// run before its last step.
//
// The recording has one scope of the memory budget for its whole life:
// what its readers reserve for the loaded inputs stays held until the
// executor returns, beside what each step counts, what a step reads back
// from the store and the outputs kept for later steps. A reader that waits
// for memory waits there like a step. `refused` tells whether the recording
// failed for want of memory.
std::optional<RecordingRun> attempt(const Plan& plan, const InputSource& source, const std::string& id,
                                    ArtifactStore& store, const std::stop_token& stop, bool& refused) {
  quorvane_parallel::Held held;
  // A refusal of memory (`cause`) names the recording's inputs after `text`.
  const auto named = [&](std::string text, std::string_view cause) {
    refused = refuses_memory(cause);
    return refused ? text + whose_data(source, id, {}, plan.input_names, text) : text;
  };
  auto loaded = unless_out_of_memory(
      [&] {
        quorvane_parallel::Gather gather;
        auto result = source.load(id);
        held = gather.take();
        return result;
      },
      [](std::string words) -> Result<ArtifactMap, std::string> { return Err{words}; });
  if (!loaded.ok()) return RecordingRun{id, named(fill("loading failed: {}", loaded.error()), loaded.error())};
  ArtifactMap inputs = std::move(loaded).value();
  std::erase_if(inputs, [&](const auto& entry) { return plan.input_kinds.count(entry.first) == 0; });
  return unless_out_of_memory(
      [&]() -> std::optional<RecordingRun> {
        // The readers reserved what they read through (a transposed copy, a
        // block passed between processes); the inputs hold their arrays.
        std::size_t bytes = 0;
        for (const auto& [name, artifact] : inputs) bytes += artifact ? array_bytes(*artifact) : 0;
        if (held.bytes() < bytes) held.merge(quorvane_parallel::Held(bytes - held.bytes()));
        held.shrink_to(bytes);
        auto ran = executor::run(plan, inputs, store, stop);
        inputs.clear();
        held.reset();
        if (!ran.ok()) {
          PipelineError error = std::move(ran).error();
          if (error.kind == PipelineError::Kind::Interrupted) return std::nullopt;
          refused = refuses_memory(error);
          name_the_data(error, plan, source, id);
          return RecordingRun{id, error.display()};
        }
        return RecordingRun{id, std::move(ran).value()};
      },
      [&](std::string words) -> std::optional<RecordingRun> { return RecordingRun{id, named(words, words)}; });
}

// One recording in its own scope of the memory budget. `crowded` tells
// whether it failed for want of memory that others may have held: not
// when the budget found it more than the limits could ever leave it.
std::optional<RecordingRun> process(const Plan& plan, const InputSource& source, const std::string& id,
                                    ArtifactStore& store, const std::stop_token& stop, bool& crowded) {
  const quorvane_parallel::Scope scope;
  bool refused = false;
  std::optional<RecordingRun> run = attempt(plan, source, id, store, stop, refused);
  crowded = run && refused && !scope.never_fits();
  return run;
}


// One recording and its progress call. An allocation failure that escapes
// either is this recording's failure too: a run that cannot be reported
// becomes a failed one, reported once more in these words (and, should that
// fail as well, still counted as failed). A run that `stop` ended unfinished
// is neither reported nor returned, and sets `unfinished`. A recording that
// failed for want of memory that others may have held is neither reported
// nor returned when `later(true)` says it is to run again later.
template <class Later>
std::optional<RecordingRun> process_and_report(const Plan& plan, const InputSource& source, const std::string& id,
                                               ArtifactStore& store, const Progress& progress,
                                               const std::stop_token& stop, const Later& later, bool& unfinished) {
  bool crowded = false;
  const auto failed = [&](std::string words) {
    crowded = true;
    return RecordingRun{id, std::move(words)};
  };
  std::optional<RecordingRun> finished = unless_out_of_memory(
      [&] { return process(plan, source, id, store, stop, crowded); },
      [&](std::string words) -> std::optional<RecordingRun> { return failed(std::move(words)); });
  if (!finished) {
    unfinished = true;
    return std::nullopt;
  }
  if (later(crowded)) return std::nullopt;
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
    // A reading of what the limits leave the process with its workers in
    // place, taken before any recording reserves memory: a recording's
    // request above it could not run even alone and fails at once, wherever
    // the others stand.
    static_cast<void>(quorvane_parallel::memory_ceiling());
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

  const auto record_fault = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (!fault) fault = std::current_exception();
    stop.store(true);
  };

  // A recording that failed for want of memory while other recordings ran
  // (beside it, or ending during it) is not reported then: it runs again
  // once the batch's tasks are done, alone, one after another. So a
  // recording fails for want of memory only when it could not fit with
  // nothing else running. Its outputs are the same bytes either way.
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> ended{0};
  std::atomic<bool> alone{false};
  std::vector<std::size_t> deferred;
  deferred.reserve(recordings.size());
  const auto run_one = [&](std::size_t i) {
    if (stop.load() || interrupt.stop_requested()) return;
    const std::size_t ended_before = ended.load();
    active.fetch_add(1);
    struct Ended {
      std::atomic<std::size_t>& active;
      std::atomic<std::size_t>& ended;
      ~Ended() {
        active.fetch_sub(1);
        ended.fetch_add(1);
      }
    } const ending{active, ended};
    try {
      bool unfinished = false;
      auto run = process_and_report(
          plan, source, recordings[i], store, progress, interrupt.get_token(),
          [&](bool crowded) {
            return crowded && !alone.load() && (active.load() > 1 || ended.load() != ended_before);
          },
          unfinished);
      if (run) {
        slots[i] = std::move(*run);
      } else if (!unfinished) {
        std::lock_guard<std::mutex> lock(mutex);
        deferred.push_back(i);
      }
    } catch (...) {
      record_fault();
    }
  };
  // A recording whose task cannot be enqueued for lack of memory fails so.
  const auto refuse = [&](std::size_t i) {
    if (stop.load() || interrupt.stop_requested()) return;
    try {
      slots[i] = RecordingRun{recordings[i], std::string(quorvane_base::kNotEnoughMemory)};
      if (progress) progress(*slots[i]);
    } catch (...) {
      record_fault();
    }
  };
  const auto task_done = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (--remaining == 0) all_done.notify_all();
  };
  const auto wait_for_tasks = [&] {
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
        record_fault();
      }
      if (stop_now) interrupt.request_stop();
      lock.lock();
    }
    all_done.wait(lock, finished);
  };

  // A task that cannot be enqueued for lack of memory is its recording's
  // failure, and so is every later one.
  std::size_t enqueued = 0;
  const bool all_enqueued = unless_out_of_memory(
      [&] {
        for (; enqueued < recordings.size(); ++enqueued) {
          arena->enqueue([&, i = enqueued] {
            // A thread that joined the pool after it started takes its storage here.
            static_cast<void>(quorvane_parallel::enter_thread());
            run_one(i);
            task_done();
          });
        }
        return true;
      },
      [](std::string) { return false; });
  if (!all_enqueued) {
    for (std::size_t i = enqueued; i < recordings.size(); ++i) {
      refuse(i);
      task_done();
    }
  }
  wait_for_tasks();

  if (!deferred.empty() && !interrupt.stop_requested()) {
    std::sort(deferred.begin(), deferred.end());
    alone.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex);
      remaining = 1;
    }
    const bool queued = unless_out_of_memory(
        [&] {
          arena->enqueue([&] {
            static_cast<void>(quorvane_parallel::enter_thread());
            for (const std::size_t i : deferred) run_one(i);
            task_done();
          });
          return true;
        },
        [](std::string) { return false; });
    if (!queued) {
      for (const std::size_t i : deferred) refuse(i);
      task_done();
    }
    wait_for_tasks();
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
