// Shared set-up of the HTTP API tests: a node made of the real record store, registry, engine
// core and secret store in a temporary directory, behind the API's adapters; fakes for the parts
// built elsewhere (the client roads, the token verifier, the blob store, the link status); and
// helpers that call an Api directly or read what the node stored.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/no_block.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/engine_fixture.h"
#include "engine/signal_policy.h"
#include "httpapi/httpapi.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "net/http.h"
#include "node/api_adapters.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "secretstore/secretstore.h"
#include "store/documents.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace nerra::httpapi::testing {

inline constexpr const char* kNode = "01J0N0DE000000000000000000";
inline constexpr const char* kMachine = "01J0MACH1NE000000000000000";
inline constexpr const char* kOtherMachine = "01J0MACH1NE000000000000001";
inline constexpr const char* kChild = "01J0CH11D00000000000000000";
inline constexpr const char* kAdminToken = "s3cret-admin-token";
inline const std::string kMachineKey(64, 'a');
inline const std::string kChildKey(64, 'c');

inline std::string Topic(std::string_view contract, std::string_view path,
                         std::string_view node = kNode) {
  return "nerra/v1/" + std::string(contract) + "/" + std::string(node) + "/" + std::string(path);
}

// The client roads in place of the engine's own: a call is recorded and, unless a scripted
// answer is set, stored through the administrator's road under the caller's own attribution (or
// the attribution given).
class FakeRoads final : public node::ClientRoads {
 public:
  struct Call {
    std::string road;  // "client" or "local"
    std::string ulid;
    std::string topic;
    std::string payload;
    Attribution who;
  };
  FakeRoads(engine::Engine* core, registry::Manager* reg) : core_(core), reg_(reg) {}

  // Answers every later call; cleared by Reset().
  void Answer(Result<engine::IngestResult> r) EXCLUDES(mu_) {
    MutexLock l(mu_);
    answer_ = std::make_unique<Result<engine::IngestResult>>(std::move(r));
  }
  void Reset() EXCLUDES(mu_) {
    MutexLock l(mu_);
    answer_.reset();
    calls_.clear();
  }
  std::vector<Call> Calls() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return calls_;
  }

  Result<engine::IngestResult> IngestClient(std::string_view ulid, std::string_view topic,
                                            std::string_view payload) override {
    registry::EntryPtr e = reg_->Get(ulid);
    return Run("client", ulid, topic, payload, engine::AttributionOf(e.get()));
  }
  Result<engine::IngestResult> IngestLocalAttributed(std::string_view ulid, std::string_view topic,
                                                     std::string_view payload,
                                                     const Attribution& who) override {
    return Run("local", ulid, topic, payload, who);
  }

 private:
  Result<engine::IngestResult> Run(std::string road, std::string_view ulid, std::string_view topic,
                                   std::string_view payload, Attribution who) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      calls_.push_back(
          {std::move(road), std::string(ulid), std::string(topic), std::string(payload), who});
      if (answer_) return *answer_;
    }
    if (who.written_by.empty()) who.written_by = std::string(ulid);
    return engine::IngestAdminAttributed(*core_, topic, payload, who);
  }

  engine::Engine* const core_;
  registry::Manager* const reg_;
  Mutex mu_;
  std::unique_ptr<Result<engine::IngestResult>> answer_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// Tokens by their text: a person's verified token, or a refusal with its reason.
class FakeVerifier final : public TokenVerifier {
 public:
  void Person(std::string token, std::string sub, std::vector<std::string> grants,
              std::string username = "", std::string scope_only = "") EXCLUDES(mu_) {
    tokenauth::Verified v;
    auto e = uns::TokenEntry(sub, grants);
    EXPECT_TRUE(e.ok()) << e.error().message();
    v.entry = *e;
    v.entry.username = username;
    v.sub = std::move(sub);
    v.username = std::move(username);
    v.credential = "oidc";
    MutexLock l(mu_);
    people_[token] = {std::move(v), std::move(scope_only)};
  }
  void Refuse(std::string token, tokenauth::Reason reason) EXCLUDES(mu_) {
    MutexLock l(mu_);
    refused_[std::move(token)] = reason;
  }
  std::vector<std::string> Scopes() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return scopes_;
  }

  Result<tokenauth::Verified> VerifyForScope(std::string_view token,
                                             std::string_view scope) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    scopes_.emplace_back(scope);
    if (auto it = people_.find(std::string(token)); it != people_.end()) {
      if (!it->second.second.empty() && it->second.second != scope) {
        return Error::WithPayload(tokenauth::Refusal{tokenauth::Reason::kScope}, "scope denied");
      }
      return it->second.first;
    }
    tokenauth::Reason r = tokenauth::Reason::kBadToken;
    if (auto it = refused_.find(std::string(token)); it != refused_.end()) r = it->second;
    return Error::WithPayload(tokenauth::Refusal{r}, "token refused");
  }

 private:
  Mutex mu_;
  std::map<std::string, std::pair<tokenauth::Verified, std::string>> people_ GUARDED_BY(mu_);
  std::map<std::string, tokenauth::Reason> refused_ GUARDED_BY(mu_);
  std::vector<std::string> scopes_ GUARDED_BY(mu_);
};

