/*
 * Converts pipeline artifacts to and from a Zarr directory store. write dispatches on the
 * artifact's variant, and each kind first writes its numeric arrays as child arrays of the
 * artifact path, in row-major order with dimension names. It then writes a group whose single
 * "quorvane" attribute holds a "kind" string and the remaining fields as JSON. read opens that
 * group, maps "kind" to an ArtifactKind and calls the matching reader, which loads the child
 * arrays and decodes the attribute fields. The reader rebuilds the object through its checked
 * constructor, turning each failure into a StoreError. Epochs nest a whole source artifact under
 * "source", read back recursively.
 */
#include "adapters/store-zarr/codec.hpp"

#include <cmath>
#include <limits>

#include "application/pipeline/decode.hpp"
#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_store_zarr::codec {

using quorvane_base::Err;
using quorvane_base::fill;
namespace pipeline = quorvane_pipeline;

namespace {

// Upper bound on the bytes in one chunk; chunk_shape sizes the leading dimension against it,
// counting 8 bytes per stored double.
constexpr std::uint64_t kChunkBytes = 4194304;  // 4 MiB

// ---------------------------------------------------------------- writing

// A list of reals; non-finite elements become "NaN", "Infinity", "-Infinity".
Json number_list(std::span<const double> values) {
  Json out = Json::array();
  for (double v : values) {
    // JSON has no literal for non-finite numbers, so they travel as strings; number_element turns
    // exactly these three back into doubles.
    if (std::isnan(v)) out.push_back("NaN");
    else if (std::isinf(v)) out.push_back(v > 0 ? "Infinity" : "-Infinity");
    else out.push_back(v);
  }
  return out;
}

Json text_list(std::span<const std::string> texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

Json attributes_of(std::string_view kind) {
  Json out = Json::object();
  out["kind"] = std::string(kind);
  return out;
}

template <std::size_t N>
StoreStatus write_nd(const DirectoryStore& store, std::string_view path, const quorvane_base::NdArray<double, N>& a,
                     const std::array<std::string_view, N>& names) {
  std::array<std::uint64_t, N> shape{};
  for (std::size_t d = 0; d < N; ++d) shape[d] = a.dim(d);
  // The values are handed to write_array in the order of the shape, so a layout other than
  // row-major is copied into row-major first.
  if (a.is_row_major()) return write_array(store, path, shape, a.storage(), names);
  const auto copy = a.to_row_major();
  return write_array(store, path, shape, copy.storage(), names);
}

// Flags are stored as 1.0 and 0.0.
StoreStatus write_flags(const DirectoryStore& store, std::string_view path, const quorvane_base::BoolMatrix& flags,
                        const std::array<std::string_view, 2>& names) {
  const auto row_major = flags.to_row_major();
  std::vector<double> values(row_major.size());
  // read_flags treats any stored value above 0.5 as true, so 1.0 and 0.0 read back as the same
  // flags.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = row_major.storage()[i] ? 1.0 : 0.0;
  const std::array<std::uint64_t, 2> shape = {flags.dim(0), flags.dim(1)};
  return write_array(store, path, shape, values, names);
}

std::string child(std::string_view path, std::string_view name) {
  std::string out(path);
  // A separator is added only when missing, so "a" and "a/" both give "a/data"; an empty path
  // gives "/data".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

StoreStatus finish_group(const DirectoryStore& store, std::string_view path, Json attributes) {
  Json group = Json::object();
  // All fields sit under the one "quorvane" key; read rejects a group without it as not an
  // artifact.
  group["quorvane"] = std::move(attributes);
  auto status = zarr::write_group(store, path, group);
  if (!status.ok()) return Err{store_error(status.error())};
  return {};
}

Json series_json(const quorvane_signals::MultichannelSeries& s) {
  Json a = attributes_of("series");
  a["labels"] = text_list(s.labels());
  a["sampling_rate_hz"] = s.sampling_rate();
  return a;
}

StoreStatus write_series(const DirectoryStore& store, std::string_view path,
                         const quorvane_signals::MultichannelSeries& s) {
  // The child arrays are written before the group attributes, so finish_group is reached only
  // after every array write succeeded.
  QV_TRY_STATUS(write_nd<2>(store, child(path, "data"), s.data(), {"channel", "time"}));
  return finish_group(store, path, series_json(s));
}

StoreStatus write_decomposition(const DirectoryStore& store, std::string_view path,
                                const quorvane_decomposition::Decomposition& d) {
  QV_TRY_STATUS(write_nd<3>(store, child(path, "modes"), d.modes(), {"mode", "channel", "time"}));
  // The per-channel table is optional and gets its own array; has_channel_centre_frequencies tells
  // read_decomposition whether to load it.
  if (d.channel_centre_frequencies_hz()) {
    QV_TRY_STATUS(write_nd<2>(store, child(path, "channel_centre_frequencies_hz"), *d.channel_centre_frequencies_hz(),
                              {"mode", "channel"}));
  }
  Json a = attributes_of("decomposition");
  a["labels"] = text_list(d.labels());
  a["sampling_rate_hz"] = d.sampling_rate();
  a["centre_frequencies_hz"] = number_list(d.centre_frequencies_hz());
  a["aligned_across_channels"] = d.aligned_across_channels();
  a["has_channel_centre_frequencies"] = d.channel_centre_frequencies_hz().has_value();
  return finish_group(store, path, std::move(a));
}

StoreStatus write_time_frequency(const DirectoryStore& store, std::string_view path,
                                 const quorvane_spectral::TimeFrequencyMap& m) {
  QV_TRY_STATUS(write_nd<3>(store, child(path, "power"), m.power(), {"channel", "frequency", "time"}));
  // The reliable mask is written only when present; has_reliable_mask records that for
  // read_time_frequency.
  if (m.reliable()) QV_TRY_STATUS(write_flags(store, child(path, "reliable"), *m.reliable(), {"frequency", "time"}));
  Json a = attributes_of("time_frequency");
  a["labels"] = text_list(m.labels());
  a["frequencies_hz"] = number_list(m.frequencies_hz());
  a["times_s"] = number_list(m.times_s());
  // A missing sampling rate is stored as JSON null; the reader applies a rate only when the member
  // is a number.
  a["sampling_rate_hz"] = m.sampling_rate() ? Json(*m.sampling_rate()) : Json(nullptr);
  a["has_reliable_mask"] = m.reliable().has_value();
  return finish_group(store, path, std::move(a));
}

StoreStatus write_instantaneous(const DirectoryStore& store, std::string_view path,
                                const quorvane_decomposition::InstantaneousModes& m) {
  QV_TRY_STATUS(write_nd<3>(store, child(path, "amplitude"), m.amplitude(), {"mode", "channel", "time"}));
  QV_TRY_STATUS(write_nd<3>(store, child(path, "frequency_hz"), m.frequency_hz(), {"mode", "channel", "time"}));
  Json a = attributes_of("instantaneous");
  a["labels"] = text_list(m.labels());
  a["sampling_rate_hz"] = m.sampling_rate();
  a["centre_frequencies_hz"] = number_list(m.centre_frequencies_hz());
  return finish_group(store, path, std::move(a));
}

StoreStatus write_loadings(const DirectoryStore& store, std::string_view path,
                           const quorvane_decomposition::Loadings& l) {
  QV_TRY_STATUS(write_nd<2>(store, child(path, "values"), l.values(), {"latent", "channel"}));
  Json a = attributes_of("loadings");
  a["latent_labels"] = text_list(l.latent_labels());
  a["channel_labels"] = text_list(l.channel_labels());
  return finish_group(store, path, std::move(a));
}

StoreStatus write_connectivity(const DirectoryStore& store, std::string_view path,
                               const quorvane_connectivity::FunctionalConnectivity& fc) {
  QV_TRY_STATUS(
      write_nd<4>(store, child(path, "values"), fc.values(), {"window", "component", "channel", "channel"}));
  if (fc.resolvable()) {
    QV_TRY_STATUS(write_flags(store, child(path, "resolvable"), *fc.resolvable(), {"window", "component"}));
  }
  Json a = attributes_of("functional_connectivity");
  a["measure"] = std::string(quorvane_connectivity::measure_name(fc.measure()));
  a["labels"] = text_list(fc.labels());
  a["centre_frequencies_hz"] = fc.centre_frequencies_hz() ? number_list(*fc.centre_frequencies_hz()) : Json(nullptr);
  // Windows keep only label and onset here; an absent list is written as null rather than an empty
  // array.
  if (fc.windows()) {
    Json windows = Json::array();
    for (const auto& w : *fc.windows()) {
      Json entry = Json::object();
      entry["label"] = w.label;
      entry["event_onset_s"] = w.event_onset_s;
      windows.push_back(std::move(entry));
    }
    a["windows"] = std::move(windows);
  } else {
    a["windows"] = nullptr;
  }
  a["has_resolvable"] = fc.resolvable().has_value();
  return finish_group(store, path, std::move(a));
}

Json channels_json(const quorvane_brain::ChannelTable& table) {
  Json a = attributes_of("channels");
  Json channels = Json::array();
  for (const auto& c : table) {
    Json entry = Json::object();
    entry["name"] = c.name;
    // Absent region and hemisphere become null; the hemisphere is stored as its text and parsed
    // back with Hemisphere::parse on read.
    entry["region"] = c.region ? Json(*c.region) : Json(nullptr);
    entry["hemisphere"] = c.hemisphere ? Json(std::string(c.hemisphere->text())) : Json(nullptr);
    Json tags = Json::object();
    // Tags become one JSON object of text to text.
    for (const auto& [key, value] : c.tags) tags[key] = value;
    entry["tags"] = std::move(tags);
    channels.push_back(std::move(entry));
  }
  a["channels"] = std::move(channels);
  return a;
}

// Declared ahead because write_epochs needs it before its definition.
StoreStatus write_source(const DirectoryStore& store, std::string_view path, const quorvane_epochs::EpochSource& s);

StoreStatus write_epochs(const DirectoryStore& store, std::string_view path, const quorvane_epochs::Epochs& e) {
  // The source goes into a full artifact group under "source", which read_epochs reads back
  // through read.
  QV_TRY_STATUS(write_source(store, child(path, "source"), e.source()));
  return finish_group(store, path, epochs_json(e));
}

StoreStatus write_source(const DirectoryStore& store, std::string_view path, const quorvane_epochs::EpochSource& s) {
  // Tried in this order; a source holding none of the first three alternatives is written as a
  // time-frequency map.
  if (const auto* series = s.series()) return write_series(store, path, *series);
  if (const auto* decomposition = s.decomposition()) return write_decomposition(store, path, *decomposition);
  if (const auto* modes = s.instantaneous()) return write_instantaneous(store, path, *modes);
  return write_time_frequency(store, path, *s.time_frequency());
}

// ---------------------------------------------------------------- reading

const Json& member(const Json& object, std::string_view name) {
  // A non-object or a missing name yields a shared static null, so lookups can be chained without
  // checks, as in member(member(a, "params"), "window").
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(name));
  return it == object.end() ? null_value : *it;
}

StoreError field_error(std::string_view path, std::string_view name, const std::string& message) {
  // Builds messages of the form "<path>: <field>: <message>", e.g. "runs/a: labels: <decoder
  // message>".
  return StoreError{fill("{}: {}: {}", path, name, message)};
}

// "None" for a missing text, "Some(\"text\")" for a given one.
std::string optional_text(const Json& value) {
  // Any non-string value, including a missing member, prints as "None"; this only feeds error
  // messages.
  if (!value.is_string()) return "None";
  return "Some(" + quorvane_base::debug_text(value.get_ref<const std::string&>()) + ")";
}

bool flag(const Json& attributes, std::string_view name) {
  const Json& v = member(attributes, name);
  // A missing or non-boolean member reads as false, so a group without one of the has_* flags
  // decodes as if that optional part were absent.
  return v.is_boolean() && v.get<bool>();
}

pipeline::Decoded<double> number_element(const pipeline::Node& node) {
  // Only the three exact strings produced by number_list are mapped here; any other node, string
  // or not, goes to read_f64.
  if (node.type == pipeline::Node::Type::String) {
    if (node.text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (node.text == "Infinity") return std::numeric_limits<double>::infinity();
    if (node.text == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return pipeline::read_f64(node);
}

pipeline::Decoded<std::vector<double>> number_list_node(const pipeline::Node& node) {
  return pipeline::read_sequence<double>(node, number_element);
}

pipeline::Decoded<std::vector<std::string>> text_list_node(const pipeline::Node& node) {
  return pipeline::read_sequence<std::string>(node, pipeline::read_string);
}

template <class T, class F>
StoreResult<T> decode_member(const Json& attributes, std::string_view path, std::string_view name, F&& decode) {
  // A missing member becomes a null node and still goes to the decoder; the decoder's message is
  // then prefixed with path and field name.
  const pipeline::Node node = pipeline::node_from_json(member(attributes, name));
  auto r = decode(node);
  if (!r.ok()) return Err{field_error(path, name, r.error().message)};
  return std::move(r).value();
}

}  // namespace

// ---------------------------------------------------------------- fields

template <>
StoreResult<std::string> field(const Json& a, std::string_view path, std::string_view name) {
  return decode_member<std::string>(a, path, name, pipeline::read_string);
}
template <>
StoreResult<double> field(const Json& a, std::string_view path, std::string_view name) {
  return decode_member<double>(a, path, name, pipeline::read_f64);
}
template <>
StoreResult<std::uint64_t> field(const Json& a, std::string_view path, std::string_view name) {
  return decode_member<std::uint64_t>(a, path, name, pipeline::read_u64);
}
template <>
StoreResult<std::vector<std::string>> field(const Json& a, std::string_view path, std::string_view name) {
  return decode_member<std::vector<std::string>>(a, path, name, text_list_node);
}
template <>
StoreResult<std::vector<double>> field(const Json& a, std::string_view path, std::string_view name) {
  return decode_member<std::vector<double>>(a, path, name, number_list_node);
}
template <>
StoreResult<std::optional<std::vector<double>>> field(const Json& a, std::string_view path, std::string_view name) {
  // Null and missing members both give an empty optional; any other value must decode as a full
  // list.
  if (member(a, name).is_null()) return std::optional<std::vector<double>>{};
  QV_TRY(auto list, field<std::vector<double>>(a, path, name));
  return std::optional<std::vector<double>>{std::move(list)};
}
template <>
StoreResult<std::optional<std::vector<std::string>>> field(const Json& a, std::string_view path,
                                                           std::string_view name) {
  if (member(a, name).is_null()) return std::optional<std::vector<std::string>>{};
  QV_TRY(auto list, field<std::vector<std::string>>(a, path, name));
  return std::optional<std::vector<std::string>>{std::move(list)};
}
template <>
StoreResult<quorvane_brain::Tags> field(const Json& a, std::string_view path, std::string_view name) {
  return decode_member<quorvane_brain::Tags>(a, path, name, [](const pipeline::Node& node) -> pipeline::Decoded<quorvane_brain::Tags> {
    // Tags decode as a map of text to text, and any entry the string reader rejects fails the
    // whole field.
    QV_TRY(auto map, pipeline::read_map<std::string>(node, pipeline::read_string));
    return quorvane_brain::Tags(map.begin(), map.end());
  });
}

namespace {

StoreResult<double> sampling_rate(const Json& attributes, std::string_view path) {
  // The rate is decoded first and then validated by check_sampling_rate, whose error is converted
  // with store_error.
  QV_TRY(double rate, field<double>(attributes, path, "sampling_rate_hz"));
  auto check = quorvane_signals::check_sampling_rate(rate);
  if (!check.ok()) return Err{store_error(check.error())};
  return rate;
}

template <std::size_t N>
StoreResult<quorvane_base::NdArray<double, N>> read_nd(const DirectoryStore& store, const std::string& path) {
  QV_TRY(ArrayData data, read_array(store, path));
  // The rank must match exactly. For example, a 3-d array given to read_nd<2> fails with
  // "incompatible shapes: an array of 3 dimensions where 2 are needed".
  if (data.shape.size() != N) {
    return Err{StoreError{fill("incompatible shapes: an array of {} dimensions where {} are needed",
                               data.shape.size(), N)}};
  }
  typename quorvane_base::NdArray<double, N>::Shape shape{};
  // The stored values are taken in row-major order for this shape, the order write_nd produces.
  for (std::size_t d = 0; d < N; ++d) shape[d] = static_cast<std::size_t>(data.shape[d]);
  return quorvane_base::NdArray<double, N>(shape, std::move(data.values));
}

// A flag array: true where the stored value is greater than 0.5.
StoreResult<quorvane_base::BoolMatrix> read_flags(const DirectoryStore& store, const std::string& path) {
  QV_TRY(quorvane_base::Matrix m, read_nd<2>(store, path));
  quorvane_base::BoolMatrix flags({m.dim(0), m.dim(1)});
  // The value 0.5 is the threshold, so 1.0 and 0.0 from write_flags map back to 1 and 0.
  for (std::size_t i = 0; i < m.size(); ++i) flags.data()[i] = m.storage()[i] > 0.5 ? 1 : 0;
  return flags;
}

template <class V, class E>
StoreResult<V> built(quorvane_base::Result<V, E> r) {
  // Passes a domain constructor's value through and converts its error with store_error; the
  // domain checks are the validation for every reader.
  if (!r.ok()) return Err{store_error(r.error())};
  return std::move(r).value();
}

StoreResult<quorvane_signals::MultichannelSeries> read_series(const DirectoryStore& store, std::string_view path,
                                                              const Json& a) {
  QV_TRY(auto data, read_nd<2>(store, child(path, "data")));
  QV_TRY(double rate, sampling_rate(a, path));
  QV_TRY(auto labels, field<std::vector<std::string>>(a, path, "labels"));
  return built(quorvane_signals::MultichannelSeries::create(std::move(data), std::move(labels), rate));
}

StoreResult<quorvane_decomposition::Decomposition> read_decomposition(const DirectoryStore& store,
                                                                      std::string_view path, const Json& a) {
  QV_TRY(auto modes, read_nd<3>(store, child(path, "modes")));
  // The flag is read before the branch but only the non-per-channel path uses it.
  const bool aligned = flag(a, "aligned_across_channels");
  QV_TRY(auto labels, field<std::vector<std::string>>(a, path, "labels"));
  // On the per-channel path the centre_frequencies_hz attribute is not read; the table array
  // replaces it.
  if (flag(a, "has_channel_centre_frequencies")) {
    QV_TRY(auto table, read_nd<2>(store, child(path, "channel_centre_frequencies_hz")));
    QV_TRY(double rate, sampling_rate(a, path));
    return built(quorvane_decomposition::Decomposition::per_channel(std::move(modes), std::move(table),
                                                                    std::move(labels), rate));
  }
  QV_TRY(auto centres, field<std::vector<double>>(a, path, "centre_frequencies_hz"));
  QV_TRY(double rate, sampling_rate(a, path));
  return built(quorvane_decomposition::Decomposition::create(std::move(modes), std::move(centres), std::move(labels),
                                                             aligned, rate));
}

StoreResult<quorvane_spectral::TimeFrequencyMap> read_time_frequency(const DirectoryStore& store,
                                                                     std::string_view path, const Json& a) {
  using quorvane_spectral::TimeFrequencyMap;
  QV_TRY(auto power, read_nd<3>(store, child(path, "power")));
  QV_TRY(auto frequencies, field<std::vector<double>>(a, path, "frequencies_hz"));
  QV_TRY(auto times, field<std::vector<double>>(a, path, "times_s"));
  QV_TRY(auto labels, field<std::vector<std::string>>(a, path, "labels"));
  // The map is built from the required parts first; the optional sampling rate and reliable mask
  // are then layered on one at a time, each re-checked.
  QV_TRY(auto map, built(TimeFrequencyMap::create(std::move(power), std::move(frequencies), std::move(times),
                                                  std::move(labels))));
  const Json& rate = member(a, "sampling_rate_hz");
  if (rate.is_number()) {
    const double value = rate.get<double>();
    auto check = quorvane_signals::check_sampling_rate(value);
    if (!check.ok()) return Err{store_error(check.error())};
    QV_TRY(map, built(TimeFrequencyMap::with_sampling_rate(std::move(map), value)));
  }
  if (flag(a, "has_reliable_mask")) {
    QV_TRY(auto mask, read_flags(store, child(path, "reliable")));
    QV_TRY(map, built(TimeFrequencyMap::with_reliable(std::move(map), std::move(mask))));
  }
  return map;
}

StoreResult<quorvane_epochs::Events> read_events(std::string_view path, const Json& a) {
  QV_TRY(auto onsets, field<std::vector<double>>(a, path, "onsets_s"));
  QV_TRY(auto durations, field<std::vector<double>>(a, path, "durations_s"));
  QV_TRY(auto labels, field<std::vector<std::string>>(a, path, "labels"));
  // The three lists are paired by index and cut to the shortest. For example, 3 onsets, 3
  // durations and 2 labels give 2 events.
  const std::size_t n = std::min({onsets.size(), durations.size(), labels.size()});
  std::vector<quorvane_epochs::Event> events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) events.push_back({std::move(labels[i]), onsets[i], durations[i]});
  return built(quorvane_epochs::Events::create(std::move(events)));
}

StoreResult<quorvane_decomposition::InstantaneousModes> read_instantaneous(const DirectoryStore& store,
                                                                           std::string_view path, const Json& a) {
  QV_TRY(auto amplitude, read_nd<3>(store, child(path, "amplitude")));
  QV_TRY(auto frequency, read_nd<3>(store, child(path, "frequency_hz")));
  QV_TRY(auto centres, field<std::vector<double>>(a, path, "centre_frequencies_hz"));
  QV_TRY(double rate, sampling_rate(a, path));
  QV_TRY(auto labels, field<std::vector<std::string>>(a, path, "labels"));
  return built(quorvane_decomposition::InstantaneousModes::create(std::move(amplitude), std::move(frequency),
                                                                  std::move(centres), std::move(labels), rate));
}

StoreResult<quorvane_decomposition::Loadings> read_loadings(const DirectoryStore& store, std::string_view path,
                                                            const Json& a) {
  QV_TRY(auto values, read_nd<2>(store, child(path, "values")));
  QV_TRY(auto latent, field<std::vector<std::string>>(a, path, "latent_labels"));
  QV_TRY(auto channels, field<std::vector<std::string>>(a, path, "channel_labels"));
  return built(quorvane_decomposition::Loadings::create(std::move(values), std::move(latent), std::move(channels)));
}

StoreResult<quorvane_connectivity::FunctionalConnectivity> read_connectivity(const DirectoryStore& store,
                                                                             std::string_view path, const Json& a) {
  using quorvane_connectivity::FunctionalConnectivity;
  QV_TRY(auto values, read_nd<4>(store, child(path, "values")));
  QV_TRY(auto measure_text, field<std::string>(a, path, "measure"));
  auto measure = quorvane_connectivity::measure_from_name(measure_text);
  // An unrecognised measure name fails with the quoted name, e.g. "runs/a: unknown measure
  // \"xyz\"".
  if (!measure) return Err{StoreError{fill("{}: unknown measure {:?}", path, measure_text)}};
  QV_TRY(auto labels, field<std::vector<std::string>>(a, path, "labels"));
  QV_TRY(auto fc, built(FunctionalConnectivity::create(std::move(values), *measure, std::move(labels))));
  // Null or missing centre frequencies leave the connectivity without them; a present list must
  // decode and pass with_centre_frequencies.
  QV_TRY(auto centres, field<std::optional<std::vector<double>>>(a, path, "centre_frequencies_hz"));
  if (centres) {
    QV_TRY(fc, built(FunctionalConnectivity::with_centre_frequencies(std::move(fc), std::move(*centres))));
  }
  const Json& windows_json = member(a, "windows");
  // A non-array windows member ends decoding here, so the result carries neither windows nor a
  // resolvable mask.
  if (!windows_json.is_array()) return fc;
  std::vector<quorvane_connectivity::WindowInfo> windows;
  for (const Json& w : windows_json) {
    // A bad entry is reported with the artifact path and field name, but not its index in the
    // list.
    QV_TRY(auto label, field<std::string>(w, path, "label"));
    QV_TRY(double onset, field<double>(w, path, "event_onset_s"));
    windows.push_back({std::move(label), onset});
  }
  std::optional<quorvane_base::BoolMatrix> resolvable;
  if (flag(a, "has_resolvable")) {
    QV_TRY(auto flags, read_flags(store, child(path, "resolvable")));
    resolvable = std::move(flags);
  }
  return built(FunctionalConnectivity::with_windows(std::move(fc), std::move(windows), std::move(resolvable)));
}

StoreResult<quorvane_brain::ChannelTable> read_channels(std::string_view path, const Json& a) {
  const Json& channels = member(a, "channels");
  // Unlike the optional lists elsewhere, a channel list that is missing or not an array is an
  // error.
  if (!channels.is_array()) return Err{StoreError{fill("{}: channels: missing", path)}};
  std::vector<quorvane_brain::ChannelInfo> infos;
  infos.reserve(channels.size());
  for (const Json& c : channels) {
    quorvane_brain::ChannelInfo info;
    QV_TRY(info.name, field<std::string>(c, path, "name"));
    const Json& region = member(c, "region");
    // A region that is not a string is ignored rather than rejected.
    if (region.is_string()) info = quorvane_brain::ChannelInfo::with_region(std::move(info), region.get<std::string>());
    const Json& hemisphere = member(c, "hemisphere");
    if (hemisphere.is_string()) {
      const auto& text = hemisphere.get_ref<const std::string&>();
      auto parsed = quorvane_brain::Hemisphere::parse(text);
      // A hemisphere string that Hemisphere::parse does not accept fails the whole table.
      if (!parsed) return Err{StoreError{fill("{}: hemisphere {:?}", path, text)}};
      info.hemisphere = *parsed;
    }
    QV_TRY(info.tags, field<quorvane_brain::Tags>(c, path, "tags"));
    infos.push_back(std::move(info));
  }
  return built(quorvane_brain::ChannelTable::create(std::move(infos)));
}

}  // namespace

// ---------------------------------------------------------------- public

std::vector<std::uint64_t> chunk_shape(std::span<const std::uint64_t> shape) {
  // Keeps every dimension but the first whole, and sizes the first so one chunk holds at most
  // kChunkBytes of doubles. For example, shape [1000, 64, 512] gives step 8*64*512 = 262144 bytes,
  // 4194304/262144 = 16, and chunks [16, 64, 512].
  std::vector<std::uint64_t> chunks(shape.begin(), shape.end());
  // A rank-0 shape gets an empty chunk shape.
  if (chunks.empty()) return chunks;
  std::uint64_t step = 8;
  bool over = false;
  for (std::size_t d = 1; d < chunks.size(); ++d) {
    // A zero-length trailing dimension is chunked as 1, since a chunk extent of 0 would make the
    // per-chunk product 0.
    if (chunks[d] == 0) chunks[d] = 1;
    // If the trailing product overflows 64 bits or exceeds the bound, the first dimension falls
    // back to chunks of 1.
    if (__builtin_mul_overflow(step, chunks[d], &step)) over = true;
  }
  if (!over && step <= kChunkBytes) {
    // Capped by the real length, with at least 1. A 1-d shape [10000000] gives min(524288,
    // 10000000) = 524288, and a leading length of 0 gives 1.
    chunks[0] = std::min(kChunkBytes / step, std::max<std::uint64_t>(shape[0], 1));
  } else {
    chunks[0] = 1;
  }
  return chunks;
}

StoreStatus write_array(const DirectoryStore& store, std::string_view path, std::span<const std::uint64_t> shape,
                        std::span<const double> values, std::span<const std::string_view> dimension_names) {
  // The metadata is created before any data is written; each dimension gets a name, so
  // dimension_names must list one name per entry of shape.
  zarr::ArrayMetadata meta;
  meta.shape.assign(shape.begin(), shape.end());
  meta.chunk_shape = chunk_shape(shape);
  std::vector<std::optional<std::string>> names;
  for (auto n : dimension_names) names.emplace_back(std::string(n));
  meta.dimension_names = std::move(names);
  auto created = zarr::create_array(store, path, meta);
  if (!created.ok()) return Err{store_error(created.error())};
  auto written = zarr::write_array_data(store, path, meta, values);
  if (!written.ok()) return Err{store_error(written.error())};
  return {};
}

Json events_json(const quorvane_epochs::Events& events) {
  Json a = attributes_of("events");
  // Events are split into three parallel lists of equal length, which read_events pairs again by
  // index.
  std::vector<double> onsets, durations;
  std::vector<std::string> labels;
  for (const auto& e : events) {
    onsets.push_back(e.onset_s);
    durations.push_back(e.duration_s);
    labels.push_back(e.label);
  }
  a["onsets_s"] = number_list(onsets);
  a["durations_s"] = number_list(durations);
  a["labels"] = text_list(labels);
  return a;
}

Json epochs_json(const quorvane_epochs::Epochs& epochs) {
  const auto& p = epochs.params();
  Json params = Json::object();
  params["lag_s"] = p.lag_s;
  Json window = Json::object();
  // The window type is "fixed" with both bounds, or "duration" without them; read_epochs accepts
  // only these two strings.
  if (p.window) {
    window["type"] = "fixed";
    window["tmin_s"] = p.window->tmin_s;
    window["tmax_s"] = p.window->tmax_s;
  } else {
    window["type"] = "duration";
  }
  params["window"] = std::move(window);
  // Absent conditions become null, which the optional list field reads back as an empty optional.
  params["conditions"] = p.conditions ? text_list(*p.conditions) : Json(nullptr);
  params["min_cycles"] = p.min_cycles;
  Json windows = Json::array();
  for (const auto& w : epochs.windows()) {
    Json entry = Json::object();
    entry["label"] = w.label;
    entry["event_onset_s"] = w.event_onset_s;
    entry["start"] = w.start;
    entry["end"] = w.end;
    windows.push_back(std::move(entry));
  }
  Json dropped = Json::array();
  for (const auto& d : epochs.dropped()) {
    Json entry = Json::object();
    entry["label"] = d.label;
    entry["event_onset_s"] = d.event_onset_s;
    entry["reason"] = d.reason;
    dropped.push_back(std::move(entry));
  }
  Json a = attributes_of("epochs");
  a["params"] = std::move(params);
  a["windows"] = std::move(windows);
  a["dropped"] = std::move(dropped);
  return a;
}

StoreResult<ArrayData> read_array(const DirectoryStore& store, std::string_view path) {
  // Metadata is opened first because read_array_data needs it; the shape is then moved out of it
  // into the result.
  auto meta = zarr::open_array(store, path);
  if (!meta.ok()) return Err{store_error(meta.error())};
  auto values = zarr::read_array_data(store, path, *meta);
  if (!values.ok()) return Err{store_error(values.error())};
  return ArrayData{std::move(meta->shape), std::move(values).value()};
}

StoreStatus write(const DirectoryStore& store, std::string_view path, const pipeline::Artifact& artifact) {
  return std::visit(
      [&](const auto& value) -> StoreStatus {
        using T = std::decay_t<decltype(value)>;
        // Each variant alternative has its own branch; events and channels carry no arrays and go
        // straight to finish_group.
        if constexpr (std::is_same_v<T, quorvane_signals::MultichannelSeries>) {
          return write_series(store, path, value);
        } else if constexpr (std::is_same_v<T, quorvane_decomposition::Decomposition>) {
          return write_decomposition(store, path, value);
        } else if constexpr (std::is_same_v<T, quorvane_spectral::TimeFrequencyMap>) {
          return write_time_frequency(store, path, value);
        } else if constexpr (std::is_same_v<T, quorvane_epochs::Events>) {
          return finish_group(store, path, events_json(value));
        } else if constexpr (std::is_same_v<T, quorvane_epochs::Epochs>) {
          return write_epochs(store, path, value);
        } else if constexpr (std::is_same_v<T, quorvane_decomposition::InstantaneousModes>) {
          return write_instantaneous(store, path, value);
        } else if constexpr (std::is_same_v<T, quorvane_decomposition::Loadings>) {
          return write_loadings(store, path, value);
        } else if constexpr (std::is_same_v<T, quorvane_connectivity::FunctionalConnectivity>) {
          return write_connectivity(store, path, value);
        } else {
          // The static_assert makes the final branch exhaustive, so a variant alternative without
          // its own branch stops compilation.
          static_assert(std::is_same_v<T, quorvane_brain::ChannelTable>);
          return finish_group(store, path, channels_json(value));
        }
      },
      artifact.value());
}

StoreResult<pipeline::Artifact> read(const DirectoryStore& store, std::string_view path) {
  auto group = zarr::open_group(store, path);
  if (!group.ok()) return Err{store_error(group.error())};
  const Json& attributes_all = group->attributes;
  auto found = attributes_all.find("quorvane");
  if (found == attributes_all.end()) return Err{StoreError{fill("{} is not a quorvane artifact", path)}};
  // A missing or non-string kind and an unknown name all fail, e.g. a group with no "kind" gives
  // "runs/a: unknown artifact kind None".
  const Json a = *found;
  const Json& kind_json = member(a, "kind");
  std::optional<pipeline::ArtifactKind> kind;
  if (kind_json.is_string()) kind = pipeline::kind_from_name(kind_json.get_ref<const std::string&>());
  if (!kind) return Err{StoreError{fill("{}: unknown artifact kind {}", path, optional_text(kind_json))}};
  // Lifts a typed reader's result into an Artifact; read_epochs already returns one and skips
  // this.
  const auto wrap = [](auto r) -> StoreResult<pipeline::Artifact> {
    if (!r.ok()) return Err{std::move(r).error()};
    return pipeline::Artifact(std::move(r).value());
  };
  switch (*kind) {
    case pipeline::ArtifactKind::Series: return wrap(read_series(store, path, a));
    case pipeline::ArtifactKind::Decomposition: return wrap(read_decomposition(store, path, a));
    case pipeline::ArtifactKind::TimeFrequency: return wrap(read_time_frequency(store, path, a));
    case pipeline::ArtifactKind::Events: return wrap(read_events(path, a));
    case pipeline::ArtifactKind::Epochs: return read_epochs(store, path, a);
    case pipeline::ArtifactKind::Instantaneous: return wrap(read_instantaneous(store, path, a));
    case pipeline::ArtifactKind::Loadings: return wrap(read_loadings(store, path, a));
    case pipeline::ArtifactKind::FunctionalConnectivity: return wrap(read_connectivity(store, path, a));
    case pipeline::ArtifactKind::Channels: return wrap(read_channels(path, a));
  }
  // Reached only when kind holds a value outside the listed enumerators; this is raised as a
  // Fault, not returned as a StoreError.
  throw quorvane_base::Fault("artifact kind out of range");
}

StoreResult<pipeline::Artifact> read_epochs(const DirectoryStore& store, std::string_view path,
                                            const Json& attributes) {
  using namespace quorvane_epochs;
  // The source is a whole artifact read through read, so any kind read supports can appear there.
  QV_TRY(pipeline::Artifact source_artifact, read(store, child(path, "source")));
  std::optional<EpochSource> source;
  std::visit(
      [&](auto&& value) {
        using T = std::decay_t<decltype(value)>;
        // Only alternatives EpochSource can be built from are moved out. Any other leaves the
        // artifact untouched, so its kind can still be named in the error below.
        if constexpr (std::is_constructible_v<EpochSource, T>) source.emplace(std::move(value));
      },
      std::move(const_cast<pipeline::Artifact::Value&>(source_artifact.value())));
  if (!source) {
    return Err{StoreError{fill("{}: epochs cannot hold a {} source", path,
                               pipeline::kind_name(source_artifact.kind()))}};
  }
  const Json& params_json = member(attributes, "params");
  const Json& window_json = member(params_json, "window");
  const Json& type = member(window_json, "type");
  EpochParams params;
  // The comparison is false for a non-string or missing type, which then fails as an unknown
  // window printed as "None".
  if (type == "fixed") {
    QV_TRY(double tmin, field<double>(window_json, path, "tmin_s"));
    QV_TRY(double tmax, field<double>(window_json, path, "tmax_s"));
    params.window = EpochParams::Window{tmin, tmax};
  } else if (type != "duration") {
    return Err{StoreError{fill("{}: unknown epoch window {}", path, optional_text(type))}};
  }
  QV_TRY(params.lag_s, field<double>(params_json, path, "lag_s"));
  QV_TRY(params.conditions, field<std::optional<std::vector<std::string>>>(params_json, path, "conditions"));
  QV_TRY(params.min_cycles, field<double>(params_json, path, "min_cycles"));
  std::vector<EpochWindow> windows;
  const Json& windows_json = member(attributes, "windows");
  // Windows and dropped events are optional: a missing or non-array member gives an empty list,
  // while a malformed entry fails the read.
  if (windows_json.is_array()) {
    for (const Json& w : windows_json) {
      EpochWindow window;
      QV_TRY(window.label, field<std::string>(w, path, "label"));
      QV_TRY(window.event_onset_s, field<double>(w, path, "event_onset_s"));
      QV_TRY(window.start, field<std::uint64_t>(w, path, "start"));
      QV_TRY(window.end, field<std::uint64_t>(w, path, "end"));
      windows.push_back(std::move(window));
    }
  }
  std::vector<DroppedEvent> dropped;
  const Json& dropped_json = member(attributes, "dropped");
  if (dropped_json.is_array()) {
    for (const Json& d : dropped_json) {
      DroppedEvent event;
      QV_TRY(event.label, field<std::string>(d, path, "label"));
      QV_TRY(event.event_onset_s, field<double>(d, path, "event_onset_s"));
      QV_TRY(event.reason, field<std::string>(d, path, "reason"));
      dropped.push_back(std::move(event));
    }
  }
  // from_parts checks that source, windows, dropped events and params fit together; its error is
  // converted like the other domain errors.
  auto epochs = Epochs::from_parts(std::move(*source), std::move(windows), std::move(dropped), std::move(params));
  if (!epochs.ok()) return Err{store_error(epochs.error())};
  return pipeline::Artifact(std::move(epochs).value());
}

}  // namespace quorvane_store_zarr::codec
