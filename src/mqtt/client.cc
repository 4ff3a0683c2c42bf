/*
 * Runs a session's state and outbound side, and keeps the registry of sessions by client id.
 * Deliver and WritePacket put items on a queue guarded by a mutex and wake a writer coroutine if
 * none is running. That coroutine takes the whole queue at once, encodes deliveries into a buffer,
 * flushes it to the stream, and parks or ends when idle. Stop first marks the session closed and
 * then posts the teardown to the session's executor. Clients maps ids to shared clients under a
 * read-mostly lock.
 */
#include "mqtt/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <span>

#include "base/time_source.h"
#include "base/xid.h"
#include "mqtt/client_io.h"
#include "mqtt/hooks.h"

namespace nerra::mqtt {

namespace asio = boost::asio;
using packets::Packet;

int64_t NowUnix(const TimeSource& time) { return UnixSeconds(time.SystemNow()); }

// For measuring spans only: a monotonic value can't be compared with NowUnix. The writer stores it
// on parking, and EndIdleWriter subtracts it from now_ms.
int64_t SteadyMillis(const TimeSource& time) {
  return MonotonicNanos(time.MonotonicNow()) / 1'000'000;
}

// Takes the shorter of the message's own interval and the server's cap, where 0 means no limit.
// With created 1000 and a cap of 100, own 30 gives 1030, and own 0 or 200 gives 1100. With neither
// set the result is 0, no expiry.
int64_t ExpiryTime(const Capabilities& caps, int64_t created, uint32_t own) {
  int64_t max = caps.MaximumMessageExpiryInterval;
  int64_t interval = own;
  if (max > 0 && (own == 0 || static_cast<int64_t>(own) >= max)) interval = max;
  return interval > 0 ? created + interval : 0;
}

// ---- read buffer ----

void ReadBuffer::Release() {
  std::string().swap(data);  // assigning an empty string would keep the storage
  begin = end = need = 0;
}

// Returns the free space behind the unread bytes after moving those to the front, so earlier
// pointers into the buffer become invalid. With chunk 4096, a full buffer of 4096 bytes and need
// at 100000, the buffer grows to just 8192. `chunk` must be above 0, or an empty buffer would get
// no room.
std::span<uint8_t> ReadBuffer::Room(size_t chunk) {
  if (begin > 0) {
    std::memmove(data.data(), data.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  const size_t want = std::max({need, end + 1, chunk});
  // Gives back storage left over from a large packet. want is at least end + 1, so the resize cuts
  // off no held byte.
  if (data.size() > 4 * want) {
    data.resize(want);
    data.shrink_to_fit();
  } else if (data.size() < want) {
    // Double with the bytes that arrived, not with each read: a peer that announces a large
    // packet and sends it a few bytes at a time gets no more room than it has filled.
    const size_t grown = std::min(want, std::max(2 * end, end + chunk));
    if (grown > data.size()) data.resize(grown);
  }
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()) + end, data.size() - end);
}

// ---- writer start-up batching ----

thread_local WakeBatch* WakeBatch::current_ = nullptr;

WakeBatch* WakeBatch::Current() { return current_; }
// Scopes nest: each puts back the batch that was current on this thread before it. Ending one
// starts no writer; that is Flush's work.
WakeBatch::Scope::Scope(WakeBatch& b) : prev_(current_) { current_ = &b; }
WakeBatch::Scope::~Scope() { current_ = prev_; }

void WakeBatch::Flush() {
  for (auto& [cl, need] : pending_) cl->StartWriter(static_cast<int>(need));
  pending_.clear();
}

// ---- deliveries ----

Packet Delivery::Materialize() const {
  Packet out;
  MaterializeInto(out);
  return out;
}

void Delivery::MaterializeInto(Packet& out) const {
  // Only what a PUBLISH carries: assigning field by field into a packet in use keeps their
  // storage, and a delivery copies no connect fields or acknowledgement lists. `out` holds no
  // other field: it is fresh, or it held deliveries only.
  const Packet& m = *message;
  out.fixed_header = m.fixed_header;
  out.fixed_header.qos = qos;
  out.fixed_header.retain = retain;
  out.fixed_header.dup = false;
  out.packet_id = packet_id;
  out.topic_name = m.topic_name;
  out.payload = m.payload;
  out.origin = m.origin;
  out.created = m.created;
  out.expiry = m.expiry;
  out.protocol_version = m.protocol_version;
  out.mods = packets::Mods{};
  out.ignore = false;
  packets::Properties& p = out.properties;
  const packets::Properties& q = m.properties;
  p.payload_format = q.payload_format;
  p.payload_format_flag = q.payload_format_flag;
  p.message_expiry_interval = q.message_expiry_interval;
  p.content_type = q.content_type;
  p.response_topic = q.response_topic;
  p.correlation_data = q.correlation_data;
  p.user = q.user;
  p.subscription_identifier = subscription_ids;
  p.topic_alias = 0;
  p.topic_alias_flag = false;
}

// ---- client ----

Client::Client(std::shared_ptr<net::Stream> stream, ClientOps ops) : ops_(ops) {
  if (stream) {
    io_ = std::make_unique<IO>(std::move(stream));
  }
}

Client::~Client() = default;

const packets::Properties& Client::ConnectProperties() const {
  static const packets::Properties* const kNone = new packets::Properties();  // never destroyed
  return props5_ ? *props5_ : *kNone;
}

void Client::SetIdentity(std::string id, std::string listener, bool inline_client) {
  id_ = std::move(id);
  listener_ = std::move(listener);
  inline_ = inline_client;
  // The in-process client publishes whatever the node hands it: it has no quota to exhaust.
  if (inline_client) inflight_.ResetReceiveQuota(2147483647);
}

void Client::Restore(ClientProperties props, mqtt::Will will) {
  props_ = std::move(props);
  MutexLock l(mu_);
  will_ = std::make_unique<mqtt::Will>(std::move(will));
}

packets::Properties& Client::MutableConnectProperties() {
  if (!props5_) props5_ = std::make_unique<packets::Properties>();
  return *props5_;
}

const std::string& Client::Remote() const {
  static const std::string* const kNone = new std::string();  // never destroyed
  return io_ ? io_->stream->info().remote_addr : *kNone;
}

std::optional<std::string> Client::PeerCertificate() const {
  if (!io_ || io_->stream->info().peer_cert_der.empty()) return std::nullopt;
  return io_->stream->info().peer_cert_der;
}

std::optional<uint32_t> Client::SessionExpiry() const {
  if (!session_expiry_set_.load()) return std::nullopt;
  return session_expiry_.load();
}

// The value is stored before the flag, so a reader in SessionExpiry that sees the flag also gets
// the value.
void Client::SetSessionExpiry(uint32_t seconds) {
  session_expiry_.store(seconds);
  session_expiry_set_.store(true);
}

mqtt::Will Client::PendingWill() const {
  MutexLock l(mu_);
  return will_ ? *will_ : mqtt::Will{};
}

mqtt::Will Client::TakeWill() {
  std::unique_ptr<mqtt::Will> w;
  {
    MutexLock l(mu_);
    w = std::move(will_);
  }
  return w ? std::move(*w) : mqtt::Will{};
}

void Client::ClearWill() {
  MutexLock l(mu_);
  will_.reset();
}

InboundTopicAliases& Client::inbound_aliases() {
  if (!inbound_aliases_) {
    inbound_aliases_ =
        std::make_unique<InboundTopicAliases>(ops_.options->Capabilities->TopicAliasMaximum);
  }
  return *inbound_aliases_;
}

void Client::ParseConnect(const std::string& listener, const Packet& pk) {
  const Capabilities& caps = *ops_.options->Capabilities;
  listener_ = listener;
  props_.ProtocolVersion = pk.protocol_version;
  props_.Username = pk.connect->username;
  props_.Clean = pk.connect->clean;
  if (pk.properties == packets::Properties{}) {
    props5_.reset();
  } else {
    props5_ = std::make_unique<packets::Properties>(pk.properties.Copy(false));
    if (caps.MaximumInflight < props5_->receive_maximum) {
      props5_->receive_maximum = caps.MaximumInflight;
    }
  }
  // Not to be used after the assigned id is stored below: if props5_ is null, this refers to the
  // shared default, while MutableConnectProperties creates a new object.
  const packets::Properties& props = ConnectProperties();
  if (pk.properties.session_expiry_interval_flag) {
    SetSessionExpiry(pk.properties.session_expiry_interval);
  } else {
    session_expiry_.store(pk.properties.session_expiry_interval);
  }
  keepalive_ = pk.connect->keepalive;
  inflight_.ResetReceiveQuota(caps.ReceiveMaximum);
  inflight_.ResetSendQuota(props.receive_maximum);
  outbound_aliases_.reset();
  if (props.topic_alias_maximum > 0) {
    outbound_aliases_ = std::make_unique<OutboundTopicAliases>(props.topic_alias_maximum);
  }
  id_ = pk.connect->client_identifier;
  if (id_.empty()) {
    id_ = NewXid();
    MutableConnectProperties().assigned_client_id = id_;
  }
  if (pk.connect->keepalive <= 5) {
    ops_.log->Warn(
        "client keepalive is below minimum recommended value and may exhibit connection "
        "instability",
        {{"client", id_}, {"keepalive", int64_t{pk.connect->keepalive}}, {"recommended", 5}});
  }
  if (pk.connect->will_flag) {
    mqtt::Will w;
    w.Qos = pk.connect->will_qos;
    w.Retain = pk.connect->will_retain;
    w.Payload = pk.connect->will_payload;
    w.TopicName = pk.connect->will_topic;
    w.WillDelayInterval = pk.connect->will_properties.will_delay_interval;
    w.User = pk.connect->will_properties.user;
    // The will may not wait longer than the session lasts: a delay of 60 with a session expiry of
    // 30 becomes 30.
    if (pk.properties.session_expiry_interval_flag &&
        pk.properties.session_expiry_interval < w.WillDelayInterval) {
      w.WillDelayInterval = pk.properties.session_expiry_interval;
    }
    w.Flag = 1;
    MutexLock l(mu_);
    will_ = std::make_unique<mqtt::Will>(std::move(w));
  }
}

Status Client::EncodeTo(Packet& pk, packets::ByteBuffer& out, system::Traffic* counts) {
  if (pk.expiry > 0) {
    // Sends the lifetime that remains: expiry 1100 at time 1040 gives 60. One already past goes
    // out as 1, since a negative remainder would turn into a huge unsigned interval.
    int64_t left = pk.expiry - NowUnix(*ops_.options->Time);
    pk.properties.message_expiry_interval = left <= 0 ? 1 : static_cast<uint32_t>(left);
  }
  const packets::Properties& props = ConnectProperties();
  pk.protocol_version = props_.ProtocolVersion;
  if (pk.mods.max_size == 0) pk.mods.max_size = props.maximum_packet_size;
  if (props.request_problem_info_flag && props.request_problem_info == 0) {
    pk.mods.disallow_problem_info = true;
  }
  pk.mods.allow_response_info =
      pk.fixed_header.type != packets::Connack || props.request_response_info == 1;
  if (ops_.hooks->Handles(HookEvent::OnPacketEncode)) {
    pk = ops_.hooks->OnPacketEncode(*this, std::move(pk));
  }
  if (pk.fixed_header.type < 1 || pk.fixed_header.type > 15) {
    return Errorf("no valid packet available: {}", pk.fixed_header.type);
  }
  const size_t start = out.Str().size();
  NERRA_RETURN_IF_ERROR(pk.Encode(out));
  const size_t size = out.Str().size() - start;
  // The size is known only after encoding, so a packet over the limit is cut off again; packets
  // gathered earlier in `out` stay whole.
  if (pk.mods.max_size != 0 && size > pk.mods.max_size) {
    out.Truncate(start);
    return packets::PacketTooLargeCode.Err();
  }
  // With `counts` given, the caller reports later and `one` stays empty; without it, this packet
  // reaches the shared counters at once.
  system::Traffic one;
  (counts != nullptr ? *counts : one).Count(size, pk.fixed_header.type == packets::Publish);
  one.AddSent(*ops_.info);
  if (ops_.hooks->Handles(HookEvent::OnPacketSent)) {
    ops_.hooks->OnPacketSent(*this, pk, std::string_view(out.Str()).substr(start));
  }
  return OkStatus();
}

// Replaces repeated topic names by aliases. The first PUBLISH on a topic carries its name and an
// alias, say 1; the next carries alias 1 and an empty name. Alias 0 means none was given, so the
// full name is sent. Calls must follow the order of the stream, since the peer learns an alias
// from the packet that teaches it.
Status Client::EncodeDelivery(Packet& pk, packets::ByteBuffer& out, system::Traffic* counts) {
  uint16_t taught = 0;
  std::string taught_topic;  // the encode hook may rewrite the packet
  if (pk.fixed_header.type == packets::Publish && outbound_aliases_ && !pk.topic_name.empty()) {
    auto [alias, known] = outbound_aliases_->Set(pk.topic_name);
    if (alias > 0) {
      pk.properties.topic_alias = alias;
      pk.properties.topic_alias_flag = true;
      if (known) {
        pk.topic_name.clear();
      } else {
        taught = alias;
        taught_topic = pk.topic_name;
      }
    }
  }
  Status st = EncodeTo(pk, out, counts);
  // The teaching packet was not written, so the peer doesn't know the alias; later packets with an
  // empty name would mean nothing to it.
  if (!st.ok() && taught != 0) outbound_aliases_->Unset(taught_topic, taught);
  return st;
}

// Queues finished bytes, behind whatever is queued already. These are not held to Deliver's limits
// but count in pending_bytes. OK means queued, not sent, and a client without a stream also
// answers OK although nothing is written.
Status Client::WritePacket(Packet pk) {
  if (Closed()) return Error::New("connection not open");
  if (!io_) return OkStatus();
  packets::ByteBuffer buf;
  NERRA_RETURN_IF_ERROR(EncodeTo(pk, buf));
  std::string bytes = buf.Release();
  // Counted before the writer can see the item: Flush subtracts the same bytes, and the other
  // order could take the counter below zero.
  io_->pending_bytes.fetch_add(bytes.size());
  IO::Writer need;
  {
    MutexLock l(io_->mu);
    io_->items.emplace_back(std::move(bytes));
    need = io_->NeedsWriter();
  }
  if (need != IO::Writer::kRunning) WakeWriter(static_cast<int>(need));
  return OkStatus();
}

// False means the queue is full, and `d` is then left untouched. With a limit of 1000 bytes and
// 900 queued, a delivery of 200 is refused; an empty queue takes even one of 5000, which could
// otherwise never be sent. Without a stream the delivery is dropped and the answer is true.
bool Client::Deliver(Delivery&& d) {
  if (!io_) return true;
  const Options& opts = *ops_.options;
  const size_t bytes = d.message->payload.size() + d.message->topic_name.size();
  IO::Writer need;
  {
    MutexLock l(io_->mu);
    if (io_->deliveries >= static_cast<size_t>(opts.Capabilities->MaximumClientWritesPending)) {
      return false;
    }
    if (io_->deliveries > 0 && io_->delivery_bytes + bytes > opts.MaximumClientPendingBytes) {
      return false;
    }
    ++io_->deliveries;
    io_->delivery_bytes += bytes;
    io_->items.emplace_back(std::move(d));
    need = io_->NeedsWriter();
  }
  if (need != IO::Writer::kRunning) WakeWriter(static_cast<int>(need));
  return true;
}

namespace {

// Whether the outbound queue takes a delivery of `bytes` now (see Client::HasRoomFor).
bool QueueHasRoom(const Client::IO& io, const Options& opts, size_t bytes) REQUIRES(io.mu) {
  if (io.deliveries >= static_cast<size_t>(opts.Capabilities->MaximumClientWritesPending)) {
    return false;
  }
  return io.deliveries == 0 || io.delivery_bytes + bytes <= opts.MaximumClientPendingBytes;
}

}  // namespace

bool Client::HasRoomFor(size_t bytes) const {
  if (!io_) return true;
  MutexLock l(io_->mu);
  return QueueHasRoom(*io_, *ops_.options, bytes);
}

// Ends on room, on the deadline or on a closed session, without telling which. No room is
// reserved, so Deliver may still refuse afterwards.
void Client::WaitForRoom(size_t bytes, const TimeSource& time, MonotonicTime deadline) const {
  if (!io_) return;
  MutexLock l(io_->mu);
  ++io_->room_waiters;
  while (!Closed() && !QueueHasRoom(*io_, *ops_.options, bytes)) {
    if (!time.WaitUntil(io_->room, io_->mu, deadline)) break;
  }
  --io_->room_waiters;
}

size_t Client::PendingBytes() const { return io_ ? io_->pending_bytes.load() : 0; }

// Limits reports to about one a second across threads. Returns 0 while the last one is recent,
// otherwise the events counted since then: events at 0, 300, 600 and 1200 ms give 1, 0, 0 and 3.
int64_t Client::Tally::Count() {
  pending_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          TimeSource::Real().MonotonicNow().time_since_epoch())
                          .count();
  int64_t last = reported_ms_.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < 1000) return 0;
  if (!reported_ms_.compare_exchange_strong(last, now)) return 0;  // another thread reports
  return pending_.exchange(0);
}

