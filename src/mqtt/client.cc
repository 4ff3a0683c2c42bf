#include "mqtt/client.h"

#include <boost/asio.hpp>
#include <chrono>

#include "base/xid.h"
#include "mqtt/client_io.h"
#include "mqtt/hooks.h"

namespace nerra::mqtt {

namespace asio = boost::asio;
using packets::Packet;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Client::IO::PostWake() {
  asio::post(ex, [this] { wake.cancel(); });
}

thread_local WakeBatch* WakeBatch::current_ = nullptr;

WakeBatch* WakeBatch::Current() { return current_; }
WakeBatch::Scope::Scope(WakeBatch& b) : prev_(current_) { current_ = &b; }
WakeBatch::Scope::~Scope() { current_ = prev_; }

void WakeBatch::Flush() {
  for (auto& cl : pending_) {
    Client::IO* io = cl->io();
    asio::post(io->ex, [self = std::move(cl)] { self->io()->wake.cancel(); });
  }
  pending_.clear();
}

namespace {

void WakeWriter(Client& cl) {
  if (WakeBatch* b = WakeBatch::Current()) {
    b->Add(cl.shared_from_this());
  } else {
    cl.io()->PostWake();
  }
}

}  // namespace

Client::Client(std::shared_ptr<listeners::Conn> conn, ClientOps ops) : ops_(ops) {
  const Capabilities& caps = *ops_.options->Capabilities;
  State.InboundAliases = std::make_unique<InboundTopicAliases>(caps.TopicAliasMaximum);
  State.OutboundAliases = std::make_unique<OutboundTopicAliases>(caps.TopicAliasMaximum);
  State.Inflight = std::make_unique<mqtt::Inflight>();
  if (conn) {
    Net.Remote = conn->Remote();
    Net.PeerCertificate = conn->PeerCertificate();
    Net.Conn = conn;
    io_ = std::make_unique<IO>(std::move(conn));
  }
}

Client::~Client() = default;

void Client::ParseConnect(const std::string& listener, const Packet& pk) {
  const Capabilities& caps = *ops_.options->Capabilities;
  Net.Listener = listener;
  Properties.ProtocolVersion = pk.protocol_version;
  Properties.Username = pk.connect.username;
  Properties.Clean = pk.connect.clean;
  Properties.Props = pk.properties.Copy(false);
  if (caps.MaximumInflight < Properties.Props.receive_maximum) {
    Properties.Props.receive_maximum = caps.MaximumInflight;
  }
  State.Keepalive = pk.connect.keepalive;
  State.Inflight->ResetReceiveQuota(caps.ReceiveMaximum);
  State.Inflight->ResetSendQuota(Properties.Props.receive_maximum);
  State.OutboundAliases =
      std::make_unique<OutboundTopicAliases>(Properties.Props.topic_alias_maximum);
  ID = pk.connect.client_identifier;
  if (ID.empty()) {
    ID = NewXid();
    Properties.Props.assigned_client_id = ID;
  }
  if (pk.connect.keepalive <= 5) {
    ops_.log->Warn(
        "client keepalive is below minimum recommended value and may exhibit connection "
        "instability",
        {{"client", ID}, {"keepalive", int64_t{pk.connect.keepalive}}, {"recommended", 5}});
  }
  if (pk.connect.will_flag) {
    Will w;
    w.Qos = pk.connect.will_qos;
    w.Retain = pk.connect.will_retain;
    w.Payload = pk.connect.will_payload;
    w.TopicName = pk.connect.will_topic;
    w.WillDelayInterval = pk.connect.will_properties.will_delay_interval;
    w.User = pk.connect.will_properties.user;
    if (pk.properties.session_expiry_interval_flag &&
        pk.properties.session_expiry_interval < w.WillDelayInterval) {
      w.WillDelayInterval = pk.properties.session_expiry_interval;
    }
    w.Flag = 1;
    Properties.Will = std::move(w);
  }
}

Result<std::string> Client::Encode(Packet& pk) {
  packets::ByteBuffer out;
  NERRA_RETURN_IF_ERROR(EncodeTo(pk, out));
  return out.Release();
}

Status Client::EncodeTo(Packet& pk, packets::ByteBuffer& out, system::Traffic* counts) {
  const Options& opts = *ops_.options;
  if (pk.expiry > 0) {
    int64_t left = pk.expiry - NowUnix();
    pk.properties.message_expiry_interval = left <= 0 ? 1 : static_cast<uint32_t>(left);
  }
  pk.protocol_version = Properties.ProtocolVersion;
  if (pk.mods.max_size == 0) pk.mods.max_size = Properties.Props.maximum_packet_size;
  if (Properties.Props.request_problem_info_flag && Properties.Props.request_problem_info == 0) {
    pk.mods.disallow_problem_info = true;
  }
  pk.mods.allow_response_info = pk.fixed_header.type != packets::Connack ||
                                Properties.Props.request_response_info == 1 ||
                                opts.Capabilities->Compatibilities.AlwaysReturnResponseInfo;
  if (ops_.hooks->Handles(HookEvent::OnPacketEncode)) {
    pk = ops_.hooks->OnPacketEncode(*this, std::move(pk));
  }
  if (pk.fixed_header.type < 1 || pk.fixed_header.type > 15) {
    return Errorf("no valid packet available: {}", pk.fixed_header.type);
  }
  const size_t start = out.Str().size();
  NERRA_RETURN_IF_ERROR(pk.Encode(out));
  const size_t size = out.Str().size() - start;
  if (pk.mods.max_size != 0 && size > pk.mods.max_size) {
    out.Truncate(start);
    return packets::PacketTooLargeCode.Err();
  }
  system::Traffic one;
  (counts != nullptr ? *counts : one).Count(size, pk.fixed_header.type == packets::Publish);
  one.AddSent(*ops_.info);
  ops_.hooks->OnPacketSent(*this, pk, std::string_view(out.Str()).substr(start));
  return OkStatus();
}

Status Client::EncodeDelivery(Packet& pk, packets::ByteBuffer& out, system::Traffic* counts) {
  uint16_t taught = 0;
  std::string taught_topic;  // the encode hook may rewrite the packet
  if (pk.fixed_header.type == packets::Publish && Properties.Props.topic_alias_maximum > 0 &&
      !pk.topic_name.empty()) {
    auto [alias, known] = State.OutboundAliases->Set(pk.topic_name);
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
  if (!st.ok() && taught != 0) State.OutboundAliases->Unset(taught_topic, taught);
  return st;
}

Status Client::WritePacket(Packet pk) {
  if (Closed()) return Error::New("connection not open");
  if (!io_) return OkStatus();
  NERRA_ASSIGN_OR_RETURN(std::string bytes, Encode(pk));
  io_->pending_bytes.fetch_add(bytes.size());
  bool wake;
  {
    MutexLock l(io_->mu);
    io_->items.emplace_back(std::move(bytes));
    wake = io_->NeedsWake();
  }
  if (wake) WakeWriter(*this);
  return OkStatus();
}

bool Client::Deliver(Packet&& pk) {
  if (!io_) return true;
  bool wake;
  {
    MutexLock l(io_->mu);
    if (io_->deliveries >=
        static_cast<size_t>(ops_.options->Capabilities->MaximumClientWritesPending)) {
      return false;
    }
    ++io_->deliveries;
    io_->items.emplace_back(std::move(pk));
    wake = io_->NeedsWake();
  }
  if (wake) WakeWriter(*this);
  return true;
}

int64_t Client::CountQuotaDrop() {
  quota_drops_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = quota_warned_ms_.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < 1000) return 0;
  if (!quota_warned_ms_.compare_exchange_strong(last, now)) return 0;  // another thread reports
  return quota_drops_.exchange(0);
}

size_t Client::PendingBytes() const { return io_ ? io_->pending_bytes.load() : 0; }

Result<uint16_t> Client::NextPacketID() {
  MutexLock l(id_mu_);
  const uint32_t max = ops_.options->Capabilities->maximumPacketID;
  uint32_t start = State.packetID.load();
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
    if (!State.Inflight->Has(static_cast<uint16_t>(i))) {
      State.packetID.store(i);
      return static_cast<uint16_t>(i);
    }
  }
}

