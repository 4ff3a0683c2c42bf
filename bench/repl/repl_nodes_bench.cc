// repl_nodes_bench: replication between two real nerrad processes on loopback (the child's link
// over TLS to the parent's replication door), beside the in-process harness (repl_bench) run
// first in the same invocation:
//
//   1. backlog: records/s at which a child pushes a backlog of N metric records (written into its
//      store while it was stopped) to its parent;
//   2. latency: publish at the child (QoS 1 on its local MQTT listener, mqtt_load at 5,000
//      records/s) -> stored at the parent, p50/p99.
//
//   build/bench/bench/repl/repl_nodes_bench [backlog-records] [latency-seconds]
//
// nerrad is taken from NERRA_BINARY_DIR (default: the build directory this binary lives in).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "engine/signal_policy.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "store/store.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

using namespace nerra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kRoot = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kChild = "01JFZ8Q4M6V3N2W5X7Y9A0B1C3";

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "repl_nodes_bench: %s\n", what.c_str());
  exit(1);
}

std::string Member(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A nerrad node in its own directory; restartable on the same data and key.
class Node {
 public:
  Node(fs::path home, std::string ulid, std::string yaml)
      : home_(std::move(home)), ulid_(std::move(ulid)), yaml_(std::move(yaml)) {}

  void Start() {
    fs::create_directories(home_);
    fs::remove(home_ / "addr.json");
    std::ofstream(home_ / "node.yaml") << "ulid: " << ulid_ << "\n"
                                       << yaml_ << "data_dir: " << data() << "\n"
                                       << "key_file: " << (home_ / "node.key").string() << "\n"
                                       << "addr_file: " << (home_ / "addr.json").string() << "\n";
    p_ = std::make_unique<e2e::Process>(e2e::NerradPath(),
                                        std::vector<std::string>{(home_ / "node.yaml").string()},
                                        home_.string());
    if (!p_->WaitForStderr("nerra node started", std::chrono::seconds(60))) {
      Die(ulid_ + " did not start: " + p_->err());
    }
    for (auto end = Clock::now() + std::chrono::seconds(60); !fs::exists(home_ / "addr.json");) {
      if (Clock::now() > end) Die(ulid_ + " did not start: " + p_->err());
      p_->WaitForStderr("\x01", std::chrono::milliseconds(10));
    }
    addrs_ = test::ReadFileText((home_ / "addr.json").string());
    std::smatch m;
    if (key_.empty() && std::regex_search(p_->err(), m, std::regex("pubkey=([0-9a-f]{64})"))) {
      key_ = m[1];
    }
  }
  void Stop() {
    p_->Signal(SIGTERM);
    e2e::Exit e = p_->Wait(std::chrono::seconds(60));
    if (!e.exited || e.code != 0) Die(ulid_ + " did not stop cleanly: " + e.err);
    p_.reset();
  }
  // Reads what the node wrote, so that it never blocks on a full pipe.
  void Pump() { p_->WaitForStderr("\x01", std::chrono::milliseconds(1)); }

  std::string data() const { return (home_ / "data").string(); }
  // How many lines of the node's log so far hold `text`.
  size_t LogLines(const std::string& text) const {
    size_t n = 0;
    for (size_t at = p_->err().find(text); at != std::string::npos;
         at = p_->err().find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  const std::string& key() const { return key_; }
  const std::string& ulid() const { return ulid_; }
  std::string Addr(const std::string& name) const { return Member(addrs_, name); }

  // An admin call on the public API.
  std::string Admin(const std::string& route, const std::string& body) const {
    return test::RunCommand("curl -sS -k -H 'X-Nerra-Token: t0k' --data '" + body + "' https://" +
                            Addr("api") + route + " 2>&1")
        .output;
  }

 private:
  fs::path home_;
  std::string ulid_;
  std::string yaml_;
  std::string addrs_;
  std::string key_;
  std::unique_ptr<e2e::Process> p_;
};

std::string Yaml(const std::string& extra) {
  const char* src = getenv("NERRA_SOURCE_DIR");
  const std::string bundle =
      std::string(src ? src : NERRA_SOURCE_DIR_DEFAULT) + "/examples/contracts-bundle.json";
  return "api: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: t0k}\n"
         "mqtt_local: {addr: 127.0.0.1:0}\ncontracts: {bundle: " +
         bundle + "}\n" + extra;
}

// A root and a child placed at plant/cell, both running.
struct Pair {
  explicit Pair(const test::TempDir& dir)
      : root(dir.path() / "root", kRoot, Yaml("repl: {addr: 127.0.0.1:0}\n")) {
    root.Start();
    child = std::make_unique<Node>(
        dir.path() / "child", kChild,
        Yaml("parent:\n  url: https://" + root.Addr("repl") + "\n  pubkey: " + root.key() + "\n"));
    child->Start();
    if (root.Admin("/publish", R"({"topic":"nerra/v1/_SystemElement/)" + kRoot +
                                   R"(/plant/cell","payload":{"id":"el-cell"}})")
            .find("entities") == std::string::npos) {
      Die("placing the element failed");
    }
    const std::string enrolled =
        root.Admin("/enroll", R"({"ulid":")" + kChild + R"(","kind":"node","pubkey":")" +
                                  child->key() + R"(","element":"el-cell"})");
    if (enrolled.find(kChild) == std::string::npos) Die("enrol failed: " + enrolled);
  }
  void Pump() {
    root.Pump();
    child->Pump();
  }
  Node root;
  std::unique_ptr<Node> child;
};

