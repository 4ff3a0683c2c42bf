#include "mqtt/server.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <span>
#include <thread>

#include "base/time_source.h"
#include "mqtt/client_io.h"
#include "net/blocking.h"
#include "net/runtime.h"
#include "net/stream.h"

namespace nerra::mqtt {

namespace asio = boost::asio;
using packets::Code;
using packets::Packet;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A reader whose queued answers exceed this waits for the writer (back-pressure).
constexpr size_t kMaxPendingAnswers = 1u << 20;
// The most publishes of one read, and of their payload bytes, judged together: a batch reaching
// either is judged before more are read. QoS 1 and 2 ones are also bounded by the client's
// receive quota.
constexpr size_t kMaxBatchPublishes = 1024;
constexpr size_t kMaxBatchBytes = 1u << 20;

}  // namespace

void Options::EnsureDefaults() {
  if (!Capabilities) Capabilities = std::make_shared<mqtt::Capabilities>();
  Capabilities->maximumPacketID = 65535;
  if (Capabilities->MaximumInflight == 0) Capabilities->MaximumInflight = 8192;
  if (SysTopicResendInterval == 0) SysTopicResendInterval = 1;
  if (Time == nullptr) Time = &TimeSource::Real();
  if (ClientNetWriteBufferSize == 0) ClientNetWriteBufferSize = 2048;
  if (ClientNetReadBufferSize == 0) ClientNetReadBufferSize = 2048;
  if (!Logger) Logger = log::Logger(log::NewTextHandler(log::Level::kInfo, 1));
  if (ConnectDeadline == 0) ConnectDeadline = 10;
  if (MaximumUnauthenticated == 0) MaximumUnauthenticated = 4096;
  if (MaximumConnectSize == 0) MaximumConnectSize = 64 << 10;
  if (MaximumUnauthenticatedBytes == 0) MaximumUnauthenticatedBytes = 16 << 20;
  if (MaximumClientPendingBytes == 0) MaximumClientPendingBytes = 16u << 20;
}

bool Server::Admission::Admit() {
  if (waiting.fetch_add(1) >= maximum) {
    waiting.fetch_sub(1);
    return false;
  }
  return true;
}

void Server::Admission::Release() { waiting.fetch_sub(1); }

bool Server::Admission::Hold(int64_t bytes) {
  if (held.fetch_add(bytes) + bytes > maximum_bytes) {
    held.fetch_sub(bytes);
    return false;
  }
  return true;
}

void Server::Admission::Unhold(int64_t bytes) { held.fetch_sub(bytes); }

Server::Server(mqtt::Options options)
    : options_(std::move(options)),
      log_((options_.EnsureDefaults(), *options_.Logger)),
      hooks_(log_) {
  if (options_.Runtime != nullptr) {
    runtime_ = options_.Runtime;
  } else {
    own_runtime_ = std::make_unique<net::Runtime>();
    runtime_ = own_runtime_.get();
  }
  admission_->maximum = options_.MaximumUnauthenticated;
  admission_->maximum_bytes = options_.MaximumUnauthenticatedBytes;
  info_.Started.store(NowUnix(*options_.Time));
  if (options_.InlineClient) {
    inline_client_ = NewClient(nullptr, "local", "inline", true);
    clients_.Add(inline_client_);
  }
}

Server::~Server() {
  {
    MutexLock l(loop_mu_);
    done_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (own_runtime_) {
    // Sessions and listeners hold timers and sockets of the I/O context: they go before it.
    own_runtime_->Stop();
    clients_.Clear();
    inline_client_.reset();
    listeners_.Clear();
    own_runtime_.reset();
  }
}

std::shared_ptr<Client> Server::NewClient(std::shared_ptr<net::Stream> stream,
                                          const std::string& listener, const std::string& id,
                                          bool inline_client) {
  ClientOps ops{&options_, &info_, &hooks_, &log_};
  auto cl = std::make_shared<Client>(std::move(stream), ops);
  cl->id_ = id;
  cl->listener_ = listener;
  if (inline_client) {
    cl->inline_ = true;
    cl->inflight_.ResetReceiveQuota(2147483647);
  }
  return cl;
}

Status Server::AddHook(std::shared_ptr<Hook> hook, const std::any& config) {
  hook->SetOpts(log_.With({{"hook", hook->ID()}}), HookOptions{options_.Capabilities.get()});
  NERRA_RETURN_IF_ERROR(hooks_.Add(hook, config));
  log_.Info("added hook", {{"hook", hook->ID()}});
  return OkStatus();
}

Status Server::AddHooksFromConfig(const std::vector<HookLoadConfig>& hooks) {
  for (const auto& h : hooks) NERRA_RETURN_IF_ERROR(AddHook(h.hook, h.config));
  return OkStatus();
}

Status Server::AddListener(std::shared_ptr<listeners::Listener> l) {
  if (listeners_.Get(l->ID()).second) return Error::New("listener id already exists");
  NERRA_RETURN_IF_ERROR(l->Init(log_.With({{"listener", l->ID()}}), *runtime_));
  listeners_.Add(l);
  log_.Info("attached listener",
            {{"listener", l->ID()}, {"protocol", l->Protocol()}, {"address", l->Address()}});
  return OkStatus();
}

Status Server::AddListenersFromConfig(const std::vector<listeners::Config>& configs) {
  for (const auto& c : configs) {
    std::string type = Lower(c.Type);
    std::shared_ptr<listeners::Listener> l;
    if (type == "ws") {
      l = listeners::NewWebsocket(c);
    } else if (type == "tcp") {
      l = listeners::NewTCP(c);
    } else if (type == "mock") {
      l = std::make_shared<listeners::MockListener>(c.ID, c.Address);
    } else if (type == "unix") {
      l = listeners::NewUnixSock(c);
    } else if (type == "sysinfo") {
      l = listeners::NewHTTPStats(c, &info_);
    } else if (type == "healthcheck") {
      l = listeners::NewHTTPHealthCheck(c);
    } else {
      log_.Error("listener type unavailable by config", {{"listener", c.Type}});
      continue;
    }
    NERRA_RETURN_IF_ERROR(AddListener(l));
  }
  return OkStatus();
}

listeners::Establish Server::EstablishForListeners() {
  listeners::Establish e;
  auto admission = admission_;
  e.admit = [admission] { return admission->Admit(); };
  e.abandon = [admission] { admission->Release(); };
  e.run = [this](std::string listener, std::shared_ptr<net::Stream> stream) {
    return RunConnection(std::move(listener), std::move(stream), nullptr);
  };
  return e;
}

Status Server::Serve() {
  log_.Info("zolvo mqtt starting", {{"version", system::kVersion}});
  if (!options_.Listeners.empty()) {
    NERRA_RETURN_IF_ERROR(AddListenersFromConfig(options_.Listeners));
  }
  if (!options_.Hooks.empty()) NERRA_RETURN_IF_ERROR(AddHooksFromConfig(options_.Hooks));
  if (hooks_.Provides({HookEvent::StoredClients, HookEvent::StoredSubscriptions,
                       HookEvent::StoredInflightMessages, HookEvent::StoredRetainedMessages,
                       HookEvent::StoredSysInfo})) {
    NERRA_RETURN_IF_ERROR(ReadStoreStatus());
  }
  loop_ = std::thread([this] { EventLoop(); });
  listeners_.ServeAll(EstablishForListeners());
  PublishSysTopics();
  hooks_.OnStarted();
  log_.Info("zolvo mqtt server started");
  return OkStatus();
}

void Server::CloseListenerClients(const std::string& listener) {
  for (auto& [id, cl] : clients_.GetAll()) {
    // The client is stopped whatever its last write answers.
    if (cl->Listener() == listener) (void)DisconnectClient(*cl, packets::ServerShuttingDownCode);
  }
}

Status Server::Close() {
  closing_.store(true);
  {
    MutexLock l(loop_mu_);
    done_ = true;
  }
  loop_cv_.notify_all();
  log_.Info("gracefully stopping server");
  listeners_.CloseAll([this](const std::string& id) { CloseListenerClients(id); });
  if (loop_.joinable()) loop_.join();
  hooks_.OnStopped();
  hooks_.Stop();
  log_.Info("zolvo mqtt server stopped");
  return OkStatus();
}

void Server::EventLoop() {
  log_.Debug("system event loop started");
  const TimeSource& time = *options_.Time;
  const auto sys_every = std::chrono::seconds(options_.SysTopicResendInterval);
  const auto tick_every = std::chrono::seconds(1);
  auto next_sys = time.MonotonicNow() + sys_every;
  auto next_tick = time.MonotonicNow() + tick_every;
  MutexLock l(loop_mu_);
  for (;;) {
    // The wait is measured on the runtime's clock; the time source tells whether a step is due,
    // so a source that a test moves on is followed at the next wake-up.
    for (;;) {
      if (done_ || sweep_asked_) break;
      const auto left = std::min(next_sys, next_tick) - time.MonotonicNow();
      if (left <= decltype(left)::zero()) break;
      loop_cv_.wait_for(loop_mu_, std::min<std::chrono::nanoseconds>(left, tick_every));
    }
    if (done_) break;
    const bool asked = std::exchange(sweep_asked_, false);
    const uint64_t pass = ++passes_started_;
    loop_mu_.unlock();
    const auto now = time.MonotonicNow();
    if (now >= next_sys) {
      PublishSysTopics();
      next_sys += sys_every;
      if (next_sys < now) next_sys = now + sys_every;
    }
    if (asked || now >= next_tick) {
      int64_t unix_now = NowUnix(time);
      ClearExpiredClients(unix_now);
      ClearExpiredInflights(unix_now);
      ClearExpiredRetainedMessages(unix_now);
      SendDelayedLWT(unix_now);
      if (now >= next_tick) next_tick += tick_every;
      if (next_tick < now) next_tick = now + tick_every;
    }
    loop_mu_.lock();
    passes_done_ = pass;
    loop_cv_.notify_all();
  }
  loop_cv_.notify_all();
  log_.Debug("system event loop halted");
}

void Server::SweepNow() {
  MutexLock l(loop_mu_);
  // A pass already under way may have read the time before the caller moved it: the one to wait
  // for is the next to start.
  const uint64_t want = passes_started_ + 1;
  sweep_asked_ = true;
  loop_cv_.notify_all();
  while (!done_ && passes_done_ < want) loop_cv_.wait(loop_mu_);
}

// ---- connections ----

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
  if (!conn.established) {
    if (!st.ok() && !conn.admit_failed) st = Wrap(std::move(st).error(), "read connection");
    cl->Stop(st.ok() ? std::nullopt : std::optional<Error>(st.error()));
  } else {
    if (read_failed && cl->Closed()) st = OkStatus();  // stopped between packets
    io.received.AddReceived(info_);
    EndConnection(cl, st);
  }
  // What the session queued last (a refusing CONNACK, a DISCONNECT) reaches the peer before the
  // connection closes; a peer that does not read loses it after one second.
  cl->Stop();
  co_await WaitDrained(cl, 0);
  io.timer.cancel();
  io.rb.Release();
  if (out != nullptr) {
    *out = std::move(st);
  } else if (!st.ok()) {
    log_.Log(peer_left ? log::Level::kDebug : log::Level::kWarn, "", {{"error", st.error()}});
  }
}

