// Whether a signal binds a metric's path, as the last read of the store found it: the client
// road's binding check reads the store once per path until a signal changes, and can be made on
// a thread that must not read the store. Every answer is
// forgotten when a signal is stored or removed (every record stored through the engine passes
// Engine::Index, and a signal's last value changes by no other way); the table holds at most 4096
// paths and starts over when full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace nerra::engine {

class BindingCache {
 public:
  static constexpr size_t kMaxPaths = 4096;

  // The answer kept for `key`; nullopt when none is.
  std::optional<bool> Get(std::string_view key) const EXCLUDES(mu_);
  // Taken before the read whose answer Put keeps.
  uint64_t Generation() const EXCLUDES(mu_);
  // Keeps `bound` for `key`, read after Generation answered `generation`: nothing when a signal
  // was stored since (the read may predate it).
  void Put(std::string key, bool bound, uint64_t generation) EXCLUDES(mu_);
  // A signal was stored or removed: every answer is forgotten.
  void Forget() EXCLUDES(mu_);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> answers_ GUARDED_BY(mu_);
};

}  // namespace nerra::engine
