// What the reader refuses and what it tolerates in a stored group, case by
// case: every group starts as a correctly written artifact and is then edited.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../files/temp_folder.hpp"
#include "adapters/files/files.hpp"
#include "adapters/store-zarr/zarr_store.hpp"
#include "same_content.hpp"
#include "sample_artifacts.hpp"

namespace fs = std::filesystem;
using namespace quorvane_store_zarr;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactKey;
using quorvane_pipeline::ArtifactPtr;
using quorvane_test::TempFolder;
using zarr::Json;

namespace {

// Every case stores its artifact under this one key; its text gives the group folder, with the
// first two characters as a subfolder.
const ArtifactKey kKey = ArtifactKey::from_bytes("edited");

// A correctly written artifact in a fresh temporary store, with helpers that rewrite parts of its
// stored group in place and then read it back. tmp is declared first so it is destroyed last,
// after the store that works inside it.
struct Edited {
  TempFolder tmp;
  std::shared_ptr<ZarrStore> store;
  // The group path of the key inside the store; it replaces "{}" in expected messages and names
  // the arrays the codec rewrites.
  std::string path = group_path(kKey.text());
  fs::path folder;

  explicit Edited(const ArtifactPtr& artifact) {
    store = ZarrStore::open(tmp.path()).value();
    folder = tmp.path() / kKey.text().substr(0, 2) / kKey.text();
    // A failed put throws, so each edit starts from a group the writer itself produced.
    if (!store->put(kKey, artifact).ok()) throw quorvane_base::Fault("put failed");
  }
  // Edits the attributes of the group (or of its child group `child`).
  void attributes(const std::function<void(Json&)>& edit, const std::string& child = "") {
    // Reads and parses the group (or child) document, hands its "attributes" member to edit, and
    // writes the whole document back over the file.
    const fs::path doc_path = (child.empty() ? folder : folder / child) / "zarr.json";
    Json doc = zarr::parse_json(*quorvane_files::read_file(doc_path)).value();
    edit(doc["attributes"]);
    // The ofstream truncates the file, so the new text replaces the old document whole.
    std::ofstream(doc_path) << doc.dump();
  }
  void quorvane(const std::function<void(Json&)>& edit) {
    // Narrows the edit to the "quorvane" member of the attributes, which holds the artifact's kind
    // and its fields.
    attributes([&](Json& a) { edit(a["quorvane"]); });
  }
  // Declares another shape (and chunk shape) in the metadata of the array
  // `name`, leaving its chunks as they are.
  void declare(const std::string& name, const Json& shape, const Json& chunk_shape) {
    const fs::path doc_path = folder / name / "zarr.json";
    Json doc = zarr::parse_json(*quorvane_files::read_file(doc_path)).value();
    doc["shape"] = shape;
    doc["chunk_grid"]["configuration"]["chunk_shape"] = chunk_shape;
    std::ofstream(doc_path) << doc.dump();
  }
  void array(const std::string& name, std::vector<std::uint64_t> shape, std::vector<double> values,
             std::vector<std::string_view> names) {
    // Removes the whole array folder first so that none of the earlier array's files remain, then
    // writes a fresh array of the given shape, values and dimension names through the codec.
    fs::remove_all(folder / name);
    auto status = codec::write_array(store->directory(), path + "/" + name, shape, values, names);
    if (!status.ok()) throw quorvane_base::Fault(status.error().display());
  }
  std::string error() {
    // Returns the bare message of the refused read, or a marker text when the read succeeds, so a
    // failed expectation shows which happened.
    auto r = store->get(kKey);
    if (r.ok()) return "(read succeeded)";
    return r.error().message;
  }
  ArtifactPtr value() {
    auto r = store->get(kKey);
    // Throws with the displayed error, so a test that expects a tolerated read fails with the
    // reader's own message.
    if (!r.ok()) throw quorvane_base::Fault(r.error().display());
    return r.value();
  }
};

using namespace quorvane_test;

// The value of type T inside an artifact read back (kept alive by `holder`).
template <class T>
const T& holding(const ArtifactPtr& holder) {
  // A null handle or an artifact of another kind throws instead of being dereferenced.
  const T* value = holder ? holder->get_if<T>() : nullptr;
  if (value == nullptr) throw quorvane_base::Fault("artifact of another kind");
  return *value;
}

// A decomposition of 2 modes, 3 channels and 4 samples whose aligned_across_channels flag is true,
// so the tolerance cases can see it turn false.
ArtifactPtr decomposition_aligned() {
  return Artifact::make(take(quorvane_decomposition::Decomposition::create(ramp<3>({2, 3, 4}, 0), {1.0, 2.0},
                                                                          {"a", "b", "c"}, true, 10.0)));
}

}  // namespace

