// Server: the node's MQTT service. It owns the embedded broker, configured from the node's
// configuration, with the node hook and up to four listeners:
//
//   "tls"        mqtt.addr            TLS 1.3, client certificate required  machines (key enrolled)
//   "local"      mqtt_local.addr      plain TCP on loopback                 local services by name
//   "human-tcp"  mqtt_human.tcp_addr  TLS 1.3 (tls.cert_file or self-signed) people, bearer token
//   "human-ws"   mqtt_human.ws_addr   WebSocket over TLS 1.3, as human-tcp  people, bearer token
//
// and offers the node what it needs of MQTT: the bound addresses, the engine's local delivery
// (DeliverLocal) and subscriber probe (HasSubscriberFor), the registry's kick, the time-sync
// beacon task and an ordered close. Node start-up, in this order:
//
//   auto srv = mqttsrv::Server::New({.cfg = &cfg, .identity = &id, .registry = &reg,
//                                    .verifier = verifier_or_null, .metrics = m,
//                                    .runtime = &rt,
//                                    .record_limit = cfg.limits.EffectiveMaxRecordBytes(),
//                                    .time = &node_time});
//   // failure: "node %s: mqtt listen: %w"
//   engine = Engine::New(..., srv->LocalDeliver(), ...);
//   engine->SetSubscriberCheck(srv->SubscriberProbe());
//   srv->SetEngine(engine_port);                  // the port over the engine
//   reg.SetKick(srv->KickFn());   reg.SetDeliver(...DeliverLocal...);
//   (deliver every stored last value once through DeliverLocal, retained)
//   srv->Serve();                                  // returns once listening
//   node::BackgroundTask beacon([&] { srv->RunBeacon(beacon_interval, stop); });
//   node::BackgroundTask sweeper([&] { srv->RunHumanSweeper(stop); });
//   ...
//   stop.Stop(); (both tasks end) srv->Close();    // after the log mirror stopped
//
// Thread safety: DeliverLocal, HasSubscriberFor and Kick may be called from any thread (they are
// synchronous and may block briefly on the broker's locks, never on I/O); Close once from a thread
// that is not one of the runtime's I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/time_source.h"
#include "config/config.h"
#include "engine/ports.h"
#include "log/log.h"
#include "mqttsrv/hook.h"
#include "mqttsrv/human_sessions.h"
#include "mqttsrv/ports.h"

namespace nerra::identity {
class Identity;
}
namespace nerra::mqtt {
class Server;
namespace listeners {
class Listener;
}
}  // namespace nerra::mqtt
namespace nerra::net {
class Runtime;
}

namespace nerra::mqttsrv {

// What the service is built from. `cfg`, `identity`, `registry`, `runtime` and `time` are
// required; every pointer must outlive the service.
struct Deps {
  const config::Config* cfg = nullptr;
  const identity::Identity* identity = nullptr;
  registry::Manager* registry = nullptr;
  tokenauth::Verifier* verifier = nullptr;  // null: no `auth` block, people are refused
  Engine* engine = nullptr;                 // usually null here and bound later by SetEngine
  metrics::Metrics* metrics = &metrics::NullMetrics();
  // Runs the connections; packets are processed on its blocking pool.
  net::Runtime* runtime = nullptr;
  // The byte limit of a record payload (limits.max_record_bytes, 4 MiB when unset).
  uint64_t record_limit = 4 * config::kMiB;
  // The node's logger, carrying "node"; "comp"="mqtt" is added. When absent: the default logger
  // with "node" and "comp"="mqtt".
  std::optional<log::Logger> logger;
  // Where the time is read: people's token expiries, their sessions' sweeps and the broker's own
  // expiries and sweeps, the close's wait for admitted publishes.
  const TimeSource* time = nullptr;
};

class Server final : private HumanKicker {
 public:
  // Builds the broker and binds every configured listener (people's sessions are swept by
  // RunHumanSweeper). Fails with the first failure (certificates, a listener that cannot bind).
  static Result<std::unique_ptr<Server>> New(Deps deps);
  // Closes (when Close was not called).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("host:port") of each listener; "" when it is not configured.
  std::string Addr() const { return AddrOf(kListenerTLS); }
  std::string LocalAddr() const { return AddrOf(kListenerLocal); }
  std::string HumanTCPAddr() const { return AddrOf(kListenerHumanTCP); }
  std::string HumanWSAddr() const { return AddrOf(kListenerHumanWS); }

  // The certificate the "tls" listener presents (PEM): the node's self-signed one.
  const std::string& MachineCertificatePEM() const { return machine_cert_pem_; }

  void SetEngine(Engine* eng) { hook_->SetEngine(eng); }
  // Starts the broker's event loop and every listener; returns once they serve.
  Status Serve();
  // Publishes the time-sync beacon every `interval` until `stop` closes (the first one interval
  // after the call); returns at once for an interval of 0 or less. Blocks: run it on a thread.
  void RunBeacon(config::Duration interval, const StopSignal& stop);
  // Sweeps people's sessions every ten seconds (SweepInvalidHumanSessions) until `stop` closes;
  // returns at once when no human listener is configured. Blocks: run it on a thread.
  void RunHumanSweeper(const StopSignal& stop);

  // Publishes a stored record on the broker at QoS 1; subscribers receive it where their read
  // access allows. A failure (the broker closing, a subscriber's copy that could not be queued)
  // is returned, so that a command stays owed; copies that could not be queued answer an error
  // carrying engine::MissedDelivery with the machines and services that missed them.
  Status DeliverLocal(std::string_view topic, std::string_view payload, bool retain);
  // Whether a live connection of a machine or local service whose user name is `ulid` holds a
  // plain subscription matching `topic`. People never count.
  bool HasSubscriberFor(std::string_view topic, std::string_view ulid) const;
  // Disconnects every connection of a machine or local service with "not authorized" and drops
  // the sessions the broker keeps for it; one kick is counted per session.
  void Kick(std::string_view ulid);

  // The same as the engine's and the registry's ports; valid while the service lives.
  engine::LocalDeliver LocalDeliver();
  engine::HasSubscriberFor SubscriberProbe();
  std::function<void(std::string_view)> KickFn();

  // One sweep of people's sessions at `now`: a session whose token expired, or whose personal
  // access token no longer holds for "broker-mqtt", is disconnected with "not authorized" (counted
  // as a kick) and dropped.
  void SweepInvalidHumanSessions(Timestamp now);

  // Closes once, in order (after RunHumanSweeper has returned): new connections and publishes are
  // refused, admitted
  // publishes are awaited (2 seconds at most), every client is disconnected with "server shutting
  // down", the listeners close and the broker stops. Every call returns the first result.
  Status Close();

  mqtt::Server& broker() { return *broker_; }
  NerraHook& hook() { return *hook_; }
  HumanSessions& human_sessions() { return humans_; }

 private:
  explicit Server(Deps deps);
  Status Init();
  std::string AddrOf(std::string_view id) const;
  bool KickHuman(const std::string& client_id, const void* conn) override;

  Deps d_;
  const TimeSource& time_;  // d_.time, which must be set
  log::Logger log_;
  std::string machine_cert_pem_;
  HumanSessions humans_;
  VerifierPersonalAccessTokenCheck pat_check_;
  std::unique_ptr<HumanSessionSweeper> sweeper_task_;
  std::unique_ptr<mqtt::Server> broker_;
  std::shared_ptr<NerraHook> hook_;

  std::once_flag close_once_;
  Status close_err_;
};

}  // namespace nerra::mqttsrv
