/*
 * Writes one HDF5 file per recording of a pipeline from the outputs kept in the Zarr store.
 * ResultsDir::export_hdf5 walks the recordings, loads each run manifest and calls write_recording.
 * write_recording builds the file in memory, stores the recording, pipeline and manifest as root
 * attributes, makes one group per step and one subgroup per stored output, and hands each artifact
 * to write_artifact. write_artifact dispatches to a write_value overload, which tags the group
 * with a kind attribute and writes datasets and attributes through helpers for reals, counts,
 * flags and fixed-length strings. Helpers report failures as text that write_recording wraps with
 * the file's path.
 */
#include "adapters/results/export.hpp"

#include <functional>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "adapters/files/files.hpp"
#include "adapters/hdf5/h5.hpp"
#include "adapters/results/names.hpp"
#include "adapters/results/results_dir.hpp"
#include "application/pipeline/kind.hpp"
#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "domain/brain/table.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/decomposition/loadings.hpp"
#include "domain/epochs/epochs.hpp"
#include "domain/epochs/events.hpp"
#include "domain/signals/series.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_results {

namespace fs = std::filesystem;
namespace pl = quorvane_pipeline;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_hdf5::ErrorCapture;
using quorvane_hdf5::Id;

namespace hdf5_export {

namespace {

using Status = quorvane_base::Status<std::string>;

// The message of the library's current error stack.
Err<std::string> h5_failure(std::string_view what) {
  ErrorCapture capture;
  // The text reads "what: message", where `what` names the dataset, attribute, group or type being
  // made.
  return Err{fill("{}: {}", what, capture.message())};
}

// Links and attributes keep the order in which they were written.
Id ordered_group_properties() {
  // An invalid list is still returned; create_group passes its id on, and the group creation then
  // fails and is reported there.
  Id gcpl(H5Pcreate(H5P_GROUP_CREATE), H5Pclose);
  if (gcpl.valid()) {
    // With creation order tracked and indexed, readers can list a group's links and attributes in
    // write order rather than by name.
    H5Pset_link_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    H5Pset_attr_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
  }
  return gcpl;
}

// A fixed-length, null-padded UTF-8 string type of `size` bytes (at least 1).
quorvane_base::Result<Id, std::string> text_type(std::size_t size) {
  // The size is checked against the 32-bit bound before any type is made, so an oversized text is
  // refused with a message of its own rather than a library failure.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return Err{fill("a text of {} bytes is longer than the fixed-length string limit of 4294967295 bytes", size)};
  }
  Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  // A zero size becomes one byte, so every string type holds at least one byte. Null padding lets
  // a shorter text in a wider type read back without trailing bytes.
  if (!type.valid() || H5Tset_size(type.get(), size == 0 ? 1 : size) < 0 ||
      H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) {
    return h5_failure("string type");
  }
  return type;
}

// Writes one scalar attribute. `value` points to a single element of `memory_type`, which is
// converted to `file_type` on write. Any failure names the attribute, including a create that
// fails because the object already has an attribute of that name.
Status attribute(hid_t object, const char* name, hid_t file_type, hid_t memory_type, const void* value) {
  Id space(H5Screate(H5S_SCALAR), H5Sclose);
  if (!space.valid()) return h5_failure(name);
  Id attr(H5Acreate2(object, name, file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (!attr.valid() || H5Awrite(attr.get(), memory_type, value) < 0) return h5_failure(name);
  return {};
}

// The type is exactly as wide as the text, so no terminator is stored. An empty text is padded to
// one null byte to fill the one-byte type.
Status text_attribute(hid_t object, const char* name, std::string_view text) {
  QV_TRY(Id type, text_type(text.size()));
  std::string padded(text);
  if (padded.empty()) padded.push_back('\0');
  return attribute(object, name, type.get(), type.get(), padded.data());
}

Status real_attribute(hid_t object, const char* name, double value) {
  // The file always holds a little-endian 64-bit float; the native double is converted on write.
  return attribute(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value);
}

// A dataset of `shape` from `count` elements in C order.
Status dataset(hid_t group, const std::string& name, std::span<const hsize_t> shape, hid_t file_type,
               hid_t memory_type, const void* data, std::size_t count) {
  // Rank and dimensions come from `shape`. The caller must pass a `count` equal to the product of
  // the dimensions, with `data` holding that many elements in C order.
  Id space(H5Screate_simple(static_cast<int>(shape.size()), shape.data(), nullptr), H5Sclose);
  if (!space.valid()) return h5_failure(name);
  Id set(H5Dcreate2(group, name.c_str(), file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
  if (!set.valid()) return h5_failure(name);
  // With no elements there is nothing to write, so the empty dataset stays as created and `data`
  // is never read.
  if (count > 0 && H5Dwrite(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return h5_failure(name);
  return {};
}

// Dimensions come from dim(d). HDF5 expects C order, so an array that is not row-major is first
// copied into row-major form; a row-major one is written straight from its buffer.
template <std::size_t N>
Status reals(hid_t group, const std::string& name, const quorvane_base::NdArray<double, N>& array) {
  std::array<hsize_t, N> shape{};
  for (std::size_t d = 0; d < N; ++d) shape[d] = array.dim(d);
  if (array.is_row_major()) {
    return dataset(group, name, shape, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, array.data(), array.size());
  }
  const auto copy = array.to_row_major();
  return dataset(group, name, shape, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, copy.data(), copy.size());
}

Status reals(hid_t group, const std::string& name, std::span<const double> values) {
  // One element per value; an empty span gives a dataset of shape [0].
  const hsize_t shape[1] = {values.size()};
  return dataset(group, name, shape, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, values.data(), values.size());
}

Status counts(hid_t group, const std::string& name, std::span<const std::uint64_t> values) {
  const hsize_t shape[1] = {values.size()};
  // Counts are stored as unsigned 64-bit little-endian integers whatever the platform.
  return dataset(group, name, shape, H5T_STD_U64LE, H5T_NATIVE_UINT64, values.data(), values.size());
}

// Flags as unsigned 8-bit integers, 1 for true and 0 for false, in C order.
Status flags(hid_t group, const std::string& name, const quorvane_base::BoolMatrix& mask) {
  // The mask is copied through operator(), one row after another, so the bytes are in C order
  // whatever the mask's layout. For example, a 2 x 3 mask fills values[0..2] from row 0 and
  // values[3..5] from row 1.
  const hsize_t shape[2] = {mask.dim(0), mask.dim(1)};
  std::vector<std::uint8_t> values(mask.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < mask.dim(0); ++i) {
    for (std::size_t j = 0; j < mask.dim(1); ++j) values[k++] = mask(i, j) ? 1 : 0;
  }
  return dataset(group, name, shape, H5T_STD_U8LE, H5T_NATIVE_UINT8, values.data(), values.size());
}

quorvane_base::Result<Id, std::string> create_group(hid_t parent, const std::string& name) {
  // Every group made here, step and output groups included, tracks creation order, so its children
  // list in the order written.
  Id gcpl = ordered_group_properties();
  Id group(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose);
  if (!group.valid()) return h5_failure(name);
  return group;
}

Status write_kind(hid_t group, pl::ArtifactKind kind) {
  // The kind attribute names the artifact type, so a reader can tell which layout of datasets and
  // attributes follows in the group.
  return text_attribute(group, "kind", pl::kind_name(kind));
}

Status write_value(hid_t g, const quorvane_signals::MultichannelSeries& s) {
  // Each write_value writes the kind first and stops at the first failing write through
  // QV_TRY_STATUS, returning the status of its last write otherwise.
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Series));
  QV_TRY_STATUS(reals(g, "data", s.data()));
  QV_TRY_STATUS(real_attribute(g, "sampling_rate_hz", s.sampling_rate()));
  return strings(g, "labels", s.labels());
}

Status write_value(hid_t g, const quorvane_decomposition::Decomposition& d) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Decomposition));
  QV_TRY_STATUS(reals(g, "modes", d.modes()));
  QV_TRY_STATUS(reals(g, "centre_frequencies_hz", std::span<const double>(d.centre_frequencies_hz())));
  // The per-channel centre-frequency table is written only when the decomposition has one; its
  // absence is a normal layout.
  if (const auto& table = d.channel_centre_frequencies_hz()) {
    QV_TRY_STATUS(reals(g, "channel_centre_frequencies_hz", *table));
  }
  QV_TRY_STATUS(real_attribute(g, "sampling_rate_hz", d.sampling_rate()));
  return strings(g, "labels", d.labels());
}

Status write_value(hid_t g, const quorvane_spectral::TimeFrequencyMap& m) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::TimeFrequency));
  QV_TRY_STATUS(reals(g, "power", m.power()));
  QV_TRY_STATUS(reals(g, "frequencies_hz", std::span<const double>(m.frequencies_hz())));
  QV_TRY_STATUS(reals(g, "times_s", std::span<const double>(m.times_s())));
  // The reliability mask and sampling rate are optional, so a map without a rate has no
  // sampling_rate_hz attribute at all.
  if (const auto& mask = m.reliable()) QV_TRY_STATUS(flags(g, "reliable", *mask));
  if (const auto rate = m.sampling_rate()) QV_TRY_STATUS(real_attribute(g, "sampling_rate_hz", *rate));
  return strings(g, "labels", m.labels());
}

