#pragma once
// The dataset specification: where a study's recordings lie and how each of
// their inputs is read, decoded from TOML and checked without touching files.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/dataset/error.hpp"
#include "domain/base/result.hpp"

namespace quorvane_dataset {

enum class Format { Hdf5, Nifti, EventsTsv };
enum class LayoutName { ChannelsByTime, TimeByChannels };
enum class StandardizeName { None, ZscoreSample };
enum class TableFormat { Tsv, Schaefer, Tian, Names };

std::string_view format_name(Format format);
std::string_view table_format_name(TableFormat format);
// The table format whose text name is exactly `name` (case-sensitive), if any.
std::optional<TableFormat> table_format_from_name(std::string_view name);

// "channels": the default input name of the dataset's channel table.
std::string default_channels_name();
// "participant_id": the default id column of a participants table.
std::string default_id_column();

namespace dataset {

// One [[input]] table.
struct InputSpec {
  std::string name;
  std::string pattern;
  Format format = Format::Hdf5;
  std::optional<std::string> dataset;
  LayoutName layout = LayoutName::ChannelsByTime;
  std::optional<double> sampling_rate_hz;
  std::optional<std::string> sidecar;
  std::optional<std::string> labels_file;
  std::optional<std::string> label_column;
  std::vector<std::string> atlases;
  StandardizeName standardize = StandardizeName::None;
};

}  // namespace dataset

struct TableSpec {
  std::string path;
  TableFormat format = TableFormat::Tsv;
};

struct ChannelsSpec {
  std::string name = default_channels_name();
  std::vector<TableSpec> tables;
  std::vector<std::string> names_for;
};

struct ParticipantTable {
  std::string path;
  std::string id_column = default_id_column();
  std::optional<std::string> id_pattern;
  std::vector<std::string> missing;
  std::optional<std::vector<std::string>> columns;
  std::string prefix;
};

struct ParticipantsSpec {
  std::string entity = "subject";
  std::vector<ParticipantTable> tables;
};

struct DatasetSpec {
  std::string root;
  std::map<std::string, std::vector<std::string>> filter;
  std::vector<dataset::InputSpec> input;
  std::optional<ChannelsSpec> channels;
  std::optional<ParticipantsSpec> participants;

  // Decodes and checks a whole specification text; every failure is
  // DatasetError::Spec.
  static quorvane_base::Result<DatasetSpec, DatasetError> from_toml(std::string_view text);
};

}  // namespace quorvane_dataset
