// The on-disk store: folder, keys, what counts as stored, round trips of
// every kind, the written layout and the reader's refusals.
#include "adapters/store-zarr/zarr_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../files/temp_folder.hpp"
#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"
#include "same_content.hpp"
#include "sample_artifacts.hpp"

namespace fs = std::filesystem;
using namespace quorvane_store_zarr;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactKey;
using quorvane_test::TempFolder;
using zarr::Json;

namespace {

// Distinct keys made from the bytes of a text; their own text is the folder name that group_folder
// uses.
ArtifactKey key_of(int n) { return ArtifactKey::from_bytes("artifact " + std::to_string(n)); }

std::shared_ptr<ZarrStore> open_store(const fs::path& root) {
  auto store = ZarrStore::open(root);
  if (!store.ok()) throw quorvane_base::Fault(store.error().display());
  return store.value();
}

// Returns a null Json when the file is missing or does not parse, so a layout check then fails on
// comparison instead of throwing.
Json read_doc(const fs::path& file) {
  auto text = quorvane_files::read_file(file);
  if (!text.ok()) return Json();
  auto doc = zarr::parse_json(*text);
  return doc.ok() ? *doc : Json();
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The folder of a stored group: the root, then the first two characters of the key text, then the
// full key text.
fs::path group_folder(const fs::path& root, const ArtifactKey& key) {
  return root / key.text().substr(0, 2) / key.text();
}

}  // namespace

TEST(ZarrStore, EveryKindRoundTrips) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const auto artifacts = quorvane_test::sample_artifacts();
  // Each kind is written under its own key and must then be stored, have its group document and
  // read back with no content difference.
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const ArtifactKey key = key_of(static_cast<int>(i));
    ASSERT_TRUE(store->put(key, artifacts[i]).ok()) << i;
    EXPECT_TRUE(*store->contains(key));
    EXPECT_TRUE(fs::exists(group_folder(tmp / "store", key) / "zarr.json"));
    auto back = store->get(key);
    ASSERT_TRUE(back.ok()) << back.error().display();
    ASSERT_TRUE(*back);
    EXPECT_EQ(quorvane_test::content_difference(*artifacts[i], **back), "")
        << quorvane_pipeline::kind_name(artifacts[i]->kind());
  }
}

TEST(ZarrStore, OpenCreatesFolderAndRootDocumentOnce) {
  TempFolder tmp;
  const fs::path root = tmp / "a/b/store";
  // The parent folders a and b are created as well.
  open_store(root);
  Json doc = read_doc(root / "zarr.json");
  EXPECT_EQ(doc["node_type"], "group");
  EXPECT_EQ(doc["zarr_format"], 3);
  EXPECT_TRUE(doc["attributes"].empty());
  const auto before = fs::last_write_time(root / "zarr.json");
  // The root document is overwritten with text that is not JSON; reopening must neither refuse it
  // nor rewrite it, as its time stamp and text show.
  write_text(root / "zarr.json", "damaged");  // only its presence is tested
  const auto damaged = fs::last_write_time(root / "zarr.json");
  auto again = ZarrStore::open(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fs::last_write_time(root / "zarr.json"), damaged);
  EXPECT_EQ(*quorvane_files::read_file(root / "zarr.json"), "damaged");
  (void)before;
}

TEST(ZarrStore, OpenKeepsArtifactsOfAFolderWithoutRootDocument) {
  TempFolder tmp;
  const fs::path root = tmp / "store";
  auto store = open_store(root);
  ASSERT_TRUE(store->put(key_of(1), Artifact::make(quorvane_test::sample_events())).ok());
  // Removing the root document does not lose the stored groups, and reopening writes it again.
  fs::remove(root / "zarr.json");
  auto reopened = open_store(root);
  EXPECT_TRUE(fs::exists(root / "zarr.json"));
  EXPECT_TRUE(*reopened->contains(key_of(1)));
}

