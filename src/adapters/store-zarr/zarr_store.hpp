#pragma once
// The on-disk artifact store: a Zarr version 3 hierarchy in one folder, one
// group per artifact at "/<first two characters of the key>/<key>".
//
// An artifact counts as stored once its group's "zarr.json" exists; the codec
// writes that document last, so an interrupted write reads as absent and is
// written again by the next put. The store keeps no state besides its folder
// and takes no lock: writers of one key write the same content, and every
// file is replaced through a rename, so readers only ever see whole files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/store-zarr/codec.hpp"
#include "adapters/store-zarr/zarr.hpp"
#include "application/pipeline/key.hpp"
#include "application/pipeline/store.hpp"

namespace quorvane_store_zarr {

// Whether `text` is a well-formed key: 64 lowercase hexadecimal digits.
// Keys read from files are checked with it before they become paths.
bool valid_key_text(std::string_view text) noexcept;

// The node path of a key's group: "/" + its first two characters + "/" + key.
std::string group_path(std::string_view key);

class ZarrStore final : public quorvane_pipeline::ArtifactStore {
 public:
  // Creates the folder with its parents, opens the hierarchy on it and writes
  // the root group's "zarr.json" when there is none.
  static StoreResult<std::shared_ptr<ZarrStore>> open(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }
  const zarr::DirectoryStore& directory() const noexcept { return *store_; }

  // The artifact under `key`, or null when it is not stored (a key that is
  // not well-formed is never stored).
  quorvane_base::Result<quorvane_pipeline::ArtifactPtr, StoreError> get(
      const quorvane_pipeline::ArtifactKey& key) const override;
  // Writes the artifact's group; a key that is not well-formed is refused.
  quorvane_base::Status<StoreError> put(const quorvane_pipeline::ArtifactKey& key,
                                        quorvane_pipeline::ArtifactPtr artifact) override;
  // One metadata query of the group's "zarr.json"; never fails.
  quorvane_base::Result<bool, StoreError> contains(const quorvane_pipeline::ArtifactKey& key) const override;

  // The same answer as `contains`, as a plain flag.
  bool holds(const quorvane_pipeline::ArtifactKey& key) const noexcept;

  ZarrStore(std::filesystem::path root, zarr::StoreHandle store) : root_(std::move(root)), store_(std::move(store)) {}

 private:
  std::filesystem::path root_;
  zarr::StoreHandle store_;
};

}  // namespace quorvane_store_zarr
