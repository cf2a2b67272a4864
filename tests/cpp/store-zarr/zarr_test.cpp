// The Zarr version 3 layer: metadata documents, chunk files, round trips.
#include "adapters/store-zarr/zarr.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "../files/temp_folder.hpp"
#include "adapters/files/files.hpp"

namespace fs = std::filesystem;
using namespace quorvane_store_zarr::zarr;
using quorvane_test::TempFolder;

namespace {

// Leaves every other metadata member at its default. The metadata test below shows these defaults
// come out as float64 data, fill value 0.0, a single little-endian bytes codec and the default key
// encoding with a "/" separator.
ArrayMetadata float_array(std::vector<std::uint64_t> shape, std::vector<std::uint64_t> chunks) {
  ArrayMetadata meta;
  meta.shape = std::move(shape);
  meta.chunk_shape = std::move(chunks);
  return meta;
}

// Each element is 0.5 * i - 3, so n = 4 gives -3, -2.5, -2, -1.5. Every element differs, so a
// value read back into the wrong place fails the round-trip comparison.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5 * static_cast<double>(i) - 3.0;
  return v;
}

// A read or parse failure is recorded as a non-fatal test failure. The helper then falls back to
// parsing "null" or returning a default Json, so the caller's later checks still run and report
// their own mismatches.
Json read_doc(const fs::path& file) {
  auto text = quorvane_files::read_file(file);
  EXPECT_TRUE(text.ok());
  auto doc = parse_json(text.ok() ? *text : std::string("null"));
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? *doc : Json();
}

// Creates the parent folders first, so a test can place a file at a nested key such as
// "g/zarr.json" that the store has never created.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

// Each bad input must fail with a message that contains " at line ". The inputs are an empty text,
// an unclosed object, trailing text after a complete document, a trailing comma, and a string
// holding byte 0xFF, which is not valid UTF-8.
TEST(ParseJson, AcceptsOneDocumentAndReportsErrors) {
  auto ok = parse_json(" {\"a\": [1, 2.5, null]} \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"][1], 2.5);
  const char* bad[] = {"", "{", "{} x", "[1,]", "\"\xFF\""};
  for (const char* text : bad) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Members keep the order they were written in. Sorting would move "a" and "b" ahead of "kind".
TEST(ParseJson, KeepsMemberOrder) {
  auto doc = parse_json(R"({"kind": "x", "b": 1, "a": 2})");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "b", "a"}));
}

// A good path is "/" alone, or "/" followed by non-empty segments with no "." or "..".
// metadata_key drops the leading slash and appends "zarr.json", so the root maps to the bare
// "zarr.json".
TEST(NodePath, Checks) {
  for (const char* good : {"/", "/a", "/3f/abc/data", "/a.b/c_d"}) EXPECT_TRUE(check_node_path(good).ok()) << good;
  for (const char* bad : {"", "a", "//", "/a/", "/a//b", "/../x", "/a/./b"}) {
    auto status = check_node_path(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().display().rfind("invalid node path", 0), 0u);
  }
  EXPECT_EQ(metadata_key("/"), "zarr.json");
  EXPECT_EQ(metadata_key("/3f/k/data"), "3f/k/data/zarr.json");
}

// The attributes are deliberately written out of alphabetical order ("b" before "a") and compared
// through dump(), so any reordering between write, file and read fails the test.
TEST(Group, WritesStandardDocumentAndReadsAttributes) {
  TempFolder tmp;
  auto store = DirectoryStore::open(tmp.path());
  ASSERT_TRUE(store.ok());
  Json attrs = {{"quorvane", {{"kind", "events"}, {"b", 1}, {"a", nullptr}}}};
  ASSERT_TRUE(write_group(**store, "/ab/key", attrs).ok());
  Json doc = read_doc(tmp / "ab/key/zarr.json");
  EXPECT_EQ(doc["zarr_format"], 3);
  EXPECT_EQ(doc["node_type"], "group");
  EXPECT_EQ(doc["attributes"].dump(), attrs.dump());  // member order kept
  EXPECT_FALSE(fs::exists(tmp / "ab/zarr.json"));     // no document for the level between
  auto group = open_group(**store, "/ab/key");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->attributes.dump(), attrs.dump());
}

