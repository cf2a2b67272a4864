// `quorvane inspect`: what a dataset spec finds, and with --load the inputs
// of its first recording.
#include <vector>

#include "adapters/dataset/dataset.hpp"
#include "application/cli/commands.hpp"
#include "application/cli/output.hpp"
#include "application/pipeline/artifact.hpp"
#include "domain/base/format.hpp"

namespace quorvane_cli::commands {

namespace {

// Renders one loaded input as a line: a series shows channels, samples and sampling rate, events
// show their labels in stored order, and any other kind shows only its kind name.
std::string input_line(const std::string& name, const quorvane_pipeline::Artifact& artifact) {
  if (const auto* series = artifact.get_if<quorvane_signals::MultichannelSeries>())
    return series_line(name, series->n_channels(), series->n_samples(), series->sampling_rate());
  if (const auto* events = artifact.get_if<quorvane_epochs::Events>()) {
    std::vector<std::string> labels;
    labels.reserve(events->size());
    for (const auto& event : *events) labels.push_back(event.label);
    return events_line(name, labels);
  }
  return quorvane_base::fill("  {}: {}", name, quorvane_pipeline::kind_name(artifact.kind()));
}

}  // namespace

quorvane_base::Result<quorvane_dataset::Dataset, CommandError> open_dataset(const std::string& path) {
  // Wrapping `from_file` means an allocation failure while the spec's tables are read becomes an
  // error beginning "reading {path}" instead of ending the process.
  return unless_out_of_memory(
      quorvane_base::fill("reading {}", path),
      [&]() -> quorvane_base::Result<quorvane_dataset::Dataset, CommandError> {
        auto opened = quorvane_dataset::Dataset::from_file(path);
        if (!opened.ok()) return quorvane_base::Err{CommandError::from(opened.error())};
        return std::move(opened).value();
      });
}

quorvane_base::Status<CommandError> inspect(const std::string& dataset_path, bool load) {
  // A failure to open the dataset returns here before anything is written to standard output.
  QV_TRY(const quorvane_dataset::Dataset dataset, open_dataset(dataset_path));

  const auto& recordings = dataset.recordings();
  write_stdout(quorvane_base::fill("{} recordings, inputs {:?}\n", recordings.size(), dataset.input_names()));
  // An empty dataset stops after the count line, which also leaves `--load` with no recording to
  // load.
  if (recordings.empty()) return {};

  std::vector<std::vector<std::pair<std::string, std::string>>> entities;
  entities.reserve(recordings.size());
  // The entities of every recording are collected first so that `entity_lines` can format them
  // together in one block.
  for (const auto& recording : recordings) entities.push_back(recording.entities);
  write_stdout_lines(entity_lines(entities));

  if (!load) return {};
  // Only the first recording is loaded, whatever the number of recordings.
  const std::string id = recordings.front().id();
  auto loaded = dataset.load(id);
  // The load error becomes a single message with no "reading" context added.
  if (!loaded.ok()) return quorvane_base::Err{CommandError(loaded.error())};
  std::vector<std::string> lines{quorvane_base::fill("first recording {}:", id)};
  // Each input is shown in the order the load result yields it.
  for (const auto& [name, artifact] : loaded.value()) lines.push_back(input_line(name, *artifact));
  write_stdout_lines(lines);
  return {};
}

}  // namespace quorvane_cli::commands
