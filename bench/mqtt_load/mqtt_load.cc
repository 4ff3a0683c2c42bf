// mqtt_load: a load generator for an MQTT broker on this machine, over the project's own MQTT
// codec and Asio, on plain TCP or on TLS 1.3 with a client certificate.
//
//   mqtt_load --port 1883 --scenario publish --qos 1 --clients 16 --duration 10
//   mqtt_load --port 8883 --tls --cert c.pem --key k.pem --scenario publish --qos 1 --rate 20000
//   mqtt_load --port 1883 --scenario fanout --qos 0 --clients 8
//
// Scenarios: publish (N publishers, one topic each, no subscribers: the acknowledgement road
// alone), p2p (N publishers -> N subscribers, one topic each), fanout (1 publisher, one topic,
// N subscribers), fanin (N publishers -> 1 subscriber), idle (N connections that send nothing
// after their CONNECT: what the broker spends on them). A QoS 1 publisher keeps at most --window
// messages unacknowledged and records the time from the moment each message was due to its
// PUBACK; without --rate it sends as fast as the window allows (up to --batch messages per
// write), with --rate R the publishers together send R messages per second, each on its own
// schedule, so a broker that falls behind shows in the latency instead of lowering the rate
// (`behind_ms`: how far the schedule lagged at the end, messages due but never sent).
// Subscribers count deliveries and sample their latency from the send time carried in each
// payload. Every run warms up for --warmup seconds, measures for --duration seconds, then waits
// up to 2 seconds for acknowledgements and deliveries in transit. Rates (acked_per_s,
// delivered_per_s) count what arrived within the measured stretch; the totals and latencies
// follow the messages due within it to their acknowledgement and deliveries, wherever those
// fall, so `unacked` and `delivered` against `expected` show what the broker lost or held back.
// The generator's own CPU use is printed (load_cpu_cores), and with --broker-pid the broker's
// CPU time and peak memory over the measured stretch, and what a message cost it: CPU
// microseconds and voluntary context switches per message acknowledged (broker_cpu_us_per_msg,
// broker_vcsw_per_msg; per delivery where nothing is acknowledged).
//
// --pub-qos sets the publishers' QoS apart from the subscriptions' (a QoS 0 fan-out fed by a
// QoS 1 publisher, whose window keeps a slow broker from being buried under unread messages).
//
// --message TEXT sends TEXT as every payload (a broker that checks payloads needs real ones);
// the first run of 19 "T" in it is replaced by the send time as 19 decimal digits. Otherwise a
// payload is --payload bytes whose first 8 hold the send time.
//
// The connections run on --threads event loops of their own (one thread each, default 2), so the
// generator leaves the machine's other cores to the broker.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/packets/packets.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
namespace pk = nerra::mqtt::packets;

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string scenario = "publish";
  int qos = 1;       // of the publishers and the subscriptions
  int pub_qos = -1;  // of the publishers when set (--pub-qos)
  int clients = 16;
  int payload = 64;
  std::string message;  // fixed payload text (see the file comment)
  int rate = 0;         // messages per second over all publishers; 0: as fast as possible
  int window = 64;
  int batch = 32;
  double duration = 5;
  double warmup = 1;
  int threads = 2;
  int broker_pid = 0;
  bool v5 = false;
  bool tls = false;
  std::string cert, key;  // client certificate and key (PEM files) for --tls
  std::string topic_prefix;
  std::string client_prefix;
  std::string username;
  std::vector<pk::UserProperty> user_properties;  // CONNECT user properties (MQTT 5)
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The run's phases; counters and latencies are kept only while measuring.
enum Phase : int { kWarmup, kMeasure, kDrain, kDone };
std::atomic<int> g_phase{kWarmup};
bool Measuring() { return g_phase.load(std::memory_order_relaxed) == kMeasure; }
// The measured stretch, steady-clock nanoseconds: messages due within it are counted (sent,
// acknowledged, delivered, their latency) wherever their acknowledgement or delivery falls.
std::atomic<int64_t> g_window_start{INT64_MAX}, g_window_end{INT64_MAX};
bool InWindow(int64_t due) {
  return due >= g_window_start.load(std::memory_order_relaxed) &&
         due < g_window_end.load(std::memory_order_relaxed);
}

