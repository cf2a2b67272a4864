#pragma once
// The artifact store that lives in the process: a table from key to shared
// artifact behind one mutex. Puts and gets exchange handles, never copies.
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "application/pipeline/store.hpp"

namespace quorvane_store_memory {

class MemoryStore final : public quorvane_pipeline::ArtifactStore {
 public:
  MemoryStore() = default;

  // Number of entries; 0 once the lock is poisoned.
  std::size_t len() const;

  quorvane_base::Result<quorvane_pipeline::ArtifactPtr, quorvane_pipeline::StoreError> get(
      const quorvane_pipeline::ArtifactKey& key) const override;
  quorvane_base::Status<quorvane_pipeline::StoreError> put(const quorvane_pipeline::ArtifactKey& key,
                                                           quorvane_pipeline::ArtifactPtr artifact) override;
  quorvane_base::Result<bool, quorvane_pipeline::StoreError> contains(
      const quorvane_pipeline::ArtifactKey& key) const override;

 private:
  using Table = std::unordered_map<quorvane_pipeline::ArtifactKey, quorvane_pipeline::ArtifactPtr>;

  // Runs `f` on the table under the lock; a holder that leaves by an
  // exception poisons the store for the rest of its life.
  template <class F>
  auto with_table(F&& f) const -> quorvane_base::Result<decltype(f(std::declval<Table&>())),
                                                         quorvane_pipeline::StoreError>;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable Table table_;
};

}  // namespace quorvane_store_memory