TEST(Read, MessagesOfTheReader) {
  const auto series = Artifact::make(sample_series());
  const auto fc = Artifact::make(sample_connectivity());
  const auto epochs = Artifact::make(sample_epochs());
  const auto channels = Artifact::make(sample_channels());
  // Each case names an artifact to write, an edit of its stored group and the exact message the
  // read must fail with. Messages from the store carry the group path, while those from checking
  // the value itself, such as the sampling rate or the label count, carry none.
  const struct {
    ArtifactPtr artifact;
    std::function<void(Edited&)> edit;
    std::string message;  // "{}" stands for the group path
  } cases[] = {
      {series, [](Edited& e) { e.attributes([](Json& a) { a.erase("quorvane"); }); }, "{} is not a quorvane artifact"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q.erase("kind"); }); }, "{}: unknown artifact kind None"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q["kind"] = 3; }); }, "{}: unknown artifact kind None"},
      {series, [](Edited& e) { e.attributes([](Json& a) { a["quorvane"] = "series"; }); },
       "{}: unknown artifact kind None"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q["kind"] = "Series"; }); },
       "{}: unknown artifact kind Some(\"Series\")"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q["sampling_rate_hz"] = 0; }); },
       "sampling rate must be finite and positive, got 0"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q.erase("sampling_rate_hz"); q.erase("labels"); }); },
       "{}: sampling_rate_hz: invalid type: null, expected f64"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q["labels"] = Json::array({"a", "b"}); }); },
       "expected 3 channel labels, got 2"},
      {series, [](Edited& e) { e.quorvane([](Json& q) { q["labels"] = Json::array({"a", 1, "c"}); }); },
       "{}: labels: invalid type: integer `1`, expected a string"},
      {series, [](Edited& e) { e.array("data", {1, 3, 16}, ramp_values(48, 0), {"x", "channel", "time"}); },
       "incompatible shapes: an array of 3 dimensions where 2 are needed"},
      // shapes declared in the metadata are checked before anything is allocated for them
      {series, [](Edited& e) { e.declare("data", {1000000, 1000000}, {1, 1000000}); },
       "array \"{}/data\": shape [1000000, 1000000] does not fit in memory"},
      {series, [](Edited& e) { e.declare("data", {4294967296, 4294967296}, {1, 1}); },
       "array \"{}/data\": shape [4294967296, 4294967296] does not fit in memory"},
      {series, [](Edited& e) { e.declare("data", {3, 16}, {4294967296, 4294967296}); },
       "array \"{}/data\": chunk shape [4294967296, 4294967296] does not fit in memory"},
      {Artifact::make(sample_time_frequency()),
       [](Edited& e) { e.declare("power", {1u << 20, 1u << 20, 1u << 20}, {1, 1, 1}); },
       "array \"{}/power\": shape [1048576, 1048576, 1048576] does not fit in memory"},
      {Artifact::make(sample_decomposition()),
       [](Edited& e) { fs::remove_all(e.folder / "channel_centre_frequencies_hz"); },
       "array \"{}/channel_centre_frequencies_hz\" not found"},
      {Artifact::make(sample_instantaneous()),
       [](Edited& e) { e.quorvane([](Json& q) { q["centre_frequencies_hz"] = Json::array({1.0, "nan"}); }); },
       "{}: centre_frequencies_hz: invalid type: string \"nan\", expected f64"},
      {Artifact::make(sample_instantaneous()),
       [](Edited& e) { e.quorvane([](Json& q) { q["centre_frequencies_hz"] = Json::array({1.0, nullptr}); }); },
       "{}: centre_frequencies_hz: invalid type: null, expected f64"},
      {Artifact::make(sample_time_frequency()), [](Edited& e) { e.quorvane([](Json& q) { q["sampling_rate_hz"] = -1; }); },
       "sampling rate must be finite and positive, got -1"},
      {Artifact::make(sample_time_frequency()), [](Edited& e) { e.quorvane([](Json& q) { q["sampling_rate_hz"] = 50; }); },
       "inconsistent result shape: times are not one per sample at i / fs"},
      {fc, [](Edited& e) { e.quorvane([](Json& q) { q["measure"] = "Pearson"; }); }, "{}: unknown measure \"Pearson\""},
      {fc, [](Edited& e) { e.quorvane([](Json& q) { q["centre_frequencies_hz"] = Json::array({1, 2, 3}); }); },
       "inconsistent result shape: 2 components but 3 centre frequencies"},
      {fc, [](Edited& e) { e.quorvane([](Json& q) { q["windows"][1].erase("label"); }); },
       "{}: label: invalid type: null, expected a string"},
      {epochs, [](Edited& e) { fs::remove_all(e.folder / "source"); }, "group \"{}/source\" not found"},
      {epochs,
       [](Edited& e) {
         // Replaces the series source with a group of the events kind, written by the same codec
         // so that only its kind is wrong.
         fs::remove_all(e.folder / "source");
         auto events = Artifact::make(sample_events());
         if (!codec::write(e.store->directory(), e.path + "/source", *events).ok()) throw quorvane_base::Fault("x");
       },
       "{}: epochs cannot hold a events source"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q["params"]["window"]["type"] = "time"; }); },
       "{}: unknown epoch window Some(\"time\")"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q.erase("params"); }); }, "{}: unknown epoch window None"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q["params"]["conditions"] = "go"; }); },
       "{}: conditions: invalid type: string \"go\", expected a sequence"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q["windows"][1]["start"] = 1.5; }); },
       "{}: start: invalid type: floating point `1.5`, expected u64"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q["windows"][0]["start"] = -1; }); },
       "{}: start: invalid value: integer `-1`, expected u64"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q["windows"][0]["end"] = 1000; }); },
       "epoch 0: samples 4..1000 do not fit a source of 16 samples"},
      {epochs, [](Edited& e) { e.quorvane([](Json& q) { q["params"]["lag_s"] = "x"; }); },
       "{}: lag_s: invalid type: string \"x\", expected f64"},
      {channels, [](Edited& e) { e.quorvane([](Json& q) { q["channels"][0]["hemisphere"] = "up"; }); },
       "{}: hemisphere \"up\""},
      {channels, [](Edited& e) { e.quorvane([](Json& q) { q["channels"][2].erase("tags"); }); },
       "{}: tags: invalid type: null, expected a map"},
      {channels, [](Edited& e) { e.quorvane([](Json& q) { q.erase("channels"); }); }, "{}: channels: missing"},
      {channels, [](Edited& e) { e.quorvane([](Json& q) { q["channels"] = Json::object(); }); },
       "{}: channels: missing"},
      {channels, [](Edited& e) { e.quorvane([](Json& q) { q["channels"][1]["name"] = "ch0"; }); },
       "channel \"ch0\" appears more than once"},
      {Artifact::make(sample_events()), [](Edited& e) { e.quorvane([](Json& q) { q["labels"][0] = ""; }); },
       "event 0: label must not be empty"},
  };
  // Each case starts from its own temporary store, so edits never carry over from one case to the
  // next.
  for (const auto& c : cases) {
    // Constructing the fixture writes the unedited artifact; the edit then works on the files
    // only.
    Edited e(c.artifact);
    c.edit(e);
    std::string expected = c.message;
    // Only the first "{}" is replaced; e.g. "{} is not a quorvane artifact" becomes the group path
    // followed by that text.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, e.path);
    EXPECT_EQ(e.error(), expected);
    EXPECT_TRUE(*e.store->contains(kKey));  // a refused group is not absent
  }
}

