#include "mqttsrv/server.h"

#include <algorithm>
#include <limits>

#include "identity/identity.h"
#include "metrics/metrics.h"
#include "mqtt/client.h"
#include "mqtt/listeners/listeners.h"
#include "mqtt/server.h"
#include "mqttsrv/log_bridge.h"
#include "net/runtime.h"
#include "net/tls.h"
#include "tokenauth/tokenauth.h"

namespace nerra::mqttsrv {

namespace packets = mqtt::packets;

namespace {

constexpr std::chrono::seconds kCloseDrain{2};

// What one authenticated connection holds at rest, measured on idle TLS connections of a release
// build (the client and its session, the socket and its task, the TLS state with its record
// buffers released, the allocator's share): the figure connections count for in the memory
// budget, whose half is theirs (a quarter is the record store's).
constexpr int64_t kClientMemoryBytes = 24 << 10;
// The memory of ended connections goes back to the system after a burst of this many.
constexpr int64_t kReleaseAfterEnded = 64;

Result<std::shared_ptr<const net::ServerTls>> TlsOf(const identity::CertPair& pair,
                                                    net::ClientCertMode mode) {
  return net::NewServerTls(net::CertificatePem{pair.cert_pem, pair.key_pem}, mode);
}

std::shared_ptr<mqtt::Capabilities> CapabilitiesOf(const config::Config& cfg,
                                                   uint64_t record_limit) {
  auto caps = std::make_shared<mqtt::Capabilities>();
  const config::MQTTLimits& l = cfg.mqtt_limits;
  caps->MaximumClients = l.EffectiveMaxClients();
  caps->ReceiveMaximum = l.EffectiveReceiveMaximum();
  caps->MaximumClientWritesPending = l.EffectiveMaxPendingWritesPerClient();
  caps->MaximumSessionExpiryInterval =
      static_cast<uint32_t>(l.EffectiveMaxSessionExpiry() / config::kSecond);
  caps->TopicAliasMaximum = l.EffectiveMaxTopicAliasesPerClient();
  caps->MaximumInflight = l.EffectiveMaximumInflight();
  caps->MaximumPacketSize = static_cast<uint32_t>(
      std::min<uint64_t>(record_limit + 65536, std::numeric_limits<uint32_t>::max()));
  caps->SharedSubAvailable = 0;
  return caps;
}

}  // namespace

Server::Server(Deps deps)
    : d_(std::move(deps)),
      time_(RequiredTime(d_.time, "mqtt service")),
      // A logger handed in carries the node already; each key stands once on a line.
      log_(d_.logger ? d_.logger->With({{"comp", "mqtt"}})
                     : log::Default().With({{"node", d_.cfg->ulid}, {"comp", "mqtt"}})),
      humans_(*d_.metrics),
      pat_check_(d_.verifier) {}

Result<std::unique_ptr<Server>> Server::New(Deps deps) {
  std::unique_ptr<Server> s(new Server(std::move(deps)));
  NERRA_RETURN_IF_ERROR(s->Init());
  return s;
}

Status Server::Init() {
  const config::Config& cfg = *d_.cfg;
  // The machines' listener: the node's own certificate; any client certificate is taken, and
  // the hook judges it by its key alone.
  NERRA_ASSIGN_OR_RETURN(identity::CertPair own, d_.identity->SelfSignedCert(cfg.ulid));
  NERRA_ASSIGN_OR_RETURN(auto tls_machines, TlsOf(own, net::ClientCertMode::kRequire));
  machine_cert_pem_ = own.cert_pem;
  // The people's listeners: the operator's certificate when configured.
  NERRA_ASSIGN_OR_RETURN(
      identity::CertPair server,
      identity::ServerCert(*d_.identity, cfg.ulid, cfg.tls.cert_file, cfg.tls.key_file));
  NERRA_ASSIGN_OR_RETURN(auto tls_people, TlsOf(server, net::ClientCertMode::kNone));

  mqtt::Options opts;
  opts.InlineClient = true;
  opts.Runtime = d_.runtime;
  opts.Time = &time_;
  opts.ProcessOnBlockingPool = true;
  // The publishes of one read share one synced append: a publisher ahead of the node is read in
  // larger chunks, to take what it has in flight at once.
  opts.ClientNetReadBufferMax = 64 << 10;
  // The broker and the hook log what clients can make happen over and over (refusals, dropped
  // deliveries): both through one suppression window; the counters keep the exact numbers.
  auto suppression = std::make_shared<ZolvoLogShared>(time_);
  opts.Logger =
      log::Logger(std::make_shared<ZolvoLogHandler>(log::Default().handler(), suppression, time_));
  opts.Capabilities = CapabilitiesOf(cfg, d_.record_limit);
  opts.ClientMemoryBytes = kClientMemoryBytes;
  opts.ClientsMemoryBudget = static_cast<int64_t>(cfg.limits.EffectiveMemoryBudget() / 2);
  opts.ReleaseMemoryAfterEnded = kReleaseAfterEnded;
  if (const int64_t fit = opts.AuthenticatedInMemoryBudget();
      opts.Capabilities->MaximumClients > fit) {
    log_.Warn(
        "mqtt_limits.max_clients is more than limits.memory_budget holds: connections beyond "
        "it are refused",
        {{"max_clients", opts.Capabilities->MaximumClients},
         {"clients_max", fit},
         {"bytes_per_client", kClientMemoryBytes},
         {"memory_budget", cfg.limits.EffectiveMemoryBudget()}});
  }
  const int64_t fit = std::min(opts.ClientsInMemoryBudget(), opts.Capabilities->MaximumClients);
  if (d_.runtime != nullptr) d_.runtime->ReserveDescriptors(static_cast<size_t>(fit));
  broker_ = std::make_unique<mqtt::Server>(std::move(opts));

  HookDeps hd;
  hd.cfg = d_.cfg;
  hd.registry = d_.registry;
  hd.verifier = d_.verifier;
  hd.humans = &humans_;
  hd.metrics = d_.metrics;
  hd.broker = broker_.get();
  hd.log = log::Logger(std::make_shared<ZolvoLogHandler>(log_.handler(), suppression, time_));
  hd.time = &time_;
  hook_ = std::make_shared<NerraHook>(std::move(hd), d_.engine);
  NERRA_RETURN_IF_ERROR(broker_->AddHook(hook_, {}));

  struct Wanted {
    std::string_view id;
    const std::string& addr;
    std::shared_ptr<const net::ServerTls> tls;
    bool ws;
  };
  const Wanted wanted[] = {
      {kListenerTLS, cfg.mqtt.addr, tls_machines, false},
      {kListenerLocal, cfg.mqtt_local.addr, nullptr, false},
      {kListenerHumanTCP, cfg.mqtt_human.tcp_addr, tls_people, false},
      {kListenerHumanWS, cfg.mqtt_human.ws_addr, tls_people, true},
  };
  for (const Wanted& w : wanted) {
    if (w.addr.empty()) continue;
    mqtt::listeners::Config lc;
    lc.ID = std::string(w.id);
    lc.Address = w.addr;
    lc.TLSConfig = w.tls;
    NERRA_RETURN_IF_ERROR(broker_->AddListener(w.ws ? mqtt::listeners::NewWebsocket(lc)
                                                    : mqtt::listeners::NewTCP(lc)));
  }
  sweeper_task_ = std::make_unique<HumanSessionSweeper>(
      &humans_, static_cast<HumanKicker*>(this), d_.verifier != nullptr ? &pat_check_ : nullptr,
      *d_.metrics, log_, time_);
  return OkStatus();
}

void Server::RunHumanSweeper(const StopSignal& stop) {
  if (d_.cfg->mqtt_human.tcp_addr.empty() && d_.cfg->mqtt_human.ws_addr.empty()) return;
  sweeper_task_->RunSweeper(stop);
}

Server::~Server() {
  if (Status closed = Close(); !closed.ok()) {
    log::Default().Warn("mqtt server close failed", {{"err", closed.error()}});
  }
}

std::string Server::AddrOf(std::string_view id) const {
  auto [l, ok] = broker_->listeners().Get(std::string(id));
  return ok ? l->Address() : std::string();
}

Status Server::Serve() { return broker_->Serve(); }

void Server::RunBeacon(config::Duration interval, const StopSignal& stop) {
  if (interval <= 0) return;
  while (!stop.WaitFor(std::chrono::nanoseconds(interval))) hook_->PublishTimeSync();
}

Status Server::DeliverLocal(std::string_view topic, std::string_view payload, bool retain) {
  Status st = broker_->Publish(std::string(topic), packets::Payload(payload), retain, 1);
  if (st.ok()) return st;
  // A subscriber that missed the record was reported where its copy was dropped (the broker's
  // drop warnings); the answer names the machines and services among them, so that a command
  // stays owed only to a machine that missed it. Anything else is reported here.
  if (const auto* missed = As<mqtt::MissedSubscribers>(st.error())) {
    engine::MissedDelivery users;
    for (const std::string& id : missed->client_ids) {
      std::shared_ptr<mqtt::Client> cl = broker_->clients().Get(id);
      if (cl != nullptr && !cl->Inline() && !IsHumanListener(cl->Listener())) {
        users.users.push_back(cl->Properties().Username);
      }
    }
    return Error::WithPayload(std::move(users), st.error().message(), st.error());
  }
  if (!packets::IsCode(st, packets::TooManyPendingWritesCode)) {
    log::Default().Warn("local delivery failed",
                        {{"topic", topic}, {"retain", retain}, {"err", st.error()}});
  }
  return st;
}

namespace {

// A machine's or local service's own session (never a person's, never the in-process client).
bool KeyedSession(const mqtt::Client& cl, std::string_view ulid) {
  return !cl.Inline() && !IsHumanListener(cl.Listener()) && cl.Properties().Username == ulid;
}

}  // namespace

bool Server::HasSubscriberFor(std::string_view topic, std::string_view ulid) const {
  if (ulid.empty()) return false;
  mqtt::Subscribers subs = broker_->topics().Subscribers(std::string(topic));
  for (const auto& [id, sub] : subs.Subscriptions) {
    std::shared_ptr<mqtt::Client> cl = broker_->clients().Get(id);
    if (cl != nullptr && !cl->Closed() && KeyedSession(*cl, ulid)) return true;
  }
  return false;
}

void Server::Kick(std::string_view ulid) {
  if (ulid.empty()) return;
  for (auto& [id, cl] : broker_->clients().GetAll()) {
    if (!KeyedSession(*cl, ulid)) continue;
    broker_->EndSession(cl, packets::NotAuthorizedCode);
    d_.metrics->SessionKick();
  }
}

engine::LocalDeliver Server::LocalDeliver() {
  return [this](std::string_view topic, std::string_view payload, bool retain) {
    return DeliverLocal(topic, payload, retain);
  };
}

engine::HasSubscriberFor Server::SubscriberProbe() {
  return [this](std::string_view topic, std::string_view ulid) {
    return HasSubscriberFor(topic, ulid);
  };
}

std::function<void(std::string_view)> Server::KickFn() {
  return [this](std::string_view ulid) { Kick(ulid); };
}

// ---- people's sessions ----

void Server::SweepInvalidHumanSessions(Timestamp now) {
  sweeper_task_->SweepInvalidHumanSessions(SaturatedUnixNanos(now));
}

bool Server::KickHuman(const std::string& client_id, const void* conn) {
  std::shared_ptr<mqtt::Client> cl = broker_->clients().Get(client_id);
  if (cl == nullptr || cl->Closed() || (conn != nullptr && cl.get() != conn)) return false;
  // The client is stopped whatever its last write answers.
  (void)broker_->DisconnectClient(*cl, packets::NotAuthorizedCode);
  return true;
}

// ---- close ----

Status Server::Close() {
  std::call_once(close_once_, [this] {
    if (broker_ == nullptr) return;  // New failed before the broker was made
    if (hook_ != nullptr) {
      hook_->SetClosing();
      (void)hook_->AwaitPublishes(kCloseDrain);  // warns itself with what was left
    }
    for (auto& [id, cl] : broker_->clients().GetAll()) {
      // Every client is stopped whatever its last write answers.
      (void)broker_->DisconnectClient(*cl, packets::ServerShuttingDownCode);
    }
    close_err_ = broker_->Close();
  });
  return close_err_;
}

}  // namespace nerra::mqttsrv
