// The owner objects of the running node. Each subsystem that start-up makes is held by one owner,
// whose destruction is that subsystem's stop: the node keeps its owners in the order it made
// them, so they stop in the reverse order, and a start that fails stops exactly what it had made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/sync.h"
#include "blobgc/blobgc.h"
#include "blobstore/blobstore.h"
#include "clock/clock.h"
#include "config/config.h"
#include "configure/configure.h"
#include "contracts/contracts.h"
#include "edit/edit.h"
#include "engine/blob_port.h"
#include "engine/engine.h"
#include "engine/executors.h"
#include "httpapi/httpapi.h"
#include "identity/identity.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "mqttsrv/server.h"
#include "node/node_record.h"
#include "nodelog/publisher.h"
#include "nodelog/sink.h"
#include "registry/registry.h"
#include "repl/client.h"
#include "repl/server.h"
#include "retention/retention.h"
#include "secretstore/secretstore.h"
#include "store/store.h"
#include "tokenauth/tokenauth.h"

namespace nerra::net {
class Runtime;
}

namespace nerra::node {

// The record store on `data_dir` and, when configured, the secret store. Closed together, the
// record store first; their close errors are not reported.
class Stores {
 public:
  // Opens the record store with its payload limit and `options`, then the
  // secret store when `secrets_dir` is not empty (closing the record store again when that
  // fails). The errors name what failed: "open store <dir>: ..." or "open secret store <dir>:
  // ...".
  static Result<std::unique_ptr<Stores>> Open(const std::string& data_dir,
                                              uint64_t max_record_bytes,
                                              const store::Options& options,
                                              const std::string& secrets_dir);
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  store::Store& records() { return *records_; }
  // nullptr when `secrets_dir` is empty.
  secretstore::Store* secrets() { return secrets_.get(); }

 private:
  Stores(std::unique_ptr<store::Store> records, std::unique_ptr<secretstore::Store> secrets);
  std::unique_ptr<store::Store> records_;
  std::unique_ptr<secretstore::Store> secrets_;
};

// A background task on its own thread. `body` runs at once and must return once the node's stop
// signal closes; destruction waits for it.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void()> body);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

 private:
  std::thread thread_;
};

// The identity registry over its port of the record store, with every stored entry loaded.
class IdentityRegistry {
 public:
  // "registry: ..." (the registry's own message) when an entry cannot be loaded.
  static Result<std::unique_ptr<IdentityRegistry>> Load(store::Store& st, std::string node_id,
                                                        const TimeSource& time);
  IdentityRegistry(const IdentityRegistry&) = delete;
  IdentityRegistry& operator=(const IdentityRegistry&) = delete;

  registry::Manager& manager() { return *manager_; }

 private:
  IdentityRegistry() = default;
  std::unique_ptr<registry::RecordStore> port_;
  std::unique_ptr<registry::Manager> manager_;
};

// The token verifier with its key-set refresh task (Run on the node's stop signal), which ends
// before the verifier goes.
class TokenVerifier {
 public:
  // Made from the `auth` block (which must be present) and the standalone switch's not-before
  // time; fails as tokenauth::Verifier::New fails. The refresh task starts at once.
  static Result<std::unique_ptr<TokenVerifier>> Start(const config::Config& cfg, store::Store& st,
                                                      metrics::Metrics& m, net::Runtime& rt,
                                                      const TimeSource& time,
                                                      const StopSignal& stop);
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  tokenauth::Verifier& verifier() { return *verifier_; }

 private:
  TokenVerifier() = default;
  std::unique_ptr<tokenauth::RecordStore> store_port_;
  std::unique_ptr<tokenauth::Metrics> metrics_port_;
  std::unique_ptr<tokenauth::Verifier> verifier_;
  std::unique_ptr<BackgroundTask> refresh_;
};