// The node's blob store in a directory, through the API's adapter, with a switch that fails
// every read.
class TestBlobs final : public BlobStore {
 public:
  TestBlobs(std::string dir, uint64_t max) : dir_(std::move(dir)) {
    auto st = blobstore::Store::Open(dir_, max);
    EXPECT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    port_ = node::ApiBlobsOf(*store_);
  }
  std::atomic<bool> fail_get{false};

  Result<BlobPut> Put(const BlobSource& source, std::string_view expected) override {
    return port_->Put(source, expected);
  }
  Result<std::unique_ptr<BlobReader>> Get(std::string_view digest) override {
    if (fail_get && blobstore::ValidDigest(digest)) {
      return Error::New("blobstore: input/output error");
    }
    return port_->Get(digest);
  }
  std::optional<int64_t> Has(std::string_view digest) override { return port_->Has(digest); }

  // How many files the store holds (unfinished uploads included).
  size_t Files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      n += e.is_regular_file();
    }
    return n;
  }

 private:
  const std::string dir_;
  std::unique_ptr<blobstore::Store> store_;
  std::unique_ptr<BlobStore> port_;
};

class FakeUplink final : public Uplink {
 public:
  LinkStatus status{"connected", 1'800'000'000'000'000'000};
  LinkStatus Status() const override { return status; }
};

// The registry port with a hook before every registration (to hold requests inside
// authentication).
class HookedRegistry final : public Registry {
 public:
  explicit HookedRegistry(std::unique_ptr<Registry> inner) : inner_(std::move(inner)) {}
  std::function<void()> before_register;

  registry::EntryPtr Get(std::string_view ulid) const override { return inner_->Get(ulid); }
  registry::EntryPtr ByPubkey(std::string_view hex) const override { return inner_->ByPubkey(hex); }
  Result<registry::EntryPtr> Register(std::string_view name, std::string_view mount) override {
    if (before_register) before_register();
    return inner_->Register(name, mount);
  }
  registry::EntryPtr Registered(std::string_view name, std::string_view mount) const override {
    return inner_->Registered(name, mount);
  }
  Result<registry::Enrolled> Enroll(std::string_view json) override { return inner_->Enroll(json); }
  Result<registry::Revoked> Revoke(std::string_view ulid) override { return inner_->Revoke(ulid); }
  Result<uint64_t> Drain(std::string_view ulid) override { return inner_->Drain(ulid); }
  registry::Page ListPage(std::string_view after, int64_t limit) const override {
    return inner_->ListPage(after, limit);
  }

 private:
  std::unique_ptr<Registry> inner_;
};

struct NodeOptions {
  bool blobs = true;
  bool secrets = false;
  bool verifier = true;
  bool standalone = false;
  bool child = false;      // a parent block and a link status
  bool own_roads = false;  // the engine's own client roads instead of FakeRoads
  uint64_t max_record_bytes = 0;
  uint64_t max_blob_bytes = 0;
  std::string api_token = kAdminToken;
};