Status write_value(hid_t g, const quorvane_epochs::Events& events) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Events));
  // Events are split into parallel columns, one entry per event in event order, so index i of
  // onset_s, duration_s and event_labels describes the same event.
  std::vector<double> onsets, durations;
  std::vector<std::string> labels;
  for (const auto& e : events) {
    onsets.push_back(e.onset_s);
    durations.push_back(e.duration_s);
    labels.push_back(e.label);
  }
  QV_TRY_STATUS(reals(g, "onset_s", onsets));
  QV_TRY_STATUS(reals(g, "duration_s", durations));
  return strings(g, "event_labels", labels);
}

Status write_value(hid_t g, const quorvane_decomposition::InstantaneousModes& m) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Instantaneous));
  QV_TRY_STATUS(reals(g, "amplitude", m.amplitude()));
  QV_TRY_STATUS(reals(g, "frequency_hz", m.frequency_hz()));
  QV_TRY_STATUS(reals(g, "centre_frequencies_hz", std::span<const double>(m.centre_frequencies_hz())));
  QV_TRY_STATUS(real_attribute(g, "sampling_rate_hz", m.sampling_rate()));
  return strings(g, "labels", m.labels());
}

Status write_value(hid_t g, const quorvane_decomposition::Loadings& l) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Loadings));
  QV_TRY_STATUS(reals(g, "values", l.values()));
  // Loadings carry two label lists: latent_labels for the latent dimension and labels for the
  // channels.
  QV_TRY_STATUS(strings(g, "latent_labels", l.latent_labels()));
  return strings(g, "labels", l.channel_labels());
}

