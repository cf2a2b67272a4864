/*
 * Builds a Dataset from a TOML specification and serves it as a batch input source. from_file
 * reads the spec text and passes it to discover, with the spec file's folder as base. discover
 * lists the first input's pattern under the root, drops files the filter excludes, fills every
 * other input's pattern with each found file's values, refuses duplicate ids, and then reads the
 * optional channel and participants tables. load later finds a recording by id and reads each
 * input through load_input, which dispatches on format, while sampling_rate and channel_names
 * decide each signal's rate and names.
 */
#include "adapters/dataset/dataset.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "adapters/dataset/channels.hpp"
#include "adapters/dataset/events_tsv.hpp"
#include "adapters/dataset/participants.hpp"
#include "adapters/dataset/tsv.hpp"
#include "adapters/files/files.hpp"
#include "adapters/hdf5/hdf5.hpp"
#include "adapters/nifti/regions.hpp"
#include "application/pipeline/decode.hpp"
#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/parcellate/parcellate.hpp"

namespace quorvane_dataset {

namespace fs = std::filesystem;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Matrix;
using quorvane_base::Result;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::ArtifactPtr;
using quorvane_signals::MultichannelSeries;

namespace {

// Copies the ordered (entity, value) pairs into the lookup form that the filter check and
// Pattern::fill use.
dataset::EntityValues to_values(const dataset::EntityPairs& pairs) {
  return dataset::EntityValues(pairs.begin(), pairs.end());
}

// The rate must be finite and above 0; an absent rate counts as NaN.
Result<double, std::string> checked_rate(std::optional<double> rate) {
  // Mapping an absent rate to NaN lets check_sampling_rate report both a missing and a bad rate,
  // so callers need no separate branch for nothing.
  const double value = rate.value_or(std::numeric_limits<double>::quiet_NaN());
  auto ok = quorvane_signals::check_sampling_rate(value);
  if (!ok.ok()) return Err{ok.error().display()};
  return value;
}

// Gives "sub" as "{sub}", the way the entity is written in a pattern, for error messages.
std::string placeholder(const std::string& entity) { return "{" + entity + "}"; }

// Runs `work`, which reads `file`; when it runs out of memory, the failure is
// that file's, "{path}: {words}", like a reader's own failure.
template <class Work>
auto reading(const fs::path& file, Work&& work) -> decltype(work()) {
  // The fallback gets the out-of-memory words and returns them as an Err of the same Result type
  // that work returns, so callers handle a single kind of failure.
  return quorvane_base::unless_out_of_memory(std::forward<Work>(work), [&](std::string words) -> decltype(work()) {
    return Err{fill("{}: {}", quorvane_files::path_text(file), words)};
  });
}

}  // namespace

// Entity names are never empty (placeholders must be valid names), so out is non-empty after the
// first pair; for example, (sub, 01), (ses, a) gives "sub-01_ses-a".
std::string Recording::id() const {
  std::string out;
  for (const auto& [entity, value] : entities) {
    if (!out.empty()) out += '_';
    out += entity;
    out += '-';
    out += value;
  }
  return out;
}

Result<Dataset, DatasetError> Dataset::from_file(const fs::path& path) {
  // A failed read becomes an Io error that names the spec path as displayed text.
  auto text = tsv::read_text(path, quorvane_files::Accept::Streams, quorvane_files::kTomlHeldPerByte);
  if (!text.ok()) return Err{DatasetError::io(quorvane_files::path_text(path), text.error())};
  const std::string& bytes = text.value();
  fs::path base = path.parent_path();
  // An empty path has neither parent nor filename and gets "." as base; a bare "spec.toml" keeps
  // an empty base, which Pattern::walk also reads as the current folder.
  if (!path.has_parent_path() && !path.has_filename()) base = ".";
  // A spec that does not parse ends discovery here with its error, before any folder is listed.
  QV_TRY(DatasetSpec spec, DatasetSpec::from_toml(bytes));
  return discover(std::move(spec), base);
}

Result<Dataset, DatasetError> Dataset::discover(DatasetSpec spec, const fs::path& base) {
  Dataset ds;
  ds.base_ = base;
  // Every path of the dataset is joined from these folders and shown as
  // joined, without "." components: a root "." leaves no "/./" in the names.
  ds.root_ = quorvane_files::plain_path(base / spec.root);
  // Only the first input is searched for; it alone defines which recordings exist.
  if (spec.input.empty()) return Err{DatasetError::spec("declare at least one [[input]]")};
  const dataset::InputSpec& first = spec.input.front();
  QV_TRY(dataset::Pattern first_pattern, dataset::Pattern::parse(first.pattern));
  // These are the only names a filter key or a recording id can use.
  const std::vector<std::string> entities = first_pattern.entities();
  // Filter keys are checked before anything is listed, so a misspelt key fails even when the
  // folder is empty.
  for (const auto& [key, values] : spec.filter) {
    if (std::find(entities.begin(), entities.end(), key) == entities.end()) {
      return Err{DatasetError::unknown_filter_entity(key)};
    }
  }
  // The other patterns are parsed up front, so a malformed one fails discovery even when no file
  // matches the first.
  std::vector<std::pair<std::string, dataset::Pattern>> others;
  for (std::size_t i = 1; i < spec.input.size(); ++i) {
    QV_TRY(dataset::Pattern p, dataset::Pattern::parse(spec.input[i].pattern));
    others.emplace_back(spec.input[i].name, std::move(p));
  }
  // find returns files sorted bytewise by path, so recordings_ and every id list keep that order.
  QV_TRY(std::vector<dataset::FoundFile> found, first_pattern.find(ds.root_));
  std::map<std::string, std::size_t> ids;
  std::vector<fs::path> first_files;
  for (dataset::FoundFile& file : found) {
    const dataset::EntityValues values = to_values(file.entities);
    bool keep = true;
    for (const auto& [key, allowed] : spec.filter) {
      // at() cannot throw here: every filter key was checked against the entities, and find gives
      // each file a value for every entity. With a filter sub = ["01", "02"], a file of sub 03 is
      // dropped.
      if (std::find(allowed.begin(), allowed.end(), values.at(key)) == allowed.end()) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    // Entity values build the other inputs' and the sidecars' paths: "." and
    // ".." would lead outside the recording's folders (a folder named sub-..,
    // say). A value is one listed name, so it holds no "/", and every value
    // is at least one character long: with these two refused, a ".."
    // component of a filled path can only come from the pattern's own text,
    // which is taken as written.
    for (const auto& [entity, value] : file.entities) {
      // A file whose values are refused fails the whole discovery rather than being skipped.
      if (value == "." || value == "..") {
        return Err{DatasetError::pattern_error(
            first.pattern, fill("the value {:?} of {} in {} could lead outside the dataset root", value,
                                placeholder(entity), quorvane_files::path_text(file.path)))};
      }
    }
    Recording rec;
    // Only the first input's file is known to exist; the others are filled-in paths that are read,
    // and can fail, only at load time.
    rec.files.insert_or_assign(first.name, file.path);
    for (const auto& [name, pattern] : others) {
      QV_TRY(std::string filled, pattern.fill(values));
      rec.files.insert_or_assign(name, quorvane_files::plain_path(ds.root_ / filled));
    }
    rec.entities = std::move(file.entities);
    // Every recording must be reachable by its id.
    const std::string id = rec.id();
    // Ids can still collide when values hold "_" or "-": entities (a, b) with a = "1_b-2", b = "3"
    // and with a = "1", b = "2_b-3" both give "a-1_b-2_b-3". ids maps each id to its index in
    // recordings_, which first_files parallels, so the error can name both files.
    auto [at, fresh] = ids.emplace(id, ds.recordings_.size());
    if (!fresh) {
      return Err{DatasetError::pattern_error(
          first.pattern, fill("{} and {} both give the recording id {:?}",
                              quorvane_files::path_text(first_files[at->second]),
                              quorvane_files::path_text(file.path), id))};
    }
    first_files.push_back(file.path);
    ds.recordings_.push_back(std::move(rec));
  }
  // Channel tables are joined to base, not root, and concatenated in the order listed; any read or
  // concat failure becomes a Spec error.
  if (spec.channels) {
    std::vector<quorvane_brain::ChannelTable> tables;
    for (const TableSpec& table : spec.channels->tables) {
      auto read = channels::read_table(quorvane_files::plain_path(base / table.path), table.format);
      if (!read.ok()) return Err{DatasetError::spec(std::move(read).error())};
      tables.push_back(std::move(read).value());
    }
    auto joined = quorvane_brain::ChannelTable::concat(std::move(tables));
    if (!joined.ok()) return Err{DatasetError::spec(joined.error().display())};
    ds.channels_ = std::move(joined).value();
  }
  // Participants tables are read relative to root, unlike the channel tables.
  if (spec.participants) {
    auto read = read_participants(ds.root_, *spec.participants);
    if (!read.ok()) return Err{DatasetError::spec(std::move(read).error())};
    ds.participants_ = std::move(read).value();
  }
  // The spec is moved only now: first, a reference into spec.input, and the filter loops read it
  // up to this point.
  ds.spec_ = std::move(spec);
  return ds;
}

// A linear scan that rebuilds each recording's id per step; a miss gives null.
const Recording* Dataset::recording(std::string_view id) const {
  for (const Recording& rec : recordings_) {
    if (rec.id() == id) return &rec;
  }
  return nullptr;
}

// Input names first, in spec order, then the channel table's name, matching the keys that load
// puts in its map.
std::vector<std::string> Dataset::input_names() const {
  std::vector<std::string> out;
  for (const auto& in : spec_.input) out.push_back(in.name);
  if (spec_.channels) out.push_back(spec_.channels->name);
  return out;
}

std::vector<std::string> Dataset::recording_ids() const {
  std::vector<std::string> out;
  out.reserve(recordings_.size());
  for (const Recording& rec : recordings_) out.push_back(rec.id());
  return out;
}

Result<ArtifactMap, std::string> Dataset::load(const std::string& id) const {
  const Recording* rec = recording(id);
  // An unknown id fails before any file is touched.
  if (rec == nullptr) return Err{fill("no recording {:?}", id)};
  ArtifactMap out;
  for (const dataset::InputSpec& input : spec_.input) {
    // Memory that one input's data asks for and that is not there fails this
    // load, naming the input and its file (an atlas of a nifti input names
    // itself), like any other failure of its reader.
    auto artifact = reading(rec->files.at(input.name), [&] { return load_input(*rec, input); });
    if (!artifact.ok()) return Err{fill("input {:?}: {}", input.name, artifact.error())};
    out.insert_or_assign(input.name, std::move(artifact).value());
  }
  // Both are checked: discover sets channels_ exactly when the spec has a channels section, and
  // the same shared table is handed out for every recording.
  if (spec_.channels && channels_) out.insert_or_assign(spec_.channels->name, Artifact::make(*channels_));
  return out;
}

// Nothing for an unknown recording or input name; the channel table's name has no file, so it also
// gives nothing.
std::optional<std::string> Dataset::input_file(const std::string& id, const std::string& input) const {
  const Recording* rec = recording(id);
  if (rec == nullptr) return std::nullopt;
  auto file = rec->files.find(input);
  if (file == rec->files.end()) return std::nullopt;
  return quorvane_files::path_text(file->second);
}

Result<ArtifactPtr, std::string> Dataset::load_input(const Recording& rec, const dataset::InputSpec& input) const {
  const fs::path& path = rec.files.at(input.name);
  switch (input.format) {
    case Format::EventsTsv: {
      // Without a label_column, the label is read from kDefaultLabelColumn.
      auto events = events_tsv::read(path, input.label_column.value_or(std::string(events_tsv::kDefaultLabelColumn)));
      if (!events.ok()) return Err{std::move(events).error()};
      return Artifact::make(std::move(events).value());
    }
    case Format::Hdf5: {
      QV_TRY(std::optional<double> given, sampling_rate(root_, input, rec.entities));
      // HDF5 has no fallback of its own, so a rate that is neither given nor in a sidecar fails
      // here through checked_rate.
      QV_TRY(double rate, checked_rate(given));
      QV_TRY(std::optional<std::vector<std::string>> names, channel_names(input));
      // Any layout other than ChannelsByTime is read as TimeByChannels.
      const auto layout = input.layout == LayoutName::ChannelsByTime ? quorvane_hdf5::Layout::ChannelsByTime
                                                                     : quorvane_hdf5::Layout::TimeByChannels;
      // An absent dataset name is passed as empty text.
      auto series = quorvane_hdf5::read_series(path, input.dataset.value_or(""), layout, rate, std::move(names));
      if (!series.ok()) return Err{series.error().display()};
      return Artifact::make(std::move(series).value());
    }
    case Format::Nifti: return load_nifti(rec, input);
  }
  // Reached only when format holds a value outside the enumerators handled above.
  return Err{std::string("unknown input format")};
}

Result<ArtifactPtr, std::string> Dataset::load_nifti(const Recording& rec, const dataset::InputSpec& input) const {
  // The header and every atlas are checked before the run's volumes are read,
  // in one pass, into the regions of all atlases.
  auto pass = quorvane_nifti::RegionPass::open(rec.files.at(input.name));
  if (!pass.ok()) return Err{pass.error().display()};
  QV_TRY(std::optional<double> rate, sampling_rate(root_, input, rec.entities));
  // The header's repetition time is the fallback; a TR of 2 s gives 0.5 Hz.
  if (!rate) {
    if (!pass->repetition_time_s()) {
      return Err{std::string("the NIfTI header has no repetition time; give `sampling_rate_hz` or `sidecar`")};
    }
    rate = 1.0 / *pass->repetition_time_s();
  }
  const auto standardize = input.standardize == StandardizeName::ZscoreSample
                               ? quorvane_parcellate::Standardize::ZscoreSample
                               : quorvane_parcellate::Standardize::None;
  // Atlas paths are joined to base, like channel tables; each is wrapped in reading so a memory
  // failure names the atlas file.
  for (const std::string& atlas_path : input.atlases) {
    const fs::path atlas = quorvane_files::plain_path(base_ / atlas_path);
    QV_TRY_STATUS(reading(atlas, [&]() -> quorvane_base::Status<std::string> {
      auto added = pass->add_atlas(atlas);
      if (!added.ok()) return Err{added.error().display()};
      return {};
    }));
  }
  // With no atlases the loop above did nothing, and the input fails here before run is called.
  if (input.atlases.empty()) return Err{std::string("nifti inputs need `atlases`, the label volumes to average over")};
  // run consumes the pass; each row of the result's signals is one region's series.
  auto regions = std::move(*pass).run(standardize);
  if (!regions.ok()) return Err{regions.error().display()};
  Matrix stacked = std::move(regions->signals);
  const std::size_t rows = stacked.dim(0);
  QV_TRY(std::optional<std::vector<std::string>> given, channel_names(input));
  std::vector<std::string> names;
  if (given) {
    names = std::move(*given);
  } else {
    // Without given names, rows are named by index: three regions give ch0, ch1 and ch2; a given
    // list is checked against the rows only by MultichannelSeries::create.
    for (std::size_t r = 0; r < rows; ++r) names.push_back(fill("ch{}", r));
  }
  // This also catches a header TR of 0, whose 1 / 0 is infinite, and any rate that is not above 0.
  QV_TRY(double checked, checked_rate(rate));
  auto series = MultichannelSeries::create(std::move(stacked), std::move(names), checked);
  if (!series.ok()) return Err{series.error().display()};
  return Artifact::make(std::move(series).value());
}

Result<std::optional<double>, std::string> Dataset::sampling_rate(const fs::path& root, const dataset::InputSpec& input,
                                                                  const dataset::EntityPairs& entities) {
  // A NaN sampling_rate_hz returns nothing at once, without trying the sidecar.
  if (input.sampling_rate_hz) {
    if (std::isnan(*input.sampling_rate_hz)) return std::optional<double>{};
    return input.sampling_rate_hz;
  }
  if (!input.sidecar) return std::optional<double>{};
  // The sidecar pattern is parsed and filled per call with this recording's values and joined to
  // root.
  auto pattern = dataset::Pattern::parse(*input.sidecar);
  if (!pattern.ok()) return Err{pattern.error().display()};
  auto filled = pattern->fill(to_values(entities));
  if (!filled.ok()) return Err{filled.error().display()};
  const fs::path path = quorvane_files::plain_path(root / filled.value());
  const std::string shown = quorvane_files::path_text(path);
  auto text = tsv::read_text(path, quorvane_files::Accept::RegularFiles, quorvane_files::kJsonHeldPerByte);
  if (!text.ok()) return Err{fill("sidecar {}: {}", shown, text.error())};
  auto doc = quorvane_pipeline::parse_json_text(text.value());
  if (!doc.ok()) return Err{fill("sidecar {}: {}", shown, doc.error())};
  // Looks only at a top-level table; when a key appears more than once, the last member wins, and
  // a last value that is not a number gives nothing.
  auto number = [&](std::string_view key) -> std::optional<double> {
    if (doc->type != quorvane_pipeline::Node::Type::Table) return std::nullopt;
    std::optional<double> found;
    for (const auto& member : doc->members) {
      if (member.key != key) continue;
      auto value = quorvane_pipeline::read_f64(member.value);
      found = value.ok() ? std::optional<double>(value.value()) : std::nullopt;
    }
    return found;
  };
  // SamplingFrequency wins over RepetitionTime; a RepetitionTime of 2 gives 0.5, and 0 gives
  // infinity, which checked_rate refuses later.
  if (auto fs_hz = number("SamplingFrequency")) return fs_hz;
  if (auto tr = number("RepetitionTime")) return std::optional<double>(1.0 / *tr);
  return Err{fill("sidecar {} has neither SamplingFrequency nor RepetitionTime", shown)};
}

Result<std::optional<std::vector<std::string>>, std::string> Dataset::channel_names(
    const dataset::InputSpec& input) const {
  // A labels file, joined to root, wins over the channel table; each content line gives one
  // trimmed name in file order.
  if (input.labels_file) {
    const fs::path path = quorvane_files::plain_path(root_ / *input.labels_file);
    auto text = tsv::read_text(path, quorvane_files::Accept::RegularFiles, tsv::kLabelsHeldPerByte);
    if (!text.ok()) return Err{fill("labels file {}: {}", quorvane_files::path_text(path), text.error())};
    std::vector<std::string> names;
    for (std::string_view line : tsv::content_lines(text.value())) names.emplace_back(tsv::trim(line));
    return std::optional<std::vector<std::string>>(std::move(names));
  }
  // The channel table names only the inputs that names_for lists.
  if (spec_.channels && channels_) {
    const auto& list = spec_.channels->names_for;
    if (std::find(list.begin(), list.end(), input.name) != list.end()) {
      return std::optional<std::vector<std::string>>(channels_->names());
    }
  }
  return std::optional<std::vector<std::string>>{};
}

}  // namespace quorvane_dataset