// Searches upward from the last id given out, wraps from max to 1 and skips ids in flight; 0 is
// never returned. With max 5, last id 3 and ids 4 and 5 in flight, the result is 1. Reaching the
// start again after a wrap means no id is free.
Result<uint16_t> Client::NextPacketID() {
  MutexLock l(mu_);
  const uint32_t max = ops_.options->Capabilities->maximumPacketID;
  uint32_t start = packet_id_;
  uint32_t i = start;
  bool overflowed = false;
  for (;;) {
    if (overflowed && i == start) return packets::QuotaExceededCode.Err();
    if (i >= max) {
      overflowed = true;
      i = 0;
      continue;
    }
    ++i;
    if (!inflight_.Has(static_cast<uint16_t>(i))) {
      packet_id_ = i;
      return static_cast<uint16_t>(i);
    }
  }
}

// Only the first call acts. Its cause is stored before open_ turns false, so code that sees
// Closed() can already read it. Timers and stream are handled in the posted step, and the captured
// pointer keeps the client alive until that has run.
void Client::Stop(std::optional<Error> cause) {
  if (stopped_.exchange(true)) return;
  if (cause) {
    MutexLock l(mu_);
    stop_cause_ = std::move(cause);
  }
  open_.store(false);
  disconnected_.store(NowUnix(*ops_.options->Time));
  if (!io_) return;
  {
    MutexLock l(io_->mu);
    io_->RoomMade();  // a wait for room ends with the session
  }
  asio::post(io_->timer.get_executor(), [self = shared_from_this()] {
    IO& io = *self->io_;
    bool writing;
    {
      MutexLock l(io.mu);
      writing = io.writer_scheduled;
    }
    io.timer.cancel();
    io.WakeDrain();
    if (io.wake) io.wake->cancel();  // a lingering writer ends at once
    if (!writing) {
      io.stream->Close();
      return;
    }
    // The writer flushes what is queued and closes the stream; a stalled peer gets one second.
    io.timer.expires_after(std::chrono::seconds(1));
    // Finish cancels this wait, which then ends with an error code, so the stream is closed here
    // only if the writer is still stuck.
    io.timer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->io_->stream->Close();
    });
  });
}

