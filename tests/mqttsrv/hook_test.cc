// The node hook judged through connections without sockets: authentication per listener with
// every reason, the subscription quota, access at subscription and at delivery, the answer codes
// of refused publishes, retained publishes outside the root, admission around the close, beacon
// matching and the replay of owed commands.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "engine/shorthands.h"
#include "fixture.h"
#include "store/rocks.h"
#include "uns/groups.h"
#include "uns/topic.h"

namespace nerra::mqttsrv::testing {
namespace {

namespace packets = mqtt::packets;

constexpr const char* kMachine = "01HA0000000000000000000000";
constexpr const char* kChild = "01HC0000000000000000000000";
const std::string kKeyA(64, 'a');
const std::string kKeyC(64, 'c');

class HookTest : public ServiceTest {
 protected:
  NerraHook& hook() { return srv_->hook(); }
  // A publish through the hook, its processing ended as the broker ends it.
  Result<packets::Packet> Road(mqtt::Client& cl, packets::Packet pk) {
    auto r = hook().OnPublish(cl, pk);
    hook().OnPacketProcessed(cl, pk, {});
    return r;
  }

  // A SUBSCRIBE of these filters processed by the broker for the client.
  void Subscribe(mqtt::Client& cl, std::vector<std::string> filters) {
    packets::Packet pk;
    pk.fixed_header.type = packets::Subscribe;
    pk.fixed_header.qos = 1;
    pk.packet_id = 9;
    for (std::string& f : filters) {
      packets::Subscription s;
      s.filter = std::move(f);
      pk.filters.push_back(std::move(s));
    }
    ASSERT_TRUE(srv_->broker().InjectPacket(cl, std::move(pk)).ok());
  }
  std::set<std::string> Held(const mqtt::Client& cl) {
    std::set<std::string> out;
    for (const auto& [f, s] : cl.OwnSubscriptions().GetAll()) out.insert(f);
    return out;
  }
  size_t AuditsWith(std::string_view reason) {
    size_t n = 0;
    for (const std::string& a : Audits()) {
      n += a.find("\"reason_code\":\"" + std::string(reason) + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

TEST_F(HookTest, AuthenticationByListenerWithEveryReason) {
  Start();
  EnrollMachine(kMachine, kKeyA);
  EnrollMachine(kChild, kKeyC, "[]", "node", "el-c");
  struct Case {
    const char* name;
    std::string_view listener;
    std::string user;
    std::string password;
    bool admitted;
    const char* door;
    const char* reason;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"machine without a certificate", kListenerTLS, kMachine, "", false, "mqtt", "unknown_key",
       "mqtt auth rejected: no client certificate"},
      {"local service without a name", kListenerLocal, "", "", false, "local", "no_name",
       "local door rejected: no name given"},
      {"local name of a keyed identity", kListenerLocal, kChild, "", false, "local", "kind",
       "local door rejected: name collides with a keyed identity's ulid"},
      {"local service, first connect", kListenerLocal, "svc", "", true, "", "",
       "local service attached"},
      {"local service again", kListenerLocal, "svc", "", true, "", "", "local service attached"},
      {"person with garbage", kListenerHumanTCP, "alice", "not-a-token", false, "mqtt", "bad_token",
       "human auth rejected"},
      {"person with an expired token", kListenerHumanTCP, "alice", Token("expired"), false, "mqtt",
       "expired", "human auth rejected"},
      {"person of another issuer", kListenerHumanWS, "alice", Token("issuer"), false, "mqtt",
       "issuer", "human auth rejected"},
      {"person under another name", kListenerHumanTCP, "bob", Token("good"), false, "mqtt",
       "username_mismatch", "human auth rejected: username != sub"},
      {"person", kListenerHumanWS, "alice", Token("good"), true, "", "", "human authenticated"},
  };
  std::string svc_ulid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    const double before = c.admitted ? 0 : AuthRejects(c.door, c.reason);
    const size_t audits = Audits().size();
    auto cl = Conn(c.listener, "c1", c.user, c.password);
    EXPECT_EQ(Authenticate(*cl), c.admitted);
    EXPECT_EQ(logs_.With(c.log).size(), 1u);
    if (c.admitted) {
      EXPECT_EQ(Audits().size(), audits);
      continue;
    }
    EXPECT_EQ(AuthRejects(c.door, c.reason), before + 1);
    ASSERT_EQ(Audits().size(), audits + 1);
    EXPECT_NE(Audits().back().find(std::string("\"reason_code\":\"") + c.reason + "\""),
              std::string::npos)
        << Audits().back();
  }
  // The local service was registered at its first connect and is seen under its ULID.
  registry::EntryPtr svc = reg_->ByName("svc");
  ASSERT_NE(svc, nullptr);
  auto again = Conn(kListenerLocal, "c2", "svc");
  ASSERT_TRUE(Authenticate(*again));
  EXPECT_EQ(again->Properties().Username, svc->ulid);
  // The person's session is stored under the client id.
  EXPECT_NE(srv_->human_sessions().Get("c1"), nullptr);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_human_sessions"), 1);
}

TEST_F(HookTest, LocalServiceDeclaresItsMount) {
  Start();
  auto cl = Conn(kListenerLocal, "c1", "cell", "", 5, {{"mount", "plant/line1"}});
  ASSERT_TRUE(Authenticate(*cl));
  registry::EntryPtr e = reg_->ByName("cell");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, uns::EntryKind::kLocal);
  EXPECT_EQ(e->element, "el-plant-line1");
}

TEST_F(HookTest, PersonalAccessTokensNeedTheBrokerScopeAndAreSweptWhenWithdrawn) {
  Start();
  auto entities = engine_->EntityStore();
  verifier_->SetPersonalAccessTokenIndex(
      std::make_shared<uns::PersonalAccessTokenIndex>(entities.get()));
  auto text = [](const std::string& id) { return "nr_pat_" + id + "_s3cret"; };
  auto define = [&](const std::string& id, const std::string& scopes) {
    const std::string topic = T("_PersonalAccessToken", kNode, id);
    const std::string payload =
        scopes.empty() ? std::string()
                       : R"({"id":")" + id + R"(","hashed_secret":")" + Sha256Hex(text(id)) +
                             R"(","owner_sub":"bob","owner_email":"bob@example.com","scopes":)" +
                             scopes + R"(,"grants":["read:#"]})";
    auto r = IngestAdmin(*engine_, topic, payload);
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  define("api", R"(["api"])");
  define("mqtt", R"(["broker-mqtt"])");
  auto wrong = Conn(kListenerHumanTCP, "p1", "bob", text("api"));
  EXPECT_FALSE(Authenticate(*wrong));
  EXPECT_EQ(AuthRejects("mqtt", "scope"), 1);
  // Admitted without expiry: the sweep keeps the session while the token holds, and ends it once
  // its definition is gone.
  auto right = Conn(kListenerHumanTCP, "p2", "bob", text("mqtt"));
  ASSERT_TRUE(Authenticate(*right));
  srv_->SweepInvalidHumanSessions(Timestamp{now_s_.load() + 86400 * 365, 0});
  EXPECT_NE(srv_->human_sessions().Get("p2"), nullptr);
  define("mqtt", "");
  srv_->SweepInvalidHumanSessions(Timestamp{now_s_.load(), 0});
  EXPECT_EQ(srv_->human_sessions().Get("p2"), nullptr);
}

TEST_F(HookTest, PeopleAreRefusedWithoutAVerifier) {
  with_verifier_ = false;
  Start();
  auto cl = Conn(kListenerHumanTCP, "c1", "alice", "whatever");
  EXPECT_FALSE(Authenticate(*cl));
  EXPECT_EQ(logs_.With(log::Level::kError, "human door with no verifier — rejecting").size(), 1u);
  EXPECT_EQ(AuthRejects("mqtt", "bad_token"), 1);
}

TEST_F(HookTest, NothingIsAdmittedOnceClosing) {
  Start();
  hook().SetClosing();
  logs_.Clear();
  auto cl = Conn(kListenerLocal, "c1", "svc");
  EXPECT_FALSE(Authenticate(*cl));
  for (const auto& l : logs_.Lines()) {
    EXPECT_EQ(l.message.find("rejected"), std::string::npos) << l.message;
  }
  EXPECT_EQ(AuthRejects("local", "no_name") + AuthRejects("local", "kind"), 0);
  EXPECT_EQ(reg_->ByName("svc"), nullptr);
  EXPECT_TRUE(Audits().empty());
}

TEST_F(HookTest, SubscriptionQuotaCountsFiltersBeforeTheAccessCheck) {
  cfg_.mqtt_limits.max_subscriptions_per_client = 3;
  Start();
  EnrollMachine(kMachine, kKeyA, R"(["read:#"])");
  auto cl = Conn(kListenerTLS, "m1", kMachine);
  const std::string a = T("_Metric", kNode, "plant/a"), b = T("_Metric", kNode, "plant/b"),
                    c = T("_Metric", kNode, "plant/c"), d = T("_Metric", kNode, "plant/d");
  Subscribe(*cl, {a, "$SYS/#"});
  EXPECT_EQ(Held(*cl), (std::set<std::string>{a}));
  EXPECT_EQ(logs_.With("mqtt subscribe denied").size(), 1u);
  EXPECT_EQ(AuditsWith("subscribe_denied"), 1u);
  // The refused filter counted in its own packet only: two places are left. The held filter
  // passes again, b and c take the places, d and e are over.
  const std::string e = T("_Metric", kNode, "plant/e");
  Subscribe(*cl, {a, b, c, d, e});
  EXPECT_EQ(Held(*cl), (std::set<std::string>{a, b, c}));
  // Logged once for the client within the suppression window; audited every time.
  EXPECT_EQ(logs_.With("mqtt subscription rejected: client quota reached").size(), 1u);
  EXPECT_EQ(AuditsWith("subscription_quota"), 2u);
  // The sentinel itself is refused without a word.
  logs_.Clear();
  const size_t audits = Audits().size();
  EXPECT_FALSE(hook().OnACLCheck(*cl, std::string(kQuotaSentinel), false));
  EXPECT_TRUE(logs_.Lines().empty());
  EXPECT_EQ(Audits().size(), audits);
  // A publish to it is not judged by the access check.
  EXPECT_TRUE(hook().OnACLCheck(*cl, std::string(kQuotaSentinel), true));
}

TEST_F(HookTest, DeliveryRefusalsAreCountedNotAudited) {
  Start();
  EnrollMachine(kMachine, kKeyA, "[]");
  auto cl = Conn(kListenerTLS, "m1", kMachine);
  logs_.Clear();
  EXPECT_TRUE(hook().OnACLCheck(*cl, hook().BeaconTopic(), false));
  EXPECT_FALSE(hook().OnACLCheck(*cl, T("_Metric", kNode, "plant/line2/t"), false));
  EXPECT_EQ(MetricValue(*metrics_, "nerra_acl_denials_total", {{"action", "sub"}}), 1);
  EXPECT_TRUE(logs_.With("mqtt subscribe denied").empty());
  EXPECT_TRUE(Audits().empty());
}

TEST_F(HookTest, PeopleReadOnlyWhileTheirTokenHolds) {
  Start();
  auto cl = Conn(kListenerHumanTCP, "p1", "alice", Token("good"));
  ASSERT_TRUE(Authenticate(*cl));
  const std::string beacon = hook().BeaconTopic();
  EXPECT_TRUE(hook().OnACLCheck(*cl, beacon, false));
  Subscribe(*cl, {T("_Metric", kNode, "plant/#")});
  EXPECT_EQ(logs_.With("human subscribe/read denied").size(), 1u);
  ASSERT_EQ(AuditsWith("subscribe_denied"), 1u);
  EXPECT_NE(Audits().back().find("mqtt-subscription"), std::string::npos) << Audits().back();
  // Past the token's expiry every read is refused silently, before any sweep.
  now_s_ += 7200;
  logs_.Clear();
  EXPECT_FALSE(hook().OnACLCheck(*cl, beacon, false));
  EXPECT_TRUE(logs_.Lines().empty());
  // And so is a publish: nothing is stored.
  const size_t commands = Stream("commands").size();
  auto r = hook().OnPublish(*cl, Publish(T("_CmdOperate", kMachine, "valve"), "{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(packets::IsCode(r.error(), packets::RejectPacketCode));
  EXPECT_EQ(Stream("commands").size(), commands);
}

TEST_F(HookTest, RejectCodeByReasonVersionAndQos) {
  struct Case {
    const char* reason;  // "" : an error without a RejectError; "store": a store not writable
    packets::Code v5_acked;
  };
  const std::vector<Case> cases = {
      {"grammar", packets::TopicNameInvalidCode},
      {"node_id", packets::NotAuthorizedCode},
      {"time_sync", packets::NotAuthorizedCode},
      {"cmd_denied", packets::NotAuthorizedCode},
      {"human_write", packets::NotAuthorizedCode},
      {"write_denied", packets::NotAuthorizedCode},
      {"registry_contract", packets::NotAuthorizedCode},
      {"draining", packets::ImplementationSpecificErrorCode},
      {"validation", packets::PayloadFormatInvalidCode},
      {"identity", packets::RejectPacketCode},
      {"", packets::RejectPacketCode},
      {"store", packets::ImplementationSpecificErrorCode},
  };
  Start();
  auto v4 = Conn(kListenerTLS, "a", kMachine, "", 4);
  auto v5 = Conn(kListenerTLS, "b", kMachine, "", 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Error inner = Error::New("refused");
    if (std::string_view(c.reason) == "store") {
      inner = store::NotWritableError(rocksdb::Status::NoSpace("While appending"));
    }
    Error err = *c.reason == '\0' || std::string_view(c.reason) == "store"
                    ? Wrap(std::move(inner), "ingest")
                    : Wrap(Error::WithPayload(engine::RejectError{c.reason}, "refused"), "ingest");
    for (uint8_t qos : {0, 1, 2}) {
      packets::Packet pk = Publish("t", "", qos);
      EXPECT_EQ(NerraHook::RejectCode(*v4, err, pk), packets::RejectPacketCode);
      EXPECT_EQ(NerraHook::RejectCode(*v5, err, pk),
                qos == 0 ? packets::RejectPacketCode : c.v5_acked);
    }
  }
}

// A store that takes no writes has the hook end the connection of a version 3 client publishing
// at QoS 1 or 2 at once (its PUBACK cannot carry the refusal); the hook leaves any other refusal
// or client to the broker (which closes a version 3 connection once the read's answers are out).
TEST_F(HookTest, AStoreNotWritableEndsOnlyAVersion3QosPublishersConnection) {
  struct Case {
    uint8_t version, qos;
    bool store;  // the refusal is the store's: not writable
    bool ends;
  };
  const Case cases[] = {
      {4, 1, true, true},  {4, 2, true, true},  {3, 1, true, true},   {4, 0, true, false},
      {5, 1, true, false}, {5, 0, true, false}, {4, 1, false, false},
  };
  Start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v" << int(c.version) << " qos " << int(c.qos)
                                      << (c.store ? " store" : " other"));
    auto cl = Conn(kListenerTLS, "c" + std::to_string(n++), kMachine, "", c.version);
    const Error err =
        c.store ? store::NotWritableError(rocksdb::Status::NoSpace("While appending"))
                : Wrap(Error::WithPayload(engine::RejectError{"validation"}, "no"), "ingest");
    srv_->hook().EndIfUnanswerable(*cl, err, Publish("t", "", c.qos));
    EXPECT_EQ(cl->Closed(), c.ends);
  }
}

TEST_F(HookTest, PublishRoad) {
  Start();
  EnrollMachine(kMachine, kKeyA);
  auto v5 = Conn(kListenerTLS, "m5", kMachine, "", 5);
  auto v4 = Conn(kListenerTLS, "m4", kMachine, "", 4);
  // Retained outside the root: refused and audited, by version and QoS.
  auto r5 = Road(*v5, Publish("plain/x", "1", 1, true));
  ASSERT_FALSE(r5.ok());
  EXPECT_TRUE(packets::IsCode(r5.error(), packets::ImplementationSpecificErrorCode));
  auto r4 = Road(*v4, Publish("plain/x", "1", 1, true));
  ASSERT_FALSE(r4.ok());
  EXPECT_TRUE(packets::IsCode(r4.error(), packets::RejectPacketCode));
  EXPECT_EQ(AuditsWith("retained_non_uns_denied"), 2u);
  // Not retained: ordinary MQTT, nothing stored.
  auto plain = Road(*v5, Publish("plain/x", "1", 1, false));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->topic_name, "plain/x");
  // A namespace record is stored and acknowledged without a second delivery.
  const uint64_t next = engine_port_->NextOffset("metrics");
  auto stored = Road(*v4, Publish(T("_Metric", kNode, "plant/t"), R"({"v":1})"));
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(packets::IsCode(stored.error(), packets::IgnorePacketCode));
  auto metrics = Stream("metrics");
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(metrics.back().offset, next);
  // A refusal answers by the engine's reason.
  auto bad = Road(*v5, Publish(T("_Metric", "01HOTHER", "plant/t"), R"({"v":1})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(packets::IsCode(bad.error(), packets::NotAuthorizedCode));
  EXPECT_EQ(logs_.With("publish rejected").size(), 1u);
  // Without an engine nothing is judged.
  srv_->SetEngine(nullptr);
  auto unbound = Road(*v5, Publish(T("_Metric", kNode, "plant/t"), R"({"v":2})"));
  ASSERT_FALSE(unbound.ok());
  EXPECT_TRUE(packets::IsCode(unbound.error(), packets::RejectPacketCode));
  srv_->SetEngine(hook_engine_.get());
  EXPECT_EQ(hook().Publishing(), 0);
}

TEST_F(HookTest, CloseWaitsForAdmittedPublishes) {
  Start();
  auto cl = Conn(kListenerLocal, "s1", "svc");
  ASSERT_TRUE(Authenticate(*cl));
  ASSERT_TRUE(hook().OnPublish(*cl, Publish("plain/x", "1")).ok());
  EXPECT_EQ(hook().Publishing(), 1);
  // The close's flag set after the admission: the admitted publish is waited for, a new one is
  // refused without being counted.
  hook().SetClosing();
  auto late = hook().OnPublish(*Conn(kListenerLocal, "s2", "other"), Publish("plain/x", "1"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(packets::IsCode(late.error(), packets::RejectPacketCode));
  EXPECT_EQ(hook().Publishing(), 1);
  EXPECT_FALSE(hook().AwaitPublishes(std::chrono::milliseconds(50)));
  auto warned = logs_.With("shutdown: disconnecting with publishes still unanswered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attr("publishes"), "1");
  std::thread done([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    hook().OnPacketProcessed(*cl, Publish("plain/x", "1"), {});
  });
  EXPECT_TRUE(hook().AwaitPublishes(std::chrono::seconds(5)));
  done.join();
}

TEST_F(HookTest, AnAddressInUseFailsTheStart) {
  Start();
  config::Config taken = cfg_;
  taken.mqtt.addr.clear();
  taken.mqtt_human.tcp_addr.clear();
  taken.mqtt_local.addr = srv_->LocalAddr();
  Deps d;
  d.cfg = &taken;
  d.identity = id_.get();
  d.registry = reg_.get();
  d.runtime = &rt_;
  d.time = &TimeSource::Real();
  auto second = Server::New(std::move(d));
  EXPECT_FALSE(second.ok());
  // A certificate that cannot be loaded fails it as well, before any listener is bound.
  taken.tls.cert_file = dir_.str() + "/missing.crt";
  d = Deps{};
  d.cfg = &taken;
  d.identity = id_.get();
  d.registry = reg_.get();
  d.runtime = &rt_;
  d.time = &TimeSource::Real();
  EXPECT_FALSE(Server::New(std::move(d)).ok());
}

TEST_F(HookTest, BeaconMatching) {
  Start();
  struct Case {
    std::string filter;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"nerra/v1/_TimeSync/+", true},
      {std::string("nerra/v1/_TimeSync/") + kNode, true},
      {"nerra/v1/_TimeSync/01HOTHER000000000000000000", false},
      {"nerra/v1/_TimeSync/#", false},
      {"nerra/v1/_TimeSync", false},
      {"nerra/v1/_TimeSync/+/x", false},
      {"+/v1/_TimeSync/+", false},
      {"other/v1/_TimeSync/+", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hook().MatchesOwnBeacon(c.filter), c.matches) << c.filter;
}

TEST_F(HookTest, NoReplayOverTheLocalListener) {
  Start();
  EnrollMachine(kMachine, kKeyA);
  const std::string filter = T("_CmdOperate", kMachine, "#");
  const int64_t expires = NowUnixMillis() + 600'000;
  ASSERT_TRUE(IngestAdmin(*engine_, T("_CmdOperate", kMachine, "valve"),
                          R"({"correlation_id":"c1","expires_at":)" + std::to_string(expires) + "}")
                  .ok());
  registry::EntryPtr m = reg_->Get(kMachine);
  const uint64_t cursor = engine_port_->CursorGet(m->CommandCursor(), "commands").value();
  auto local = Conn(kListenerLocal, "l1", kMachine);
  Subscribe(*local, {filter});
  EXPECT_TRUE(logs_.With("replayed commands owed to a reconnecting machine").empty());
  EXPECT_TRUE(logs_.With("command replayed from the durable stream").empty());
  EXPECT_EQ(engine_port_->CursorGet(m->CommandCursor(), "commands").value(), cursor);
}

TEST_F(HookTest, APersonsReconnectionKeepsItsNewSession) {
  Start();
  auto old_conn = Conn(kListenerHumanTCP, "p1", "alice", Token("good"));
  ASSERT_TRUE(Authenticate(*old_conn));
  auto new_conn = Conn(kListenerHumanWS, "p1", "alice", Token("good"));
  ASSERT_TRUE(Authenticate(*new_conn));
  // The take-over ends the old connection: its disconnect leaves the new connection's session,
  // and the old one no longer reads through it.
  hook().OnDisconnect(*old_conn, {}, true);
  EXPECT_NE(hook().OwnSession(*new_conn), nullptr);
  EXPECT_EQ(hook().OwnSession(*old_conn), nullptr);
  EXPECT_FALSE(hook().OnACLCheck(*old_conn, hook().BeaconTopic(), false));
  hook().OnDisconnect(*new_conn, {}, true);
  EXPECT_EQ(srv_->human_sessions().Get("p1"), nullptr);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_human_sessions"), 0);
}

TEST_F(HookTest, WillsTakeThePublishersRoad) {
  Start();
  EnrollMachine(kMachine, kKeyA);
  auto machine = Conn(kListenerTLS, "m1", kMachine);
  const uint64_t next = engine_port_->NextOffset("metrics");
  // Stored by the engine, which delivers what it stored: the broker sends nothing itself.
  auto stored = hook().OnWillPublish(
      *machine, Publish(T("_Metric", kNode, "plant/el-a/state"), R"({"v":0})"));
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(packets::IsCode(stored.error(), packets::IgnorePacketCode));
  // Outside the topic root: handed back to the broker, unless retained.
  auto plain = hook().OnWillPublish(*machine, Publish("plain/gone", "bye"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->topic_name, "plain/gone");
  auto retained = Publish("plain/kept", "bye");
  retained.fixed_header.retain = true;
  EXPECT_FALSE(hook().OnWillPublish(*machine, retained).ok());
  EXPECT_EQ(logs_.With("mqtt retained will rejected outside UNS").size(), 1u);
  auto metrics = Stream("metrics");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].offset, next);
  EXPECT_EQ(metrics[0].payload, R"({"v":0})");
  // A refused will goes nowhere.
  EXPECT_FALSE(
      hook()
          .OnWillPublish(*machine, Publish(T("_Metric", kNode, "plant/el-a/state"), "not json"))
          .ok());
  EXPECT_EQ(logs_.With("will publish rejected").size(), 1u);
  // A person's will goes the human road under the session its connection stored: without one
  // it is dropped; with one the person's grants decide (none here).
  auto stranger = Conn(kListenerHumanTCP, "p9", "alice");
  const std::string cmd = T("_CmdOperate", kMachine, "valve");
  EXPECT_FALSE(hook().OnWillPublish(*stranger, Publish(cmd, R"({"correlation_id":"w"})")).ok());
  EXPECT_EQ(logs_.With("will publish rejected").size(), 1u);
  auto person = Conn(kListenerHumanTCP, "p1", "alice", Token("good"));
  ASSERT_TRUE(Authenticate(*person));
  EXPECT_FALSE(hook().OnWillPublish(*person, Publish(cmd, R"({"correlation_id":"w"})")).ok());
  auto refused = logs_.With("will publish rejected");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].Attr("identity"), "alice");
  EXPECT_EQ(Stream("commands").size(), 0u);
  EXPECT_EQ(hook().Publishing(), 0);
}

TEST_F(HookTest, DroppedDeliveriesAreCounted) {
  Start();
  auto cl = Conn(kListenerTLS, "m1", kMachine);
  hook().OnPublishDropped(*cl, Publish("plain/x", "1"));
  EXPECT_EQ(MetricValue(*metrics_, "nerra_mqtt_publish_dropped_total"), 1);
  auto lines = logs_.With("publish dropped: client outbound queue full");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Attr("client"), "m1");
  EXPECT_EQ(lines[0].Attr("topic"), "plain/x");
}

TEST_F(HookTest, OnlyTheConfiguredListenersAndTheBeaconTask) {
  tls_ = human_tcp_ = false;
  Start();
  EXPECT_EQ(srv_->Addr(), "");
  EXPECT_EQ(srv_->HumanTCPAddr(), "");
  EXPECT_EQ(srv_->HumanWSAddr(), "");
  const std::string local = srv_->LocalAddr();
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  EXPECT_NE(local, "127.0.0.1:0");
  // The beacon task: nothing for an interval of 0, a beacon every interval otherwise.
  std::atomic<int> beacons{0};
  ASSERT_TRUE(
      srv_->broker()
          .Subscribe(hook().BeaconTopic(), 1,
                     [&](mqtt::Client&, const packets::Subscription&, const packets::Packet& pk) {
                       if (std::string_view(pk.payload).rfind("{\"now_ms\":", 0) == 0) {
                         ++beacons;
                       }
                     })
          .ok());
  // (The subscription to the beacon itself brought one.)
  EXPECT_EQ(beacons.load(), 1);
  StopSignal stop;
  srv_->RunBeacon(0, stop);
  EXPECT_EQ(beacons.load(), 1);
  std::thread task([&] { srv_->RunBeacon(5 * 1'000'000, stop); });
  EXPECT_TRUE(Eventually([&] { return beacons.load() >= 3; }));
  stop.Stop();
  task.join();
  // A second close answers as the first.
  Status first = srv_->Close();
  Status second = srv_->Close();
  EXPECT_EQ(first.ok(), second.ok());
}

}  // namespace
}  // namespace nerra::mqttsrv::testing
