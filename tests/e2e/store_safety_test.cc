// The real nerrad with its store under strain: records of megabytes through the local HTTP API
// (stored, acknowledged and readable after a restart), and a data directory on a small file system
// of the test's own that fills up: every write is refused with the same clear answer, reads and
// health keep answering, a stop exits 0, a start on the full disk serves reads, and once space
// returns writes resume by themselves at the offset after the last acknowledged one.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "e2e/process.h"
#include "json/json.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "store/store.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kTopic = "nerra/v1/_Metric/" + kUlid + "/safety/v";

std::string MetricPayload(int v, size_t pad) {
  return R"({"v":)" + std::to_string(v) + R"(,"pad":")" + std::string(pad, 'p') + "\"}";
}

class StoreSafetyTest : public ::testing::Test {
 protected:
  StoreSafetyTest() {
    client_ = std::move(net::HttpClient::New(rt_, {.timeout_ns = 60'000'000'000}).value());
  }

  // `extra` is appended to the configuration as it is.
  void WriteConfig(const fs::path& data, const std::string& extra = "") {
    data_ = data;
    std::ofstream(config_) << extra << "ulid: " << kUlid << "\n"
                           << "data_dir: " << data_.string() << "\n"
                           << "key_file: " << (dir_ / "node.key").string() << "\n"
                           << "addr_file: " << addr_file_.string() << "\n"
                           << "api: {local_addr: 127.0.0.1:0}\n"
                           << "mqtt_local: {addr: 127.0.0.1:0}\n"
                           << "contracts: {bundle: " << getenv("NERRA_SOURCE_DIR")
                           << "/examples/contracts-bundle.json}\n";
  }

  // Starts nerrad; answers the local API's base URL once the address file names it.
  std::string StartNode() {
    fs::remove(addr_file_);
    node_ = std::make_unique<Process>(NerradPath(), std::vector<std::string>{config_.string()},
                                      dir_.string());
    EXPECT_TRUE(node_->WaitForStderr("nerra node started", seconds(60))) << node_->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(addr_file_) && std::chrono::steady_clock::now() < end;) {
      node_->WaitForStderr("\x01", milliseconds(10));
    }
    auto addrs = json::Parse(test::ReadFileText(addr_file_.string()));
    if (!addrs.ok()) {
      ADD_FAILURE() << "address file: " << addrs.error().message() << "\n" << node_->err();
      return "";
    }
    const std::string mqtt(addrs->as_object().at("mqtt_local").as_string());
    mqtt_port_ = mqtt.substr(mqtt.rfind(':') + 1);
    return "http://" + std::string(addrs->as_object().at("api_local").as_string());
  }

  // SIGTERM; the node must exit 0.
  void StopNode() {
    node_->Signal(SIGTERM);
    Exit e = node_->Wait(seconds(60));
    EXPECT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
    EXPECT_EQ(e.code, 0) << e.err;
    node_.reset();
  }

  net::ClientResponse Publish(const std::string& base, const std::string& payload) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + "/publish";
    req.headers.Set("X-Nerra-Service", "safety");
    req.body = R"({"topic":")" + kTopic + R"(","payload":)" + payload + "}";
    auto res = client_->Do(std::move(req));
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::ClientResponse{};
  }

  // A publish answered 200: its offset, noted with its payload.
  uint64_t Acked(const net::ClientResponse& res, const std::string& payload) {
    auto body = json::Parse(res.body);
    EXPECT_TRUE(body.ok()) << res.body;
    if (!body.ok()) return 0;
    const uint64_t offset = body->as_object().at("offset").to_number<uint64_t>();
    EXPECT_TRUE(acked_.emplace(offset, payload).second) << "offset given twice: " << offset;
    return offset;
  }

  net::ClientResponse Get(const std::string& base, const std::string& path) {
    net::ClientRequest req;
    req.method = "GET";
    req.url = base + path;
    req.headers.Set("X-Nerra-Service", "safety");
    auto res = client_->Do(std::move(req));
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::ClientResponse{};
  }

  // What a local service's QoS 1 publish of `payload` is answered over MQTT `version` ("5" or
  // "311"): the lines of raw_mqtt.py, ending with the acknowledgement of its probe.
  std::string MqttAnswer(const std::string& version, const std::string& payload) {
    Process p("/usr/bin/python3",
              {std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/raw_mqtt.py", "answer",
               "--port", mqtt_port_, "--version", version, "--user", "svc" + version, "--id",
               "svc" + version, "--topic", kTopic, "--payload", payload});
    Exit e = p.Wait(seconds(60));
    EXPECT_TRUE(e.exited && e.code == 0) << e.out << e.err;
    return e.out;
  }

  // With the node stopped: every acknowledged record is stored at its offset with its payload,
  // and the metrics stream's offsets run from 1 without a hole.
  void CheckStored() {
    auto st = store::Store::Open(data_.string(), {.time = &TimeSource::Real()});
    ASSERT_TRUE(st.ok()) << st.error().message();
    const uint64_t next = (*st)->NextOffset("metrics");
    store::ReadResult all = (*st)->ReadRecords("metrics", 1, 1 << 20, {});
    ASSERT_TRUE(all.status.ok()) << all.status.error().message();
    ASSERT_EQ(all.records.size(), next - 1);
    for (size_t i = 0; i < all.records.size(); ++i) ASSERT_EQ(all.records[i].offset, i + 1);
    for (const auto& [offset, payload] : acked_) {
      ASSERT_LT(offset, next) << "acknowledged offset is not stored";
      EXPECT_TRUE(all.records[offset - 1].payload == payload) << "payload of offset " << offset;
    }
  }

  test::TempDir tmp_{"nerra-e2e-store-safety"};
  const fs::path dir_ = tmp_.path();
  const fs::path config_ = dir_ / "node.yaml";
  const fs::path addr_file_ = dir_ / "addr.json";
  fs::path data_;
  net::Runtime rt_;
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<Process> node_;
  std::string mqtt_port_;  // the local MQTT door's
  std::map<uint64_t, std::string> acked_;
};

// Records of half and all of the default record limit, each followed by a small one: the node
// stays up, and all of them read back after a restart.
TEST_F(StoreSafetyTest, MegabyteRecordsAreStoredAndSurviveARestart) {
  WriteConfig(dir_ / "data");
  std::string base = StartNode();
  ASSERT_FALSE(base.empty());
  int v = 0;
  for (size_t pad : {size_t{2} << 20, size_t{4 << 20} - 64, size_t{1} << 20}) {
    for (const std::string& payload : {MetricPayload(v++, pad), MetricPayload(v++, 0)}) {
      net::ClientResponse res = Publish(base, payload);
      ASSERT_EQ(res.status, 200) << res.body << "\n" << node_->err();
      Acked(res, payload);
    }
  }
  StopNode();
  CheckStored();
  base = StartNode();
  ASSERT_FALSE(base.empty());
  const std::string last = MetricPayload(v, 0);
  net::ClientResponse res = Publish(base, last);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Acked(res, last), acked_.size());
  StopNode();
  CheckStored();
}

