/*
 * Runs the broker around its clients, listeners, hooks and topic index: set-up, the periodic work,
 * the inline client and shutdown. Serve reads any stored state, then starts one event loop thread
 * and opens the listeners, whose connections are counted by Admission before they reach
 * RunConnection. The loop publishes the system topics and sweeps out what has expired, doing that
 * work with loop_mu_ released. loop_mu_ guards the stop flag and the pass counters through which
 * Close and SweepNow talk to the loop. Calls on the inline client take the same hooks and topic
 * index as network clients, without a socket.
 */
#include "mqtt/server.h"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/sync.h"
#include "base/time_source.h"
#include "net/runtime.h"
#include "net/stream.h"

namespace nerra::mqtt {

using packets::Packet;

namespace {

// The least time between two hand-backs of memory while connections go on ending.
constexpr std::chrono::seconds kReleaseEvery{10};

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Zero or null counts as unset and gets a default, so zero cannot be used to switch these limits
// off. The constructor runs this before it reads any option.
void Options::EnsureDefaults() {
  if (!Capabilities) Capabilities = std::make_shared<mqtt::Capabilities>();
  // Set on each call, whatever the caller chose: 65535 is the largest id that two bytes hold.
  Capabilities->maximumPacketID = 65535;
  if (Capabilities->MaximumInflight == 0) Capabilities->MaximumInflight = 8192;
  if (SysTopicResendInterval == 0) SysTopicResendInterval = 1;
  Time = &RequiredTime(Time, "mqtt broker");
  if (ClientNetWriteBufferSize == 0) ClientNetWriteBufferSize = 2048;
  if (ClientNetReadBufferSize == 0) ClientNetReadBufferSize = 2048;
  if (!Logger) Logger = log::Logger(log::NewTextHandler(log::Level::kInfo, 1));
  if (ConnectDeadline == 0) ConnectDeadline = 10;
  if (MaximumUnauthenticated == 0) MaximumUnauthenticated = 4096;
  if (MaximumConnectSize == 0) MaximumConnectSize = 64 << 10;
  if (MaximumUnauthenticatedBytes == 0) MaximumUnauthenticatedBytes = 16 << 20;
  if (MaximumClientPendingBytes == 0) MaximumClientPendingBytes = 16u << 20;
}

// How many clients the budget pays for, or INT64_MAX for no limit when either figure is unset.
// With 1 GiB and 64 KiB per client that is 16384.
int64_t Options::ClientsInMemoryBudget() const {
  if (ClientMemoryBytes <= 0 || ClientsMemoryBudget <= 0) return INT64_MAX;
  return ClientsMemoryBudget / ClientMemoryBytes;
}

int64_t Options::AuthenticatedInMemoryBudget() const {
  const int64_t all = ClientsInMemoryBudget();
  // Keeps an eighth back: 16384 becomes 14336. No limit has to stay exactly INT64_MAX, hence the
  // separate case.
  return all == INT64_MAX ? all : all - all / 8;
}

// Takes a place in two counts: `open` until Ended and `waiting` until Release. A refusal gives
// back what it took, so the caller must call neither after false.
bool Server::Admission::Admit() {
  // Adding before testing means two threads cannot both take the last place. fetch_add returns the
  // old value, so with a maximum of 2 the third caller sees 2 and is refused.
  if (const int64_t n = open.fetch_add(1); n >= open_maximum) {
    open.fetch_sub(1);
    // Closed before its TLS handshake: the connections being set up take their part of the
    // budget too, and a flood of them is cut here.
    if (log) {
      log->Warn(
          "mqtt connection refused at accept: connections hold their share of the memory budget",
          {{"connections", n}, {"connections_max", open_maximum}});
    }
    return false;
  }
  // A refusal here must undo both counts, as `open` was already taken.
  if (waiting.fetch_add(1) >= maximum) {
    waiting.fetch_sub(1);
    open.fetch_sub(1);
    return false;
  }
  return true;
}

// Ends the waiting part alone; the connection still counts as open until Ended.
void Server::Admission::Release() { waiting.fetch_sub(1); }

void Server::Admission::Ended() { open.fetch_sub(1); }

// Reserves bytes against a limit shared by the connections. Reaching the maximum exactly is
// allowed. After false nothing is held, so a matching Unhold would make the count too low.
bool Server::Admission::Hold(int64_t bytes) {
  if (held.fetch_add(bytes) + bytes > maximum_bytes) {
    held.fetch_sub(bytes);
    return false;
  }
  return true;
}

void Server::Admission::Unhold(int64_t bytes) { held.fetch_sub(bytes); }

// The comma expression fills in the defaults before the logger is dereferenced, since Logger may
// be unset until then. It relies on options_ being initialised ahead of log_, and log_ ahead of
// hooks_.
Server::Server(mqtt::Options options)
    : options_(std::move(options)),
      log_((options_.EnsureDefaults(), *options_.Logger)),
      hooks_(log_) {
  if (options_.Runtime != nullptr) {
    runtime_ = options_.Runtime;
  } else {
    // Owning the runtime matters at the end: the destructor stops this one but leaves a runtime
    // passed in by the caller running.
    own_runtime_ = std::make_unique<net::Runtime>();
    runtime_ = own_runtime_.get();
  }
  admission_->maximum = options_.MaximumUnauthenticated;
  admission_->open_maximum = options_.ClientsInMemoryBudget();
  admission_->log = log_;
  admission_->maximum_bytes = options_.MaximumUnauthenticatedBytes;
  info_.Started.store(NowUnix(*options_.Time));
  if (options_.InlineClient) {
    // Has no stream, and is registered under the id "inline" like any other client.
    inline_client_ = NewClient(nullptr, "local", "inline", true);
    clients_.Add(inline_client_);
  }
}

Server::~Server() {
  {
    // Setting the flag under the lock keeps the loop from testing it, missing the notify and then
    // going to sleep.
    MutexLock l(loop_mu_);
    done_ = true;
  }
  loop_cv_.notify_all();
  // Not joinable if Serve did not start the loop or Close has already joined it.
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
  // Clients get pointers to this server's own members, so they must not use them after the server
  // is gone.
  ClientOps ops{&options_, &info_, &hooks_, &log_};
  auto cl = std::make_shared<Client>(std::move(stream), ops);
  cl->SetIdentity(id, listener, inline_client);
  return cl;
}

Status Server::AddHook(std::shared_ptr<Hook> hook, const std::any& config) {
  // The hook gets its logger and options before Add, so they are in place when it is handed its
  // config.
  hook->SetOpts(log_.With({{"hook", hook->ID()}}), HookOptions{options_.Capabilities.get()});
  NERRA_RETURN_IF_ERROR(hooks_.Add(hook, config));
  log_.Info("added hook", {{"hook", hook->ID()}});
  return OkStatus();
}

Status Server::AddHooksFromConfig(const std::vector<HookLoadConfig>& hooks) {
  // Stops at the first failure; hooks added before it stay.
  for (const auto& h : hooks) NERRA_RETURN_IF_ERROR(AddHook(h.hook, h.config));
  return OkStatus();
}

// A listener is registered after Init succeeds, so one that fails does not take up its id.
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
      // An unknown type is logged and skipped, while a known one that fails to attach ends the
      // whole call with its error.
      log_.Error("listener type unavailable by config", {{"listener", c.Type}});
      continue;
    }
    NERRA_RETURN_IF_ERROR(AddListener(l));
  }
  return OkStatus();
}

