#include "node/node.h"

#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "json/json.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "node/adapters.h"
#include "node/owners.h"
#include "node/standalone.h"
#include "uns/topic.h"

namespace nerra::node {

// Every subsystem of the running node, each held by its owner and declared in the order Start
// makes them: their destruction, the last made first, is the node's stop.
struct Node::Parts {
  // The record store and the secret store: closed last, once nothing can use them.
  std::unique_ptr<Stores> stores;
  // The metrics over the record store and the node's clock.
  std::unique_ptr<metrics::Metrics> metrics;
  // The contracts bundle, loaded before any subsystem that writes records exists.
  std::shared_ptr<const contracts::Table> contracts;
  // The I/O threads and the blocking pool of every listener and client; stopped once they all
  // have gone.
  std::unique_ptr<net::Runtime> runtime;
  // The blob directory `blobs` inside `data_dir`.
  std::unique_ptr<blobstore::Store> blobs;
  // The registry of enrolled identities, loaded; the standalone switch runs right after it.
  std::unique_ptr<IdentityRegistry> registry;
  // With an `auth` block: the token verifier and its key-set refresh task.
  std::unique_ptr<TokenVerifier> verifier;

  // With any MQTT address: the MQTT service with every listener bound, before the engine, which
  // takes the two ports below as it is made.
  std::unique_ptr<MqttService> mqtt;
  engine::LocalDeliver local_deliver;       // the service's DeliverLocal
  engine::HasSubscriberFor has_subscriber;  // the service's HasSubscriberFor

  // The engine with its executors (administration, configure, edit), given `contracts` as it
  // is made.
  std::unique_ptr<Core> core;
  // The node record, whose author is the engine's position hook.
  std::unique_ptr<NodeRecord> node_record;
  // The verifier's group and token indexes over the engine (with a verifier).
  std::unique_ptr<TokenIndexes> token_indexes;
  // A child's link to its parent: the replication client with its uplink cursors prepared.
  std::unique_ptr<ParentLink> parent_link;

  // With the MQTT service: the engine bound into it, the retained set reseeded, the broker
  // serving and the beacon; its destruction closes the service, after the log mirror stopped.
  std::unique_ptr<MqttBinding> mqtt_binding;

  // Attached once the engine exists and started at the end of start-up; stopped after every task
  // and admitted request has ended, before the MQTT service closes.
  std::unique_ptr<LogMirror> log_mirror;
  // The node record's refresh task, which writes through the engine and so ends before the log
  // mirror and the MQTT service go.
  std::unique_ptr<BackgroundTask> node_record_refresh;

  // Waits for the requests the gate admitted, once every listener below has closed.
  std::unique_ptr<RequestWait> admitted;

  // With `api.addr` and `api.local_addr`: the HTTPS and the local HTTP listeners behind the gate.
  std::unique_ptr<HttpApis> http_apis;

  // With `repl.addr`: the replication door behind the gate, with its drain task.
  std::unique_ptr<ReplDoor> repl_door;
  // On a child: the uplink and downlink tasks.
  std::unique_ptr<ChildLinks> child_links;
  // The retention pruner and the blob sweeper with their tasks.
  std::unique_ptr<RetentionTask> retention;
  std::unique_ptr<BlobSweep> blob_sweep;
};

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct Logging {
  std::unique_ptr<nodelog::Sink> sink;
  std::shared_ptr<nodelog::LogPublisher> publisher;
};

// The text log on standard error behind the log publisher, installed as the process's default
// logger with service=nerra. Records at INFO and above queue for the mirror from here on.
Logging InstallLogging(const config::Config& cfg) {
  const log::Level level = cfg.log_level == "debug" ? log::Level::kDebug : log::Level::kInfo;
  Logging out;
  out.sink = std::make_unique<nodelog::Sink>();
  out.publisher = nodelog::LogPublisher::New(log::NewTextHandler(log::TextOptions{level, 2, false}),
                                             out.sink.get(), log::Level::kInfo, 0,
                                             nodelog::SkipsItsOwnPublishing);
  log::SetDefault(log::Logger(out.publisher).With({{"service", "nerra"}}));
  return out;
}

}  // namespace

Node::Node(config::Config cfg, identity::Identity id, std::unique_ptr<nodelog::Sink> sink,
           std::shared_ptr<nodelog::LogPublisher> publisher)
    : cfg_(std::move(cfg)),
      identity_(std::move(id)),
      clock_(/*is_root=*/!cfg_.parent.has_value()),
      log_(log::Default().With({{"node", cfg_.ulid}, {"comp", "node"}})),
      sink_(std::move(sink)),
      publisher_(std::move(publisher)),
      parts_(std::make_unique<Parts>()) {}