std::optional<Error> Client::StopCause() const {
  MutexLock l(mu_);
  return stop_cause_;
}

Status Client::ResendInflightMessages(bool force) {
  if (inflight_.Len() == 0) return OkStatus();
  const Capabilities& caps = *ops_.options->Capabilities;
  for (Packet& pk : inflight_.GetAll(false)) {
    if (pk.fixed_header.type == packets::Publish) {
      pk.fixed_header.dup = true;
      // A negative expiry marks a message held back until now. It gets its real expiry and takes a
      // unit of send quota; the stored copy keeps dup off.
      if (pk.expiry < 0) {
        // Sent now, so held no longer: a later release must not send it again.
        pk.expiry = ExpiryTime(caps, pk.created, pk.properties.message_expiry_interval);
        Packet stored = pk;
        stored.fixed_header.dup = false;
        inflight_.Set(stored);
        inflight_.DecreaseSendQuota();
      }
    }
    ops_.hooks->OnQosPublish(*this, pk, pk.created, 0);
    Status st = WritePacket(pk);
    if (!st.ok() && packets::IsCode(st.error(), packets::PacketTooLargeCode)) {
      DropUnsendable(pk);
      continue;
    }
    NERRA_RETURN_IF_ERROR(st);
    // PUBACK and PUBCOMP end their exchange and get no answer, so no later packet would remove
    // them. Other types stay until the peer answers.
    if (pk.fixed_header.type == packets::Puback || pk.fixed_header.type == packets::Pubcomp) {
      if (inflight_.DeleteEntry(pk)) {
        ops_.hooks->OnQosComplete(*this, pk);
        ops_.info->Inflight.fetch_sub(1);
      }
    }
  }
  return OkStatus();
}

