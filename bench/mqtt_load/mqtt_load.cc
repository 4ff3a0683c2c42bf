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
//
// With --raw the clients are this program's own minimal MQTT 3.1.1 clients over blocking
// sockets instead of libmosquitto: one thread each, subscribers read in 64 KiB chunks, publishers
// write up to --batch publishes per send. They cost far less CPU per message than libmosquitto
// (which reads a packet in several system calls and wakes its loop thread for every publish), so
// they leave the machine's cores to the broker when its capacity is the question.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
  bool raw = false;
  int batch = 32;
  bool v5 = false;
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

// Who publishes and subscribes where in a scenario.
struct Shape {
  explicit Shape(const Options& o)
      : npub(o.scenario == "fanout" ? 1 : o.clients),
        nsub(o.scenario == "fanin" ? 1 : o.clients),
        run(std::to_string(getpid())),
        p2p(o.scenario == "p2p") {}
  // The topic of publisher or subscriber i: its own in p2p, one for all otherwise.
  std::string Topic(int i) const {
    return p2p ? "load/" + run + "/" + std::to_string(i) : "load/" + run + "/all";
  }
  std::string ClientID(const char* side, int i) const {
    return std::string(side) + "-" + run + "-" + std::to_string(i);
  }

  int npub, nsub;
  std::string run;  // keeps the topics and client ids of concurrent runs apart
  bool p2p;
};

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
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, o.v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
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

// Prints the result line of a run.
void PrintResult(const Options& o, int npub, int nsub, int64_t sent, int64_t received,
                 int64_t expected, double elapsed,
                 const std::vector<std::unique_ptr<Subscriber>>& subs, int64_t cpu0, int64_t cpu1,
                 int64_t hwm1) {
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
  if (o.raw) std::printf(" clients=raw");
  std::printf("\n");
  std::fflush(stdout);
}

// ---- raw clients ----

struct Totals {
  int64_t sent, expected, received;
};

// Lets deliveries in transit arrive, at most 2 seconds, and counts what was sent and received.
Totals Drain(const Options& o, int nsub, const std::vector<std::unique_ptr<Publisher>>& pubs,
             const std::vector<std::unique_ptr<Subscriber>>& subs) {
  Totals t{0, 0, 0};
  for (auto& p : pubs) t.sent += p->sent.load();
  t.expected = o.scenario == "fanout" ? t.sent * nsub : t.sent;
  auto drain_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < drain_by) {
    t.received = 0;
    for (auto& s : subs) t.received += s->received.load();
    if (t.received >= t.expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t;
}

// Waits until a publisher's next send is due at its rate (`interval` 0: at once); false once
// the run is over.
bool WaitTurn(int64_t next_at, int64_t interval, int64_t end) {
  for (;;) {
    const int64_t now = NowNanos();
    if (now >= end) return false;
    if (interval == 0 || now >= next_at) return true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(next_at - now, end - now)));
  }
}

// The measured part of a run: `publish(i, start, end)` on a thread per publisher until `end`,
// then the drain and the result line.
template <typename Publish>
void Measure(const Options& o, const Shape& sh, const std::vector<std::unique_ptr<Publisher>>& pubs,
             const std::vector<std::unique_ptr<Subscriber>>& subs, Publish publish) {
  int64_t cpu0 = 0, hwm0 = 0, cpu1 = 0, hwm1 = 0;
  if (o.broker_pid) ProcStats(o.broker_pid, cpu0, hwm0);
  g_measuring = true;
  const int64_t start = NowNanos();
  const int64_t end = start + static_cast<int64_t>(o.duration * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < sh.npub; ++i) {
    threads.emplace_back([&publish, i, start, end] { publish(i, start, end); });
  }
  for (auto& t : threads) t.join();
  auto [sent, expected, received] = Drain(o, sh.nsub, pubs, subs);
  const double elapsed = static_cast<double>(NowNanos() - start) / 1e9;
  g_measuring = false;
  if (o.broker_pid) ProcStats(o.broker_pid, cpu1, hwm1);
  PrintResult(o, sh.npub, sh.nsub, sent, received, expected, elapsed, subs, cpu0, cpu1, hwm1);
}

struct RawConn {
  int fd = -1;
  std::string in;  // unparsed bytes
  ~RawConn() {
    if (fd >= 0) close(fd);
  }
};

void PutLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void PutString(std::string& out, const std::string& v) {
  out.push_back(static_cast<char>(v.size() >> 8));
  out.push_back(static_cast<char>(v.size() & 0xff));
  out += v;
}

