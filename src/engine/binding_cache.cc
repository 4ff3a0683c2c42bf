/*
 * Keeps answers and a generation number under one mutex, so that an answer read before a Forget
 * cannot be stored after it.
 */
#include "engine/binding_cache.h"

namespace nerra::engine {

std::optional<bool> BindingCache::Get(std::string_view key) const {
  MutexLock l(mu_);
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

uint64_t BindingCache::Generation() const {
  MutexLock l(mu_);
  return generation_;
}

void BindingCache::Put(std::string key, bool bound, uint64_t generation) {
  MutexLock l(mu_);
  // Taken at generation 3, put after a Forget made it 4: dropped.
  if (generation != generation_) return;
  // Replacing a key already present never empties a full table.
  if (answers_.size() >= kMaxPaths && answers_.find(key) == answers_.end()) answers_.clear();
  answers_.insert_or_assign(std::move(key), bound);
}

void BindingCache::Forget() {
  MutexLock l(mu_);
  ++generation_;
  answers_.clear();
}

}  // namespace nerra::engine
