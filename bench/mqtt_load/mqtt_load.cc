// mqtt_load: a load generator for an MQTT broker on this machine, built on libmosquitto.
//
//   mqtt_load --port 1883 --scenario p2p --qos 0 --clients 8 --payload 64 --duration 10
//
// Scenarios: p2p (N publishers -> N subscribers, one topic each), fanout (1 publisher, one topic,
// N subscribers), fanin (N publishers -> 1 subscriber). Each publisher keeps at most --window
// messages unsent or unacknowledged and may be rate limited (--rate, messages per second per
// publisher, 0 for as fast as possible). Every payload carries its send time, so subscribers
// measure the latency of each delivery. With --broker-pid the broker's CPU time and peak memory
// over the run are printed too. The run stops by itself after --duration seconds.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string scenario = "p2p";
  int qos = 0;
  int clients = 4;
  int payload = 64;
  int rate = 0;
  int window = 1000;
  double duration = 5;
  int broker_pid = 0;
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Subscriber {
  mosquitto* mosq = nullptr;
  std::string topic;
  int qos = 0;
  std::atomic<bool> subscribed{false};
  std::atomic<int64_t> received{0};
  std::mutex mu;
  std::vector<int64_t> latencies;  // nanoseconds, sampled
};

struct Publisher {
  mosquitto* mosq = nullptr;
  std::string topic;
  std::atomic<bool> connected{false};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> completed{0};
  std::mutex mu;
  std::condition_variable cv;
};

std::atomic<bool> g_measuring{false};

void OnSubConnect(mosquitto* m, void* obj, int rc) {
  auto* s = static_cast<Subscriber*>(obj);
  if (rc != 0) {
    std::fprintf(stderr, "subscriber connect refused: %d\n", rc);
    return;
  }
  mosquitto_subscribe(m, nullptr, s->topic.c_str(), s->qos);
}

void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
  static_cast<Subscriber*>(obj)->subscribed = true;
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
  auto* s = static_cast<Subscriber*>(obj);
  if (!g_measuring.load(std::memory_order_relaxed)) return;
  int64_t n = s->received.fetch_add(1, std::memory_order_relaxed);
  if (msg->payloadlen >= 8 && (n % 16) == 0) {
    int64_t t0;
    std::memcpy(&t0, msg->payload, 8);
    std::lock_guard<std::mutex> l(s->mu);
    s->latencies.push_back(NowNanos() - t0);
  }
}

void OnPubConnect(mosquitto*, void* obj, int rc) {
  auto* p = static_cast<Publisher*>(obj);
  if (rc != 0) {
    std::fprintf(stderr, "publisher connect refused: %d\n", rc);
    return;
  }
  p->connected = true;
}

void OnPublish(mosquitto*, void* obj, int) {
  auto* p = static_cast<Publisher*>(obj);
  p->completed.fetch_add(1, std::memory_order_relaxed);
  p->cv.notify_one();
}

mosquitto* NewClient(const Options& o, const std::string& id, void* obj) {
  mosquitto* m = mosquitto_new(id.c_str(), true, obj);
  if (m == nullptr) {
    std::fprintf(stderr, "mosquitto_new failed\n");
    std::exit(2);
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(m, static_cast<unsigned>(o.window));
  return m;
}

bool Connect(const Options& o, mosquitto* m) {
  if (mosquitto_connect(m, o.host.c_str(), o.port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "connect to %s:%d failed\n", o.host.c_str(), o.port);
    return false;
  }
  return mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
}

// CPU ticks (user + system) of a process, and its peak resident set in KiB.
bool ProcStats(int pid, int64_t& ticks, int64_t& hwm_kib) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return false;
  ticks = std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  hwm_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm_kib = std::stoll(line.substr(6));
  }
  return true;
}

