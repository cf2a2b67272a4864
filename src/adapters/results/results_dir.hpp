#pragma once
// A results folder: the artifact store in "store", one run record per
// recording and pipeline in "runs/<pipeline>/<recording>.json", and the batch
// summaries in "runs/<pipeline>/summaries". Pipeline names and recording ids
// become file names through sanitize_name.
//
// The folder holds no state besides its path and its store: everything is
// read from disk on every call, and every operation may be called from
// several threads at once. Run records and summaries are replaced through a
// temporary file and a rename, so a stopped run never leaves half a record.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/results/error.hpp"
#include "adapters/store-zarr/zarr_store.hpp"
#include "application/pipeline/batch.hpp"
#include "application/pipeline/manifest.hpp"
#include "application/pipeline/plan.hpp"

namespace quorvane_results {

// A shard (i, n): the i-th of n, 1-based.
using Shard = std::pair<std::uint64_t, std::uint64_t>;

// The outcome of one batch.
struct BatchSummary {
  std::string pipeline;                      // as the specification names it, not sanitised
  std::optional<Shard> shard;                // absent when the whole source ran
  std::vector<std::string> succeeded;        // in the order of the selected recordings
  std::map<std::string, std::string> failed;  // recording id -> message
};

class ResultsDir {
 public:
  // Opens (creating when needed) the folder and its store "store".
  static quorvane_base::Result<ResultsDir, ResultsError> open(std::filesystem::path path);

  const std::filesystem::path& root() const noexcept { return root_; }
  quorvane_store_zarr::ZarrStore& store() const noexcept { return *store_; }

  // root/"runs"/sanitize_name(pipeline); nothing is created or tested.
  std::filesystem::path runs_dir(std::string_view pipeline) const;

  // The pipelines' folder names (sanitised), in byte order; never fails.
  std::vector<std::string> pipelines() const;
  // The recordings (sanitised ids, from the run-record file names) of a
  // pipeline, in byte order of the file names; never fails.
  std::vector<std::string> recordings(std::string_view pipeline) const;

  quorvane_base::Status<ResultsError> save_run(std::string_view pipeline, std::string_view recording,
                                               const quorvane_pipeline::RunManifest& manifest) const;
  quorvane_base::Result<quorvane_pipeline::RunManifest, ResultsError> manifest(std::string_view pipeline,
                                                                              std::string_view recording) const;
  // A saved output by "step.output", or by the id of a step with one output.
  quorvane_base::Result<quorvane_pipeline::ArtifactPtr, ResultsError> output(std::string_view pipeline,
                                                                            std::string_view recording,
                                                                            std::string_view reference) const;

  // Runs the plan over the source's recordings (or the shard of them) with
  // this folder's store, saving each successful recording's run record as it
  // finishes, then writes and returns the summary. A batch that `watch`
  // stopped unfinished writes no summary and fails with the Interrupted
  // pipeline error; the run records of the recordings that finished stay.
  quorvane_base::Result<BatchSummary, ResultsError> run_batch(const quorvane_pipeline::Plan& plan,
                                                              const quorvane_pipeline::InputSource& source,
                                                              std::optional<Shard> shard, std::size_t workers,
                                                              const quorvane_pipeline::batch::Progress& progress,
                                                              const quorvane_pipeline::batch::Watch& watch = {}) const;
  quorvane_base::Status<ResultsError> save_summary(const BatchSummary& summary) const;

  // Writes one HDF5 file per recording with a run record of the pipeline
  // into the folder `to` (created with its parents), in the order of
  // `recordings`, and returns their paths; stops at the first failure.
  quorvane_base::Result<std::vector<std::filesystem::path>, ResultsError> export_hdf5(
      std::string_view pipeline, const std::filesystem::path& to) const;

 private:
  ResultsDir(std::filesystem::path root, std::shared_ptr<quorvane_store_zarr::ZarrStore> store)
      : root_(std::move(root)), store_(std::move(store)) {}

  // The runs folder of a pipeline whose sanitised name can be a folder, else
  // the error naming the pipeline.
  quorvane_base::Result<std::filesystem::path, ResultsError> checked_runs_dir(std::string_view pipeline) const;
  std::filesystem::path record_file(const std::filesystem::path& runs, std::string_view recording) const;

  std::filesystem::path root_;
  std::shared_ptr<quorvane_store_zarr::ZarrStore> store_;
};

}  // namespace quorvane_results
