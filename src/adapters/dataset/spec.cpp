/*
 * Decodes a dataset specification from TOML into DatasetSpec, then checks the rules that span
 * several fields. from_toml hands the text to decode_toml_text with read_dataset_spec, which
 * descends through one reader per table. Each reader passes a RecordShape to read_record and fills
 * its struct in a lambda that receives the field's position in that shape. After decoding,
 * check_input runs on each input and check_channels runs once; each returns only its first
 * failure, and from_toml wraps it as DatasetError::spec. The name tables serve both read_enum and
 * the lookups after the anonymous namespace.
 */
#include "adapters/dataset/spec.hpp"

#include <array>
#include <utility>

#include "application/pipeline/decode.hpp"
#include "domain/base/format.hpp"

namespace quorvane_dataset {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_pipeline::Decoded;
using quorvane_pipeline::DecodeStatus;
using quorvane_pipeline::Node;
using quorvane_pipeline::read_record;
using quorvane_pipeline::read_sequence;
using quorvane_pipeline::read_string;
using quorvane_pipeline::RecordShape;

namespace {

// One entry of a name table; the tables are searched in order and the first match wins.
template <class E>
struct EnumValue {
  std::string_view name;
  E value;
};

// All three Format enumerators and all four TableFormat enumerators are listed, so the name
// lookups below find a name for each of them; table order is also the order of names in the
// "expected" part of an error.
constexpr std::array<EnumValue<Format>, 3> kFormats{
    {{"hdf5", Format::Hdf5}, {"nifti", Format::Nifti}, {"events_tsv", Format::EventsTsv}}};
constexpr std::array<EnumValue<LayoutName>, 2> kLayouts{
    {{"channels_by_time", LayoutName::ChannelsByTime}, {"time_by_channels", LayoutName::TimeByChannels}}};
constexpr std::array<EnumValue<StandardizeName>, 2> kStandardize{
    {{"none", StandardizeName::None}, {"zscore_sample", StandardizeName::ZscoreSample}}};
constexpr std::array<EnumValue<TableFormat>, 4> kTableFormats{{{"tsv", TableFormat::Tsv},
                                                               {"schaefer", TableFormat::Schaefer},
                                                               {"tian", TableFormat::Tian},
                                                               {"names", TableFormat::Names}}};

// An enumeration value written as its name; an unknown name is refused with
// the accepted ones.
template <class E, std::size_t N>
Decoded<E> read_enum(const Node& node, std::string_view enum_name, const std::array<EnumValue<E>, N>& values) {
  // A number or a table is refused as the wrong type before any name is compared.
  if (node.type != Node::Type::String) {
    return Err{quorvane_pipeline::invalid_type(node, fill("enum {}", enum_name))};
  }
  for (const auto& v : values) {
    if (v.name == node.text) return v.value;
  }
  // The accepted names are gathered in table order, only after the lookup has failed.
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = values[i].name;
  std::string expected = quorvane_pipeline::expected_names(names, "there are no variants");
  // The comparison is exact and case-sensitive, so format = "HDF5" reaches this line and is
  // refused.
  return Err{quorvane_pipeline::error_at_value(node, fill("unknown variant `{}`, expected {}", node.text, expected))};
}

Decoded<std::vector<std::string>> read_strings(const Node& node) {
  return read_sequence<std::string>(node, read_string);
}

Decoded<dataset::InputSpec> read_input(const Node& node) {
  // The bool marks a required key; the index handed to the lambda is the key's position in this
  // list, so the case numbers below must follow it and adding a key means renumbering.
  static const RecordShape shape{"InputSpec",
                                 {{"name", true},
                                  {"pattern", true},
                                  {"format", true},
                                  {"dataset", false},
                                  {"layout", false},
                                  {"sampling_rate_hz", false},
                                  {"sidecar", false},
                                  {"labels_file", false},
                                  {"label_column", false},
                                  {"atlases", false},
                                  {"standardize", false}}};
  // Keys left out keep these defaults, for example layout ChannelsByTime and standardize None.
  dataset::InputSpec in;
  // The first failure, whether of the record or of one field, returns at once.
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& v) -> DecodeStatus {
    switch (field) {
      case 0: { QV_TRY(in.name, read_string(v)); break; }
      case 1: { QV_TRY(in.pattern, read_string(v)); break; }
      case 2: { QV_TRY(in.format, read_enum(v, "Format", kFormats)); break; }
      case 3: { QV_TRY(in.dataset, read_string(v)); break; }
      case 4: { QV_TRY(in.layout, read_enum(v, "LayoutName", kLayouts)); break; }
      case 5: { QV_TRY(in.sampling_rate_hz, quorvane_pipeline::read_f64(v)); break; }
      case 6: { QV_TRY(in.sidecar, read_string(v)); break; }
      case 7: { QV_TRY(in.labels_file, read_string(v)); break; }
      case 8: { QV_TRY(in.label_column, read_string(v)); break; }
      case 9: { QV_TRY(in.atlases, read_strings(v)); break; }
      // Index 10, standardize, the last key of the shape.
      default: { QV_TRY(in.standardize, read_enum(v, "StandardizeName", kStandardize)); break; }
    }
    return {};
  }));
  return in;
}