// Each case wipes the node folder first, so a document from one case never leaks into the next.
// For the unparsable document the expected prefix is empty, and rfind("", 0) is 0, so only the
// failure itself is checked, not its wording.
TEST(Group, OpenFailures) {
  TempFolder tmp;
  auto store = *DirectoryStore::open(tmp.path());
  const struct {
    const char* doc;  // nullptr: no document at all
    const char* message_start;
  } cases[] = {
      {nullptr, "group \"/g\" not found"},
      {"{not json", ""},
      {R"({"zarr_format": 2, "node_type": "group"})", "node \"/g\" is not a Zarr version 3 node"},
      {R"({"zarr_format": 3, "node_type": "array"})", "node \"/g\" is not a group"},
      {R"({"zarr_format": 3, "node_type": "group", "attributes": []})", "group \"/g\": attributes are not an object"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "g");
    if (c.doc) write_text(tmp / "g/zarr.json", c.doc);
    auto group = open_group(*store, "/g");
    ASSERT_FALSE(group.ok()) << c.message_start;
    EXPECT_EQ(group.error().message.rfind(c.message_start, 0), 0u) << group.error().message;
  }
  // A document without attributes is a group without attributes.
  write_text(tmp / "g/zarr.json", R"({"zarr_format": 3, "node_type": "group"})");
  auto plain = open_group(*store, "/g");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->attributes.empty());
}

// Checks the standard Zarr version 3 members one by one. fill_value must be a float, not merely
// equal to 0, so it stays a float64 fill when the document is read back.
TEST(Array, MetadataDocumentHasTheStandardMembers) {
  TempFolder tmp;
  auto store = *DirectoryStore::open(tmp.path());
  auto meta = float_array({3, 5}, {2, 5});
  meta.dimension_names = std::vector<std::optional<std::string>>{"channel", "time"};
  ASSERT_TRUE(create_array(*store, "/a/data", meta).ok());
  Json doc = read_doc(tmp / "a/data/zarr.json");
  EXPECT_EQ(doc["zarr_format"], 3);
  EXPECT_EQ(doc["node_type"], "array");
  EXPECT_EQ(doc["shape"], Json::array({3, 5}));
  EXPECT_EQ(doc["data_type"], "float64");
  EXPECT_EQ(doc["chunk_grid"]["name"], "regular");
  EXPECT_EQ(doc["chunk_grid"]["configuration"]["chunk_shape"], Json::array({2, 5}));
  EXPECT_EQ(doc["chunk_key_encoding"]["name"], "default");
  EXPECT_EQ(doc["chunk_key_encoding"]["configuration"]["separator"], "/");
  EXPECT_TRUE(doc["fill_value"].is_number_float());
  EXPECT_EQ(doc["fill_value"], 0.0);
  ASSERT_EQ(doc["codecs"].size(), 1u);
  EXPECT_EQ(doc["codecs"][0]["name"], "bytes");
  EXPECT_EQ(doc["codecs"][0]["configuration"]["endian"], "little");
  EXPECT_EQ(doc["dimension_names"], Json::array({"channel", "time"}));
}

