// People on the real nerrad with the clients they use: a token minted by PyJWT against a key set
// served on loopback, MQTT 3.1 over WebSocket from a client offering only the subprotocol
// "mqttv3.1" (as MQTT.js does for protocol version 3), and paho asking to keep its session
// between connections, where the CONNACK's session present must match what is then delivered.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "e2e/process.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kIssuer = "https://issuer.test";

std::string Source() { return getenv("NERRA_SOURCE_DIR"); }

// The first group captured by `re` in `text`, or "".
std::string Capture(const std::string& text, const std::string& re) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(re))) return m[1];
  return "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One node with the human listeners, a key set on loopback and a person's token, shared by the
// tests of the suite (each uses client ids and topics of its own).
class PeopleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("nerra-e2e-people");
    const fs::path dir = tmp_->path();
    // A key and alice's token for an hour, by an independent JWS implementation.
    const int64_t exp =
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    std::ofstream(dir / "req.json")
        << R"({"tokens":[{"name":"alice","alg":"RS256","key":"r1","kid":"r1","claims":{"iss":")"
        << kIssuer << R"(","aud":"nerra","sub":"alice","exp":)" << exp << "}}]}";
    test::CommandResult mint = test::RunCommand(
        "cd '" + dir.string() + "' && /usr/bin/python3 " + Source() +
        "/tests/tokenauth/mint.py < req.json > minted.json && /usr/bin/python3 -c \"import json; "
        "m = json.load(open('minted.json')); "
        "json.dump({'keys': [m['jwks']['r1']]}, open('jwks.json', 'w')); "
        "open('token', 'w').write(m['tokens']['alice'])\" 2>&1");
    ASSERT_EQ(mint.exit_code, 0) << mint.output;
    token_ = new std::string(test::ReadFileText((dir / "token").string()));

    keys_ = new Process("/usr/bin/python3", {"-u", "-m", "http.server", "--bind", "127.0.0.1",
                                             "--directory", dir.string(), "0"});
    ASSERT_TRUE(keys_->WaitForStdout("Serving HTTP", seconds(30))) << keys_->err();
    const std::string keys_port = Capture(keys_->out(), R"(port (\d+))");
    ASSERT_FALSE(keys_port.empty()) << keys_->out();

    std::ofstream(dir / "node.yaml")
        << "ulid: " << kUlid << "\n"
        << "data_dir: " << (dir / "data").string() << "\n"
        << "key_file: " << (dir / "node.key").string() << "\n"
        << "mqtt_local: {addr: 127.0.0.1:0}\n"
        << "mqtt_human: {tcp_addr: 127.0.0.1:0, ws_addr: 127.0.0.1:0}\n"
        << "auth: {issuer: " << kIssuer
        << ", audience: nerra, jwks_url: http://127.0.0.1:" << keys_port << "/jwks.json}\n"
        << "contracts: {bundle: " << Source() << "/examples/contracts-bundle.json}\n";
    node_ = new Process(NerradPath(), {(dir / "node.yaml").string()}, dir.string());
    ASSERT_TRUE(node_->WaitForStderr("nerra node started", seconds(60))) << node_->err();
    // The bound addresses, from the started line.
    auto port = [](const std::string& key) {
      return Capture(node_->err(), "nerra node started\"[^\n]* " + key + "=127\\.0\\.0\\.1:(\\d+)");
    };
    human_tcp_ = new std::string(port("mqtt_human_tcp"));
    human_ws_ = new std::string(port("mqtt_human_ws"));
    local_ = new std::string(port("mqtt_local"));
    ASSERT_FALSE(human_tcp_->empty() || human_ws_->empty() || local_->empty()) << node_->err();
  }

  static void TearDownTestSuite() {
    if (node_ != nullptr) {
      node_->Signal(SIGTERM);
      Exit e = node_->Wait(seconds(60));
      EXPECT_TRUE(e.exited && e.code == 0) << e.err;
    }
    delete node_;
    delete keys_;
    delete token_;
    delete human_tcp_;
    delete human_ws_;
    delete local_;
    delete tmp_;
  }

  // A QoS 1 publish by a local service, answered once its PUBACK came.
  static void PublishLocal(const std::string& topic, const std::string& payload) {
    test::CommandResult r = test::RunCommand("mosquitto_pub -h 127.0.0.1 -p " + *local_ +
                                             " -V mqttv311 -u publisher -i publisher -q 1 -t '" +
                                             topic + "' -m '" + payload + "' 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  static std::string Script(const std::string& name) { return Source() + "/tests/e2e/" + name; }

  static inline test::TempDir* tmp_ = nullptr;
  static inline Process* keys_ = nullptr;
  static inline Process* node_ = nullptr;
  static inline std::string* token_ = nullptr;
  static inline std::string* human_tcp_ = nullptr;
  static inline std::string* human_ws_ = nullptr;
  static inline std::string* local_ = nullptr;
};

// The subprotocol the upgrade answer names for each offer, then MQTT 3.1 ("MQIsdp", level 3)
// over the upgraded connection: CONNACK, a QoS 1 subscription and the person's own QoS 1
// publish coming back. A client offering nothing the listener speaks is still upgraded, with no
// subprotocol named: whether to go on is the client's to decide.
TEST_F(PeopleTest, MQTT31OverWebSocketForEveryOffer) {
  struct Case {
    std::string offer;
    std::string answered;
  } cases[] = {
      {"mqttv3.1", "mqttv3.1"},    // MQTT.js for protocol version 3
      {"mqtt", "mqtt"},            // paho, MQTT.js for 3.1.1 and 5
      {"mqttv3.1, mqtt", "mqtt"},  // both: one of them
      {"mqtt, mqttv3.1", "mqtt"}, {"wamp", ""}, {"", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("offer: " + c.offer);
    const std::string topic = "people/ws31/" + std::to_string(++n);
    test::CommandResult r =
        test::RunCommand("/usr/bin/python3 " + Script("ws_mqtt31.py") + " --port " + *human_ws_ +
                         " --offer '" + c.offer + "' --user alice --password " + *token_ +
                         " --id ws31-" + std::to_string(n) + " --topic " + topic + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(Lines(r.output), (std::vector<std::string>{
                                   "status=HTTP/1.1 101 Switching Protocols",
                                   "proto=" + c.answered,
                                   "CONNACK 0",
                                   "SUBACK 1",
                                   "PUBACK 2",
                                   "MSG " + topic + " over mqttv3.1",
                               }))
        << r.output;
  }
}

// A subscriber asks to keep its session, leaves, three QoS 1 messages are published, and it comes
// back: the CONNACK's session present says whether they are delivered. A person's session ends
// with the connection (session present 0, a version 5 CONNACK with a session expiry of 0, and none
// of the three delivered); a local service's is kept (session present 1, all three delivered, in
// order). Either way the marker published after the return comes last.
TEST_F(PeopleTest, SessionPresentMatchesWhatIsDelivered) {
  struct Case {
    std::string name;
    bool person;
    std::string version;
    std::string connack;  // of either connection
    std::vector<std::string> queued;
  } cases[] = {
      {"person v5", true, "5", "CONNACK 0 present=0 expiry=0", {}},
      {"person v3.1.1", true, "311", "CONNACK 0 present=0 expiry=-", {}},
      {"local service v5", false, "5", "CONNACK 0 present=1 expiry=-", {"q1", "q2", "q3"}},
      {"local service v3.1.1", false, "311", "CONNACK 0 present=1 expiry=-", {"q1", "q2", "q3"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "keep-" + std::to_string(++n);
    const std::string topic = "people/away/" + std::to_string(n);
    const std::string peer =
        "/usr/bin/python3 " + Script("session_peer.py") + " --id " + id + " --version " +
        c.version + " --topic " + topic +
        (c.person ? " --tls --port " + *human_tcp_ + " --user alice --password " + *token_
                  : " --port " + *local_ + " --user keeper");
    test::CommandResult away = test::RunCommand(peer + " --phase away 2>&1");
    // The first connection finds no session, whoever it is.
    std::string first = std::regex_replace(c.connack, std::regex("present=1"), "present=0");
    EXPECT_EQ(Lines(away.output), (std::vector<std::string>{first, "SUBACK 1", "DISCONNECTED"}))
        << away.output;
    ASSERT_NE(away.output.find("SUBACK 1"), std::string::npos) << away.output;
    for (const char* q : {"q1", "q2", "q3"}) PublishLocal(topic, q);

    Process back("/bin/sh", {"-c", "exec " + peer + " --phase back --until marker 2>&1"});
    ASSERT_TRUE(back.WaitForStdout("SUBACK", seconds(30))) << back.out();
    PublishLocal(topic, "marker");
    Exit e = back.Wait(seconds(30));
    ASSERT_TRUE(e.exited) << e.out;
    std::vector<std::string> want = {c.connack};
    for (const std::string& q : c.queued) want.push_back("MSG " + q);
    std::vector<std::string> got = Lines(e.out);
    // The queued messages may come before or after the SUBACK of the new subscription.
    std::erase(got, "SUBACK 1");
    want.push_back("MSG marker");
    want.push_back("DISCONNECTED");
    EXPECT_EQ(got, want) << e.out;
  }
}

}  // namespace
}  // namespace nerra::e2e