Status write_value(hid_t g, const quorvane_connectivity::FunctionalConnectivity& fc) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::FunctionalConnectivity));
  QV_TRY_STATUS(reals(g, "values", fc.values()));
  QV_TRY_STATUS(text_attribute(g, "measure", quorvane_connectivity::measure_name(fc.measure())));
  if (const auto& centres = fc.centre_frequencies_hz()) {
    QV_TRY_STATUS(reals(g, "centre_frequencies_hz", std::span<const double>(*centres)));
  }
  // For windowed connectivity each window contributes its label and event onset, in window order,
  // as two parallel datasets.
  if (const auto& windows = fc.windows()) {
    std::vector<std::string> labels;
    std::vector<double> onsets;
    for (const auto& w : *windows) {
      labels.push_back(w.label);
      onsets.push_back(w.event_onset_s);
    }
    QV_TRY_STATUS(strings(g, "window_labels", labels));
    QV_TRY_STATUS(reals(g, "window_onsets_s", onsets));
  }
  if (const auto& resolvable = fc.resolvable()) QV_TRY_STATUS(flags(g, "resolvable", *resolvable));
  return strings(g, "labels", fc.labels());
}

Status write_value(hid_t g, const quorvane_brain::ChannelTable& table) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Channels));
  std::vector<std::string> regions, hemispheres;
  // Tag names from every channel are gathered into an ordered set, so each distinct tag gets one
  // dataset, in sorted order, even when only some channels carry it.
  std::set<std::string, std::less<>> tag_names;
  for (const auto& c : table) {
    // A missing region or hemisphere becomes an empty string, keeping exactly one entry per
    // channel.
    regions.push_back(c.region.value_or(""));
    hemispheres.push_back(c.hemisphere ? std::string(c.hemisphere->text()) : std::string());
    for (const auto& entry : c.tags) tag_names.insert(entry.first);
  }
  QV_TRY_STATUS(strings(g, "regions", regions));
  QV_TRY_STATUS(strings(g, "hemispheres", hemispheres));
  for (const auto& tag : tag_names) {
    std::vector<std::string> values;
    // Channels without this tag get an empty string; the dataset is named "tag_" followed by the
    // tag.
    for (const auto& c : table) values.emplace_back(c.tag(tag).value_or(std::string_view()));
    QV_TRY_STATUS(strings(g, "tag_" + tag, values));
  }
  return strings(g, "labels", table.names());
}

Status write_source(hid_t g, const quorvane_epochs::EpochSource& source) {
  // The epoch source holds one of several artifact types and is written with the matching
  // write_value into the group given.
  return std::visit([&](const auto& value) { return write_value(g, value); }, source.value());
}

