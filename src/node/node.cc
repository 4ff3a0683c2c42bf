#include "node/node.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "engine/signal_policy.h"
#include "json/json.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "node/adapters.h"
#include "node/owners.h"
#include "node/standalone.h"
#include "node/store_adapters.h"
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

std::string OctalMode(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// Makes `dir` the node's own before anything is stored in it: created with its missing parents
// (0700) when absent. An existing directory that the group or others may enter is tightened to
// the owner's bits, with one WARN naming it; when that cannot be done (a read-only file system,
// a directory of another owner) the WARN says so and the start goes on, as a node on a
// read-only disk still serves reads.
Status OwnDirectory(const std::string& dir, const log::Logger& lg) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return MakeDirs(dir, 0700);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return OkStatus();
  const mode_t tightened = st.st_mode & 07700;
  if (::chmod(dir.c_str(), tightened) != 0) {
    const int err = errno;
    lg.Warn("directory is open to other local users and could not be tightened",
            {{"dir", dir}, {"mode", OctalMode(st.st_mode)}, {"err", std::strerror(err)}});
    return OkStatus();
  }
  lg.Warn("directory was open to other local users — tightened to owner only",
          {{"dir", dir}, {"mode", OctalMode(st.st_mode)}, {"now", OctalMode(tightened)}});
  return OkStatus();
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

Node::Node(config::Config cfg, identity::Identity id, const TimeSource& time,
           std::unique_ptr<nodelog::Sink> sink, std::shared_ptr<nodelog::LogPublisher> publisher)
    : cfg_(std::move(cfg)),
      identity_(std::move(id)),
      time_(time),
      clock_(/*is_root=*/!cfg_.parent.has_value(), time_),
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
  NERRA_RETURN_IF_ERROR(MakeDirs(DirOf(path), 0700));
  return WriteFileAtomic(path, content, 0600);
}

// The steps of Start after the node exists, in the order they run. Each makes its parts of the
// node, holds them in `Node::Parts` and leaves there what the later steps use. A step that fails
// answers the error; Start then stops the node, which undoes what the steps before it made.
class Starter {
 public:
  Starter(Node& n, const StartHooks& hooks)
      : n_(n), hooks_(hooks), c_(n.cfg_), parts_(*n.parts_), u_(c_.ulid) {}

  Status Run() {
    NERRA_RETURN_IF_ERROR(OpenStores());
    NERRA_RETURN_IF_ERROR(LoadContracts());
    // The runtime of every listener and client.
    parts_.runtime = std::make_unique<net::Runtime>();
    NERRA_RETURN_IF_ERROR(OpenBlobs());
    NERRA_RETURN_IF_ERROR(LoadRegistry());
    NERRA_RETURN_IF_ERROR(StartVerifier());
    NERRA_RETURN_IF_ERROR(StartMqtt());
    MakeCore();
    NERRA_RETURN_IF_ERROR(TakePosition());
    NERRA_RETURN_IF_ERROR(BindMqtt());
    AttachLogMirror();
    NERRA_RETURN_IF_ERROR(StartListeners());
    StartTasks();
    return Announce();
  }

 private:
  store::Store& st() { return parts_.stores->records(); }
  metrics::Metrics* m() { return parts_.metrics.get(); }
  registry::Manager& registry() { return parts_.registry->manager(); }
  tokenauth::Verifier* verifier() {
    return parts_.verifier ? &parts_.verifier->verifier() : nullptr;
  }
  Core& core() { return *parts_.core; }
  engine::Engine& eng() { return parts_.core->engine(); }

