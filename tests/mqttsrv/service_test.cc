// The service end to end on loopback with real clients: mosquitto_pub/mosquitto_sub over TLS with
// an enrolled client certificate (MQTT 3.1.1 and 5), paho-mqtt on the local listener and on the
// human listeners over TLS and WebSocket with a token minted by PyJWT, and command delivery to a
// machine that was offline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "engine/shorthands.h"
#include "fixture.h"
#include "net/testutil.h"
#include "testing/command.h"

namespace nerra::mqttsrv::testing {
namespace {

// Serves both as the enrolled identity and as the MQTT user name that Mosquitto passes with -u.
constexpr const char* kMachine = "01HA0000000000000000000000";
constexpr const char* kBare = "01HB0000000000000000000000";

// Splits at the last colon, so the colons of an IPv6 host do no harm.
std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// A client command running in the background; Output waits for it.
class Peer {
 public:
  // launch::async is needed: under the default policy the command might not start until Output,
  // and a test waiting for the client to subscribe would wait in vain. Merging stderr into stdout
  // lets the checks see a client's error text as well.
  explicit Peer(std::string cmd)
      : result_(std::async(std::launch::async,
                           [cmd = std::move(cmd)] { return test::RunCommand(cmd + " 2>&1"); })) {}
  // May be called once per Peer, since get() empties the future.
  std::string Output() { return result_.get().output; }

 private:
  // A future from std::async blocks in its destructor, so a Peer that goes out of scope without
  // Output still waits for its command to end.
  std::future<test::CommandResult> result_;
};

// The search resumes one character after a match, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the service with the WebSocket listener for people switched on and builds the command lines
// of its clients. The certificate made here is not enrolled yet: a test passes its pub_hex to
// EnrollMachine with the identity and grants it needs.
class EndToEnd : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Set before Start, as the people test connects to the WebSocket address.
    human_ws_ = true;
    Start();
    cert_ = net::testing::MakeCert(dir_.str(), "machine");
    // Needs the running service, which hands out the certificate that clients then take as their
    // CA file.
    ca_ = net::testing::WriteFile(dir_.str(), "node.pem", srv_->MachineCertificatePEM());
  }
  // mosquitto_* over the machines' listener with the enrolled certificate.
  std::string Mosquitto(const std::string& tool, const std::string& version,
                        const std::string& client_id, const std::string& args) {
    // --insecure only turns off the host name check; the server's certificate is still verified
    // against the CA file. args goes to the shell as it stands, so callers quote topics and
    // payloads themselves.
    return tool + " -h 127.0.0.1 -p " + PortOf(srv_->Addr()) + " --cafile " + ca_ +
           " --insecure --tls-version tlsv1.3 --cert " + cert_.cert_file + " --key " +
           cert_.key_file + " -u " + kMachine + " -i " + client_id + " -V " + version + " " + args;
  }
  std::string PeerCmd(const std::string& args) {
    // The environment variable wins over the directory compiled in, so the script can be found
    // when the tests run from another place.
    const char* src = std::getenv("NERRA_SOURCE_DIR");
    std::string root = src != nullptr ? src : NERRA_TEST_SOURCE_DIR;
    return "/usr/bin/python3 " + root + "/tests/mqttsrv/peer.py " + args;
  }
  // Polls because a Peer connects in its own time. It accepts a subscription by whichever client,
  // so it suits a topic that only one peer uses.
  bool AnySubscriber(const std::string& topic) {
    return Eventually(
        [&] { return !srv_->broker().topics().Subscribers(topic).Subscriptions.empty(); });
  }

  net::testing::TestCert cert_;
  std::string ca_;
};

TEST_F(EndToEnd, MachinePublishIsAcknowledgedOnceStoredAndDelivered) {
  EnrollMachine(kMachine, cert_.pub_hex);
  const std::string topic = T("_Metric", kNode, "plant/el-a/t");
  for (const std::string version : {"mqttv311", "mqttv5"}) {
    SCOPED_TRACE(version);
    // -R skips retained messages and -C 1 ends the client at its first live one, so its output is
    // exactly one line; -W 10 bounds the wait.
    Peer sub(Mosquitto("mosquitto_sub", version, "sub-" + version,
                       "-t '" + T("_Metric", kNode, "plant/#") + "' -R -C 1 -W 10 -F '%t %p'"));
    // This subscriber's own subscription (the previous one may still be leaving).
    ASSERT_TRUE(
        Eventually([&] { return srv_->broker().topics().HasSubscriber(topic, "sub-" + version); }));
    ASSERT_TRUE(srv_->HasSubscriberFor(topic, kMachine));
    // Read before publishing, so the new record must land at exactly this offset. The payload
    // carries the number too, which keeps the two rounds apart.
    const uint64_t next = engine_port_->NextOffset("metrics");
    const std::string payload = R"({"v":)" + std::to_string(next) + "}";
    test::CommandResult pub =
        test::RunCommand(Mosquitto("mosquitto_pub", version, "pub-" + version,
                                   "-q 1 -t '" + topic + "' -m '" + payload + "'") +
                         " 2>&1");
    ASSERT_EQ(pub.exit_code, 0) << pub.output;
    // The PUBACK came only after the synced append: the record is there already.
    auto metrics = Stream("metrics");
    ASSERT_FALSE(metrics.empty());
    EXPECT_EQ(metrics.back().offset, next);
    EXPECT_EQ(metrics.back().payload, payload);
    EXPECT_EQ(sub.Output(), topic + " " + payload + "\n");
  }
}