asio::awaitable<Status> Server::ProcessOnPool(std::shared_ptr<Client> cl, Step* step) {
  cl->io()->received.AddReceived(info_);
  co_return co_await net::Blocking([this, &cl, step] { return ProcessBuffered(*cl, step); });
}

Server::Connection::~Connection() {
  if (unauthenticated) srv->admission_->Release();
  if (held > 0) srv->admission_->Unhold(held);
  if (authenticated) srv->info_.ClientsConnected.fetch_sub(1);
  srv->listeners_.ClientsWg.Done();
}

void Server::RefreshDeadline(const std::shared_ptr<Client>& cl) {
  Client::IO& io = *cl->io();
  const uint16_t k = cl->keepalive_;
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
  pk.protocol_version = cl.props_.ProtocolVersion;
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

Status Server::ProcessBuffered(Client& cl, Step* step) {
  // Writer starts are held back while this read's packets are processed, then made together.
  WakeBatch wakes;
  WakeBatch::Scope scope(wakes);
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

Status Server::BatchPublish(Client& cl, Packet pk, PublishBatch& batch) {
  Code c = pk.PublishValidate(options_.Capabilities->TopicAliasMaximum);
  if (c != packets::SuccessCode) {
    NERRA_RETURN_IF_ERROR(FlushPublishes(cl, batch));
    return PacketFailed(cl, packets::Publish, c.Err());
  }
  // A packet id already waiting in the batch (a resent QoS 2 publish) is judged against the
  // answered first one, as it would be one at a time.
  if (pk.fixed_header.qos > 0) {
    for (const Packet& w : batch.pks) {
      if (w.fixed_header.qos > 0 && w.packet_id == pk.packet_id) {
        NERRA_RETURN_IF_ERROR(FlushPublishes(cl, batch));
        break;
      }
    }
  }
  Result<bool> checked = CheckPublish(cl, pk, &batch);
  if (!checked.ok() || !*checked) {
    Status st = checked.ok() ? OkStatus() : Status(std::move(checked).error());
    hooks_.OnPacketProcessed(cl, pk, st);
    if (!st.ok()) return PacketFailed(cl, packets::Publish, std::move(st));
    ReleaseHeld(cl);
    return OkStatus();
  }
  if (pk.fixed_header.qos > 0) ++batch.acked;
  batch.bytes += pk.payload.size();
  batch.pks.push_back(std::move(pk));
  // Full: judged now, so that no more than the receive quota of acknowledged publishes (nor the
  // bounds of the batch) wait.
  if (batch.pks.size() >= kMaxBatchPublishes || batch.bytes >= kMaxBatchBytes ||
      batch.acked >= static_cast<size_t>(std::max<int64_t>(cl.inflight_.ReceiveQuota(), 1))) {
    return FlushPublishes(cl, batch);
  }
  return OkStatus();
}

Status Server::FlushPublishes(Client& cl, PublishBatch& batch) {
  if (batch.pks.empty()) return OkStatus();
  std::vector<Packet> pks = std::move(batch.pks);
  batch = PublishBatch{};
  std::vector<Status> answers(pks.size());
  hooks_.OnPublishBatch(cl, pks, answers);
  std::vector<Status> results(pks.size());
  for (size_t i = 0; i < pks.size(); ++i) {
    results[i] = FinishPublish(cl, pks[i], std::move(answers[i]));
  }
  // Every answer of the batch is queued before any of its publishes counts as processed.
  Status first;
  for (size_t i = 0; i < pks.size(); ++i) {
    hooks_.OnPacketProcessed(cl, pks[i], results[i]);
    if (results[i].ok()) {
      ReleaseHeld(cl);
    } else if (first.ok()) {
      first = PacketFailed(cl, packets::Publish, std::move(results[i]));
    }
  }
  return first;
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
  expire = expire || cl->end_session_.load();
  hooks_.OnDisconnect(*cl, err, expire);
  if (expire && !cl->IsTakenOver()) {
    cl->ClearInflights();
    UnsubscribeClient(*cl);
    clients_.DeleteIf(cl);
  }
}

Status Server::Admit(const std::shared_ptr<Client>& cl, const Packet& pk, bool* authenticated) {
  *authenticated = false;
  if (pk.fixed_header.type != packets::Connect) {
    return Wrap(packets::ViolationFirstPacketNotConnectCode.Err(), "read connection");
  }
  cl->ParseConnect(cl->listener_, pk);

  if (info_.ClientsConnected.load() >= options_.Capabilities->MaximumClients) {
    // Refused either way: the CONNACK only tells the client why.
    (void)SendConnack(
        *cl, cl->ProtocolVersion() < 5 ? packets::ServerUnavailableCode : packets::ServerBusyCode,
        false, std::nullopt);
    return Error::New("server busy");
  }
  Code code = ValidateConnect(*cl, pk);
  if (code != packets::SuccessCode) {
    Status ws = SendConnack(*cl, code, false, std::nullopt);
    if (!ws.ok()) return Wrap(std::move(ws).error(), "invalid connection send ack");
    return code.Err();
  }
  NERRA_RETURN_IF_ERROR(hooks_.OnConnect(*cl, pk));

  // The deadline and its timer belong to the connection's strand; a CONNECT admitted on the
  // blocking pool moves them there.
  if (options_.ProcessOnBlockingPool) {
    asio::post(cl->io()->timer.get_executor(), [this, cl] { RefreshDeadline(cl); });
  } else {
    RefreshDeadline(cl);
  }

  auto refuse = [&](const Code& c) -> Status {
    Status ws = SendConnack(*cl, c, false, std::nullopt);
    if (!ws.ok()) return Wrap(std::move(ws).error(), "invalid connection send ack");
    return c.Err();
  };
  if (!hooks_.OnConnectAuthenticate(*cl, pk)) return refuse(packets::BadUsernameOrPasswordCode);
  *authenticated = true;
  info_.ClientsConnected.fetch_add(1);

  // A session held under another user name (or the in-process client's) is not taken over.
  auto existing = clients_.Get(cl->ID());
  if (existing &&
      (existing->Inline() || existing->Properties().Username != cl->Properties().Username)) {
    return refuse(packets::ClientIdentifierNotValidCode);
  }
  hooks_.OnSessionEstablish(*cl, pk);
  bool session_present = InheritClientSession(pk, cl, existing);
  if (!clients_.Register(cl, existing)) return refuse(packets::ClientIdentifierNotValidCode);
  Status ack = SendConnack(*cl, packets::SuccessCode, session_present, std::nullopt);
  if (!ack.ok()) return Wrap(std::move(ack).error(), "ack connection packet");
  if (closing_.load()) {
    // Registered while the broker closed: the close may have missed this session. It stops
    // whatever its last write answers.
    (void)DisconnectClient(*cl, packets::ServerShuttingDownCode);
  }
  CancelDelayedWill(cl->ID());
  if (session_present) {
    Status rs = cl->ResendInflightMessages(true);
    if (!rs.ok()) return Wrap(std::move(rs).error(), "resend inflight");
  }
  hooks_.OnSessionEstablished(*cl, pk);
  return OkStatus();
}

Code Server::ValidateConnect(Client& cl, const Packet& pk) {
  Code code = pk.ConnectValidate();
  // A protocol level this broker does not speak (MQTT 6 and above, MQIsdp but 3) is the
  // unacceptable protocol version of every MQTT version (return code 1 before version 5).
  if (code == packets::ViolationProtocolVersionCode) return packets::UnsupportedProtocolVersionCode;
  if (code != packets::SuccessCode) return code;
  const Capabilities& caps = *options_.Capabilities;
  if (cl.ProtocolVersion() < 5 && !pk.connect.clean && pk.connect.client_identifier.empty()) {
    // Version 3 has no "unspecified error": this becomes "identifier rejected" (2).
    return packets::ClientIdentifierNotValidCode;
  }
  if (cl.ProtocolVersion() < caps.MinimumProtocolVersion) {
    return packets::UnsupportedProtocolVersionCode;
  }
  mqtt::Will will = cl.PendingWill();
  if (will.Flag && will.Qos > caps.MaximumQos) return packets::QosNotSupportedCode;
  if (will.Flag && will.Retain && caps.RetainAvailable == 0) {
    return packets::RetainNotSupportedCode;
  }
  return packets::SuccessCode;
}

bool Server::InheritClientSession(const Packet& pk, const std::shared_ptr<Client>& cl,
                                  const std::shared_ptr<Client>& existing) {
  if (!existing) {
    int64_t connected = info_.ClientsConnected.load();
    if (connected > info_.ClientsMaximum.load()) info_.ClientsMaximum.fetch_add(1);
    return false;
  }
  // The older connection stops whatever its last write answers.
  (void)DisconnectClient(*existing, packets::SessionTakeoverCode);
  // The older connection's will goes out now, on this task: a delayed one is then cancelled by
  // this connection like any that waits under the id, and the older task finds none left.
  SendLWT(*existing);
  // A session that ends with its connection is neither handed on nor taken.
  if (pk.connect.clean || (existing->ProtocolVersion() < 5 && existing->Properties().Clean) ||
      cl->SessionEndsWithConnection() || existing->SessionEndsWithConnection()) {
    UnsubscribeClient(*existing);
    existing->ClearInflights();
    existing->taken_over_.store(true);
    return false;
  }
  existing->taken_over_.store(true);
  if (existing->inflight_.Len() > 0) cl->inflight_.CopyEntriesFrom(existing->inflight_);
  for (auto& [filter, sub] : existing->subscriptions_.GetAll()) {
    if (topics_.Subscribe(cl->ID(), sub)) info_.Subscriptions.fetch_add(1);
    cl->subscriptions_.Add(filter, sub);
  }
  UnsubscribeClient(*existing);
  existing->ClearInflights();
  log_.Debug(
      "session taken over",
      {{"client", cl->ID()}, {"old_remote", existing->Remote()}, {"new_remote", cl->Remote()}});
  return true;
}

Status Server::SendConnack(Client& cl, const Code& code, bool session_present,
                           std::optional<packets::Properties> props) {
  packets::Properties p = props ? std::move(*props) : packets::Properties{};
  const Capabilities& caps = *options_.Capabilities;
  p.receive_maximum = caps.ReceiveMaximum;
  Packet ack;
  ack.fixed_header.type = packets::Connack;
  Code c = code;
  if (!code.Failed()) {
    if (caps.MaximumQos < 2) {
      p.maximum_qos = caps.MaximumQos;
      p.maximum_qos_flag = true;
    }
    const packets::Properties& own = cl.ConnectProperties();
    if (!own.assigned_client_id.empty()) p.assigned_client_id = own.assigned_client_id;
    if (cl.SessionEndsWithConnection() && own.session_expiry_interval > 0) {
      // The client learns that its session ends with this connection.
      p.session_expiry_interval = 0;
      p.session_expiry_interval_flag = true;
    } else if (own.session_expiry_interval > caps.MaximumSessionExpiryInterval) {
      p.session_expiry_interval = caps.MaximumSessionExpiryInterval;
      p.session_expiry_interval_flag = true;
      cl.MutableConnectProperties().session_expiry_interval = caps.MaximumSessionExpiryInterval;
      if (cl.SessionExpiry()) cl.SetSessionExpiry(caps.MaximumSessionExpiryInterval);
    }
    ack.session_present = session_present;
  } else {
    // Every version but 5 answers with a version 3 return code (a client of an unknown version
    // included: the CONNACK it gets has the version 3 form).
    if (cl.ProtocolVersion() != 5) c = packets::V3ConnackCode(code);
    p.reason_string = std::string(c.reason);
  }
  ack.reason_code = c.code;
  ack.properties = std::move(p);
  return cl.WritePacket(std::move(ack));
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
    (void)DisconnectClient(cl, *code);
  }
  log_.Warn("error processing packet", {{"error", st.error()},
                                        {"client", cl.ID()},
                                        {"listener", cl.Listener()},
                                        {"pk", std::string(packets::PacketName(type))}});
  return st;
}

Status Server::DisconnectClient(Client& cl, const Code& code) {
  Packet pk;
  pk.fixed_header.type = packets::Disconnect;
  pk.reason_code = code.code;
  if (code.Failed()) pk.properties.reason_string = std::string(code.reason);
  Status ws = cl.WritePacket(std::move(pk));
  if (options_.Capabilities->Compatibilities.PassiveClientDisconnect) return ws;
  cl.Stop(code.Err());
  if (code.Failed()) return code.Err();
  return ws;
}

void Server::EndSession(const std::shared_ptr<Client>& cl, const Code& code) {
  cl->end_session_.store(true);
  if (cl->HasConnection() && !cl->Closed()) {
    // The session ends whatever the client's last write answers.
    (void)DisconnectClient(*cl, code);
    return;
  }
  if (cl->IsTakenOver()) return;
  cl->ClearInflights();
  UnsubscribeClient(*cl);
  clients_.DeleteIf(cl);
}

// ---- packets ----

int64_t Server::ExpiryFor(int64_t created, uint32_t own) const {
  return ExpiryTime(*options_.Capabilities, created, own);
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

void Server::ReleaseHeld(Client& cl) {
  Inflight& inf = cl.inflight_;
  if (inf.Len() == 0 || inf.SendQuota() <= 0) return;
  auto held = inf.NextImmediate();
  if (!held) return;
  Packet next = std::move(*held);
  next.expiry = ExpiryFor(next.created, next.properties.message_expiry_interval);
  inf.Set(next);
  Status w = cl.WritePacket(next);
  if (!w.ok() && packets::IsCode(w.error(), packets::PacketTooLargeCode)) {
    cl.DropUnsendable(next);
    return;
  }
  inf.DecreaseSendQuota();
}

Packet Server::BuildAck(uint16_t id, uint8_t type, uint8_t qos, const packets::Properties& props,
                        const Code& code) {
  Packet pk;
  if (!options_.Capabilities->Compatibilities.NoInheritedPropertiesOnAck) {
    pk.properties.user = props.user;
    pk.properties.reason_string = props.reason_string;
  }
  if (code.Failed()) pk.properties.reason_string = std::string(code.reason);
  pk.fixed_header.type = type;
  pk.fixed_header.qos = qos;
  pk.packet_id = id;
  pk.reason_code = code.code;
  pk.created = NowUnix(*options_.Time);
  pk.expiry = pk.created + options_.Capabilities->MaximumMessageExpiryInterval;
  return pk;
}

Status Server::ProcessPublish(Client& cl, Packet& pk) {
  NERRA_ASSIGN_OR_RETURN(bool to_hooks, CheckPublish(cl, pk, nullptr));
  if (!to_hooks) return OkStatus();
  Status herr;
  if (hooks_.Handles(HookEvent::OnPublish)) {
    auto [hooked, err] = hooks_.OnPublish(cl, pk);
    herr = std::move(err);
    if (herr.ok()) pk = std::move(hooked);
  }
  return FinishPublish(cl, pk, std::move(herr));
}

Result<bool> Server::CheckPublish(Client& cl, Packet& pk, PublishBatch* batch) {
  const bool network = !cl.Inline();
  const Capabilities& caps = *options_.Capabilities;
  // Whatever this publish answers goes out after the answers of those before it.
  auto flush = [&] { return batch != nullptr ? FlushPublishes(cl, *batch) : OkStatus(); };
  auto answered = [](Status st) -> Result<bool> {
    NERRA_RETURN_IF_ERROR(st);
    return false;
  };
  // The topic alias is resolved first: every check below judges the topic the message goes to.
  const bool aliased = pk.properties.topic_alias_flag && pk.properties.topic_alias > 0;
  if (aliased && pk.topic_name.empty()) {
    auto bound = cl.inbound_aliases().Set(pk.properties.topic_alias, "");
    if (!bound) {
      NERRA_RETURN_IF_ERROR(flush());
      return packets::TopicAliasInvalidCode.Err();
    }
    pk.topic_name = std::move(*bound);
  } else if (aliased) {
    if (network && !IsValidFilter(pk.topic_name, true)) return false;
    cl.inbound_aliases().Set(pk.properties.topic_alias, pk.topic_name);
  }
  if (network && !IsValidFilter(pk.topic_name, true)) return false;
  Inflight& inf = cl.inflight_;
  if (inf.ReceiveQuota() == 0) {
    NERRA_RETURN_IF_ERROR(flush());
    return answered(DisconnectClient(cl, packets::ReceiveMaximumExceededCode));
  }
  if (network && !hooks_.OnACLCheck(cl, pk.topic_name, true)) {
    if (pk.fixed_header.qos == 0) return false;
    NERRA_RETURN_IF_ERROR(flush());
    if (cl.ProtocolVersion() == 5) {
      uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
      return answered(cl.WritePacket(
          BuildAck(pk.packet_id, type, 0, pk.properties, packets::NotAuthorizedCode)));
    }
    return answered(DisconnectClient(cl, packets::NotAuthorizedCode));
  }
  pk.origin = cl.ID();
  pk.created = NowUnix(*options_.Time);
  pk.expiry = ExpiryFor(pk.created, pk.properties.message_expiry_interval);
  if (network && pk.fixed_header.qos > 0 && inf.Has(pk.packet_id, Inflight::Space::kInbound)) {
    if (inf.HasType(pk.packet_id, packets::Pubrec, Inflight::Space::kInbound)) {
      NERRA_RETURN_IF_ERROR(flush());
      return answered(cl.WritePacket(
          BuildAck(pk.packet_id, packets::Pubrec, 0, pk.properties, packets::PacketIDInUseCode)));
    }
    if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) info_.Inflight.fetch_sub(1);
  }
  if (pk.fixed_header.qos > caps.MaximumQos) pk.fixed_header.qos = caps.MaximumQos;
  return true;
}

Status Server::FinishPublish(Client& cl, Packet& pk, Status herr) {
  const bool network = !cl.Inline();
  Inflight& inf = cl.inflight_;
  if (!herr.ok()) {
    if (packets::IsCode(herr, packets::RejectPacketCode)) return OkStatus();
    if (packets::IsCode(herr, packets::IgnorePacketCode)) {
      pk.ignore = true;
    } else if (const Code* c = packets::AsCode(herr);
               c != nullptr && cl.ProtocolVersion() == 5 && pk.fixed_header.qos > 0) {
      uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
      return cl.WritePacket(BuildAck(pk.packet_id, type, 0, pk.properties, *c));
    }
  }

  if (pk.fixed_header.retain) RetainMessage(cl, pk);
  if (pk.fixed_header.qos == 0 || !network) {
    MissedSubscribers missed;
    const int64_t dropped = PublishToSubscribers(pk, &missed.client_ids);
    hooks_.OnPublished(cl, pk);
    // The in-process publisher learns which subscribers missed its message (a command it
    // delivers stays owed when its machine is among them).
    if (!network && dropped > 0) {
      std::string text = fmt::format("{} subscribers missed {}: {}", dropped, pk.topic_name,
                                     packets::TooManyPendingWritesCode.Err().message());
      return Error::WithPayload(std::move(missed), std::move(text),
                                packets::TooManyPendingWritesCode.Err());
    }
    return OkStatus();
  }
  inf.DecreaseReceiveQuota();
  uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
  Packet ack = BuildAck(pk.packet_id, type, 0, pk.properties, packets::SuccessCode);
  if (inf.Set(ack)) {
    info_.Inflight.fetch_add(1);
    hooks_.OnQosPublish(cl, ack, ack.created, 0);
  }
  NERRA_RETURN_IF_ERROR(cl.WritePacket(ack));
  if (pk.fixed_header.qos == 1) {
    if (inf.DeleteEntry(ack)) info_.Inflight.fetch_sub(1);
    inf.IncreaseReceiveQuota();
    hooks_.OnQosComplete(cl, ack);
  }
  PublishToSubscribers(pk);
  hooks_.OnPublished(cl, pk);
  return OkStatus();
}

void Server::RetainMessage(Client& cl, const Packet& pk) {
  if (options_.Capabilities->RetainAvailable == 0 || pk.ignore) return;
  // The in-process client's retained messages (the node's stored state) never age out.
  int64_t r = topics_.RetainMessage(pk, !cl.Inline());
  hooks_.OnRetainMessage(cl, pk, r);
  info_.Retained.store(static_cast<int64_t>(topics_.RetainedLen()));
}

int64_t Server::PublishToSubscribers(const Packet& in, std::vector<std::string>* missed) {
  if (in.ignore) return 0;
  mqtt::Subscribers subs = topics_.Subscribers(in.topic_name);
  if (subs.Subscriptions.empty() && subs.Shared.empty() && subs.InlineSubscriptions.empty()) {
    return 0;
  }
  // One copy of the message for every subscriber, its payload shared with the publish.
  auto shared = std::make_shared<Packet>(in.Copy(false));
  shared->created = in.created != 0 ? in.created : NowUnix(*options_.Time);
  shared->expiry = in.expiry != 0
                       ? in.expiry
                       : ExpiryFor(shared->created, shared->properties.message_expiry_interval);
  std::shared_ptr<const Packet> pk = std::move(shared);
  if (!subs.Shared.empty()) {
    subs = hooks_.OnSelectSubscribers(std::move(subs), *pk);
    if (subs.SharedSelected.empty()) subs.SelectShared();
    subs.MergeSharedSelected();
  }
  if (!subs.InlineSubscriptions.empty() && inline_client_) {
    for (const auto& [id, isub] : subs.InlineSubscriptions) {
      if (isub.handler) isub.handler(*inline_client_, isub.sub, *pk);
    }
  }
  int64_t dropped = 0;
  for (const auto& [id, sub] : subs.Subscriptions) {
    auto cl = clients_.Get(id);
    if (!cl) continue;
    Status r = PublishToClient(*cl, sub, pk);
    if (r.ok()) continue;
    if (packets::IsCode(r, packets::TooManyPendingWritesCode) ||
        packets::IsCode(r, packets::QuotaExceededCode)) {
      ++dropped;
      if (missed != nullptr) missed->push_back(id);
    }
    if (log_.Enabled(log::Level::kDebug)) {
      log_.Debug("failed publishing packet",
                 {{"error", r.error()}, {"client", id}, {"packet", pk->topic_name}});
    }
  }
  return dropped;
}

Status Server::PublishToClient(Client& cl, const packets::Subscription& sub,
                               const std::shared_ptr<const Packet>& pk) {
  if (sub.no_local && pk->origin == cl.ID()) return OkStatus();
  const Capabilities& caps = *options_.Capabilities;
  if (!hooks_.OnACLCheck(cl, pk->topic_name, false)) {
    info_.DeliveriesRefused.fetch_add(1, std::memory_order_relaxed);
    return packets::NotAuthorizedCode.Err();
  }
  Delivery d;
  d.message = pk;
  d.retain = pk->fixed_header.retain &&
             (sub.fwd_retained_flag || (cl.ProtocolVersion() == 5 && sub.retain_as_published));
  if (sub.identifiers && !sub.identifiers->empty()) {
    for (const auto& [f, id] : *sub.identifiers) {
      if (id > 0) d.subscription_ids.push_back(id);
    }
    std::sort(d.subscription_ids.begin(), d.subscription_ids.end());
  } else if (sub.identifier > 0) {
    d.subscription_ids = {sub.identifier};
  }
  d.qos = std::min({pk->fixed_header.qos, sub.qos, caps.MaximumQos});
  // What cannot fit the client's maximum packet size whatever its properties is dropped here,
  // before it takes a packet id or a place in the in-flight store.
  const uint32_t max = cl.ConnectProperties().maximum_packet_size;
  if (max != 0 && pk->payload.size() + pk->topic_name.size() + 4 > max) {
    cl.DropUnsendable(*pk);
    return packets::PacketTooLargeCode.Err();
  }
  Inflight& inf = cl.inflight_;
  if (d.qos > 0) {
    if (inf.Len() >= caps.MaximumInflight) {
      info_.InflightDropped.fetch_add(1);
      if (int64_t dropped = cl.CountQuotaDrop(); dropped > 0) {
        log_.Warn("client store quota reached",
                  {{"client", cl.ID()}, {"listener", cl.Listener()}, {"dropped", dropped}});
      }
      return packets::QuotaExceededCode.Err();
    }
    auto id = cl.NextPacketID();
    if (!id.ok()) {
      hooks_.OnPacketIDExhausted(cl, *pk);
      info_.InflightDropped.fetch_add(1);
      log_.Warn("packet ids exhausted",
                {{"error", id.error()}, {"client", cl.ID()}, {"listener", cl.Listener()}});
      return packets::QuotaExceededCode.Err();
    }
    d.packet_id = *id;
    Packet out = d.Materialize();
    // Held for send quota when none was left before it was stored (and the client announced a
    // receive maximum): it is sent by a later release or the resend of a resumed session.
    const bool held = inf.SendQuota() == 0 && inf.MaximumSendQuota() > 0;
    if (held) out.expiry = -1;
    const bool fires = hooks_.Handles(HookEvent::OnQosPublish);
    std::optional<Packet> reported;
    if (fires) reported = out;
    if (inf.Set(std::move(out))) {
      info_.Inflight.fetch_add(1);
      if (fires) hooks_.OnQosPublish(cl, *reported, reported->created, 0);
      inf.DecreaseSendQuota();
    }
    if (held) return OkStatus();
  }
  if (!cl.HasConnection() || cl.Closed()) return packets::DisconnectedCode.Err();
  const uint8_t qos = d.qos;
  const uint16_t packet_id = d.packet_id;
  if (!cl.Deliver(std::move(d))) {
    info_.MessagesDropped.fetch_add(1);
    hooks_.OnPublishDropped(cl, *pk);
    if (qos > 0) {
      if (inf.Delete(packet_id)) info_.Inflight.fetch_sub(1);
      inf.IncreaseSendQuota();
    }
    return packets::TooManyPendingWritesCode.Err();
  }
  return OkStatus();
}

Status Server::ProcessPuback(Client& cl, const Packet& pk) {
  Inflight& inf = cl.inflight_;
  if (inf.Delete(pk.packet_id)) {
    inf.IncreaseSendQuota();
    info_.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessPubrec(Client& cl, const Packet& pk) {
  Inflight& inf = cl.inflight_;
  if (!inf.Has(pk.packet_id)) {
    Packet rel =
        BuildAck(pk.packet_id, packets::Pubrel, 1, pk.properties, packets::PacketIDNotFoundCode);
    return cl.WritePacket(std::move(rel));
  }
  if (pk.reason_code >= 0x80 || !pk.ReasonCodeValid()) {
    if (inf.Delete(pk.packet_id)) info_.Inflight.fetch_sub(1);
    hooks_.OnQosDropped(cl, pk);
    return OkStatus();
  }
  Packet rel = BuildAck(pk.packet_id, packets::Pubrel, 1, pk.properties, packets::SuccessCode);
  inf.DecreaseReceiveQuota();
  inf.Set(rel);
  return cl.WritePacket(std::move(rel));
}

Status Server::ProcessPubrel(Client& cl, const Packet& pk) {
  Inflight& inf = cl.inflight_;
  if (!inf.Has(pk.packet_id, Inflight::Space::kInbound)) {
    return cl.WritePacket(
        BuildAck(pk.packet_id, packets::Pubcomp, 0, pk.properties, packets::PacketIDNotFoundCode));
  }
  if (pk.reason_code >= 0x80 || !pk.ReasonCodeValid()) {
    if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) info_.Inflight.fetch_sub(1);
    hooks_.OnQosDropped(cl, pk);
    return OkStatus();
  }
  Packet comp = BuildAck(pk.packet_id, packets::Pubcomp, 0, pk.properties, packets::SuccessCode);
  inf.Set(comp);
  NERRA_RETURN_IF_ERROR(cl.WritePacket(comp));
  inf.IncreaseReceiveQuota();
  inf.IncreaseSendQuota();
  if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) {
    info_.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessPubcomp(Client& cl, const Packet& pk) {
  Inflight& inf = cl.inflight_;
  inf.IncreaseReceiveQuota();
  inf.IncreaseSendQuota();
  if (inf.Delete(pk.packet_id)) {
    info_.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessDisconnect(Client& cl, const Packet& pk) {
  if (pk.properties.session_expiry_interval_flag) {
    if (pk.properties.session_expiry_interval > 0 && cl.SessionExpiry().value_or(0) == 0) {
      return packets::ViolationNonZeroExpiryCode.Err();
    }
    cl.SetSessionExpiry(pk.properties.session_expiry_interval);
  }
  if (pk.reason_code == packets::DisconnectWithWillCode.code) {
    return packets::DisconnectWithWillCode.Err();
  }
  // A normal disconnection: the will is discarded, a delayed one too.
  cl.clean_disconnect_.store(true);
  cl.ClearWill();
  CancelDelayedWill(cl.ID());
  cl.Stop(packets::DisconnectedCode.Err());
  return OkStatus();
}

Status Server::ProcessSubscribe(Client& cl, Packet& pk) {
  pk = hooks_.OnSubscribe(cl, std::move(pk));
  const Capabilities& caps = *options_.Capabilities;
  Code whole = packets::SuccessCode;
  if (cl.inflight_.Has(pk.packet_id, Inflight::Space::kInbound)) whole = packets::PacketIDInUseCode;
  std::string codes;
  std::vector<bool> existed(pk.filters.size(), false);
  for (size_t i = 0; i < pk.filters.size(); ++i) {
    const packets::Subscription& sub = pk.filters[i];
    uint8_t code;
    if (whole != packets::SuccessCode) {
      code = whole.code;
    } else if (!IsValidFilter(sub.filter, false)) {
      code = packets::TopicFilterInvalidCode.code;
    } else if (sub.no_local && IsSharedFilter(sub.filter)) {
      code = packets::ViolationSharedNoLocalCode.code;
    } else if (!hooks_.OnACLCheck(cl, sub.filter, false)) {
      code = caps.Compatibilities.ObscureNotAuthorized ? packets::UnspecifiedErrorCode.code
                                                       : packets::NotAuthorizedCode.code;
    } else {
      bool is_new = topics_.Subscribe(cl.ID(), sub);
      if (is_new) info_.Subscriptions.fetch_add(1);
      existed[i] = !is_new;
      cl.subscriptions_.Add(sub.filter, sub);
      code = std::min(sub.qos, caps.MaximumQos);
    }
    if (cl.ProtocolVersion() < 5 && code > 0x02) code = 0x80;
    codes.push_back(static_cast<char>(code));
  }
  Packet ack;
  ack.fixed_header.type = packets::Suback;
  ack.packet_id = pk.packet_id;
  ack.reason_codes = codes;
  ack.properties.user = pk.properties.user;
  if (whole != packets::SuccessCode) ack.properties.reason_string = std::string(whole.reason);
  hooks_.OnSubscribed(cl, pk, codes);
  NERRA_RETURN_IF_ERROR(cl.WritePacket(std::move(ack)));
  for (size_t i = 0; i < pk.filters.size(); ++i) {
    if (static_cast<uint8_t>(codes[i]) >= 0x80) continue;
    PublishRetainedToClient(cl, pk.filters[i], existed[i]);
  }
  return OkStatus();
}

void Server::PublishRetainedToClient(Client& cl, const packets::Subscription& sub, bool existed) {
  if (IsSharedFilter(sub.filter)) return;
  if (sub.retain_handling == 1 && existed) return;
  if (sub.retain_handling == 2) return;
  packets::Subscription fwd = sub;
  fwd.fwd_retained_flag = true;
  // On the blocking pool the subscriber's own task waits for room in its queue rather than drop
  // what the subscription asked for, as long as its keep-alive allows; a copy that still finds
  // no room is dropped, counted and reported like any other.
  const bool may_wait = options_.ProcessOnBlockingPool && cl.HasConnection();
  const uint16_t k = cl.keepalive_;
  const auto deadline = TimeSource::Real().MonotonicNow() +
                        (k == 0 ? std::chrono::seconds(10) : std::chrono::seconds(k + k / 2));
  for (const TopicsIndex::Message& pk : topics_.Messages(sub.filter)) {
    const size_t bytes = pk->payload.size() + pk->topic_name.size();
    if (may_wait && !cl.HasRoomFor(bytes)) {
      // The writer starts held back for this read (the SUBACK's among them) start now.
      if (WakeBatch* b = WakeBatch::Current()) b->Flush();
      while (!cl.Closed() && !cl.HasRoomFor(bytes) &&
             TimeSource::Real().MonotonicNow() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    Status r = PublishToClient(cl, fwd, pk);
    if (!r.ok()) {
      log_.Debug("failed to publish retained message", {{"error", r.error()},
                                                        {"client", cl.ID()},
                                                        {"listener", cl.Listener()},
                                                        {"packet", pk->topic_name}});
      continue;
    }
    hooks_.OnRetainPublished(cl, *pk);
  }
}

Status Server::ProcessUnsubscribe(Client& cl, Packet& pk) {
  Code whole = packets::SuccessCode;
  if (cl.inflight_.Has(pk.packet_id, Inflight::Space::kInbound)) whole = packets::PacketIDInUseCode;
  pk = hooks_.OnUnsubscribe(cl, std::move(pk));
  std::string codes;
  for (const auto& sub : pk.filters) {
    if (whole != packets::SuccessCode) {
      codes.push_back(static_cast<char>(whole.code));
      continue;
    }
    bool existed = false;
    topics_.UnsubscribeExisting(sub.filter, cl.ID(), &existed);
    if (existed) {
      info_.Subscriptions.fetch_sub(1);
      codes.push_back(0);
    } else {
      codes.push_back(static_cast<char>(packets::NoSubscriptionExistedCode.code));
    }
    cl.subscriptions_.Delete(sub.filter);
  }
  Packet ack;
  ack.fixed_header.type = packets::Unsuback;
  ack.packet_id = pk.packet_id;
  ack.reason_codes = codes;
  ack.properties.user = pk.properties.user;
  if (whole != packets::SuccessCode) ack.properties.reason_string = std::string(whole.reason);
  hooks_.OnUnsubscribed(cl, pk);
  return cl.WritePacket(std::move(ack));
}

void Server::UnsubscribeClient(Client& cl) {
  auto subs = cl.subscriptions_.GetAll();
  for (const auto& [filter, sub] : subs) cl.subscriptions_.Delete(filter);
  if (cl.IsTakenOver()) return;
  Packet pk;
  pk.fixed_header.type = packets::Unsubscribe;
  for (const auto& [filter, sub] : subs) {
    bool existed = false;
    topics_.UnsubscribeExisting(filter, cl.ID(), &existed);
    if (existed) info_.Subscriptions.fetch_sub(1);
    pk.filters.push_back(sub);
  }
  hooks_.OnUnsubscribed(cl, pk);
}

// ---- wills ----

void Server::SendLWT(Client& cl) {
  mqtt::Will taken = cl.TakeWill();
  if (taken.Flag == 0) return;
  const uint32_t delay = taken.WillDelayInterval;
  mqtt::Will will = hooks_.OnWill(cl, std::move(taken));
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.qos = will.Qos;
  pk.fixed_header.retain = will.Retain;
  pk.topic_name = will.TopicName;
  pk.payload = will.Payload;
  pk.properties.user = will.User;
  pk.origin = cl.ID();
  pk.created = NowUnix(*options_.Time);
  if (delay > 0) {
    pk.connect.will_properties.will_delay_interval = delay;
    pk.expiry = pk.created + delay;
    MutexLock l(will_mu_);
    will_delayed_[cl.ID()] = DelayedWill{cl.ID(), cl.shared_from_this(), std::move(pk)};
    return;
  }
  PublishWill(cl, std::move(pk));
}

void Server::PublishWill(Client& cl, Packet pk) {
  // A will is a publish of the connection that left it, judged as one when it goes out: the
  // access check first, then the hooks, which may take it over (the node stores it and delivers
  // what it stored) or refuse it. Either way the broker retains and forwards nothing.
  if (!cl.Inline() && !hooks_.OnACLCheck(cl, pk.topic_name, true)) return;
  if (hooks_.Handles(HookEvent::OnWillPublish)) {
    Result<Packet> judged = hooks_.OnWillPublish(cl, std::move(pk));
    if (!judged.ok()) return;
    pk = std::move(*judged);
  }
  if (pk.fixed_header.retain) RetainMessage(cl, pk);
  PublishToSubscribers(pk);
  hooks_.OnWillSent(cl, pk);
}

void Server::CancelDelayedWill(const std::string& id) {
  MutexLock l(will_mu_);
  will_delayed_.erase(id);
}

void Server::SendDelayedLWT(int64_t now) {
  std::vector<DelayedWill> due;
  {
    MutexLock l(will_mu_);
    for (auto it = will_delayed_.begin(); it != will_delayed_.end();) {
      if (now <= it->second.packet.expiry) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = will_delayed_.erase(it);
    }
  }
  // Judged as the publish of the connection that left it. Its own will is not touched: a
  // session that reconnected under the id meanwhile cancelled this one and keeps the will it
  // came with.
  for (DelayedWill& d : due) PublishWill(*d.client, std::move(d.packet));
}

// ---- housekeeping ----

void Server::PublishSysTopics() {
  int64_t now = NowUnix(*options_.Time);
  struct mallinfo2 mi = mallinfo2();
  info_.MemoryAlloc.store(static_cast<int64_t>(mi.uordblks + mi.hblkhd));
  int64_t threads = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++threads;
  }
  info_.Threads.store(std::max<int64_t>(threads, 1));
  info_.Time.store(now);
  info_.Uptime.store(now - info_.Started.load());
  info_.ClientsTotal.store(static_cast<int64_t>(clients_.Len()));
  info_.ClientsDisconnected.store(info_.ClientsTotal.load() - info_.ClientsConnected.load());
  system::Info snap = info_.Clone();
  const std::pair<const char*, std::string> topics[] = {
      {"/broker/version", snap.Version},
      {"/broker/started", std::to_string(snap.Started.load())},
      {"/broker/time", std::to_string(snap.Time.load())},
      {"/broker/uptime", std::to_string(snap.Uptime.load())},
      {"/broker/load/bytes/received", std::to_string(snap.BytesReceived.load())},
      {"/broker/load/bytes/sent", std::to_string(snap.BytesSent.load())},
      {"/broker/clients/connected", std::to_string(snap.ClientsConnected.load())},
      {"/broker/clients/disconnected", std::to_string(snap.ClientsDisconnected.load())},
      {"/broker/clients/maximum", std::to_string(snap.ClientsMaximum.load())},
      {"/broker/clients/total", std::to_string(snap.ClientsTotal.load())},
      {"/broker/messages/received", std::to_string(snap.MessagesReceived.load())},
      {"/broker/messages/sent", std::to_string(snap.MessagesSent.load())},
      {"/broker/messages/dropped", std::to_string(snap.MessagesDropped.load())},
      {"/broker/retained", std::to_string(snap.Retained.load())},
      {"/broker/messages/inflight", std::to_string(snap.Inflight.load())},
      {"/broker/subscriptions", std::to_string(snap.Subscriptions.load())},
      {"/broker/packets/received", std::to_string(snap.PacketsReceived.load())},
      {"/broker/packets/sent", std::to_string(snap.PacketsSent.load())},
      {"/broker/system/memory", std::to_string(snap.MemoryAlloc.load())},
      {"/broker/system/threads", std::to_string(snap.Threads.load())},
  };
  for (const auto& [suffix, value] : topics) {
    Packet pk;
    pk.fixed_header.type = packets::Publish;
    pk.fixed_header.retain = true;
    pk.created = now;
    pk.topic_name = std::string("$SYS") + suffix;
    pk.payload = value;
    topics_.RetainMessage(pk);
    PublishToSubscribers(pk);
  }
  hooks_.OnSysInfoTick(snap);
}

void Server::ClearExpiredClients(int64_t now) {
  for (auto& [id, cl] : clients_.GetAll()) {
    int64_t disconnected = cl->StopTime();
    if (disconnected == 0) continue;
    int64_t expire = options_.Capabilities->MaximumSessionExpiryInterval;
    if (cl->ProtocolVersion() == 5) {
      if (std::optional<uint32_t> own = cl->SessionExpiry()) expire = *own;
    }
    if (disconnected + expire < now) {
      if (cl->IsTakenOver() || clients_.Get(id) != cl) continue;
      hooks_.OnClientExpired(*cl);
      cl->ClearInflights();
      UnsubscribeClient(*cl);
      clients_.DeleteIf(cl);
    }
  }
}

void Server::ClearExpiredRetainedMessages(int64_t now) {
  for (const std::string& topic :
       topics_.ExpireRetained(now, options_.Capabilities->MaximumMessageExpiryInterval)) {
    hooks_.OnRetainedExpired(topic);
  }
}

void Server::ClearExpiredInflights(int64_t now) {
  int64_t max = options_.Capabilities->MaximumMessageExpiryInterval;
  const int64_t now_ms = SteadyMillis(*options_.Time);
  for (auto& [id, cl] : clients_.GetAll()) {
    cl->EndIdleWriter(now_ms, 1000);
    for (uint16_t pid : cl->ClearExpiredInflights(now, max)) {
      Packet bare;
      bare.packet_id = pid;
      hooks_.OnQosDropped(*cl, bare);
    }
  }
}

// ---- in-process client ----

Status Server::InjectPacket(Client& cl, Packet pk) {
  pk.protocol_version = cl.ProtocolVersion();
  const uint8_t type = pk.fixed_header.type;
  NERRA_RETURN_IF_ERROR(ProcessPacket(cl, pk));
  info_.PacketsReceived.fetch_add(1);
  if (type == packets::Publish) info_.MessagesReceived.fetch_add(1);
  return OkStatus();
}

Status Server::Publish(const std::string& topic, packets::Payload payload, bool retain,
                       uint8_t qos) {
  if (!inline_client_) {
    return Error::New("please set Options.InlineClient=true to use this feature");
  }
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.qos = qos;
  pk.fixed_header.retain = retain;
  pk.topic_name = topic;
  pk.payload = std::move(payload);
  pk.packet_id = qos;
  return InjectPacket(*inline_client_, std::move(pk));
}

Status Server::Subscribe(const std::string& filter, int64_t id, InlineSubFn handler) {
  if (!inline_client_) {
    return Error::New("please set Options.InlineClient=true to use this feature");
  }
  if (!handler) return packets::InlineHandlerInvalidCode.Err();
  if (!IsValidFilter(filter, false)) return packets::TopicFilterInvalidCode.Err();
  InlineSubscription isub;
  isub.sub.filter = filter;
  isub.sub.identifier = id;
  isub.handler = std::move(handler);
  Packet pk;
  pk.fixed_header.type = packets::Subscribe;
  pk.origin = inline_client_->ID();
  pk.filters.push_back(isub.sub);
  Packet answered = hooks_.OnSubscribe(*inline_client_, pk);
  topics_.InlineSubscribe(isub);
  hooks_.OnSubscribed(*inline_client_, answered, std::string(1, '\0'));
  for (const TopicsIndex::Message& r : topics_.Messages(filter)) {
    isub.handler(*inline_client_, isub.sub, *r);
  }
  return OkStatus();
}

Status Server::Unsubscribe(const std::string& filter, int64_t id) {
  if (!inline_client_) {
    return Error::New("please set Options.InlineClient=true to use this feature");
  }
  if (!IsValidFilter(filter, false)) return packets::TopicFilterInvalidCode.Err();
  Packet pk;
  pk.fixed_header.type = packets::Unsubscribe;
  pk.origin = inline_client_->ID();
  packets::Subscription sub;
  sub.filter = filter;
  sub.identifier = id;
  pk.filters.push_back(sub);
  pk = hooks_.OnUnsubscribe(*inline_client_, std::move(pk));
  topics_.InlineUnsubscribe(id, filter);
  hooks_.OnUnsubscribed(*inline_client_, pk);
  return OkStatus();
}

// ---- restore ----

Status Server::ReadStoreStatus() {
  if (hooks_.Provides({HookEvent::StoredClients})) {
    auto r = hooks_.StoredClients();
    if (!r.ok())
      return Error::Wrapping("failed to load clients; " + r.error().message(), r.error());
    for (const auto& rec : *r) {
      auto cl = NewClient(nullptr, rec.Listener, rec.ID, false);
      cl->props_.Username = rec.Username;
      cl->props_.Clean = rec.Clean;
      cl->props_.ProtocolVersion = rec.ProtocolVersion;
      auto& p = cl->MutableConnectProperties();
      p.session_expiry_interval = rec.Properties.SessionExpiryInterval;
      p.session_expiry_interval_flag = rec.Properties.SessionExpiryIntervalFlag;
      p.authentication_method = rec.Properties.AuthenticationMethod;
      p.authentication_data = rec.Properties.AuthenticationData;
      p.request_problem_info_flag = rec.Properties.RequestProblemInfoFlag;
      p.request_problem_info = rec.Properties.RequestProblemInfo;
      p.request_response_info = rec.Properties.RequestResponseInfo;
      p.receive_maximum = rec.Properties.ReceiveMaximum;
      p.topic_alias_maximum = rec.Properties.TopicAliasMaximum;
      p.user = rec.Properties.User;
      p.maximum_packet_size = rec.Properties.MaximumPacketSize;
      if (p.session_expiry_interval_flag) cl->SetSessionExpiry(p.session_expiry_interval);
      {
        MutexLock wl(cl->mu_);
        cl->will_ = std::make_unique<mqtt::Will>(
            mqtt::Will{rec.Will.Payload, rec.Will.User, rec.Will.TopicName, rec.Will.Flag,
                       rec.Will.WillDelayInterval, rec.Will.Qos, rec.Will.Retain});
      }
      cl->Stop(packets::ServerShuttingDownCode.Err());
      bool expire = (cl->ProtocolVersion() == 5 && p.session_expiry_interval == 0) ||
                    (cl->ProtocolVersion() < 5 && cl->Properties().Clean);
      hooks_.OnDisconnect(*cl, packets::ServerShuttingDownCode.Err(), expire);
      if (expire) {
        cl->ClearInflights();
        UnsubscribeClient(*cl);
      } else {
        clients_.Add(cl);
      }
    }
    log_.Debug("loaded clients from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredSubscriptions})) {
    auto r = hooks_.StoredSubscriptions();
    if (!r.ok()) return Error::Wrapping("load subscriptions; " + r.error().message(), r.error());
    for (const auto& rec : *r) {
      packets::Subscription sub;
      sub.filter = rec.Filter;
      sub.retain_handling = rec.RetainHandling;
      sub.qos = rec.Qos;
      sub.retain_as_published = rec.RetainAsPublished;
      sub.no_local = rec.NoLocal;
      sub.identifier = rec.Identifier;
      if (topics_.Subscribe(rec.Client, sub)) {
        if (auto cl = clients_.Get(rec.Client)) cl->subscriptions_.Add(sub.filter, sub);
      }
    }
    log_.Debug("loaded subscriptions from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredInflightMessages})) {
    auto r = hooks_.StoredInflightMessages();
    if (!r.ok()) return Error::Wrapping("load inflight; " + r.error().message(), r.error());
    for (const auto& rec : *r) {
      if (auto cl = clients_.Get(rec.Client)) cl->inflight_.Set(rec.ToPacket());
    }
    log_.Debug("loaded inflights from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredRetainedMessages})) {
    auto r = hooks_.StoredRetainedMessages();
    if (!r.ok()) return Error::Wrapping("load retained; " + r.error().message(), r.error());
    for (const auto& rec : *r) topics_.RetainMessage(rec.ToPacket());
    log_.Debug("loaded retained messages from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredSysInfo})) {
    auto r = hooks_.StoredSysInfo();
    if (!r.ok()) return Error::Wrapping("load server info; " + r.error().message(), r.error());
    const system::Info& in = r->Info;
    if (options_.Capabilities->Compatibilities.RestoreSysInfoOnRestart) {
      info_.BytesReceived.store(in.BytesReceived.load());
      info_.BytesSent.store(in.BytesSent.load());
      info_.ClientsMaximum.store(in.ClientsMaximum.load());
      info_.ClientsTotal.store(in.ClientsTotal.load());
      info_.ClientsDisconnected.store(in.ClientsDisconnected.load());
      info_.MessagesReceived.store(in.MessagesReceived.load());
      info_.MessagesSent.store(in.MessagesSent.load());
      info_.MessagesDropped.store(in.MessagesDropped.load());
      info_.PacketsReceived.store(in.PacketsReceived.load());
      info_.PacketsSent.store(in.PacketsSent.load());
      info_.InflightDropped.store(in.InflightDropped.load());
    }
    info_.Retained.store(in.Retained.load());
    info_.Inflight.store(in.Inflight.load());
    info_.Subscriptions.store(in.Subscriptions.load());
    log_.Debug("loaded $SYS info from store");
  }
  return OkStatus();
}

}  // namespace nerra::mqtt