// Plain HTTP on a node's local API as the local service `service`.
class Local {
 public:
  Local(net::Runtime& rt, const Node& n, std::string service)
      : base_("http://" + n.Addr("api_local")), service_(std::move(service)) {
    net::ClientOptions o;
    o.timeout_ns = 30'000'000'000;
    auto c = net::HttpClient::New(rt, o);
    if (!c.ok()) Die(c.error().message());
    client_ = std::move(*c);
  }
  net::ClientResponse Do(const std::string& method, const std::string& target,
                         std::string body = "", const std::string& as = "") {
    net::ClientRequest r;
    r.method = method;
    r.url = base_ + target;
    r.headers.Set("X-Nerra-Service", as.empty() ? service_ : as);
    r.body = std::move(body);
    auto a = client_->Do(std::move(r));
    if (!a.ok()) Die(target + ": " + a.error().message());
    return std::move(*a);
  }
  // The last `max` records of `stream` here, as (offset, payload's v).
  std::vector<std::pair<uint64_t, uint64_t>> Tail(const std::string& stream, int max) {
    net::ClientResponse a = Do("GET", "/fetch?stream=" + stream + "&cursor=c/" + service_ +
                                          "/tail&tail=1&max=" + std::to_string(max));
    if (a.status != 200) Die("fetch: " + std::to_string(a.status) + " " + a.body);
    // Plain scanning: std::regex takes longer over a page than the sampling period.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t at = a.body.find("\"offset\":"); at != std::string::npos;
         at = a.body.find("\"offset\":", at)) {
      const uint64_t offset = strtoull(a.body.c_str() + at + 9, nullptr, 10);
      const size_t v = a.body.find("\"payload\":{\"v\":", at);
      if (v == std::string::npos) break;
      out.emplace_back(offset, strtoull(a.body.c_str() + v + 15, nullptr, 10));
      at = v;
    }
    return out;
  }
  uint64_t Last(const std::string& stream) {
    auto t = Tail(stream, 1);
    return t.empty() ? 0 : t.back().first;
  }

 private:
  std::string base_;
  std::string service_;
  std::unique_ptr<net::HttpClient> client_;
};