// What one connection saw. The counters are read by the main thread during the run; the
// latencies only after the event loops have stopped.
struct Tally {
  std::atomic<int64_t> sent{0};                  // messages due in the window, sent
  std::atomic<int64_t> acked{0};                 // ... acknowledged
  std::atomic<int64_t> delivered{0};             // ... delivered
  std::atomic<int64_t> refused{0};               // ... acknowledged with a failure code (MQTT 5)
  std::atomic<int64_t> acks_in_window{0};        // PUBACKs that arrived in the window
  std::atomic<int64_t> deliveries_in_window{0};  // PUBLISHes that arrived in the window
  std::atomic<int64_t> inflight{0};              // QoS 1 messages sent and not yet acknowledged
  std::atomic<int64_t> behind_ns{0};  // how far a paced publisher lagged its schedule at the end
  std::vector<int64_t> ack_ns;        // the PUBACK latency of every message due in the window
  std::vector<int64_t> delivery_ns;   // the latency of every 16th delivery of those
  std::string error;
};

// Who publishes and subscribes where in a scenario.
struct Shape {
  explicit Shape(const Options& o)
      : npub(o.scenario == "fanout" ? 1 : o.clients),
        nsub(o.scenario == "publish" || o.scenario == "idle" ? 0
             : o.scenario == "fanin"                         ? 1
                                                             : o.clients),
        per_topic(o.scenario == "publish" || o.scenario == "p2p"),
        prefix(o.topic_prefix.empty() ? "load/" + std::to_string(getpid()) : o.topic_prefix),
        ids(o.client_prefix.empty() ? std::to_string(getpid()) : o.client_prefix) {}
  std::string Topic(int i) const {
    return per_topic ? prefix + "/" + std::to_string(i) : prefix + "/all";
  }
  std::string ClientID(const char* side, int i) const {
    return std::string(side) + "-" + ids + "-" + std::to_string(i);
  }
  int npub, nsub;
  bool per_topic;
  std::string prefix, ids;
};

// A PUBLISH encoded once by the codec; each send patches its packet id and send time in place.
class PublishTemplate {
 public:
  static nerra::Result<PublishTemplate> Make(const Options& o, const std::string& topic) {
    pk::Packet p;
    p.fixed_header.type = pk::Publish;
    p.fixed_header.qos = static_cast<uint8_t>(o.pub_qos);
    p.protocol_version = o.v5 ? 5 : 4;
    p.topic_name = topic;
    p.packet_id = o.pub_qos > 0 ? 0xA5A5 : 0;
    std::string body =
        o.message.empty() ? std::string(static_cast<size_t>(o.payload), 'x') : o.message;
    PublishTemplate t;
    t.payload_size_ = body.size();
    t.stamp_text_ = !o.message.empty();
    if (t.stamp_text_) {
      const size_t at = body.find(std::string(19, 'T'));
      t.stamp_at_ = at == std::string::npos ? -1 : static_cast<int64_t>(at);
    }
    p.payload = body;
    pk::ByteBuffer out;
    if (nerra::Status st = p.PublishEncode(out); !st.ok()) return st.error();
    t.bytes_ = out.Str();
    const size_t payload_at = t.bytes_.size() - body.size();
    if (t.stamp_at_ >= 0) t.stamp_at_ += static_cast<int64_t>(payload_at);
    if (!t.stamp_text_) t.stamp_at_ = static_cast<int64_t>(payload_at);
    // The packet id follows the topic: find it from the end of the fixed header.
    auto scan = pk::ScanFixedHeader(t.bytes_);
    if (o.pub_qos > 0) t.id_at_ = (*scan)->size + 2 + topic.size();
    return t;
  }