  // The record store with its payload limit and memory budget, the secret store when configured,
  // and the metrics over the record store.
  Status OpenStores() {
    if (Status s = OwnDirectory(c_.data_dir, n_.log_); !s.ok()) {
      return Wrapf(std::move(s).error(), "node {}: open store {}", u_, c_.data_dir);
    }
    if (!c_.secrets_dir.empty()) {
      if (Status s = OwnDirectory(c_.secrets_dir, n_.log_); !s.ok()) {
        return Wrapf(std::move(s).error(), "node {}: open secret store {}", u_, c_.secrets_dir);
      }
    }
    store::Options so;
    so.memory_budget = c_.limits.EffectiveMemoryBudget();
    so.time = &n_.time_;
    so.faults = hooks_.store_faults;
    so.local_only = &engine::SignalLocalOnlyPolicy();
    auto stores =
        Stores::Open(c_.data_dir, c_.limits.EffectiveMaxRecordBytes(), so, c_.secrets_dir);
    if (!stores.ok()) return Wrapf(std::move(stores).error(), "node {}", u_);
    parts_.stores = std::move(*stores);
    metrics::Options mo;
    mo.http_connections = net::Server::LiveConnections;
    mo.time = &n_.time_;
    parts_.metrics =
        metrics::Metrics::New(MetricsViewOf(st()), c_.retention, &n_.clock_, std::move(mo));
    return OkStatus();
  }

  // The contracts bundle: the configured file, else the default path when it exists. It is
  // loaded before any subsystem that writes records exists, and the engine takes it as it is
  // made, so no record is ever checked by the built-in rules while a bundle is configured. A
  // bundle that does not load or verify ends start-up.
  Status LoadContracts() {
    std::string path = contracts::PickBundlePath(c_.contracts.bundle);
    if (path.empty()) {
      m()->SetBundleInfo("", "", "builtin", 0);
      return OkStatus();
    }
    auto table = contracts::Load(path, c_.contracts.sha256);
    if (!table.ok()) return Wrapf(std::move(table).error(), "node {}", u_);
    parts_.contracts = std::move(*table);
    contracts::BundleInfo info = parts_.contracts->Info();
    n_.log_.Info("contracts bundle loaded", {{"path", path},
                                             {"version", info.version},
                                             {"digest", ShortDigest(info.digest)},
                                             {"contracts", info.contracts}});
    m()->SetBundleInfo(info.version, info.digest, "bundle", info.contracts);
    return OkStatus();
  }

  Status OpenBlobs() {
    const std::string dir = c_.data_dir + "/blobs";
    if (Status s = OwnDirectory(dir, n_.log_); !s.ok()) {
      return Wrapf(std::move(s).error(), "node {}: open blob store", u_);
    }
    auto blobs = blobstore::Store::Open(dir, c_.limits.EffectiveMaxBlobBytes());
    if (!blobs.ok()) return Wrapf(std::move(blobs).error(), "node {}: open blob store", u_);
    parts_.blobs = std::move(*blobs);
    return OkStatus();
  }

  // The registry with every stored entry loaded, then the standalone switch, before anything
  // reads the values it sets.
  Status LoadRegistry() {
    auto reg = IdentityRegistry::Load(st(), u_, n_.time_);
    if (!reg.ok()) return Wrapf(std::move(reg).error(), "node {}: registry", u_);
    parts_.registry = std::move(*reg);
    auto switch_store = StandaloneStoreOf(st());
    auto switch_registry = StandaloneRegistryOf(registry());
    if (Status s = PrepareStandalone(c_, *switch_store, *switch_registry, n_.time_); !s.ok()) {
      return Wrapf(std::move(s).error(), "standalone");
    }
    registry().SetMetrics(*m());
    return OkStatus();
  }

  // The token verifier and its key-set refresh task, with an `auth` block.
  Status StartVerifier() {
    if (!c_.auth.has_value()) return OkStatus();
    auto verifier = TokenVerifier::Start(c_, st(), *m(), *parts_.runtime, n_.time_, n_.stop_);
    if (!verifier.ok()) return Wrapf(std::move(verifier).error(), "node {}: tokenauth", u_);
    parts_.verifier = std::move(*verifier);
    return OkStatus();
  }

