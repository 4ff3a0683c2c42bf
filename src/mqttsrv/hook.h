// NerraHook: the node's one hook on its broker. It authenticates every connection by the listener
// it arrived on (machines by their certificate key, local services by name, people by bearer
// token), judges every subscription filter and every delivery against the identity's read zones,
// keeps the per-client subscription quota, hands namespace publishes and wills to the engine's
// ingest and answers the broker with what to do with the packet, publishes the time-sync beacon
// and has the engine replay the commands a reconnecting machine is still owed. Every refusal the
// client caused is logged, counted and audited; refusals that follow from the node's own state
// (closing, a person's session gone or expired, the quota sentinel) are silent.
//
// Thread safety: the broker calls the hook from every connection task and from the tasks that
// deliver messages, concurrently. The engine binding is read under `mu_`; the closing flag and the
// publish count are atomic; the session table, the registry and the engine guard themselves. No
// lock of the hook is held across a call into the registry, the verifier, the engine or the
// broker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "config/config.h"
#include "engine/records.h"
#include "log/log.h"
#include "log/suppress.h"
#include "mqtt/hooks.h"
#include "mqtt/packets/packets.h"
#include "mqttsrv/human_sessions.h"
#include "mqttsrv/ports.h"
#include "uns/entry.h"

namespace nerra::metrics {
class Metrics;
Metrics& NullMetrics();
}  // namespace nerra::metrics
namespace nerra::mqtt {
class Server;
}
namespace nerra::registry {
class Manager;
}
namespace nerra::tokenauth {
class Verifier;
}

namespace nerra::mqttsrv {

// The listener ids, on which the hook decides how a connection authenticates.
inline constexpr std::string_view kListenerTLS = "tls";
inline constexpr std::string_view kListenerLocal = "local";
inline constexpr std::string_view kListenerHumanTCP = "human-tcp";
inline constexpr std::string_view kListenerHumanWS = "human-ws";

// Filters over a client's subscription quota are replaced by this one, which is always refused.
inline constexpr std::string_view kQuotaSentinel = "$NERRA/quota-exceeded";

// The scope of bearer tokens on the human listeners.
inline constexpr std::string_view kBrokerScope = "broker-mqtt";

bool IsHumanListener(std::string_view listener);

// What the hook works with. Everything but `engine`, `verifier` and `metrics` is required and must
// outlive the hook.
struct HookDeps {
  const config::Config* cfg = nullptr;
  registry::Manager* registry = nullptr;
  tokenauth::Verifier* verifier = nullptr;  // null: the node has no `auth` block
  HumanSessions* humans = nullptr;
  metrics::Metrics* metrics = &metrics::NullMetrics();
  mqtt::Server* broker = nullptr;  // publishes the beacon
  log::Logger log{log::NewDiscardHandler()};
  // Where the wall clock against which people's token expiries are judged is read, and the
  // close's wait for admitted publishes measured. Required (RequiredTime); must outlive the hook.
  const TimeSource* time = nullptr;
};

class NerraHook final : public mqtt::HookBase {
 public:
  NerraHook(HookDeps deps, Engine* eng);

  std::string ID() const override { return "nerra"; }
  bool Provides(uint8_t event) const override;

  // Binds the engine (once, before the broker serves).
  void SetEngine(Engine* eng) EXCLUDES(mu_);
  Engine* engine() const EXCLUDES(mu_);

  // From now on every authentication and every new client publish is refused.
  void SetClosing() { closing_.store(true); }
  // Client publishes admitted and not yet processed.
  int64_t Publishing() const { return publishing_.load(); }
  // Waits until no admitted publish is counted or `max` passed on the hook's time source (then
  // warns with the count). Answers whether none was left.
  bool AwaitPublishes(std::chrono::nanoseconds max) EXCLUDES(admitted_mu_);

  // Publishes one time-sync beacon (nothing without an engine).
  void PublishTimeSync() EXCLUDES(mu_);
  // Whether the filter names this node's beacon: root/v1/_TimeSync/{+|node ulid}.
  bool MatchesOwnBeacon(std::string_view filter) const;
  // The topic of this node's beacon.
  std::string BeaconTopic() const;