// The ingest engine with the executors of the commands addressed to this node, in the order
// administration, configure, edit; the configure executor is also the engine's record observer.
// The contracts bundle is handed to the engine as it is made, before anything is written
// through it. Cannot fail.
class Core {
 public:
  struct Deps {
    store::Store* store = nullptr;
    const config::Config* cfg = nullptr;
    registry::Manager* registry = nullptr;
    blobstore::Store* blobs = nullptr;
    metrics::Metrics* metrics = &metrics::NullMetrics();
    clock::Clock* clock = nullptr;
    const TimeSource* time = nullptr;                   // the engine's log windows' time
    std::shared_ptr<const contracts::Table> contracts;  // null: the built-in rules
    engine::LocalDeliver deliver;                       // empty without MQTT
    engine::HasSubscriberFor has_subscriber;            // empty without MQTT
  };
  // Every pointer of `deps` must outlive the core.
  explicit Core(Deps deps);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  engine::Engine& engine() { return *engine_; }
  // The engine's entity store, as the executors and the node record read and commit through it.
  uns::EntityStore& entities() { return *entities_; }
  configure::ConfigExec& configure() { return *configure_; }
  // The executors' blob port over the blob store; a child sets its parent fetcher later.
  engine::BlobPort& blob_port() { return *blob_port_; }
  // The engine's administrator-attributed ingest, as the node log sink uses it.
  nodelog::AdminIngest& log_ingest() { return *log_ingest_; }

 private:
  std::unique_ptr<engine::RecordStore> store_port_;
  std::unique_ptr<engine::Mounts> mounts_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<uns::EntityStore> entities_;
  std::unique_ptr<engine::BlobStore> blob_store_;
  std::unique_ptr<engine::BlobPort> blob_port_;
  std::unique_ptr<uns::NodeAttachmentWriter> attachments_;
  std::unique_ptr<engine::AdminExec> admin_port_;
  std::unique_ptr<engine::AdminExecutor> admin_;
  std::unique_ptr<configure::ConfigExec> configure_;
  std::unique_ptr<edit::EditExec> edit_;
  std::unique_ptr<engine::MultiExec> executors_;
  std::unique_ptr<nodelog::AdminIngest> log_ingest_;
};

// The MQTT service: the broker configured and every listener bound, made before the engine so that
// the engine takes its local delivery and subscriber probe as it is made. MqttBinding serves and
// closes it; this owner frees it once the engine has gone.
class MqttService {
 public:
  struct Deps {
    const config::Config* cfg = nullptr;
    const identity::Identity* id = nullptr;
    registry::Manager* registry = nullptr;
    tokenauth::Verifier* verifier = nullptr;  // null without an `auth` block
    metrics::Metrics* metrics = &metrics::NullMetrics();
    net::Runtime* runtime = nullptr;
    log::Logger log;
    const TimeSource* time = nullptr;  // the broker's and the people's sessions' time
  };
  // "mqtt listen: ..." when the broker cannot be made or a listener cannot bind. Every pointer
  // of `deps` must outlive the service.
  static Result<std::unique_ptr<MqttService>> Start(Deps deps);
  MqttService(const MqttService&) = delete;
  MqttService& operator=(const MqttService&) = delete;

  mqttsrv::Server& server() { return *server_; }

 private:
  MqttService() = default;
  std::unique_ptr<mqttsrv::Server> server_;
};

// The MQTT service bound to the engine: the engine in the service's hook, the registry's kick and
// delivery through the service, every stored last value delivered retained once, then the broker
// serving and the time-sync beacon task. Destruction ends the beacon, takes the registry's
// callbacks back and closes the service (it refuses new publishes, waits for admitted ones and
// disconnects every client), before the engine goes.
class MqttBinding {
 public:
  struct Deps {
    mqttsrv::Server* server = nullptr;
    engine::Engine* engine = nullptr;
    registry::Manager* registry = nullptr;
    store::Store* store = nullptr;
    metrics::Metrics* metrics = &metrics::NullMetrics();
    log::Logger node_log;  // "mqtt server stopped"
    config::Duration beacon_interval = 0;
  };
  // "reseed retained set: ..." when the last values cannot be read; the broker then does not
  // serve. Every pointer of `deps` must outlive the binding.
  static Result<std::unique_ptr<MqttBinding>> Start(Deps deps, const StopSignal& stop);
  ~MqttBinding();
  MqttBinding(const MqttBinding&) = delete;
  MqttBinding& operator=(const MqttBinding&) = delete;

