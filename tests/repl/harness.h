// A parent with its replication door and a child with its link, in one process on loopback: real
// record stores behind the node's own store port, real TLS, the other ports faked
// (tests/repl/fakes.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "config/config.h"
#include "engine/signal_policy.h"
#include "identity/identity.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "net/tls.h"
#include "node/repl_adapters.h"
#include "repl/client.h"
#include "repl/fakes.h"
#include "repl/server.h"
#include "store/scripted_faults.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace nerra::repl::testing {

// Waits until `cond` holds, at most `limit`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Every series of the metrics as "name{v1,v2}" -> value.
inline std::map<std::string, double> Gathered(const metrics::Metrics& m) {
  std::map<std::string, double> out;
  auto fams = m.registry().Gather();
  if (!fams.ok()) return out;
  for (const auto& f : *fams) {
    for (const auto& s : f.samples) {
      std::string k = f.desc->name;
      if (!s.label_values.empty()) {
        k += "{";
        for (size_t i = 0; i < s.label_values.size(); ++i) k += (i ? "," : "") + s.label_values[i];
        k += "}";
      }
      out[k] = s.value;
    }
  }
  return out;
}

inline std::unique_ptr<metrics::Metrics> NewMetrics() {
  return metrics::Metrics::New(nullptr, config::Retention{}, nullptr);
}

// The key of node `name`: minted on first use, loaded again after a restart.
inline identity::Identity NewIdentity(const test::TempDir& dir, const std::string& name) {
  auto id = identity::LoadOrGenerate(dir.str() + "/" + name + ".key");
  if (!id.ok()) throw std::runtime_error(id.error().message());
  return id->identity;
}

inline std::unique_ptr<store::Store> OpenStore(const std::string& dir,
                                               store::Faults* faults = nullptr) {
  auto st = store::Store::Open(dir, {.time = &TimeSource::Real(),
                                     .faults = faults,
                                     .local_only = &engine::SignalLocalOnlyPolicy()});
  if (!st.ok()) throw std::runtime_error(st.error().message());
  return std::move(*st);
}

inline ServerTimings FastTimings() {
  ServerTimings t;
  t.poll_hold = std::chrono::milliseconds(600);
  t.poll_tick = std::chrono::milliseconds(10);
  t.drain_every = std::chrono::milliseconds(50);
  return t;
}

// A plain HTTPS client presenting `id`'s certificate and pinning `server_pub`.
inline std::unique_ptr<net::HttpClient> RawClient(net::Runtime& rt, const identity::Identity& id,
                                                  const std::string& server_pub) {
  auto pair = id.SelfSignedCert("nerra-child");
  auto tls = net::NewClientTls(net::CertificatePem{pair->cert_pem, pair->key_pem});
  net::ClientOptions o;
  o.tls = *tls;
  o.peer_check = net::PinKey(server_pub, "parent");
  o.timeout_ns = 20'000'000'000;
  return std::move(*net::HttpClient::New(rt, o));
}

// A parent node: store, door and the door's ports.
struct Parent {
  // `engine_of`, when set, serves the door's engine over the parent's store instead of the fake
  // (what it answers must outlive the parent).
  Parent(net::Runtime& rt, const test::TempDir& dir, std::string name, std::string ulid,
         ServerTimings timings = FastTimings(), uint64_t max_blob_bytes = 0,
         const std::function<DoorEngine*(store::Store&)>& engine_of = nullptr)
      : id(NewIdentity(dir, name)),
        st(OpenStore(dir.str() + "/" + name, &faults)),
        port(node::ReplStoreOf(*st)),
        engine(st.get()),
        registry(st.get()),
        metrics(NewMetrics()) {
    cfg.ulid = std::move(ulid);
    cfg.repl.addr = "127.0.0.1:0";
    cfg.limits.max_blob_bytes = max_blob_bytes;
    auto lim = std::make_unique<FakeLimiter>();
    limiter = lim.get();
    ServerDeps d;
    d.runtime = &rt;
    d.cfg = &cfg;
    d.store = port.get();
    d.engine = engine_of ? engine_of(*st) : &engine;
    d.id = &id;
    d.registry = &registry;
    d.elements = &elements;
    d.placements = &elements;
    d.blobs = &blobs;
    d.metrics = metrics.get();
    d.limiter = std::move(lim);
    d.logger = log::Logger(log::NewDiscardHandler());
    if (timings.time == nullptr) timings.time = &time;
    door = Server::NewServer(std::move(d), std::move(timings));
  }
  ~Parent() {
    door->Stop();
    door.reset();
  }

  void Start() {
    auto a = door->Start();
    if (!a.ok()) throw std::runtime_error(a.error().message());
    addr = *a;
  }
  std::string url() const { return "https://" + addr; }
  // Moves the door's steady clock (audit folding) forward.
  void Advance(std::chrono::nanoseconds d) { time.skew_ns += d.count(); }
  std::string pub() const { return id.PublicHex(); }