// The expected file count is the product of ceil(shape / chunk) over all axes. For shape {5, 4}
// with chunks {2, 3}, that is 3 * 2 = 6. Any axis of length 0 means no chunk files at all, and the
// read-back is an empty vector.
TEST(Array, RoundTripsWithEdgeChunksAndEmptyAxes) {
  const struct {
    std::vector<std::uint64_t> shape, chunks;
    std::size_t files;
  } cases[] = {
      {{7}, {3}, 3},
      {{5, 4}, {2, 4}, 3},
      {{5, 4}, {2, 3}, 6},
      {{2, 3, 4}, {1, 3, 4}, 2},
      {{0, 4}, {1, 4}, 0},
      {{3, 0, 2}, {3, 1, 2}, 0},
      {{2, 2, 2, 2}, {1, 2, 2, 2}, 2},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    auto store = *DirectoryStore::open(tmp.path());
    auto meta = float_array(c.shape, c.chunks);
    std::size_t n = 1;
    for (auto s : c.shape) n *= s;
    auto data = ramp(n);
    ASSERT_TRUE(create_array(*store, "/x", meta).ok());
    ASSERT_TRUE(write_array_data(*store, "/x", meta, data).ok());
    std::size_t chunk_files = 0;
    // With nothing written the "c" folder may not exist, so it is only walked when present. The
    // walk is recursive because the "/" separator turns each chunk coordinate into a folder level.
    if (fs::exists(tmp / "x/c")) {
      for (const auto& e : fs::recursive_directory_iterator(tmp / "x/c")) chunk_files += e.is_regular_file();
    }
    EXPECT_EQ(chunk_files, c.files);
    auto opened = open_array(*store, "/x");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->shape, c.shape);
    EXPECT_EQ(opened->chunk_shape, c.chunks);
    auto back = read_array_data(*store, "/x", *opened);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
  }
}

// Shape {3, 2} with chunks {2, 2} puts row 2 alone in chunk (1, 0). That chunk still holds four
// float64 values, 32 bytes. Its first 16 bytes are 5 and 6, and the last 16 are the fill 0.0,
// whose float64 bytes are all zero.
TEST(Array, ChunkFilesAreLittleEndianFloat64PaddedWithFill) {
  TempFolder tmp;
  auto store = *DirectoryStore::open(tmp.path());
  auto meta = float_array({3, 2}, {2, 2});
  std::vector<double> data = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(create_array(*store, "/x", meta).ok());
  ASSERT_TRUE(write_array_data(*store, "/x", meta, data).ok());
  auto second = quorvane_files::read_file(tmp / "x/c/1/0");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 32u);  // an edge chunk is stored whole
  const unsigned char expected_first[8] = {0, 0, 0, 0, 0, 0, 0x14, 0x40};  // 5.0
  EXPECT_EQ(std::memcmp(second->data(), expected_first, 8), 0);
  for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ((*second)[i], '\0');
}

// The metadata is written by hand, with v2 key encoding, big-endian data and a "NaN" fill string.
// Under v2 encoding the key has no "c/" prefix, so chunk 0 lives at "b/0". Only chunk 0 exists, so
// elements 2 and 3 come from the missing chunk 1 and read as NaN.
TEST(Array, ReadsBigEndianAndV2KeysAndMissingChunksAsFill) {
  TempFolder tmp;
  auto store = *DirectoryStore::open(tmp.path());
  write_text(tmp / "b/zarr.json", R"({"zarr_format": 3, "node_type": "array", "shape": [4],
    "data_type": "float64", "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [2]}},
    "chunk_key_encoding": {"name": "v2"}, "fill_value": "NaN",
    "codecs": [{"name": "bytes", "configuration": {"endian": "big"}}]})");
  const unsigned char big[16] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0};  // 1.0, -2.0
  write_text(tmp / "b/0", std::string(reinterpret_cast<const char*>(big), 16));
  auto meta = open_array(*store, "/b");
  ASSERT_TRUE(meta.ok()) << meta.error().message;
  EXPECT_EQ(chunk_key(*meta, std::vector<std::uint64_t>{1}), "1");
  auto data = read_array_data(*store, "/b", *meta);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ((*data)[0], 1.0);
  EXPECT_EQ((*data)[1], -2.0);
  EXPECT_TRUE(std::isnan((*data)[2]) && std::isnan((*data)[3]));
}

