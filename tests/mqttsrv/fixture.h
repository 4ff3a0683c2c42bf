// Shared set-up of the MQTT service tests: the real service over a record store in a temporary
// directory, the real registry, engine, metrics and token verifier (its key set minted by PyJWT),
// loopback listeners on port 0, captured log records and helpers to make connections the hook
// judges without a socket.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/signal_policy.h"
#include "engine/store_port.h"
#include "identity/identity.h"
#include "metrics/metrics.h"
#include "mqtt/client.h"
#include "mqtt/server.h"
#include "mqttsrv/server.h"
#include "net/runtime.h"
#include "node/adapters.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "registry/store_port.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/metric_value.h"
#include "testing/temp_dir.h"
#include "tokenauth/testutil.h"
#include "tokenauth/tokenauth.h"
#include "uns/fakes.h"
#include "uns/ports.h"

namespace nerra::mqttsrv::testing {

inline constexpr const char* kNode = "01HN0DE0000000000000000000";
inline constexpr const char* kIssuer = "https://issuer.test";
inline constexpr const char* kAudience = "nerra";

using test::MetricValue;

// Polls `cond` every 5 ms for up to `limit`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string T(std::string_view contract, std::string_view node, std::string_view path) {
  return "nerra/v1/" + std::string(contract) + "/" + std::string(node) + "/" + std::string(path);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Listeners to bind (port 0 on loopback); set before Start.
  bool tls_ = true, local_ = true, human_tcp_ = true, human_ws_ = false;
  bool with_verifier_ = true;

  void SetUp() override {
    cfg_.ulid = kNode;
    cfg_.data_dir = dir_.str();
    auto priv = identity::Generate(dir_.str() + "/node.key");
    ASSERT_TRUE(priv.ok()) << priv.error().message();
    id_ = std::make_unique<identity::Identity>(std::move(*priv));
    log::SetDefault(log::Logger(logs_.handler()));
  }
  void TearDown() override {
    if (srv_) (void)srv_->Close();
    srv_.reset();
    hook_engine_.reset();
    engine_.reset();
    log::SetDefault(log::Logger(log::NewTextHandler(log::Level::kInfo)));
  }

  // Builds the whole service as node start-up does, engine bound, serving.
  void Start() {
    if (tls_) cfg_.mqtt.addr = "127.0.0.1:0";
    if (local_) cfg_.mqtt_local.addr = "127.0.0.1:0";
    if (human_tcp_) cfg_.mqtt_human.tcp_addr = "127.0.0.1:0";
    if (human_ws_) cfg_.mqtt_human.ws_addr = "127.0.0.1:0";
    auto st = store::Store::Open(
        dir_.str() + "/store",
        {.time = &TimeSource::Real(), .local_only = &engine::SignalLocalOnlyPolicy()});
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    reg_port_ = node::RegistryStoreOf(*store_);
    auto reg = registry::Manager::New(reg_port_.get(), kNode, TimeSource::Real());
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    reg_ = std::move(*reg);
    metrics_ = metrics::Metrics::New(nullptr, {}, nullptr);
    if (with_verifier_) MakeVerifier();

    Deps d;
    d.cfg = &cfg_;
    d.identity = id_.get();
    d.registry = reg_.get();
    d.verifier = verifier_.get();
    d.metrics = metrics_.get();
    d.runtime = &rt_;
    d.record_limit = cfg_.limits.EffectiveMaxRecordBytes();
    d.time = &time_;
    auto srv = Server::New(std::move(d));
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);

