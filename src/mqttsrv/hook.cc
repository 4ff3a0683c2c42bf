/*
 * Answers the broker's callbacks for connecting, subscribing, delivering and publishing. A
 * connection is first tied to an identity: a registry entry found through the user name, or for
 * people a session stored under the client id. Later access checks and publishes look that
 * identity up again instead of keeping it on the client. Publishes pass through admission, the
 * retained check and the engine, whose result becomes the broker's answer; the admission is taken
 * back when the packet has been processed. Shutdown relies on this order: set the closing flag
 * first, then wait for the admitted count to reach zero.
 */
#include "mqttsrv/hook.h"

#include <boost/json/value.hpp>

#include "base/time_source.h"
#include "engine/records.h"
#include "identity/identity.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "mqtt/client.h"
#include "mqtt/server.h"
#include "registry/registry.h"
#include "store/store.h"
#include "tokenauth/tokenauth.h"
#include "uns/topic.h"

namespace nerra::mqttsrv {

namespace packets = mqtt::packets;
using packets::Packet;

namespace {

// The client whose SUBSCRIBE this thread is judging, between OnSubscribe and OnSubscribed: an
// access check for it is a subscription filter; any other is a delivery, which is counted but
// neither logged nor audited (the subscription was judged and audited when it was made).
thread_local const mqtt::Client* judging_subscribe = nullptr;

// For a local service this is the ulid that AuthenticateLocal wrote over the name it connected
// with, so registry lookups by this value work for machines and local services alike.
std::string UserOf(const mqtt::Client& cl) { return cl.Properties().Username; }

// The host a client connects from ("127.0.0.1" of "127.0.0.1:50312"; "[::1]" of "[::1]:50312"):
// who an unauthenticated client is, as far as the log can tell.
std::string HostOf(const mqtt::Client& cl) {
  const std::string& remote = cl.Remote();
  const size_t colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(']', colon) != std::string::npos) return remote;
  return remote.substr(0, colon);
}

// The engine's reason for a refused record, "" when it gave none.
std::string_view ReasonOf(const Error& err) {
  // The view points into the error's own reason string, so it must not be used after `err` is
  // gone.
  const engine::RejectError* rej = As<engine::RejectError>(err);
  return rej != nullptr ? std::string_view(rej->reason) : std::string_view();
}

// A specific refusal code is of use only where an acknowledgement carries it back: protocol
// version 5 and a QoS above 0. Both RejectCode and CheckRetained choose their answer by this test.
bool V5Acked(const mqtt::Client& cl, const Packet& pk) {
  return cl.ProtocolVersion() >= 5 && pk.fixed_header.qos > 0;
}

// The engine's reason codes that a version 5 client learns in its acknowledgement.
const packets::Code* V5Answer(std::string_view reason) {
  // Built once and never changed, so the returned pointer stays valid for the life of the process.
  // A reason not in the table gives null, and RejectCode then falls back to the plain reject code.
  static const std::map<std::string_view, packets::Code> table = {
      {"grammar", packets::TopicNameInvalidCode},
      {"node_id", packets::NotAuthorizedCode},
      {"time_sync", packets::NotAuthorizedCode},
      {"cmd_denied", packets::NotAuthorizedCode},
      {"human_write", packets::NotAuthorizedCode},
      {"write_denied", packets::NotAuthorizedCode},
      {"registry_contract", packets::NotAuthorizedCode},
      {"draining", packets::ImplementationSpecificErrorCode},
      {"validation", packets::PayloadFormatInvalidCode},
  };
  auto it = table.find(reason);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

bool IsHumanListener(std::string_view listener) {
  return listener == kListenerHumanTCP || listener == kListenerHumanWS;
}

// One authentication refusal: what is logged, counted and audited.
struct NerraHook::Refusal {
  // The views and the entry pointer are borrowed. A Refusal is built as a temporary for one
  // RefuseAuth call, and what it points at need only live that long.
  std::string_view door;
  std::string_view reason;
  std::string_view message;
  std::vector<log::Attr> attrs;
  const uns::Entry* entry = nullptr;  // audited as the actor
  log::Level level = log::Level::kWarn;
  // Non-empty: the line goes through the hook's suppression window under this key.
  std::string repeat_key = "";
};

// `d_` is declared before `repeated_refusals_` and so is initialized first. The time source has to
// be read from `d_`, because `deps` has been moved from by then.
NerraHook::NerraHook(HookDeps deps, Engine* eng)
    : d_(std::move(deps)),
      eng_(eng),
      repeated_refusals_(log::SuppressionWindow::kDefaultWindow,
                         RequiredTime(d_.time, "mqtt hook")) {}

// An override added to the class needs its event listed here too, since any event not named is
// answered with false.
bool NerraHook::Provides(uint8_t event) const {
  switch (event) {
    case mqtt::OnConnectAuthenticate:
    case mqtt::OnACLCheck:
    case mqtt::OnDisconnect:
    case mqtt::OnPacketProcessed:
    case mqtt::OnSubscribe:
    case mqtt::OnSubscribed:
    case mqtt::OnPublish:
    case mqtt::OnPublishBatch:
    case mqtt::OnPublishNetworkOnly:
    case mqtt::OnPublishBatchAsync:
    case mqtt::OnPublishDropped:
    case mqtt::OnWillPublish:
      return true;
    default:
      return false;
  }
}

void NerraHook::SetEngine(Engine* eng) {
  MutexLock l(mu_);
  eng_ = eng;
}

// Copies the pointer out under the lock, so callers work on the engine with `mu_` released. A
// bound engine must therefore outlive every hook call in progress. Callers read it once and keep
// that copy, so a single call does not see two different bindings.
Engine* NerraHook::engine() const {
  MutexLock l(mu_);
  return eng_;
}

// Lets access checks run before an engine is bound: uns::Authorize is then given a null scope.
const uns::Scope* NerraHook::ScopeOf(Engine* eng) const {
  return eng == nullptr ? nullptr : &eng->Scope();
}

// The comparison is strict, so a token is still accepted at the exact instant of its expiry. It is
// judged against the wall clock on each call, which is how a token running out during a connection
// stops deliveries and publishes without a disconnect.
bool NerraHook::Expired(const HumanSession& s) const {
  return TimestampFromUnixNanos(UnixNanos(d_.time->SystemNow())) > s.verified.exp;
}

// ---- audit ----

void NerraHook::AuditDenied(std::string_view operation, std::string_view reason,
                            std::string_view door, const uns::Entry* entry,
                            std::map<std::string, std::string> metadata, std::string entity_type,
                            std::string entity_id) {
  // With no engine bound there is nowhere to record the denial. Callers log or count the refusal
  // themselves, so that part does not depend on this.
  Engine* eng = engine();
  if (eng == nullptr) return;
  engine::AuditDenial a;
  a.operation = std::string(operation);
  a.reason_code = std::string(reason);
  if (entry != nullptr) a.actor = entry->AuditedActor();
  a.entity_type = std::move(entity_type);
  a.entity_id = std::move(entity_id);
  a.metadata["door"] = boost::json::string(door);
  // Runs after "door" is set, so a metadata key of that name would overwrite the door.
  for (auto& [k, v] : metadata) a.metadata[k] = boost::json::string(v);
  // RecordDenial logs and counts its own failure; the refusal stands either way.
  (void)eng->RecordDenial(a);
}

// ---- authentication ----

bool NerraHook::RefuseAuth(const Refusal& r, const mqtt::Client& cl) {
  // One line per kind of refusal and client host in the suppression window: the message names
  // the kind, "remote" the host.
  std::vector<log::Attr> attrs = r.attrs;
  attrs.emplace_back("remote", HostOf(cl));
  // Only the log line can be suppressed. The metric and the audit below are made for every
  // attempt, so their numbers may exceed the lines in the log.
  if (r.repeat_key.empty()) {
    d_.log.Log(r.level, r.message, std::move(attrs));
  } else {
    repeated_refusals_.Log(d_.log, r.level, r.message, std::move(attrs), r.repeat_key);
  }
  d_.metrics->AuthReject(r.door, r.reason);
  AuditDenied("authenticate", r.reason, r.door, r.entry, {});
  return false;
}

// The listener alone picks the method, and any listener that is neither local nor human falls
// through to the certificate check. Once closing, connections are refused before any of this,
// without a log line or an audit.
bool NerraHook::OnConnectAuthenticate(mqtt::Client& cl, const Packet& pk) {
  if (closing_.load()) return false;
  if (cl.Listener() == kListenerLocal) return AuthenticateLocal(cl, pk);
  if (IsHumanListener(cl.Listener())) return AuthenticatePerson(cl, pk);
  return AuthenticateMachine(cl, pk);
}

// The identity comes from the certificate key; the user name is only compared with it afterwards.
// The checks run from key to entry to kind to name, so refusals before the entry is found are
// audited without an actor and later ones name the enrolled identity.
bool NerraHook::AuthenticateMachine(mqtt::Client& cl, const Packet& pk) {
  const std::string user = pk.connect->username;
  std::optional<std::string> cert = cl.PeerCertificate();
  if (!cert.has_value() || cert->empty()) {
    return RefuseAuth(
        {"mqtt", "unknown_key", "mqtt auth rejected: no client certificate", {{"user", user}}}, cl);
  }
  Result<std::string> key = identity::PeerPubHex(*cert);
  if (!key.ok()) {
    return RefuseAuth({"mqtt",
                       "unknown_key",
                       "mqtt auth rejected: unusable client certificate",
                       {{"user", user}, {"err", key.error()}}},
                      cl);
  }
  registry::EntryPtr e = d_.registry->ByPubkey(*key);
  if (e == nullptr) {
    return RefuseAuth(
        {"mqtt", "unknown_key", "mqtt auth rejected: key not enrolled", {{"user", user}}}, cl);
  }
  if (e->kind != uns::EntryKind::kExternal) {
    return RefuseAuth({"mqtt",
                       "kind",
                       "mqtt auth rejected: kind may not use this door",
                       {{"user", user}, {"kind", e->KindName()}},
                       e.get()},
                      cl);
  }
  // Later calls find the client's entry by its user name, not by its key. Without this equality a
  // client could authenticate with one key and then act as the entry its user name points to.
  if (user != e->ulid) {
    return RefuseAuth({"mqtt",
                       "username_mismatch",
                       "mqtt auth rejected: username != enrolled ulid",
                       {{"user", user}, {"ulid", e->ulid}},
                       e.get()},
                      cl);
  }
  d_.log.Debug("mqtt client authenticated", {{"ulid", e->ulid}});
  return true;
}

bool NerraHook::AuthenticateLocal(mqtt::Client& cl, const Packet& pk) {
  const std::string name = pk.connect->username;
  if (name.empty()) {
    return RefuseAuth({"local", "no_name", "local door rejected: no name given", {}}, cl);
  }
  // Must come before Register: a name equal to the ulid of an external identity is turned away
  // here, before anything is registered under it.
  if (registry::EntryPtr keyed = d_.registry->Get(name);
      keyed != nullptr && keyed->kind != uns::EntryKind::kLocal) {
    return RefuseAuth({"local",
                       "kind",
                       "local door rejected: name collides with a keyed identity's ulid",
                       {{"name", name}, {"kind", keyed->KindName()}},
                       keyed.get()},
                      cl);
  }
  // The first "mount" property wins and later ones are ignored. Without one, Register gets an
  // empty mount.
  std::string mount;
  for (const packets::UserProperty& p : pk.properties.user) {
    if (p.key == "mount") {
      mount = p.val;
      break;
    }
  }
  Result<registry::EntryPtr> e = d_.registry->Register(name, mount);
  if (!e.ok() && Is(e.error(), store::ErrNotWritable)) {
    // Not the client's fault: the service cannot be enrolled until the store takes writes
    // again. It learns so from its CONNACK (server unavailable; 3 in version 3.1.1) and may
    // come back; every attempt is counted and audited, the line is written once a window.
    cl.RefuseConnectWith(packets::ServerUnavailableCode);
    return RefuseAuth({"local",
                       "register",
                       "local door rejected: store not writable, cannot register the service",
                       {{"name", name}, {"err", e.error()}},
                       nullptr,
                       log::Level::kWarn,
                       "register unwritable"},
                      cl);
  }
  if (!e.ok()) {
    return RefuseAuth({"local",
                       "register",
                       "local door rejected: registration failed",
                       {{"name", name}, {"err", e.error()}}},
                      cl);
  }
  // The check before Register looked the name up as a ulid. This one judges the entry the name
  // actually resolved to, so a local connection can never end up on an entry of another kind.
  if ((*e)->kind != uns::EntryKind::kLocal) {
    return RefuseAuth({"local",
                       "kind",
                       "local door rejected: name resolves to a keyed identity",
                       {{"name", name}, {"ulid", (*e)->ulid}, {"kind", (*e)->KindName()}},
                       e->get()},
                      cl);
  }
  // Replaces the given name with the entry's ulid. UserOf returns it from here on, so access
  // checks, publishes and audits all use the ulid; with the plain name left in place, their
  // registry lookups would be made with the wrong key.
  cl.SetUsername((*e)->ulid);
  d_.log.Debug("local service attached", {{"name", name}, {"ulid", (*e)->ulid}});
  return true;
}

// The CONNECT password carries the bearer token and the user name must equal the token's subject.
// No registry entry is looked up: the verified token brings its own entry, which is kept in the
// session table for later checks.
bool NerraHook::AuthenticatePerson(mqtt::Client& cl, const Packet& pk) {
  const std::string user = pk.connect->username;
  if (d_.verifier == nullptr) {
    return RefuseAuth({"mqtt",
                       "bad_token",
                       "human door with no verifier — rejecting",
                       {{"listener", cl.Listener()}},
                       nullptr,
                       log::Level::kError},
                      cl);
  }
  Result<tokenauth::Verified> v = d_.verifier->VerifyForScope(pk.connect->password, kBrokerScope);
  if (!v.ok()) {
    std::string_view reason = tokenauth::ReasonCode(v.error());
    return RefuseAuth({"mqtt",
                       reason,
                       "human auth rejected",
                       {{"user", user}, {"reason", reason}, {"err", v.error()}}},
                      cl);
  }
  if (user != v->sub) {
    return RefuseAuth({"mqtt",
                       "username_mismatch",
                       "human auth rejected: username != sub",
                       {{"user", user}, {"sub", v->sub}},
                       &v->entry},
                      cl);
  }
  // The client's address is stored with the session, and OwnSession and OnDisconnect pass it
  // along. It tells two connections under the same client id apart.
  d_.humans->Put(cl.ID(), HumanSession{*v, &cl});
  // What a person may read is judged on the token of a live connection only, so nothing is kept
  // for a person between connections: no session present, however the CONNECT asked.
  cl.EndSessionWithConnection();
  d_.log.Debug("human authenticated", {{"sub", v->sub},
                                       {"username", v->username},
                                       {"exp", FormatRFC3339Nano(v->exp)},
                                       {"listener", cl.Listener()}});
  return true;
}

std::shared_ptr<const HumanSession> NerraHook::OwnSession(const mqtt::Client& cl) const {
  return d_.humans->Get(cl.ID(), &cl);
}

void NerraHook::OnDisconnect(mqtt::Client& cl, const Status&, bool) {
  // Only the session this connection stored: a take-over under the same client id keeps the new
  // connection's.
  if (IsHumanListener(cl.Listener())) d_.humans->Drop(cl.ID(), &cl);
}

// ---- access ----

std::shared_ptr<const uns::Entry> NerraHook::EntryForClient(const mqtt::Client& cl) const {
  if (IsHumanListener(cl.Listener())) {
    std::shared_ptr<const HumanSession> s = OwnSession(cl);
    if (s == nullptr) return nullptr;
    // This pointer shares ownership of the whole session while pointing at the entry inside it.
    // The entry stays valid for the caller even if the session is dropped from the table
    // meanwhile.
    return std::shared_ptr<const uns::Entry>(s, &s->verified.entry);
  }
  return d_.registry->Get(UserOf(cl));
}

bool NerraHook::OnACLCheck(mqtt::Client& cl, const std::string& topic, bool write) {
  // Writes are not judged here. A publish is decided on its way through OnPublish and the engine,
  // where the refusal can carry a reason.
  if (write) return true;
  // OnSubscribe has already logged and audited the filter that this sentinel replaced, so refusing
  // it here stays silent to avoid reporting it twice.
  if (topic == kQuotaSentinel) return false;
  const bool subscribing = judging_subscribe == &cl;
  if (IsHumanListener(cl.Listener())) return HumanACL(cl, topic, subscribing);
  Engine* eng = engine();
  const std::string user = UserOf(cl);
  registry::EntryPtr e = d_.registry->Get(user);
  // An identity missing from the registry is refused like one without the right. `e` may therefore
  // be null in the audit below, which then has no actor.
  if (e != nullptr && uns::Authorize(ScopeOf(eng), e.get(), uns::ActSubscribe, topic)) return true;
  d_.metrics->ACLDeny("sub");
  if (!subscribing) return false;
  d_.log.Warn("mqtt subscribe denied", {{"ulid", user}, {"filter", topic}});
  AuditDenied("read", "subscribe_denied", "mqtt", e.get(), {{"filter", topic}});
  return false;
}

// Judges subscriptions and deliveries by the same session. When the session is missing or expired,
// nothing is counted or logged, so an expired token does not produce an entry for each message
// that would have been delivered.
bool NerraHook::HumanACL(mqtt::Client& cl, const std::string& filter, bool subscribing) {
  std::shared_ptr<const HumanSession> s = OwnSession(cl);
  if (s == nullptr || Expired(*s)) return false;
  if (uns::Authorize(ScopeOf(engine()), &s->verified.entry, uns::ActSubscribe, filter)) return true;
  d_.metrics->ACLDeny("sub");
  if (!subscribing) return false;
  d_.log.Warn("human subscribe/read denied", {{"sub", s->verified.sub}, {"filter", filter}});
  // The part of the filter with a fixed path names the audited entity; a filter without one leaves
  // the entity id empty.
  std::optional<std::string_view> prefix = uns::FixedPathPrefix(filter);
  AuditDenied("read", "subscribe_denied", "mqtt", &s->verified.entry, {{"filter", filter}},
              "mqtt-subscription", prefix.has_value() ? std::string(*prefix) : std::string());
  return false;
}

// Replaces filters over the quota instead of removing them, so the packet keeps its number and
// order of filters. With a limit of 3, two filters held and a packet asking for a held one, then
// B, then C: the held one is skipped, B becomes the third, and C turns into the sentinel that
// OnACLCheck refuses.
Packet NerraHook::OnSubscribe(mqtt::Client& cl, Packet pk) {
  judging_subscribe = &cl;
  const int64_t limit = d_.cfg->mqtt_limits.EffectiveMaxSubscriptionsPerClient();
  std::map<std::string, packets::Subscription> held = cl.OwnSubscriptions().GetAll();
  int64_t count = static_cast<int64_t>(held.size());
  std::shared_ptr<const uns::Entry> who;
  for (packets::Subscription& sub : pk.filters) {
    if (held.count(sub.filter) > 0) continue;
    if (count < limit) {
      // Adding the filter to `held` makes a repeat of it in the same packet count once.
      held.emplace(sub.filter, sub);
      ++count;
      continue;
    }
    d_.log.Warn("mqtt subscription rejected: client quota reached",
                {{"identity", UserOf(cl)}, {"filter", sub.filter}, {"limit", limit}});
    // Looked up at the first filter over the limit and reused for the others, so a packet within
    // the quota costs no lookup.
    if (who == nullptr) who = EntryForClient(cl);
    AuditDenied("read", "subscription_quota", "mqtt", who.get(), {{"filter", sub.filter}});
    sub.filter = std::string(kQuotaSentinel);
  }
  return pk;
}

// Ends the judging begun in OnSubscribe; from here, checks for this client on this thread are
// deliveries again. Beacon and replay come after the subscription is made, so that the client can
// receive what they send. Several matching filters still cause one beacon.
void NerraHook::OnSubscribed(mqtt::Client& cl, const Packet& pk, const std::string&) {
  judging_subscribe = nullptr;
  for (const packets::Subscription& sub : pk.filters) {
    if (MatchesOwnBeacon(sub.filter)) {
      PublishTimeSync();
      break;
    }
  }
  ReplayOwedCommands(cl);
}

// ---- beacon and replay ----

std::string NerraHook::BeaconTopic() const { return uns::TimeSyncTopic(d_.cfg->ulid); }

// Compares level by level, so only a filter of exactly four levels matches. A "#" filter does not
// match even if it would cover the beacon topic. Splitting "a/b" gives "a" and "b", and an empty
// filter gives one empty level.
bool NerraHook::MatchesOwnBeacon(std::string_view filter) const {
  std::vector<std::string_view> levels;
  for (size_t start = 0;;) {
    size_t slash = filter.find('/', start);
    levels.push_back(filter.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return levels.size() == 4 && levels[0] == uns::Root() && levels[1] == "v1" &&
         levels[2] == "_TimeSync" && (levels[3] == "+" || levels[3] == d_.cfg->ulid);
}

// The payload is the engine's authoritative time in Unix milliseconds, for example
// {"now_ms":1700000000000}. A failed publish is logged and not retried here.
void NerraHook::PublishTimeSync() {
  Engine* eng = engine();
  if (eng == nullptr) return;
  std::string payload;
  json::Writer(payload)
      .BeginObject()
      .Member("now_ms", eng->AuthoritativeNow().UnixMillis())
      .EndObject();
  const std::string topic = BeaconTopic();
  Status st = d_.broker->Publish(topic, std::move(payload), false, 0);
  if (!st.ok()) {
    d_.log.Warn("time-sync beacon publish failed", {{"topic", topic}, {"err", st.error()}});
  }
}

// Applies to machines only: local services, people and the in-process client are passed over. It
// runs after each SUBSCRIBE, not once per connection, so the engine decides what is still owed
// each time.
void NerraHook::ReplayOwedCommands(mqtt::Client& cl) {
  if (cl.Listener() == kListenerLocal || IsHumanListener(cl.Listener()) || cl.Inline()) return;
  Engine* eng = engine();
  if (eng == nullptr) return;
  registry::EntryPtr e = d_.registry->Get(UserOf(cl));
  if (e == nullptr) return;
  int64_t n = eng->ReplayOwedCommands(e.get());
  if (n > 0) {
    d_.log.Info("replayed commands owed to a reconnecting machine",
                {{"ulid", e->ulid}, {"count", n}});
  }
}

// ---- publishes ----

bool NerraHook::Admit(mqtt::Client& cl) {
  // The count is raised before the closing flag is read, while shutdown sets the flag before it
  // reads the count. Either this publish sees the flag and backs out, or AwaitPublishes sees the
  // count and waits for it. With the two steps swapped, a publish could slip between them
  // unnoticed.
  publishing_.fetch_add(1);
  MutexLock l(admitted_mu_);
  if (closing_.load()) {
    Unadmit();
    return false;
  }
  // A client's publishes are processed one read at a time (those of one read together), so it
  // is admitted at most once; should it be found already admitted, it is counted once.
  if (!admitted_.insert(&cl).second) Unadmit();
  return true;
}

void NerraHook::Unadmit() {
  // fetch_sub returns the value before the decrement, so 1 means the count has just reached zero.
  if (publishing_.fetch_sub(1) == 1) publishes_done_.notify_all();
}

void NerraHook::OnPacketProcessed(mqtt::Client& cl, const Packet& pk, const Status&) {
  // The in-process client's publishes (the engine's deliveries) are never admitted.
  if (pk.fixed_header.type != packets::Publish || cl.Inline()) return;
  Unadmit(cl);
}

void NerraHook::Unadmit(const mqtt::Client& cl) {
  MutexLock l(admitted_mu_);
  // Safe to call more than once for the same client: a batch is admitted as one, the first of its
  // processed packets takes the admission back, and further calls find nothing to erase.
  if (admitted_.erase(&cl) > 0) Unadmit();
}

// Call SetClosing first, or new publishes keep being admitted and the count may not settle.
bool NerraHook::AwaitPublishes(std::chrono::nanoseconds max) {
  const TimeSource& time = *d_.time;
  const auto deadline = time.MonotonicNow() + max;
  int64_t left = 0;
  {
    MutexLock l(admitted_mu_);
    while ((left = publishing_.load()) > 0) {
      if (!time.WaitUntil(publishes_done_, admitted_mu_, deadline)) {
        // Read again after the timeout, since the last publish may have finished just as the
        // deadline passed; that still counts as success.
        left = publishing_.load();
        break;
      }
    }
  }
  if (left == 0) return true;
  d_.log.Warn("shutdown: disconnecting with publishes still unanswered",
              {{"publishes", left}, {"waited", max}});
  return false;
}

// The specific code depends on the acknowledgement: a "validation" refusal at version 5 and QoS 1
// gives PayloadFormatInvalidCode, while the same refusal at QoS 0 or under an older version gives
// RejectPacketCode.
packets::Code NerraHook::RejectCode(const mqtt::Client& cl, const Error& err, const Packet& pk) {
  if (!V5Acked(cl, pk)) return packets::RejectPacketCode;
  // A store that takes no writes (a full disk) refuses a valid publish for now: a version 5
  // client learns it from its acknowledgement, as it does for a draining path.
  if (Is(err, store::ErrNotWritable)) return packets::ImplementationSpecificErrorCode;
  const engine::RejectError* r = As<engine::RejectError>(err);
  const packets::Code* c = r != nullptr ? V5Answer(r->reason) : nullptr;
  return c != nullptr ? *c : packets::RejectPacketCode;
}

void NerraHook::EndIfUnanswerable(mqtt::Client& cl, const Error& err, const Packet& pk) {
  if (cl.Inline() || cl.ProtocolVersion() >= 5 || pk.fixed_header.qos == 0) return;
  if (d_.broker == nullptr || !Is(err, store::ErrNotWritable)) return;
  // The client is stopped whatever its last write answers; a failure only means it went first.
  if (Status st = d_.broker->DisconnectClient(cl, packets::ServerUnavailableCode); !st.ok()) {
    d_.log.Debug("mqtt client gone before it was ended", {{"err", st.error()}});
  }
}

Result<Packet> NerraHook::OnPublish(mqtt::Client& cl, Packet pk) {
  // The in-process client skips admission, matching OnPacketProcessed, which never takes one back
  // for it.
  if (!cl.Inline() && !Admit(cl)) return packets::RejectPacketCode.Err();
  return Ingest(cl, std::move(pk), false);
}

// A will is not admitted, so it is neither refused by the closing flag nor waited for by
// AwaitPublishes.
Result<Packet> NerraHook::OnWillPublish(mqtt::Client& cl, Packet pk) {
  return Ingest(cl, std::move(pk), true);
}

// Returning the packet leaves it to the broker to route; an error stops that, and the error's code
// is the answer. The retained check comes before the engine check, so a retained packet outside
// the namespace is refused for that reason even with no engine bound.
Result<Packet> NerraHook::Ingest(mqtt::Client& cl, Packet pk, bool will) {
  const std::string user = UserOf(cl);
  if (user.empty()) return pk;
  if (Status st = CheckRetained(cl, user, pk, will); !st.ok()) return std::move(st).error();
  Engine* eng = engine();
  if (eng == nullptr) {
    d_.log.Warn("publish rejected: no engine bound",
                {{"identity", user}, {"topic", pk.topic_name}});
    return packets::RejectPacketCode.Err();
  }
  if (IsHumanListener(cl.Listener())) return PublishHuman(cl, *eng, std::move(pk), will);
  Result<engine::IngestResult> r = eng->IngestClient(user, pk.topic_name, pk.payload);
  NERRA_RETURN_IF_ERROR(Ingested(cl, user, pk, r, will));
  return pk;
}

void NerraHook::OnPublishBatch(mqtt::Client& cl, std::span<Packet> pks, std::span<Status> answers) {
  const std::string user = UserOf(cl);
  Engine* eng = engine();
  // The cases the engine's batch call does not cover go through OnPublish one by one, where each
  // packet is admitted and refused on its own.
  if (cl.Inline() || user.empty() || eng == nullptr || IsHumanListener(cl.Listener())) {
    mqtt::Hook::OnPublishBatch(cl, pks, answers);  // one at a time
    return;
  }
  if (!Admit(cl)) {
    for (Status& a : answers) a = packets::RejectPacketCode.Err();
    return;
  }
  std::vector<engine::IngestRecord> pubs;
  // Maps engine results back to packets. If packet 1 of 0 to 3 fails the retained check, `at` is
  // {0, 2, 3} and results[1] answers packet 2. This relies on the engine returning one result per
  // record, in order.
  std::vector<size_t> at;
  pubs.reserve(pks.size());
  at.reserve(pks.size());
  for (size_t i = 0; i < pks.size(); ++i) {
    if (Status st = CheckRetained(cl, user, pks[i], false); !st.ok()) {
      answers[i] = std::move(st);
      continue;
    }
    pubs.push_back(engine::IngestRecord{pks[i].topic_name, pks[i].payload});
    at.push_back(i);
  }
  std::vector<Result<engine::IngestResult>> results = eng->IngestClientBatch(user, pubs);
  for (size_t k = 0; k < at.size(); ++k) {
    answers[at[k]] = Ingested(cl, user, pks[at[k]], results[k], false);
  }
}

// Returns how many packets from the front were taken; 0 leaves them all to the ordinary path. The
// conditions here only decline and never refuse, so a closing hook also answers 0 and the refusal
// is made by OnPublishBatch.
size_t NerraHook::TryPublishBatchAsync(mqtt::Client& cl, std::span<const Packet> pks,
                                       std::function<void(PublishAnswers)> done) {
  const std::string user = UserOf(cl);
  Engine* eng = engine();
  if (cl.Inline() || user.empty() || eng == nullptr || IsHumanListener(cl.Listener()) ||
      closing_.load()) {
    return 0;
  }
  // A retained publish outside the namespace is refused with an audit, on the blocking pool:
  // only those before it are offered.
  std::vector<engine::IngestRecord> pubs;
  pubs.reserve(pks.size());
  for (const Packet& pk : pks) {
    if (pk.fixed_header.retain && !uns::IsUns(pk.topic_name)) break;
    pubs.push_back(engine::IngestRecord{pk.topic_name, pk.payload});
  }
  // The empty check comes first, so that nothing is admitted when there is nothing to offer.
  if (pubs.empty() || !Admit(cl)) return 0;
  // The engine answers the taken publishes at once, or through the records' end, which is run
  // where the answers are asked for (the connection's thread), not on the thread that committed:
  // `done` gets what does both.
  struct Pending {
    std::vector<engine::IngestRecord> pubs;
    std::function<void()> end;
    std::vector<Result<engine::IngestResult>> results;
  };
  auto p = std::make_shared<Pending>();
  p->pubs = std::move(pubs);
  // Holds the client through shared ownership, but `pks` is only a view and `this` a plain
  // pointer. The packets and the hook must stay alive until the answers have been asked for.
  // Results are matched to packets by index, which holds because the taken publishes are the front
  // of `pks`.
  auto answer = [this, p, cl = cl.shared_from_this(), user, pks] {
    if (p->end) {
      p->end();          // answers through the first lambda below, p->end still set
      p->end = nullptr;  // what it held holds `p`
    }
    std::vector<Status> answers(p->results.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      answers[i] = Ingested(*cl, user, pks[i], p->results[i], false);
    }
    return answers;
  };
  const size_t taken = eng->TryIngestClientBatchAsync(
      user, p->pubs,
      [p, answer, done](std::vector<Result<engine::IngestResult>> results) {
        p->results = std::move(results);
        if (!p->end) done(answer);  // answered at once: no record to store
      },
      [p, done, answer](std::function<void()> end) {
        p->end = std::move(end);
        done(answer);
      });
  // When something was taken, the admission stays until OnPacketProcessed, so shutdown also waits
  // for publishes whose records are still being stored.
  if (taken == 0) Unadmit(cl);  // taken by nothing: processed, and admitted, as usual
  return taken;
}

// Lets through everything except a retained packet outside the namespace. Since the check is made
// before the engine sees the packet, such a publish never reaches ingest.
Status NerraHook::CheckRetained(mqtt::Client& cl, const std::string& user, const Packet& pk,
                                bool will) {
  if (!pk.fixed_header.retain || uns::IsUns(pk.topic_name)) return OkStatus();
  d_.log.Warn(will ? "mqtt retained will rejected outside UNS"
                   : "mqtt retained publish rejected outside UNS",
              {{"identity", user}, {"topic", pk.topic_name}});
  AuditDenied("publish", "retained_non_uns_denied", "mqtt", EntryForClient(cl).get(),
              {{"topic", pk.topic_name}});
  return (V5Acked(cl, pk) ? packets::ImplementationSpecificErrorCode : packets::RejectPacketCode)
      .Err();
}

Status NerraHook::Ingested(mqtt::Client& cl, const std::string& user, const Packet& pk,
                           const Result<engine::IngestResult>& r, bool will) {
  if (!r.ok()) {
    // "reason" tells the kinds of refusal apart in the suppression window.
    d_.log.Warn(will ? "will publish rejected" : "publish rejected",
                {{"identity", user},
                 {"topic", pk.topic_name},
                 {"reason", ReasonOf(r.error())},
                 {"err", r.error()}});
    if (!will) EndIfUnanswerable(cl, r.error(), pk);
    return RejectCode(cl, r.error(), pk).Err();
  }
  // Not persisted means the engine stored nothing, and success leaves the delivery to the broker.
  // For a stored record the "ignore" code below travels as an error, though nothing failed: it
  // keeps the broker from delivering the message a second time.
  if (!r->persisted) return OkStatus();
  if (d_.log.Enabled(log::Level::kDebug)) {
    d_.log.Debug("mqtt ingest", {{"identity", user},
                                 {"topic_in", pk.topic_name},
                                 {"topic_stored", r->topic},
                                 {"stream", r->stream},
                                 {"offset", r->offset}});
  }
  return packets::IgnorePacketCode.Err();
}

// Works like the machine path but takes the identity from this connection's session, so the
// token's expiry is checked for every publish. Topics outside the namespace are handed back to the
// broker before the session is looked at.
Result<Packet> NerraHook::PublishHuman(mqtt::Client& cl, Engine& eng, Packet pk, bool will) {
  if (!uns::IsUns(pk.topic_name)) return pk;
  // A person's will is the person's publish, under the session this connection stored.
  std::shared_ptr<const HumanSession> s = OwnSession(cl);
  if (s == nullptr || Expired(*s)) return packets::RejectPacketCode.Err();
  const uns::Verified& person = s->verified;
  // The record is attributed to the readable user name, or to the token's subject when the token
  // has none.
  const std::string& label = person.username.empty() ? person.sub : person.username;
  Result<engine::IngestResult> r =
      eng.IngestHumanAttributed(person.entry, label, pk.topic_name, pk.payload);
  if (!r.ok()) {
    d_.log.Warn(will ? "will publish rejected" : "human publish rejected",
                {{will ? "identity" : "sub", person.sub},
                 {"topic", pk.topic_name},
                 {"reason", ReasonOf(r.error())},
                 {"err", r.error()}});
    if (!will) EndIfUnanswerable(cl, r.error(), pk);
    return RejectCode(cl, r.error(), pk).Err();
  }
  d_.log.Debug(
      "human ingest",
      {{"sub", person.sub}, {"topic", r->topic}, {"stream", r->stream}, {"offset", r->offset}});
  return packets::IgnorePacketCode.Err();
}

// Counted and logged but not audited: a message lost to a full queue is not a refusal of something
// the client asked for.
void NerraHook::OnPublishDropped(mqtt::Client& cl, const Packet& pk) {
  d_.metrics->PublishDropped();
  d_.log.Warn("publish dropped: client outbound queue full",
              {{"client", cl.ID()}, {"topic", pk.topic_name}});
}

}  // namespace nerra::mqttsrv