TEST(Read, WhatTheReaderTolerates) {
  {  // a missing or non-boolean flag reads as false
    // The same group is edited twice in turn: first the flag is removed, then it is set to a
    // string, and both reads give false.
    Edited e(decomposition_aligned());
    e.quorvane([](Json& q) { q.erase("aligned_across_channels"); });
    EXPECT_FALSE(holding<quorvane_decomposition::Decomposition>(e.value()).aligned_across_channels());
    e.quorvane([](Json& q) { q["aligned_across_channels"] = "yes"; });
    EXPECT_FALSE(holding<quorvane_decomposition::Decomposition>(e.value()).aligned_across_channels());
  }
  {  // the per-channel table decides the centre frequencies
    // sample_decomposition's table rows are {1, 2, 4} and all NaN, so the stored list {100, 200}
    // is ignored. The first centre frequency reads 2.0, the second reads NaN, and the stored true
    // flag reads false.
    Edited e(Artifact::make(sample_decomposition()));
    e.quorvane([](Json& q) {
      q["centre_frequencies_hz"] = Json::array({100, 200});
      q["aligned_across_channels"] = true;
    });
    // held keeps the artifact alive while the reference taken from it is in use; the later blocks
    // do the same.
    const auto held = e.value();
    const auto& d = holding<quorvane_decomposition::Decomposition>(held);
    EXPECT_EQ(d.centre_frequencies_hz()[0], 2.0);
    EXPECT_TRUE(std::isnan(d.centre_frequencies_hz()[1]));
    EXPECT_FALSE(d.aligned_across_channels());
  }
  {  // a rate that is no number leaves the map without one; flags above 0.5 are true
    Edited e(Artifact::make(sample_time_frequency()));
    // The rate stored as the string "100" reads as no rate at all rather than as a refusal.
    e.quorvane([](Json& q) { q["sampling_rate_hz"] = "100"; });
    std::vector<double> flags(64, 0.0);
    flags[0] = 0.5;
    flags[1] = 0.51;
    flags[2] = kNaN;
    // Rewrites the 4 × 16 reliable array. In C order its first three elements are (0, 0), (0, 1)
    // and (0, 2), holding 0.5, 0.51 and NaN, which read as 0, 1 and 0.
    e.array("reliable", {4, 16}, flags, {"frequency", "time"});
    const auto held = e.value();
    const auto& map = holding<quorvane_spectral::TimeFrequencyMap>(held);
    EXPECT_FALSE(map.sampling_rate());
    EXPECT_EQ((*map.reliable())(0, 0), 0);
    EXPECT_EQ((*map.reliable())(0, 1), 1);
    EXPECT_EQ((*map.reliable())(0, 2), 0);
  }
  {  // lists of events of different lengths: the shortest counts; order by onset
    Edited e(Artifact::make(sample_events()));
    e.quorvane([](Json& q) {
      // Three onsets but only two durations and two labels: the first two onsets, 0.3 (a) and 0.1
      // (b), are kept, and ordering by onset puts b before a.
      q["onsets_s"] = Json::array({0.3, 0.1, 0.2});
      q["durations_s"] = Json::array({0, 0});
      q["labels"] = Json::array({"a", "b"});
    });
    const auto held = e.value();
    const auto& events = holding<quorvane_epochs::Events>(held);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].label, "b");
    EXPECT_EQ(events[1].label, "a");
  }
  {  // no window entries: no flags either, and the flag array is not opened
    Edited e(Artifact::make(sample_connectivity()));
    // With windows null, the resolvable folder can be deleted and the read still succeeds, which
    // shows the flag array is never opened.
    e.quorvane([](Json& q) { q["windows"] = nullptr; });
    fs::remove_all(e.folder / "resolvable");
    const auto held = e.value();
    const auto& fc = holding<quorvane_connectivity::FunctionalConnectivity>(held);
    EXPECT_FALSE(fc.windows());
    EXPECT_FALSE(fc.resolvable());
    // Then a null centre frequency list reads as none as well.
    e.quorvane([](Json& q) { q["centre_frequencies_hz"] = nullptr; });
    EXPECT_FALSE(holding<quorvane_connectivity::FunctionalConnectivity>(e.value()).centre_frequencies_hz());
  }
  {  // epochs without kept windows or dropped events
    Edited e(Artifact::make(sample_epochs()));
    e.quorvane([](Json& q) {
      q.erase("windows");
      q.erase("dropped");
    });
    const auto held = e.value();
    // With both members removed, the read succeeds with both lists empty.
    const auto& epochs = holding<quorvane_epochs::Epochs>(held);
    EXPECT_EQ(epochs.windows().size(), 0u);
    EXPECT_EQ(epochs.dropped().size(), 0u);
  }
  {  // hemisphere in capitals, null hemisphere, a region that is no text
    Edited e(Artifact::make(sample_channels()));
    // Channel 0's "LH" reads as Left, channel 1's null hemisphere and numeric region read as
    // absent, and the unknown member on channel 2 is ignored.
    e.quorvane([](Json& q) {
      q["channels"][0]["hemisphere"] = "LH";
      q["channels"][1]["hemisphere"] = nullptr;
      q["channels"][1]["region"] = 4;
      q["channels"][2]["extra"] = "ignored";
    });
    const auto held = e.value();
    const auto& table = holding<quorvane_brain::ChannelTable>(held);
    EXPECT_EQ(table[0].hemisphere, quorvane_brain::Hemisphere::Left);
    EXPECT_FALSE(table[1].hemisphere);
    EXPECT_FALSE(table[1].region);
  }
}

TEST(Read, Float32ArrayIsRefusedByTheLibrary) {
  Edited e(Artifact::make(sample_loadings()));
  // Only the data type in the array metadata is changed while its chunks stay as written, and the
  // read is refused by the type check with the array's path in the message.
  const fs::path doc_path = e.folder / "values/zarr.json";
  Json doc = zarr::parse_json(*quorvane_files::read_file(doc_path)).value();
  doc["data_type"] = "float32";
  std::ofstream(doc_path) << doc.dump();
  EXPECT_EQ(e.error(), "array \"" + e.path + "/values\" has data type \"float32\", expected \"float64\"");
}
