/*
 * Keeps pipeline artifacts in a Zarr hierarchy inside one folder, one group per well-formed key
 * under a two-character prefix folder. `open` prepares the folder and the root group once; after
 * that the store holds only the root path and the directory handle. `holds` is the one presence
 * check: `contains` returns its answer and `get` relies on it, so a missing artifact is never
 * read. Both `holds` and `put` check the key's form before any path is built from it.
 */
#include "adapters/store-zarr/zarr_store.hpp"

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

namespace quorvane_store_zarr {

namespace fs = std::filesystem;
using quorvane_base::Err;

bool valid_key_text(std::string_view text) noexcept {
  // Only lowercase digits pass, so a key in uppercase hexadecimal is treated as absent by `holds`
  // and refused by `put`.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// For a key starting "3f", this gives "/3f/3f…" with the whole key as the last part.
std::string group_path(std::string_view key) {
  std::string path = "/";
  path += key.substr(0, 2);
  path += '/';
  path += key;
  return path;
}

StoreResult<std::shared_ptr<ZarrStore>> ZarrStore::open(fs::path root) {
  if (auto ec = quorvane_files::create_folders(root)) return Err{StoreError{ec.message()}};
  auto handle = zarr::DirectoryStore::open(root);
  if (!handle.ok()) return Err{store_error(handle.error())};
  // A folder that already holds a root "zarr.json" is reopened without being rewritten.
  if (!quorvane_files::path_exists(root / "zarr.json")) {
    auto written = zarr::write_group(**handle, "/", zarr::Json::object());
    if (!written.ok()) return Err{store_error(written.error())};
  }
  return std::make_shared<ZarrStore>(std::move(root), std::move(handle).value());
}

bool ZarrStore::holds(const quorvane_pipeline::ArtifactKey& key) const noexcept {
  const std::string& text = key.text();
  // A malformed key answers false before any path is built, so a key holding "/" or ".." never
  // reaches the file system.
  if (!valid_key_text(text)) return false;
  return quorvane_files::path_exists(root_ / text.substr(0, 2) / text / "zarr.json");
}

quorvane_base::Result<bool, StoreError> ZarrStore::contains(const quorvane_pipeline::ArtifactKey& key) const {
  return holds(key);
}

quorvane_base::Result<quorvane_pipeline::ArtifactPtr, StoreError> ZarrStore::get(
    const quorvane_pipeline::ArtifactKey& key) const {
  // An absent artifact is a successful result holding an empty pointer, not an error.
  if (!holds(key)) return quorvane_pipeline::ArtifactPtr{};
  QV_TRY(auto artifact, codec::read(*store_, group_path(key.text())));
  return quorvane_pipeline::ArtifactPtr{std::make_shared<const quorvane_pipeline::Artifact>(std::move(artifact))};
}

quorvane_base::Status<StoreError> ZarrStore::put(const quorvane_pipeline::ArtifactKey& key,
                                                 quorvane_pipeline::ArtifactPtr artifact) {
  if (!valid_key_text(key.text())) {
    return Err{StoreError{quorvane_base::fill("invalid artifact key {:?}", key.text())}};
  }
  return codec::write(*store_, group_path(key.text()), *artifact);
}

}  // namespace quorvane_store_zarr
