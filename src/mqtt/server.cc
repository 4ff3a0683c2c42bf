#include "mqtt/server.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <filesystem>

#include "mqtt/client_io.h"
#include "net/blocking.h"
#include "net/runtime.h"

namespace nerra::mqtt {

namespace asio = boost::asio;
using packets::Code;
using packets::Packet;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

void Options::EnsureDefaults() {
  if (!Capabilities) Capabilities = std::make_shared<mqtt::Capabilities>();
  Capabilities->maximumPacketID = 65535;
  if (Capabilities->MaximumInflight == 0) Capabilities->MaximumInflight = 8192;
  if (SysTopicResendInterval == 0) SysTopicResendInterval = 1;
  if (ClientNetWriteBufferSize == 0) ClientNetWriteBufferSize = 2048;
  if (ClientNetReadBufferSize == 0) ClientNetReadBufferSize = 2048;
  if (!Logger) Logger = log::Logger(log::NewTextHandler(log::Level::kInfo, 1));
  if (ConnectDeadline == 0) ConnectDeadline = 10;
  if (MaximumUnauthenticated == 0) MaximumUnauthenticated = 4096;
}

Server::Server(mqtt::Options options)
    : Options(std::move(options)), Log((Options.EnsureDefaults(), *Options.Logger)), hooks_(Log) {
  if (Options.IO != nullptr) {
    io_ = Options.IO;
  } else {
    runtime_ = std::make_unique<net::Runtime>();
    io_ = &runtime_->io();
  }
  Info.Started.store(NowUnix());
  if (Options.InlineClient) {
    inline_client_ = NewClient(nullptr, "local", "inline", true);
    Clients.Add(inline_client_);
  }
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    done_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (runtime_) {
    // Sessions and listeners hold timers and sockets of the I/O context: they go before it.
    runtime_->Stop();
    Clients.Clear();
    inline_client_.reset();
    Listeners.Clear();
    runtime_.reset();
  }
}

std::shared_ptr<Client> Server::NewClient(std::shared_ptr<listeners::Conn> conn,
                                          const std::string& listener, const std::string& id,
                                          bool inline_client) {
  ClientOps ops{&Options, &Info, &hooks_, &Log};
  auto cl = std::make_shared<Client>(std::move(conn), ops);
  cl->ID = id;
  cl->Net.Listener = listener;
  if (inline_client) {
    cl->Net.Inline = true;
    cl->State.Inflight->ResetReceiveQuota(2147483647);
  }
  return cl;
}

Status Server::AddHook(std::shared_ptr<Hook> hook, const std::any& config) {
  hook->SetOpts(Log.With({{"hook", hook->ID()}}), HookOptions{Options.Capabilities.get()});
  NERRA_RETURN_IF_ERROR(hooks_.Add(hook, config));
  Log.Info("added hook", {{"hook", hook->ID()}});
  return OkStatus();
}

Status Server::AddHooksFromConfig(const std::vector<HookLoadConfig>& hooks) {
  for (const auto& h : hooks) NERRA_RETURN_IF_ERROR(AddHook(h.hook, h.config));
  return OkStatus();
}

Status Server::AddListener(std::shared_ptr<listeners::Listener> l) {
  if (Listeners.Get(l->ID()).second) return Error::New("listener id already exists");
  NERRA_RETURN_IF_ERROR(l->Init(Log.With({{"listener", l->ID()}}), *io_));
  Listeners.Add(l);
  Log.Info("attached listener",
           {{"id", l->ID()}, {"protocol", l->Protocol()}, {"address", l->Address()}});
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
      l = listeners::NewHTTPStats(c, &Info);
    } else if (type == "healthcheck") {
      l = listeners::NewHTTPHealthCheck(c);
    } else {
      Log.Error("listener type unavailable by config", {{"listener", c.Type}});
      continue;
    }
    NERRA_RETURN_IF_ERROR(AddListener(l));
  }
  return OkStatus();
}

Status Server::Serve() {
  Log.Info("zolvo mqtt starting", {{"version", system::kVersion}});
  if (!Options.Listeners.empty()) NERRA_RETURN_IF_ERROR(AddListenersFromConfig(Options.Listeners));
  if (!Options.Hooks.empty()) NERRA_RETURN_IF_ERROR(AddHooksFromConfig(Options.Hooks));
  if (hooks_.Provides({HookEvent::StoredClients, HookEvent::StoredSubscriptions,
                       HookEvent::StoredInflightMessages, HookEvent::StoredRetainedMessages,
                       HookEvent::StoredSysInfo})) {
    NERRA_RETURN_IF_ERROR(ReadStoreStatus());
  }
  loop_ = std::thread([this] { EventLoop(); });
  Listeners.ServeAll([this](std::string id, std::shared_ptr<listeners::Conn> conn) {
    return EstablishConnection(std::move(id), std::move(conn));
  });
  PublishSysTopics();
  hooks_.OnStarted();
  Log.Info("zolvo mqtt server started");
  return OkStatus();
}

void Server::CloseListenerClients(const std::string& listener) {
  for (auto& [id, cl] : Clients.GetAll()) {
    if (cl->Net.Listener == listener) (void)DisconnectClient(*cl, packets::ServerShuttingDownCode);
  }
}

Status Server::Close() {
  closing_.store(true);
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    done_ = true;
  }
  loop_cv_.notify_all();
  Log.Info("gracefully stopping server");
  Listeners.CloseAll([this](const std::string& id) { CloseListenerClients(id); });
  if (loop_.joinable()) loop_.join();
  hooks_.OnStopped();
  hooks_.Stop();
  Log.Info("zolvo mqtt server stopped");
  return OkStatus();
}