// Releases what an oversized delivery held. Quota and gauge change only if DeleteEntry removed the
// entry here, so one that is already gone is not given back twice. At QoS 0 there is no entry to
// release.
void Client::DropUnsendable(const Packet& pk) {
  ops_.info->MessagesTooLarge.fetch_add(1, std::memory_order_relaxed);
  if (pk.fixed_header.type == packets::Publish && pk.fixed_header.qos > 0 &&
      inflight_.DeleteEntry(pk)) {
    ops_.info->Inflight.fetch_sub(1);
    inflight_.IncreaseSendQuota();
    ops_.hooks->OnQosDropped(*this, pk);
  }
  if (int64_t n = too_large_.Count(); n > 0) {
    ops_.log->Warn("delivery dropped: larger than the client's maximum packet size",
                   {{"client", id_},
                    {"listener", listener_},
                    {"topic", pk.topic_name},
                    {"bytes", static_cast<int64_t>(pk.payload.size())},
                    {"maximum", int64_t{ConnectProperties().maximum_packet_size}},
                    {"dropped", n}});
  }
}

void Client::ClearInflights() {
  for (const Packet& pk : inflight_.GetAll(false)) {
    if (inflight_.DeleteEntry(pk)) {
      ops_.hooks->OnQosDropped(*this, pk);
      ops_.info->Inflight.fetch_sub(1);
    }
  }
}

