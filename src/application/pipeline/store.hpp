#pragma once
// The interface of artifact stores, used by several threads at once.
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/error.hpp"
#include "application/pipeline/key.hpp"
#include "domain/base/result.hpp"

namespace quorvane_pipeline {

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;
  // The artifact stored under `key`, or null.
  virtual quorvane_base::Result<ArtifactPtr, StoreError> get(const ArtifactKey& key) const = 0;
  // Stores the artifact under `key`, replacing an earlier entry.
  virtual quorvane_base::Status<StoreError> put(const ArtifactKey& key, ArtifactPtr artifact) = 0;
  virtual quorvane_base::Result<bool, StoreError> contains(const ArtifactKey& key) const = 0;
};

}  // namespace quorvane_pipeline