  // The MQTT service with every configured listener bound, before the engine that takes its
  // local delivery and subscriber probe.
  Status StartMqtt() {
    if (c_.mqtt.addr.empty() && c_.mqtt_local.addr.empty() && c_.mqtt_human.tcp_addr.empty() &&
        c_.mqtt_human.ws_addr.empty()) {
      return OkStatus();
    }
    auto mqtt = MqttService::Start(
        MqttService::Deps{&c_, &n_.identity_, &registry(), verifier(), m(), parts_.runtime.get(),
                          log::Default().With({{"node", u_}}), &n_.time_});
    if (!mqtt.ok()) return Wrapf(std::move(mqtt).error(), "node {}", u_);
    parts_.mqtt = std::move(*mqtt);
    mqttsrv::Server& srv = parts_.mqtt->server();
    parts_.local_deliver = srv.LocalDeliver();
    parts_.has_subscriber = srv.SubscriberProbe();
    n_.addrs_.mqtt = srv.Addr();
    n_.addrs_.mqtt_local = srv.LocalAddr();
    n_.addrs_.mqtt_human_tcp = srv.HumanTCPAddr();
    n_.addrs_.mqtt_human_ws = srv.HumanWSAddr();
    return OkStatus();
  }

  // The engine and its executors, every retained value shown once to the configure executor;
  // the node record as the engine's position hook; the registry's element index and authoring
  // hook; the verifier's indexes over the engine.
  void MakeCore() {
    parts_.core = std::make_unique<Core>(Core::Deps{&st(), &c_, &registry(), parts_.blobs.get(),
                                                    m(), &n_.clock_, &n_.time_, parts_.contracts,
                                                    parts_.local_deliver, parts_.has_subscriber});
    eng().ReplayRetained();
    MakeNodeRecord();
    registry().SetNamespace(&eng().Elements());
    registry().SetAuthoring([&core = core()](std::string_view path) {
      return configure::AuthorElement(core.configure(), path);
    });
    if (parts_.verifier) {
      parts_.token_indexes = std::make_unique<TokenIndexes>(parts_.verifier->verifier(), eng(), c_);
    }
  }

  // The node record: authored now when the position is known (always on a root), again at every
  // change of the position, and refreshed by its task (started with the log mirror).
  void MakeNodeRecord() {
    NodeRecordOptions record;
    record.node_id = u_;
    record.name = c_.NodeName();
    record.log = n_.log_;
    parts_.node_record = std::make_unique<NodeRecord>(
        ConfigurePorts(core().entities(), core().configure()), n_.time_, std::move(record));
    NodeRecordAuthor& author = parts_.node_record->author();
    eng().SetOnPosition([&author](const uns::Ancestry& a) { author.OnPosition(a); });
    if (auto [ancestry, known] = eng().Ancestry(); known || !c_.parent.has_value()) {
      author.OnPosition(ancestry);
    }
  }

  // The position: a root knows it at once; a child prepares its link to the parent.
  Status TakePosition() {
    if (!c_.parent.has_value()) {
      eng().SetAncestry(uns::Ancestry{});
      return OkStatus();
    }
    auto link = ParentLink::Open(*parts_.runtime, *c_.parent, n_.identity_, st(),
                                 c_.limits.EffectiveMaxRecordBytes(), n_.time_);
    if (!link.ok()) return Wrapf(std::move(link).error(), "node {}", u_);
    parts_.parent_link = std::move(*link);
    return OkStatus();
  }

  // The MQTT binding: the broker serves from here on.
  Status BindMqtt() {
    if (!parts_.mqtt) return OkStatus();
    auto binding =
        MqttBinding::Start(MqttBinding::Deps{&parts_.mqtt->server(), &eng(), &registry(), &st(),
                                             m(), n_.log_, c_.time_sync.EffectiveBeaconInterval()},
                           n_.stop_);
    if (!binding.ok()) return Wrapf(std::move(binding).error(), "node {}", u_);
    parts_.mqtt_binding = std::move(*binding);
    return OkStatus();
  }

  // The log mirror, attached to the engine (its task starts last), and the node record's refresh
  // task.
  void AttachLogMirror() {
    parts_.log_mirror =
        std::make_unique<LogMirror>(*n_.publisher_, *n_.sink_, core().log_ingest(), u_);
    parts_.node_record_refresh = std::make_unique<BackgroundTask>(
        [&author = parts_.node_record->author(), &stop = n_.stop_] { author.RunRefresh(stop); });
  }

  // The gate's wait, before the first listener: the stop waits for admitted requests after every
  // listener has closed. Then the HTTPS API and the local HTTP API, and the replication door.
  Status StartListeners() {
    parts_.admitted = std::make_unique<RequestWait>(n_.admitted_);
    NERRA_RETURN_IF_ERROR(StartHttpApis());
    return StartReplDoor();
  }