TEST(ZarrStore, OpenBelowARegularFileFails) {
  TempFolder tmp;
  write_text(tmp / "file", "x");
  // A regular file where a parent folder must go makes open fail with the system's not-a-directory
  // message under the store prefix.
  auto store = ZarrStore::open(tmp / "file/store");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().display().rfind("artifact store failed: ", 0), 0u);
  EXPECT_EQ(store.error().message, std::make_error_code(std::errc::not_a_directory).message());
}

TEST(ZarrStore, AbsentAndUnfinishedGroupsReadAsAbsent) {
  TempFolder tmp;
  auto store = open_store(tmp.path());
  EXPECT_FALSE(*store->contains(key_of(1)));
  auto absent = store->get(key_of(1));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  // A write stopped before its "zarr.json": arrays without the group document.
  const auto series = Artifact::make(quorvane_test::sample_series());
  ASSERT_TRUE(store->put(key_of(2), series).ok());
  // The group document is what marks a group as stored: without it the arrays are ignored, and a
  // new put completes the group.
  fs::remove(group_folder(tmp.path(), key_of(2)) / "zarr.json");
  EXPECT_FALSE(*store->contains(key_of(2)));
  EXPECT_FALSE(*store->get(key_of(2)));
  ASSERT_TRUE(store->put(key_of(2), series).ok());
  EXPECT_TRUE(*store->contains(key_of(2)));
}

TEST(ZarrStore, PutAgainChangesNothingVisibleAndKeepsExtraFiles) {
  TempFolder tmp;
  auto store = open_store(tmp.path());
  const auto series = Artifact::make(quorvane_test::sample_series());
  ASSERT_TRUE(store->put(key_of(3), series).ok());
  // A second put of the same artifact leaves in place a file that the writer does not know.
  write_text(group_folder(tmp.path(), key_of(3)) / "extra.txt", "left by an earlier writer");
  ASSERT_TRUE(store->put(key_of(3), series).ok());
  EXPECT_TRUE(fs::exists(group_folder(tmp.path(), key_of(3)) / "extra.txt"));
  EXPECT_EQ(quorvane_test::content_difference(*series, **store->get(key_of(3))), "");
}

TEST(ZarrStore, KeysThatAreNotContentAddressesNeverBecomePaths) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  // A valid group document outside the store, which "../outside" would reach if it became a path.
  write_text(tmp / "outside/zarr.json", R"({"zarr_format": 3, "node_type": "group"})");
  const std::string upper(64, 'A');
  // Upper-case text, lengths of 63 and 65, a slash, dot segments and the empty text are all
  // refused. Reads report such keys absent, while put fails naming the key in its debug form.
  for (std::string text : {std::string("../outside"), std::string(".."), std::string(""), upper,
                           std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "/x"}) {
    const auto key = ArtifactKey::from_text(text);
    EXPECT_FALSE(*store->contains(key)) << text;
    auto got = store->get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
    auto put = store->put(key, Artifact::make(quorvane_test::sample_events()));
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message, "invalid artifact key " + quorvane_base::debug_text(text));
  }
  // The refused puts created nothing in the store folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "store"), fs::directory_iterator()), 1);  // zarr.json only
}