void Server::EventLoop() {
  Log.Debug("system event loop started");
  using clock = std::chrono::steady_clock;
  auto next_sys = clock::now() + std::chrono::seconds(Options.SysTopicResendInterval);
  auto next_tick = clock::now() + std::chrono::seconds(1);
  std::unique_lock<std::mutex> l(loop_mu_);
  for (;;) {
    auto wake = std::min(next_sys, next_tick);
    loop_cv_.wait_until(l, wake, [this] { return done_; });
    if (done_) break;
    auto now = clock::now();
    l.unlock();
    if (now >= next_sys) {
      PublishSysTopics();
      next_sys += std::chrono::seconds(Options.SysTopicResendInterval);
      if (next_sys < now) next_sys = now + std::chrono::seconds(Options.SysTopicResendInterval);
    }
    if (now >= next_tick) {
      int64_t unix_now = NowUnix();
      ClearExpiredClients(unix_now);
      ClearExpiredInflights(unix_now);
      ClearExpiredRetainedMessages(unix_now);
      SendDelayedLWT(unix_now);
      next_tick += std::chrono::seconds(1);
      if (next_tick < now) next_tick = now + std::chrono::seconds(1);
    }
    l.lock();
  }
  Log.Debug("system event loop halted");
}

// ---- connections ----