Node::~Node() { Stop(); }

store::Store& Node::Store() { return parts_->stores->records(); }

const std::shared_ptr<const contracts::Table>& Node::Contracts() const { return parts_->contracts; }

metrics::Metrics& Node::Metrics() { return *parts_->metrics; }

engine::Engine& Node::Engine() { return parts_->core->engine(); }

registry::Manager& Node::Registry() { return parts_->registry->manager(); }

bool Node::Enter() {
  ReaderLock l(inflight_mu_);
  if (stopping_) return false;
  admitted_.Add(1);
  return true;
}

void Node::Leave() { admitted_.Done(); }

net::Handler Node::TrackInflight(net::Handler inner) {
  return net::Admit([this] { return Enter(); }, [this] { Leave(); }, std::move(inner));
}

void Node::Stop() {
  std::call_once(stop_once_, [this] { StopBody(); });
}

void Node::StopBody() {
  {
    // Once this lock is granted no admission is half done: every admitted request already counts,
    // and every later one is refused.
    WriterLock l(inflight_mu_);
    stopping_ = true;
  }
  stop_.Stop();
  // The owners go, the last made first: the listeners close, the admitted requests are waited
  // for, the log mirror stops, the MQTT service closes, and the stores close last.
  parts_.reset();
}

Status Node::WriteAddrFile(const std::string& path) const {
  std::string content;
  json::Writer w(content);
  w.BeginObject()
      .Member("api", addrs_.api)
      .Member("api_local", addrs_.api_local)
      .Member("mqtt", addrs_.mqtt)
      .Member("mqtt_local", addrs_.mqtt_local)
      .Member("repl", addrs_.repl)
      .EndObject();
  NERRA_RETURN_IF_ERROR(MakeDirs(DirOf(path), 0750));
  return WriteFileAtomic(path, content, 0600);
}