// One node: the real store, registry, engine core and secret store, the fakes beside them, and
// an Api for either listener.
class TestNode {
 public:
  explicit TestNode(NodeOptions o = {}) : opts_(std::move(o)) {
    cfg.ulid = kNode;
    cfg.data_dir = dir.str() + "/data";
    cfg.api.token = opts_.api_token;
    cfg.standalone = opts_.standalone;
    cfg.limits.max_record_bytes = opts_.max_record_bytes;
    cfg.limits.max_blob_bytes = opts_.max_blob_bytes;
    if (opts_.child) cfg.parent = config::Parent{"https://parent:8444", kChildKey};
    auto st = store::Store::Open(cfg.data_dir, {.time = &TimeSource::Real(),
                                                .local_only = &engine::SignalLocalOnlyPolicy()});
    EXPECT_TRUE(st.ok()) << st.error().message();
    raw = std::move(*st);
    raw->SetMaxRecordBytes(cfg.limits.EffectiveMaxRecordBytes());
    metrics = metrics::Metrics::New(nullptr, {}, nullptr);
    reg_port_ = node::RegistryStoreOf(*raw);
    registry::Options ro;
    ro.log_handler = engine_logs->handler();
    auto reg = registry::Manager::New(reg_port_.get(), kNode, TimeSource::Real(), ro);
    EXPECT_TRUE(reg.ok()) << reg.error().message();
    registry = std::move(*reg);
    eng_port_ = node::EngineStoreOf(*raw);
    mounts_ = node::EngineMountsOf(*registry);
    engine::Options eo;
    eo.log_handler = engine_logs->handler();
    core = engine::Engine::New(eng_port_.get(), cfg, mounts_.get(), nullptr, *metrics,
                               TimeSource::Real(), nullptr, eo);
    core->SetExecutor(&exec);
    registry->SetNamespace(&core->Elements());
    roads = std::make_unique<FakeRoads>(core.get(), registry.get());
    engine = node::ApiEngineOf(*core, opts_.own_roads ? nullptr : roads.get());
    hooked = new HookedRegistry(node::ApiRegistryOf(*registry));
    registry_port.reset(hooked);
    store = node::ApiStoreOf(*raw);
    if (opts_.secrets) {
      auto s = secretstore::Store::Open(dir.str() + "/secrets");
      EXPECT_TRUE(s.ok()) << s.error().message();
      secrets = std::move(*s);
    }
    if (opts_.blobs) {
      blobs = std::make_unique<TestBlobs>(dir.str() + "/blobs", cfg.limits.EffectiveMaxBlobBytes());
    }
    // Two placed elements.
    Admin(Topic("_SystemElement", "plant/line1"), R"({"id":"el-line1"})");
    Admin(Topic("_SystemElement", "plant/line2"), R"({"id":"el-line2"})");
  }

  // The dependencies of an Api over this node.
  httpapi::Deps MakeDeps() {
    httpapi::Deps d;
    d.engine = engine.get();
    d.config = &cfg;
    d.registry = registry_port.get();
    d.store = store.get();
    d.verifier = opts_.verifier ? &verifier : nullptr;
    d.metrics = metrics.get();
    d.metrics_page = metrics->Handler();
    d.blobs = blobs.get();
    d.secrets = secrets.get();
    d.uplink = opts_.child ? &uplink : nullptr;
    d.node_pubkey = std::string(64, 'e');
    d.logger = log::Logger(logs->handler());
    d.time = &time;
    return d;
  }
  std::unique_ptr<Api> NewApi(bool local) { return Api::New(MakeDeps(), local); }

  // Stores a record through the administrator's road; fails the test when refused.
  uint64_t Admin(const std::string& topic, const std::string& payload) {
    auto r = IngestAdminAttributed(*core, topic, payload,
                                   {"admin", {"admin", "admin", ActorKind::kSystem, {}}});
    EXPECT_TRUE(r.ok()) << topic << ": " << r.error().message();
    return r.ok() ? r->offset : 0;
  }
  // Enrols an entry given as JSON; fails the test when refused.
  void Enroll(const std::string& json) {
    auto r = registry->Enroll(json);
    EXPECT_TRUE(r.ok()) << json << ": " << r.error().message();
  }
  // A machine placed at `element` (whose namespace it reads) with these grants.
  void EnrollMachine(std::string_view ulid = kMachine, std::string_view key = kMachineKey,
                     std::string_view grants = R"([])", std::string_view element = "el-line1") {
    Enroll(fmt::format(R"({{"ulid":"{}","pubkey":"{}","kind":"external","element":"{}",)"
                       R"("grants":{}}})",
                       ulid, key, element, grants));
  }

  // Every `_AuditEvent` stored so far, decoded.
  std::vector<boost::json::object> Audits() {
    std::vector<boost::json::object> out;
    for (const auto& r : raw->ReadRecords("audit", 1, 10000, nullptr).records) {
      out.push_back(json::Parse(r.payload)->as_object());
    }
    return out;
  }
  // The value of the series of `name` whose labels include every pair given; 0 when none.
  double Metric(std::string_view name,
                std::vector<std::pair<std::string_view, std::string_view>> labels = {}) {
    auto families = metrics->registry().Gather();
    if (!families.ok()) return -1;
    for (const prom::Family& f : *families) {
      if (f.desc->name != name) continue;
      for (const prom::Sample& s : f.samples) {
        size_t matched = 0;
        for (const auto& [k, v] : labels) {
          for (size_t i = 0; i < s.label_values.size(); ++i) {
            matched += f.desc->label_names[i] == k && s.label_values[i] == v;
          }
        }
        if (matched == labels.size()) return s.value;
      }
    }
    return 0;
  }

