// The real nerrad stopped by SIGTERM or killed by SIGKILL while several machines publish QoS 1
// records over TLS, each with a window of publishes in flight (which the node ingests together),
// then started again: every record whose PUBACK arrived is stored, once, in the machine's order
// (and after a SIGTERM every stored record had its PUBACK); the PUBACKs came in packet order; the
// stream's offsets are consecutive, and the restarted node offers the last values retained and
// stores on at the next offset. A SIGTERM ends with exit status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/process.h"
#include "store/store.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
constexpr int kMachines = 3;

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

std::string MachineULID(int i) { return "01JG2M1AC41NE00000000000M" + std::to_string(i); }

// The signal, and how many PUBACKs every machine has had when it comes: early, or deep into a
// load whose reads are stored while the next ones are already read and checked.
struct SignalPoint {
  int sig;
  int acks;
  const char* name;
};

class MqttLoadTest : public ::testing::TestWithParam<SignalPoint> {
 protected:
  MqttLoadTest() {
    std::ofstream(dir_ / "node.yaml") << "ulid: " << kUlid << "\n"
                                      << "data_dir: " << (dir_ / "data").string() << "\n"
                                      << "key_file: " << (dir_ / "node.key").string() << "\n"
                                      << "addr_file: " << addr_file_.string() << "\n"
                                      << "api: {addr: 127.0.0.1:0, token: t0k}\n"
                                      << "mqtt: {addr: 127.0.0.1:0}\n"
                                      << "mqtt_local: {addr: 127.0.0.1:0}\n"
                                      << "contracts: {bundle: " << getenv("NERRA_SOURCE_DIR")
                                      << "/examples/contracts-bundle.json}\n";
  }

  std::string StartNode(std::unique_ptr<Process>& p) {
    fs::remove(addr_file_);
    p = std::make_unique<Process>(
        NerradPath(), std::vector<std::string>{(dir_ / "node.yaml").string()}, dir_.string());
    EXPECT_TRUE(p->WaitForStderr("nerra node started", seconds(60))) << p->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(addr_file_) && std::chrono::steady_clock::now() < end;) {
      p->WaitForStderr("\x01", milliseconds(10));
    }
    return test::ReadFileText(addr_file_.string());
  }

  std::string Topic(int i) {
    return "nerra/v1/_Metric/" + kUlid + "/plant/line" + std::to_string(i) + "/m";
  }

  test::TempDir tmp_{"nerra-e2e-mqtt-load"};
  const fs::path dir_ = tmp_.path();
  const fs::path addr_file_ = dir_ / "addr.json";
};