void Backlog(net::Runtime& rt, int n) {
  test::TempDir dir("nerra-repl-nodes-bench");
  Pair pair(dir);
  Local root(rt, pair.root, "bench");
  // The backlog is written into the child's store while it is stopped.
  pair.child->Stop();
  const auto f0 = Clock::now();
  {
    auto st = store::Store::Open(
        pair.child->data(),
        {.time = &TimeSource::Real(), .local_only = &engine::SignalLocalOnlyPolicy()});
    if (!st.ok()) Die(st.error().message());
    std::vector<store::Record> batch;
    for (int i = 1; i <= n; ++i) {
      batch.push_back(store::Record{
          .topic = "nerra/v1/_Metric/" + kChild + "/line/sensor" + std::to_string(i % 500),
          .payload = "{\"v\":" + std::to_string(i) + ",\"q\":\"good\"}",
          .ts = 1700000000000 + i,
          .attribution = {.written_by = "collector"}});
      if (batch.size() == 1000 || i == n) {
        if (!(*st)->Append("metrics", batch).ok()) Die("append failed");
        batch.clear();
      }
    }
  }
  printf("backlog: %d metric records written into the stopped child's store in %.1f s\n", n,
         Seconds(Clock::now() - f0));
  const uint64_t before = root.Last("metrics");
  const auto t0 = Clock::now();
  pair.child->Start();
  const auto started = Clock::now();
  Clock::time_point first{};
  for (uint64_t last = before; last < before + static_cast<uint64_t>(n);) {
    pair.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = root.Last("metrics");
    if (first == Clock::time_point{} && last > before) first = Clock::now();
  }
  const auto t1 = Clock::now();
  printf(
      "backlog: two nerrad processes, uplink over TLS: %.0f records/s from the child's start "
      "(%.1f s, of which %.1f s starting), %.0f records/s from the first record at the parent\n",
      n / Seconds(t1 - t0), Seconds(t1 - t0), Seconds(started - t0), n / Seconds(t1 - first));
  pair.child->Stop();
  pair.root.Stop();
}

