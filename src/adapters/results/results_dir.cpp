/*
 * Implements the results folder over two places: JSON run records under runs/<sanitised pipeline>,
 * and artifacts in the Zarr store opened at "store". Every pipeline-scoped operation goes through
 * checked_runs_dir first. That refuses a pipeline whose sanitised name is empty, "." or "..".
 * output reads a record through manifest and resolves the reference among its outputs, and only
 * then asks the store for the artifact. run_batch checks the inputs, selects the shard and runs
 * the batch with a hook that saves each finished record. It then merges run errors and save
 * failures into the summary that save_summary writes.
 */
#include "adapters/results/results_dir.hpp"

#include <algorithm>
#include <mutex>

#include "adapters/files/files.hpp"
#include "adapters/results/names.hpp"
#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_results {

namespace fs = std::filesystem;
namespace pl = quorvane_pipeline;
using quorvane_base::Err;
using quorvane_base::fill;

namespace {

// Entry names of a folder (invalid UTF-8 replaced) that pass `keep`; what
// cannot be listed or read is left out.
template <class Keep>
std::vector<std::string> list_names(const fs::path& folder, Keep&& keep) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the listing. The names gathered so far are still sorted and
    // returned.
    if (ec) break;
    if (keep(*it)) names.push_back(quorvane_files::lossy_utf8(it->path().filename().native()));
  }
  // Sorting makes the result independent of the order in which the file system lists entries.
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace

quorvane_base::Result<ResultsDir, ResultsError> ResultsDir::open(fs::path path) {
  auto store = quorvane_store_zarr::ZarrStore::open(path / "store");
  // A store that cannot be opened fails the whole open, wrapped as a Store error.
  if (!store.ok()) return Err{ResultsError{ResultsError::Store{std::move(store).error()}}};
  return ResultsDir(std::move(path), std::move(store).value());
}

fs::path ResultsDir::runs_dir(std::string_view pipeline) const { return root_ / "runs" / sanitize_name(pipeline); }

quorvane_base::Result<fs::path, ResultsError> ResultsDir::checked_runs_dir(std::string_view pipeline) const {
  // The test runs on the sanitised name. "a/b" becomes the usable "a_b", while ".." and an empty
  // name are refused here.
  if (!usable_folder_name(sanitize_name(pipeline))) {
    return Err{io(root_ / "runs", fill("pipeline name {:?} does not give a usable folder name", pipeline))};
  }
  return runs_dir(pipeline);
}

fs::path ResultsDir::record_file(const fs::path& runs, std::string_view recording) const {
  // Example: recording "sub 01" gives "sub_01.json". Ids that sanitise alike, such as "a b" and
  // "a/b", share one file.
  return runs / (sanitize_name(recording) + ".json");
}

std::vector<std::string> ResultsDir::pipelines() const {
  return list_names(root_ / "runs", [](const fs::directory_entry& e) {
    std::error_code ec;
    // A failed test counts as false, so entries that cannot be examined are left out.
    return fs::is_directory(e.path(), ec);  // follows symbolic links
  });
}

std::vector<std::string> ResultsDir::recordings(std::string_view pipeline) const {
  // Without this check, runs_dir("..") would list the results root itself.
  if (!usable_folder_name(sanitize_name(pipeline))) return {};
  // Only ".json" entries count, so the "summaries" folder is not listed as a recording.
  auto names = list_names(runs_dir(pipeline), [](const fs::directory_entry& e) { return e.path().extension() == ".json"; });
  // Drops the five bytes of ".json": "s01.json" gives "s01".
  for (auto& name : names) name.resize(name.size() - 5);
  return names;
}

quorvane_base::Status<ResultsError> ResultsDir::save_run(std::string_view pipeline, std::string_view recording,
                                                         const pl::RunManifest& manifest) const {
  QV_TRY(fs::path runs, checked_runs_dir(pipeline));
  if (auto ec = quorvane_files::create_folders(runs)) return Err{io(runs, ec)};
  const fs::path file = record_file(runs, recording);
  const std::string text = manifest.to_json();
  // An empty JSON text is treated as a failed conversion, and nothing is written.
  if (text.empty()) return Err{io(file, std::string("the run record could not be written as JSON"))};
  if (auto ec = quorvane_files::write_file_replacing(file, text)) return Err{io(file, ec)};
  return {};
}