bool SendAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One whole packet from the connection: (first byte, body); false on error or when `stop` is
// set while waiting. Reads in large chunks.
bool NextPacket(RawConn& c, uint8_t& type, std::string_view& body, size_t& consumed,
                const std::atomic<bool>* stop) {
  for (;;) {
    if (consumed > 0) {
      c.in.erase(0, consumed);
      consumed = 0;
    }
    if (c.in.size() >= 2) {
      size_t len = 0, mult = 1, i = 1;
      bool complete = false;
      for (; i < c.in.size() && i <= 4; ++i) {
        uint8_t b = static_cast<uint8_t>(c.in[i]);
        len += (b & 127) * mult;
        mult *= 128;
        if ((b & 128) == 0) {
          complete = true;
          ++i;
          break;
        }
      }
      if (complete && c.in.size() >= i + len) {
        type = static_cast<uint8_t>(c.in[0]);
        body = std::string_view(c.in).substr(i, len);
        consumed = i + len;
        return true;
      }
    }
    char buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (stop != nullptr && stop->load()) return false;
      continue;
    }
    return false;
  }
}

bool RawConnect(const Options& o, RawConn& c, const std::string& id) {
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host == "localhost" ? "127.0.0.1" : o.host.c_str(), &a.sin_addr) != 1 ||
      connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "connect to %s:%d failed\n", o.host.c_str(), o.port);
    return false;
  }
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{0, 100000};  // reads wake every 100 ms to look at the stop flag
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);     // 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);
  body.push_back(60);  // keep-alive
  PutString(body, id);
  std::string pk(1, '\x10');
  PutLength(pk, body.size());
  pk += body;
  if (!SendAll(c.fd, pk)) return false;
  uint8_t type;
  std::string_view b;
  size_t consumed = 0;
  if (!NextPacket(c, type, b, consumed, nullptr) || (type >> 4) != 2 || b.size() < 2 || b[1] != 0) {
    std::fprintf(stderr, "connect refused\n");
    return false;
  }
  c.in.erase(0, consumed);
  return true;
}

