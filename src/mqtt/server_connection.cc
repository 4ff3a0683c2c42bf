// The broker's side of a connection: its task from the first byte to the end, the packets it
// reads and how each is dispatched.
#include <algorithm>
#include <bitset>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "base/no_block.h"
#include "base/time_source.h"
#include "mqtt/client_io.h"
#include "mqtt/server.h"
#include "net/blocking.h"
#include "net/stream.h"

namespace nerra::mqtt {

namespace asio = boost::asio;
using packets::Code;
using packets::Packet;

namespace {

// A reader whose queued answers exceed this waits for the writer (back-pressure).
constexpr size_t kMaxPendingAnswers = 1u << 20;

// A client that sent no certificate to a listener that requires one is refused by the handshake
// itself, before any CONNECT: it is an authentication refusal, said as one.
bool NoCertificate(const Status& handshake) {
  return !handshake.ok() &&
         handshake.error().message().find("peer did not return a certificate") != std::string::npos;
}

}  // namespace

asio::awaitable<Status> Server::EstablishConnection(std::string listener,
                                                    std::shared_ptr<net::Stream> stream) {
  if (!admission_->Admit()) {
    stream->Close();
    co_return Error::New("too many connections awaiting authentication");
  }
  Status st;
  co_await RunConnection(std::move(listener), std::move(stream), &st);
  co_return st;
}

// The frame of this coroutine lives as long as its connection, idle ones included, so it holds
// nothing but the few words below: packets are decoded and processed in plain functions, and
// the reads happen here rather than in nested coroutines.
asio::awaitable<void> Server::RunConnection(std::string listener,
                                            std::shared_ptr<net::Stream> stream, Status* out) {
  Connection conn(this, NewClient(std::move(stream), listener, "", false));
  const std::shared_ptr<Client>& cl = conn.cl;
  Client::IO& io = *cl->io();
  io.deadline = TimeSource::Real().MonotonicNow() + std::chrono::seconds(options_.ConnectDeadline);
  ArmWatchdog(cl);
  // The TLS handshake (when there is one) and the CONNECT, under the connect deadline; then the
  // read loop, one packet at a time: answers are queued for the writer, and a reader whose
  // answers the peer does not take waits for them to drain (back-pressure).
  Status st = co_await io.stream->Handshake();
  Step step = Step::kMore;
  const size_t base_chunk = static_cast<size_t>(options_.ClientNetReadBufferSize);
  const size_t max_chunk =
      std::max(base_chunk, static_cast<size_t>(options_.ClientNetReadBufferMax));
  size_t chunk = base_chunk;
  bool read_failed = !st.ok();
  // The peer closed or reset the connection, during the handshake or after it: a client that
  // went away, which is ordinary and logged below WARN.
  bool peer_left = !st.ok() && Is(st.error(), net::ErrPeerGone);
  const bool no_certificate = NoCertificate(st);
  while (st.ok()) {
    if (!conn.established) {
      // Authentication may block (a registration writes to the store, a token may need a key
      // fetch), and so may the packets buffered behind the CONNECT.
      if (options_.ProcessOnBlockingPool) {
        st = co_await net::Blocking([this, &conn, &step] { return AdmitBuffered(conn, &step); });
      } else {
        st = AdmitBuffered(conn, &step);
      }
    } else if (options_.ProcessOnBlockingPool) {
      st = co_await ProcessOnPool(cl, &step);
    } else {
      st = ProcessBuffered(*cl, &step);
    }
    if (!st.ok() || step == Step::kStopped) break;
    if (step == Step::kDrain) {
      co_await WaitDrained(cl, kMaxPendingAnswers);
      continue;
    }
    // More bytes are needed. While the peer is silent, as far as we know, wait without holding
    // a buffer.
    io.received.AddReceived(info_);
    if (cl->Closed()) break;
    if (conn.established) RefreshDeadline(cl);
    // A connection that reads often keeps its buffer between reads (waiting for readiness first
    // would cost an extra system call per read); one that has been quiet waits without it.
    if (io.rb.Empty() && !io.rb.filled && !io.rb.Busy()) {
      io.rb.Release();
      st = co_await io.stream->WaitReadable();
      if (!st.ok()) {
        read_failed = true;
        peer_left = Is(st.error(), net::ErrStreamClosed);
        break;
      }
    }
    std::span<uint8_t> room = io.rb.Room(chunk);
    auto n = co_await io.stream->ReadSome(room);
    if (!n.ok()) {
      st = std::move(n).error();
      read_failed = true;
      peer_left = Is(st.error(), net::ErrStreamClosed);
      break;
    }
    io.rb.Filled(*n, room.size());
    chunk = io.rb.filled ? std::min(chunk * 2, max_chunk) : base_chunk;
  }
  StopConnection(conn, st, read_failed);
  // What the session queued last (a refusing CONNACK, a DISCONNECT) reaches the peer before the
  // connection closes; a peer that does not read loses it after one second.
  cl->Stop();
  co_await WaitDrained(cl, 0);
  io.timer.cancel();
  io.rb.Release();
  if (out != nullptr) {
    *out = std::move(st);
  } else {
    LogConnectionEnd(conn, st, peer_left, no_certificate);
  }
}

void Server::StopConnection(Connection& conn, Status& st, bool read_failed) {
  const std::shared_ptr<Client>& cl = conn.cl;
  if (!conn.established) {
    if (!st.ok() && !conn.admit_failed) st = Wrap(std::move(st).error(), "read connection");
    cl->Stop(st.ok() ? std::nullopt : std::optional<Error>(st.error()));
  } else {
    if (read_failed && cl->Closed()) st = OkStatus();  // stopped between packets
    cl->io()->received.AddReceived(info_);
    EndConnection(cl, st);
  }
}

void Server::LogConnectionEnd(const Connection& conn, const Status& st, bool peer_left,
                              bool no_certificate) {
  const std::shared_ptr<Client>& cl = conn.cl;
  if (no_certificate) {
    std::string_view host = cl->Remote();
    if (const size_t colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
      host = host.substr(0, colon);
    }
    log_.Warn("mqtt auth rejected: no client certificate",
              {{"listener", cl->Listener()}, {"remote", host}, {"error", st.error()}});
  } else if (!st.ok()) {
    // A CONNECT that authentication refused was logged where it was judged, with its reason; the
    // end of its connection adds nothing.
    const bool refused =
        conn.admit_failed && packets::IsCode(st, packets::BadUsernameOrPasswordCode);
    log_.Log(peer_left || refused ? log::Level::kDebug : log::Level::kWarn, "",
             {{"error", st.error()}});
  }
}

asio::awaitable<Status> Server::ProcessOnPool(std::shared_ptr<Client> cl, Step* step) {
  cl->io()->received.AddReceived(info_);
  Result<bool> took = co_await PublishInline(cl, step);
  if (!took.ok()) co_return std::move(took).error();
  if (*took) {
    if (*step != Step::kMore) co_return OkStatus();
    // A read taken whole, but for the start of a packet still arriving, needs no pool.
    ReadBuffer& rb = cl->io()->rb;
    auto scan = packets::ScanFixedHeader(rb.Unread());
    if (scan.ok() && !scan->has_value()) co_return OkStatus();
    if (scan.ok()) {
      const uint32_t max = options_.Capabilities->MaximumPacketSize;
      const size_t total = (*scan)->size + static_cast<size_t>((*scan)->header.remaining);
      if ((max == 0 || static_cast<uint64_t>((*scan)->header.remaining) + 1 <= max) &&
          rb.Unread().size() < total) {
        rb.need = total;
        co_return OkStatus();
      }
    }
  }
  // The writers the read's answers need are started here, back on the connection's strand,
  // rather than from the pool: a writer posted from the pool wakes an I/O thread, which then
  // takes the pool thread's CPU and holds up its return to this connection (and its next read)
  // far longer than the post itself costs. The connection's own writer starts inline here.
  WakeBatch wakes;
  // A frame destroyed without resuming (the runtime stopping) starts nothing on the dying loop.
  struct DropUnresumed {
    WakeBatch& w;
    ~DropUnresumed() { w.Drop(); }
  } drop{wakes};
  Status st = co_await net::Blocking(
      [this, &cl, step, &wakes] { return ProcessBuffered(*cl, step, &wakes); });
  wakes.Flush();
  co_return st;
}

std::optional<std::pair<Packet, size_t>> Server::PeekPublish(Client& cl, size_t at) {
  std::string_view view = cl.io()->rb.Unread();
  if (at >= view.size()) return std::nullopt;
  view.remove_prefix(at);
  auto scan = packets::ScanFixedHeader(view);
  if (!scan.ok() || !scan->has_value()) return std::nullopt;
  const packets::HeaderScan& hs = **scan;
  if (hs.header.type != packets::Publish) return std::nullopt;
  const uint32_t max = options_.Capabilities->MaximumPacketSize;
  if (max != 0 && static_cast<uint64_t>(hs.header.remaining) + 1 > max) return std::nullopt;
  const size_t total = hs.size + static_cast<size_t>(hs.header.remaining);
  if (view.size() < total) return std::nullopt;
  Packet pk;
  pk.fixed_header = hs.header;
  pk.protocol_version = cl.ProtocolVersion();
  if (!pk.Decode(view.substr(hs.size, static_cast<size_t>(hs.header.remaining))).ok()) {
    return std::nullopt;
  }
  return std::make_pair(std::move(pk), total);
}

asio::awaitable<Result<bool>> Server::PublishInline(std::shared_ptr<Client> cl, Step* step) {
  Client& c = *cl;
  Client::IO& io = *c.io();
  if (c.Closed() || hooks_.Handles(HookEvent::OnPacketRead) ||
      !hooks_.Handles(HookEvent::OnPublishBatchAsync)) {
    co_return false;
  }
  // The front publishes that CheckPublish would let through to the hooks untouched, within the
  // bounds of a batch (BatchPublish); the first of any other kind, and all after it, are left to
  // ProcessBuffered, which answers them in order after these.
  const Capabilities& caps = *options_.Capabilities;
  Inflight& inf = c.InflightStore();
  const int64_t quota = inf.ReceiveQuota();
  std::vector<Packet> pks;
  std::vector<size_t> sizes;
  std::unique_ptr<std::bitset<65536>> ids;  // made for a second acknowledged publish
  size_t at = 0;
  size_t bytes = 0;
  int64_t acked = 0;
  {
    NoBlockingScope here;  // ends before the first suspension
    while (pks.size() < kMaxBatchPublishes && bytes < kMaxBatchBytes && quota > 0) {
      auto peeked = PeekPublish(c, at);
      if (!peeked) break;
      Packet& pk = peeked->first;
      if (pk.PublishValidate(caps.TopicAliasMaximum) != packets::SuccessCode) break;
      if (pk.fixed_header.qos > std::min<uint8_t>(1, caps.MaximumQos)) break;
      if (pk.properties.topic_alias_flag || !IsValidFilter(pk.topic_name, true)) break;
      if (pk.fixed_header.qos > 0) {
        if (acked >= quota || inf.Has(pk.packet_id, Inflight::Space::kInbound)) break;
        if (acked > 0) {
          if (!ids) {
            ids = std::make_unique<std::bitset<65536>>();
            for (const Packet& p : pks) {
              if (p.fixed_header.qos > 0) ids->set(p.packet_id);
            }
          }
          if (ids->test(pk.packet_id)) break;
          ids->set(pk.packet_id);
        }
        ++acked;
      }
      if (!hooks_.OnACLCheck(c, pk.topic_name, true)) break;
      StampPublish(c, pk);
      bytes += pk.payload.size();
      at += peeked->second;
      sizes.push_back(peeked->second);
      pks.push_back(std::move(pk));
    }
  }
  if (pks.empty()) co_return false;
  // The hook is done from whatever thread finished its work (the store's commit thread): what
  // answers the publishes is run back here, on this connection's thread, which then finishes
  // them in order. The thread that committed only hands it on.
  auto ex = co_await asio::this_coro::executor;
  Hook::PublishAnswers answer =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Hook::PublishAnswers)>(
          [this, &c, &pks, ex](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            auto h = std::make_shared<Handler>(std::move(handler));
            NoBlockingScope here;
            const size_t n =
                hooks_.TryPublishBatchAsync(c, pks, [h, ex](Hook::PublishAnswers answer) {
                  asio::post(ex, [h, answer = std::move(answer)]() mutable {
                    std::move (*h)(std::move(answer));
                  });
                });
            // None taken: resumed by this thread, as a continuation, waking no other.
            if (n == 0) asio::defer(ex, [h] { std::move (*h)(Hook::PublishAnswers()); });
          },
          asio::use_awaitable);
  if (!answer) co_return false;
  Status st;
  {
    NoBlockingScope here;
    // The writers that the hook's work (the engine's local deliveries) and the answers need are
    // started together, once, as ProcessBuffered's are.
    WakeBatch wakes;
    WakeBatch::Scope scope(wakes);
    std::vector<Status> answers = answer();
    const size_t n = std::min(answers.size(), pks.size());
    // Taken from the buffer as NextBuffered takes a packet.
    for (size_t i = 0; i < n; ++i) {
      io.rb.begin += sizes[i];
      io.received.Count(sizes[i], false);
      ++io.received.messages;
    }
    io.rb.need = 0;
    pks.resize(n);
    answers.resize(n);
    st = AnswerPublishes(c, pks, std::move(answers));
  }
  if (!st.ok()) co_return std::move(st).error();
  *step = c.Closed()                              ? Step::kStopped
          : c.PendingBytes() > kMaxPendingAnswers ? Step::kDrain
                                                  : Step::kMore;
  // The answers of one commit reach their connections' threads together, and a thread may serve
  // many of them: each connection sends its answers and then lets the others send theirs before
  // it reads on, so that the last one's answers do not wait for the reads and checks of all
  // before it.
  if (*step == Step::kMore) co_await asio::post(ex, asio::use_awaitable);
  co_return true;
}