 private:
  explicit MqttBinding(Deps deps) : d_(std::move(deps)) {}
  Deps d_;
  std::unique_ptr<mqttsrv::Engine> engine_;  // the hook's port over the engine
  std::unique_ptr<BackgroundTask> beacon_;
  std::unique_ptr<BackgroundTask> human_sweeper_;
};

// The node record once the engine and the configure executor exist: the ports and the author,
// which start-up gives the engine as its position hook. Its refresh task (RunRefresh on the
// node's stop signal) is an owner of its own, made after the MQTT binding so that it has ended
// before the MQTT service closes.
class NodeRecord {
 public:
  NodeRecord(std::unique_ptr<NodeRecordPorts> ports, const TimeSource& time,
             NodeRecordOptions options);
  NodeRecord(const NodeRecord&) = delete;
  NodeRecord& operator=(const NodeRecord&) = delete;

  NodeRecordAuthor& author() { return author_; }

 private:
  std::unique_ptr<NodeRecordPorts> ports_;
  NodeRecordAuthor author_;
};

// The token verifier's group and personal-access-token indexes over the engine's retained state.
// On a standalone node only the node's own definitions count and the tokens retired at the
// switch are refused. Destruction takes the indexes out of the verifier again, before the engine
// they read goes.
class TokenIndexes {
 public:
  // `verifier` and `e` must outlive the indexes.
  TokenIndexes(tokenauth::Verifier& verifier, engine::Engine& e, const config::Config& cfg);
  ~TokenIndexes();
  TokenIndexes(const TokenIndexes&) = delete;
  TokenIndexes& operator=(const TokenIndexes&) = delete;

 private:
  tokenauth::Verifier& verifier_;
  std::unique_ptr<uns::EntityStore> tokens_;
};

// A child's link to its parent: the replication client, its uplink cursors prepared, and the blob
// port's way to the parent over it. It outlives every task, door and service that may use the
// client; when it goes, the blob port it was attached to forgets it.
class ParentLink {
 public:
  // "repl client for <url>: ..." when the client cannot be made; the cursor error of
  // PrepareUplink as it comes. `rt`, `id` and `st` must outlive the link.
  static Result<std::unique_ptr<ParentLink>> Open(net::Runtime& rt, const config::Parent& parent,
                                                  const identity::Identity& id, store::Store& st,
                                                  uint64_t max_record_bytes,
                                                  const TimeSource& time);
  ~ParentLink();
  ParentLink(const ParentLink&) = delete;
  ParentLink& operator=(const ParentLink&) = delete;

  repl::Client& client() { return *client_; }
  // The record store as the uplink and the downlink move their cursors in it.
  repl::RecordStore& store() { return *store_; }
  // Makes the link the port's parent fetcher; `port` must outlive the link.
  void AttachTo(engine::BlobPort& port);

 private:
  ParentLink() = default;
  std::unique_ptr<repl::Client> client_;
  std::unique_ptr<repl::RecordStore> store_;
  std::unique_ptr<engine::BlobFetcher> fetcher_;
  engine::BlobPort* attached_ = nullptr;
};

// Waits, when destroyed, until every request that the in-flight gate admitted has finished. Made
// before the first listener, so it is destroyed once every listener has closed and before
// anything those requests use goes.
class RequestWait {
 public:
  explicit RequestWait(const WaitGroup& admitted) : admitted_(admitted) {}
  ~RequestWait() { admitted_.Wait(); }
  RequestWait(const RequestWait&) = delete;
  RequestWait& operator=(const RequestWait&) = delete;

 private:
  const WaitGroup& admitted_;
};

