// One artifact group of the Zarr store, read through codec::read: its
// metadata documents ("zarr.json" of the group, of its arrays and of an
// epochs source) and its chunk files all come from the input.
//
// Input: a sequence of files, each written as
//   <path relative to the group folder>\n<byte count in decimal>\n<bytes>
// for example "zarr.json\n12\n{...}" or "data/c/0/0\n64\n<64 bytes>"; a
// count beyond the end of the input takes what is left. Paths are plain
// names joined by "/"; anything else is skipped.
//
// A group that reads back must write and read again as the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/store-zarr/codec.hpp"
#include "fuzz_file.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane_store_zarr;

// Arrays up to this many elements are read; larger ones that memory could
// hold are skipped (reading them is correct but slow). Larger ones that it
// cannot hold are read, for the reader to refuse.
constexpr std::size_t kMaxElements = std::size_t{1} << 14;

bool plain_path(std::string_view path) {
  if (path.empty() || path.size() > 200) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || ++parts > 8) return false;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

struct File {
  std::string path;
  std::string_view bytes;
};

std::vector<File> split(std::string_view input) {
  std::vector<File> files;
  while (!input.empty() && files.size() < 32) {
    const std::size_t path_end = input.find('\n');
    if (path_end == std::string_view::npos) break;
    const std::string_view path = input.substr(0, path_end);
    input.remove_prefix(path_end + 1);
    const std::size_t count_end = input.find('\n');
    if (count_end == std::string_view::npos || count_end == 0 || count_end > 9) break;
    std::size_t count = 0;
    for (char c : input.substr(0, count_end)) {
      if (c < '0' || c > '9') return files;
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    input.remove_prefix(count_end + 1);
    const std::string_view bytes = input.substr(0, count);
    input.remove_prefix(bytes.size());
    if (plain_path(path)) files.push_back({std::string(path), bytes});
  }
  return files;
}

// Whether the array at `node` is one to skip (see kMaxElements).
bool large_but_holdable(const zarr::DirectoryStore& store, const std::string& node) {
  auto meta = zarr::open_array(store, node);
  if (!meta.ok()) return false;
  const auto bytes = quorvane_parallel::bytes_in_memory(meta->shape, sizeof(double));
  return bytes && *bytes / sizeof(double) > kMaxElements;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzz::scratch_dir() / "store";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "g", ec);
  const std::vector<File> files = split(fuzz::text(data, size));
  for (const File& file : files) {
    const fs::path target = root / "g" / file.path;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream(target, std::ios::binary | std::ios::trunc)
        .write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  }
  auto store = zarr::DirectoryStore::open(root);
  if (!store.ok()) return 0;
  for (const File& file : files) {
    const std::string_view path = file.path;
    if (path == "zarr.json" || !path.ends_with("/zarr.json")) continue;
    if (large_but_holdable(**store, "/g/" + std::string(path.substr(0, path.size() - 10)))) return 0;
  }

  auto artifact = codec::read(**store, "/g");
  if (!artifact.ok()) {
    (void)artifact.error().display();
    return 0;
  }
  if (!codec::write(**store, "/h", artifact.value()).ok()) return 0;  // the scratch folder may be full
  auto again = codec::read(**store, "/h");
  if (!again.ok() || again->kind() != artifact->kind()) std::abort();
  return 0;
}
