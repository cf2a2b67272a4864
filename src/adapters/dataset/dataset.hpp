#pragma once
// A discovered dataset: the recordings that the first input's pattern finds
// under the root, each with its entities and the file of every input; the
// input source of batch runs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/dataset/error.hpp"
#include "adapters/dataset/pattern.hpp"
#include "adapters/dataset/spec.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/batch.hpp"
#include "domain/base/result.hpp"
#include "domain/brain/table.hpp"
#include "domain/study/participants.hpp"

namespace quorvane_dataset {

struct Recording {
  // One (entity, value) pair per entity of the first input's pattern, in pattern order.
  dataset::EntityPairs entities;
  // The file of every input, by input name.
  std::map<std::string, std::filesystem::path> files;

  // "entity-value" pairs joined with "_"; empty for a pattern without placeholders.
  std::string id() const;
};

class Dataset final : public quorvane_pipeline::InputSource {
 public:
  // Reads a specification file; the base folder is the file's folder.
  static quorvane_base::Result<Dataset, DatasetError> from_file(const std::filesystem::path& path);
  // Finds the recordings of `spec` and reads its channel and participants tables.
  static quorvane_base::Result<Dataset, DatasetError> discover(DatasetSpec spec, const std::filesystem::path& base);

  const DatasetSpec& spec() const noexcept { return spec_; }
  const std::filesystem::path& base() const noexcept { return base_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  const std::vector<Recording>& recordings() const noexcept { return recordings_; }
  const std::optional<quorvane_brain::ChannelTable>& channels() const noexcept { return channels_; }
  const std::optional<quorvane_study::Participants>& participants() const noexcept { return participants_; }

  // The recording with this id, or null.
  const Recording* recording(std::string_view id) const;

  // InputSource
  std::vector<std::string> input_names() const override;
  std::vector<std::string> recording_ids() const override;
  quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string> load(const std::string& recording) const override;
  std::optional<std::string> input_file(const std::string& recording, const std::string& input) const override;

  // One input of one recording.
  quorvane_base::Result<quorvane_pipeline::ArtifactPtr, std::string> load_input(const Recording& recording,
                                                                               const dataset::InputSpec& input) const;
  quorvane_base::Result<quorvane_pipeline::ArtifactPtr, std::string> load_nifti(const Recording& recording,
                                                                               const dataset::InputSpec& input) const;

  // The input's rate: `sampling_rate_hz`, else its sidecar's SamplingFrequency
  // or 1 / RepetitionTime; nothing when neither is given.
  static quorvane_base::Result<std::optional<double>, std::string> sampling_rate(const std::filesystem::path& root,
                                                                               const dataset::InputSpec& input,
                                                                               const dataset::EntityPairs& entities);
  // The input's channel names: its labels file, else the channel table when
  // `names_for` lists it; nothing otherwise.
  quorvane_base::Result<std::optional<std::vector<std::string>>, std::string> channel_names(
      const dataset::InputSpec& input) const;

 private:
  Dataset() = default;

  DatasetSpec spec_;
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::vector<Recording> recordings_;
  std::optional<quorvane_brain::ChannelTable> channels_;
  std::optional<quorvane_study::Participants> participants_;
};

}  // namespace quorvane_dataset