void Client::Stop(std::optional<Error> cause) {
  if (stopped_.exchange(true)) return;
  if (cause) {
    MutexLock l(cause_mu_);
    stop_cause_ = std::move(cause);
  }
  open_.store(false);
  State.disconnected.store(NowUnix());
  if (io_) {
    IO* io = io_.get();
    auto self = shared_from_this();
    asio::post(io->ex, [self, io] {
      io->wake.cancel();
      io->drain.cancel();
      io->watchdog.cancel();
      // The final flush gets one second; a stalled peer then loses its connection.
      io->closer.expires_after(std::chrono::seconds(1));
      io->closer.async_wait([self, io](boost::system::error_code ec) {
        if (!ec) io->conn->Close();
      });
      if (!io->writer_running) io->conn->Close();
    });
  }
}

std::optional<Error> Client::StopCause() const {
  MutexLock l(cause_mu_);
  return stop_cause_;
}

Status Client::ResendInflightMessages(bool force) {
  if (State.Inflight->Len() == 0) return OkStatus();
  for (Packet& pk : State.Inflight->GetAll(false)) {
    if (pk.fixed_header.type == packets::Publish) pk.fixed_header.dup = true;
    ops_.hooks->OnQosPublish(*this, pk, pk.created, 0);
    NERRA_RETURN_IF_ERROR(WritePacket(pk));
    if (pk.fixed_header.type == packets::Puback || pk.fixed_header.type == packets::Pubcomp) {
      if (State.Inflight->DeleteEntry(pk)) {
        ops_.hooks->OnQosComplete(*this, pk);
        ops_.info->Inflight.fetch_sub(1);
      }
    }
  }
  return OkStatus();
}

