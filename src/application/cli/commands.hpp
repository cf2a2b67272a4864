#pragma once
// The commands of the `quorvane` command line, called by the entry with the
// parsed values.
#include <cstdint>
#include <optional>
#include <string>

#include "adapters/dataset/dataset.hpp"
#include "application/cli/command.hpp"
#include "application/pipeline/batch.hpp"
#include "domain/base/result.hpp"

namespace quorvane_cli::commands {

// Runs a pipeline over the recordings of a dataset into a results folder;
// gives the exit code (0, or 2 when a recording failed, or kExitInterrupted
// with nothing more printed when `watch` stopped the batch).
quorvane_base::Result<std::uint8_t, CommandError> run(const std::string& pipeline, const std::string& dataset,
                                                      const std::string& out, std::optional<Shard> shard,
                                                      std::uint64_t workers,
                                                      const quorvane_pipeline::batch::Watch& watch = {});

// Lists what a dataset spec finds; with `load`, also the first recording's
// inputs.
quorvane_base::Status<CommandError> inspect(const std::string& dataset, bool load);

// Opens the dataset spec at `path` (Dataset::from_file); an allocation
// failure while its tables are read is an error "reading {path}: ...".
quorvane_base::Result<quorvane_dataset::Dataset, CommandError> open_dataset(const std::string& path);

// Lists the built-in operations: a four-line block each, or with `json` the
// operation catalogue, or with `markdown` the reference page. Cannot fail.
void ops(bool json, bool markdown);

// Writes the saved results of a results folder as one HDF5 file per
// recording, into `to`/<pipeline>, for the given pipeline or every one.
quorvane_base::Status<CommandError> export_results(const std::string& results,
                                                   const std::optional<std::string>& pipeline, const std::string& to);

}  // namespace quorvane_cli::commands