// A reader's bytes, and what its packets left to do once it waits for more: the writers to
// wake and the statistics to add (once per socket read, not per packet).
struct ReadBuffer {
  explicit ReadBuffer(system::Info& i) : info(i) {}
  ~ReadBuffer() { Flush(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  void Flush() {
    received.AddReceived(info);
    wakes.Flush();
  }

  std::string data;
  size_t begin = 0;
  size_t end = 0;
  system::Info& info;
  system::Traffic received;
  WakeBatch wakes;
};

asio::awaitable<Status> Server::EstablishConnection(std::string listener,
                                                    std::shared_ptr<listeners::Conn> conn) {
  if (unauthenticated_.fetch_add(1) >= Options.MaximumUnauthenticated) {
    unauthenticated_.fetch_sub(1);
    conn->Close();
    co_return Error::New("too many connections awaiting authentication");
  }
  auto cl = NewClient(std::move(conn), listener, "", false);
  Status st = co_await AttachClient(cl, listener);
  co_return st;
}

asio::awaitable<Result<Packet>> Server::ReadPacket(Client& cl, ReadBuffer& rb) {
  Client::IO& io = *cl.io();
  for (;;) {
    std::string_view view(rb.data.data() + rb.begin, rb.end - rb.begin);
    size_t need;
    auto scan = packets::ScanFixedHeader(view);
    if (!scan.ok()) co_return std::move(scan).error();
    if (scan->has_value()) {
      const packets::HeaderScan& hs = **scan;
      uint32_t max = Options.Capabilities->MaximumPacketSize;
      if (max != 0 && static_cast<uint64_t>(hs.header.remaining) + 1 > max) {
        co_return packets::PacketTooLargeCode.Err();
      }
      size_t total = hs.size + static_cast<size_t>(hs.header.remaining);
      if (view.size() >= total) {
        rb.received.Count(total, false);  // a message once it decodes
        Packet pk;
        pk.fixed_header = hs.header;
        pk.protocol_version = cl.Properties.ProtocolVersion;
        if (pk.fixed_header.type < 1 || pk.fixed_header.type > 15) {
          co_return Errorf("invalid packet type; {}", pk.fixed_header.type);
        }
        Status st = pk.Decode(view.substr(hs.size, static_cast<size_t>(hs.header.remaining)));
        rb.begin += total;
        if (!st.ok()) co_return std::move(st).error();
        if (pk.fixed_header.type == packets::Publish) ++rb.received.messages;
        if (!hooks_.Handles(HookEvent::OnPacketRead)) co_return pk;
        co_return hooks_.OnPacketRead(cl, std::move(pk));
      }
      need = total;
    } else {
      need = view.size() + 1;
    }
    // Keep the unread bytes at the front and grow the buffer only as data arrives.
    if (rb.begin > 0) {
      std::memmove(rb.data.data(), rb.data.data() + rb.begin, rb.end - rb.begin);
      rb.end -= rb.begin;
      rb.begin = 0;
    }
    // Read in chunks of at least the read buffer size; a large packet's buffer grows by
    // doubling as its bytes arrive, never to a size the peer merely announced.
    const size_t chunk = static_cast<size_t>(Options.ClientNetReadBufferSize);
    if (rb.data.size() < std::max(need, chunk)) {
      size_t grow = std::max(rb.data.size() * 2, chunk);
      rb.data.resize(std::max(chunk, std::min(need, grow)));
    } else if (rb.data.size() > (1u << 20) && need < rb.data.size() / 4) {
      rb.data.resize(std::max<size_t>(need, Options.ClientNetReadBufferSize));
      rb.data.shrink_to_fit();
    }
    rb.Flush();
    boost::system::error_code ec;
    size_t n = co_await io.conn->ReadSome(rb.data.data() + rb.end, rb.data.size() - rb.end, ec);
    if (ec) co_return Error::New(ec == asio::error::eof ? "EOF" : ec.message());
    rb.end += n;
  }
}

asio::awaitable<Status> Server::AttachClient(std::shared_ptr<Client> cl, std::string listener) {
  Listeners.ClientsWg.Add(1);
  struct Done {
    Server* s;
    ~Done() { s->Listeners.ClientsWg.Done(); }
  } done{this};
  Status st = co_await RunClient(cl, std::move(listener));
  // What the session queued last (a refusing CONNACK, a DISCONNECT) reaches the peer before the
  // connection closes; a peer that does not read loses it after one second.
  cl->Stop();
  Client::IO& io = *cl->io();
  while (io.writer_running) {
    boost::system::error_code ec;
    io.drain.expires_at(std::chrono::steady_clock::time_point::max());
    co_await io.drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return st;
}

asio::awaitable<Status> Server::RunClient(std::shared_ptr<Client> cl, std::string listener) {
  bool counted_unauth = true;
  auto release_unauth = [&] {
    if (counted_unauth) {
      counted_unauth = false;
      unauthenticated_.fetch_sub(1);
    }
  };
  Client::IO& io = *cl->io();
  io.writer_running = true;
  asio::co_spawn(io.ex, WriteLoop(cl), asio::detached);
  io.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Options.ConnectDeadline);
  asio::co_spawn(io.ex, Watchdog(cl), asio::detached);

  ReadBuffer rb(Info);
  auto end = [&](Status st) -> Status {
    release_unauth();
    cl->Stop(st.ok() ? std::nullopt : std::optional<Error>(st.error()));
    return st;
  };

  auto first = co_await ReadPacket(*cl, rb);
  if (!first.ok()) co_return end(Wrap(std::move(first).error(), "read connection"));
  Packet pk = std::move(*first);
  if (pk.fixed_header.type != packets::Connect) {
    co_return end(Wrap(packets::ViolationFirstPacketNotConnectCode.Err(), "read connection"));
  }
  cl->ParseConnect(listener, pk);

  if (Info.ClientsConnected.load() >= Options.Capabilities->MaximumClients) {
    (void)SendConnack(*cl,
                      cl->Properties.ProtocolVersion < 5 ? packets::ServerUnavailableCode
                                                         : packets::ServerBusyCode,
                      false, std::nullopt);
    co_return end(Error::New("server busy"));
  }
  Code code = ValidateConnect(*cl, pk);
  if (code != packets::SuccessCode) {
    Status ws = SendConnack(*cl, code, false, std::nullopt);
    if (!ws.ok()) co_return end(Wrap(std::move(ws).error(), "invalid connection send ack"));
    co_return end(code.Err());
  }
  Status st = hooks_.OnConnect(*cl, pk);
  if (!st.ok()) co_return end(st);

  auto keepalive_deadline = [&] {
    uint16_t k = cl->State.Keepalive;
    io.deadline = k == 0 ? std::chrono::steady_clock::time_point::max()
                         : std::chrono::steady_clock::now() + std::chrono::seconds(k + k / 2);
  };
  keepalive_deadline();

  if (!hooks_.OnConnectAuthenticate(*cl, pk)) {
    Status ws = SendConnack(*cl, packets::BadUsernameOrPasswordCode, false, std::nullopt);
    if (!ws.ok()) co_return end(Wrap(std::move(ws).error(), "invalid connection send ack"));
    co_return end(packets::BadUsernameOrPasswordCode.Err());
  }
  release_unauth();
  Info.ClientsConnected.fetch_add(1);
  struct Connected {
    Server* s;
    ~Connected() { s->Info.ClientsConnected.fetch_sub(1); }
  } connected{this};

  hooks_.OnSessionEstablish(*cl, pk);
  bool session_present = InheritClientSession(pk, cl);
  Clients.Add(cl);
  Status ack = SendConnack(*cl, packets::SuccessCode, session_present, std::nullopt);
  if (!ack.ok()) co_return end(Wrap(std::move(ack).error(), "ack connection packet"));
  if (closing_.load()) {
    // Registered while the broker closed: the close may have missed this session.
    (void)DisconnectClient(*cl, packets::ServerShuttingDownCode);
  }
  will_delayed_.Delete(cl->ID);
  if (session_present) {
    Status rs = cl->ResendInflightMessages(true);
    if (!rs.ok()) co_return end(Wrap(std::move(rs).error(), "resend inflight"));
  }
  hooks_.OnSessionEstablished(*cl, pk);

  // The read loop: one packet at a time; answers are queued for the writer, and a reader whose
  // answers the peer does not take waits for them to drain (back-pressure).
  Status loop_err;
  for (;;) {
    if (cl->Closed()) break;
    keepalive_deadline();
    auto next = co_await ReadPacket(*cl, rb);
    if (!next.ok()) {
      if (cl->Closed()) break;  // stopped between packets (DISCONNECT, take-over, kick)
      loop_err = std::move(next).error();
      break;
    }
    Status r;
    if (Options.ProcessOnBlockingPool) {
      rb.Flush();
      r = co_await net::Blocking(
          [this, &cl, &next]() -> Status { return ReceivePacket(*cl, *next); });
    } else {
      WakeBatch::Scope batch(rb.wakes);
      r = ReceivePacket(*cl, *next);
    }
    if (!r.ok()) {
      loop_err = r;
      break;
    }
    if (cl->PendingBytes() > (1u << 20)) rb.Flush();
    while (cl->PendingBytes() > (1u << 20) && !cl->Closed()) {
      boost::system::error_code ec;
      io.drain.expires_at(std::chrono::steady_clock::time_point::max());
      co_await io.drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  rb.Flush();
  if (!loop_err.ok()) {
    SendLWT(*cl);
    cl->Stop(loop_err.error());
  } else {
    cl->Properties.Will = Will{};
  }
  if (Log.Enabled(log::Level::kDebug)) {
    Log.Debug("client disconnected",
              {{"error", loop_err.ok() ? std::string() : loop_err.error().message()},
               {"client", cl->ID},
               {"remote", cl->Net.Remote},
               {"listener", listener}});
  }
  bool expire = cl->Properties.ProtocolVersion == 5
                    ? cl->Properties.Props.session_expiry_interval == 0
                    : cl->Properties.Clean;
  hooks_.OnDisconnect(*cl, loop_err, expire);
  if (expire && !cl->IsTakenOver()) {
    cl->ClearInflights();
    UnsubscribeClient(*cl);
    Clients.DeleteIf(cl);
  }
  cl->Stop();
  co_return loop_err;
}

Code Server::ValidateConnect(Client& cl, const Packet& pk) {
  Code code = pk.ConnectValidate();
  if (code != packets::SuccessCode) return code;
  const Capabilities& caps = *Options.Capabilities;
  if (cl.Properties.ProtocolVersion < 5 && !pk.connect.clean &&
      pk.connect.client_identifier.empty()) {
    // Version 3 has no "unspecified error": this becomes "identifier rejected" (2).
    return packets::ClientIdentifierNotValidCode;
  }
  if (cl.Properties.ProtocolVersion < caps.MinimumProtocolVersion) {
    return packets::UnsupportedProtocolVersionCode;
  }
  if (cl.Properties.Will.Flag && cl.Properties.Will.Qos > caps.MaximumQos) {
    return packets::QosNotSupportedCode;
  }
  if (cl.Properties.Will.Flag && cl.Properties.Will.Retain && caps.RetainAvailable == 0) {
    return packets::RetainNotSupportedCode;
  }
  return packets::SuccessCode;
}

bool Server::InheritClientSession(const Packet& pk, const std::shared_ptr<Client>& cl) {
  auto existing = Clients.Get(cl->ID);
  if (!existing) {
    int64_t connected = Info.ClientsConnected.load();
    if (connected > Info.ClientsMaximum.load()) Info.ClientsMaximum.fetch_add(1);
    return false;
  }
  (void)DisconnectClient(*existing, packets::SessionTakeoverCode);
  if (pk.connect.clean ||
      (existing->Properties.ProtocolVersion < 5 && existing->Properties.Clean)) {
    UnsubscribeClient(*existing);
    existing->ClearInflights();
    existing->State.isTakenOver.store(true);
    return false;
  }
  existing->State.isTakenOver.store(true);
  if (existing->State.Inflight->Len() > 0) {
    auto copy = existing->State.Inflight->Clone();
    const Capabilities& caps = *Options.Capabilities;
    if (copy->MaximumReceiveQuota() == 0 && caps.ReceiveMaximum != 0) {
      copy->ResetReceiveQuota(caps.ReceiveMaximum);
      copy->ResetSendQuota(cl->Properties.Props.receive_maximum);
    }
    cl->State.Inflight = std::move(copy);
  }
  for (auto& [filter, sub] : existing->State.Subscriptions.GetAll()) {
    if (Topics.Subscribe(cl->ID, sub)) Info.Subscriptions.fetch_add(1);
    cl->State.Subscriptions.Add(filter, sub);
  }
  UnsubscribeClient(*existing);
  existing->ClearInflights();
  Log.Debug(
      "session taken over",
      {{"client", cl->ID}, {"old_remote", existing->Net.Remote}, {"new_remote", cl->Net.Remote}});
  return true;
}

Status Server::SendConnack(Client& cl, const Code& code, bool session_present,
                           std::optional<packets::Properties> props) {
  packets::Properties p = props ? std::move(*props) : packets::Properties{};
  const Capabilities& caps = *Options.Capabilities;
  p.receive_maximum = caps.ReceiveMaximum;
  Packet ack;
  ack.fixed_header.type = packets::Connack;
  Code c = code;
  if (!code.Failed()) {
    if (caps.MaximumQos < 2) {
      p.maximum_qos = caps.MaximumQos;
      p.maximum_qos_flag = true;
    }
    if (!cl.Properties.Props.assigned_client_id.empty()) {
      p.assigned_client_id = cl.Properties.Props.assigned_client_id;
    }
    if (cl.Properties.Props.session_expiry_interval > caps.MaximumSessionExpiryInterval) {
      p.session_expiry_interval = caps.MaximumSessionExpiryInterval;
      p.session_expiry_interval_flag = true;
      cl.Properties.Props.session_expiry_interval = caps.MaximumSessionExpiryInterval;
    }
    ack.session_present = session_present;
  } else {
    if (cl.Properties.ProtocolVersion < 5) c = packets::V3ConnackCode(code);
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
  const Code* code = packets::AsCode(st.error());
  if (code != nullptr && code->Failed() && cl.Properties.ProtocolVersion == 5) {
    (void)DisconnectClient(cl, *code);
  }
  Log.Warn("error processing packet", {{"error", st.error()},
                                       {"client", cl.ID},
                                       {"listener", cl.Net.Listener},
                                       {"pk", std::string(packets::PacketName(type))}});
  return st;
}

Status Server::DisconnectClient(Client& cl, const Code& code) {
  Packet pk;
  pk.fixed_header.type = packets::Disconnect;
  pk.reason_code = code.code;
  if (code.Failed()) pk.properties.reason_string = std::string(code.reason);
  Status ws = cl.WritePacket(std::move(pk));
  if (Options.Capabilities->Compatibilities.PassiveClientDisconnect) return ws;
  cl.Stop(code.Err());
  if (code.Failed()) return code.Err();
  return ws;
}

// ---- packets ----

int64_t Server::ExpiryFor(int64_t created, uint32_t own) const {
  int64_t max = Options.Capabilities->MaximumMessageExpiryInterval;
  int64_t interval = own;
  if (max > 0 && (own == 0 || static_cast<int64_t>(own) >= max)) interval = max;
  return interval > 0 ? created + interval : 0;
}

Status Server::ProcessPacket(Client& cl, Packet& pk) {
  Status st;
  switch (pk.fixed_header.type) {
    case packets::Connect:
      SendLWT(cl);
      st = packets::ViolationSecondConnectCode.Err();
      break;
    case packets::Publish: {
      Code c = pk.PublishValidate(Options.Capabilities->TopicAliasMaximum);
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
  Inflight& inf = *cl.State.Inflight;
  if (inf.Len() > 0 && inf.SendQuota() > 0) {
    if (auto held = inf.NextImmediate()) {
      Packet next = *held;
      next.expiry = 0;
      inf.Set(next);
      (void)cl.WritePacket(next);
      inf.DecreaseSendQuota();
    }
  }
  return OkStatus();
}

Packet Server::BuildAck(uint16_t id, uint8_t type, uint8_t qos, const packets::Properties& props,
                        const Code& code) {
  Packet pk;
  if (!Options.Capabilities->Compatibilities.NoInheritedPropertiesOnAck) {
    pk.properties.user = props.user;
    pk.properties.reason_string = props.reason_string;
  }
  if (code.Failed()) pk.properties.reason_string = std::string(code.reason);
  pk.fixed_header.type = type;
  pk.fixed_header.qos = qos;
  pk.packet_id = id;
  pk.reason_code = code.code;
  pk.created = NowUnix();
  pk.expiry = pk.created + Options.Capabilities->MaximumMessageExpiryInterval;
  return pk;
}

Status Server::ProcessPublish(Client& cl, Packet& pk) {
  const bool network = !cl.Net.Inline;
  const Capabilities& caps = *Options.Capabilities;
  if (network && !IsValidFilter(pk.topic_name, true)) return OkStatus();
  Inflight& inf = *cl.State.Inflight;
  if (inf.ReceiveQuota() == 0) return DisconnectClient(cl, packets::ReceiveMaximumExceededCode);
  if (network && !hooks_.OnACLCheck(cl, pk.topic_name, true)) {
    if (pk.fixed_header.qos == 0) return OkStatus();
    if (cl.Properties.ProtocolVersion == 5) {
      uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
      return cl.WritePacket(
          BuildAck(pk.packet_id, type, 0, pk.properties, packets::NotAuthorizedCode));
    }
    return DisconnectClient(cl, packets::NotAuthorizedCode);
  }
  pk.origin = cl.ID;
  pk.created = NowUnix();
  pk.expiry = ExpiryFor(pk.created, pk.properties.message_expiry_interval);
  if (network && pk.fixed_header.qos > 0 && inf.Has(pk.packet_id, Inflight::Space::kInbound)) {
    if (inf.HasType(pk.packet_id, packets::Pubrec, Inflight::Space::kInbound)) {
      return cl.WritePacket(
          BuildAck(pk.packet_id, packets::Pubrec, 0, pk.properties, packets::PacketIDInUseCode));
    }
    if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) Info.Inflight.fetch_sub(1);
  }
  if (pk.properties.topic_alias_flag && pk.properties.topic_alias > 0) {
    pk.topic_name = cl.State.InboundAliases->Set(pk.properties.topic_alias, pk.topic_name);
  }
  if (pk.fixed_header.qos > caps.MaximumQos) pk.fixed_header.qos = caps.MaximumQos;

  Status herr;
  if (hooks_.Handles(HookEvent::OnPublish)) {
    auto [hooked, err] = hooks_.OnPublish(cl, pk);
    herr = std::move(err);
    if (herr.ok()) pk = std::move(hooked);
  }
  if (!herr.ok()) {
    if (packets::IsCode(herr, packets::RejectPacketCode)) return OkStatus();
    if (packets::IsCode(herr, packets::IgnorePacketCode)) {
      pk.ignore = true;
    } else if (const Code* c = packets::AsCode(herr);
               c != nullptr && cl.Properties.ProtocolVersion == 5 && pk.fixed_header.qos > 0) {
      uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
      return cl.WritePacket(BuildAck(pk.packet_id, type, 0, pk.properties, *c));
    }
  }

  if (pk.fixed_header.retain) RetainMessage(cl, pk);
  if (pk.fixed_header.qos == 0 || !network) {
    PublishToSubscribers(pk);
    hooks_.OnPublished(cl, pk);
    return OkStatus();
  }
  inf.DecreaseReceiveQuota();
  uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
  Packet ack = BuildAck(pk.packet_id, type, 0, pk.properties, packets::SuccessCode);
  if (inf.Set(ack)) {
    Info.Inflight.fetch_add(1);
    hooks_.OnQosPublish(cl, ack, ack.created, 0);
  }
  NERRA_RETURN_IF_ERROR(cl.WritePacket(ack));
  if (pk.fixed_header.qos == 1) {
    if (inf.DeleteEntry(ack)) Info.Inflight.fetch_sub(1);
    inf.IncreaseReceiveQuota();
    hooks_.OnQosComplete(cl, ack);
  }
  PublishToSubscribers(pk);
  hooks_.OnPublished(cl, pk);
  return OkStatus();
}

void Server::RetainMessage(Client& cl, const Packet& pk) {
  if (Options.Capabilities->RetainAvailable == 0 || pk.ignore) return;
  int64_t r = Topics.RetainMessage(pk.Copy(false));
  hooks_.OnRetainMessage(cl, pk, r);
  Info.Retained.store(static_cast<int64_t>(Topics.Retained.Len()));
}

void Server::PublishToSubscribers(const Packet& in) {
  if (in.ignore) return;
  std::optional<Packet> stamped;
  if (in.created == 0 || in.expiry == 0) {
    stamped = in;
    if (stamped->created == 0) stamped->created = NowUnix();
    if (stamped->expiry == 0) {
      stamped->expiry = ExpiryFor(stamped->created, stamped->properties.message_expiry_interval);
    }
  }
  const Packet& pk = stamped ? *stamped : in;
  mqtt::Subscribers subs = Topics.Subscribers(pk.topic_name);
  if (!subs.Shared.empty()) {
    subs = hooks_.OnSelectSubscribers(std::move(subs), pk);
    if (subs.SharedSelected.empty()) subs.SelectShared();
    subs.MergeSharedSelected();
  }
  if (!subs.InlineSubscriptions.empty() && inline_client_) {
    for (const auto& [id, isub] : subs.InlineSubscriptions) {
      if (isub.handler) isub.handler(*inline_client_, isub.sub, pk);
    }
  }
  for (const auto& [id, sub] : subs.Subscriptions) {
    auto cl = Clients.Get(id);
    if (!cl) continue;
    Status r = PublishToClient(*cl, sub, pk);
    if (!r.ok() && Log.Enabled(log::Level::kDebug)) {
      Log.Debug("failed publishing packet",
                {{"error", r.error()}, {"client", id}, {"packet", pk.topic_name}});
    }
  }
}

Status Server::PublishToClient(Client& cl, const packets::Subscription& sub, const Packet& pk) {
  if (sub.no_local && pk.origin == cl.ID) return OkStatus();
  const Capabilities& caps = *Options.Capabilities;
  Packet out = pk.Copy(false);
  out.created = pk.created;
  out.expiry = pk.expiry;
  if (!hooks_.OnACLCheck(cl, pk.topic_name, false)) return packets::NotAuthorizedCode.Err();
  if (!sub.fwd_retained_flag && !(cl.Properties.ProtocolVersion == 5 && sub.retain_as_published)) {
    out.fixed_header.retain = false;
  }
  if (sub.identifiers && !sub.identifiers->empty()) {
    std::vector<int64_t> ids;
    for (const auto& [f, id] : *sub.identifiers) {
      if (id > 0) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    out.properties.subscription_identifier = std::move(ids);
  } else if (sub.identifier > 0) {
    out.properties.subscription_identifier = {sub.identifier};
  }
  out.fixed_header.qos = std::min({out.fixed_header.qos, sub.qos, caps.MaximumQos});
  Inflight& inf = *cl.State.Inflight;
  if (out.fixed_header.qos > 0) {
    if (inf.Len() >= caps.MaximumInflight) {
      Info.InflightDropped.fetch_add(1);
      if (int64_t dropped = cl.CountQuotaDrop(); dropped > 0) {
        Log.Warn("client store quota reached",
                 {{"client", cl.ID}, {"listener", cl.Net.Listener}, {"dropped", dropped}});
      }
      return packets::QuotaExceededCode.Err();
    }
    auto id = cl.NextPacketID();
    if (!id.ok()) {
      hooks_.OnPacketIDExhausted(cl, pk);
      Info.InflightDropped.fetch_add(1);
      Log.Warn("packet ids exhausted",
               {{"error", id.error()}, {"client", cl.ID}, {"listener", cl.Net.Listener}});
      return packets::QuotaExceededCode.Err();
    }
    out.packet_id = *id;
    int32_t quota = inf.SendQuota();
    if (inf.Set(out)) {
      Info.Inflight.fetch_add(1);
      hooks_.OnQosPublish(cl, out, out.created, 0);
      inf.DecreaseSendQuota();
    }
    if (quota == 0 && inf.MaximumSendQuota() > 0) {
      out.expiry = -1;
      inf.Set(out);
      return OkStatus();
    }
  }
  if (!cl.Net.Conn || cl.Closed()) return packets::DisconnectedCode.Err();
  const uint8_t qos = out.fixed_header.qos;
  const uint16_t packet_id = out.packet_id;
  if (!cl.Deliver(std::move(out))) {
    Info.MessagesDropped.fetch_add(1);
    hooks_.OnPublishDropped(cl, pk);
    if (qos > 0) {
      if (inf.Delete(packet_id)) Info.Inflight.fetch_sub(1);
      inf.IncreaseSendQuota();
    }
    return packets::TooManyPendingWritesCode.Err();
  }
  return OkStatus();
}

Status Server::ProcessPuback(Client& cl, const Packet& pk) {
  Inflight& inf = *cl.State.Inflight;
  if (inf.Delete(pk.packet_id)) {
    inf.IncreaseSendQuota();
    Info.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessPubrec(Client& cl, const Packet& pk) {
  Inflight& inf = *cl.State.Inflight;
  if (!inf.Has(pk.packet_id)) {
    Packet rel =
        BuildAck(pk.packet_id, packets::Pubrel, 1, pk.properties, packets::PacketIDNotFoundCode);
    return cl.WritePacket(std::move(rel));
  }
  if (pk.reason_code >= 0x80 || !pk.ReasonCodeValid()) {
    if (inf.Delete(pk.packet_id)) Info.Inflight.fetch_sub(1);
    hooks_.OnQosDropped(cl, pk);
    return OkStatus();
  }
  Packet rel = BuildAck(pk.packet_id, packets::Pubrel, 1, pk.properties, packets::SuccessCode);
  inf.DecreaseReceiveQuota();
  inf.Set(rel);
  return cl.WritePacket(std::move(rel));
}

Status Server::ProcessPubrel(Client& cl, const Packet& pk) {
  Inflight& inf = *cl.State.Inflight;
  if (!inf.Has(pk.packet_id, Inflight::Space::kInbound)) {
    return cl.WritePacket(
        BuildAck(pk.packet_id, packets::Pubcomp, 0, pk.properties, packets::PacketIDNotFoundCode));
  }
  if (pk.reason_code >= 0x80 || !pk.ReasonCodeValid()) {
    if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) Info.Inflight.fetch_sub(1);
    hooks_.OnQosDropped(cl, pk);
    return OkStatus();
  }
  Packet comp = BuildAck(pk.packet_id, packets::Pubcomp, 0, pk.properties, packets::SuccessCode);
  inf.Set(comp);
  NERRA_RETURN_IF_ERROR(cl.WritePacket(comp));
  inf.IncreaseReceiveQuota();
  inf.IncreaseSendQuota();
  if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) {
    Info.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessPubcomp(Client& cl, const Packet& pk) {
  Inflight& inf = *cl.State.Inflight;
  inf.IncreaseReceiveQuota();
  inf.IncreaseSendQuota();
  if (inf.Delete(pk.packet_id)) {
    Info.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessDisconnect(Client& cl, const Packet& pk) {
  if (pk.properties.session_expiry_interval_flag) {
    if (pk.properties.session_expiry_interval > 0 &&
        cl.Properties.Props.session_expiry_interval == 0) {
      return packets::ViolationNonZeroExpiryCode.Err();
    }
    cl.Properties.Props.session_expiry_interval = pk.properties.session_expiry_interval;
    cl.Properties.Props.session_expiry_interval_flag = true;
  }
  if (pk.reason_code == packets::DisconnectWithWillCode.code) {
    return packets::DisconnectWithWillCode.Err();
  }
  will_delayed_.Delete(cl.ID);
  cl.Stop(packets::DisconnectedCode.Err());
  return OkStatus();
}

Status Server::ProcessSubscribe(Client& cl, Packet& pk) {
  pk = hooks_.OnSubscribe(cl, std::move(pk));
  const Capabilities& caps = *Options.Capabilities;
  Code whole = packets::SuccessCode;
  if (cl.State.Inflight->Has(pk.packet_id, Inflight::Space::kInbound))
    whole = packets::PacketIDInUseCode;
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
      bool is_new = Topics.Subscribe(cl.ID, sub);
      if (is_new) Info.Subscriptions.fetch_add(1);
      existed[i] = !is_new;
      cl.State.Subscriptions.Add(sub.filter, sub);
      code = std::min(sub.qos, caps.MaximumQos);
    }
    if (cl.Properties.ProtocolVersion < 5 && code > 0x02) code = 0x80;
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
  for (const Packet& pk : Topics.Messages(sub.filter)) {
    Status r = PublishToClient(cl, fwd, pk);
    if (!r.ok()) {
      Log.Debug("failed to publish retained message", {{"error", r.error()},
                                                       {"client", cl.ID},
                                                       {"listener", cl.Net.Listener},
                                                       {"packet", pk.topic_name}});
      continue;
    }
    hooks_.OnRetainPublished(cl, pk);
  }
}

Status Server::ProcessUnsubscribe(Client& cl, Packet& pk) {
  Code whole = packets::SuccessCode;
  if (cl.State.Inflight->Has(pk.packet_id, Inflight::Space::kInbound))
    whole = packets::PacketIDInUseCode;
  pk = hooks_.OnUnsubscribe(cl, std::move(pk));
  std::string codes;
  for (const auto& sub : pk.filters) {
    if (whole != packets::SuccessCode) {
      codes.push_back(static_cast<char>(whole.code));
      continue;
    }
    bool existed = false;
    Topics.UnsubscribeExisting(sub.filter, cl.ID, &existed);
    if (existed) {
      Info.Subscriptions.fetch_sub(1);
      codes.push_back(0);
    } else {
      codes.push_back(static_cast<char>(packets::NoSubscriptionExistedCode.code));
    }
    cl.State.Subscriptions.Delete(sub.filter);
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
  auto subs = cl.State.Subscriptions.GetAll();
  for (const auto& [filter, sub] : subs) cl.State.Subscriptions.Delete(filter);
  if (cl.IsTakenOver()) return;
  Packet pk;
  pk.fixed_header.type = packets::Unsubscribe;
  for (const auto& [filter, sub] : subs) {
    bool existed = false;
    Topics.UnsubscribeExisting(filter, cl.ID, &existed);
    if (existed) Info.Subscriptions.fetch_sub(1);
    pk.filters.push_back(sub);
  }
  hooks_.OnUnsubscribed(cl, pk);
}

void Server::SendLWT(Client& cl) {
  if (cl.Properties.Will.Flag == 0) return;
  Will will = hooks_.OnWill(cl, cl.Properties.Will);
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.qos = will.Qos;
  pk.fixed_header.retain = will.Retain;
  pk.topic_name = will.TopicName;
  pk.payload = will.Payload;
  pk.properties.user = will.User;
  pk.origin = cl.ID;
  pk.created = NowUnix();
  if (cl.Properties.Will.WillDelayInterval > 0) {
    pk.connect.will_properties.will_delay_interval = cl.Properties.Will.WillDelayInterval;
    pk.expiry = pk.created + cl.Properties.Will.WillDelayInterval;
    will_delayed_.Add(cl.ID, pk);
    return;
  }
  if (pk.fixed_header.retain) RetainMessage(cl, pk);
  PublishToSubscribers(pk);
  cl.Properties.Will.Flag = 0;
  hooks_.OnWillSent(cl, pk);
}

void Server::SendDelayedLWT(int64_t now) {
  for (auto& [id, pk] : will_delayed_.GetAll()) {
    if (now <= pk.expiry) continue;
    PublishToSubscribers(pk);
    if (auto cl = Clients.Get(id)) {
      if (pk.fixed_header.retain) RetainMessage(*cl, pk);
      cl->Properties.Will = Will{};
      hooks_.OnWillSent(*cl, pk);
    }
    will_delayed_.Delete(id);
  }
}

// ---- housekeeping ----

void Server::PublishSysTopics() {
  int64_t now = NowUnix();
  struct mallinfo2 mi = mallinfo2();
  Info.MemoryAlloc.store(static_cast<int64_t>(mi.uordblks + mi.hblkhd));
  int64_t threads = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++threads;
  }
  Info.Threads.store(std::max<int64_t>(threads, 1));
  Info.Time.store(now);
  Info.Uptime.store(now - Info.Started.load());
  Info.ClientsTotal.store(static_cast<int64_t>(Clients.Len()));
  Info.ClientsDisconnected.store(Info.ClientsTotal.load() - Info.ClientsConnected.load());
  system::Info snap = Info.Clone();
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
    Topics.RetainMessage(pk.Copy(false));
    PublishToSubscribers(std::move(pk));
  }
  hooks_.OnSysInfoTick(snap);
}

void Server::ClearExpiredClients(int64_t now) {
  for (auto& [id, cl] : Clients.GetAll()) {
    int64_t disconnected = cl->StopTime();
    if (disconnected == 0) continue;
    int64_t expire = Options.Capabilities->MaximumSessionExpiryInterval;
    if (cl->Properties.ProtocolVersion == 5 && cl->Properties.Props.session_expiry_interval_flag) {
      expire = cl->Properties.Props.session_expiry_interval;
    }
    if (disconnected + expire < now) {
      if (cl->IsTakenOver() || Clients.Get(id) != cl) continue;
      hooks_.OnClientExpired(*cl);
      cl->ClearInflights();
      UnsubscribeClient(*cl);
      Clients.DeleteIf(cl);
    }
  }
}

void Server::ClearExpiredRetainedMessages(int64_t now) {
  int64_t max = Options.Capabilities->MaximumMessageExpiryInterval;
  for (auto& [topic, pk] : Topics.Retained.GetAll()) {
    bool expired = pk.protocol_version == 5 && pk.expiry > 0 && pk.expiry < now;
    bool past_max = max > 0 && now - pk.created > max;
    if (expired || past_max) {
      Topics.Retained.Delete(topic);
      hooks_.OnRetainedExpired(topic);
    }
  }
}

void Server::ClearExpiredInflights(int64_t now) {
  int64_t max = Options.Capabilities->MaximumMessageExpiryInterval;
  for (auto& [id, cl] : Clients.GetAll()) {
    for (uint16_t pid : cl->ClearExpiredInflights(now, max)) {
      Packet bare;
      bare.packet_id = pid;
      hooks_.OnQosDropped(*cl, bare);
    }
  }
}

// ---- in-process client ----

Status Server::InjectPacket(Client& cl, Packet pk) {
  pk.protocol_version = cl.Properties.ProtocolVersion;
  const uint8_t type = pk.fixed_header.type;
  NERRA_RETURN_IF_ERROR(ProcessPacket(cl, pk));
  Info.PacketsReceived.fetch_add(1);
  if (type == packets::Publish) Info.MessagesReceived.fetch_add(1);
  return OkStatus();
}

Status Server::Publish(const std::string& topic, std::string payload, bool retain, uint8_t qos) {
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
  pk.origin = inline_client_->ID;
  pk.filters.push_back(isub.sub);
  Packet answered = hooks_.OnSubscribe(*inline_client_, pk);
  Topics.InlineSubscribe(isub);
  hooks_.OnSubscribed(*inline_client_, answered, std::string(1, '\0'));
  for (const Packet& r : Topics.Messages(filter)) isub.handler(*inline_client_, isub.sub, r);
  return OkStatus();
}

Status Server::Unsubscribe(const std::string& filter, int64_t id) {
  if (!inline_client_) {
    return Error::New("please set Options.InlineClient=true to use this feature");
  }
  if (!IsValidFilter(filter, false)) return packets::TopicFilterInvalidCode.Err();
  Packet pk;
  pk.fixed_header.type = packets::Unsubscribe;
  pk.origin = inline_client_->ID;
  packets::Subscription sub;
  sub.filter = filter;
  sub.identifier = id;
  pk.filters.push_back(sub);
  pk = hooks_.OnUnsubscribe(*inline_client_, std::move(pk));
  Topics.InlineUnsubscribe(id, filter);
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
      cl->Properties.Username = rec.Username;
      cl->Properties.Clean = rec.Clean;
      cl->Properties.ProtocolVersion = rec.ProtocolVersion;
      auto& p = cl->Properties.Props;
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
      cl->Properties.Will =
          Will{rec.Will.Payload,           rec.Will.User, rec.Will.TopicName, rec.Will.Flag,
               rec.Will.WillDelayInterval, rec.Will.Qos,  rec.Will.Retain};
      cl->Stop(packets::ServerShuttingDownCode.Err());
      bool expire = (cl->Properties.ProtocolVersion == 5 && p.session_expiry_interval == 0) ||
                    (cl->Properties.ProtocolVersion < 5 && cl->Properties.Clean);
      hooks_.OnDisconnect(*cl, packets::ServerShuttingDownCode.Err(), expire);
      if (expire) {
        cl->ClearInflights();
        UnsubscribeClient(*cl);
      } else {
        Clients.Add(cl);
      }
    }
    Log.Debug("loaded clients from store", {{"len", static_cast<int64_t>(r->size())}});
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
      if (Topics.Subscribe(rec.Client, sub)) {
        if (auto cl = Clients.Get(rec.Client)) cl->State.Subscriptions.Add(sub.filter, sub);
      }
    }
    Log.Debug("loaded subscriptions from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredInflightMessages})) {
    auto r = hooks_.StoredInflightMessages();
    if (!r.ok()) return Error::Wrapping("load inflight; " + r.error().message(), r.error());
    for (const auto& rec : *r) {
      if (auto cl = Clients.Get(rec.Client)) cl->State.Inflight->Set(rec.ToPacket());
    }
    Log.Debug("loaded inflights from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredRetainedMessages})) {
    auto r = hooks_.StoredRetainedMessages();
    if (!r.ok()) return Error::Wrapping("load retained; " + r.error().message(), r.error());
    for (const auto& rec : *r) Topics.RetainMessage(rec.ToPacket());
    Log.Debug("loaded retained messages from store", {{"len", static_cast<int64_t>(r->size())}});
  }
  if (hooks_.Provides({HookEvent::StoredSysInfo})) {
    auto r = hooks_.StoredSysInfo();
    if (!r.ok()) return Error::Wrapping("load server info; " + r.error().message(), r.error());
    const system::Info& in = r->Info;
    if (Options.Capabilities->Compatibilities.RestoreSysInfoOnRestart) {
      Info.BytesReceived.store(in.BytesReceived.load());
      Info.BytesSent.store(in.BytesSent.load());
      Info.ClientsMaximum.store(in.ClientsMaximum.load());
      Info.ClientsTotal.store(in.ClientsTotal.load());
      Info.ClientsDisconnected.store(in.ClientsDisconnected.load());
      Info.MessagesReceived.store(in.MessagesReceived.load());
      Info.MessagesSent.store(in.MessagesSent.load());
      Info.MessagesDropped.store(in.MessagesDropped.load());
      Info.PacketsReceived.store(in.PacketsReceived.load());
      Info.PacketsSent.store(in.PacketsSent.load());
      Info.InflightDropped.store(in.InflightDropped.load());
    }
    Info.Retained.store(in.Retained.load());
    Info.Inflight.store(in.Inflight.load());
    Info.Subscriptions.store(in.Subscriptions.load());
    Log.Debug("loaded $SYS info from store");
  }
  return OkStatus();
}

}  // namespace nerra::mqtt