// The port of a "host:port" address.
std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// Sixty-four machines publish at QoS 1 on the child's local MQTT listener, 5,000 records a second
// between them on mqtt_load's schedule (bench/mqtt_load), and a local service reads the parent's
// stream. (A connection waits for each record's synced append before the next: sixteen do not
// hold 5,000 a second at the child on this machine's disk.) Each payload carries its send time:
// mqtt_load's monotonic clock in nanoseconds, after a leading 1 that keeps the number free of
// leading zeros.
void Latency(net::Runtime& rt, int seconds) {
  test::TempDir dir("nerra-repl-nodes-bench");
  Pair pair(dir);
  constexpr int kWarmup = 2;
  constexpr uint64_t kStampBase = 10'000'000'000'000'000'000ULL;
  auto now_ns = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
  };
  const auto warm = Clock::now() + std::chrono::seconds(kWarmup);
  const auto until = warm + std::chrono::seconds(seconds);
  // The parent is sampled every 45 ms (its local API answers one source 25 fetches a second):
  // each figure carries up to 45 ms of sampling delay, about 22 ms on average.
  std::vector<double> lat_ms;
  uint64_t fetch_ns = 0, fetches = 0;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Local root(rt, pair.root, "bench");
    uint64_t seen = 0;
    while (!done) {
      const auto tick = Clock::now();
      // A record in the answer was stored before the answer was made: the time the fetch began
      // is taken as its arrival, which understates by at most one fetch (its time is printed).
      const uint64_t at = now_ns();
      auto page = root.Tail("metrics", 500);
      fetch_ns += now_ns() - at;
      ++fetches;
      for (const auto& [offset, v] : page) {
        if (offset <= seen) continue;
        seen = offset;
        if (tick > warm && tick < until && v > kStampBase) {
          lat_ms.push_back(static_cast<double>(at - (v - kStampBase)) / 1e6);
        }
      }
      std::this_thread::sleep_until(tick + std::chrono::milliseconds(45));
    }
  });

  const char* bin = getenv("NERRA_BINARY_DIR");
  const std::string cmd =
      std::string(bin) + "/bench/mqtt_load/mqtt_load --port " +
      PortOf(pair.child->Addr("mqtt_local")) +
      " --scenario publish --qos 1 --clients 64 --rate 5000 --window 64 --username sensor" +
      " --client-prefix sensor --topic-prefix nerra/v1/_Metric/" + kChild + "/line" + " --warmup " +
      std::to_string(kWarmup) + " --duration " + std::to_string(seconds) +
      " --message '{\"v\":1TTTTTTTTTTTTTTTTTTT}' 2>&1";
  // The service registers on its first connection; the machines of the load then share it.
  const std::string first = "mosquitto_pub -h 127.0.0.1 -p " +
                            PortOf(pair.child->Addr("mqtt_local")) +
                            " -u sensor -i sensor-first -q 1 -t nerra/v1/_Metric/" + kChild +
                            "/line/first -m '{\"v\":1}' 2>&1";
  if (const test::CommandResult r = test::RunCommand(first); r.exit_code != 0) {
    Die("the first publish failed: " + r.output);
  }
  // The nodes' standard error is drained while the load runs.
  test::CommandResult load;
  std::atomic<bool> loaded{false};
  std::thread runner([&] {
    load = test::RunCommand(cmd);
    loaded = true;
  });
  while (!loaded) {
    pair.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  printf("latency: mqtt_load at the child said:\n%s", load.output.c_str());
  Local root(rt, pair.root, "bench"), child(rt, *pair.child, "bench");
  printf("latency: %llu stored at the child, %llu at the parent\n",
         (unsigned long long)child.Last("metrics"), (unsigned long long)root.Last("metrics"));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last records arrive
  done = true;
  reader.join();
  pair.Pump();
  printf("latency: the child logged %zu refusals and %zu recoveries of its uplink\n",
         pair.child->LogLines("uplink refused by the parent"),
         pair.child->LogLines("uplink recovered"));
  std::sort(lat_ms.begin(), lat_ms.end());
  if (lat_ms.empty()) Die("latency: nothing arrived");
  printf(
      "latency: two nerrad processes, publish at the child -> stored at the parent: p50 %.1f ms, "
      "p99 %.1f ms, max %.1f ms (%zu records measured; a fetch of the parent took %.1f ms on "
      "average)\n",
      lat_ms[lat_ms.size() / 2], lat_ms[lat_ms.size() * 99 / 100], lat_ms.back(), lat_ms.size(),
      fetches ? static_cast<double>(fetch_ns) / fetches / 1e6 : 0.0);
  pair.child->Stop();
  pair.root.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int backlog = argc > 1 ? atoi(argv[1]) : 1000000;
  const int latency_s = argc > 2 ? atoi(argv[2]) : 10;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path self = fs::canonical("/proc/self/exe");
  if (getenv("NERRA_BINARY_DIR") == nullptr) {
    setenv("NERRA_BINARY_DIR", self.parent_path().parent_path().parent_path().c_str(), 1);
  }
  // The in-process harness first, with the same sizes and no fan-in.
  fflush(stdout);
  const std::string harness = (self.parent_path() / "repl_bench").string() + " " +
                              std::to_string(backlog) + " " + std::to_string(latency_s) + " 0";
  printf("== in-process harness (%s)\n", harness.c_str());
  fflush(stdout);
  if (system(harness.c_str()) != 0) Die("the in-process harness failed");
  printf("== real nerrad processes (%s)\n", e2e::NerradPath().c_str());
  net::Runtime rt({.io_threads = 2, .blocking_threads = 16});
  if (backlog > 0) Backlog(rt, backlog);
  if (latency_s > 0) Latency(rt, latency_s);
  return 0;
}