// Builds the callbacks through which listeners hand over connections. The first two capture the
// admission object alone; `run` captures the server, which must therefore outlive its use.
listeners::Establish Server::EstablishForListeners() {
  listeners::Establish e;
  auto admission = admission_;
  e.admit = [admission] { return admission->Admit(); };
  // Gives back both counts that Admit took, for a connection that is not passed on to `run`.
  e.abandon = [admission] {
    admission->Release();
    admission->Ended();
  };
  e.run = [this](std::string listener, std::shared_ptr<net::Stream> stream) {
    return RunConnection(std::move(listener), std::move(stream), nullptr);
  };
  return e;
}

// The order matters: hooks go in before the store is read through them, and both come before the
// loop and the listeners start. An error returns before any thread is started here, though
// listeners and hooks already attached stay attached.
Status Server::Serve() {
  log_.Info("zolvo mqtt starting", {{"version", system::kVersion}});
  if (!options_.Listeners.empty()) {
    NERRA_RETURN_IF_ERROR(AddListenersFromConfig(options_.Listeners));
  }
  if (!options_.Hooks.empty()) NERRA_RETURN_IF_ERROR(AddHooksFromConfig(options_.Hooks));
  if (hooks_.Provides({HookEvent::StoredClients, HookEvent::StoredSubscriptions,
                       HookEvent::StoredInflightMessages, HookEvent::StoredRetainedMessages,
                       HookEvent::StoredSysInfo})) {
    // Done while neither the event loop nor the listeners are running, so no sweep or new
    // connection meets half-loaded state.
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
    if (cl->Listener() == listener)
      EndClient(*cl, packets::ServerShuttingDownCode, "listener closed");
  }
}

