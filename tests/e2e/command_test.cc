// The real nerrad delivering commands to a machine enrolled here, over TLS with its client
// certificate, while another subscriber of the same commands never reads and its outbound queue
// overflows: the machine receives every command exactly once, in order, and nothing again when
// it subscribes anew.
#include "testing/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kMachine = "01JG2M1AC41NE00000000000M0";
const std::string kFilter = "nerra/v1/+/" + kMachine + "/plant/line0/#";
const std::string kDropped = "publish dropped: client outbound queue full";

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "node.yaml") << "ulid: " << kUlid << "\n"
                                      << "data_dir: " << (dir_ / "data").string() << "\n"
                                      << "key_file: " << (dir_ / "node.key").string() << "\n"
                                      << "addr_file: " << (dir_ / "addr.json").string() << "\n"
                                      << "api: {addr: 127.0.0.1:0, token: t0k}\n"
                                      << "mqtt: {addr: 127.0.0.1:0}\n"
                                      << "mqtt_local: {addr: 127.0.0.1:0}\n"
                                      << "mqtt_limits: {max_pending_writes_per_client: 16}\n"
                                      << "contracts: {bundle: " << getenv("NERRA_SOURCE_DIR")
                                      << "/examples/contracts-bundle.json}\n";
    node_ = std::make_unique<Process>(
        NerradPath(), std::vector<std::string>{(dir_ / "node.yaml").string()}, dir_.string());
    ASSERT_TRUE(node_->WaitForStderr("nerra node started", seconds(60))) << node_->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(dir_ / "addr.json") && std::chrono::steady_clock::now() < end;) {
      node_->WaitForStderr("\x01", milliseconds(10));
    }
    addrs_ = test::ReadFileText((dir_ / "addr.json").string());
  }

  std::string Sh(const std::string& cmd) {
    test::CommandResult r = test::RunCommand("cd '" + dir_.string() + "' && " + cmd + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    return r.output;
  }
  std::string Post(const std::string& path, const std::string& body) {
    std::ofstream(dir_ / "body.json") << body;
    return Sh("curl -sSk -H 'X-Nerra-Token: t0k' --data-binary @body.json https://" +
              Member(addrs_, "api") + path);
  }

  // The machine at element "el-line0" (plant/line0), with its openssl key and certificate.
  void EnrollMachine() {
    Post("/publish", R"({"topic":"nerra/v1/_SystemElement/)" + kUlid +
                         R"(/plant/line0","payload":{"id":"el-line0"}})");
    Sh("openssl genpkey -algorithm ed25519 -out m.key && openssl req -x509 -new -key m.key "
       "-subj /CN=m -days 1 -out m.crt");
    const std::string pub =
        Sh("openssl pkey -in m.key -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    const std::string enrolled =
        Post("/enroll", R"({"ulid":")" + kMachine + R"(","kind":"external","pubkey":")" + pub +
                            R"(","element":"el-line0","grants":["read:el-line0"]})");
    ASSERT_NE(enrolled.find("\"ulid\":\"" + kMachine + "\"}"), std::string::npos) << enrolled;
  }

  // Stores a command for the machine; the node answers once it has handed it to the broker.
  void Command(const std::string& id, size_t pad = 0) {
    const int64_t expires = std::chrono::duration_cast<milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch() + seconds(600))
                                .count();
    const std::string answer =
        Post("/publish", R"({"topic":"nerra/v1/_CmdOperate/)" + kMachine +
                             R"(/plant/line0/valve","payload":{"correlation_id":")" + id +
                             R"(","expires_at":)" + std::to_string(expires) + R"(,"pad":")" +
                             std::string(pad, 'p') + "\"}}");
    EXPECT_NE(answer.find("\"offset\":"), std::string::npos) << answer;
  }

  // The machine connected and subscribed; it ends at the command `until`.
  std::unique_ptr<Process> Machine(const std::string& until) {
    auto p = std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{
            std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/command_machine.py", "--port",
            PortOf(Member(addrs_, "mqtt")), "--cert", (dir_ / "m.crt").string(), "--key",
            (dir_ / "m.key").string(), "--user", kMachine, "--filter", kFilter, "--until", until});
    EXPECT_TRUE(p->WaitForStdout("SUBACK 1\n", seconds(60))) << p->out() << p->err();
    return p;
  }
  // The commands a machine received, in order.
  static std::vector<std::string> Received(Process& machine) {
    Exit e = machine.Wait(seconds(60));
    std::vector<std::string> got;
    std::istringstream lines(e.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("CMD ")) got.push_back(line.substr(4));
    }
    EXPECT_EQ(e.out.find("TIMEOUT"), std::string::npos) << e.out;
    return got;
  }

  test::TempDir tmp_{"nerra-e2e-command"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<Process> node_;
  std::string addrs_;
};

TEST_F(CommandTest, AnotherSubscribersFullQueueNeverMakesTheMachineReceiveACommandTwice) {
  EnrollMachine();
  // A local service subscribed to the machine's commands that never reads.
  Process stalled("/usr/bin/python3",
                  {std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/raw_mqtt.py", "stall",
                   "--port", PortOf(Member(addrs_, "mqtt_local")), "--user", "stalled", "--id",
                   "stalled", "--topic", kFilter, "--timeout", "300"});
  ASSERT_TRUE(stalled.WaitForStdout("SUBACK 0\n", seconds(60))) << stalled.out() << stalled.err();
  std::unique_ptr<Process> machine = Machine("end");

  // Commands until the stalled subscriber's copies are dropped, and a few after that.
  std::vector<std::string> sent;
  int after_drop = -1;
  for (int i = 0; i < 1000 && after_drop < 3; ++i) {
    sent.push_back("c-" + std::to_string(i));
    Command(sent.back(), 256 << 10);
    if (after_drop >= 0 || node_->WaitForStderr(kDropped, milliseconds(1))) ++after_drop;
  }
  ASSERT_EQ(after_drop, 3) << "the stalled subscriber's queue never overflowed";
  sent.push_back("end");
  Command("end");
  EXPECT_EQ(Received(*machine), sent);

  // Subscribed anew, the machine is owed nothing: the next command is the first it receives.
  machine = Machine("final");
  Command("final");
  EXPECT_EQ(Received(*machine), std::vector<std::string>{"final"});

  node_->Signal(SIGTERM);
  Exit stopped = node_->Wait(seconds(60));
  EXPECT_TRUE(stopped.exited && stopped.code == 0) << stopped.err;
}

}  // namespace
}  // namespace nerra::e2e
