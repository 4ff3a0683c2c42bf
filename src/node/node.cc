#include "node/node.h"

#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "json/json.h"
#include "node/owners.h"
#include "uns/topic.h"

namespace nerra::node {

// Every subsystem of the running node, each held by its owner and declared in the order Start
// makes them: their destruction, the last made first, is the node's stop. What the node does not
// assemble yet has its place named where it goes.
struct Node::Parts {
  // The record store and the secret store: closed last, once nothing can use them.
  std::unique_ptr<Stores> stores;
  // The metrics over the record store and the node's clock.
  std::unique_ptr<metrics::Metrics> metrics;
  // The contracts bundle, loaded before any subsystem that writes records exists.
  std::shared_ptr<const contracts::Table> contracts;

  // Here, in this order: the blob store; the registry, loaded (the standalone switch runs right
  // after it); the token verifier and its key-set refresh task; the MQTT service with its
  // listeners bound; the engine, given `contracts` as it is made, with its executors; the node
  // record (NodeRecord), whose author becomes the engine's position hook; the child's replication
  // client; the MQTT binding (reseed, serve and the beacon task), whose destruction ends the
  // beacon and closes the MQTT service.

  // Attached once the engine exists and started at the end of start-up; stopped after every task
  // and admitted request has ended, before the MQTT service closes.
  std::unique_ptr<LogMirror> log_mirror;
  // Here: the node record's refresh task, which writes through the engine and so ends before the
  // log mirror and the MQTT service go.

  // Waits for the requests the gate admitted, once every listener below has closed.
  std::unique_ptr<RequestWait> admitted;

  // Here, in this order: the HTTPS API server, the local HTTP API server, the replication door
  // with its drain task, the child's uplink and downlink tasks, the retention pruner and the blob
  // sweeper.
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

bool Node::Enter() {
  ReaderLock l(inflight_mu_);
  if (stopping_) return false;
  admitted_.Add(1);
  return true;
}

void Node::Leave() { admitted_.Done(); }

net::Handler Node::TrackInflight(net::Handler inner) {
  return [this, inner = std::move(inner)](net::Request& req, net::Response& res) {
    if (!Enter()) {
      res.status = 503;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.body = "node is stopping\n";
      return;
    }
    struct Admitted {
      Node* n;
      ~Admitted() { n->Leave(); }
    } admitted{this};
    inner(req, res);
  };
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
  const config::Config& c = n->cfg_;
  Node::Parts& parts = *n->parts_;
  auto fail = [&n](Error err) {
    n->Stop();
    return err;
  };

  // The record store with its payload limit, and the secret store when configured.
  auto stores = Stores::Open(c.data_dir, c.limits.EffectiveMaxRecordBytes(), c.secrets_dir);
  if (!stores.ok()) return fail(Wrapf(std::move(stores).error(), "node {}", u));
  parts.stores = std::move(*stores);

  // The metrics.
  parts.metrics =
      metrics::Metrics::New(metrics::ViewOf(parts.stores->records()), c.retention, &n->clock_);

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
    parts.metrics->SetBundleInfo(info.version, info.digest, "bundle", info.contracts);
  } else {
    parts.metrics->SetBundleInfo("", "", "builtin", 0);
  }

  // The gate's wait, before the first listener: the stop waits for admitted requests after every
  // listener has closed.
  parts.admitted = std::make_unique<RequestWait>(n->admitted_);

  // The log mirror's task, last: the records queued since logging began are published now.
  if (parts.log_mirror) parts.log_mirror->Start();

  if (hooks.before_started) hooks.before_started();
  n->log_.Info(
      "nerra node started",
      {{"ulid", u}, {"api", n->addrs_.api}, {"repl", n->addrs_.repl}, {"mqtt", n->addrs_.mqtt}});

  // The address file, once every listener is bound.
  if (!c.addr_file.empty()) {
    if (Status s = n->WriteAddrFile(c.addr_file); !s.ok()) {
      return fail(Wrapf(std::move(s).error(), "node {}: write addr_file {}", u, c.addr_file));
    }
  }
  return n;
}

}  // namespace nerra::node