Server::Connection::~Connection() {
  if (unauthenticated) srv->admission_->Release();
  if (held > 0) srv->admission_->Unhold(held);
  if (authenticated) srv->info_.ClientsConnected.fetch_sub(1);
  srv->admission_->Ended();
  srv->ended_.fetch_add(1);
  srv->listeners_.ClientsWg.Done();
}

void Server::RefreshDeadline(const std::shared_ptr<Client>& cl) {
  Client::IO& io = *cl->io();
  const uint16_t k = cl->Keepalive();
  io.deadline = k == 0 ? std::chrono::steady_clock::time_point::max()
                       : TimeSource::Real().MonotonicNow() + std::chrono::seconds(k + k / 2);
  ArmWatchdog(cl);
}

Status Server::HoldConnect(Connection& conn) {
  auto scan = packets::ScanFixedHeader(conn.cl->io()->rb.Unread());
  if (!scan.ok() || !scan->has_value()) return OkStatus();  // NextBuffered answers
  const int64_t size = static_cast<int64_t>((*scan)->size) + (*scan)->header.remaining;
  if (size > options_.MaximumConnectSize) {
    return Wrapf(packets::PacketTooLargeCode.Err(), "connect of {} bytes", size);
  }
  if (conn.held > 0 || size <= options_.ClientNetReadBufferSize) return OkStatus();
  if (!admission_->Hold(size)) {
    return Error::New("too many bytes awaiting authentication");
  }
  conn.held = size;
  return OkStatus();
}