void Client::ClearInflights() {
  for (const Packet& pk : State.Inflight->GetAll(false)) {
    if (State.Inflight->DeleteEntry(pk)) {
      ops_.hooks->OnQosDropped(*this, pk);
      ops_.info->Inflight.fetch_sub(1);
    }
  }
}

std::vector<uint16_t> Client::ClearExpiredInflights(int64_t now, int64_t maximum_expiry) {
  std::vector<uint16_t> out;
  for (const Packet& pk : State.Inflight->GetAll(false)) {
    bool expired = (pk.protocol_version == 5 && pk.expiry > 0 && pk.expiry < now) ||
                   (maximum_expiry > 0 && now - pk.created > maximum_expiry);
    if (!expired) continue;
    if (State.Inflight->DeleteEntry(pk)) {
      ops_.hooks->OnQosDropped(*this, pk);
      ops_.info->Inflight.fetch_sub(1);
      out.push_back(pk.packet_id);
    }
  }
  return out;
}

asio::awaitable<void> WriteLoop(std::shared_ptr<Client> cl) {
  Client::IO& io = *cl->io();
  io.writer_running = true;
  // One write per wake-up: the answers and the deliveries queued meanwhile, encoded in order
  // straight into one buffer.
  packets::ByteBuffer buf;
  system::Traffic sent;
  Client::IO::Queue batch;  // swapped with the queue, so the two keep a few blocks between them
  for (;;) {
    {
      MutexLock l(io.mu);
      batch.swap(io.items);
      io.deliveries = 0;
      if (batch.empty()) io.wake_posted = false;
    }
    if (batch.empty()) {
      if (cl->Closed()) break;
      boost::system::error_code ec;
      io.wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await io.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const bool closing = cl->Closed();
    buf.Reset();
    size_t control = 0;
    for (auto& item : batch) {
      if (auto* bytes = std::get_if<std::string>(&item)) {
        buf.Append(*bytes);
        control += bytes->size();
      } else if (!closing) {
        Packet& pk = std::get<Packet>(item);
        Status st = cl->EncodeDelivery(pk, buf, &sent);
        if (!st.ok()) {
          cl->ops().log->Debug(
              "failed publishing packet",
              {{"error", st.error()},
               {"client", cl->ID},
               {"packet", std::string(packets::PacketName(pk.fixed_header.type))}});
        }
      }
    }
    batch.clear();
    sent.AddSent(*cl->ops().info);
    boost::system::error_code ec;
    const std::string& out = buf.Str();
    if (!out.empty()) co_await io.conn->Write(out.data(), out.size(), ec);
    io.pending_bytes.fetch_sub(control);
    io.drain.cancel();
    if (ec) {
      io.conn->Close();
      cl->Stop(Error::New(ec.message()));
      break;
    }
    if (buf.Capacity() > (1u << 20)) buf = packets::ByteBuffer();
  }
  io.writer_running = false;
  {
    MutexLock l(io.mu);
    io.items.clear();
    io.deliveries = 0;
  }
  io.pending_bytes.store(0);
  io.drain.cancel();
  io.closer.cancel();
  io.conn->Close();
}

asio::awaitable<void> Watchdog(std::shared_ptr<Client> cl) {
  Client::IO& io = *cl->io();
  for (;;) {
    if (cl->Closed()) co_return;
    auto now = std::chrono::steady_clock::now();
    if (io.deadline <= now) {
      io.conn->Close();
      co_return;
    }
    boost::system::error_code ec;
    io.watchdog.expires_at(io.deadline);
    co_await io.watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Clients::Add(std::shared_ptr<Client> cl) {
  ReadMostlyWriterLock l(mu_);
  internal_[cl->ID] = std::move(cl);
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
  std::map<std::string, std::shared_ptr<Client>> gone;
  {
    ReadMostlyWriterLock l(mu_);
    gone.swap(internal_);
  }
}

bool Clients::DeleteIf(const std::shared_ptr<Client>& cl) {
  ReadMostlyWriterLock l(mu_);
  auto it = internal_.find(cl->ID);
  if (it == internal_.end() || it->second != cl) return false;
  internal_.erase(it);
  return true;
}

std::vector<std::shared_ptr<Client>> Clients::GetByListener(const std::string& id) const {
  ReadMostlyReaderLock l(mu_);
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& [k, cl] : internal_) {
    if (cl->Net.Listener == id && !cl->Closed()) out.push_back(cl);
  }
  return out;
}

}  // namespace nerra::mqtt