quorvane_base::Result<pl::RunManifest, ResultsError> ResultsDir::manifest(std::string_view pipeline,
                                                                         std::string_view recording) const {
  QV_TRY(fs::path runs, checked_runs_dir(pipeline));
  const fs::path file = record_file(runs, recording);
  auto text = quorvane_files::read_file(file, quorvane_files::Accept::RegularFiles, quorvane_files::kJsonHeldPerByte);
  // A record too large to hold is there, so it is no missing run: it is
  // refused with its path.
  if (!text.ok() && text.error() == quorvane_files::too_large_to_hold()) return Err{io(file, text.error())};
  // Any other read failure, or text that is not UTF-8, is reported as a missing run. To callers,
  // an absent record and an unreadable one look the same.
  if (!text.ok() || !quorvane_files::is_utf8(*text)) {
    return Err{ResultsError{ResultsError::MissingRun{std::string(pipeline), std::string(recording)}}};
  }
  auto manifest = pl::RunManifest::from_json(*text);
  // A record that is read but does not parse fails with its path, not as a missing run.
  if (!manifest.ok()) return Err{io(file, std::move(manifest).error())};
  return std::move(manifest).value();
}

quorvane_base::Result<pl::ArtifactPtr, ResultsError> ResultsDir::output(std::string_view pipeline,
                                                                       std::string_view recording,
                                                                       std::string_view reference) const {
  QV_TRY(pl::RunManifest manifest, this->manifest(pipeline, recording));
  const auto outputs = manifest.outputs();
  std::vector<std::string> available;
  const std::pair<const std::string, pl::ArtifactKey>* match = nullptr;
  std::size_t matches = 0;
  // Every output name is offered back in the error, whether it matches or not.
  for (const auto& entry : outputs) {
    available.push_back(entry.first);
    const std::string& name = entry.first;
    const bool full = name == reference;
    // A name matches by step when the reference is followed by '.' in it. With outputs
    // "filter.signal" and "filter.mask", "filter" matches both, "filter.mask" matches one, and
    // "filt" matches none.
    const bool by_step = name.size() > reference.size() && name.compare(0, reference.size(), reference) == 0 &&
                         name[reference.size()] == '.';
    if (full || by_step) {
      ++matches;
      match = &entry;
    }
  }
  const auto missing = [&] {
    return Err{ResultsError{ResultsError::MissingOutput{std::string(reference), available}}};
  };
  // Both no match and an ambiguous match fail as MissingOutput.
  if (matches != 1) return missing();
  // The step id is the text before the first '.', or the whole reference when it has none.
  const std::string step(reference.substr(0, reference.find('.')));
  for (const auto& record : manifest.steps) {
    // A step recorded as not stored is refused before the store is touched.
    if (record.id == step && !record.stored) {
      return Err{ResultsError{ResultsError::NotStored{step, std::string(reference)}}};
    }
  }
  const pl::ArtifactKey& key = match->second;
  if (!quorvane_store_zarr::valid_key_text(key.text())) {
    // A key read from a run record becomes a path inside the store only when
    // it is a content address.
    return Err{io(record_file(runs_dir(pipeline), recording),
                  fill("output {:?} has the invalid artifact key {:?}", match->first, key.text()))};
  }
  auto artifact = store_->get(key);
  if (!artifact.ok()) return Err{ResultsError{ResultsError::Store{std::move(artifact).error()}}};
  // A key the store does not hold reports the same MissingOutput as an unknown name.
  if (!*artifact) return missing();
  return std::move(artifact).value();
}

