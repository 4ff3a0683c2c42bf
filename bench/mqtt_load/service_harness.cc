// mqtt_service_harness: the node's MQTT service as node start-up builds it (record store, registry,
// engine, metrics; no token verifier), on a machine listener ("tls") and a local listener, with
// one machine enrolled for a given client certificate, so mqtt_load can drive the durable
// publish road. Prints "tls <address>", "local <address>", "node <ULID>", "machine <ULID>",
// "service <name>", then "ready", and runs until its standard input closes.
//
//   mqtt_service_harness --data DIR --client-cert client.crt [--tls ADDR] [--local ADDR]
//
// The machine is kind "external", placed at the element of path "bench" with the grants
// "write:#" and "read:#"; it connects with its ULID as user name. The local service "bench" has
// the same grants and connects with its name as user name. Publishes go to
// nerra/v1/_Metric/<node>/bench/...
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/ulid.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/signal_policy.h"
#include "engine/store_port.h"
#include "identity/identity.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "mqttsrv/server.h"
#include "net/runtime.h"
#include "net/tls.h"
#include "node/adapters.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "registry/store_port.h"
#include "store/store.h"
#include "uns/ports.h"

namespace {

using namespace nerra;

// The one element of this node: "el-bench", at the path "bench".
class BenchElement final : public uns::Namespace {
 public:
  std::optional<std::string> PathOf(std::string_view id) const override {
    if (id == "el-bench") return "bench";
    return std::nullopt;
  }
};

// The Ed25519 key of a PEM certificate file, in hex.
Result<std::string> CertKeyHex(const std::string& file) {
  std::ifstream in(file);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return Error::New("no certificate in " + file);
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return Error::New("unreadable certificate in " + file);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return net::PeerPubHex(bytes);
}

int Fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, client_cert, tls_addr = "127.0.0.1:0", local_addr = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--data")
      data = argv[i + 1];
    else if (a == "--client-cert")
      client_cert = argv[i + 1];
    else if (a == "--tls")
      tls_addr = argv[i + 1];
    else if (a == "--local")
      local_addr = argv[i + 1];
  }
  if (data.empty() || client_cert.empty()) {
    std::fprintf(stderr,
                 "usage: mqtt_service_harness --data DIR --client-cert PEM [--tls ADDR] [--local "
                 "ADDR]\n");
    return 2;
  }
  log::SetDefault(log::Logger(log::NewTextHandler(log::Level::kWarn)));
  auto key_hex = CertKeyHex(client_cert);
  if (!key_hex.ok()) return Fail("client certificate", key_hex.error());

  config::Config cfg;
  cfg.ulid = NewUlidString();
  cfg.data_dir = data;
  cfg.mqtt.addr = tls_addr;
  cfg.mqtt_local.addr = local_addr;
  auto priv = identity::Generate(data + "/node.key");
  if (!priv.ok()) return Fail("identity", priv.error());
  identity::Identity id(std::move(*priv));
  auto st = store::Store::Open(data + "/store", {.time = &TimeSource::Real(),
                                                 .local_only = &engine::SignalLocalOnlyPolicy()});
  if (!st.ok()) return Fail("store", st.error());
  std::unique_ptr<store::Store> store = std::move(*st);
  auto reg_port = node::RegistryStoreOf(*store);
  auto reg_made = registry::Manager::New(reg_port.get(), cfg.ulid, TimeSource::Real());
  if (!reg_made.ok()) return Fail("registry", reg_made.error());
  std::unique_ptr<registry::Manager> reg = std::move(*reg_made);
  auto metrics = metrics::Metrics::New(nullptr, {}, nullptr);
  net::Runtime rt;

  mqttsrv::Deps d;
  d.cfg = &cfg;
  d.identity = &id;
  d.registry = reg.get();
  d.metrics = metrics.get();
  d.runtime = &rt;
  d.record_limit = cfg.limits.EffectiveMaxRecordBytes();
  d.time = &TimeSource::Real();
  auto srv_made = mqttsrv::Server::New(std::move(d));
  if (!srv_made.ok()) return Fail("mqtt listen", srv_made.error());
  std::unique_ptr<mqttsrv::Server> srv = std::move(*srv_made);

  auto engine_port = node::EngineStoreOf(*store);
  auto mounts = node::EngineMountsOf(*reg);
  auto eng = engine::Engine::New(engine_port.get(), cfg, mounts.get(), srv->LocalDeliver(),
                                 *metrics, TimeSource::Real(), nullptr);
  eng->SetSubscriberCheck(srv->SubscriberProbe());
  eng->SetAncestry(uns::Ancestry{});
  auto hook_engine = node::MqttEngineOf(*eng);
  srv->SetEngine(hook_engine.get());
  BenchElement element;
  reg->SetNamespace(&element);
  reg->SetKick(srv->KickFn());
  reg->SetDeliver(
      [&srv](std::string_view t, std::string_view p, bool r) { (void)srv->DeliverLocal(t, p, r); });
  reg->SetMetrics(*metrics);

  const std::string machine = NewUlidString();
  auto enrolled = reg->Enroll(R"({"ulid":")" + machine + R"(","pubkey":")" + *key_hex +
                              R"(","kind":"external","element":"el-bench",)"
                              R"("grants":["write:#","read:#"]})");
  if (!enrolled.ok()) return Fail("enroll", enrolled.error());
  auto local = reg->Enroll(R"({"ulid":")" + NewUlidString() +
                           R"(","kind":"local","name":"bench","grants":["write:#","read:#"]})");
  if (!local.ok()) return Fail("enroll local", local.error());
  if (Status s = srv->Serve(); !s.ok()) return Fail("serve", s.error());

  std::printf("tls %s\nlocal %s\nnode %s\nmachine %s\nservice bench\nready\n", srv->Addr().c_str(),
              srv->LocalAddr().c_str(), cfg.ulid.c_str(), machine.c_str());
  std::fflush(stdout);

  signal(SIGPIPE, SIG_IGN);
  // The write queue's figures each second while commits happen, on standard error: how many
  // writers and records each synced commit carried, and where a commit's time went (the
  // leader's wait for writers, its staging of the group, the synced write, its answers).
  std::atomic<bool> done{false};
  std::thread stats([&] {
    store::WriteQueueStats last = store->WriteQueueStats();
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const store::WriteQueueStats now = store->WriteQueueStats();
      const uint64_t syncs = now.syncs - last.syncs;
      if (syncs > 0) {
        std::fprintf(stderr,
                     "syncs/s %lu writers/sync %.1f records/sync %.1f sync_us %.0f gather_us "
                     "%.0f stage_us %.0f answer_us %.0f\n",
                     syncs, double(now.writers - last.writers) / syncs,
                     double(now.records - last.records) / syncs,
                     double(now.sync_ns - last.sync_ns) / syncs / 1e3,
                     double(now.gather_ns - last.gather_ns) / syncs / 1e3,
                     double(now.stage_ns - last.stage_ns) / syncs / 1e3,
                     double(now.answer_ns - last.answer_ns) / syncs / 1e3);
      }
      last = now;
    }
  });
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  done = true;
  stats.join();
  (void)srv->Close();
  return 0;
}