TEST(ZarrStore, ConcurrentPutsAndGetsOfOneKey) {
  TempFolder tmp;
  auto store = open_store(tmp.path());
  const auto artifact = Artifact::make(quorvane_test::sample_decomposition());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Eight threads write and read the same key five times each. An absent read is accepted, but
    // an error or a read that differs from the artifact counts as a failure.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!store->put(key_of(9), artifact).ok()) ++failures;
        auto got = store->get(key_of(9));
        if (!got.ok()) ++failures;
        else if (*got && !quorvane_test::content_difference(*artifact, **got).empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // After all threads finish, the key holds the artifact.
  EXPECT_EQ(quorvane_test::content_difference(*artifact, **store->get(key_of(9))), "");
}

TEST(ZarrStore, FailedSecondArrayLeavesFirstAndNoGroupDocument) {
  TempFolder tmp;
  auto store = open_store(tmp.path());
  const fs::path group = group_folder(tmp.path(), key_of(4));
  // A regular file takes the place of the second array's folder, so writing frequency_hz fails
  // after amplitude is complete. The group document is written after the arrays, so it never
  // appears and the key stays unstored.
  write_text(group / "frequency_hz", "a file where the second array's folder goes");
  auto put = store->put(key_of(4), Artifact::make(quorvane_test::sample_instantaneous()));
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(fs::exists(group / "amplitude/zarr.json"));
  EXPECT_FALSE(fs::exists(group / "zarr.json"));
  EXPECT_FALSE(*store->contains(key_of(4)));
}

TEST(Codec, ChunkShapes) {
  const struct {
    std::vector<std::uint64_t> shape, chunks;
  } cases[] = {
      {{64, 10000}, {52, 10000}},      {{10, 262144}, {2, 262144}}, {{10, 64, 100000}, {1, 64, 100000}},
      {{0, 64, 1000}, {1, 64, 1000}},  {{3, 0, 500}, {3, 1, 500}},  {{1000000}, {524288}},
      {{3, 16}, {3, 16}},              {{0}, {1}},
  };
  // In these cases the first extent is cut until the chunk holds at most 524288 elements, but
  // never below 1. E.g. 64 rows of 10000 become 52, since 52 × 10000 = 520000 and 53 would exceed
  // the limit, while {10, 64, 100000} keeps 6400000. A zero extent becomes 1.
  for (const auto& c : cases) EXPECT_EQ(codec::chunk_shape(c.shape), c.chunks);
}

TEST(Codec, LayoutOfEveryKind) {
  TempFolder tmp;
  auto store = open_store(tmp.path());
  const auto artifacts = quorvane_test::sample_artifacts();
  // The indices follow sample_artifacts: 0 series, 1 decomposition, 2 time-frequency, 3 events, 4
  // epochs, 5 instantaneous, 6 loadings, 7 connectivity, 8 channels.
  for (std::size_t i = 0; i < artifacts.size(); ++i) ASSERT_TRUE(store->put(key_of(static_cast<int>(i)), artifacts[i]).ok());
  const auto attrs = [&](int i) { return read_doc(group_folder(tmp.path(), key_of(i)) / "zarr.json")["attributes"]; };
  const auto array = [&](int i, const std::string& name) {
    return read_doc(group_folder(tmp.path(), key_of(i)) / name / "zarr.json");
  };
  for (int i = 0; i < 9; ++i) {
    Json a = attrs(i);
    // Every group's attributes hold the single member quorvane, whose first member is the kind
    // name.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a["quorvane"].begin().key(), "kind");
    EXPECT_EQ(a["quorvane"]["kind"], std::string(quorvane_pipeline::kind_name(artifacts[static_cast<std::size_t>(i)]->kind())));
  }
  EXPECT_EQ(array(0, "data")["dimension_names"], Json::array({"channel", "time"}));
  EXPECT_EQ(array(1, "modes")["dimension_names"], Json::array({"mode", "channel", "time"}));
  EXPECT_EQ(array(1, "channel_centre_frequencies_hz")["dimension_names"], Json::array({"mode", "channel"}));
  EXPECT_EQ(array(2, "reliable")["dimension_names"], Json::array({"frequency", "time"}));
  EXPECT_EQ(array(7, "values")["dimension_names"], Json::array({"window", "component", "channel", "channel"}));
  EXPECT_EQ(array(7, "resolvable")["shape"], Json::array({2, 2}));
  // Reals that are not finite inside number lists are stored as strings.
  EXPECT_EQ(attrs(1)["quorvane"]["centre_frequencies_hz"], Json::array({2.0, "NaN"}));
  EXPECT_EQ(attrs(5)["quorvane"]["centre_frequencies_hz"], Json::array({"NaN", "Infinity"}));
  EXPECT_EQ(attrs(7)["quorvane"]["centre_frequencies_hz"], Json::array({0.5, "-Infinity"}));
  // Epochs: member order, the source group.
  Json epochs = attrs(4)["quorvane"];
  std::vector<std::string> keys;
  for (auto it = epochs.begin(); it != epochs.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "params", "windows", "dropped"}));
  // The dumps compare member order as well as values.
  EXPECT_EQ(epochs["params"].dump(), R"({"lag_s":0.01,"window":{"type":"fixed","tmin_s":-0.02,"tmax_s":0.03},"conditions":["go"],"min_cycles":1.5})");
  EXPECT_EQ(epochs["windows"][0].dump(), R"({"label":"go","event_onset_s":0.05,"start":4,"end":9})");
  // The epochs source is stored as a child group named source, with its own kind.
  EXPECT_EQ(read_doc(group_folder(tmp.path(), key_of(4)) / "source/zarr.json")["attributes"]["quorvane"]["kind"], "series");
  // ch2's tags come out sorted as a then z, although they were added as z then a; a missing region
  // or hemisphere is written as null.
  EXPECT_EQ(attrs(8)["quorvane"]["channels"].dump(),
            R"([{"name":"ch0","region":null,"hemisphere":null,"tags":{}},)"
            R"({"name":"ch1","region":"V1","hemisphere":"left","tags":{"net":"vis"}},)"
            R"({"name":"ch2","region":null,"hemisphere":"right","tags":{"a":"2","z":"1"}}])");
}

