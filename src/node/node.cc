#include "node/node.h"

#include "base/files.h"
#include "base/text.h"
#include "json/json.h"
#include "uns/topic.h"

namespace nerra::node {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Step 2: a text log on stderr, installed as the process's default logger with service=nerra.
void InstallLogging(const config::Config& cfg) {
  log::Level level = cfg.log_level == "debug" ? log::Level::kDebug : log::Level::kInfo;
  log::Logger base(log::NewTextHandler(log::TextOptions{level, 2, false}));
  log::SetDefault(base.With({{"service", "nerra"}}));
}

}  // namespace

Node::Node(config::Config cfg, identity::Identity id, log::Logger logger,
           std::unique_ptr<store::Store> store)
    : cfg_(std::move(cfg)),
      identity_(std::move(id)),
      clock_(/*is_root=*/!cfg_.parent.has_value()),
      log_(std::move(logger)),
      store_(std::move(store)) {}

Node::~Node() { Stop(); }

bool Node::Enter() {
  ReaderLock l(inflight_mu_);
  if (stopping_) return false;
  wg_.Add(1);
  return true;
}

void Node::Leave() { wg_.Done(); }

void Node::Stop() {
  std::call_once(stop_once_, [this] { StopBody(); });
}

void Node::StopBody() {
  {
    // Once this lock is granted no admission is half done: every admitted request already counts
    // in wg_, and every later one is refused.
    WriterLock l(inflight_mu_);
    stopping_ = true;
  }
  stop_.Stop();
  // The HTTP servers, their listeners and the replication door close here.
  wg_.Wait();
  // Then the log publisher stops and the MQTT service closes; the stores close last, once no task
  // can use them. Errors of these closes are not reported.
  if (store_) (void)store_->Close();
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

  // 1. The topic root, before anything builds a topic.
  if (Status s = uns::SetRoot(cfg.EffectiveTopicRoot()); !s.ok()) {
    return Wrapf(std::move(s).error(), "node {}", u);
  }

  // 2. Logging.
  InstallLogging(cfg);

  // 3. The node's identity: loaded, or minted on the first start. A key file that exists but
  // cannot be used stops start-up and is left as it is.
  auto loaded = identity::LoadOrGenerate(cfg.key_file);
  if (!loaded.ok()) return Wrapf(std::move(loaded).error(), "node {}: key {}", u, cfg.key_file);
  if (loaded->minted) {
    log::Default().Info(
        "minted this node's identity — enroll it at its parent",
        {{"node", u}, {"key_file", cfg.key_file}, {"pubkey", loaded->identity.PublicHex()}});
  }

  // 4. The record store, with the record payload limit. (The secret store opens here too.)
  auto opened = store::Store::Open(cfg.data_dir);
  if (!opened.ok()) {
    return Wrapf(std::move(opened).error(), "node {}: open store {}", u, cfg.data_dir);
  }
  (*opened)->SetMaxRecordBytes(cfg.limits.EffectiveMaxRecordBytes());

  // 5. The clock (a root clock exactly when no parent is configured) and the node itself.
  log::Logger logger = log::Default().With({{"node", u}, {"comp", "node"}});
  std::unique_ptr<Node> n(
      new Node(std::move(cfg), std::move(loaded->identity), logger, std::move(*opened)));
  n->metrics_ = metrics::Metrics::New(metrics::ViewOf(*n->store_), n->cfg_.retention, &n->clock_);

  // From here on every failure first stops the partly built node.
  // 6-16: blob store, registry, standalone switch, token verifier, MQTT service, engine and
  // executors, node record.

  // 17. The contracts bundle: the configured file, else the default path when it exists. A bundle
  // that does not load or verify ends start-up.
  if (std::string path = contracts::PickBundlePath(n->cfg_.contracts.bundle); !path.empty()) {
    auto table = contracts::Load(path, n->cfg_.contracts.sha256);
    if (!table.ok()) {
      n->Stop();
      return Wrapf(std::move(table).error(), "node {}", u);
    }
    n->contracts_ = std::move(*table);
    contracts::BundleInfo info = n->contracts_->Info();
    n->log_.Info("contracts bundle loaded", {{"path", path},
                                             {"version", info.version},
                                             {"digest", ShortDigest(info.digest)},
                                             {"contracts", info.contracts}});
    n->metrics_->SetBundleInfo(info.version, info.digest, "bundle", info.contracts);
  } else {
    n->metrics_->SetBundleInfo("", "", "builtin", 0);
  }

  // 18-25: position and parent, MQTT binding, HTTP listeners, replication, retention, log sink.

  // 26.
  if (hooks.before_started) hooks.before_started();
  n->log_.Info(
      "nerra node started",
      {{"ulid", u}, {"api", n->addrs_.api}, {"repl", n->addrs_.repl}, {"mqtt", n->addrs_.mqtt}});

  // 27.
  if (!n->cfg_.addr_file.empty()) {
    if (Status s = n->WriteAddrFile(n->cfg_.addr_file); !s.ok()) {
      n->Stop();
      return Wrapf(std::move(s).error(), "node {}: write addr_file {}", u, n->cfg_.addr_file);
    }
  }
  return n;
}

}  // namespace nerra::node