Status Server::Close() {
  // Set before the listeners close, so that code checking it sees the shutdown before clients
  // start to be ended.
  closing_.store(true);
  {
    MutexLock l(loop_mu_);
    done_ = true;
  }
  loop_cv_.notify_all();
  log_.Info("gracefully stopping server");
  listeners_.CloseAll([this](const std::string& id) { CloseListenerClients(id); });
  // The loop calls hooks during its passes, so it has to end before they are stopped.
  if (loop_.joinable()) loop_.join();
  hooks_.OnStopped();
  hooks_.Stop();
  log_.Info("zolvo mqtt server stopped");
  return OkStatus();
}

// Sleeps until a step is due, a sweep is asked for or the server stops, then does one pass. The
// first regular work comes one interval after the start; Serve publishes the first system topics
// itself.
void Server::EventLoop() {
  NameThisThread("mqtt-events");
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
      // Capped at one second even when more is left, so a time source that jumps ahead is noticed
      // within that time.
      loop_cv_.wait_for(loop_mu_, std::min<std::chrono::nanoseconds>(left, tick_every));
    }
    if (done_) break;
    // Cleared under the lock, so a request that arrives during the pass stays set and starts
    // another one.
    const bool asked = std::exchange(sweep_asked_, false);
    const uint64_t pass = ++passes_started_;
    // The work calls hooks and takes other locks; holding loop_mu_ through it would block Close
    // and SweepNow for as long.
    loop_mu_.unlock();
    const auto now = time.MonotonicNow();
    if (now >= next_sys) {
      PublishSysTopics();
      next_sys += sys_every;
      // Skips missed rounds instead of catching up: due at 10 with a 1 s interval and now 15, the
      // next is 16, not 11.
      if (next_sys < now) next_sys = now + sys_every;
    }
    if (asked || now >= next_tick) {
      int64_t unix_now = NowUnix(time);
      ClearExpiredClients(unix_now);
      ClearExpiredInflights(unix_now);
      ClearExpiredRetainedMessages(unix_now);
      SendDelayedLWT(unix_now);
      ReleaseEndedMemory(now);
      // A sweep asked for early leaves the regular tick where it was.
      if (now >= next_tick) next_tick += tick_every;
      if (next_tick < now) next_tick = now + tick_every;
    }
    loop_mu_.lock();
    // Stored after the work, so a waiter that sees its pass number knows the sweep is complete.
    passes_done_ = pass;
    loop_cv_.notify_all();
  }
  loop_cv_.notify_all();
  log_.Debug("system event loop halted");
}

// Hands freed memory back to the system once enough connections have ended. With a setting of
// 1000, 1200 ended since the last trim and 300 of them in this pass, it waits until ten seconds
// after that trim; with 200 in this pass it trims at once. Zero or less turns it off.
void Server::ReleaseEndedMemory(MonotonicTime now) {
  const int64_t after = options_.ReleaseMemoryAfterEnded;
  if (after <= 0) return;
  const uint64_t ended = ended_.load();
  // Updated ahead of the early returns below, so the difference covers one pass and not the time
  // since the last trim.
  const uint64_t since_pass = ended - std::exchange(ended_seen_, ended);
  if (ended - ended_released_ < static_cast<uint64_t>(after)) return;
  // While connections go on ending in numbers, once every ten seconds at most; the trim walks
  // the allocator's free lists holding its locks.
  if (since_pass >= static_cast<uint64_t>(after) / 4 && now - released_at_ < kReleaseEvery) return;
  ended_released_ = ended;
  released_at_ = now;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Blocks until a full sweep that began after the call has finished, or the server stops. It needs
// the loop running and must not be called from the loop's own thread, for instance in a hook, as
// it would wait for itself.
void Server::SweepNow() {
  MutexLock l(loop_mu_);
  // A pass already under way may have read the time before the caller moved it: the one to wait
  // for is the next to start.
  const uint64_t want = passes_started_ + 1;
  // If pass 7 is running, `want` is 8: the end of pass 7 wakes the caller, which goes on waiting.
  sweep_asked_ = true;
  loop_cv_.notify_all();
  while (!done_ && passes_done_ < want) loop_cv_.wait(loop_mu_);
}

void Server::PublishSysTopics() {
  int64_t now = NowUnix(*options_.Time);
  struct mallinfo2 mi = mallinfo2();
  // Sums the bytes in use in the allocator's arenas and those in blocks mapped separately.
  info_.MemoryAlloc.store(static_cast<int64_t>(mi.uordblks + mi.hblkhd));
  int64_t threads = 0;
  std::error_code ec;
  // Linux lists one entry per thread here. The error_code forms end the loop on failure instead of
  // throwing.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++threads;
  }
  // At least this thread exists, so 1 is stored when the directory cannot be read.
  info_.Threads.store(std::max<int64_t>(threads, 1));
  info_.Time.store(now);
  info_.Uptime.store(now - info_.Started.load());
  info_.ClientsTotal.store(static_cast<int64_t>(clients_.Len()));
  info_.ClientsDisconnected.store(info_.ClientsTotal.load() - info_.ClientsConnected.load());
  // Taken after the updates above, so the topics and the hook at the end of one round report the
  // same figures.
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
    // Kept as retained as well as delivered, so a later subscriber gets the last value without
    // waiting for the next round.
    topics_.RetainMessage(pk);
    PublishToSubscribers(pk);
  }
  hooks_.OnSysInfoTick(snap);
}