Decoded<TableSpec> read_table_spec(const Node& node) {
  static const RecordShape shape{"TableSpec", {{"path", true}, {"format", true}}};
  TableSpec t;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& v) -> DecodeStatus {
    if (field == 0) {
      QV_TRY(t.path, read_string(v));
    } else {
      QV_TRY(t.format, read_enum(v, "TableFormat", kTableFormats));
    }
    return {};
  }));
  return t;
}

Decoded<ChannelsSpec> read_channels(const Node& node) {
  // Without `name` the channel table keeps the name "channels".
  static const RecordShape shape{"ChannelsSpec", {{"name", false}, {"tables", true}, {"names_for", false}}};
  ChannelsSpec c;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& v) -> DecodeStatus {
    switch (field) {
      case 0: { QV_TRY(c.name, read_string(v)); break; }
      case 1: { QV_TRY(c.tables, read_sequence<TableSpec>(v, read_table_spec)); break; }
      default: { QV_TRY(c.names_for, read_strings(v)); break; }
    }
    return {};
  }));
  return c;
}

Decoded<ParticipantTable> read_participant_table(const Node& node) {
  // Without them, id_column stays "participant_id" and prefix stays empty.
  static const RecordShape shape{"ParticipantTable",
                                 {{"path", true},
                                  {"id_column", false},
                                  {"id_pattern", false},
                                  {"missing", false},
                                  {"columns", false},
                                  {"prefix", false}}};
  ParticipantTable t;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& v) -> DecodeStatus {
    switch (field) {
      case 0: { QV_TRY(t.path, read_string(v)); break; }
      case 1: { QV_TRY(t.id_column, read_string(v)); break; }
      case 2: { QV_TRY(t.id_pattern, read_string(v)); break; }
      case 3: { QV_TRY(t.missing, read_strings(v)); break; }
      case 4: { QV_TRY(t.columns, read_strings(v)); break; }
      default: { QV_TRY(t.prefix, read_string(v)); break; }
    }
    return {};
  }));
  return t;
}

Decoded<ParticipantsSpec> read_participants_spec(const Node& node) {
  static const RecordShape shape{"ParticipantsSpec", {{"entity", false}, {"tables", true}}};
  ParticipantsSpec p;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& v) -> DecodeStatus {
    if (field == 0) {
      QV_TRY(p.entity, read_string(v));
    } else {
      QV_TRY(p.tables, read_sequence<ParticipantTable>(v, read_participant_table));
    }
    return {};
  }));
  return p;
}

Decoded<DatasetSpec> read_dataset_spec(const Node& node) {
  // `filter` maps each key to a list of strings; `root` and `input` must be present.
  static const RecordShape shape{
      "DatasetSpec", {{"root", true}, {"filter", false}, {"input", true}, {"channels", false}, {"participants", false}}};
  DatasetSpec s;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& v) -> DecodeStatus {
    switch (field) {
      case 0: { QV_TRY(s.root, read_string(v)); break; }
      case 1: { QV_TRY(s.filter, quorvane_pipeline::read_map<std::vector<std::string>>(v, read_strings)); break; }
      case 2: { QV_TRY(s.input, read_sequence<dataset::InputSpec>(v, read_input)); break; }
      case 3: { QV_TRY(s.channels, read_channels(v)); break; }
      default: { QV_TRY(s.participants, read_participants_spec(v)); break; }
    }
    return {};
  }));
  return s;
}