TEST_F(EndToEnd, SubscriberWithoutGrantsIsRefusedAndAudited) {
  EnrollMachine(kBare, cert_.pub_hex, "[]");
  // Version 5 matters here: a 3.1.1 SUBACK can only say 128 for a failure. The connection itself
  // is accepted, and the refusal comes with the subscription.
  Peer sub(PeerCmd("--port " + PortOf(srv_->Addr()) + " --tls --cert " + cert_.cert_file +
                   " --key " + cert_.key_file + " --user " + kBare + " --v5 --id bare --sub '" +
                   T("_Metric", kNode, "plant/#") + "' --exit-after-suback"));
  const std::string out = sub.Output();
  EXPECT_NE(out.find("CONNACK 0"), std::string::npos) << out;
  EXPECT_NE(out.find("SUBACK 135"), std::string::npos) << out;  // 0x87
  auto audits = Audits();
  ASSERT_FALSE(audits.empty());
  EXPECT_NE(audits.back().find("subscribe_denied"), std::string::npos) << audits.back();
}

TEST_F(EndToEnd, LocalServiceRegistersAtFirstConnectAndIsKickedByItsULID) {
  Peer svc(PeerCmd("--port " + PortOf(srv_->LocalAddr()) +
                   " --v5 --id cell --user cell --prop mount=plant/line1 --sub 'plain/#'"
                   " --timeout 10"));
  // The service is not enrolled beforehand, so the registry is read only once its subscription
  // shows that the connection got through.
  ASSERT_TRUE(AnySubscriber("plain/x"));
  registry::EntryPtr e = reg_->ByName("cell");
  ASSERT_NE(e, nullptr);
  // Derived from the mount property: plant/line1 gives el-plant-line1.
  EXPECT_EQ(e->element, "el-plant-line1");
  // A person's connection under the same user name would not count; the service's does.
  EXPECT_TRUE(srv_->HasSubscriberFor("plain/x", e->ulid));
  EXPECT_FALSE(srv_->HasSubscriberFor("plain/x", ""));
  srv_->Kick(e->ulid);
  EXPECT_NE(svc.Output().find("DISCONNECT 135"), std::string::npos);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_session_kicks_total"), 1);
  EXPECT_TRUE(Eventually([&] { return !srv_->HasSubscriberFor("plain/x", e->ulid); }));
}

TEST_F(EndToEnd, KickEndsEveryConnectionOfTheIdentityAndItsKeptSessions) {
  EnrollMachine(kMachine, cert_.pub_hex);
  const std::string filter = T("_Metric", kNode, "plant/#");
  const std::string topic = T("_Metric", kNode, "plant/el-a/t");
  // A session kept after its connection ended (clean start off, an expiry of ten minutes).
  test::CommandResult kept = test::RunCommand(
      Mosquitto("mosquitto_sub", "mqttv5", "kept", "-c -x 600 -t '" + filter + "' -W 1") + " 2>&1");
  auto kept_session = srv_->broker().clients().Get("kept");
  ASSERT_NE(kept_session, nullptr) << kept.output;
  // The broker may notice the closed connection a little after the client process has gone.
  ASSERT_TRUE(Eventually([&] { return kept_session->Closed(); }));
  EXPECT_FALSE(srv_->HasSubscriberFor(topic, kMachine));  // a kept session does not listen
  // Two live connections.
  Peer live1(Mosquitto("mosquitto_sub", "mqttv5", "live1", "-t '" + filter + "' -W 10"));
  Peer live2(Mosquitto("mosquitto_sub", "mqttv311", "live2", "-t '" + filter + "' -W 10"));
  ASSERT_TRUE(Eventually([&] {
    auto a = srv_->broker().clients().Get("live1"), b = srv_->broker().clients().Get("live2");
    return a && b && srv_->broker().topics().HasSubscriber(topic, "live1") &&
           srv_->broker().topics().HasSubscriber(topic, "live2");
  }));
  EXPECT_TRUE(srv_->HasSubscriberFor(topic, kMachine));
  // An identity without sessions: nothing is ended and the counter stays at 0.
  srv_->Kick("01HSOMEONEELSE000000000000");
  EXPECT_EQ(MetricValue(*metrics_, "nerra_session_kicks_total"), 0);
  srv_->Kick(kMachine);
  live1.Output();
  live2.Output();
  // The kept session counts as well: kept, live1 and live2 make 3.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_session_kicks_total"), 3);
  EXPECT_TRUE(Eventually([&] { return srv_->broker().clients().Len() == 1; }));  // in-process
  EXPECT_EQ(srv_->broker().info().Subscriptions.load(), 0);
  EXPECT_FALSE(srv_->HasSubscriberFor(topic, kMachine));
}