  // Appends the message with `id` (QoS 1) and send time `ns` to `out`.
  void Append(std::string& out, uint16_t id, int64_t ns) const {
    const size_t base = out.size();
    out += bytes_;
    if (id_at_ > 0) {
      out[base + id_at_] = static_cast<char>(id >> 8);
      out[base + id_at_ + 1] = static_cast<char>(id & 0xff);
    }
    if (stamp_at_ < 0) return;
    char* at = out.data() + base + stamp_at_;
    if (!stamp_text_) {
      std::memcpy(at, &ns, 8);
      return;
    }
    for (int i = 18; i >= 0; --i, ns /= 10) at[i] = static_cast<char>('0' + ns % 10);
  }
  // The send time carried by a delivered payload laid out like this template's; 0 when none.
  int64_t StampOf(std::string_view payload) const {
    const int64_t off = stamp_at_ - static_cast<int64_t>(bytes_.size() - payload_size_);
    const size_t need = stamp_text_ ? 19 : 8;
    if (stamp_at_ < 0 || off < 0 || payload.size() < static_cast<size_t>(off) + need) return 0;
    if (!stamp_text_) {
      int64_t ns;
      std::memcpy(&ns, payload.data() + off, 8);
      return ns;
    }
    int64_t ns = 0;
    for (int i = 0; i < 19; ++i) ns = ns * 10 + (payload[static_cast<size_t>(off) + i] - '0');
    return ns;
  }

 private:
  std::string bytes_;
  size_t id_at_ = 0;
  int64_t stamp_at_ = -1;
  bool stamp_text_ = false;
  size_t payload_size_ = 0;
};

// A plain or TLS connection, read and written by coroutines of one event loop.
class Conn {
 public:
  Conn(asio::io_context& io, ssl::context* tls) : sock_(io) {
    if (tls != nullptr) tls_.emplace(sock_, *tls);
  }
  awaitable<void> Open(const Options& o) {
    tcp::resolver r(sock_.get_executor());
    auto eps = co_await r.async_resolve(o.host, std::to_string(o.port), asio::use_awaitable);
    co_await asio::async_connect(sock_, eps, asio::use_awaitable);
    sock_.set_option(tcp::no_delay(true));
    if (tls_) co_await tls_->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
  awaitable<size_t> ReadSome(asio::mutable_buffer b) {
    if (tls_) co_return co_await tls_->async_read_some(b, asio::use_awaitable);
    co_return co_await sock_.async_read_some(b, asio::use_awaitable);
  }
  awaitable<void> Write(const std::string& data) {
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(data), asio::use_awaitable);
    } else {
      co_await asio::async_write(sock_, asio::buffer(data), asio::use_awaitable);
    }
  }
  asio::any_io_executor Executor() { return sock_.get_executor(); }
  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
};

