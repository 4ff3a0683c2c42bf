// The HTTP API's ports served by the node's concrete engine, registry, record store, token
// verifier, blob store and replication client. Each adapter holds a reference; the adapted object
// must outlive it.
#pragma once

#include <memory>

#include "blobstore/blobstore.h"
#include "engine/engine.h"
#include "httpapi/ports.h"
#include "registry/registry.h"
#include "repl/client.h"
#include "store/store.h"
#include "tokenauth/tokenauth.h"

namespace nerra::node {

// The client road and the local-attributed road, for tests that stand in for the engine's own.
class ClientRoads {
 public:
  virtual ~ClientRoads() = default;
  virtual Result<engine::IngestResult> IngestClient(std::string_view ulid, std::string_view topic,
                                                    std::string_view payload) = 0;
  virtual Result<engine::IngestResult> IngestLocalAttributed(std::string_view ulid,
                                                             std::string_view topic,
                                                             std::string_view payload,
                                                             const Attribution& who) = 0;
};

// The engine port over the engine core; its client and local-attributed roads are the core's
// own, or those of `roads` when given. A command is retired when the topic is a command by the
// engine's classes and its offset lies below the standalone state's `commands_before`; an
// unreadable state retires every command, no state none.
std::unique_ptr<httpapi::Engine> ApiEngineOf(engine::Engine& core, ClientRoads* roads = nullptr);

std::unique_ptr<httpapi::Registry> ApiRegistryOf(registry::Manager& m);
std::unique_ptr<httpapi::RecordStore> ApiStoreOf(store::Store& st);
std::unique_ptr<httpapi::TokenVerifier> ApiVerifierOf(tokenauth::Verifier& v);
std::unique_ptr<httpapi::BlobStore> ApiBlobsOf(const blobstore::Store& blobs);
// The link status of a child's replication client.
std::unique_ptr<httpapi::Uplink> ApiUplinkOf(const repl::Client& client);

}  // namespace nerra::node