// Every case shares this head and appends its own data_type and codecs. Each failure is therefore
// caused by those two members only.
TEST(Array, RefusesWhatItCannotDecode) {
  const std::string head = R"({"zarr_format": 3, "node_type": "array", "shape": [2],
    "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [2]}},
    "chunk_key_encoding": {"name": "default"}, "fill_value": 0, )";
  const struct {
    std::string rest;
    const char* message_part;
  } cases[] = {
      {R"("data_type": "float32", "codecs": [{"name": "bytes"}]})", "has data type \"float32\", expected \"float64\""},
      {R"("data_type": "float64", "codecs": [{"name": "bytes"}, {"name": "gzip"}]})", "only the bytes codec"},
      {R"("data_type": "float64", "codecs": [{"name": "zstd"}]})", "unsupported codec \"zstd\""},
      {R"("data_type": "float64", "codecs": [{"name": "bytes", "configuration": {"endian": "middle"}}]})", "byte order"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    auto store = *DirectoryStore::open(tmp.path());
    write_text(tmp / "x/zarr.json", head + c.rest);
    auto meta = open_array(*store, "/x");
    ASSERT_FALSE(meta.ok()) << c.message_part;
    EXPECT_NE(meta.error().message.find(c.message_part), std::string::npos) << meta.error().message;
  }
  TempFolder tmp;
  auto store = *DirectoryStore::open(tmp.path());
  auto missing = open_array(*store, "/nothing");
  ASSERT_FALSE(missing.ok());
  // A missing array is reported with an exact message, unlike the substring checks above.
  EXPECT_EQ(missing.error().message, "array \"/nothing\" not found");
}

// The chunk holds the 5 bytes of "short", while four float64 values need 32. The key in the
// message is relative to the store root, with no leading slash.
TEST(Array, DamagedChunkIsAnError) {
  TempFolder tmp;
  auto store = *DirectoryStore::open(tmp.path());
  auto meta = float_array({4}, {4});
  ASSERT_TRUE(create_array(*store, "/x", meta).ok());
  write_text(tmp / "x/c/0", "short");
  auto data = read_array_data(*store, "/x", meta);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().message, "chunk \"x/c/0\" of array \"/x\" has 5 bytes, expected 32");
}

// Creating "file/sub" fails because "file" is a regular file. The error message starts with the
// folder that could not be made, followed by ": ". A lookup below that regular file counts as
// absent, returned as ok with an empty optional.
TEST(DirectoryStore, OpenRefusesWhatIsNoFolderAndReportsWriteFailures) {
  TempFolder tmp;
  EXPECT_FALSE(DirectoryStore::open(tmp / "absent").ok());
  std::ofstream(tmp / "file") << "x";
  auto store = *DirectoryStore::open(tmp.path());
  auto status = store->set("file/sub/zarr.json", "{}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind(quorvane_files::path_text(tmp / "file/sub") + ": ", 0), 0u);
  EXPECT_FALSE(store->exists("file/sub/zarr.json"));
  auto absent = store->get("file/sub/zarr.json");  // below a regular file: absent, not an error
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

// truncate grows the empty file to the given size without writing data. The message must give the
// full size, which it can only know from the file's size before any read. 31 is one byte short of
// the expected 32.
TEST(Array, ChunkOfAnotherSizeIsRefusedBeforeItIsRead) {
  // Sparse chunks: 8 GB and 100 GB take no room on disk, but reading either
  // whole would take that much memory.
  for (const long long size : {8ll << 30, 100ll << 30, 31ll}) {
    TempFolder tmp;
    auto store = *DirectoryStore::open(tmp.path());
    auto meta = float_array({4}, {4});
    ASSERT_TRUE(create_array(*store, "/x", meta).ok());
    write_text(tmp / "x/c/0", "");
    ASSERT_EQ(::truncate((tmp / "x/c/0").c_str(), size), 0);
    auto data = read_array_data(*store, "/x", meta);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message,
              "chunk \"x/c/0\" of array \"/x\" has " + std::to_string(size) + " bytes, expected 32");
  }
}