// The first failing check of one input, or nothing.
std::optional<std::string> check_input(const dataset::InputSpec& in) {
  // The rules are tested in order for each format, and only the first failure is returned.
  switch (in.format) {
    case Format::Hdf5:
      // Equality catches both cases: both set gives true == true, and neither set gives false ==
      // false.
      if (in.sampling_rate_hz.has_value() == in.sidecar.has_value()) {
        return "give exactly one of `sampling_rate_hz` or `sidecar`";
      }
      if (!in.dataset) return "hdf5 inputs need `dataset`, the path inside the file";
      if (in.label_column) return "`label_column` only applies to events_tsv inputs";
      // Only a value other than none is refused, so standardize = "none" passes.
      if (!in.atlases.empty() || in.standardize != StandardizeName::None) {
        return "`atlases` and `standardize` only apply to nifti inputs";
      }
      return std::nullopt;
    case Format::Nifti:
      // Unlike hdf5, nifti accepts having neither key.
      if (in.sampling_rate_hz && in.sidecar) {
        return "give at most one of `sampling_rate_hz` or `sidecar`; without either, the NIfTI header's TR is used";
      }
      if (in.atlases.empty()) return "nifti inputs need `atlases`, the label volumes to average over";
      if (in.dataset || in.label_column) return "`dataset` and `label_column` do not apply to nifti inputs";
      return std::nullopt;
    case Format::EventsTsv: {
      // The first key in this fixed order is named, so an input with both dataset and sidecar is
      // refused for `dataset`; label_column and layout are allowed here.
      const char* key = in.dataset              ? "dataset"
                        : in.sampling_rate_hz   ? "sampling_rate_hz"
                        : in.sidecar            ? "sidecar"
                        : in.labels_file        ? "labels_file"
                        : !in.atlases.empty()   ? "atlases"
                        : in.standardize != StandardizeName::None ? "standardize"
                                                                  : nullptr;
      if (key != nullptr) return fill("`{}` does not apply to events_tsv inputs", key);
      return std::nullopt;
    }
  }
  // Reached only for a Format value outside the three enumerators.
  return std::nullopt;
}

std::optional<std::string> check_channels(const ChannelsSpec& ch, const std::vector<dataset::InputSpec>& inputs) {
  // A required key that holds an empty array gets past decoding and is refused here.
  if (ch.tables.empty()) return std::string("list at least one table");
  for (const auto& in : inputs) {
    // The channel table takes a name among the inputs, so it may not equal any of them.
    if (in.name == ch.name) return fill("name {:?} is already an input", ch.name);
  }
  // Each entry must name an existing input that is not events_tsv and has no labels_file; the
  // first offending entry is reported.
  for (const std::string& entry : ch.names_for) {
    const dataset::InputSpec* found = nullptr;
    for (const auto& in : inputs) {
      if (in.name == entry) {
        found = &in;
        break;
      }
    }
    if (found == nullptr) return fill("names_for: no input {:?}", entry);
    if (found->format == Format::EventsTsv) return fill("names_for: {:?} is not a signal input", entry);
    if (found->labels_file) return fill("names_for: {:?} already has a labels_file", entry);
  }
  return std::nullopt;
}

}  // namespace

std::string_view format_name(Format format) {
  for (const auto& v : kFormats) {
    if (v.value == format) return v.name;
  }
  return {};
}

std::string_view table_format_name(TableFormat format) {
  for (const auto& v : kTableFormats) {
    if (v.value == format) return v.name;
  }
  return {};
}

std::optional<TableFormat> table_format_from_name(std::string_view name) {
  for (const auto& v : kTableFormats) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

std::string default_channels_name() { return "channels"; }
std::string default_id_column() { return "participant_id"; }

// Checks run in this order: decoding, at least one input, each input in declaration order, then
// channels; participants are only decoded.
Result<DatasetSpec, DatasetError> DatasetSpec::from_toml(std::string_view text) {
  auto decoded = quorvane_pipeline::decode_toml_text<DatasetSpec>(text, read_dataset_spec);
  if (!decoded.ok()) return Err{DatasetError::spec(std::move(decoded).error())};
  DatasetSpec spec = std::move(decoded).value();
  // An empty `input` array gets past decoding and is refused here.
  if (spec.input.empty()) return Err{DatasetError::spec("declare at least one [[input]]")};
  for (const auto& in : spec.input) {
    if (auto message = check_input(in)) return Err{DatasetError::spec(fill("input {:?}: {}", in.name, *message))};
  }
  if (spec.channels) {
    if (auto message = check_channels(*spec.channels, spec.input)) {
      return Err{DatasetError::spec(fill("[channels]: {}", *message))};
    }
  }
  return spec;
}

}  // namespace quorvane_dataset