int RawMain(const Options& o) {
  const Shape sh(o);
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<RawConn>> sub_conns, pub_conns;
  for (int i = 0; i < sh.nsub; ++i) {
    auto s = std::make_unique<Subscriber>();
    s->topic = sh.Topic(i);
    auto c = std::make_unique<RawConn>();
    if (!RawConnect(o, *c, sh.ClientID("sub", i))) return 1;
    std::string body;
    body.push_back(0);
    body.push_back(1);  // packet id
    PutString(body, s->topic);
    body.push_back(static_cast<char>(o.qos));
    std::string pk(1, '\x82');
    PutLength(pk, body.size());
    pk += body;
    uint8_t type;
    std::string_view b;
    size_t consumed = 0;
    if (!SendAll(c->fd, pk) || !NextPacket(*c, type, b, consumed, nullptr) || (type >> 4) != 9) {
      std::fprintf(stderr, "subscribe failed\n");
      return 1;
    }
    c->in.erase(0, consumed);
    subs.push_back(std::move(s));
    sub_conns.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<Publisher>> pubs;
  for (int i = 0; i < sh.npub; ++i) {
    auto p = std::make_unique<Publisher>();
    p->topic = sh.Topic(i);
    auto c = std::make_unique<RawConn>();
    if (!RawConnect(o, *c, sh.ClientID("pub", i))) return 1;
    pubs.push_back(std::move(p));
    pub_conns.push_back(std::move(c));
  }

  std::atomic<bool> stop_subs{false};
  std::vector<std::thread> sub_threads;
  for (int i = 0; i < sh.nsub; ++i) {
    sub_threads.emplace_back([&, i] {
      Subscriber* s = subs[static_cast<size_t>(i)].get();
      RawConn& c = *sub_conns[static_cast<size_t>(i)];
      uint8_t type;
      std::string_view b;
      size_t consumed = 0;
      std::string acks;
      while (NextPacket(c, type, b, consumed, &stop_subs)) {
        if ((type >> 4) != 3) continue;
        int qos = (type >> 1) & 3;
        if (b.size() < 2) continue;
        size_t tlen = (static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]);
        size_t off = 2 + tlen;
        if (qos > 0) {
          if (b.size() < off + 2) continue;
          acks += '\x40';
          acks += '\x02';
          acks.append(b.substr(off, 2));
          off += 2;
        }
        if (g_measuring.load(std::memory_order_relaxed)) {
          int64_t n = s->received.fetch_add(1, std::memory_order_relaxed);
          if (b.size() >= off + 8 && (n % 16) == 0) {
            int64_t t0;
            std::memcpy(&t0, b.data() + off, 8);
            std::lock_guard<std::mutex> l(s->mu);
            s->latencies.push_back(NowNanos() - t0);
          }
        }
        // Acknowledge once the chunk read so far is worked through.
        if (!acks.empty() && c.in.size() <= consumed + 1) {
          if (!SendAll(c.fd, acks)) break;
          acks.clear();
        }
      }
    });
  }

  Measure(o, sh, pubs, subs, [&](int i, int64_t start, int64_t end) {
    Publisher* p = pubs[static_cast<size_t>(i)].get();
    RawConn& c = *pub_conns[static_cast<size_t>(i)];
    std::string payload(static_cast<size_t>(o.payload), 'x');
    const int64_t interval = o.rate > 0 ? 1000000000LL / o.rate : 0;
    const int batch = o.rate > 0 ? 1 : std::max(o.batch, 1);
    int64_t next_at = start;
    uint16_t id = 0;
    int64_t outstanding = 0;
    std::string out;
    while (WaitTurn(next_at, interval, end)) {
      // QoS 1: take the acknowledgements in, waiting while the window is full.
      while (o.qos > 0) {
        int flags = outstanding >= o.window ? 0 : MSG_DONTWAIT;
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, flags);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          size_t off = 0;
          while (c.in.size() - off >= 4) {
            if ((static_cast<uint8_t>(c.in[off]) >> 4) == 4) {
              --outstanding;
              p->completed.fetch_add(1, std::memory_order_relaxed);
            }
            off += 2 + static_cast<uint8_t>(c.in[off + 1]);
          }
          c.in.erase(0, off);
          if (outstanding < o.window) break;
        } else if (flags == MSG_DONTWAIT || NowNanos() >= end) {
          break;
        }
      }
      if (o.qos > 0 && outstanding >= o.window) continue;
      out.clear();
      int n =
          o.qos > 0 ? static_cast<int>(std::min<int64_t>(batch, o.window - outstanding)) : batch;
      for (int k = 0; k < n; ++k) {
        const int64_t now = NowNanos();
        std::memcpy(payload.data(), &now, 8);
        size_t len = 2 + p->topic.size() + (o.qos > 0 ? 2 : 0) + payload.size();
        out.push_back(static_cast<char>(0x30 | (o.qos << 1)));
        PutLength(out, len);
        PutString(out, p->topic);
        if (o.qos > 0) {
          if (++id == 0) id = 1;
          out.push_back(static_cast<char>(id >> 8));
          out.push_back(static_cast<char>(id & 0xff));
        }
        out += payload;
      }
      if (!SendAll(c.fd, out)) break;
      p->sent.fetch_add(n, std::memory_order_relaxed);
      if (o.qos > 0) outstanding += n;
      next_at += interval;
    }
  });
  stop_subs = true;
  for (auto& c : sub_conns) shutdown(c->fd, SHUT_RDWR);
  for (auto& t : sub_threads) t.join();
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: mqtt_load [--host H] [--port P] [--scenario p2p|fanout|fanin] [--qos 0|1]\n"
               "                 [--clients N] [--payload BYTES] [--rate MSGS_PER_S]\n"
               "                 [--window N] [--duration S] [--broker-pid PID]\n"
               "                 [--raw [--batch N]] [--v5 (libmosquitto clients)]\n");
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
    else if (a == "--raw")
      o.raw = true;
    else if (a == "--v5")
      o.v5 = true;
    else if (a == "--batch")
      o.batch = std::stoi(next());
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
  if (o.raw) return RawMain(o);
  mosquitto_lib_init();

  const Shape sh(o);
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<Publisher>> pubs;
  for (int i = 0; i < sh.nsub; ++i) {
    auto s = std::make_unique<Subscriber>();
    s->qos = o.qos;
    s->topic = sh.Topic(i);
    s->mosq = NewClient(o, sh.ClientID("sub", i), s.get());
    mosquitto_connect_callback_set(s->mosq, OnSubConnect);
    mosquitto_subscribe_callback_set(s->mosq, OnSubscribe);
    mosquitto_message_callback_set(s->mosq, OnMessage);
    if (!Connect(o, s->mosq)) return 1;
    subs.push_back(std::move(s));
  }
  for (int i = 0; i < sh.npub; ++i) {
    auto p = std::make_unique<Publisher>();
    p->topic = sh.Topic(i);
    p->mosq = NewClient(o, sh.ClientID("pub", i), p.get());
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

  Measure(o, sh, pubs, subs, [&](int i, int64_t start, int64_t end) {
    Publisher* p = pubs[static_cast<size_t>(i)].get();
    std::string payload(static_cast<size_t>(o.payload), 'x');
    int64_t interval = o.rate > 0 ? 1000000000LL / o.rate : 0;
    int64_t next_at = start;
    while (WaitTurn(next_at, interval, end)) {
      {
        std::unique_lock<std::mutex> l(p->mu);
        p->cv.wait_for(l, std::chrono::milliseconds(50),
                       [&] { return p->sent.load() - p->completed.load() < o.window; });
      }
      if (p->sent.load() - p->completed.load() >= o.window) continue;
      const int64_t now = NowNanos();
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