// Whole packets out of the bytes read from a connection. Packets are taken from the buffer in
// place; the bytes already taken are dropped only when more must be read.
class Reader {
 public:
  explicit Reader(Conn& c) : conn_(c) {}
  // The next packet (its fixed header and body, valid until the next call); reads more as
  // needed.
  awaitable<std::pair<pk::FixedHeader, std::string_view>> Next() {
    for (;;) {
      const std::string_view avail = std::string_view(buf_).substr(pos_);
      auto scan = pk::ScanFixedHeader(avail);
      if (!scan.ok()) throw std::runtime_error("bad packet: " + scan.error().message());
      if (*scan && avail.size() >= (*scan)->size + (*scan)->header.remaining) {
        const auto& h = **scan;
        pos_ += h.size + static_cast<size_t>(h.header.remaining);
        co_return std::pair{h.header, avail.substr(h.size, h.header.remaining)};
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const size_t have = buf_.size();
      buf_.resize(have + 65536);
      const size_t n = co_await conn_.ReadSome(asio::buffer(buf_.data() + have, 65536));
      buf_.resize(have + n);
    }
  }
  // Whether bytes of a further packet are already buffered.
  bool Buffered() const { return pos_ < buf_.size(); }

 private:
  Conn& conn_;
  std::string buf_;
  size_t pos_ = 0;  // start of the first packet not yet taken
};

awaitable<void> Handshake(const Options& o, Conn& c, Reader& r, const std::string& id) {
  pk::Packet p;
  p.fixed_header.type = pk::Connect;
  p.protocol_version = o.v5 ? 5 : 4;
  p.connect->protocol_name = "MQTT";
  p.connect->client_identifier = id;
  p.connect->clean = true;
  p.connect->keepalive = 60;
  if (!o.username.empty()) {
    p.connect->username = o.username;
    p.connect->username_flag = true;
  }
  if (o.v5) p.properties.user = o.user_properties;
  pk::ByteBuffer out;
  if (nerra::Status st = p.ConnectEncode(out); !st.ok())
    throw std::runtime_error(st.error().message());
  co_await c.Write(out.Str());
  auto [h, body] = co_await r.Next();
  pk::Packet ack;
  ack.fixed_header = h;
  ack.protocol_version = p.protocol_version;
  if (h.type != pk::Connack || !ack.ConnackDecode(body).ok()) {
    throw std::runtime_error("no CONNACK");
  }
  if (ack.reason_code != 0) {
    throw std::runtime_error("connect refused: " + std::to_string(ack.reason_code));
  }
}

// Waits until the message scheduled at `next_at` is due (at once without a rate); false once
// the measured stretch is over.
awaitable<bool> WaitDue(asio::steady_timer& t, int64_t next_at, int64_t interval) {
  if (g_phase.load() >= kDrain) co_return false;
  const int64_t now = NowNanos();
  if (interval > 0 && next_at > now) {
    t.expires_after(std::chrono::nanoseconds(next_at - now));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return g_phase.load() < kDrain;
}

struct PublisherState {
  std::array<int64_t, 65536> due_at{};  // by packet id: when the message was due
  bool waiting = false;                 // the writer waits for room in the window
};

// Reads a publisher's PUBACKs until the connection closes.
awaitable<void> ReadAcks(Reader& r, PublisherState& st, Tally& tally, asio::steady_timer& wake) {
  for (;;) {
    auto [h, body] = co_await r.Next();
    if (h.type != pk::Puback || body.size() < 2) continue;
    const uint16_t id =
        static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
    tally.inflight.fetch_sub(1, std::memory_order_relaxed);
    if (Measuring()) tally.acks_in_window.fetch_add(1, std::memory_order_relaxed);
    if (InWindow(st.due_at[id])) {
      tally.acked.fetch_add(1, std::memory_order_relaxed);
      if (body.size() > 2 && static_cast<uint8_t>(body[2]) >= 0x80) {
        tally.refused.fetch_add(1, std::memory_order_relaxed);
      }
      tally.ack_ns.push_back(NowNanos() - st.due_at[id]);
    }
    if (st.waiting) wake.cancel();
  }
}

// Publishes until the measured stretch ends. `st` and `r` must outlive the connection (the
// acknowledgement reader keeps running until it closes).
awaitable<void> Publish(const Options& o, Conn& c, Reader& r, PublisherState& st,
                        const PublishTemplate& tpl, Tally& tally, int64_t interval,
                        int64_t first_at) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex), pace(ex);
  if (o.pub_qos > 0) {
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { co_await ReadAcks(r, st, tally, wake); },
        [](std::exception_ptr) {});
  }
  uint16_t id = 0;
  int64_t next_at = first_at;
  std::string out;
  while (co_await WaitDue(pace, next_at, interval)) {
    while (o.pub_qos > 0 && tally.inflight.load() >= o.window && g_phase.load() < kDrain) {
      st.waiting = true;
      wake.expires_after(std::chrono::milliseconds(100));
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      st.waiting = false;
    }
    if (g_phase.load() >= kDrain) break;
    // Everything due (a publisher that fell behind catches up in one write), at most a batch.
    const int64_t now = NowNanos();
    int64_t n = interval > 0 ? 1 + std::max<int64_t>(0, now - next_at) / interval : o.batch;
    n = std::min<int64_t>(n, o.batch);
    if (o.pub_qos > 0) n = std::min<int64_t>(n, o.window - tally.inflight.load());
    out.clear();
    int64_t counted = 0;
    for (int64_t k = 0; k < n; ++k) {
      if (++id == 0) id = 1;
      const int64_t at = interval > 0 ? next_at + k * interval : now;
      st.due_at[id] = at;
      tpl.Append(out, id, at);
      counted += InWindow(at);
    }
    if (interval > 0) next_at += n * interval;
    if (o.pub_qos > 0) tally.inflight.fetch_add(n, std::memory_order_relaxed);
    co_await c.Write(out);
    tally.sent.fetch_add(counted, std::memory_order_relaxed);
  }
  if (interval > 0) tally.behind_ns = std::max<int64_t>(0, NowNanos() - next_at);
}