  bool OnConnectAuthenticate(mqtt::Client& cl, const mqtt::packets::Packet& pk) override;
  bool OnACLCheck(mqtt::Client& cl, const std::string& topic, bool write) override;
  mqtt::packets::Packet OnSubscribe(mqtt::Client& cl, mqtt::packets::Packet pk) override;
  void OnSubscribed(mqtt::Client& cl, const mqtt::packets::Packet& pk,
                    const std::string& reason_codes) override;
  void OnDisconnect(mqtt::Client& cl, const Status& err, bool expire) override;
  // A network client's publish. The in-process client's (the engine's own deliveries) are not
  // shown to it (it provides OnPublishNetworkOnly): they are never ingested a second time.
  Result<mqtt::packets::Packet> OnPublish(mqtt::Client& cl, mqtt::packets::Packet pk) override;
  // A machine's or local service's publishes of one read go to the engine together
  // (Engine::IngestClientBatch): their accepted records share one synced append.
  void OnPublishBatch(mqtt::Client& cl, std::span<mqtt::packets::Packet> pks,
                      std::span<Status> answers) override;
  // The same without blocking, for the connection's I/O thread: the front publishes whose
  // records the engine appends without blocking (engine::Engine::IngestAsync, a metric whose
  // checks pass in memory), answered together once the last of their records is durable; the
  // engine's end of each (counting, indexing, local delivery) runs with the answers.
  size_t TryPublishBatchAsync(mqtt::Client& cl, std::span<const mqtt::packets::Packet> pks,
                              std::function<void(PublishAnswers)> done) override;
  void OnPacketProcessed(mqtt::Client& cl, const mqtt::packets::Packet& pk,
                         const Status& err) override;
  void OnPublishDropped(mqtt::Client& cl, const mqtt::packets::Packet& pk) override;
  // A will is judged as the publish of its connection: stored by the engine, which delivers
  // what it stored (IgnorePacketCode), refused, or (outside the topic root) handed back.
  Result<mqtt::packets::Packet> OnWillPublish(mqtt::Client& cl, mqtt::packets::Packet pk) override;

  // The answer to a publish the engine refused, by the refusal's reason, the client's version and
  // the publish's QoS.
  static mqtt::packets::Code RejectCode(const mqtt::Client& cl, const Error& err,
                                        const mqtt::packets::Packet& pk);
  // A store that takes no writes refuses a valid publish for now, and a version 3 client has no
  // refusal it could read in its PUBACK: its publish at QoS 1 or 2 ends the connection, so that
  // the client learns of the failure and sends the publish again on its next connection.
  void EndIfUnanswerable(mqtt::Client& cl, const Error& err, const mqtt::packets::Packet& pk);

  // The person's session stored by this very connection; null when another connection under the
  // same client id stored the one in the table (or there is none).
  std::shared_ptr<const HumanSession> OwnSession(const mqtt::Client& cl) const;

 private:
  struct Refusal;

  bool AuthenticateMachine(mqtt::Client& cl, const mqtt::packets::Packet& pk);
  bool AuthenticateLocal(mqtt::Client& cl, const mqtt::packets::Packet& pk);
  bool AuthenticatePerson(mqtt::Client& cl, const mqtt::packets::Packet& pk);
  // Logs (once a window per kind and client host), counts and audits one authentication
  // refusal; answers false.
  bool RefuseAuth(const Refusal& r, const mqtt::Client& cl);

  bool HumanACL(mqtt::Client& cl, const std::string& filter, bool subscribing);
  bool Admit(mqtt::Client& cl);
  // Uncounts the client's admitted publishes (OnPacketProcessed).
  void Unadmit(const mqtt::Client& cl);
  // The road of a client's publish or will, once admitted.
  Result<mqtt::packets::Packet> Ingest(mqtt::Client& cl, mqtt::packets::Packet pk, bool will);
  // A retained publish (or will) outside the root is refused (logged and audited).
  Status CheckRetained(mqtt::Client& cl, const std::string& user, const mqtt::packets::Packet& pk,
                       bool will);
  // The hook's answer to what the engine made of a publish (or will): its refusal, "ignore" for
  // a stored record (the engine delivers it), or success for traffic outside the root.
  Status Ingested(mqtt::Client& cl, const std::string& user, const mqtt::packets::Packet& pk,
                  const Result<engine::IngestResult>& r, bool will);
  Result<mqtt::packets::Packet> PublishHuman(mqtt::Client& cl, Engine& eng,
                                             mqtt::packets::Packet pk, bool will);
  void ReplayOwedCommands(mqtt::Client& cl);
  bool Expired(const HumanSession& s) const;
  // The client's identity: its session's entry on a human listener, else the registry entry
  // named by its user name.
  std::shared_ptr<const uns::Entry> EntryForClient(const mqtt::Client& cl) const;
  void AuditDenied(std::string_view operation, std::string_view reason, std::string_view door,
                   const uns::Entry* entry, std::map<std::string, std::string> metadata,
                   std::string entity_type = "", std::string entity_id = "");
  const uns::Scope* ScopeOf(Engine* eng) const;

  HookDeps d_;
  mutable Mutex mu_;
  Engine* eng_ GUARDED_BY(mu_);

  // The refusals that follow from the node's state and repeat with every attempt (a local
  // service met while the store takes no writes): logged once a window.
  log::SuppressionWindow repeated_refusals_;

  // Counts one admitted publish off; the last one wakes AwaitPublishes.
  void Unadmit() REQUIRES(admitted_mu_);

  std::atomic<bool> closing_{false};
  // Read without the lock (Publishing); moved under it, so that AwaitPublishes, which waits on
  // `publishes_done_` with it held, misses no wake-up.
  std::atomic<int64_t> publishing_{0};
  Mutex admitted_mu_;
  std::set<const mqtt::Client*> admitted_ GUARDED_BY(admitted_mu_);
  std::condition_variable_any publishes_done_;
};

}  // namespace nerra::mqttsrv
