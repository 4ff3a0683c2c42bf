// The adapters that serve the record store, and the registry, through the ports the engine, the
// registry, the metrics and the token verifier declare for them. Each holds a reference to what
// it adapts, which must outlive it; all are thread-safe as the store and the registry are.
#pragma once

#include <memory>

#include "engine/ports.h"
#include "engine/store_port.h"
#include "metrics/store_view.h"
#include "registry/store_port.h"
#include "tokenauth/tokenauth.h"

namespace nerra::metrics {
class Metrics;
}
namespace nerra::registry {
class Manager;
}
namespace nerra::store {
class Store;
}

namespace nerra::node {

// The record store as the engine reads and writes it.
std::unique_ptr<engine::RecordStore> EngineStoreOf(store::Store& st);
// The registry as the engine's mount table and as its administration port.
std::unique_ptr<engine::Mounts> EngineMountsOf(const registry::Manager& m);
std::unique_ptr<engine::AdminExec> EngineAdminOf(registry::Manager& m);
// The record store as the identity registry keeps its entries in it.
std::unique_ptr<registry::RecordStore> RegistryStoreOf(store::Store& st);
// The record store as the metrics read it at scrape time.
std::shared_ptr<const metrics::StoreView> MetricsViewOf(store::Store& st);
// The record store's key-set document and standalone state, as the token verifier keeps them.
std::unique_ptr<tokenauth::RecordStore> VerifierStoreOf(store::Store& st);
// The node's metrics as the verifier counts into them; `m` must outlive the result.
std::unique_ptr<tokenauth::Metrics> VerifierMetricsOf(metrics::Metrics& m);

}  // namespace nerra::node