awaitable<void> Subscribe(const Options& o, Conn& c, Reader& r, const std::string& filter) {
  pk::Packet p;
  p.fixed_header.type = pk::Subscribe;
  p.fixed_header.qos = 1;
  p.protocol_version = o.v5 ? 5 : 4;
  p.packet_id = 1;
  pk::Subscription s;
  s.filter = filter;
  s.qos = static_cast<uint8_t>(o.qos);
  p.filters.push_back(s);
  pk::ByteBuffer out;
  if (nerra::Status st = p.SubscribeEncode(out); !st.ok()) {
    throw std::runtime_error(st.error().message());
  }
  co_await c.Write(out.Str());
  for (;;) {
    auto [h, body] = co_await r.Next();
    if (h.type != pk::Suback) continue;
    if (body.empty() || static_cast<uint8_t>(body.back()) >= 0x80) {
      throw std::runtime_error("subscription refused");
    }
    co_return;
  }
}

// Counts deliveries until the connection closes, acknowledging QoS 1 ones once the bytes read
// so far are worked through.
awaitable<void> Receive(const Options& o, Conn& c, Reader& r, const PublishTemplate& tpl,
                        Tally& tally) {
  std::string acks;
  for (;;) {
    auto [h, body] = co_await r.Next();
    if (h.type != pk::Publish || body.size() < 2) continue;
    size_t off = 2 + ((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
    if (h.qos > 0 && body.size() >= off + 2) {
      const char ack[] = {0x40, 0x02, body[off], body[off + 1]};
      acks.append(ack, 4);
      off += 2;
    }
    if (o.v5 && off < body.size()) {
      int32_t len = 0;
      int count = 0;
      size_t i = off;
      auto read = [&]() -> nerra::Result<uint8_t> {
        if (i >= body.size()) return pk::MalformedPacketIDCode.Err();
        return static_cast<uint8_t>(body[i++]);
      };
      if (pk::DecodeLength(read, &len, &count).ok()) off = i + static_cast<size_t>(len);
    }
    if (Measuring()) tally.deliveries_in_window.fetch_add(1, std::memory_order_relaxed);
    const int64_t t0 = off <= body.size() ? tpl.StampOf(body.substr(off)) : 0;
    if (InWindow(t0)) {
      const int64_t n = tally.delivered.fetch_add(1, std::memory_order_relaxed);
      if (n % 16 == 0) tally.delivery_ns.push_back(NowNanos() - t0);
    }
    if (!acks.empty() && !r.Buffered()) {
      co_await c.Write(acks);
      acks.clear();
    }
  }
}

// Voluntary context switches of every live thread of a process (a thread's own count is in its
// task's status; the process's status holds only its main thread's).
int64_t VoluntarySwitches(int pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  return total;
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

// CPU time (user + system) of this process so far.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]) / 1e6;
}

// The figures of a run.
struct Summary {
  int64_t sent = 0, acked = 0, refused = 0, delivered = 0,
          inflight = 0;  // of those due in the window
  int64_t acks_in_window = 0, deliveries_in_window = 0;
  int64_t behind_ns = 0;  // the largest lag of a paced publisher behind its schedule
  double elapsed = 0;
  double cpu_cores = 0, peak_rss_mib = 0, load_cpu_cores = 0;
  int64_t broker_vcsw = 0;  // the broker's voluntary context switches in the window
  std::vector<int64_t> ack_ns, delivery_ns;
};

void Print(const Options& o, const Shape& sh, Summary& r) {
  const int64_t expected = sh.nsub == 0 ? 0 : sh.npub == 1 ? r.sent * sh.nsub : r.sent;
  std::printf(
      "scenario=%s transport=%s qos=%d pub_qos=%d publishers=%d subscribers=%d payload=%zu rate=%d "
      "sent=%lld acked=%lld refused=%lld unacked=%lld delivered=%lld expected=%lld elapsed=%.2fs "
      "sent_per_s=%.0f acked_per_s=%.0f delivered_per_s=%.0f ack_p50_ms=%.3f ack_p99_ms=%.3f "
      "delivery_p50_ms=%.3f delivery_p99_ms=%.3f",
      o.scenario.c_str(), o.tls ? "tls" : "tcp", o.qos, o.pub_qos, sh.npub, sh.nsub,
      o.message.empty() ? static_cast<size_t>(o.payload) : o.message.size(), o.rate,
      static_cast<long long>(r.sent), static_cast<long long>(r.acked),
      static_cast<long long>(r.refused),
      static_cast<long long>(o.pub_qos > 0 ? r.sent - r.acked : 0),
      static_cast<long long>(r.delivered), static_cast<long long>(expected), r.elapsed,
      static_cast<double>(r.sent) / r.elapsed, static_cast<double>(r.acks_in_window) / r.elapsed,
      static_cast<double>(r.deliveries_in_window) / r.elapsed, Percentile(r.ack_ns, 0.5),
      Percentile(r.ack_ns, 0.99), Percentile(r.delivery_ns, 0.5), Percentile(r.delivery_ns, 0.99));
  if (o.rate > 0) std::printf(" behind_ms=%.1f", static_cast<double>(r.behind_ns) / 1e6);
  std::printf(" load_cpu_cores=%.2f", r.load_cpu_cores);
  if (o.broker_pid) {
    std::printf(" broker_cpu_cores=%.2f broker_peak_rss_mib=%.1f", r.cpu_cores, r.peak_rss_mib);
    // What a message costs the broker: its CPU time and its voluntary context switches (wake-ups
    // and hand-offs) for each message acknowledged (or, without acknowledgements, delivered).
    const int64_t msgs = r.acks_in_window > 0 ? r.acks_in_window : r.deliveries_in_window;
    if (msgs > 0) {
      std::printf(" broker_cpu_us_per_msg=%.1f broker_vcsw_per_msg=%.3f",
                  r.cpu_cores * r.elapsed * 1e6 / static_cast<double>(msgs),
                  static_cast<double>(r.broker_vcsw) / static_cast<double>(msgs));
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

std::unique_ptr<ssl::context> ClientTls(const Options& o) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  ctx->set_verify_mode(ssl::verify_none);  // the load test trusts its broker
  if (!o.cert.empty()) ctx->use_certificate_chain_file(o.cert);
  if (!o.key.empty()) ctx->use_private_key_file(o.key, ssl::context::pem);
  return ctx;
}

// The connections of a run on their event loops.
class Load {
 public:
  explicit Load(const Options& o) : o_(o), sh_(o), tallies_(static_cast<size_t>(Count())) {
    if (o.tls) tls_ = ClientTls(o);
    for (int i = 0; i < std::max(1, o.threads); ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
    }
    interval_ = o.rate > 0 ? 1'000'000'000LL * sh_.npub / o.rate : 0;
  }
  ~Load() { Stop(); }

  // Connects every client (subscribers first, so that no delivery is missed); false when one
  // failed or they were not all ready within 30 seconds.
  bool Connect() {
    for (int i = 0; i < sh_.npub; ++i) {
      auto t = PublishTemplate::Make(o_, sh_.Topic(i));
      if (!t.ok()) {
        std::fprintf(stderr, "encode: %s\n", t.error().message().c_str());
        return false;
      }
      tpls_.push_back(std::move(*t));
    }
    for (int i = 0; i < Count(); ++i) Spawn(i);
    for (auto& io : loops_) {
      threads_.emplace_back([&io] {
        auto guard = asio::make_work_guard(*io);
        io->run();
      });
    }
    const int64_t ready_by = NowNanos() + 30'000'000'000LL;
    while (ready_.load() < Count() && failed_.load() == 0 && NowNanos() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ready_.load() == Count()) return true;
    Stop();
    ReportErrors();
    std::fprintf(stderr, "%d of %d connections ready\n", ready_.load(), Count());
    return false;
  }

  // Warms up, measures and drains; the figures.
  Summary Measure() {
    start_at_ = NowNanos();
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.warmup));
    Summary r;
    int64_t cpu0 = 0, cpu1 = 0, hwm = 0;
    int64_t vcsw0 = 0;
    if (o_.broker_pid) {
      ProcStats(o_.broker_pid, cpu0, hwm);
      vcsw0 = VoluntarySwitches(o_.broker_pid);
    }
    const double self0 = SelfCpuSeconds();
    const int64_t t0 = NowNanos();
    g_window_start = t0;
    g_phase = kMeasure;
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.duration));
    const int64_t t1 = NowNanos();
    g_window_end = t1;
    g_phase = kDrain;
    r.elapsed = static_cast<double>(t1 - t0) / 1e9;
    r.load_cpu_cores = (SelfCpuSeconds() - self0) / r.elapsed;
    if (o_.broker_pid) {
      ProcStats(o_.broker_pid, cpu1, hwm);
      r.broker_vcsw = VoluntarySwitches(o_.broker_pid) - vcsw0;
    }
    r.cpu_cores =
        static_cast<double>(cpu1 - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / r.elapsed;
    r.peak_rss_mib = static_cast<double>(hwm) / 1024.0;
    // What is still in transit, at most 2 seconds.
    const int64_t drain_by = NowNanos() + 2'000'000'000LL;
    while (NowNanos() < drain_by) {
      Sum(r);
      const int64_t expected = sh_.npub == 1 ? r.sent * sh_.nsub : r.sent;
      if ((o_.pub_qos == 0 || r.acked >= r.sent) && (sh_.nsub == 0 || r.delivered >= expected))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    Sum(r);
    for (Tally& t : tallies_) {
      r.ack_ns.insert(r.ack_ns.end(), t.ack_ns.begin(), t.ack_ns.end());
      r.delivery_ns.insert(r.delivery_ns.end(), t.delivery_ns.begin(), t.delivery_ns.end());
    }
    ReportErrors();
    return r;
  }

  const Shape& shape() const { return sh_; }
  bool failed() const { return failed_.load() > 0; }

 private:
  int Count() const { return sh_.npub + sh_.nsub; }

  // Connection i: subscribers 0..nsub-1, then the publishers.
  void Spawn(int i) {
    const bool pub = i >= sh_.nsub;
    const int k = pub ? i - sh_.nsub : i;
    auto& io = *loops_[static_cast<size_t>(i) % loops_.size()];
    conns_.push_back(std::make_unique<Conn>(io, tls_.get()));
    readers_.push_back(std::make_unique<Reader>(*conns_.back()));
    states_.push_back(std::make_unique<PublisherState>());
    Conn& c = *conns_.back();
    Reader& r = *readers_.back();
    PublisherState& st = *states_.back();
    Tally& t = tallies_[static_cast<size_t>(i)];
    const PublishTemplate& tpl = tpls_[pub ? static_cast<size_t>(k) : 0];
    asio::co_spawn(
        io,
        [this, &c, &r, &st, &t, &tpl, pub, k]() -> awaitable<void> {
          co_await c.Open(o_);
          co_await Handshake(o_, c, r, sh_.ClientID(pub ? "pub" : "sub", k));
          if (!pub) {
            co_await Subscribe(o_, c, r, sh_.Topic(k));
            ready_.fetch_add(1);
            co_await Receive(o_, c, r, tpl, t);
            co_return;
          }
          ready_.fetch_add(1);
          if (o_.scenario == "idle") {  // connected, then silent until the run ends
            while (g_phase.load() < kDrain) {
              asio::steady_timer w(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(100));
              co_await w.async_wait(asio::use_awaitable);
            }
            co_return;
          }
          while (start_at_.load() == 0) {
            asio::steady_timer w(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await w.async_wait(asio::use_awaitable);
          }
          // The publishers' schedules spread over one interval.
          co_await Publish(o_, c, r, st, tpl, t, interval_,
                           start_at_.load() + interval_ * k / sh_.npub);
        },
        [this, &t](std::exception_ptr e) { Failed(t, e); });
  }

  void Failed(Tally& t, std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      if (g_phase.load() < kDrain) {
        t.error = ex.what();
        failed_.fetch_add(1);
      }
    }
  }

  void Sum(Summary& r) {
    r.sent = r.acked = r.refused = r.delivered = r.inflight = r.acks_in_window =
        r.deliveries_in_window = r.behind_ns = 0;
    for (const Tally& t : tallies_) {
      r.acks_in_window += t.acks_in_window.load();
      r.deliveries_in_window += t.deliveries_in_window.load();
      r.sent += t.sent.load();
      r.acked += t.acked.load();
      r.refused += t.refused.load();
      r.delivered += t.delivered.load();
      r.inflight += t.inflight.load();
      r.behind_ns = std::max(r.behind_ns, t.behind_ns.load());
    }
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    g_phase = kDone;
    for (auto& c : conns_) asio::post(c->Executor(), [cp = c.get()] { cp->Close(); });
    for (auto& io : loops_) io->stop();
    for (auto& th : threads_) th.join();
  }

  void ReportErrors() const {
    for (const Tally& t : tallies_) {
      if (!t.error.empty()) std::fprintf(stderr, "connection failed: %s\n", t.error.c_str());
    }
  }

  const Options& o_;
  const Shape sh_;
  std::unique_ptr<ssl::context> tls_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;  // outlive the connections below
  std::vector<Tally> tallies_;
  std::vector<PublishTemplate> tpls_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::unique_ptr<PublisherState>> states_;
  std::vector<std::thread> threads_;
  int64_t interval_ = 0;
  std::atomic<int64_t> start_at_{0};
  std::atomic<int> ready_{0}, failed_{0};
  bool stopped_ = false;
};

int Run(const Options& o) {
  Load load(o);
  if (!load.Connect()) return 1;
  Summary r = load.Measure();
  Print(o, load.shape(), r);
  return load.failed() ? 1 : 0;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: mqtt_load [--host H] [--port P] [--scenario publish|p2p|fanout|fanin|idle] [--qos "
      "0|1]\n"
      "                 [--pub-qos 0|1]\n"
      "                 [--clients N] [--payload BYTES | --message TEXT] [--rate MSGS_PER_S]\n"
      "                 [--window N] [--batch N] [--duration S] [--warmup S] [--threads N]\n"
      "                 [--tls [--cert PEM --key PEM]] [--v5] [--username U]\n"
      "                 [--user-property K=V] [--topic-prefix T] [--client-prefix C]\n"
      "                 [--broker-pid PID]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    else if (a == "--message")
      o.message = next();
    else if (a == "--rate")
      o.rate = std::stoi(next());
    else if (a == "--pub-qos")
      o.pub_qos = std::stoi(next());
    else if (a == "--window")
      o.window = std::stoi(next());
    else if (a == "--batch")
      o.batch = std::stoi(next());
    else if (a == "--duration")
      o.duration = std::stod(next());
    else if (a == "--warmup")
      o.warmup = std::stod(next());
    else if (a == "--threads")
      o.threads = std::stoi(next());
    else if (a == "--broker-pid")
      o.broker_pid = std::stoi(next());
    else if (a == "--v5")
      o.v5 = true;
    else if (a == "--tls")
      o.tls = true;
    else if (a == "--cert")
      o.cert = next();
    else if (a == "--key")
      o.key = next();
    else if (a == "--username")
      o.username = next();
    else if (a == "--topic-prefix")
      o.topic_prefix = next();
    else if (a == "--client-prefix")
      o.client_prefix = next();
    else if (a == "--user-property") {
      const std::string kv = next();
      const size_t eq = kv.find('=');
      o.user_properties.push_back(
          {kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1)});
    } else {
      Usage();
      return 2;
    }
  }
  if (o.scenario != "publish" && o.scenario != "p2p" && o.scenario != "fanout" &&
      o.scenario != "fanin" && o.scenario != "idle") {
    Usage();
    return 2;
  }
  o.payload = std::max(o.payload, 8);
  o.clients = std::max(o.clients, 1);
  o.window = std::clamp(o.window, 1, 65535);
  o.batch = std::max(o.batch, 1);
  o.qos = std::clamp(o.qos, 0, 1);
  o.pub_qos = o.pub_qos < 0 ? o.qos : std::clamp(o.pub_qos, 0, 1);
  return Run(o);
}
