// The adapters through which the node's subsystems reach each other. Every subsystem declares the
// narrow port it needs (the pruner its engine and record store; the sweeper its engine; the MQTT
// service its engine; the blob port the blob store and the parent's fetch; the edit executor its
// node-attachment writer; the log sink its ingest; the standalone switch its registry), and
// start-up serves each with one of these over the real object. Replication's are in
// repl_adapters.h, the HTTP API's in api_adapters.h, the record store's for the engine, the
// registry, the metrics and the token verifier in store_adapters.h: every adapter of the node
// lives in this package. Each adapter holds a reference to what it adapts, which must outlive it;
// all are thread-safe as the adapted objects are.
#pragma once

#include <memory>

#include "blobgc/blobgc.h"
#include "blobstore/blobstore.h"
#include "engine/blob_port.h"
#include "engine/engine.h"
#include "engine/ports.h"
#include "mqttsrv/ports.h"
#include "node/standalone.h"
#include "nodelog/sink.h"
#include "registry/registry.h"
#include "repl/client.h"
#include "repl/ports.h"
#include "retention/retention.h"
#include "store/store.h"
#include "uns/ports.h"

namespace nerra::node {

// ---- Blob port --------------------------------------------------------------------------------

// The blob store as the engine's blob port uses it.
std::unique_ptr<engine::BlobStore> PortBlobsOf(blobstore::Store& s);
// The child's replication client as the blob port's way to the parent. A fetched body must be
// closed before the client goes.
std::unique_ptr<engine::BlobFetcher> FetcherOf(repl::Client& c);

// ---- Retention and the blob sweeper -----------------------------------------------------------

std::unique_ptr<retention::Engine> RetentionEngineOf(engine::Engine& e);
// The record store as the pruner uses it: exactly the store's own operations.
std::unique_ptr<retention::RecordStore> RetentionStoreOf(store::Store& st);
std::unique_ptr<blobgc::Engine> SweeperEngineOf(engine::Engine& e);

// ---- The MQTT service -------------------------------------------------------------------------

// The engine as the broker's hook uses it.
std::unique_ptr<mqttsrv::Engine> MqttEngineOf(engine::Engine& e);

// ---- The registry as others use it ------------------------------------------------------------

// The edit executor's drain and remount of child nodes over the registry: the offset of the
// changed identity record as the version, 200 on success; a failure answers the registry's text
// with 409 (not enrolled, already draining, a conflict) or 422 (not a node, an unknown element)
// when the registry's sentinel says so, else 500.
std::unique_ptr<uns::NodeAttachmentWriter> AttachmentWriterOf(registry::Manager& m);
// The standalone switch's listing and revocation of enrolled identities.
std::unique_ptr<StandaloneRegistry> StandaloneRegistryOf(registry::Manager& m);
// The registry's delivery callback over the engine's local delivery (whose answer the registry
// does not need: the MQTT service logs its own failures).
registry::DeliverFn RegistryDeliverOf(engine::LocalDeliver deliver);

// ---- The node log -----------------------------------------------------------------------------

// The engine's administrator-attributed ingest as the node log sink uses it.
std::unique_ptr<nodelog::AdminIngest> LogIngestOf(engine::Engine& e);

}  // namespace nerra::node