void Usage() {
  std::fprintf(stderr,
               "usage: mqtt_load [--host H] [--port P] [--scenario p2p|fanout|fanin] [--qos 0|1]\n"
               "                 [--clients N] [--payload BYTES] [--rate MSGS_PER_S]\n"
               "                 [--window N] [--duration S] [--broker-pid PID]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host")
      o.host = next();
    else if (a == "--port")
      o.port = std::stoi(next());
    else if (a == "--scenario")
      o.scenario = next();
    else if (a == "--qos")
      o.qos = std::stoi(next());
    else if (a == "--clients")
      o.clients = std::stoi(next());
    else if (a == "--payload")
      o.payload = std::stoi(next());
    else if (a == "--rate")
      o.rate = std::stoi(next());
    else if (a == "--window")
      o.window = std::stoi(next());
    else if (a == "--duration")
      o.duration = std::stod(next());
    else if (a == "--broker-pid")
      o.broker_pid = std::stoi(next());
    else {
      Usage();
      return 2;
    }
  }
  if (o.scenario != "p2p" && o.scenario != "fanout" && o.scenario != "fanin") {
    Usage();
    return 2;
  }
  o.payload = std::max(o.payload, 8);
  o.clients = std::max(o.clients, 1);
  mosquitto_lib_init();

  int npub = o.scenario == "fanout" ? 1 : o.clients;
  int nsub = o.scenario == "fanin" ? 1 : o.clients;
  std::string run = std::to_string(getpid());
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<Publisher>> pubs;
  for (int i = 0; i < nsub; ++i) {
    auto s = std::make_unique<Subscriber>();
    s->qos = o.qos;
    s->topic =
        o.scenario == "p2p" ? "load/" + run + "/" + std::to_string(i) : "load/" + run + "/all";
    s->mosq = NewClient(o, "sub-" + run + "-" + std::to_string(i), s.get());
    mosquitto_connect_callback_set(s->mosq, OnSubConnect);
    mosquitto_subscribe_callback_set(s->mosq, OnSubscribe);
    mosquitto_message_callback_set(s->mosq, OnMessage);
    if (!Connect(o, s->mosq)) return 1;
    subs.push_back(std::move(s));
  }
  for (int i = 0; i < npub; ++i) {
    auto p = std::make_unique<Publisher>();
    p->topic =
        o.scenario == "p2p" ? "load/" + run + "/" + std::to_string(i) : "load/" + run + "/all";
    p->mosq = NewClient(o, "pub-" + run + "-" + std::to_string(i), p.get());
    mosquitto_connect_callback_set(p->mosq, OnPubConnect);
    mosquitto_publish_callback_set(p->mosq, OnPublish);
    if (!Connect(o, p->mosq)) return 1;
    pubs.push_back(std::move(p));
  }
  auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool ready = true;
    for (auto& s : subs) ready = ready && s->subscribed.load();
    for (auto& p : pubs) ready = ready && p->connected.load();
    if (ready) break;
    if (std::chrono::steady_clock::now() > ready_by) {
      std::fprintf(stderr, "clients not ready within 30s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int64_t cpu0 = 0, hwm0 = 0, cpu1 = 0, hwm1 = 0;
  if (o.broker_pid) ProcStats(o.broker_pid, cpu0, hwm0);
  g_measuring = true;
  const int64_t start = NowNanos();
  const int64_t end = start + static_cast<int64_t>(o.duration * 1e9);
  std::vector<std::thread> threads;
  for (auto& pp : pubs) {
    Publisher* p = pp.get();
    threads.emplace_back([&o, p, start, end] {
      std::string payload(static_cast<size_t>(o.payload), 'x');
      int64_t interval = o.rate > 0 ? 1000000000LL / o.rate : 0;
      int64_t next_at = start;
      for (;;) {
        int64_t now = NowNanos();
        if (now >= end) break;
        if (interval > 0 && now < next_at) {
          std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(next_at - now, end - now)));
          continue;
        }
        {
          std::unique_lock<std::mutex> l(p->mu);
          p->cv.wait_for(l, std::chrono::milliseconds(50),
                         [&] { return p->sent.load() - p->completed.load() < o.window; });
        }
        if (p->sent.load() - p->completed.load() >= o.window) continue;
        now = NowNanos();
        std::memcpy(payload.data(), &now, 8);
        int rc = mosquitto_publish(p->mosq, nullptr, p->topic.c_str(),
                                   static_cast<int>(payload.size()), payload.data(), o.qos, false);
        if (rc != MOSQ_ERR_SUCCESS) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        p->sent.fetch_add(1);
        next_at += interval;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Let deliveries in transit arrive, at most 2 seconds.
  int64_t sent = 0;
  for (auto& p : pubs) sent += p->sent.load();
  int64_t expected = o.scenario == "fanout" ? sent * nsub : sent;
  auto drain_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int64_t received = 0;
  while (std::chrono::steady_clock::now() < drain_by) {
    received = 0;
    for (auto& s : subs) received += s->received.load();
    if (received >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = static_cast<double>(NowNanos() - start) / 1e9;
  g_measuring = false;
  if (o.broker_pid) ProcStats(o.broker_pid, cpu1, hwm1);

  std::vector<int64_t> lat;
  for (auto& s : subs) {
    std::lock_guard<std::mutex> l(s->mu);
    lat.insert(lat.end(), s->latencies.begin(), s->latencies.end());
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) -> double {
    if (lat.empty()) return 0;
    size_t i = std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())));
    return static_cast<double>(lat[i]) / 1e6;
  };
  std::printf(
      "scenario=%s qos=%d publishers=%d subscribers=%d payload=%d sent=%lld delivered=%lld "
      "expected=%lld elapsed=%.2fs delivered_per_s=%.0f p50_ms=%.3f p99_ms=%.3f",
      o.scenario.c_str(), o.qos, npub, nsub, o.payload, static_cast<long long>(sent),
      static_cast<long long>(received), static_cast<long long>(expected), elapsed,
      static_cast<double>(received) / elapsed, pct(0.5), pct(0.99));
  if (o.broker_pid) {
    double cpu_s = static_cast<double>(cpu1 - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf(" broker_cpu_cores=%.2f broker_peak_rss_mib=%.1f", cpu_s / elapsed,
                static_cast<double>(hwm1) / 1024.0);
  }
  std::printf("\n");

  for (auto& p : pubs) {
    mosquitto_disconnect(p->mosq);
    mosquitto_loop_stop(p->mosq, false);
    mosquitto_destroy(p->mosq);
  }
  for (auto& s : subs) {
    mosquitto_disconnect(s->mosq);
    mosquitto_loop_stop(s->mosq, false);
    mosquitto_destroy(s->mosq);
  }
  mosquitto_lib_cleanup();
  return 0;
}