Status write_value(hid_t g, const quorvane_epochs::Epochs& e) {
  QV_TRY_STATUS(write_kind(g, pl::ArtifactKind::Epochs));
  {
    // The source group's handle lives only inside this block and is closed at its brace, before
    // the epoch datasets are written into the parent.
    QV_TRY(Id source, create_group(g, "source"));
    QV_TRY_STATUS(write_source(source.get(), e.source()));
  }
  // Window bounds are sample indices stored as counts. Start, end, onset and label columns all
  // share the window index.
  std::vector<std::uint64_t> starts, ends;
  std::vector<double> onsets;
  std::vector<std::string> labels;
  for (const auto& w : e.windows()) {
    starts.push_back(w.start);
    ends.push_back(w.end);
    onsets.push_back(w.event_onset_s);
    labels.push_back(w.label);
  }
  QV_TRY_STATUS(counts(g, "start_sample", starts));
  QV_TRY_STATUS(counts(g, "end_sample", ends));
  QV_TRY_STATUS(reals(g, "event_onset_s", onsets));
  QV_TRY_STATUS(strings(g, "epoch_labels", labels));
  if (const auto resolvable = e.resolvable()) QV_TRY_STATUS(flags(g, "resolvable", *resolvable));
  // The three dropped datasets exist only when at least one event was dropped; an epoching that
  // dropped nothing has none of them.
  if (!e.dropped().empty()) {
    std::vector<double> dropped_onsets;
    std::vector<std::string> dropped_labels, reasons;
    for (const auto& d : e.dropped()) {
      dropped_onsets.push_back(d.event_onset_s);
      dropped_labels.push_back(d.label);
      reasons.push_back(d.reason);
    }
    QV_TRY_STATUS(reals(g, "dropped_onset_s", dropped_onsets));
    QV_TRY_STATUS(strings(g, "dropped_labels", dropped_labels));
    QV_TRY_STATUS(strings(g, "dropped_reasons", reasons));
  }
  const auto& params = e.params();
  QV_TRY_STATUS(real_attribute(g, "lag_s", params.lag_s));
  QV_TRY_STATUS(real_attribute(g, "min_cycles", params.min_cycles));
  // A fixed window is recorded as its half-open interval in seconds, "fixed [tmin, tmax) s";
  // without one the text is "duration".
  const std::string window =
      params.window ? fill("fixed [{}, {}) s", params.window->tmin_s, params.window->tmax_s) : std::string("duration");
  return text_attribute(g, "window", window);
}

}  // namespace

// All texts share one fixed width: the longest text's byte count, at least 1. Each text is copied
// into its slot of a zero-filled buffer, so shorter ones are null-padded; texts "a" and "abc" give
// width 3 and the bytes a,0,0,a,b,c. An empty list gives a shape [0] dataset with nothing written.
Status strings(hid_t group, const std::string& name, std::span<const std::string> texts) {
  std::size_t size = 1;
  for (const auto& t : texts) size = std::max(size, t.size());
  QV_TRY(Id type, text_type(size));
  std::string buffer(quorvane_base::checked_mul(size, texts.size()), '\0');
  for (std::size_t i = 0; i < texts.size(); ++i) std::copy(texts[i].begin(), texts[i].end(), buffer.begin() + i * size);
  const hsize_t shape[1] = {texts.size()};
  return dataset(group, name, shape, type.get(), type.get(), buffer.data(), texts.size());
}

Status write_artifact(hid_t group, const pl::Artifact& artifact) {
  // Dispatches on the artifact's held alternative; each alternative needs a write_value overload
  // for this to compile.
  return std::visit([&](const auto& value) { return write_value(group, value); }, artifact.value());
}