// Drops messages past their time and returns their ids. With now 1000, a version 5 message with
// expiry 999 is over and one with 1000 is not. The age limit applies to all versions: at 60, a
// message created at 939 is over and one at 940 is not.
std::vector<uint16_t> Client::ClearExpiredInflights(int64_t now, int64_t maximum_expiry) {
  std::vector<uint16_t> out;
  for (const Packet& pk : inflight_.GetAll(false)) {
    bool expired = (pk.protocol_version == 5 && pk.expiry > 0 && pk.expiry < now) ||
                   (maximum_expiry > 0 && now - pk.created > maximum_expiry);
    if (!expired) continue;
    if (inflight_.DeleteEntry(pk)) {
      ops_.hooks->OnQosDropped(*this, pk);
      ops_.info->Inflight.fetch_sub(1);
      out.push_back(pk.packet_id);
    }
  }
  return out;
}

// ---- writer ----

void Client::EncodeQueued(const Delivery& d, packets::ByteBuffer& buf, system::Traffic& sent) {
  // One packet per writer thread to materialize deliveries in: its fields keep their storage
  // from one delivery to the next. A hook that rewrites packets as they are encoded may leave
  // any field set, so it gets a fresh one.
  thread_local Packet scratch;
  if (ops_.hooks->Handles(HookEvent::OnPacketEncode)) scratch = Packet{};
  d.MaterializeInto(scratch);
  Status st = EncodeDelivery(scratch, buf, &sent);
  if (st.ok()) return;
  if (packets::IsCode(st.error(), packets::PacketTooLargeCode)) {
    DropUnsendable(scratch);
  } else {
    ops_.log->Debug("failed publishing packet",
                    {{"error", st.error()},
                     {"client", id_},
                     {"packet", std::string(packets::PacketName(scratch.fixed_header.type))}});
  }
}