  test::TempDir dir{"nerra-httpapi"};
  config::Config cfg;
  std::unique_ptr<store::Store> raw;
  std::unique_ptr<metrics::Metrics> metrics;
  std::unique_ptr<registry::Manager> registry;
  std::shared_ptr<test::LogCapture> engine_logs = std::make_shared<test::LogCapture>();
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
  engine::testing::ScriptedExecutor exec{{"_CmdTest"}};
  std::unique_ptr<engine::Engine> core;
  std::unique_ptr<FakeRoads> roads;
  std::unique_ptr<Engine> engine;
  HookedRegistry* hooked = nullptr;
  std::unique_ptr<Registry> registry_port;
  std::unique_ptr<RecordStore> store;
  FakeVerifier verifier;
  std::unique_ptr<TestBlobs> blobs;
  std::unique_ptr<secretstore::Store> secrets;
  FakeUplink uplink;
  // The secret routes' wall clock, set by tests; the request limiter's clock runs.
  struct SetWall final : TimeSource {
    SystemTime SystemNow() const override { return SystemTime(std::chrono::seconds(now_s.load())); }
    MonotonicTime MonotonicNow() const override { return TimeSource::Real().MonotonicNow(); }
    std::atomic<int64_t> now_s{1'800'000'000};
  } time;

 private:
  NodeOptions opts_;
  std::unique_ptr<registry::RecordStore> reg_port_;
  std::unique_ptr<engine::RecordStore> eng_port_;
  std::unique_ptr<engine::Mounts> mounts_;
};

// One request as a client sends it, answered by calling the Api directly.
struct Req {
  std::string method = "GET";
  std::string target = "/healthz";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote = "127.0.0.1:40000";
  bool peer_cert = false;
  std::string peer_key;  // the certificate's Ed25519 key hex ("" with peer_cert: another type)
  // Served first as on the connection's I/O thread (where nothing may block), then on the pool
  // with what it hands on, as a listener serves it.
  bool io_thread = false;
};

struct Answer {
  int status = 0;
  std::string body;  // a streamed body read in full
  net::Headers headers;
  bool on_pool = false;  // served on the I/O thread first, the request went on on the pool
  boost::json::value Json() const {
    auto v = json::Parse(body);
    return v.ok() ? *v : boost::json::value();
  }
};

inline Answer Call(Api& api, const Req& r) {
  net::Request req = net::Request::ForTest(r.method, r.target, r.body);
  for (const auto& [k, v] : r.headers) req.headers.Add(k, v);
  req.remote_addr = r.remote;
  req.has_peer_cert = r.peer_cert;
  req.peer_key_hex = r.peer_key;
  net::Response res;
  bool on_pool = false;
  if (r.io_thread) {
    req.set_on_io_thread(true);
    {
      NoBlockingScope here;
      api.Serve(req, res);
    }
    req.set_on_io_thread(false);
    if (net::Handler rest = std::move(res.blocking)) {
      on_pool = true;
      res = net::Response();
      rest(req, res);
    }
  } else {
    api.Serve(req, res);
  }
  if (std::shared_ptr<net::internal::Deferred> deferred = std::move(res.deferred)) {
    // Answered from another thread (the commit that stored the record): wait as the server does.
    auto answered = std::make_shared<std::promise<net::Response>>();
    std::future<net::Response> answer = answered->get_future();
    deferred->Attach([answered](net::Response r) { answered->set_value(std::move(r)); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << r.method << " " << r.target << ": no answer";
      return Answer{0, "", {}};
    }
    res = answer.get();
  }
  Answer a{res.status, std::move(res.body), std::move(res.headers), on_pool};
  if (res.stream) {
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < res.stream->size) {
      auto n = res.stream->read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      out.append(buf.data(), *n);
    }
    a.body = std::move(out);
    a.headers.Set("Content-Length", std::to_string(res.stream->size));
  }
  return a;
}

// Request headers in brief.
inline std::pair<std::string, std::string> H(std::string k, std::string v) {
  return {std::move(k), std::move(v)};
}
inline auto AdminToken() { return H("X-Nerra-Token", kAdminToken); }
inline auto Service(std::string name) { return H("X-Nerra-Service", std::move(name)); }
inline auto Bearer(std::string token) { return H("Authorization", "Bearer " + token); }

}  // namespace nerra::httpapi::testing
