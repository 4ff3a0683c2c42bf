// The store's one seam for injected failures: the write, read and scan points where a test makes
// the disk fail or runs something beside a store operation. Given in store::Options; a store
// opened without one injects nothing and costs a null check at each point.
//
// Thread safety: the store calls BeforeCommit on the writing thread (a write group's leader, or a
// document write beside the queue), OnRead from any reading thread at once, AfterScan on the
// thread of the operation. An implementation that tests change while the store runs guards its
// own state.
#pragma once

#include <string_view>

#include "base/result.h"

namespace nerra::store {

class Faults {
 public:
  virtual ~Faults() = default;

  // Runs before every synced write; a failure fails that write as a database failure would.
  virtual Status BeforeCommit() { return OkStatus(); }
  // Runs with the key bytes (see RecordKey) of every point read and of every key an iteration
  // steps onto; a failure fails that read as a failing disk would (an iteration stops there with
  // the error).
  virtual Status OnRead(std::string_view /*key*/) { return OkStatus(); }
  // Runs between the lock-free scan and the write of Prune ("prune"), Compact ("compact") and
  // EvictRecords ("evict"), on the caller's thread; it may call other store operations.
  virtual void AfterScan(std::string_view /*op*/) {}
};

}  // namespace nerra::store