// `now_ms` must come from the clock of SteadyMillis; a stored 0 means not parked. The cancel is
// posted to the writer's executor, and by the time it runs the writer may have ended and reset
// wake, hence the check there.
void Client::EndIdleWriter(int64_t now_ms, int64_t idle_ms) {
  if (!io_) return;
  const int64_t since = io_->parked_since_ms.load(std::memory_order_relaxed);
  if (since == 0 || now_ms - since < idle_ms) return;
  asio::post(io_->timer.get_executor(), [self = shared_from_this()] {
    if (self->io_->wake) self->io_->wake->cancel();
  });
}

// Inside a WakeBatch scope the start waits for Flush, so a thread can queue to many clients first
// and start their writers afterwards.
void Client::WakeWriter(int need) {
  if (WakeBatch* b = WakeBatch::Current()) {
    b->Add(shared_from_this(), static_cast<IO::Writer>(need));
  } else {
    StartWriter(need);
  }
}

void Client::StartWriter(int need) {
  auto ex = io_->timer.get_executor();
  if (static_cast<IO::Writer>(need) == IO::Writer::kStart) {
    asio::co_spawn(ex, WriteLoop(shared_from_this()), asio::detached);
    return;
  }
  asio::post(ex, [self = shared_from_this()] {
    if (self->io_->wake) self->io_->wake->cancel();
  });
}

// The writer task's buffer and what it knows between its steps. Buffered write rules: packets
// taken while more are queued are gathered until the buffer holds ClientNetWriteBufferSize
// bytes; the last one queued flushes what is gathered.
struct Client::Writer {
  explicit Writer(Client& c)
      : cl(c),
        io(*c.io_),
        threshold(static_cast<size_t>(c.ops_.options->ClientNetWriteBufferSize)) {}

  // What the writer does after taking the queue.
  enum class Next { kWrite, kPark, kEnd };