// The mirror of the node's log into its `_Log` topics once the engine exists: made with the
// engine's administrator-attributed ingest, it attaches the node log sink; Start runs the
// publishing task as a background task at the end of start-up; destruction stops it (records
// still queued are lost).
class LogMirror {
 public:
  // `publisher`, `sink` and `engine` must outlive the mirror.
  LogMirror(nodelog::LogPublisher& publisher, nodelog::Sink& sink, nodelog::AdminIngest& engine,
            std::string node_id);
  ~LogMirror();
  LogMirror(const LogMirror&) = delete;
  LogMirror& operator=(const LogMirror&) = delete;

  void Start();

 private:
  nodelog::LogPublisher& publisher_;
  std::unique_ptr<BackgroundTask> task_;
};

// The HTTP API's listeners: the HTTPS one on `api.addr` and the plain local one on
// `api.local_addr`, each when configured, both serving behind the node's in-flight gate over the
// same ports of the engine, the registry, the stores, the verifier and, on a child, the link to the
// parent. Destruction closes the HTTPS listener, then the local one, and waits for the requests
// the gate admitted before the route tables they run in go.
class HttpApis {
 public:
  struct Deps {
    net::Runtime* runtime = nullptr;
    const config::Config* cfg = nullptr;
    const identity::Identity* id = nullptr;
    engine::Engine* engine = nullptr;
    registry::Manager* registry = nullptr;
    store::Store* store = nullptr;
    tokenauth::Verifier* verifier = nullptr;  // null without an `auth` block
    metrics::Metrics* metrics = &metrics::NullMetrics();
    blobstore::Store* blobs = nullptr;
    secretstore::Store* secrets = nullptr;  // null without `secrets_dir`
    repl::Client* uplink = nullptr;         // a child's client to its parent; null otherwise
    log::Logger log;                        // the routes' logger
    log::Logger node_log;  // the node's: "api server stopped" when a listener fails
    // The node's in-flight gate, and the count of the requests it admitted.
    std::function<bool()> enter;
    std::function<void()> leave;
    const WaitGroup* admitted = nullptr;
    const TimeSource* time = nullptr;  // the secret routes' and the request limiters' time
  };
  // Binds the configured listeners in order: the HTTPS listener's TLS settings ("api tls: ...")
  // and listener ("api listen <addr>: ..."), then the local listener ("local api listen <addr>:
  // ..."). Every pointer of `deps` must outlive the listeners.
  static Result<std::unique_ptr<HttpApis>> Start(Deps deps);
  ~HttpApis();
  HttpApis(const HttpApis&) = delete;
  HttpApis& operator=(const HttpApis&) = delete;

  // The bound addresses; "" for a listener that is off.
  const std::string& api_addr() const { return api_addr_; }
  const std::string& local_addr() const { return local_addr_; }

 private:
  explicit HttpApis(const WaitGroup* admitted) : admitted_(admitted) {}
  const WaitGroup* admitted_;
  std::unique_ptr<httpapi::Engine> engine_;
  std::unique_ptr<httpapi::Registry> registry_;
  std::unique_ptr<httpapi::RecordStore> store_;
  std::unique_ptr<httpapi::TokenVerifier> verifier_;
  std::unique_ptr<httpapi::BlobStore> blobs_;
  std::unique_ptr<httpapi::Uplink> uplink_;
  std::unique_ptr<httpapi::Api> api_;
  std::unique_ptr<httpapi::Api> local_api_;
  std::unique_ptr<httpapi::Listener> api_listener_;
  std::unique_ptr<httpapi::Listener> local_listener_;
  std::string api_addr_;
  std::string local_addr_;
};