    engine_port_ = node::EngineStoreOf(*store_);
    mounts_ = node::EngineMountsOf(*reg_);
    engine_ = engine::Engine::New(engine_port_.get(), cfg_, mounts_.get(), srv_->LocalDeliver(),
                                  *metrics_, TimeSource::Real(), nullptr);
    engine_->SetSubscriberCheck(srv_->SubscriberProbe());
    engine_->SetAncestry(uns::Ancestry{});
    hook_engine_ = node::MqttEngineOf(*engine_);
    srv_->SetEngine(hook_engine_.get());
    reg_->SetNamespace(&ns_);
    reg_->SetAuthoring([this](std::string_view path) -> Result<std::string> {
      std::string id = "el-" + std::string(path);
      std::replace(id.begin(), id.end(), '/', '-');
      ns_.Put(id, std::string(path));
      return id;
    });
    reg_->SetKick(srv_->KickFn());
    reg_->SetDeliver([this](std::string_view t, std::string_view p, bool r) {
      (void)srv_->DeliverLocal(t, p, r);
    });
    reg_->SetMetrics(*metrics_);
    ASSERT_TRUE(srv_->Serve().ok());
  }

  // A key set of r1 and the tokens asked for, minted now (claims as JSON objects).
  void MakeVerifier() {
    tokenauth::Config tc;
    tc.issuer = kIssuer;
    tc.audience = kAudience;
    tc.jwks_url = "https://127.0.0.1:1/jwks";
    jwks_store_.SetJWKS(Tokens().Document({"r1"}));
    tokenauth::Options o;
    o.fetch = [](const std::string&) -> Result<std::string> { return Error::New("offline"); };
    auto v = tokenauth::Verifier::New(tc, &jwks_store_, verifier_metrics_, TimeSource::Real(),
                                      std::move(o));
    ASSERT_TRUE(v.ok()) << v.error().message();
    verifier_ = std::move(*v);
  }
  // The key set and the tokens of the tests, minted once per process: "good" (alice, an hour
  // left), "expired" (alice, expired an hour ago), "issuer" (alice, another issuer).
  static const tokenauth::testing::Minted& Tokens() {
    static const tokenauth::testing::Minted minted = [] {
      const int64_t now = NowUnixNanos() / 1'000'000'000;
      return tokenauth::testing::Mint({
          {"good", "RS256", "r1", "r1", Claims("alice", now + 3600)},
          {"expired", "RS256", "r1", "r1", Claims("alice", now - 3600)},
          {"issuer", "RS256", "r1", "r1",
           R"({"iss":"https://other.test","aud":"nerra","sub":"alice","exp":)" +
               std::to_string(now + 3600) + "}"},
      });
    }();
    return minted;
  }
  static const std::string& Token(const std::string& name) { return Tokens().tokens.at(name); }
  // Claims of a person's token for the test issuer and audience.
  static std::string Claims(std::string_view sub, int64_t exp_unix) {
    return R"({"iss":")" + std::string(kIssuer) + R"(","aud":")" + kAudience + R"(","sub":")" +
           std::string(sub) + R"(","exp":)" + std::to_string(exp_unix) + "}";
  }

  // Enrols a machine with a key and grants; answers its ULID.
  void EnrollMachine(const std::string& ulid, const std::string& key_hex,
                     const std::string& grants_json = R"(["read:#","write:#"])",
                     const std::string& kind = "external", const std::string& element = "el-a") {
    ns_.Put(element, "plant/" + element);
    std::string e = R"({"ulid":")" + ulid + R"(","pubkey":")" + key_hex + R"(","kind":")" + kind +
                    R"(","element":")" + element + R"(","grants":)" + grants_json + "}";
    auto r = reg_->Enroll(e);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // A connection on `listener` as the broker holds it after reading this CONNECT, without a
  // socket: the hook judges it like any other.
  std::shared_ptr<mqtt::Client> Conn(std::string_view listener, std::string_view client_id,
                                     std::string_view user, std::string_view password = "",
                                     uint8_t version = 4,
                                     std::vector<mqtt::packets::UserProperty> props = {}) {
    mqtt::packets::Packet pk = ConnectPacket(client_id, user, password, version, std::move(props));
    auto cl = srv_->broker().NewClient(nullptr, std::string(listener), "", false);
    cl->ParseConnect(std::string(listener), pk);
    last_connect_ = pk;
    return cl;
  }
  static mqtt::packets::Packet ConnectPacket(std::string_view client_id, std::string_view user,
                                             std::string_view password, uint8_t version,
                                             std::vector<mqtt::packets::UserProperty> props) {
    mqtt::packets::Packet pk;
    pk.fixed_header.type = mqtt::packets::Connect;
    pk.protocol_version = version;
    pk.connect->protocol_name = "MQTT";
    pk.connect->client_identifier = std::string(client_id);
    pk.connect->username = std::string(user);
    pk.connect->username_flag = !user.empty();
    pk.connect->password = std::string(password);
    pk.connect->password_flag = !password.empty();
    pk.connect->clean = true;
    pk.properties.user = std::move(props);
    return pk;
  }
  bool Authenticate(mqtt::Client& cl) {
    return srv_->hook().OnConnectAuthenticate(cl, last_connect_);
  }

  static mqtt::packets::Packet Publish(std::string topic, std::string payload, uint8_t qos = 1,
                                       bool retain = false) {
    mqtt::packets::Packet pk;
    pk.fixed_header.type = mqtt::packets::Publish;
    pk.fixed_header.qos = qos;
    pk.fixed_header.retain = retain;
    pk.packet_id = qos > 0 ? 7 : 0;
    pk.topic_name = std::move(topic);
    pk.payload = std::move(payload);
    return pk;
  }

  std::vector<store::StoredRecord> Stream(std::string_view stream) {
    return engine_port_->ReadRecords(stream, 1, 10000, nullptr).records;
  }
  // The audit events written so far, as their payload texts.
  std::vector<std::string> Audits() {
    std::vector<std::string> out;
    for (const auto& r : Stream("audit")) out.push_back(r.payload);
    return out;
  }
  double AuthRejects(std::string door, std::string reason) {
    return MetricValue(*metrics_, "nerra_auth_rejections_total",
                       {{"door", std::move(door)}, {"reason", std::move(reason)}});
  }

  test::TempDir dir_{"nerra-mqttsrv"};
  test::LogCapture logs_;
  config::Config cfg_;
  std::unique_ptr<identity::Identity> id_;
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 8}};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<registry::RecordStore> reg_port_;
  std::unique_ptr<registry::Manager> reg_;
  std::unique_ptr<metrics::Metrics> metrics_;
  tokenauth::testing::FakeRecordStore jwks_store_;
  tokenauth::testing::FakeMetrics verifier_metrics_;  // outlives the verifier
  std::unique_ptr<tokenauth::Verifier> verifier_;
  uns::testing::FakeNamespace ns_;
  std::unique_ptr<engine::RecordStore> engine_port_;
  std::unique_ptr<engine::Mounts> mounts_;
  // The service's wall clock, whole seconds the tests move (now_s_); its monotonic clock runs.
  struct SetWall final : TimeSource {
    SystemTime SystemNow() const override { return SystemTime(std::chrono::seconds(now_s.load())); }
    MonotonicTime MonotonicNow() const override { return TimeSource::Real().MonotonicNow(); }
    std::atomic<int64_t> now_s{NowUnixNanos() / 1'000'000'000};
  } time_;
  std::atomic<int64_t>& now_s_ = time_.now_s;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<Engine> hook_engine_;  // the engine as the hook sees it
  mqtt::packets::Packet last_connect_;
};

}  // namespace nerra::mqttsrv::testing