  // Takes what is queued. With nothing queued and nothing gathered, only a writer that writes
  // often parks; one that wrote once in a while ends at once.
  Next Take() {
    // Ending and parking are decided under the lock that senders hold while queueing: an item is
    // either taken here, or its sender finds that a writer must be started or woken.
    MutexLock l(io.mu);
    batch.swap(io.items);
    io.deliveries = 0;
    io.delivery_bytes = 0;
    io.RoomMade();
    if (batch.empty() && buf.Len() == 0) {
      // Ends a writer whose last park brought no work, or whose last two flushes were 5 ms or more
      // apart.
      if (cl.Closed() || parked_once || !busy) {
        io.writer_scheduled = false;
        io.writer_parked = false;
        std::vector<IO::Item>().swap(io.items);  // an idle session keeps no queue storage
        return Next::kEnd;
      }
      io.writer_parked = true;
      return Next::kPark;
    }
    return Next::kWrite;
  }

  // Waits for more, holding no buffer: a session that is writing keeps its writer; the in-flight
  // sweep ends those parked for a second or more (EndIdleWriter), so an idle session has none.
  asio::awaitable<void> Park() {
    if (buf.Capacity() > 0) buf = packets::ByteBuffer();
    if (!io.wake) io.wake = std::make_unique<asio::steady_timer>(io.timer.get_executor());
    // The wait has no time limit of its own; a cancel from StartWriter, EndIdleWriter or Stop ends
    // it.
    io.wake->expires_at(std::chrono::steady_clock::time_point::max());
    io.parked_since_ms.store(SteadyMillis(*cl.ops_.options->Time), std::memory_order_relaxed);
    boost::system::error_code ec;
    co_await io.wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    io.parked_since_ms.store(0, std::memory_order_relaxed);
    MutexLock l(io.mu);
    // Still parked: nobody queued anything; the broker ended the wait (or the session stops).
    parked_once = io.writer_parked;
    io.writer_parked = false;
  }

  // Writes what is gathered. False: the write failed and the session stops.
  asio::awaitable<bool> Flush() {
    const auto now = TimeSource::Real().MonotonicNow();
    busy = now - last_flush < std::chrono::milliseconds(5);
    last_flush = now;
    const std::string& out = buf.Str();
    Status st = co_await io.stream->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    sent.AddSent(*cl.ops_.info);
    // Settled before the status is looked at, so a failed write also gives up its bytes; zeroing
    // control keeps Finish from subtracting them again.
    io.pending_bytes.fetch_sub(control);
    control = 0;
    io.WakeDrain();
    // Keeps one large packet from pinning its storage: with a threshold of 2048, a buffer above
    // 16384 bytes is replaced, a smaller one reused.
    if (buf.Capacity() > 4 * std::max<size_t>(threshold, 4096)) {
      buf = packets::ByteBuffer();
    } else {
      buf.Reset();
    }
    if (!st.ok()) {
      io.stream->Close();
      cl.Stop(st.error());
      co_return false;
    }
    co_return true;
  }

  // Gathers the batch taken, flushing each time the buffer fills; a stopping session's
  // deliveries are dropped, its answers still written.
  asio::awaitable<void> WriteBatch() {
    const bool closing = cl.Closed();
    for (IO::Item& item : batch) {
      if (auto* bytes = std::get_if<std::string>(&item)) {
        buf.Append(*bytes);
        control += bytes->size();
      } else if (!closing) {
        cl.EncodeQueued(std::get<Delivery>(item), buf, sent);
      }
      // Checked after each item, so the buffer may pass the threshold by one packet. A remainder
      // below it stays gathered for the next Take.
      if (buf.Len() >= threshold && !co_await Flush()) {
        failed = true;
        break;
      }
    }
    batch.clear();
  }

  // The writer's end: a failed writer leaves no queue behind, and a stopped session's stream
  // closes.
  void Finish() {
    if (control > 0) io.pending_bytes.fetch_sub(control);
    // Take clears the writer flags on a normal end. A failed write skips that, so flags, queue and
    // counters are reset together here.
    if (failed) {
      MutexLock l(io.mu);
      io.items.clear();
      io.deliveries = 0;
      io.delivery_bytes = 0;
      io.RoomMade();
      io.writer_scheduled = false;
      io.writer_parked = false;
      io.pending_bytes.store(0);
    }
    io.wake.reset();
    io.WakeDrain();
    if (cl.Closed()) {
      io.timer.cancel();
      io.stream->Close();
    }
  }