Status Server::AdmitBuffered(Connection& conn, Step* step) {
  *step = Step::kMore;
  // What a connection holds before it is authenticated is its CONNECT, bounded each and all
  // together.
  NERRA_RETURN_IF_ERROR(HoldConnect(conn));
  NERRA_ASSIGN_OR_RETURN(std::optional<Packet> first, NextBuffered(*conn.cl));
  if (!first) return OkStatus();
  if (conn.held > 0) {
    admission_->Unhold(conn.held);
    conn.held = 0;
  }
  bool authenticated = false;
  Status st = Admit(conn.cl, *first, &authenticated);
  if (authenticated) {
    conn.authenticated = true;
    if (conn.unauthenticated) {
      conn.unauthenticated = false;
      admission_->Release();
    }
  }
  if (!st.ok()) {
    conn.admit_failed = true;
    return st;
  }
  conn.established = true;
  return ProcessBuffered(*conn.cl, step);
}

asio::awaitable<void> Server::WaitDrained(const std::shared_ptr<Client>& cl, size_t limit) {
  Client::IO& io = *cl->io();
  auto busy = [&] {
    if (limit > 0) return cl->PendingBytes() > limit && !cl->Closed();
    MutexLock l(io.mu);
    return io.writer_scheduled;
  };
  while (busy()) {
    if (!io.drain) io.drain = std::make_unique<asio::steady_timer>(io.timer.get_executor());
    io.drain->expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await io.drain->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  io.drain.reset();
}

Result<std::optional<Packet>> Server::NextBuffered(Client& cl) {
  Client::IO& io = *cl.io();
  ReadBuffer& rb = io.rb;
  std::string_view view = rb.Unread();
  auto scan = packets::ScanFixedHeader(view);
  if (!scan.ok()) return std::move(scan).error();
  if (!scan->has_value()) {
    rb.need = 0;
    return std::optional<Packet>();
  }
  const packets::HeaderScan& hs = **scan;
  uint32_t max = options_.Capabilities->MaximumPacketSize;
  if (max != 0 && static_cast<uint64_t>(hs.header.remaining) + 1 > max) {
    return packets::PacketTooLargeCode.Err();
  }
  size_t total = hs.size + static_cast<size_t>(hs.header.remaining);
  if (view.size() < total) {
    rb.need = total;
    return std::optional<Packet>();
  }
  io.received.Count(total, false);  // a message once it decodes
  Packet pk;
  pk.fixed_header = hs.header;
  pk.protocol_version = cl.ProtocolVersion();
  if (pk.fixed_header.type < 1 || pk.fixed_header.type > 15) {
    return Errorf("invalid packet type; {}", pk.fixed_header.type);
  }
  Status st = pk.Decode(view.substr(hs.size, static_cast<size_t>(hs.header.remaining)));
  rb.begin += total;
  rb.need = 0;
  if (!st.ok()) return std::move(st).error();
  if (pk.fixed_header.type == packets::Publish) ++io.received.messages;
  if (hooks_.Handles(HookEvent::OnPacketRead)) {
    NERRA_ASSIGN_OR_RETURN(pk, hooks_.OnPacketRead(cl, std::move(pk)));
  }
  return std::optional<Packet>(std::move(pk));
}

Status Server::ProcessBuffered(Client& cl, Step* step, WakeBatch* held) {
  // Writer starts are held back while this read's packets are processed, then made together
  // (by the caller, when it holds them).
  WakeBatch own;
  WakeBatch::Scope scope(held != nullptr ? *held : own);
  // A network client's publishes are judged together when a hook asks for them so; whatever
  // else comes, and the end of what was read, has them judged and answered first.
  const bool batching = !cl.Inline() && hooks_.Handles(HookEvent::OnPublishBatch);
  PublishBatch batch;
  auto done = [&](Step s, Status st) -> Status {
    Status flushed = FlushPublishes(cl, batch);
    *step = s;
    return !st.ok() ? std::move(st) : std::move(flushed);
  };
  for (;;) {
    if (cl.Closed()) return done(Step::kStopped, OkStatus());
    Result<std::optional<Packet>> pk = NextBuffered(cl);
    if (!pk.ok()) return done(Step::kMore, std::move(pk).error());
    if (!pk->has_value()) return done(Step::kMore, OkStatus());
    if (batching && (*pk)->fixed_header.type == packets::Publish) {
      Status st = BatchPublish(cl, std::move(**pk), batch);
      if (!st.ok()) return done(Step::kMore, std::move(st));
    } else {
      NERRA_RETURN_IF_ERROR(done(Step::kMore, OkStatus()));
      NERRA_RETURN_IF_ERROR(ReceivePacket(cl, **pk));
    }
    if (cl.PendingBytes() > kMaxPendingAnswers) return done(Step::kDrain, OkStatus());
  }
}

void Server::EndConnection(const std::shared_ptr<Client>& cl, const Status& err) {
  // MQTT sends the will whenever a connection ends other than by the client's DISCONNECT 0x00:
  // a dropped connection, a processing error, a take-over, a kick, the broker closing.
  if (cl->DisconnectedCleanly()) {
    cl->ClearWill();
  } else {
    SendLWT(*cl);
  }
  if (!err.ok()) cl->Stop(err.error());
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debug("client disconnected", {{"error", err.ok() ? std::string() : err.error().message()},
                                       {"client", cl->ID()},
                                       {"remote", cl->Remote()},
                                       {"listener", cl->Listener()}});
  }
  std::optional<uint32_t> expiry = cl->SessionExpiry();
  bool expire = cl->ProtocolVersion() == 5 ? expiry.value_or(0) == 0 : cl->Properties().Clean;
  expire = expire || cl->SessionEndsWithConnection();
  hooks_.OnDisconnect(*cl, err, expire);
  if (expire && !cl->IsTakenOver()) {
    cl->ClearInflights();
    UnsubscribeClient(*cl);
    clients_.DeleteIf(cl);
  }
}