quorvane_base::Status<ResultsError> write_recording(const quorvane_store_zarr::ZarrStore& store,
                                                    std::string_view recording, const pl::RunManifest& manifest,
                                                    const fs::path& path) {
  ErrorCapture capture;
  // Every failure wrapped here names the final `path`, not the temporary file actually being
  // written.
  const auto failed = [&](std::string message) { return Err{io(path, std::move(message))}; };

  // Everything is assembled in memory (the core driver) and written whole
  // when the file is closed, under a temporary name that then replaces `path`.
  const fs::path temp = quorvane_files::temporary_name(path);
  Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  // The core driver keeps the file in memory, growing it in 1 MiB steps; the final argument has
  // the image written to disk when the file is closed.
  if (!fapl.valid() || H5Pset_fapl_core(fapl.get(), 1 << 20, 1) < 0 ||
      // Groups that track creation order get the newer object headers, which
      // keep attributes beyond 64 KiB (a long run record) in dense attribute
      // storage.
      H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST) < 0) {
    return failed(capture.message());
  }
  Id fcpl(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
  if (!fcpl.valid() || H5Pset_link_creation_order(fcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) < 0 ||
      H5Pset_attr_creation_order(fcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) < 0) {
    return failed(capture.message());
  }
  // H5F_ACC_EXCL makes creation fail if a file already has the temporary name, rather than
  // truncating it.
  const hid_t file_id = H5Fcreate(temp.c_str(), H5F_ACC_EXCL, fcpl.get(), fapl.get());
  if (file_id < 0) return failed(capture.message());
  // Closes the file (writing it) once; a failed recording leaves no file.
  bool closed = false;
  // `closed` is set before the close is attempted, so the cleanup never closes the file a second
  // time, even after a failed close.
  const auto close = [&]() -> bool {
    closed = true;
    return H5Fclose(file_id) >= 0;
  };
  // Runs its function on scope exit, covering every early return below: a file still open is
  // closed and its temporary removed, while after close() it does nothing.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (!closed) {
      close();
      std::error_code ec;
      fs::remove(temp, ec);
    }
  }};
  {
    // The root handle is confined to this block, so no object of the file is still open when
    // close() runs.
    Id root(H5Gopen2(file_id, "/", H5P_DEFAULT), H5Gclose);
    if (!root.valid()) return failed(capture.message());
    // Turns a helper's text failure into an Io error naming the output path.
    const auto check = [&](Status status) -> quorvane_base::Status<ResultsError> {
      if (!status.ok()) return failed(std::move(status).error());
      return {};
    };
    QV_TRY_STATUS(check(text_attribute(root.get(), "recording", recording)));
    QV_TRY_STATUS(check(text_attribute(root.get(), "pipeline", manifest.pipeline)));
    // The manifest's JSON goes into a root attribute; long manifests rely on the dense attribute
    // storage enabled by the version bounds above.
    QV_TRY_STATUS(check(text_attribute(root.get(), "manifest", manifest.to_json())));
    for (const auto& step : manifest.steps) {
      // A group is made for every step, stored or not, so the file lists every step of the
      // manifest.
      auto group = create_group(root.get(), step.id);
      if (!group.ok()) return failed(std::move(group).error());
      // Outputs of a step that kept nothing were never put into the store.
      if (!step.stored) continue;
      for (const auto& [output, key] : step.outputs) {
        auto artifact = store.get(key);
        // A store read failure keeps the store's own error. A key the store holds nothing for
        // becomes a missing output named "step.output", with an empty list of alternatives.
        if (!artifact.ok()) return Err{ResultsError{ResultsError::Store{std::move(artifact).error()}}};
        if (!*artifact) return Err{ResultsError{ResultsError::MissingOutput{step.id + "." + output, {}}}};
        auto out = create_group(group->get(), output);
        if (!out.ok()) return failed(std::move(out).error());
        QV_TRY_STATUS(check(write_artifact(out->get(), **artifact)));
      }
    }
  }
  // A failed close means the in-memory image may not have reached disk, so the temporary is
  // removed here; the cleanup will not do it, since `closed` is already set.
  if (!close()) {
    std::error_code ec;
    fs::remove(temp, ec);
    return failed(capture.message());
  }
  // Only after a successful close does the temporary replace `path`; a failed move is reported
  // with the path and the system message.
  if (auto ec = quorvane_files::move_into_place(temp, path)) return failed(ec.message());
  return {};
}

}  // namespace hdf5_export

quorvane_base::Result<std::vector<fs::path>, ResultsError> ResultsDir::export_hdf5(std::string_view pipeline,
                                                                                  const fs::path& to) const {
  // The target folder is made first, and a failure there stops the export before any file is
  // written.
  if (auto ec = quorvane_files::create_folders(to)) return Err{io(to, ec)};
  std::vector<fs::path> written;
  // Files written for earlier recordings stay on disk when a later one fails; the list of paths is
  // returned only when every recording succeeds.
  for (const std::string& recording : recordings(pipeline)) {
    QV_TRY(pl::RunManifest manifest, this->manifest(pipeline, recording));
    // Each file is named after the recording, passed through sanitize_name, with ".h5" appended.
    fs::path file = to / (sanitize_name(recording) + ".h5");
    // The file is assembled in memory: memory that the recording's outputs
    // ask for and that is not there fails the export with the file's name.
    QV_TRY_STATUS(quorvane_base::unless_out_of_memory(
        [&] { return hdf5_export::write_recording(*store_, recording, manifest, file); },
        [&](std::string words) -> quorvane_base::Status<ResultsError> { return Err{io(file, std::move(words))}; }));
    written.push_back(std::move(file));
  }
  return written;
}

}  // namespace quorvane_results