TEST(Codec, OptionalPartsAreWrittenAsNullOrLeftOut) {
  TempFolder tmp;
  auto store = open_store(tmp.path());
  using namespace quorvane_test;
  // Each artifact here leaves out an optional part and must still round trip before its attributes
  // are checked.
  auto decomposition = take(quorvane_decomposition::Decomposition::create(ramp<3>({1, 2, 4}, 0), {3.0}, {"a", "b"}, true, 10));
  auto map = take(quorvane_spectral::TimeFrequencyMap::create(ramp<3>({1, 2, 3}, 0), {1, 2}, {0, 5, 9}, {"a"}));
  auto fc = take(quorvane_connectivity::FunctionalConnectivity::create(ramp<4>({1, 1, 2, 2}, 0),
                                                                       quorvane_connectivity::Measure::Pearson, {"a", "b"}));
  auto events = take(quorvane_epochs::Events::create({}));
  quorvane_epochs::EpochParams params;
  auto epochs = take(quorvane_epochs::Epochs::from_parts(quorvane_epochs::EpochSource(sample_series()), {}, {}, params));
  const std::vector<quorvane_pipeline::ArtifactPtr> artifacts = {Artifact::make(decomposition), Artifact::make(map),
                                                                 Artifact::make(fc), Artifact::make(events),
                                                                 Artifact::make(epochs)};
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    ASSERT_TRUE(store->put(key_of(static_cast<int>(i)), artifacts[i]).ok());
    auto back = store->get(key_of(static_cast<int>(i)));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(content_difference(*artifacts[i], **back), "") << i;
  }
  const auto attrs = [&](int i) {
    return read_doc(group_folder(tmp.path(), key_of(i)) / "zarr.json")["attributes"]["quorvane"];
  };
  // Absence is written explicitly: as a false has_ flag with no array folder, or as null for
  // optional lists and rates.
  EXPECT_EQ(attrs(0)["has_channel_centre_frequencies"], false);
  EXPECT_FALSE(fs::exists(group_folder(tmp.path(), key_of(0)) / "channel_centre_frequencies_hz"));
  EXPECT_TRUE(attrs(1)["sampling_rate_hz"].is_null());
  EXPECT_EQ(attrs(1)["has_reliable_mask"], false);
  EXPECT_FALSE(fs::exists(group_folder(tmp.path(), key_of(1)) / "reliable"));
  EXPECT_TRUE(attrs(2)["windows"].is_null());
  EXPECT_TRUE(attrs(2)["centre_frequencies_hz"].is_null());
  EXPECT_EQ(attrs(2)["has_resolvable"], false);
  // Empty events are stored as three empty lists.
  EXPECT_EQ(attrs(3).dump(), R"({"kind":"events","onsets_s":[],"durations_s":[],"labels":[]})");
  // Default epoch parameters write a window of type duration with no bounds, and null conditions.
  EXPECT_EQ(attrs(4)["params"]["window"].dump(), R"({"type":"duration"})");
  EXPECT_TRUE(attrs(4)["params"]["conditions"].is_null());
  EXPECT_EQ(attrs(4)["windows"], Json::array());
}