Result<std::unique_ptr<Node>> Start(config::Config cfg, const StartHooks& hooks) {
  const std::string u = cfg.ulid;

  // The topic root, before anything builds a topic.
  if (Status s = uns::SetRoot(cfg.EffectiveTopicRoot()); !s.ok()) {
    return Wrapf(std::move(s).error(), "node {}", u);
  }

  // Logging, mirrored into the node's log topics once the engine takes records.
  Logging logging = InstallLogging(cfg);

  // The node's identity: loaded, or minted on the first start. A key file that exists but
  // cannot be used stops start-up and is left as it is.
  auto loaded = identity::LoadOrGenerate(cfg.key_file);
  if (!loaded.ok()) return Wrapf(std::move(loaded).error(), "node {}: key {}", u, cfg.key_file);
  if (loaded->minted) {
    log::Default().Info(
        "minted this node's identity — enroll it at its parent",
        {{"node", u}, {"key_file", cfg.key_file}, {"pubkey", loaded->identity.PublicHex()}});
  }

  // The node, with its clock (a root clock exactly when no parent is configured). From here on a
  // failure stops the node before the error is answered: its owners undo what was made.
  std::unique_ptr<Node> n(new Node(std::move(cfg), std::move(loaded->identity),
                                   std::move(logging.sink), std::move(logging.publisher)));
  config::Config& c = n->cfg_;
  Node::Parts& parts = *n->parts_;
  const StopSignal& stop = n->stop_;
  auto fail = [&n](Error err) {
    n->Stop();
    return err;
  };

  // The record store with its payload limit and memory budget, and the secret store when
  // configured.
  auto stores = Stores::Open(c.data_dir, c.limits.EffectiveMaxRecordBytes(),
                             c.limits.EffectiveMemoryBudget(), c.secrets_dir);
  if (!stores.ok()) return fail(Wrapf(std::move(stores).error(), "node {}", u));
  parts.stores = std::move(*stores);
  store::Store& st = parts.stores->records();
  if (hooks.store_opened) hooks.store_opened(st);

  // The metrics.
  metrics::Options mo;
  mo.http_connections = net::Server::LiveConnections;
  parts.metrics =
      metrics::Metrics::New(metrics::ViewOf(st), c.retention, &n->clock_, std::move(mo));
  metrics::Metrics* m = parts.metrics.get();

  // The contracts bundle: the configured file, else the default path when it exists. It is
  // loaded before any subsystem that writes records exists, and the engine takes it as it is
  // made, so no record is ever checked by the built-in rules while a bundle is configured. A
  // bundle that does not load or verify ends start-up.
  if (std::string path = contracts::PickBundlePath(c.contracts.bundle); !path.empty()) {
    auto table = contracts::Load(path, c.contracts.sha256);
    if (!table.ok()) return fail(Wrapf(std::move(table).error(), "node {}", u));
    parts.contracts = std::move(*table);
    contracts::BundleInfo info = parts.contracts->Info();
    n->log_.Info("contracts bundle loaded", {{"path", path},
                                             {"version", info.version},
                                             {"digest", ShortDigest(info.digest)},
                                             {"contracts", info.contracts}});
    m->SetBundleInfo(info.version, info.digest, "bundle", info.contracts);
  } else {
    m->SetBundleInfo("", "", "builtin", 0);
  }

  // The runtime of every listener and client.
  parts.runtime = std::make_unique<net::Runtime>();

  // The blob store.
  auto blobs = blobstore::Store::Open(c.data_dir + "/blobs", c.limits.EffectiveMaxBlobBytes());
  if (!blobs.ok()) return fail(Wrapf(std::move(blobs).error(), "node {}: open blob store", u));
  parts.blobs = std::move(*blobs);

  // The registry, with every stored entry loaded.
  auto reg = IdentityRegistry::Load(st, u);
  if (!reg.ok()) return fail(Wrapf(std::move(reg).error(), "node {}: registry", u));
  parts.registry = std::move(*reg);
  registry::Manager& registry = parts.registry->manager();

  // The standalone switch, before anything reads the values it sets.
  {
    auto switch_store = StandaloneStoreOf(st);
    auto switch_registry = StandaloneRegistryOf(registry);
    if (Status s = PrepareStandalone(c, *switch_store, *switch_registry, NowUnixNanos); !s.ok()) {
      return fail(Wrapf(std::move(s).error(), "standalone"));
    }
  }
  registry.SetMetrics(*m);

  // The token verifier and its key-set refresh task.
  if (c.auth.has_value()) {
    auto verifier = TokenVerifier::Start(c, st, *m, *parts.runtime, stop);
    if (!verifier.ok()) return fail(Wrapf(std::move(verifier).error(), "node {}: tokenauth", u));
    parts.verifier = std::move(*verifier);
  }

  // The MQTT service, with every configured listener bound.
  if (!c.mqtt.addr.empty() || !c.mqtt_local.addr.empty() || !c.mqtt_human.tcp_addr.empty() ||
      !c.mqtt_human.ws_addr.empty()) {
    auto mqtt = MqttService::Start(MqttService::Deps{
        &c, &n->identity_, &registry, parts.verifier ? &parts.verifier->verifier() : nullptr, m,
        parts.runtime.get(), log::Default().With({{"node", u}})});
    if (!mqtt.ok()) return fail(Wrapf(std::move(mqtt).error(), "node {}", u));
    parts.mqtt = std::move(*mqtt);
    mqttsrv::Server& srv = parts.mqtt->server();
    parts.local_deliver = srv.LocalDeliver();
    parts.has_subscriber = srv.SubscriberProbe();
    n->addrs_.mqtt = srv.Addr();
    n->addrs_.mqtt_local = srv.LocalAddr();
    n->addrs_.mqtt_human_tcp = srv.HumanTCPAddr();
    n->addrs_.mqtt_human_ws = srv.HumanWSAddr();
  }

  // The engine and its executors; every retained value is shown once to the configure executor.
  parts.core = std::make_unique<Core>(Core::Deps{&st, &c, &registry, parts.blobs.get(), m,
                                                 &n->clock_, parts.contracts, parts.local_deliver,
                                                 parts.has_subscriber});
  Core& core = *parts.core;
  engine::Engine& eng = core.engine();
  eng.ReplayRetained();

  // The node record: authored now when the position is known (always on a root), again at every
  // change of the position, and refreshed by its task.
  NodeRecordOptions record;
  record.node_id = u;
  record.name = c.NodeName();
  record.log = n->log_;
  parts.node_record = std::make_unique<NodeRecord>(
      ConfigurePorts(core.entities(), core.configure()), std::move(record));
  NodeRecordAuthor& author = parts.node_record->author();
  eng.SetOnPosition([&author](const uns::Ancestry& a) { author.OnPosition(a); });
  if (auto [ancestry, known] = eng.Ancestry(); known || !c.parent.has_value()) {
    author.OnPosition(ancestry);
  }

  // The registry's wiring: the element index and the element-authoring hook.
  registry.SetNamespace(&eng.Elements());
  registry.SetAuthoring(
      [&core](std::string_view path) { return configure::AuthorElement(core.configure(), path); });

  // The verifier's indexes over the engine.
  if (parts.verifier) {
    parts.token_indexes = std::make_unique<TokenIndexes>(parts.verifier->verifier(), eng, c);
  }

  // The position: a root knows it at once; a child prepares its link to the parent.
  if (!c.parent.has_value()) {
    eng.SetAncestry(uns::Ancestry{});
  } else {
    auto link = ParentLink::Open(*parts.runtime, *c.parent, n->identity_, st,
                                 c.limits.EffectiveMaxRecordBytes());
    if (!link.ok()) return fail(Wrapf(std::move(link).error(), "node {}", u));
    parts.parent_link = std::move(*link);
  }

  // The MQTT binding: the broker serves from here on.
  if (parts.mqtt) {
    auto binding =
        MqttBinding::Start(MqttBinding::Deps{&parts.mqtt->server(), &eng, &registry, &st, m,
                                             n->log_, c.time_sync.EffectiveBeaconInterval()},
                           stop);
    if (!binding.ok()) return fail(Wrapf(std::move(binding).error(), "node {}", u));
    parts.mqtt_binding = std::move(*binding);
  }

  // The log mirror, attached to the engine; its task starts last.
  parts.log_mirror = std::make_unique<LogMirror>(*n->publisher_, *n->sink_, core.log_ingest(), u);
  parts.node_record_refresh =
      std::make_unique<BackgroundTask>([&author, &stop] { author.RunRefresh(stop); });

  // The gate's wait, before the first listener: the stop waits for admitted requests after every
  // listener has closed.
  parts.admitted = std::make_unique<RequestWait>(n->admitted_);

  // The HTTPS API and the local HTTP API.
  if (!c.api.addr.empty() || !c.api.local_addr.empty()) {
    Node* node = n.get();
    auto apis = HttpApis::Start(HttpApis::Deps{
        parts.runtime.get(), &c, &n->identity_, &eng, &registry, &st,
        parts.verifier ? &parts.verifier->verifier() : nullptr, m, parts.blobs.get(),
        parts.stores->secrets(), parts.parent_link ? &parts.parent_link->client() : nullptr,
        log::Default().With({{"node", u}}), n->log_, [node] { return node->Enter(); },
        [node] { node->Leave(); }, &n->admitted_});
    if (!apis.ok()) return fail(Wrapf(std::move(apis).error(), "node {}", u));
    parts.http_apis = std::move(*apis);
    n->addrs_.api = parts.http_apis->api_addr();
    n->addrs_.api_local = parts.http_apis->local_addr();
  }

  // The replication door.
  if (!c.repl.addr.empty()) {
    Node* node = n.get();
    auto door = ReplDoor::Start(
        ReplDoor::Deps{parts.runtime.get(), &c, &st, &eng, &n->identity_, &registry,
                       parts.blobs.get(), m,
                       [node](net::Handler h) { return node->TrackInflight(std::move(h)); }},
        stop);
    if (!door.ok()) return fail(Wrapf(std::move(door).error(), "node {}", u));
    parts.repl_door = std::move(*door);
    n->addrs_.repl = parts.repl_door->addr();
  }

  // A child's uplink and downlink.
  if (parts.parent_link) {
    parts.child_links = std::make_unique<ChildLinks>(
        ChildLinks::Deps{parts.parent_link.get(), parts.repl_door.get(), &core, &st,
                         parts.blobs.get(), m},
        stop);
  }

  // Retention and the blob sweeper.
  parts.retention = std::make_unique<RetentionTask>(st, eng, c, *m, stop);
  parts.blob_sweep = std::make_unique<BlobSweep>(*parts.blobs, eng, c, *m, stop);

  // The log mirror's task, last: the records queued since logging began are published now.
  parts.log_mirror->Start();

  if (hooks.before_started) hooks.before_started();
  n->log_.Info("nerra node started", {{"ulid", u},
                                      {"api", n->addrs_.api},
                                      {"repl", n->addrs_.repl},
                                      {"mqtt", n->addrs_.mqtt},
                                      {"api_local", n->addrs_.api_local},
                                      {"mqtt_local", n->addrs_.mqtt_local},
                                      {"mqtt_human_tcp", n->addrs_.mqtt_human_tcp},
                                      {"mqtt_human_ws", n->addrs_.mqtt_human_ws}});

  // The address file, once every listener is bound.
  if (!c.addr_file.empty()) {
    if (Status s = n->WriteAddrFile(c.addr_file); !s.ok()) {
      return fail(Wrapf(std::move(s).error(), "node {}: write addr_file {}", u, c.addr_file));
    }
  }
  return n;
}

}  // namespace nerra::node
