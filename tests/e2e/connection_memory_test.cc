// Connections as part of the real nerrad's memory budget: idle MQTT connections over TLS are
// admitted up to the connections' share of limits.memory_budget and refused beyond it with a
// clear answer and one log line, and the memory they held goes back to the system once they
// close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>

#include "e2e/repl_nodes.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

using std::chrono::seconds;

const std::string kMachine = "01JG2M1AC41NE00000000000M1";

// A figure of the process's /proc status, in KiB (0 when unreadable).
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

int64_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

// A node of a sanitized build allocates through the sanitizer, which keeps what is freed in
// caches and a quarantine of its own: what the system's allocator hands back is not measured
// there. Such a process reserves terabytes of address space for its shadow memory.
bool Sanitized(pid_t pid) { return StatusKiB(pid, "VmSize") > (int64_t{1} << 30); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The connections' count in `out` of the idle client for the CONNACK code `rc`.
int Answered(const std::string& out, int rc) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("CONNACK " + std::to_string(rc) + " (\\d+)\n"))) {
    return 0;
  }
  return std::stoi(m[1]);
}

class ConnectionMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node and the client each hold a descriptor per connection.
    rlimit fds{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &fds), 0);
    if (fds.rlim_max != RLIM_INFINITY && fds.rlim_max < 4096) {
      GTEST_SKIP() << "the descriptor limit (" << fds.rlim_max << ") is below 4096";
    }
    fds.rlim_cur = fds.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
  }

  static std::string Sh(const test::TempDir& tmp, const std::string& cmd) {
    test::CommandResult r =
        test::RunCommand("cd '" + tmp.path().string() + "' && " + cmd + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    return r.output;
  }

  // Enrolls the machine kMachine with a key of its own (m1.key, m1.crt in `tmp`).
  static void EnrollMachine(Node& node, const test::TempDir& tmp) {
    EXPECT_NE(node.AdminPublish("nerra/v1/_SystemElement/" + kRoot + "/plant/line1",
                                R"({"id":"el-line1"})")
                  .find(R"("stream":"entities")"),
              std::string::npos);
    Sh(tmp,
       "openssl genpkey -algorithm ed25519 -out m1.key && openssl req -x509 -new -key m1.key "
       "-subj /CN=m1 -days 1 -out m1.crt");
    const std::string pub = Sh(
        tmp,
        "openssl pkey -in m1.key -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    const std::string enrolled =
        Sh(tmp, "curl -sSk -H '" + kAdmin + "' --data '{\"ulid\":\"" + kMachine +
                    "\",\"kind\":\"external\",\"pubkey\":\"" + pub +
                    "\",\"element\":\"el-line1\",\"grants\":[\"write:el-line1\"]}' " + node.Api() +
                    "/enroll");
    EXPECT_NE(enrolled.find("\"ulid\":\"" + kMachine + "\"}"), std::string::npos) << enrolled;
  }

  // The idle client holding `count` connections as the machine, client ids `id`-<n>.
  static std::unique_ptr<Process> Idle(const Node& node, const test::TempDir& tmp,
                                       const std::string& id, int count) {
    const std::string d = tmp.path().string();
    const std::string addr = node.Addr("mqtt");
    return std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/idle_tls.py",
                                 "--port", addr.substr(addr.rfind(':') + 1), "--cert",
                                 d + "/m1.crt", "--key", d + "/m1.key", "--user", kMachine, "--id",
                                 id, "--count", std::to_string(count)});
  }

  // Opens `count` connections and closes them again; answers what the client printed.
  static std::string Burst(const Node& node, const test::TempDir& tmp, const std::string& id,
                           int count, int64_t* held_rss, pid_t pid) {
    auto idle = Idle(node, tmp, id, count);
    EXPECT_TRUE(idle->WaitForStdout("HOLDING\n", seconds(120))) << idle->out() << idle->err();
    if (held_rss != nullptr) *held_rss = RssKiB(pid);
    const std::string held = idle->out();
    idle->Signal(SIGUSR1);
    Exit e = idle->Wait(seconds(60));
    EXPECT_NE(e.out.find("CLOSED"), std::string::npos) << e.out << e.err;
    return held;
  }
};

// With a 48 MiB budget the connections' share (half of it, at 24 KiB an idle connection) holds
// 1024 of them, 896 authenticated (an eighth is kept for connections being set up), whatever
// max_clients allows: the start says so with the figures; further CONNECTs are answered "server
// unavailable" and logged once for the window. Once they close, the node's memory comes back to
// within a fifth of what it was before the burst.
TEST_F(ConnectionMemory, IdleTlsConnectionsAreBoundedByTheBudgetAndTheirMemoryComesBack) {
  test::TempDir tmp("nerra-e2e-connmem");
  Node node(tmp.path() / "node", kRoot,
            NodeYaml("mqtt: {addr: 127.0.0.1:0}\nlimits: {memory_budget: 48MiB}\n"
                     "mqtt_limits: {max_clients: 20000}\n"));
  ASSERT_TRUE(node.Start()) << node.Log();
  EXPECT_NE(node.Log().find("mqtt_limits.max_clients is more than limits.memory_budget holds: "
                            "connections beyond it are refused"),
            std::string::npos)
      << node.Log();
  EXPECT_NE(node.Log().find("max_clients=20000 clients_max=896 bytes_per_client=24576"),
            std::string::npos)
      << node.Log();
  EnrollMachine(node, tmp);
  const pid_t pid = node.Pid();
  ASSERT_GT(pid, 0);
  const bool sanitized = Sanitized(pid);

  // Warm up: the runtime's threads, the allocator's caches and the TLS library are set up.
  const std::string warm = Burst(node, tmp, "warm", 200, nullptr, pid);
  EXPECT_EQ(Answered(warm, 0), 200) << warm;
  const int64_t before = RssKiB(pid);

  const int count = 1200;
  int64_t held = 0;
  const std::string out = Burst(node, tmp, "burst", count, &held, pid);
  const int admitted = Answered(out, 0), refused = Answered(out, 3);
  // Connections authenticated together may each see room for one more.
  EXPECT_GE(admitted, 896) << out;
  EXPECT_LE(admitted, 896 + 8) << out;
  EXPECT_EQ(admitted + refused, count) << out;
  node.Pump();
  const size_t lines = Count(node.Log(),
                             "mqtt connection refused: connections hold their share "
                             "of the memory budget");
  EXPECT_GE(lines, 1u) << node.Log();
  EXPECT_LE(lines, 2u);

  // Within a minute of the close, the memory comes back.
  int64_t after = RssKiB(pid);
  for (auto end = std::chrono::steady_clock::now() + seconds(sanitized ? 5 : 60);
       after > before * 6 / 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    node.Pump();
    after = RssKiB(pid);
  }
  if (!sanitized) {
    EXPECT_LE(after, before * 6 / 5)
        << "RSS before " << before << " KiB, holding " << held << " KiB, after " << after << " KiB";
  }
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_held_kib", std::to_string(held));
  RecordProperty("rss_after_kib", std::to_string(after));
  std::printf("RSS before %lld KiB, holding %d connections %lld KiB, after close %lld KiB\n",
              static_cast<long long>(before), admitted, static_cast<long long>(held),
              static_cast<long long>(after));
}

}  // namespace
}  // namespace nerra::e2e