Status Server::ReceivePacket(Client& cl, Packet& pk) {
  const uint8_t type = pk.fixed_header.type;
  Status st = ProcessPacket(cl, pk);
  if (st.ok()) return st;
  return PacketFailed(cl, type, std::move(st));
}

Status Server::PacketFailed(Client& cl, uint8_t type, Status st) {
  const Code* code = packets::AsCode(st.error());
  if (code != nullptr && code->Failed() && cl.ProtocolVersion() == 5) {
    // The packet's error is logged below; the disconnect's own answer adds nothing.
    EndClient(cl, *code, "packet refused");
  }
  log_.Warn("error processing packet", {{"error", st.error()},
                                        {"client", cl.ID()},
                                        {"listener", cl.Listener()},
                                        {"pk", std::string(packets::PacketName(type))}});
  return st;
}

Status Server::ProcessPacket(Client& cl, Packet& pk) {
  Status st;
  switch (pk.fixed_header.type) {
    case packets::Connect:
      SendLWT(cl);
      st = packets::ViolationSecondConnectCode.Err();
      break;
    case packets::Publish: {
      Code c = pk.PublishValidate(options_.Capabilities->TopicAliasMaximum);
      if (c != packets::SuccessCode) return c.Err();
      st = ProcessPublish(cl, pk);
      break;
    }
    case packets::Puback:
      st = ProcessPuback(cl, pk);
      break;
    case packets::Pubrec:
      st = ProcessPubrec(cl, pk);
      break;
    case packets::Pubrel:
      st = ProcessPubrel(cl, pk);
      break;
    case packets::Pubcomp:
      st = ProcessPubcomp(cl, pk);
      break;
    case packets::Subscribe: {
      Code c = pk.SubscribeValidate();
      if (c != packets::SuccessCode) return c.Err();
      st = ProcessSubscribe(cl, pk);
      break;
    }
    case packets::Unsubscribe: {
      Code c = pk.UnsubscribeValidate();
      if (c != packets::SuccessCode) return c.Err();
      st = ProcessUnsubscribe(cl, pk);
      break;
    }
    case packets::Pingreq: {
      Packet resp;
      resp.fixed_header.type = packets::Pingresp;
      st = cl.WritePacket(std::move(resp));
      break;
    }
    case packets::Disconnect:
      st = ProcessDisconnect(cl, pk);
      break;
    case packets::Auth: {
      Code c = pk.AuthValidate();
      if (c != packets::SuccessCode) return c.Err();
      auto r = hooks_.OnAuthPacket(cl, pk);
      if (!r.ok()) st = std::move(r).error();
      break;
    }
    default:
      return Errorf("no valid packet available; {}", pk.fixed_header.type);
  }
  hooks_.OnPacketProcessed(cl, pk, st);
  if (!st.ok()) return st;
  ReleaseHeld(cl);
  return OkStatus();
}

}  // namespace nerra::mqtt