  Status StartHttpApis() {
    if (c_.api.addr.empty() && c_.api.local_addr.empty()) return OkStatus();
    Node* node = &n_;
    auto apis = HttpApis::Start(HttpApis::Deps{
        parts_.runtime.get(), &c_, &n_.identity_, &eng(), &registry(), &st(), verifier(), m(),
        parts_.blobs.get(), parts_.stores->secrets(),
        parts_.parent_link ? &parts_.parent_link->client() : nullptr,
        log::Default().With({{"node", u_}}), n_.log_, [node] { return node->Enter(); },
        [node] { node->Leave(); }, &n_.admitted_, &n_.time_});
    if (!apis.ok()) return Wrapf(std::move(apis).error(), "node {}", u_);
    parts_.http_apis = std::move(*apis);
    n_.addrs_.api = parts_.http_apis->api_addr();
    n_.addrs_.api_local = parts_.http_apis->local_addr();
    return OkStatus();
  }

  Status StartReplDoor() {
    if (c_.repl.addr.empty()) return OkStatus();
    Node* node = &n_;
    auto door = ReplDoor::Start(
        ReplDoor::Deps{parts_.runtime.get(), &c_, &st(), &eng(), &n_.identity_, &registry(),
                       parts_.blobs.get(), m(),
                       [node](net::Handler h) { return node->TrackInflight(std::move(h)); },
                       &n_.time_},
        n_.stop_);
    if (!door.ok()) return Wrapf(std::move(door).error(), "node {}", u_);
    parts_.repl_door = std::move(*door);
    n_.addrs_.repl = parts_.repl_door->addr();
    return OkStatus();
  }

  // A child's uplink and downlink, retention and the blob sweeper, and last the log mirror's
  // task: the records queued since logging began are published now.
  void StartTasks() {
    if (parts_.parent_link) {
      parts_.child_links = std::make_unique<ChildLinks>(
          ChildLinks::Deps{parts_.parent_link.get(), parts_.repl_door.get(), &core(), &st(),
                           parts_.blobs.get(), m()},
          n_.stop_);
    }
    parts_.retention = std::make_unique<RetentionTask>(st(), eng(), c_, *m(), n_.time_, n_.stop_);
    parts_.blob_sweep =
        std::make_unique<BlobSweep>(*parts_.blobs, eng(), c_, *m(), n_.time_, n_.stop_);
    parts_.log_mirror->Start();
  }

  // "nerra node started", then the address file once every listener is bound.
  Status Announce() {
    if (hooks_.before_started) hooks_.before_started();
    const Addrs& a = n_.addrs_;
    n_.log_.Info("nerra node started", {{"ulid", u_},
                                        {"api", a.api},
                                        {"repl", a.repl},
                                        {"mqtt", a.mqtt},
                                        {"api_local", a.api_local},
                                        {"mqtt_local", a.mqtt_local},
                                        {"mqtt_human_tcp", a.mqtt_human_tcp},
                                        {"mqtt_human_ws", a.mqtt_human_ws}});
    if (c_.addr_file.empty()) return OkStatus();
    if (Status s = n_.WriteAddrFile(c_.addr_file); !s.ok()) {
      return Wrapf(std::move(s).error(), "node {}: write addr_file {}", u_, c_.addr_file);
    }
    return OkStatus();
  }

  Node& n_;
  const StartHooks& hooks_;
  config::Config& c_;
  Node::Parts& parts_;
  const std::string u_;
};

Result<std::unique_ptr<Node>> Start(config::Config cfg, const TimeSource& time,
                                    const StartHooks& hooks) {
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

  // The node, with its clock (a root clock exactly when no parent is configured), then its parts
  // in start order. A failure stops the node before the error is answered: its owners undo what
  // was made.
  std::unique_ptr<Node> n(new Node(std::move(cfg), std::move(loaded->identity), time,
                                   std::move(logging.sink), std::move(logging.publisher)));
  if (Status s = Starter(*n, hooks).Run(); !s.ok()) {
    n->Stop();
    return std::move(s).error();
  }
  return n;
}

}  // namespace nerra::node
