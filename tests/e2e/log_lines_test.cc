// What the real node writes to its log when clients are refused and while it runs: each kind of
// refusal from one party leaves one line however often it is repeated, on every door, and every
// line of a run (a debug start, load, refusals, a stop) reads as logfmt with each key once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "e2e/process.h"
#include "testing/command.h"
#include "testing/curl.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kNode = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kMachine = "01JG2M1AC41NE000000000000M";
const std::string kOther = "01JG2M1AC41NE000000000000N";
// How often each refusal is repeated: all within one suppression window.
constexpr int kRepeats = 5;

// One logfmt line as key/value pairs in order; nullopt when it does not parse. Values are bare
// (up to the next space) or quoted with Go's escapes.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseLogfmt(
    const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto quoted = [&](std::string* text) {
    ++i;  // the opening quote
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        if (++i == line.size()) return false;
      }
      text->push_back(line[i]);
    }
    if (i == line.size()) return false;
    ++i;  // the closing quote
    return true;
  };
  while (i < line.size()) {
    std::string key, value;
    if (line[i] == '"') {
      if (!quoted(&key)) return std::nullopt;
    } else {
      while (i < line.size() && line[i] != '=' && line[i] != ' ') key.push_back(line[i++]);
    }
    if (key.empty() || i == line.size() || line[i] != '=') return std::nullopt;
    ++i;
    if (i < line.size() && line[i] == '"') {
      if (!quoted(&value)) return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') value.push_back(line[i++]);
    }
    out.emplace_back(std::move(key), std::move(value));
    if (i < line.size()) {
      if (line[i] != ' ') return std::nullopt;
      ++i;
    }
  }
  return out;
}

class LogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = getenv("NERRA_SOURCE_DIR");
    std::ofstream(dir_ / "node.yaml")
        << "ulid: " << kNode << "\n"
        << "data_dir: " << (dir_ / "data").string() << "\n"
        << "key_file: " << (dir_ / "node.key").string() << "\n"
        << "addr_file: " << (dir_ / "addr.json").string() << "\n"
        << "log_level: debug\n"
        << "api: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: t0k}\n"
        << "mqtt: {addr: 127.0.0.1:0}\nmqtt_local: {addr: 127.0.0.1:0}\n"
        << "contracts: {bundle: " << src << "/examples/contracts-bundle.json}\n";
    node_ = std::make_unique<Process>(NerradPath(), std::vector<std::string>{"node.yaml"},
                                      dir_.string());
    ASSERT_TRUE(node_->WaitForStderr("nerra node started", seconds(60))) << node_->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(dir_ / "addr.json") && std::chrono::steady_clock::now() < end;) {
      node_->WaitForStderr("\x01", milliseconds(10));
    }
    const std::string addrs = test::ReadFileText((dir_ / "addr.json").string());
    api_ = "https://" + Member(addrs, "api");
    local_ = "http://" + Member(addrs, "api_local");
    mqtt_port_ = Member(addrs, "mqtt").substr(Member(addrs, "mqtt").rfind(':') + 1);

    // Three elements; two machines with their own keys at the first and the third, each granted
    // to write at its own; a third key that is enrolled nowhere.
    for (const char* el : {"line1", "line2", "line3"}) {
      ASSERT_EQ(Admin("/publish", R"({"topic":"nerra/v1/_SystemElement/)" + kNode + "/plant/" + el +
                                      R"(","payload":{"id":"el-)" + el + R"(","name":"x"}})"),
                200);
    }
    for (const auto& [name, ulid, el] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"m1", kMachine, "el-line1"}, {"m2", kOther, "el-line3"}, {"stranger", "", ""}}) {
      ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + name +
                      ".key && openssl req -x509 -new -key " + name + ".key -subj /CN=" + name +
                      " -days 2 -out " + name + ".crt")
                    .exit_code,
                0);
      if (ulid.empty()) continue;
      const std::string pub =
          Shell("openssl pkey -in " + name +
                ".key -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'")
              .output;
      ASSERT_EQ(Admin("/enroll", R"({"ulid":")" + ulid + R"(","kind":"external","name":")" + name +
                                     R"(","pubkey":")" + pub + R"(","element":")" + el +
                                     R"(","grants":["write:)" + el + R"("]})"),
                200);
    }
    ASSERT_EQ(Shell("openssl s_client -connect 127.0.0.1:" + mqtt_port_ +
                    " -cert m1.crt -key m1.key </dev/null 2>/dev/null | openssl x509 > node.crt")
                  .exit_code,
              0);
  }

  void TearDown() override { Stop(); }

  // Stops the node, keeping what it wrote in `log_`.
  void Stop() {
    if (node_ == nullptr) return;
    node_->Signal(SIGTERM);
    Exit e = node_->Wait(seconds(60));
    EXPECT_TRUE(e.exited && e.code == 0) << e.err;
    log_ = e.err;
    node_.reset();
  }

  test::CommandResult Shell(const std::string& cmd) {
    return test::RunCommand("cd '" + dir_.string() + "' && " + cmd + " 2>&1");
  }
  int Admin(const std::string& path, const std::string& body) {
    test::CurlAnswer a =
        test::Curl("-k -H 'X-Nerra-Token: t0k' --data '" + body + "' " + api_ + path);
    EXPECT_EQ(a.status, 200) << path << " " << body << ": " << a.output;
    return a.status;
  }
  // A machine's HTTPS publish of `payload` at the temperature of `line`.
  int MachinePublish(const std::string& name, const std::string& line, const std::string& payload) {
    return test::Curl("-k -o /dev/null --cert " + (dir_ / (name + ".crt")).string() + " --key " +
                      (dir_ / (name + ".key")).string() + " --data '{\"topic\":\"" + Metric(line) +
                      "\",\"payload\":" + payload + "}' " + api_ + "/publish")
        .status;
  }
  static std::string Metric(const std::string& line) {
    return "nerra/v1/_Metric/" + kNode + "/plant/" + line + "/temp";
  }
  // mosquitto_pub at QoS 1 over MQTT 5 to the machines' listener; `cert` "" sends none.
  test::CommandResult MqttPublish(const std::string& cert, const std::string& user,
                                  const std::string& topic, const std::string& payload) {
    std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + mqtt_port_ +
                      " --cafile node.crt --insecure -V mqttv5 -q 1 -u " + user + " -i " + user +
                      " -t '" + topic + "' -m '" + payload + "'";
    if (!cert.empty()) cmd += " --cert " + cert + ".crt --key " + cert + ".key";
    return Shell(cmd);
  }

  // Every refusal the test makes, each kind kRepeats times.
  void RefuseOverAndOver() {
    for (int i = 0; i < kRepeats; ++i) {
      // HTTPS: a wrong administrator token, a machine writing outside its grant (twice: two
      // machines), a payload its contract refuses, a machine at the admin routes.
      EXPECT_EQ(
          test::Curl("-k -o /dev/null -H 'X-Nerra-Token: wrong' --data '{}' " + api_ + "/publish")
              .status,
          401);
      EXPECT_EQ(MachinePublish("m1", "line2", R"({"v":1})"), 403);
      EXPECT_EQ(MachinePublish("m2", "line2", R"({"v":1})"), 403);
      EXPECT_EQ(MachinePublish("m1", "line1", R"({"v":"warm"})"), 422);
      EXPECT_EQ(test::Curl("-k -o /dev/null --cert " + (dir_ / "m1.crt").string() + " --key " +
                           (dir_ / "m1.key").string() + " --data '{}' " + api_ + "/enroll")
                    .status,
                403);
      // Local HTTP: no service name, a payload its contract refuses.
      EXPECT_EQ(test::Curl("-o /dev/null --data '{}' " + local_ + "/publish").status, 401);
      EXPECT_EQ(
          test::Curl("-o /dev/null -H 'X-Nerra-Service: svc' --data '{\"topic\":\"" +
                     Metric("line1") + "\",\"payload\":{\"v\":\"warm\"}}' " + local_ + "/publish")
              .status,
          422);
      // MQTT: a key enrolled nowhere, a publish outside the grant, a payload its contract
      // refuses, no client certificate at all.
      EXPECT_NE(MqttPublish("stranger", kMachine, "x", "1").output.find("Bad User Name"),
                std::string::npos);
      EXPECT_NE(
          MqttPublish("m1", kMachine, Metric("line2"), R"({"v":1})").output.find("Not authorized"),
          std::string::npos);
      EXPECT_NE(MqttPublish("m1", kMachine, Metric("line1"), R"({"v":"warm"})")
                    .output.find("Payload format invalid"),
                std::string::npos);
      EXPECT_NE(MqttPublish("", kMachine, "x", "1").exit_code, 0);
    }
  }

  // The lines of the log that hold every one of `parts`.
  std::vector<std::string> LinesWith(const std::vector<std::string>& parts) const {
    std::vector<std::string> found;
    std::istringstream in(log_);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  test::TempDir tmp_{"nerra-e2e-log-lines"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<Process> node_;
  std::string api_, local_, mqtt_port_;
  std::string log_;  // the whole standard error, once the node has stopped
};

TEST_F(LogLinesTest, EachRefusalKindLeavesOneLinePerParty) {
  RefuseOverAndOver();
  Stop();
  const std::string m1 = "identity=external:" + kMachine, m2 = "identity=external:" + kOther;
  const std::vector<std::vector<std::string>> kinds = {
      {"door=http", "status=401", "reason=token", "remote=127.0.0.1"},
      {"door=http", "status=403", "reason=write_denied", m1},
      {"door=http", "status=403", "reason=write_denied", m2},
      {"door=http", "status=422", "reason=validation", m1},
      {"door=http", "status=403", "reason=admin_denied", m1},
      {"door=local", "status=401", "reason=no_name", "remote=127.0.0.1"},
      {"door=local", "status=422", "reason=validation", "identity=local:"},
  };
  for (const std::vector<std::string>& kind : kinds) {
    std::vector<std::string> parts = kind;
    parts.insert(parts.begin(), "level=WARN msg=\"request refused\"");
    EXPECT_EQ(LinesWith(parts).size(), 1u) << testing::PrintToString(kind) << "\n" << log_;
  }
  // Over HTTP nothing else is said of them at INFO or above.
  EXPECT_EQ(LinesWith({"msg=\"request refused\""}).size(), kinds.size()) << log_;
  EXPECT_EQ(LinesWith({"bearer token refused"}).size(), 0u);

  EXPECT_EQ(LinesWith({"level=WARN", "msg=\"mqtt auth rejected: key not enrolled\""}).size(), 1u)
      << log_;
  EXPECT_EQ(LinesWith({"level=WARN", "msg=\"publish rejected\"", "reason=write_denied"}).size(), 1u)
      << log_;
  EXPECT_EQ(LinesWith({"level=WARN", "msg=\"publish rejected\"", "reason=validation"}).size(), 1u)
      << log_;
  EXPECT_EQ(LinesWith({"level=WARN", "msg=\"mqtt auth rejected: no client certificate\"",
                       "listener=tls", "remote=127.0.0.1"})
                .size(),
            1u)
      << log_;
  // The end of a refused connection is no second line.
  EXPECT_EQ(LinesWith({"level=WARN", "mqtt transport error"}), std::vector<std::string>{});
}

TEST_F(LogLinesTest, EveryLineHoldsEachKeyOnce) {
  // Some load over both doors, then the refusals, then the stop.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(MachinePublish("m1", "line1", "{\"v\":" + std::to_string(i) + "}"), 200);
    ASSERT_EQ(
        MqttPublish("m1", kMachine, Metric("line1"), "{\"v\":" + std::to_string(i) + "}").exit_code,
        0);
  }
  RefuseOverAndOver();
  Stop();

  std::istringstream in(log_);
  int lines = 0, rocksdb = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[nerra-log-publisher] ")) continue;  // the mirror's own notices
    ++lines;
    auto pairs = ParseLogfmt(line);
    ASSERT_TRUE(pairs.has_value()) << line;
    std::map<std::string, int> seen;
    for (const auto& [key, value] : *pairs) {
      EXPECT_EQ(++seen[key], 1) << "key " << key << " repeated: " << line;
    }
    if (seen.count("msg") == 1 && line.find(" msg=rocksdb ") != std::string::npos) {
      ++rocksdb;
      EXPECT_EQ(seen.count("rocksdb"), 1u) << "RocksDB's text under its own key: " << line;
    }
  }
  EXPECT_GT(lines, 100);
  EXPECT_GT(rocksdb, 50) << "a debug start writes RocksDB's diagnostics";
  // The broker's own start and stop say what they always said.
  for (const char* text : {"msg=\"zolvo mqtt starting\"", "msg=\"zolvo mqtt server started\"",
                           "msg=\"zolvo mqtt server stopped\""}) {
    EXPECT_EQ(LinesWith({text}).size(), 1u) << text;
  }
}

}  // namespace
}  // namespace nerra::e2e