using test::SmallDisk;

TEST_F(StoreSafetyTest, AFullDiskRefusesWritesServesReadsAndRecovers) {
  SmallDisk disk(dir_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  WriteConfig(dir_ / "disk" / "data");
  std::string base = StartNode();
  ASSERT_FALSE(base.empty());
  int v = 0;
  for (; v < 5; ++v) {
    const std::string payload = MetricPayload(v, 100);
    net::ClientResponse res = Publish(base, payload);
    ASSERT_EQ(res.status, 200) << res.body;
    Acked(res, payload);
  }

  // The local services that publish over MQTT below are registered while there is room.
  for (const char* version : {"5", "311"}) {
    EXPECT_EQ(MqttAnswer(version, MetricPayload(-1, 0)), "PUBACK 1 0\nPUBACK 2 0\n") << version;
  }

  // Fill the disk; publishes may still fit in the room the log reserved ahead (about a memtable's
  // size), then they are refused.
  ASSERT_TRUE(disk.Fill());
  const std::string kRefusal = R"({"error":"store not writable: no space left on device"})";
  net::ClientResponse refused;
  for (int i = 0; i < 10000; ++i, ++v) {
    const std::string payload = MetricPayload(v, 100000);
    refused = Publish(base, payload);
    if (refused.status != 200) break;
    Acked(refused, payload);
  }
  ASSERT_EQ(refused.status, 507) << refused.body;
  EXPECT_EQ(refused.body, kRefusal + "\n");
  // Every write gets the same answer, large or small; the node stays up and answers reads.
  for (size_t pad : {size_t{0}, size_t{100000}}) {
    net::ClientResponse again = Publish(base, MetricPayload(-1, pad));
    EXPECT_EQ(again.status, 507);
    EXPECT_EQ(again.body, kRefusal + "\n");
  }
  auto check_reads_and_health = [&](const std::string& at) {
    net::ClientResponse kv = Get(at, "/kv?prefix=safety");
    EXPECT_EQ(kv.status, 200) << kv.body;
    EXPECT_NE(kv.body.find(kTopic), std::string::npos) << kv.body;
    net::ClientResponse health = Get(at, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(
        health.body.find(
            R"("store":{"error":"store not writable: no space left on device","writable":false})"),
        std::string::npos)
        << health.body;
  };
  // Over MQTT a version 5 client's QoS 1 publish is answered "implementation specific error"
  // (0x83). Version 3.1.1 has no refusal in its PUBACK: that publish gets no acknowledgement and
  // ends the connection (whether the probe behind it was answered first is left open).
  auto check_mqtt_refusals = [&] {
    EXPECT_EQ(MqttAnswer("5", MetricPayload(-1, 0)), "PUBACK 1 131\nPUBACK 2 0\n");
    std::string v3 = MqttAnswer("311", MetricPayload(-1, 0));
    if (size_t probe = v3.find("PUBACK 2 0\n"); probe != std::string::npos) v3.erase(probe, 11);
    EXPECT_EQ(v3, "DISCONNECT 0\nCLOSED\n");
  };
  check_mqtt_refusals();
  check_reads_and_health(base);
  StopNode();

  // A start on the full disk (the stopped node gave back the room it had reserved for its log)
  // serves reads and refuses writes the same way.
  ASSERT_TRUE(disk.Fill());
  base = StartNode();
  ASSERT_FALSE(base.empty()) << node_->err();
  check_reads_and_health(base);
  check_mqtt_refusals();
  net::ClientResponse still = Publish(base, MetricPayload(-1, 0));
  EXPECT_EQ(still.status, 507);
  EXPECT_EQ(still.body, kRefusal + "\n");

  // Space returns: writes resume by themselves, at the offset after the last acknowledged one.
  disk.Free();
  const uint64_t want = acked_.rbegin()->first + 1;
  net::ClientResponse resumed;
  const std::string payload = MetricPayload(v, 10);
  for (auto end = std::chrono::steady_clock::now() + seconds(60);
       std::chrono::steady_clock::now() < end;) {
    resumed = Publish(base, payload);
    if (resumed.status == 200) break;
    EXPECT_EQ(resumed.status, 507) << resumed.body;
    node_->WaitForStderr("\x01", milliseconds(100));
  }
  ASSERT_EQ(resumed.status, 200) << resumed.body << "\n" << node_->err();
  EXPECT_EQ(Acked(resumed, payload), want);
  EXPECT_NE(Get(base, "/healthz").body.find(R"("store":{"writable":true})"), std::string::npos);
  StopNode();
  CheckStored();
  EXPECT_FALSE(fs::exists(data_ / "LOG")) << "RocksDB's diagnostics belong in the node's log";
}

// A local service met for the first time while the store takes no writes (its disk full) cannot
// be enrolled: it is told so, as the node's state and not a fault of its credentials, on every
// road (HTTP 503 with Retry-After and the store's refusal, an MQTT CONNACK "server unavailable":
// 0x88 in version 5, 3 in version 3.1.1), while services enrolled before keep reading. The audit
// append that fails with every such attempt is logged once, and so is each door's refusal. Once
// the disk has room again, the newcomer is enrolled.
TEST_F(StoreSafetyTest, ANewLocalServiceOnAFullDiskIsToldWhy) {
  SmallDisk disk(dir_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  WriteConfig(dir_ / "disk" / "data");
  std::string base = StartNode();
  ASSERT_FALSE(base.empty());
  net::ClientResponse first = Publish(base, MetricPayload(1, 10));  // enrols "safety"
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string topic = "nerra/v1/_Metric/" + kUlid + "/safety/#";
  auto peer = [&](const std::string& user, const std::string& version) {
    test::CommandResult r = test::RunCommand(
        "/usr/bin/python3 " + std::string(getenv("NERRA_SOURCE_DIR")) +
        "/tests/e2e/session_peer.py --port " + mqtt_port_ + " --user " + user + " --id " + user +
        " --version " + version + " --topic '" + topic + "' --phase away --timeout 30 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  };
  auto curl = [&](const std::string& args) {
    return test::RunCommand("curl -sS --max-time 30 " + args +
                            " -w '\\n%{http_code} retry-after=%header{retry-after}' 2>&1")
        .output;
  };
  // Enrolled while there is room: a reader on each MQTT version.
  for (const char* v : {"5", "311"}) {
    EXPECT_EQ(peer(std::string("reader") + v, v).substr(0, 9), "CONNACK 0") << v;
  }

  // Writes until the store takes none.
  ASSERT_TRUE(disk.Fill());
  net::ClientResponse refused;
  for (int i = 0; i < 10000; ++i) {
    refused = Publish(base, MetricPayload(i, 100000));
    if (refused.status != 200) break;
  }
  ASSERT_EQ(refused.status, 507) << refused.body;

  const std::string kRefused = R"({"error":"store not writable: no space left on device"})"
                               "\n\n503 retry-after=5";
  const std::string publish_body = R"('{"topic":")" + kTopic + R"(","payload":{"v":2}}')";
  struct Road {
    const char* name;
    std::string args;
  } roads[] = {
      {"fetch", "-H 'X-Nerra-Service: newcomer' '" + base + "/fetch?stream=metrics'"},
      {"kv", "-H 'X-Nerra-Service: newcomer' '" + base + "/kv?prefix=safety'"},
      {"publish",
       "-H 'X-Nerra-Service: newcomer' --data " + publish_body + " " + base + "/publish"},
      {"kv again", "-H 'X-Nerra-Service: newcomer' '" + base + "/kv?prefix=safety'"},
      {"fetch, with a mount", "-H 'X-Nerra-Service: placed' -H 'X-Nerra-Mount: plant/new' '" +
                                  base + "/fetch?stream=metrics'"},
  };
  for (const Road& r : roads) EXPECT_EQ(curl(r.args), kRefused) << r.name;
  // Enrolled services read on.
  const std::string fetched =
      curl("-H 'X-Nerra-Service: safety' '" + base + "/fetch?stream=metrics&cursor=c/safety/main'");
  EXPECT_NE(fetched.find(R"("offset":1)"), std::string::npos) << fetched;
  EXPECT_TRUE(fetched.ends_with("\n200 retry-after=")) << fetched;
  const std::string kv = curl("-H 'X-Nerra-Service: safety' '" + base + "/kv?prefix=safety'");
  EXPECT_NE(kv.find(kTopic), std::string::npos) << kv;
  EXPECT_TRUE(kv.ends_with("\n200 retry-after=")) << kv;
  // Over MQTT a new service is refused "server unavailable" (not "bad user name or password");
  // an enrolled one connects and subscribes.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(peer("newcomer5", "5"), "CONNACK 136 present=0 expiry=-\nDISCONNECTED\n");
    EXPECT_EQ(peer("newcomer311", "311"), "CONNACK 3 present=0 expiry=-\nDISCONNECTED\n");
  }
  for (const char* v : {"5", "311"}) {
    const std::string got = peer(std::string("reader") + v, v);
    EXPECT_TRUE(got.starts_with("CONNACK 0 ")) << v << ": " << got;
    EXPECT_NE(got.find("SUBACK 1"), std::string::npos) << v << ": " << got;
  }

  // Every refused registration is counted (both local doors count under "local"); the audit
  // failure and each door's refusal are one line each.
  const std::string metrics = curl("'" + base + "/metrics'");
  EXPECT_NE(metrics.find(R"(nerra_auth_rejections_total{door="local",reason="register"} )" +
                         std::to_string(std::size(roads) + 6) + "\n"),
            std::string::npos)
      << metrics;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = node_->err().find(text); at != std::string::npos;
         at = node_->err().find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  node_->WaitForStderr("\x01", milliseconds(200));
  EXPECT_EQ(count("level=ERROR msg=\"SECURITY AUDIT APPEND FAILED; protected operation remains "
                  "denied\""),
            1u)
      << node_->err();
  EXPECT_EQ(count("level=WARN msg=\"local service registration failed: store not writable\""), 1u);
  EXPECT_EQ(count("level=WARN msg=\"local door rejected: store not writable, cannot register the "
                  "service\""),
            1u);

  // Room again (the node stopped first: a stop on the full disk exits 0): the newcomer is
  // enrolled on its first attempt, over HTTP and over MQTT.
  StopNode();
  disk.Free();
  base = StartNode();
  ASSERT_FALSE(base.empty());
  const std::string enrolled =
      curl("-H 'X-Nerra-Service: newcomer' '" + base + "/kv?prefix=safety'");
  EXPECT_NE(enrolled.find(kTopic), std::string::npos) << enrolled;
  EXPECT_TRUE(enrolled.ends_with("\n200 retry-after=")) << enrolled;
  for (const char* v : {"5", "311"}) {
    const std::string got = peer(std::string("newcomer") + v, v);
    EXPECT_TRUE(got.starts_with("CONNACK 0 ")) << v << ": " << got;
  }
  StopNode();
}

// The local services' load of disk_load.py, its output going to a file read as it grows.
class DiskLoad {
 public:
  DiskLoad(const fs::path& dir, int run, const std::string& mqtt_port, const std::string& api)
      : out_(dir / ("load" + std::to_string(run) + ".out")), stop_(dir / "stop") {
    fs::remove(stop_);
    const std::string cmd = "exec /usr/bin/python3 " + std::string(getenv("NERRA_SOURCE_DIR")) +
                            "/tests/e2e/disk_load.py --mqtt-port " + mqtt_port + " --http " + api +
                            " --mqtt 16 --http-clients 4 --topic nerra/v1/_Metric/" + kUlid +
                            "/cycles --stop " + stop_.string() + " --run " + std::to_string(run) +
                            " --timeout 240 > " + out_.string();
    p_ = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", cmd});
  }
  // Reads what the load printed since the last call.
  void Read() {
    if (!in_.is_open()) in_.open(out_);
    in_.clear();
    std::string line;
    while (std::getline(in_, line)) {
      if (in_.eof()) {  // a line still being written: read it again next time
        in_.clear();
        in_.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
        break;
      }
      std::istringstream words(line);
      std::string kind, by;
      int run = 0;
      uint64_t i = 0;
      words >> kind;
      if (kind == "READY") ready = true;
      if (kind == "NO") ++refused;
      if (kind == "ACK" && words >> run >> by >> i) {
        EXPECT_TRUE(acked.emplace(run, by, i).second) << line;
      }
    }
  }
  // Stops the load; it must end by itself.
  void Stop() {
    std::ofstream(stop_) << "stop";
    Exit e = p_->Wait(seconds(60));
    EXPECT_TRUE(e.exited && e.code == 0) << e.err;
    Read();
  }

  bool ready = false;
  uint64_t refused = 0;
  std::set<std::tuple<int, std::string, uint64_t>> acked;

 private:
  fs::path out_;
  fs::path stop_;
  std::ifstream in_;
  std::unique_ptr<Process> p_;
};

// Fill and free cycles of the data directory's disk under a steady load of local services, 16
// over MQTT (each with a window of publishes in flight) and 4 over HTTP: the disk fills and frees
// with batches in flight. Every cycle the store stops taking writes, the clients are refused, and
// once the disk is freed writes resume by themselves; the node never aborts. In the middle of one
// cycle, with the disk full, the node is stopped (exit 0) and started again on the full disk. At
// the end every acknowledged record is stored once, at offsets without a hole.
TEST_F(StoreSafetyTest, FillAndFreeCyclesUnderLoadLoseNothing) {
  SmallDisk disk(dir_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  // The smallest memory budget, whose memtables are the smallest: the log files RocksDB sets
  // aside room for ahead (a memtable's worth) take the load for a shorter while once the disk is
  // full, and the room writes need to resume (two memtables, 4 MiB at least) leaves the records
  // of every cycle room on the disk.
  WriteConfig(dir_ / "disk" / "data", "limits: {memory_budget: 32MiB}\n");
  std::string base = StartNode();
  ASSERT_FALSE(base.empty());

  std::set<std::tuple<int, std::string, uint64_t>> acked;
  int run = 1;
  auto load = std::make_unique<DiskLoad>(dir_, run, mqtt_port_, base.substr(7));
  // Pumps the node's output and reads the load's until `done` holds; false after `deadline`.
  auto until = [&](const std::function<bool()>& done, milliseconds deadline) {
    for (auto end = std::chrono::steady_clock::now() + deadline;;) {
      load->Read();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      node_->WaitForStderr("\x01", milliseconds(20));
    }
  };
  // How often the node has logged each of these since it started, read as its output grows.
  // The end of what the node wrote, for a failure's message.
  auto tail = [&] {
    const std::string& err = node_->err();
    return err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  };
  const std::string kStopped = "store stopped taking writes";
  const std::string kResumed = "store takes writes again";
  std::map<std::string, size_t> logged;
  size_t scanned = 0;
  const Process* scanning = nullptr;
  auto count = [&](const std::string& text) {
    if (scanning != node_.get()) {
      scanning = node_.get();
      scanned = 0;
      logged.clear();
    }
    const std::string& err = node_->err();
    for (size_t eol; (eol = err.find('\n', scanned)) != std::string::npos; scanned = eol + 1) {
      const std::string_view line(err.data() + scanned, eol - scanned);
      for (const std::string& t : {kStopped, kResumed}) {
        if (line.find(t) != std::string_view::npos) ++logged[t];
      }
    }
    return logged[text];
  };
  ASSERT_TRUE(until([&] { return load->ready; }, seconds(60))) << tail();
  ASSERT_TRUE(until([&] { return load->acked.size() >= 200; }, seconds(60))) << tail();

  constexpr int kCycles = 10;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const size_t stops = count(kStopped);
    // RocksDB deletes obsolete files a little at a time, the room they free going to the load:
    // the disk is filled once they are gone (and again while writes go on). The log's zeros
    // ahead of its writes take a few more records; then writes stop.
    (void)until(
        [&] {
          for (const auto& f : fs::directory_iterator(data_)) {
            if (f.path().extension() == ".trash") return false;
          }
          return true;
        },
        seconds(10));
    ASSERT_TRUE(until([&] { return !disk.Fill() || count(kStopped) > stops; }, seconds(30)))
        << tail();
    ASSERT_GT(count(kStopped), stops);
    const uint64_t refused = load->refused;
    ASSERT_TRUE(until([&] { return load->refused > refused; }, seconds(30))) << tail();

    if (cycle == kCycles / 2) {
      // A stop with the store not writable ends in order; a start on the full disk serves.
      StopNode();
      load->Stop();
      acked.insert(load->acked.begin(), load->acked.end());
      ASSERT_TRUE(disk.Fill());
      base = StartNode();
      ASSERT_FALSE(base.empty());
      load = std::make_unique<DiskLoad>(dir_, ++run, mqtt_port_, base.substr(7));
      // The store opens read-only, or for writing in the room the stop gave back until that
      // fills too.
      ASSERT_TRUE(until([&] { return load->ready && count(kStopped) > 0; }, seconds(60))) << tail();
    }

    const size_t acks = load->acked.size(), resumes = count(kResumed);
    disk.Free();
    // Writes resume by themselves (within about a second; the bound here only catches a store
    // that never resumes), and the clients' records are acknowledged again.
    ASSERT_TRUE(until([&] { return count(kResumed) > resumes; }, seconds(20))) << tail();
    ASSERT_TRUE(until([&] { return load->acked.size() > acks + 100; }, seconds(20))) << tail();
  }
  load->Stop();
  acked.insert(load->acked.begin(), load->acked.end());
  StopNode();

  // Every record acknowledged is stored once; the metrics stream's offsets run without a hole.
  auto st = store::Store::Open(data_.string(), {.time = &TimeSource::Real()});
  ASSERT_TRUE(st.ok()) << st.error().message();
  const uint64_t next = (*st)->NextOffset("metrics");
  std::vector<store::StoredRecord> all;
  for (uint64_t from = 1; from < next;) {
    store::ReadResult page = (*st)->ReadRecords("metrics", from, 1 << 20, {});
    ASSERT_TRUE(page.status.ok()) << page.status.error().message();
    if (page.records.empty()) break;
    from = page.next;
    std::move(page.records.begin(), page.records.end(), std::back_inserter(all));
  }
  ASSERT_EQ(all.size(), next - 1);
  std::set<std::tuple<int, std::string, uint64_t>> stored;
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].offset, i + 1);
    auto doc = json::Parse(all[i].payload);
    if (!doc.ok() || !doc->is_object() || !doc->as_object().contains("run")) continue;
    const auto& o = doc->as_object();
    EXPECT_TRUE(stored
                    .emplace(static_cast<int>(o.at("run").to_number<int64_t>()),
                             std::string(o.at("by").as_string()), o.at("v").to_number<uint64_t>())
                    .second)
        << "stored twice: " << all[i].payload.substr(0, 60);
  }
  size_t missing = 0;
  for (const auto& a : acked) missing += stored.count(a) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged records";
  size_t over_http = 0;
  for (const auto& a : acked) over_http += std::get<1>(a).starts_with("web") ? 1 : 0;
  EXPECT_GT(over_http, 100u);
  EXPECT_GT(acked.size() - over_http, 1000u);
}

}  // namespace
}  // namespace nerra::e2e
