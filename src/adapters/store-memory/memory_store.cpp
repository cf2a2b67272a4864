/*
 * Implements the in-process artifact store, where every public call runs through with_table.
 * with_table takes the mutex, refuses work once the store is poisoned, and runs a lambda on the
 * table. A lambda that throws leaves the store poisoned. From then on, get, put and contains
 * return a StoreError instead of touching a table that may be half-updated.
 */
#include "adapters/store-memory/memory_store.hpp"

#include <exception>

namespace quorvane_store_memory {

using quorvane_pipeline::ArtifactKey;
using quorvane_pipeline::ArtifactPtr;
using quorvane_pipeline::StoreError;

namespace {

// Marks the lock poisoned when its holder leaves by an exception.
class PoisonOnUnwind {
 public:
  // Counts the exceptions already in flight at construction. Only an exception that starts inside
  // the guarded scope raises the count and sets the flag.
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

template <class F>
auto MemoryStore::with_table(F&& f) const
    -> quorvane_base::Result<decltype(f(std::declval<Table&>())), StoreError> {
  std::lock_guard<std::mutex> lock(mutex_);
  // The check comes after taking the lock, so a caller that was waiting on a holder that threw
  // sees the flag that holder set.
  if (poisoned_) return quorvane_base::Err{StoreError{"memory store lock poisoned"}};
  PoisonOnUnwind guard(poisoned_);
  return f(table_);
}

std::size_t MemoryStore::len() const {
  auto n = with_table([](Table& t) { return t.size(); });
  return n.ok() ? n.value() : 0;
}

quorvane_base::Result<ArtifactPtr, StoreError> MemoryStore::get(const ArtifactKey& key) const {
  return with_table([&](Table& t) -> ArtifactPtr {
    auto it = t.find(key);
    return it == t.end() ? nullptr : it->second;
  });
}

quorvane_base::Status<StoreError> MemoryStore::put(const ArtifactKey& key, ArtifactPtr artifact) {
  ArtifactPtr replaced;  // released after the lock
  auto r = with_table([&](Table& t) {
    // try_emplace leaves an existing entry alone. On a duplicate key the old handle is moved out
    // and the new one takes its place, so put always overwrites.
    auto [it, inserted] = t.try_emplace(key, artifact);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(artifact);
    }
    return true;
  });
  if (!r.ok()) return quorvane_base::Err{std::move(r).error()};
  return {};
}

quorvane_base::Result<bool, StoreError> MemoryStore::contains(const ArtifactKey& key) const {
  return with_table([&](Table& t) { return t.count(key) != 0; });
}

}  // namespace quorvane_store_memory