quorvane_base::Result<BatchSummary, ResultsError> ResultsDir::run_batch(const pl::Plan& plan,
                                                                        const pl::InputSource& source,
                                                                        std::optional<Shard> shard,
                                                                        std::size_t workers,
                                                                        const pl::batch::Progress& progress,
                                                                        const pl::batch::Watch& watch) const {
  // The pipeline name is checked before any recording runs, so a bad name fails before work is
  // done.
  QV_TRY_STATUS(checked_runs_dir(plan.name));
  std::vector<std::string> wanted = plan.input_names;
  std::vector<std::string> supplied = source.input_names();
  std::stable_sort(wanted.begin(), wanted.end());
  std::stable_sort(supplied.begin(), supplied.end());
  // Every input the plan wants must be supplied. Extra supplied inputs are allowed. Both lists are
  // sorted so that the error shows them in byte order.
  for (const auto& name : wanted) {
    if (std::find(supplied.begin(), supplied.end(), name) == supplied.end()) {
      return Err{ResultsError{ResultsError::InputMismatch{wanted, supplied}}};
    }
  }

  std::vector<std::string> ids = source.recording_ids();
  if (shard) {
    std::vector<std::string> selected;
    // A shard "of 0" selects nothing rather than dividing by zero.
    for (std::size_t k = 0; shard->second != 0 && k < ids.size(); ++k) {
      // The k-th id (0-based) goes to shard k % n + 1. With five ids and shard (2, 3), ids 1 and 4
      // are chosen. An index of 0 or above n selects nothing.
      if (k % shard->second + 1 == shard->first) selected.push_back(ids[k]);
    }
    ids = std::move(selected);
  }

  // The hook runs on the batch's worker threads, so save_failures is shared and guarded by this
  // mutex.
  std::mutex save_failures_mutex;
  std::map<std::string, std::string> save_failures;
  const pl::batch::Progress hook = [&](const pl::RecordingRun& run) {
    // A recording that failed has no run result, so no record is saved for it. Its error comes
    // from the batch's own results.
    if (const pl::RunResult* result = run.run()) {
      // A record that cannot be written for lack of memory is a save
      // failure like any other.
      auto saved = quorvane_base::unless_out_of_memory(
          [&]() -> quorvane_base::Status<std::string> {
            auto status = save_run(plan.name, run.recording, result->manifest);
            if (!status.ok()) return Err{status.error().display()};
            return {};
          },
          [](std::string words) -> quorvane_base::Status<std::string> { return Err{std::move(words)}; });
      if (!saved.ok()) {
        std::string message = fill("saving run record failed: {}", saved.error());
        std::lock_guard<std::mutex> lock(save_failures_mutex);
        // Keyed by recording, so a later failure for the same id replaces the earlier message.
        save_failures.insert_or_assign(run.recording, std::move(message));
      }
    }
    // Progress is reported only after the record save was attempted.
    if (progress) progress(run);
  };
  auto runs = pl::batch::run_batch(plan, source, ids, *store_, workers, hook, watch);
  // A failed or interrupted batch returns here, before any summary is written.
  if (!runs.ok()) return Err{ResultsError{ResultsError::Pipeline{std::move(runs).error()}}};

  BatchSummary summary{plan.name, shard, {}, {}};
  {
    std::lock_guard<std::mutex> lock(save_failures_mutex);
    for (const auto& run : *runs) {
      // A run error takes precedence over a save failure. A recording with neither joins
      // succeeded, in the order of the batch's results.
      if (const std::string* error = run.error()) {
        summary.failed.insert_or_assign(run.recording, *error);
      } else if (auto it = save_failures.find(run.recording); it != save_failures.end()) {
        summary.failed.insert_or_assign(run.recording, it->second);
      } else {
        summary.succeeded.push_back(run.recording);
      }
    }
  }
  // A summary that cannot be written fails the call, though the run records already saved stay on
  // disk.
  QV_TRY_STATUS(save_summary(summary));
  return summary;
}

quorvane_base::Status<ResultsError> ResultsDir::save_summary(const BatchSummary& summary) const {
  QV_TRY(fs::path runs, checked_runs_dir(summary.pipeline));
  const fs::path folder = runs / "summaries";
  if (auto ec = quorvane_files::create_folders(folder)) return Err{io(folder, ec)};
  // Shard (2, 3) gives "shard-2-of-3.json"; a whole-source batch gives "all.json".
  const fs::path file =
      folder / (summary.shard ? fill("shard-{}-of-{}.json", summary.shard->first, summary.shard->second)
                              : std::string("all.json"));
  pl::Json doc = pl::Json::object();
  doc["pipeline"] = summary.pipeline;
  // The shard is stored as a two-element array [i, n], or null when absent.
  doc["shard"] = summary.shard ? pl::Json::array({summary.shard->first, summary.shard->second}) : pl::Json(nullptr);
  doc["succeeded"] = pl::Json::array();
  for (const auto& id : summary.succeeded) doc["succeeded"].push_back(id);
  doc["failed"] = pl::Json::object();
  // Failures become an object keyed by recording id, in the map's sorted order.
  for (const auto& [id, message] : summary.failed) doc["failed"][id] = message;
  if (auto ec = quorvane_files::write_file_replacing(file, pl::to_pretty_json(doc))) return Err{io(file, ec)};
  return {};
}

}  // namespace quorvane_results