  Client& cl;
  IO& io;
  const size_t threshold;
  packets::ByteBuffer buf;
  system::Traffic sent;
  std::vector<IO::Item> batch;
  size_t control = 0;  // answer bytes in `buf`
  bool failed = false;
  bool parked_once = false;  // the last park ended with nothing queued
  // Flushes come close together: more is likely to follow, so the writer parks rather than end.
  bool busy = false;
  std::chrono::steady_clock::time_point last_flush;
};

// The shared_ptr keeps the client alive while the writer runs, as `w` holds plain references. With
// a threshold of 2048, three queued answers of 10 bytes are gathered without a flush; the next
// Take finds the queue empty but 30 bytes in the buffer, and the empty batch leads to Flush.
asio::awaitable<void> Client::WriteLoop(std::shared_ptr<Client> self) {
  Writer w(*self);
  while (!w.failed) {
    const Writer::Next next = w.Take();
    if (next == Writer::Next::kEnd) break;
    if (next == Writer::Next::kPark) {
      co_await w.Park();
      continue;
    }
    w.parked_once = false;
    if (w.batch.empty()) {
      w.failed = !co_await w.Flush();
      continue;
    }
    co_await w.WriteBatch();
  }
  w.Finish();
}

// Closes the stream once io.deadline has passed. Moving the deadline later needs no timer change:
// if it goes from second 60 to 90, the timer fires at 60, sees time left and is armed for 90.
// timer_armed keeps it to one wait at a time, and a deadline of max arms none.
void ArmWatchdog(const std::shared_ptr<Client>& cl) {
  Client::IO& io = *cl->io();
  if (io.timer_armed || cl->Closed() ||
      io.deadline == std::chrono::steady_clock::time_point::max()) {
    return;
  }
  io.timer_armed = true;
  io.timer.expires_at(io.deadline);
  io.timer.async_wait([cl](boost::system::error_code ec) {
    Client::IO& io = *cl->io();
    io.timer_armed = false;
    if (ec || cl->Closed()) return;
    if (TimeSource::Real().MonotonicNow() >= io.deadline) {
      io.stream->Close();
      return;
    }
    ArmWatchdog(cl);  // the deadline moved on
  });
}

// ---- registry ----

void Clients::Add(std::shared_ptr<Client> cl) {
  ReadMostlyWriterLock l(mu_);
  internal_[cl->ID()] = std::move(cl);
}

std::shared_ptr<Client> Clients::Get(const std::string& id) const {
  ReadMostlyReaderLock l(mu_);
  auto it = internal_.find(id);
  return it == internal_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Client>> Clients::GetAll() const {
  ReadMostlyReaderLock l(mu_);
  return internal_;
}

size_t Clients::Len() const {
  ReadMostlyReaderLock l(mu_);
  return internal_.size();
}

void Clients::Delete(const std::string& id) {
  ReadMostlyWriterLock l(mu_);
  internal_.erase(id);
}

void Clients::Clear() {
  // Destroyed after the lock is released, so client destructors don't run while other threads wait
  // for the map.
  std::map<std::string, std::shared_ptr<Client>> gone;
  {
    ReadMostlyWriterLock l(mu_);
    gone.swap(internal_);
  }
}

// Compares the pointer as well as the id, so a session that was replaced can't remove its
// successor under the same id.
bool Clients::DeleteIf(const std::shared_ptr<Client>& cl) {
  ReadMostlyWriterLock l(mu_);
  auto it = internal_.find(cl->ID());
  if (it == internal_.end() || it->second != cl) return false;
  internal_.erase(it);
  return true;
}

// Puts `cl` in its id's place unless another user's session holds it. The expected session is
// replaced whatever its username; an unexpected one only if the usernames match. One writer lock
// covers both check and store, so no other registration can come between them.
bool Clients::Register(const std::shared_ptr<Client>& cl, const std::shared_ptr<Client>& expected) {
  ReadMostlyWriterLock l(mu_);
  // This may add an empty slot, but a refusal needs a filled one, so no empty entry is left
  // behind.
  auto& slot = internal_[cl->ID()];
  if (slot && slot != expected && slot->Properties().Username != cl->Properties().Username) {
    return false;
  }
  slot = cl;
  return true;
}

std::vector<std::shared_ptr<Client>> Clients::GetByListener(const std::string& id) const {
  ReadMostlyReaderLock l(mu_);
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& [k, cl] : internal_) {
    if (cl->Listener() == id && !cl->Closed()) out.push_back(cl);
  }
  return out;
}

}  // namespace nerra::mqtt
