// Which records of "metrics" stay on this node (source_local_only): the store's user decides, the
// store asks. The engine's answer is the replication policy of each metric's signal
// (engine::SignalLocalOnlyPolicy).
//
// The store asks inside the write of every record it appends to "metrics", so the answer sees the
// last values written before it, those of the same group commit included. It keeps each answer
// drawn from a committed last value until a write changes that value (or an exclusive writer
// runs), and forgets them all once it holds many.
//
// Thread safety: both functions may run on several threads at once (DecidingValue on the
// appending thread before the write, LocalOnly under the store's write exclusion); they must not
// call the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/types.h"

namespace nerra::store {

// Where a last value is kept: the key of the last-value table.
struct LastValueKey {
  std::string path;
  std::string node;
  std::string topic;
};

class LocalOnlyPolicy {
 public:
  virtual ~LocalOnlyPolicy() = default;

  // The last value whose payload decides whether `record` stays on this node; nullopt when none
  // does (the record then goes to parents).
  virtual std::optional<LastValueKey> DecidingValue(const Record& record) const = 0;
  // Whether the records a last value with `payload` decides stay on this node; nullopt: there is
  // no such last value. An error fails the append of the record with it.
  virtual Result<bool> LocalOnly(std::optional<std::string_view> payload) const = 0;
};

}  // namespace nerra::store
