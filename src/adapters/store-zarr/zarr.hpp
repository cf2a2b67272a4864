#pragma once
// A Zarr version 3 hierarchy over a local folder: groups and float64 arrays
// with the regular chunk grid and the bytes codec.
//
// Nodes are addressed by paths such as "/" (the root group) or "/3f/<key>/data".
// Every node's metadata document is the file "zarr.json" in the node's folder;
// chunks of an array lie below it under their chunk keys ("c/0/0" with the
// default encoding). Every file is written through a temporary name and a
// rename (see adapters/files), so a reader never meets a half-written file.
// The layer keeps no state besides the folder and takes no lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/files/files.hpp"
#include "application/pipeline/json_text.hpp"
#include "domain/base/result.hpp"

namespace quorvane_store_zarr::zarr {

// JSON objects keep their members in insertion order.
using Json = quorvane_pipeline::Json;

// A failure of the hierarchy: its text names the file or node concerned.
struct ZarrError {
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using ZResult = quorvane_base::Result<T, ZarrError>;
using ZStatus = quorvane_base::Status<ZarrError>;

// Parses one JSON document (white space only after it); the error is the
// JSON reader's own message.
quorvane_base::Result<Json, std::string> parse_json(std::string_view text);

// The folder holding the hierarchy. Stored files are addressed by keys
// relative to it ("zarr.json", "3f/<key>/data/c/0/0").
class DirectoryStore {
 public:
  // Opens the store on an existing folder.
  static ZResult<std::shared_ptr<const DirectoryStore>> open(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // The content of a stored file, or nothing when there is no such file.
  // `admit` judges the file's size before it is read (quorvane_files::read_file);
  // a refusal is an error naming the file. By default the file's bytes alone
  // must fit in memory.
  ZResult<std::optional<std::string>> get(std::string_view key,
                                          const quorvane_files::SizeCheck& admit = quorvane_files::held_in_memory(1)) const;
  // Stores a file whole (parent folders are created), replacing any earlier one.
  ZStatus set(std::string_view key, std::string_view bytes) const;
  // Whether a file exists under the key (one metadata query).
  bool exists(std::string_view key) const noexcept;

  explicit DirectoryStore(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
};

using StoreHandle = std::shared_ptr<const DirectoryStore>;

// Key of a node's metadata document: "zarr.json" for "/", else the path
// without its leading "/" followed by "/zarr.json".
std::string metadata_key(std::string_view node_path);

// Checks a node path: "/" or "/" followed by names separated by "/", no name
// empty, "." or "..".
ZStatus check_node_path(std::string_view node_path);

// Writes the metadata document of a group.
ZStatus write_group(const DirectoryStore& store, std::string_view node_path, const Json& attributes);

// A group as opened: its attributes (a JSON object).
struct Group {
  Json attributes;
};
ZResult<Group> open_group(const DirectoryStore& store, std::string_view node_path);

enum class Endian { Little, Big };

// The metadata of a float64 array.
struct ArrayMetadata {
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> chunk_shape;
  double fill_value = 0.0;
  Endian endian = Endian::Little;
  // Chunk key encoding: "default" (prefix "c") or "v2", with its separator.
  bool default_encoding = true;
  char separator = '/';
  // One name per axis (an axis may be unnamed), or none at all.
  std::optional<std::vector<std::optional<std::string>>> dimension_names;
  Json attributes = Json::object();
};

// Writes the metadata document of an array.
ZStatus create_array(const DirectoryStore& store, std::string_view node_path, const ArrayMetadata& meta);

// Writes the whole array: `data` holds every element in C order. Edge chunks
// are padded with the fill value.
ZStatus write_array_data(const DirectoryStore& store, std::string_view node_path, const ArrayMetadata& meta,
                         std::span<const double> data);

// Opens an array's metadata; refuses a data type other than float64 and
// codecs other than the bytes codec.
ZResult<ArrayMetadata> open_array(const DirectoryStore& store, std::string_view node_path);

// Reads the whole array in C order; a missing chunk reads as the fill value.
ZResult<std::vector<double>> read_array_data(const DirectoryStore& store, std::string_view node_path,
                                             const ArrayMetadata& meta);

// The chunk key of a chunk grid position.
std::string chunk_key(const ArrayMetadata& meta, std::span<const std::uint64_t> position);

}  // namespace quorvane_store_zarr::zarr
