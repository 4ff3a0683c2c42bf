// Clients that misbehave on purpose against the real nerrad and its real listeners: wills that
// would skip every check of a publish, HTTP connections opened and closed by the thousand,
// CONNECTs left half sent, and a subscriber that never reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/repl_nodes.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kIssuer = "https://issuer.test";
const std::string kAudience = "nerra";
const std::string kMachine = "01JG2M1AC41NE00000000000M1";

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

std::string PeerPy() {
  return std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/hostile_peer.py";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of `text` that hold `what`.
std::vector<std::string> Lines(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string Metric(const std::string& contract, const std::string& path) {
  return "nerra/v1/" + contract + "/" + kRoot + "/" + path;
}

// One node with every MQTT door (the people's behind a token issuer served on loopback) and a
// machine enrolled at plant/line1 with nothing but write:el-line1.
class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("nerra-e2e-hostile");
    issuer_ = new Process("/usr/bin/python3", {PeerPy(), "issuer", "--user", "alice", "--issuer",
                                               kIssuer, "--audience", kAudience});
    std::smatch m;
    const std::regex re("PORT (\\d+)\nTOKEN (\\S+)\n");
    for (auto end = std::chrono::steady_clock::now() + seconds(30);
         !std::regex_search(issuer_->out(), m, re) && std::chrono::steady_clock::now() < end;) {
      issuer_->WaitForStdout("\x01", std::chrono::milliseconds(10));
    }
    const std::string text = issuer_->out();
    ASSERT_TRUE(std::regex_search(text, m, re)) << text;
    const std::string jwks_port = m[1];
    token_ = new std::string(m[2]);
    node_ = new Node(tmp_->path() / "node", kRoot,
                     NodeYaml("mqtt: {addr: 127.0.0.1:0}\nmqtt_local: {addr: 127.0.0.1:0}\n"
                              "mqtt_human: {tcp_addr: 127.0.0.1:0}\n"
                              "auth: {issuer: '" +
                              kIssuer + "', audience: " + kAudience +
                              ", jwks_url: 'http://127.0.0.1:" + jwks_port + "/jwks'}\n"));
    ASSERT_TRUE(node_->Start()) << node_->Log();
    EnrollMachine();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete issuer_;
    delete token_;
    delete tmp_;
  }

  static std::string Sh(const std::string& cmd) {
    test::CommandResult r =
        test::RunCommand("cd '" + tmp_->path().string() + "' && " + cmd + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    return r.output;
  }

  static void EnrollMachine() {
    EXPECT_NE(node_->AdminPublish(Metric("_SystemElement", "plant/line1"), R"({"id":"el-line1"})")
                  .find(R"("stream":"entities")"),
              std::string::npos);
    EXPECT_NE(node_->AdminPublish(Metric("_SystemElement", "plant/line2"), R"({"id":"el-line2"})")
                  .find(R"("stream":"entities")"),
              std::string::npos);
    Sh("openssl genpkey -algorithm ed25519 -out m1.key && openssl req -x509 -new -key m1.key "
       "-subj /CN=m1 -days 1 -out m1.crt");
    const std::string pub = Sh(
        "openssl pkey -in m1.key -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    const std::string enrolled =
        Sh("curl -sSk -H '" + kAdmin + "' --data '{\"ulid\":\"" + kMachine +
           "\",\"kind\":\"external\",\"pubkey\":\"" + pub +
           "\",\"element\":\"el-line1\",\"grants\":[\"write:el-line1\"]}' " + node_->Api() +
           "/enroll");
    EXPECT_NE(enrolled.find("\"ulid\":\"" + kMachine + "\"}"), std::string::npos) << enrolled;
  }

  static std::string Port(const std::string& listener) { return PortOf(node_->Addr(listener)); }

  static std::string HumanPort() {
    std::smatch m;
    node_->Pump();
    const std::string log = node_->Log();
    if (!std::regex_search(log, m,
                           std::regex("listener=human-tcp[^\n]*address=127\\.0\\.0\\.1:(\\d+)"))) {
      ADD_FAILURE() << "no human listener in the log";
      return "";
    }
    return m[1];
  }

  // The peer's arguments for a connection as the machine, a local service or a person.
  static std::vector<std::string> AsMachine(const std::string& id) {
    const std::string d = tmp_->path().string();
    return {"--port", Port("mqtt"), "--tls", "--cert", d + "/m1.crt", "--key", d + "/m1.key",
            "--user", kMachine,     "--id",  id};
  }
  static std::vector<std::string> AsLocal(const std::string& name) {
    return {"--port", Port("mqtt_local"), "--user", name, "--id", name};
  }
  static std::vector<std::string> AsPerson(const std::string& id) {
    return {"--port", HumanPort(), "--tls", "--user", "alice", "--password", *token_, "--id", id};
  }

  static std::unique_ptr<Process> Peer(const std::string& command, std::vector<std::string> who,
                                       const std::vector<std::string>& more) {
    std::vector<std::string> args{PeerPy(), command};
    args.insert(args.end(), who.begin(), who.end());
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Process>("/usr/bin/python3", args);
  }

  // Waits for the node's log to hold `text` at least `n` times.
  static bool LogHolds(const std::string& text, size_t n = 1) {
    return Await(
        {node_}, [&] { return Count(node_->Log(), text) >= n; }, seconds(60));
  }

  static test::TempDir* tmp_;
  static Process* issuer_;
  static std::string* token_;
  static Node* node_;
};

test::TempDir* HostileClients::tmp_ = nullptr;
Process* HostileClients::issuer_ = nullptr;
std::string* HostileClients::token_ = nullptr;
Node* HostileClients::node_ = nullptr;

// A will is the publish of the connection that left it: refused where that publish would be
// refused (nothing delivered, nothing retained), and delivered once, by the engine, as the record
// it stored when it is accepted.
TEST_F(HostileClients, WillsAreJudgedAsThePublishOfTheirConnection) {
  const std::string marker = Metric("_Metric", "plant/line1/marker");
  auto watcher = Peer("watch", AsLocal("watcher"),
                      {"--filter", "nerra/v1/#", "--filter", "plain/#", "--until", marker});
  ASSERT_TRUE(watcher->WaitForStdout("SUBACK", seconds(60))) << watcher->err();

  struct Case {
    std::string name;
    std::vector<std::string> who;
    std::string topic;
    std::string payload;
    bool retain;
    bool engine;  // refused by the engine (counted), else by the node's hook (logged)
  };
  const Case refused[] = {
      {"not json, retained, on another element's metric", AsMachine("m1-a"),
       Metric("_Metric", "elsewhere/forged"), "not json", true, true},
      {"a command to another element", AsMachine("m1-b"),
       "nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/start",
       R"({"correlation_id":"forged","expires_at":99999999999999})", false, true},
      {"a person's will on state", AsPerson("p1"), Metric("_Metric", "plant/line1/m"),
       R"({"v":"from a person"})", false, true},
      {"a local service's retained will outside the topic root", AsLocal("svc"), "plain/kept",
       "kept", true, false},
  };
  const double rejected = node_->Counter("nerra_rejected_publishes_total");
  double expect_rejected = rejected;
  for (const Case& c : refused) {
    std::vector<std::string> will{"--will-topic", c.topic, "--will-payload", c.payload};
    if (c.retain) will.push_back("--will-retain");
    auto p = Peer("will", c.who, will);
    Exit e = p->Wait(seconds(60));
    EXPECT_NE(e.out.find("CONNACK 0"), std::string::npos) << c.name << ": " << e.out << e.err;
    // Judged once the node has counted (or logged) the refusal.
    if (c.engine) {
      expect_rejected += 1;
      ASSERT_TRUE(Await(
          {node_},
          [&] { return node_->Counter("nerra_rejected_publishes_total") >= expect_rejected; }))
          << c.name << "\n"
          << node_->Log();
    } else {
      ASSERT_TRUE(LogHolds("mqtt retained will rejected outside UNS")) << c.name;
    }
  }
  EXPECT_EQ(node_->Counter("nerra_rejected_publishes_total"), expect_rejected);
  // The will the engine accepts: stored once, delivered once.
  const std::string good = Metric("_Metric", "plant/line1/m");
  auto p = Peer("will", AsMachine("m1-c"), {"--will-topic", good, "--will-payload", R"({"v":7})"});
  EXPECT_NE(p->Wait(seconds(60)).out.find("CONNACK 0"), std::string::npos);
  ASSERT_TRUE(Await({node_}, [&] { return !node_->Records("metrics", good).empty(); }));
  EXPECT_EQ(node_->Records("metrics", good).size(), 1u);
  node_->AdminPublish(marker, R"({"v":0})");
  Exit seen = watcher->Wait(seconds(60));
  ASSERT_NE(seen.out.find("MSG 0 " + marker), std::string::npos) << seen.out << seen.err;
  for (const Case& c : refused) {
    EXPECT_EQ(Count(seen.out, " " + c.topic + " " + c.payload), 0u) << c.name << "\n" << seen.out;
  }
  EXPECT_EQ(Count(seen.out, "MSG 0 " + good + " {\"v\":7}"), 1u) << seen.out;
  EXPECT_TRUE(node_->Records("commands", "nerra/v1/_CmdOperate/").empty());

  // A new subscriber finds no retained value left by a refused will.
  auto later = Peer("watch", AsLocal("later"),
                    {"--filter", Metric("_Metric", "elsewhere/forged"), "--filter", "plain/kept",
                     "--filter", marker, "--until", marker});
  Exit retained = later->Wait(seconds(60));
  ASSERT_NE(retained.out.find("MSG 1 " + marker), std::string::npos)
      << retained.out << retained.err;
  EXPECT_EQ(Count(retained.out, "MSG"), 1u) << retained.out;
}

// A connection that is closed frees its state at once: tens of thousands opened and closed,
// over HTTPS and plain HTTP, leave none behind (the scrape's own connection aside).
TEST_F(HostileClients, ClosedHttpConnectionsAreFreedAtOnce) {
  const std::string script =
      "import socket, ssl, sys\n"
      "port, n, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == 'tls'\n"
      "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
      "ctx.check_hostname = False\n"
      "ctx.verify_mode = ssl.CERT_NONE\n"
      "for i in range(n):\n"
      "    s = socket.create_connection(('127.0.0.1', port))\n"
      "    if tls:\n"
      "        s = ctx.wrap_socket(s)\n"
      "    s.sendall(b'GET /healthz HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "    if not s.recv(65536).startswith(b'HTTP/1.1 '):\n"
      "        sys.exit('no answer')\n"
      "    s.close()\n"
      "print('done', n)\n";
  const fs::path file = tmp_->path() / "churn.py";
  std::ofstream(file) << script;
  struct Door {
    std::string name;
    std::string port;
    const char* tls;
    int connections;
  };
  const Door doors[] = {
      {"api", PortOf(node_->Addr("api")), "tls", 2000},
      {"api_local", PortOf(node_->Addr("api_local")), "plain", 20000},
  };
  for (const Door& d : doors) {
    test::CommandResult r =
        test::RunCommand("/usr/bin/python3 " + file.string() + " " + d.port + " " +
                         std::to_string(d.connections) + " " + d.tls + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << d.name << ": " << r.output;
    // Each connection is gone once its peer closed it; before, each lived on for the idle
    // time-out (60 s).
    EXPECT_TRUE(Await(
        {node_}, [&] { return node_->Counter("nerra_http_connections") <= 1; }, seconds(30)))
        << d.name << ": " << node_->Counter("nerra_http_connections") << " still held";
  }
}

// Before it is authenticated a connection holds no more than a small CONNECT (the will payload
// included), and all of them together no more than a fixed budget.
TEST_F(HostileClients, UnauthenticatedConnectionsHoldLittle) {
  const std::vector<std::string> will{"--will-topic", "plain/w"};
  struct Case {
    std::string name;
    int will;        // the will payload's bytes
    int properties;  // the bytes of MQTT 5 user properties
    std::string outcome;
  };
  const Case cases[] = {
      {"4 MiB of user properties, cut at its fixed header", 0, 4 << 20, "CUT"},
      {"a will payload that takes it past 64 KiB", 65535, 0, "CUT"},
      {"a will payload within the bound", 60 << 10, 0, "CONNACK 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> more = will;
    more.insert(more.end(), {"--will-size", std::to_string(c.will), "--size",
                             std::to_string(c.properties), "--send", "1024"});
    Exit e = Peer("bigconnect", AsLocal("big"), more)->Wait(seconds(120));
    EXPECT_NE(e.out.find(c.outcome), std::string::npos) << c.name << ": " << e.out << e.err;
  }
  // CONNECTs of 60 KiB, each held half sent: the 16 MiB they may hold together admits this
  // many, the others are cut; the admitted ones are answered once complete.
  const int size = 60 << 10;
  const int connections = 400;
  const int fit = (16 << 20) / (size + 64);
  std::vector<std::string> more = will;
  more.insert(more.end(),
              {"--will-size", std::to_string(size), "--count", std::to_string(connections),
               "--expect-cut", std::to_string(connections - fit)});
  Exit e = Peer("budget", AsLocal("budget"), more)->Wait(seconds(120));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(e.out, m, std::regex("CUT (\\d+)\nCONNACK (\\d+)")))
      << e.out << e.err;
  const int cut = std::stoi(m[1]), answered = std::stoi(m[2]);
  EXPECT_GE(cut, connections - fit - 1);
  EXPECT_EQ(cut + answered, connections);
  EXPECT_GT(answered, 0);
}

// A subscriber that never reads: every copy it misses is counted, and the log says so once per
// window, not once per copy.
TEST_F(HostileClients, NonReadingSubscriberFloodsNeitherLogNorCounterIsOff) {
  const double before = node_->Counter("nerra_mqtt_publish_dropped_total");
  node_->Pump();
  const size_t lines_before = Lines(node_->Log(), "publish dropped").size();
  Exit e = Peer("flood", AsLocal("flood"),
                {"--topic", "plain/flood", "--size", "32768", "--count", "1500"})
               ->Wait(seconds(240));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(e.out, m, std::regex("SENT (\\d+)\nRECEIVED (\\d+)")))
      << e.out << e.err;
  const double sent = std::stod(m[1]), received = std::stod(m[2]);
  const double dropped = node_->Counter("nerra_mqtt_publish_dropped_total") - before;
  EXPECT_GT(dropped, 1);
  EXPECT_EQ(received + dropped, sent);
  node_->Pump();
  const auto lines = Lines(node_->Log(), "publish dropped");
  // One line opens the window; a run longer than the window adds one with the count.
  EXPECT_GE(lines.size() - lines_before, 1u);
  EXPECT_LE(lines.size() - lines_before, 3u);
}

// A publisher refused over and over (MQTT 5, QoS 1): each refusal is answered with its reason
// code and counted; the log says so once per window, and never as an error.
TEST_F(HostileClients, RepeatedRefusalsAreCountedAndLoggedOnce) {
  const double before = node_->Counter("nerra_rejected_publishes_total");
  node_->Pump();
  const size_t lines_before = Lines(node_->Log(), "publish rejected").size();
  const int count = 200;
  Exit e = Peer("publish", AsMachine("m1-v5"),
                {"--v5", "--topic", Metric("_Metric", "plant/line1/m"), "--will-payload",
                 "not json", "--count", std::to_string(count)})
               ->Wait(seconds(120));
  EXPECT_EQ(Count(e.out, "PUBACK 153\n"), static_cast<size_t>(count)) << e.out << e.err;
  EXPECT_EQ(node_->Counter("nerra_rejected_publishes_total") - before, count);
  node_->Pump();
  EXPECT_EQ(Count(node_->Log(), "publish packet error"), 0u);
  EXPECT_GE(Lines(node_->Log(), "publish rejected").size() - lines_before, 1u);
  EXPECT_LE(Lines(node_->Log(), "publish rejected").size() - lines_before, 3u);
}

// A device on MQTT 3.1.1 whose QoS 1 publishes are refused is not left waiting for answers that
// never come: the refusal is counted as ever, and the node closes the connection (an
// acknowledgement would say the record was stored). The device connects again, and its next
// record is stored once. On MQTT 5 each refusal is answered with its reason code and the
// connection stays.
TEST_F(HostileClients, RefusedQos1PublishesCloseAVersion3ConnectionAndAnswerVersion5) {
  const std::string d = tmp_->path().string();
  struct Case {
    std::string name;
    bool v5;
    std::string refused_topic;
    std::string refused_payload;
    int reason;  // the MQTT 5 reason code
  };
  const Case cases[] = {
      {"3.1.1, not JSON", false, Metric("_Metric", "plant/line1/raw311"), "not json", 153},
      {"3.1.1, outside the grant", false, Metric("_Metric", "plant/line2/m311"), R"({"v":1})", 135},
      {"5, not JSON", true, Metric("_Metric", "plant/line1/raw5"), "not json", 153},
      {"5, outside the grant", true, Metric("_Metric", "plant/line2/m5"), R"({"v":1})", 135},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string valid = Metric("_Metric", "plant/line1/valid" + std::to_string(n));
    const std::string id = "paho-" + std::to_string(n++);
    const double before = node_->Counter("nerra_rejected_publishes_total");
    const std::string script =
        std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/paho_refusals.py";
    std::vector<std::string> args{script,
                                  "--port",
                                  Port("mqtt"),
                                  "--cert",
                                  d + "/m1.crt",
                                  "--key",
                                  d + "/m1.key",
                                  "--user",
                                  kMachine,
                                  "--id",
                                  id,
                                  "--count",
                                  "25",
                                  "--refused-topic",
                                  c.refused_topic,
                                  "--refused-payload",
                                  c.refused_payload,
                                  "--topic",
                                  valid,
                                  "--payload",
                                  R"({"v":42})"};
    if (c.v5) args.push_back("--v5");
    Process device("/usr/bin/python3", args);
    Exit e = device.Wait(seconds(90));
    ASSERT_TRUE(e.exited && e.code == 0) << e.out << e.err;
    EXPECT_NE(e.out.find(c.v5 ? "ACKED 25\n" : "ACKED 0\n"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find(c.v5 ? "OPEN\n" : "CLOSED\n"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("VALID ACKED\n"), std::string::npos) << e.out;
    // Every refusal read is counted (a 3.1.1 connection is closed after the first read that
    // holds one); nothing refused is stored, and the valid record once.
    const double rejected = node_->Counter("nerra_rejected_publishes_total") - before;
    if (c.v5) {
      EXPECT_EQ(rejected, 25);
    } else {
      EXPECT_GE(rejected, 1);
      EXPECT_LE(rejected, 25);
    }
    EXPECT_TRUE(node_->Records("metrics", c.refused_topic).empty());
    EXPECT_EQ(node_->Records("metrics", valid).size(), 1u);
    // The reason code a version 5 client reads in its PUBACK.
    if (c.v5) {
      Exit raw = Peer("publish", AsMachine(id + "-raw"),
                      {"--v5", "--topic", c.refused_topic, "--will-payload", c.refused_payload,
                       "--count", "2"})
                     ->Wait(seconds(60));
      EXPECT_EQ(Count(raw.out, "PUBACK " + std::to_string(c.reason) + "\n"), 2u)
          << raw.out << raw.err;
    }
  }
}

}  // namespace
}  // namespace nerra::e2e