  // Enrolls `child` as a node placed at `element`, whose path here is `mount`.
  void Enroll(const identity::Identity& child, const std::string& ulid, const std::string& element,
              const std::string& mount) {
    elements.Place(element, mount);
    registry.Put(uns::Entry{.ulid = ulid,
                            .pubkey = child.PublicHex(),
                            .kind = uns::EntryKind::kNode,
                            .name = "child-" + ulid,
                            .element = element});
  }

  // Appends one record of `stream` at this node; answers its offset.
  uint64_t Append(std::string_view stream, std::string topic, std::string payload = "{}") {
    store::Record r;
    r.topic = std::move(topic);
    r.payload = std::move(payload);
    r.ts = 1700000000000;
    r.attribution.written_by = "admin";
    auto a = st->Append(stream, {r});
    if (!a.ok()) throw std::runtime_error(a.error().message());
    return a->first;
  }

  config::Config cfg;
  identity::Identity id;
  store::testing::ScriptedFaults faults;  // the store's injected failures
  std::unique_ptr<store::Store> st;
  std::unique_ptr<RecordStore> port;  // the store as replication sees it
  FakeDoorEngine engine;
  FakeRegistry registry;
  FakeElements elements;
  MemBlobStore blobs;
  FakeLimiter* limiter = nullptr;
  std::unique_ptr<metrics::Metrics> metrics;
  // The door's time: the system's, moved on by Advance.
  struct SkewedTime final : TimeSource {
    SystemTime SystemNow() const override {
      return TimeSource::Real().SystemNow() + std::chrono::nanoseconds(skew_ns.load());
    }
    MonotonicTime MonotonicNow() const override {
      return TimeSource::Real().MonotonicNow() + std::chrono::nanoseconds(skew_ns.load());
    }
    std::atomic<int64_t> skew_ns{0};
  } time;
  std::unique_ptr<Server> door;
  std::string addr;
};

// A child node: store, link and the link's ports; its tasks run on their own threads.
struct Child {
  Child(net::Runtime& rt, const test::TempDir& dir, std::string name, std::string ulid_,
        const std::string& parent_url, const std::string& parent_pub, uint64_t max_record = 0)
      : ulid(std::move(ulid_)),
        id(NewIdentity(dir, name)),
        st(OpenStore(dir.str() + "/" + name)),
        port(node::ReplStoreOf(*st)),
        engine(st.get()),
        metrics(NewMetrics()) {
    auto c = Client::New(rt, parent_url, parent_pub, id, max_record,
                         log::Logger(log::NewDiscardHandler()), TimeSource::Real());
    if (!c.ok()) throw std::runtime_error(c.error().message());
    client = std::move(*c);
  }
  ~Child() { StopTasks(); }

  void StartUplink(UplinkOptions o = FastUplink()) {
    tasks.emplace_back([this, o] { RunUplink(*client, *port, engine, *metrics, stop, o); });
    tasks.emplace_back([this, o] { RunBlobPasses(*client, &blobs, *metrics, stop, o); });
  }
  void StartDownlink(DownlinkOptions o = FastDownlink()) {
    tasks.emplace_back([this, o] { RunDownlink(*client, *port, engine, *metrics, stop, o); });
  }
  void StopTasks() {
    stop.Stop();
    for (std::thread& t : tasks) t.join();
    tasks.clear();
  }
  static UplinkOptions FastUplink() {
    UplinkOptions o;
    o.rest = std::chrono::milliseconds(10);
    o.blob_list_every = std::chrono::milliseconds(200);
    o.backoff_base = std::chrono::milliseconds(50);
    o.backoff_cap = std::chrono::milliseconds(400);
    return o;
  }
  static DownlinkOptions FastDownlink() {
    DownlinkOptions o;
    o.poll_wait = std::chrono::seconds(2);
    o.rest = std::chrono::milliseconds(20);
    o.backoff_cap = std::chrono::milliseconds(400);
    o.retry_cap = std::chrono::milliseconds(400);
    return o;
  }

  // Appends records to one of this node's streams; answers the first offset.
  uint64_t Append(std::string_view stream, std::vector<store::Record> recs) {
    auto a = st->Append(stream, recs);
    if (!a.ok()) throw std::runtime_error(a.error().message());
    return a->first;
  }
  uint64_t Append(std::string_view stream, std::string topic, std::string payload = "{}") {
    store::Record r;
    r.topic = std::move(topic);
    r.payload = std::move(payload);
    r.ts = 1700000000000;
    r.attribution.written_by = "svc";
    return Append(stream, std::vector<store::Record>{r});
  }
  uint64_t UplinkCursor(std::string_view stream) const {
    return st->CursorGet(uns::UplinkCursor(client->ParentPub()), stream).value();
  }

  std::string ulid;
  identity::Identity id;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<RecordStore> port;  // the store as replication sees it
  FakeLinkEngine engine;
  MemBlobStore blobs;
  std::unique_ptr<metrics::Metrics> metrics;
  std::unique_ptr<Client> client;
  StopSignal stop;
  std::vector<std::thread> tasks;
};

}  // namespace nerra::repl::testing
