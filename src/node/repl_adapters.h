// The replication ports served over the node's real objects: the record store, the engine (as the
// door and as the child's link use it), the identity registry, the blob store and the door's
// request limiter. Start-up makes one of each; every adapter holds a reference to what it adapts,
// which must outlive it, and is thread-safe as the adapted object is.
#pragma once

#include <memory>

#include "repl/ports.h"

namespace nerra::blobstore {
class Store;
}
namespace nerra::engine {
class Engine;
}
namespace nerra::registry {
class Manager;
}
namespace nerra::store {
class Store;
}

namespace nerra::node {

// The record store as replication reads it and moves its cursors: the store's own operations.
std::unique_ptr<repl::RecordStore> ReplStoreOf(store::Store& st);
// The engine as the parent's door uses it. A denial becomes an `_AuditEvent` whose metadata holds
// the denial's texts and, when above 0, its `folded` count under "folded".
std::unique_ptr<repl::DoorEngine> DoorEngineOf(engine::Engine& e);
// The engine as the child's link uses it. Handed-down records are stored with the move of the
// downlink's cursor in one write; a record the engine refuses carries the refusal's reason code,
// anything else (a store failure) holds the downlink at that record.
std::unique_ptr<repl::LinkEngine> LinkEngineOf(engine::Engine& e);
// The registry as the door sees it; "not enrolled" is an outcome, not an error.
std::unique_ptr<repl::Registry> DoorRegistryOf(registry::Manager& m);
// The blob store as replication moves blobs in and out of it.
std::unique_ptr<repl::BlobStore> ReplBlobsOf(const blobstore::Store& s);
// The door's own request limiter: a new limiter of its own on `time`'s monotonic clock (which
// must outlive the limiter).
std::unique_ptr<repl::RequestLimiter> NewDoorLimiter(const TimeSource& time);

}  // namespace nerra::node