TEST_F(EndToEnd, PeopleOverTLSAndWebSocketUntilTheirTokenExpires) {
  const std::string beacon_filter = "nerra/v1/_TimeSync/+";
  struct Case {
    const char* name;
    std::string port;
    const char* transport;
  };
  const std::vector<Case> cases = {
      {"tls", PortOf(srv_->HumanTCPAddr()), "tcp"},
      {"websocket", PortOf(srv_->HumanWSAddr()), "websockets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across both rounds, so each one compares against its own start.
    const double kicks = MetricValue(*metrics_, "nerra_session_kicks_total");
    // One file per case, or the second round would find the first one's and not wait for its
    // client.
    const std::string ready = dir_.str() + "/ready-" + c.name;
    Peer person(PeerCmd("--port " + c.port + " --transport " + c.transport + " --tls --v5 --id " +
                        c.name + " --user alice --password " + Token("good") + " --sub '" +
                        beacon_filter + "' --ready " + ready + " --timeout 15"));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
    ASSERT_TRUE(Eventually([&] { return srv_->human_sessions().Get(c.name) != nullptr; }));
    // An hour and a half later the token has expired: the sweep ends the session.
    srv_->SweepInvalidHumanSessions(Timestamp{now_s_.load() + 5400, 0});
    const std::string out = person.Output();
    EXPECT_NE(out.find("SUBACK 1"), std::string::npos) << out;
    // The subscription to this node's beacon brought a beacon at once.
    EXPECT_EQ(Count(out, "MSG " + srv_->hook().BeaconTopic() + " {\"now_ms\":"), 1u) << out;
    EXPECT_NE(out.find("DISCONNECT 135"), std::string::npos) << out;
    EXPECT_EQ(MetricValue(*metrics_, "nerra_session_kicks_total"), kicks + 1);
    EXPECT_TRUE(Eventually([&] { return srv_->human_sessions().Get(c.name) == nullptr; }));
  }
}

TEST_F(EndToEnd, CommandsOwedToAnOfflineMachineArriveInOrderOnce) {
  EnrollMachine(kMachine, cert_.pub_hex);
  // Ten minutes ahead, so that no command expires before it is delivered.
  const int64_t expires = NowUnixMillis() + 600'000;
  for (const char* id : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(IngestAdmin(*engine_, T("_CmdOperate", kMachine, std::string("valve/") + id),
                            R"({"correlation_id":")" + std::string(id) + R"(","expires_at":)" +
                                std::to_string(expires) + "}")
                    .ok());
  }
  // The machine was offline: all three are owed, and follow its subscription in stored order.
  Peer sub(Mosquitto("mosquitto_sub", "mqttv5", "m1",
                     "-q 1 -t '" + T("_CmdOperate", kMachine, "#") + "' -C 4 -W 3 -F '%p'"));
  const std::string out = sub.Output();
  const size_t c1 = out.find("\"c1\""), c2 = out.find("\"c2\""), c3 = out.find("\"c3\"");
  // Checking c3 is enough: if c1 or c2 were missing, its npos would fail the comparison with the
  // one after it.
  ASSERT_NE(c3, std::string::npos) << out;
  EXPECT_LT(c1, c2);
  EXPECT_LT(c2, c3);
  EXPECT_EQ(Count(out, "correlation_id"), 3u) << out;
  registry::EntryPtr m = reg_->Get(kMachine);
  // The machine's cursor holds the next offset to deliver, so equality with the stream's next
  // offset means nothing is owed any more.
  EXPECT_EQ(engine_port_->CursorGet(m->CommandCursor(), "commands").value(),
            engine_port_->NextOffset("commands"));
}

}  // namespace
}  // namespace nerra::mqttsrv::testing