// The replication door of a parent, serving behind the node's in-flight gate, with its drain
// task. Destruction stops the door (its listener and connections close, the requests inside its
// handlers finish), then ends the drain task.
class ReplDoor {
 public:
  struct Deps {
    net::Runtime* runtime = nullptr;
    const config::Config* cfg = nullptr;
    store::Store* store = nullptr;
    engine::Engine* engine = nullptr;
    const identity::Identity* id = nullptr;
    registry::Manager* registry = nullptr;
    blobstore::Store* blobs = nullptr;
    metrics::Metrics* metrics = &metrics::NullMetrics();
    // The node's in-flight gate around every request.
    std::function<net::Handler(net::Handler)> gate;
    const TimeSource* time = nullptr;  // the audit folding's and the request limiter's time
  };
  // Listens on `repl.addr`: "repl listen <addr>: ..." when it cannot. The drain task starts on
  // `stop` once the door serves. Every pointer of `deps` must outlive the door.
  static Result<std::unique_ptr<ReplDoor>> Start(Deps deps, const StopSignal& stop);
  ~ReplDoor();
  ReplDoor(const ReplDoor&) = delete;
  ReplDoor& operator=(const ReplDoor&) = delete;

  const std::string& addr() const { return addr_; }
  repl::Server& server() { return *server_; }

 private:
  ReplDoor() = default;
  std::unique_ptr<repl::RecordStore> store_;
  std::unique_ptr<repl::DoorEngine> engine_;
  std::unique_ptr<repl::Registry> registry_;
  std::unique_ptr<repl::BlobStore> blobs_;
  std::unique_ptr<repl::Server> server_;
  std::string addr_;
  std::unique_ptr<BackgroundTask> drain_;
};

// A child's uplink and downlink tasks over its parent link. Made last but for retention, so the
// parent link, the door and the engine outlive both tasks.
class ChildLinks {
 public:
  struct Deps {
    ParentLink* link = nullptr;
    ReplDoor* door = nullptr;  // null when this node runs no door
    Core* core = nullptr;
    store::Store* store = nullptr;
    blobstore::Store* blobs = nullptr;
    metrics::Metrics* metrics = &metrics::NullMetrics();
  };
  // Hands the client to the door (blob pull-through) and to the blob port (fetches), then
  // starts the uplink and the downlink on `stop`; every record the store commits from then on
  // wakes a resting uplink, every blob stored a resting blob pass. Every pointer must outlive the
  // links.
  ChildLinks(Deps deps, const StopSignal& stop);
  ~ChildLinks();
  ChildLinks(const ChildLinks&) = delete;
  ChildLinks& operator=(const ChildLinks&) = delete;

 private:
  store::Store& store_;
  blobstore::Store& blob_store_;
  std::unique_ptr<repl::LinkEngine> engine_;
  std::unique_ptr<repl::BlobStore> blobs_;
  std::unique_ptr<BackgroundTask> uplink_;
  std::unique_ptr<BackgroundTask> blob_uplink_;
  std::unique_ptr<BackgroundTask> downlink_;
};

// The retention pruner and its task over the engine.
class RetentionTask {
 public:
  // `st`, `e` and `m` must outlive the task.
  RetentionTask(store::Store& st, engine::Engine& e, const config::Config& cfg, metrics::Metrics& m,
                const TimeSource& time, const StopSignal& stop);
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;

 private:
  std::unique_ptr<retention::Engine> engine_;
  std::unique_ptr<retention::Pruner> pruner_;
  std::unique_ptr<BackgroundTask> task_;
};

// The blob sweeper and its task over the engine.
class BlobSweep {
 public:
  // `blobs`, `e` and `m` must outlive the task.
  BlobSweep(blobstore::Store& blobs, engine::Engine& e, const config::Config& cfg,
            metrics::Metrics& m, const TimeSource& time, const StopSignal& stop);
  BlobSweep(const BlobSweep&) = delete;
  BlobSweep& operator=(const BlobSweep&) = delete;

 private:
  std::unique_ptr<blobgc::Engine> engine_;
  std::unique_ptr<blobgc::Sweeper> sweeper_;
  std::unique_ptr<BackgroundTask> task_;
};

// The MQTT binding's reseed: every last value of the record store, in the order read, delivered
// retained through `deliver`; the metrics' reseed gauge is set to their number. A failed read
// is "reseed retained set: ..." and delivers nothing.
Status ReseedRetained(store::Store& st, const engine::LocalDeliver& deliver, metrics::Metrics& m);

}  // namespace nerra::node