void Server::ClearExpiredClients(int64_t now) {
  for (auto& [id, cl] : clients_.GetAll()) {
    int64_t disconnected = cl->StopTime();
    // Zero means the client has not stopped, so it has no expiry to count from.
    if (disconnected == 0) continue;
    int64_t expire = options_.Capabilities->MaximumSessionExpiryInterval;
    if (cl->ProtocolVersion() == 5) {
      // A version 5 client's own interval replaces the server's; without one the server's maximum
      // applies.
      if (std::optional<uint32_t> own = cl->SessionExpiry()) expire = *own;
    }
    // The comparison is strict: stopped at 1000 with 60 seconds, a session stays at 1060 and goes
    // at 1061.
    if (disconnected + expire < now) {
      // The id may by now belong to a newer session, whose state must survive; comparing pointers
      // tells the two apart.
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
  // Two clocks are in use: message expiry goes by Unix seconds, the idle check by steady
  // milliseconds that wall clock changes do not move.
  const int64_t now_ms = SteadyMillis(*options_.Time);
  for (auto& [id, cl] : clients_.GetAll()) {
    cl->EndIdleWriter(now_ms, 1000);
    for (uint16_t pid : cl->ClearExpiredInflights(now, max)) {
      // The hook takes a packet, but the id is all that is known of the dropped message here.
      Packet bare;
      bare.packet_id = pid;
      hooks_.OnQosDropped(*cl, bare);
    }
  }
}

// Runs a packet as if `cl` had sent it, in that client's protocol version. The counters move after
// success, so a refused packet is not counted as received.
Status Server::InjectPacket(Client& cl, Packet pk) {
  pk.protocol_version = cl.ProtocolVersion();
  const uint8_t type = pk.fixed_header.type;
  NERRA_RETURN_IF_ERROR(ProcessPacket(cl, pk));
  info_.PacketsReceived.fetch_add(1);
  if (type == packets::Publish) info_.MessagesReceived.fetch_add(1);
  return OkStatus();
}

Status Server::Publish(std::string topic, packets::Payload payload, bool retain, uint8_t qos) {
  if (!inline_client_) {
    return Error::New("please set Options.InlineClient=true to use this feature");
  }
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.qos = qos;
  pk.fixed_header.retain = retain;
  pk.topic_name = std::move(topic);
  pk.payload = std::move(payload);
  // Any non-zero id satisfies the rule that QoS above 0 needs one. Using the QoS itself gives 1 or
  // 2 then, and 0 for QoS 0.
  pk.packet_id = qos;
  return InjectPacket(*inline_client_, std::move(pk));
}

// Registers `handler` in the topic index under the filter and id; Unsubscribe needs the same pair
// to remove it. The packet built here exists for the hooks: the one OnSubscribe returns goes on to
// OnSubscribed, while the index gets the subscription as built above.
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
  // One reason code byte of 0, granted at QoS 0. The count form is needed because a "\0" literal
  // would make an empty string.
  hooks_.OnSubscribed(*inline_client_, answered, std::string(1, '\0'));
  // Retained messages are replayed on the calling thread before this returns. Registering first
  // means a message retained in between is not missed, though the handler may see it twice.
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
  // The packet that the hook returns is passed to OnUnsubscribed, but the removal uses the
  // caller's own id and filter.
  pk = hooks_.OnUnsubscribe(*inline_client_, std::move(pk));
  topics_.InlineUnsubscribe(id, filter);
  hooks_.OnUnsubscribed(*inline_client_, pk);
  return OkStatus();
}

}  // namespace nerra::mqtt