TEST_P(MqttLoadTest, SignalUnderQos1LoadThenRestart) {
  const int sig = GetParam().sig;
  const int want_acks = GetParam().acks;
  std::unique_ptr<Process> node;
  const std::string addrs = StartNode(node);
  const std::string api = "https://" + Member(addrs, "api");
  const std::string mqtt_port = PortOf(Member(addrs, "mqtt"));
  ASSERT_FALSE(mqtt_port.empty()) << addrs;

  // The machines, each with its openssl key and certificate, at an element of its own.
  auto sh = [&](const std::string& cmd) {
    test::CommandResult r = test::RunCommand("cd '" + dir_.string() + "' && " + cmd + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    return r.output;
  };
  for (int i = 0; i < kMachines; ++i) {
    const std::string m = "m" + std::to_string(i);
    const std::string element = "el-line" + std::to_string(i);
    sh("curl -sSk -H 'X-Nerra-Token: t0k' --data '{\"topic\":\"nerra/v1/_SystemElement/" + kUlid +
       "/plant/line" + std::to_string(i) + "\",\"payload\":{\"id\":\"" + element + "\"}}' " + api +
       "/publish");
    sh("openssl genpkey -algorithm ed25519 -out " + m + ".key && openssl req -x509 -new -key " + m +
       ".key -subj /CN=" + m + " -days 1 -out " + m + ".crt");
    const std::string pub =
        sh("openssl pkey -in " + m +
           ".key -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    const std::string enrolled =
        sh("curl -sSk -H 'X-Nerra-Token: t0k' --data '{\"ulid\":\"" + MachineULID(i) +
           "\",\"kind\":\"external\",\"pubkey\":\"" + pub + "\",\"element\":\"" + element +
           "\",\"grants\":[\"write:" + element + "\"]}' " + api + "/enroll");
    ASSERT_NE(enrolled.find("\"ulid\":\"" + MachineULID(i) + "\"}"), std::string::npos) << enrolled;
  }

  // The machines publish; the signal comes once every one has had some records acknowledged.
  const std::string script =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/qos1_publisher.py";
  std::vector<std::unique_ptr<Process>> machines;
  for (int i = 0; i < kMachines; ++i) {
    const std::string m = (dir_ / ("m" + std::to_string(i))).string();
    machines.push_back(std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{script, "--port", mqtt_port, "--cert", m + ".crt", "--key",
                                 m + ".key", "--user", MachineULID(i), "--id",
                                 "m" + std::to_string(i), "--topic", Topic(i), "--inflight",
                                 "200"}));
  }
  auto acks = [](const std::string& out) {
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  };
  for (auto& m : machines) {
    ASSERT_TRUE(m->WaitForStdout("ACK " + std::to_string(want_acks - 1) + "\n", seconds(60)))
        << m->out() << m->err() << node->err();
  }
  node->Signal(sig);
  Exit ended = node->Wait(seconds(60));
  if (sig == SIGKILL) {
    ASSERT_FALSE(ended.exited);
  } else {
    ASSERT_TRUE(ended.exited) << ended.err;
    EXPECT_EQ(ended.code, 0) << ended.err;
  }
  std::vector<std::set<std::string>> acked(kMachines);
  std::vector<bool> left(kMachines);  // the machine ended its connection itself
  for (int i = 0; i < kMachines; ++i) {
    Exit e = machines[i]->Wait(seconds(60));
    std::istringstream lines(e.out);
    int last = -1;  // the PUBACKs come in the order of the publishes
    for (std::string line; std::getline(lines, line);) {
      if (line == "LEFT") left[i] = true;
      if (!line.starts_with("ACK ")) continue;
      acked[i].insert(R"({"v":)" + line.substr(4) + "}");
      const int v = std::stoi(line.substr(4));
      EXPECT_GT(v, last) << "machine " << i << ": PUBACK out of order";
      last = v;
    }
    EXPECT_GE(acks(e.out), static_cast<size_t>(want_acks));
  }

  // Every acknowledged record is stored; the offsets run from 1 without a hole.
  uint64_t next = 0;
  std::string last_of_1;  // the last value machine 1 stored
  {
    auto st = store::Store::Open((dir_ / "data").string(), {.time = &TimeSource::Real()});
    ASSERT_TRUE(st.ok()) << st.error().message();
    next = (*st)->NextOffset("metrics");
    store::ReadResult all = (*st)->ReadRecords("metrics", 1, 1 << 20, {});
    ASSERT_TRUE(all.status.ok());
    ASSERT_EQ(all.records.size(), next - 1);
    std::vector<std::set<std::string>> stored(kMachines);
    std::vector<int> last(kMachines, -1);
    for (size_t k = 0; k < all.records.size(); ++k) {
      EXPECT_EQ(all.records[k].offset, k + 1);
      for (int i = 0; i < kMachines; ++i) {
        if (all.records[k].topic != Topic(i)) continue;
        const std::string& p = all.records[k].payload;
        EXPECT_TRUE(stored[i].insert(p).second) << "machine " << i << ": " << p << " stored twice";
        // Stored in the machine's order: {"v":N} with N rising.
        const int v = std::stoi(p.substr(5));
        EXPECT_GT(v, last[i]) << "machine " << i << ": " << p << " stored out of order";
        last[i] = v;
      }
      if (all.records[k].topic == Topic(1)) last_of_1 = all.records[k].payload;
    }
    for (int i = 0; i < kMachines; ++i) {
      for (const std::string& p : acked[i]) {
        EXPECT_TRUE(stored[i].contains(p))
            << "machine " << i << ": acknowledged " << p << " is not stored";
      }
      // After a SIGTERM, every record stored for a machine still connected when the node ended
      // its connection was acknowledged before the connection closed.
      if (sig != SIGTERM || left[i]) continue;
      for (const std::string& p : stored[i]) {
        EXPECT_TRUE(acked[i].contains(p))
            << "machine " << i << ": " << p << " is stored but its PUBACK never came";
      }
    }
  }

  // The restarted node offers the stored last values again as retained messages, and takes the
  // next offset.
  const std::string again = StartNode(node);
  EXPECT_EQ(sh("mosquitto_sub -h 127.0.0.1 -p " + PortOf(Member(again, "mqtt_local")) +
               " -u reader -i reader -t '" + Topic(1) + "' -C 1 -W 10"),
            last_of_1 + "\n");
  const std::string published =
      sh("curl -sSk -H 'X-Nerra-Token: t0k' --data '{\"topic\":\"" + Topic(0) +
         "\",\"payload\":{\"v\":-1}}' https://" + Member(again, "api") + "/publish");
  EXPECT_NE(published.find("\"offset\":" + std::to_string(next) + ","), std::string::npos)
      << published;
  node->Signal(SIGTERM);
  Exit stopped = node->Wait(seconds(60));
  EXPECT_TRUE(stopped.exited && stopped.code == 0) << stopped.err;
}

// A version 3.1.1 device that publishes without pause, reading its acknowledgements as they come,
// while the node stops: the node ends the connection after the last acknowledgement it wrote,
// and reads what the device still sends until it leaves, rather than resetting the connection
// under it (a reset fails the device's next write, and a client library whose network thread
// dies on that write never reads the acknowledgements waiting for it). Every record stored for
// the device was acknowledged to it.
class MqttStopTest : public MqttLoadTest {};

TEST_F(MqttStopTest, AStoppingNodeEndsAFloodingDevicesConnectionAfterItsLastAnswer) {
  std::unique_ptr<Process> node;
  const std::string addrs = StartNode(node);
  const std::string port = PortOf(Member(addrs, "mqtt_local"));
  ASSERT_FALSE(port.empty()) << addrs;
  Process device(
      "/usr/bin/python3",
      {std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/raw_mqtt.py", "flood", "--port", port,
       "--user", "flood", "--id", "flood", "--topic", Topic(0), "--timeout", "30"});
  // The device's records are being stored (the first one of the path says so), and some more.
  ASSERT_TRUE(node->WaitForStderr("_Metric accepted on a path", seconds(30))) << node->err();
  node->WaitForStderr("\x01", milliseconds(300));
  node->Signal(SIGTERM);
  Exit ended = node->Wait(seconds(60));
  ASSERT_TRUE(ended.exited && ended.code == 0) << ended.err;
  Exit e = device.Wait(seconds(60));
  EXPECT_NE(e.out.find("END eof\n"), std::string::npos) << e.out << e.err;
  const size_t at = e.out.find("ACKED ");
  ASSERT_NE(at, std::string::npos) << e.out << e.err;
  const size_t acked = std::stoul(e.out.substr(at + 6));
  EXPECT_GT(acked, 0u);

  auto st = store::Store::Open((dir_ / "data").string(), {.time = &TimeSource::Real()});
  ASSERT_TRUE(st.ok()) << st.error().message();
  store::ReadResult all = (*st)->ReadRecords("metrics", 1, 1 << 20, {});
  ASSERT_TRUE(all.status.ok());
  size_t stored = 0;
  for (const auto& r : all.records) {
    if (r.topic != Topic(0)) continue;
    EXPECT_EQ(r.payload, R"({"v":)" + std::to_string(stored) + "}");
    ++stored;
  }
  EXPECT_EQ(stored, acked) << "records stored for the device whose acknowledgement never came";
}

INSTANTIATE_TEST_SUITE_P(Signals, MqttLoadTest,
                         ::testing::Values(SignalPoint{SIGTERM, 50, "Sigterm"},
                                           SignalPoint{SIGTERM, 2000, "SigtermDeep"},
                                           SignalPoint{SIGKILL, 50, "Sigkill"},
                                           SignalPoint{SIGKILL, 2000, "SigkillDeep"}),
                         [](const ::testing::TestParamInfo<SignalPoint>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nerra::e2e
