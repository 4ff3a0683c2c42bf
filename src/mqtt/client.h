// Client: the broker's side of one MQTT session, and Clients, the registry of sessions.
//
// A network session runs on its connection's strand: the connection task reads and processes
// one packet at a time, and a writer task, started when something is queued and gone when the
// queue is empty, writes what is queued. Deliveries from other sessions only enqueue (a full queue
// refuses them); the broker's own answers (CONNACK, acknowledgements, DISCONNECT) are encoded by
// the caller and queued in order. An idle session keeps neither a read nor a write buffer.
// Sessions without a connection (the in-process client, restored sessions) accept every write
// and write nothing.
//
// What a CONNECT set (identifier, properties, listener) is written on the connection's task
// before the session is registered in Clients and only read afterwards; what changes later
// (the will, the session expiry, the stop state, the in-flight store, the subscriptions) is
// guarded or atomic.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "mqtt/inflight.h"
#include "mqtt/options.h"
#include "mqtt/packets/packets.h"
#include "mqtt/read_mostly.h"
#include "mqtt/subscriptions.h"
#include "mqtt/system/info.h"

namespace nerra::net {
class Stream;
}

namespace nerra::mqtt {

class Hooks;

struct Will {
  packets::Payload Payload;
  std::vector<packets::UserProperty> User;
  std::string TopicName;
  uint32_t Flag = 0;  // 1 while the session has a will to send
  uint32_t WillDelayInterval = 0;
  uint8_t Qos = 0;
  bool Retain = false;
};

// What the CONNECT set (its version 5 properties: Client::ConnectProperties).
struct ClientProperties {
  packets::Bytes Username;
  uint8_t ProtocolVersion = 4;
  bool Clean = false;
};

// The broker services a session uses; they outlive it.
struct ClientOps {
  const Options* options = nullptr;
  system::Info* info = nullptr;
  Hooks* hooks = nullptr;
  log::Logger* log = nullptr;
};

// One message queued for a subscriber: the message as published, shared by every subscriber
// of the publish, and what this subscriber's copy changes.
struct Delivery {
  std::shared_ptr<const packets::Packet> message;
  std::vector<int64_t> subscription_ids;  // ascending; empty for none
  uint16_t packet_id = 0;
  uint8_t qos = 0;
  bool retain = false;

  // The subscriber's copy as a packet: the PUBLISH fields of the message (its payload shared)
  // with this subscriber's QoS, retain flag, packet id and subscription identifiers.
  packets::Packet Materialize() const;
  // The same into `out`, reusing its storage; `out` must hold no field a PUBLISH does not carry.
  void MaterializeInto(packets::Packet& out) const;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `stream` may be null (in-process client, restored session).
  Client(std::shared_ptr<net::Stream> stream, ClientOps ops);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Identity and what the CONNECT set: read-only once the session is registered.
  const std::string& ID() const { return id_; }
  const ClientProperties& Properties() const { return props_; }
  // The CONNECT's version 5 properties, copied without the topic alias, the receive maximum
  // capped at MaximumInflight, an assigned client id and the CONNACK's session expiry clamp
  // added; all absent for a CONNECT without any (every version 3 or 4 one).
  const packets::Properties& ConnectProperties() const;
  uint8_t ProtocolVersion() const { return props_.ProtocolVersion; }
  const std::string& Listener() const { return listener_; }
  // The peer's address ("" without a connection).
  const std::string& Remote() const;
  bool Inline() const { return inline_; }
  bool HasConnection() const { return io_ != nullptr; }
  // The DER of the TLS client certificate the peer presented, if any (known once the TLS
  // handshake is done, which the broker completes before it reads the CONNECT).
  std::optional<std::string> PeerCertificate() const;
  // Replaces the user name: for a hook authenticating the CONNECT (OnConnectAuthenticate), before
  // the session is registered.
  void SetUsername(packets::Bytes username) { props_.Username = std::move(username); }

  // Who the session is, set once by the broker that makes it, before it is registered: its
  // client id, its listener, and whether it is the in-process client (which holds no receive
  // quota).
  void SetIdentity(std::string id, std::string listener, bool inline_client);
  // A stored session brought back: what its CONNECT set, and its will (Flag 0 for none). Its
  // version 5 properties go through MutableConnectProperties. Before it is registered.
  void Restore(ClientProperties props, mqtt::Will will) EXCLUDES(mu_);
  // The CONNECT's version 5 properties for the broker to complete: the CONNACK's session expiry
  // clamp, a restored session's properties. Before the session is registered.
  packets::Properties& MutableConnectProperties();
  // The keep alive the CONNECT asked for, in seconds (0: none).
  uint16_t Keepalive() const { return keepalive_; }

  // Makes this connection's session end with it whatever the CONNECT asked: it takes nothing
  // over (the CONNACK answers no session present; a version 5 one carries a session expiry
  // interval of 0) and nothing of it is kept once the connection ends. For a hook authenticating
  // the CONNECT (OnConnectAuthenticate), before the session is registered.
  void EndSessionWithConnection() { end_session_.store(true); }
  bool SessionEndsWithConnection() const { return end_session_.load(); }

  // The CONNACK code of a CONNECT that authentication refuses for a reason other than its
  // credentials (the server cannot take the client for now, say); unset, such a refusal is "bad
  // username or password". For a hook authenticating the CONNECT (OnConnectAuthenticate) that
  // answers false; read by the broker right after, on the same thread.
  void RefuseConnectWith(const packets::Code& code) { connect_refusal_ = code; }
  const std::optional<packets::Code>& ConnectRefusal() const { return connect_refusal_; }

  // The session expiry interval in force, when one was set (CONNECT, clamped by the CONNACK, then
  // a DISCONNECT may change it).
  std::optional<uint32_t> SessionExpiry() const;
  void SetSessionExpiry(uint32_t seconds);

  // The will as the CONNECT set it (Flag 0 once sent or discarded).
  mqtt::Will PendingWill() const EXCLUDES(mu_);
  // Takes the will, leaving none; Flag 0 when there was none.
  mqtt::Will TakeWill() EXCLUDES(mu_);
  void ClearWill() EXCLUDES(mu_);

  Inflight& InflightStore() { return inflight_; }
  const Inflight& InflightStore() const { return inflight_; }
  Subscriptions& OwnSubscriptions() { return subscriptions_; }
  const Subscriptions& OwnSubscriptions() const { return subscriptions_; }
  // The topic aliases the client set, made on first use; the connection's task only.
  InboundTopicAliases& inbound_aliases();

  // Fills the session from a CONNECT; validates nothing.
  void ParseConnect(const std::string& listener, const packets::Packet& pk);

  // Encodes the packet for this client and queues it for writing after what is queued.
  // "connection not open" once stopped; "packet too large" over the client's maximum.
  Status WritePacket(packets::Packet pk);
  // Queues a delivery without waiting; false when the outbound queue is full (by count or by
  // bytes; a delivery larger than the byte bound alone is taken into an empty queue).
  bool Deliver(Delivery&& d);
  // Whether the outbound queue would take a delivery of `bytes` payload and topic bytes now.
  bool HasRoomFor(size_t bytes) const;
  // Blocks until the outbound queue has room for `bytes` (HasRoomFor), the client is stopped or
  // `time` reaches `deadline`; the delivery that follows finds out which. Only off the I/O
  // threads.
  void WaitForRoom(size_t bytes, const TimeSource& time, MonotonicTime deadline) const;
  // Encoded answers waiting for the writer.
  size_t PendingBytes() const;

  // The next free packet id; "quota exceeded" when every id is in flight.
  Result<uint16_t> NextPacketID() EXCLUDES(mu_);

  // Stops the session once: flushes what is queued for writing (bounded by one second), closes
  // the connection and marks the disconnect time. A later call does nothing.
  void Stop(std::optional<Error> cause = std::nullopt) EXCLUDES(mu_);
  std::optional<Error> StopCause() const EXCLUDES(mu_);
  int64_t StopTime() const { return disconnected_.load(); }
  bool Closed() const { return !open_.load(); }
  bool IsTakenOver() const { return taken_over_.load(); }
  // True once the client ended its connection with DISCONNECT 0x00 (its will is discarded).
  bool DisconnectedCleanly() const { return clean_disconnect_.load(); }
  void MarkDisconnectedCleanly() { clean_disconnect_.store(true); }
  // Marks a session another connection took over: its end leaves the session to that one.
  void MarkTakenOver() { taken_over_.store(true); }

  // Resends every in-flight packet (a resumed session). A held packet goes out like the others
  // and is held no longer; a packet too large for the client is dropped (DropUnsendable).
  Status ResendInflightMessages(bool force);
  void ClearInflights();
  std::vector<uint16_t> ClearExpiredInflights(int64_t now, int64_t maximum_expiry);
  // Gives up an outbound publish that cannot be encoded within the client's maximum packet size:
  // a QoS 1 or 2 one leaves the in-flight store and gives back its send quota; counted in
  // Info.MessagesTooLarge and logged at most once a second per client.
  void DropUnsendable(const packets::Packet& pk);

  // Ends the writer when it has been parked with nothing to write for `idle_ms` or more, so
  // that an idle session holds no writer; from any thread.
  void EndIdleWriter(int64_t now_ms, int64_t idle_ms);

  // Counts a delivery dropped because the client's store is full. Returns the number of drops to
  // report in a warning, at most one a second (the first at once), or 0 while they are held back.
  int64_t CountQuotaDrop() { return quota_drops_.Count(); }

  const ClientOps& ops() const { return ops_; }

  // Per-client adjustments, hooks and encoding of one packet, appended to `out` (on an error
  // `out` is as it was). The statistics are counted in `counts`, or at once when it is null.
  Status EncodeTo(packets::Packet& pk, packets::ByteBuffer& out, system::Traffic* counts = nullptr);

  // The connection side (outbound queue, writer, deadlines, read buffer); null without one.
  struct IO;
  IO* io() { return io_.get(); }

 private:
  // A rate-limited count of events of one kind.
  class Tally {
   public:
    // Counts one; returns the number to report now (at most once a second), else 0.
    int64_t Count();

   private:
    std::atomic<int64_t> pending_{0};
    std::atomic<int64_t> reported_ms_{INT64_MIN};  // steady clock
  };

  // As EncodeTo for a delivery, giving a PUBLISH its outbound topic alias. Only the writer calls
  // it, in wire order: an alias is taken when the packet that teaches it to the client is
  // written, and given back when that packet cannot be, so no later packet can carry an alias
  // the client never learned. Packets kept for resending hold their full topic.
  Status EncodeDelivery(packets::Packet& pk, packets::ByteBuffer& out, system::Traffic* counts);
  // Encodes a queued delivery into the writer's buffer; one that cannot be sent is dropped.
  void EncodeQueued(const Delivery& d, packets::ByteBuffer& buf, system::Traffic& sent);
  // Starts or wakes the writer as NeedsWriter answered, at once or, on a thread whose reader
  // batches writer starts, when that reader next waits; from any thread.
  void WakeWriter(int need);
  void StartWriter(int need);
  // The writer task: writes what is queued, by the buffered write rules. Once the queue is empty
  // a writer that writes often parks (a busy session keeps one writer) until more is queued or
  // EndIdleWriter ends it; any other ends, closing the stream when the session has stopped.
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Client> self);
  struct Writer;  // the writer task's state and steps
  friend class WakeBatch;

  ClientOps ops_;
  std::string id_;
  ClientProperties props_;
  // Absent while every property is: an idle version 3 session does not carry the record.
  std::unique_ptr<packets::Properties> props5_;
  std::string listener_;
  bool inline_ = false;
  uint16_t keepalive_ = 10;  // the connection's task only

  std::atomic<uint32_t> session_expiry_{0};
  std::atomic<bool> session_expiry_set_{false};
  // The client lock: the will, the stop cause and packet id allocation.
  mutable Mutex mu_;
  std::unique_ptr<mqtt::Will> will_ GUARDED_BY(mu_);  // absent: no will

  Inflight inflight_;
  Subscriptions subscriptions_;
  // Made on first use (most sessions never use topic aliases).
  std::unique_ptr<InboundTopicAliases> inbound_aliases_;    // the connection's task only
  std::unique_ptr<OutboundTopicAliases> outbound_aliases_;  // the writer only

  std::atomic<int64_t> disconnected_{0};
  std::atomic<bool> taken_over_{false};
  std::atomic<bool> clean_disconnect_{false};
  // Not kept when the connection ends (EndSession, EndSessionWithConnection).
  std::atomic<bool> end_session_{false};
  std::optional<packets::Code> connect_refusal_;  // the CONNECT's authentication only
  std::atomic<bool> open_{true};
  std::atomic<bool> stopped_{false};
  std::optional<Error> stop_cause_ GUARDED_BY(mu_);
  uint32_t packet_id_ GUARDED_BY(mu_) = 0;
  Tally quota_drops_;
  Tally too_large_;

  std::unique_ptr<IO> io_;
};

// Sessions by client id. Every delivery looks its subscriber up here, so readers take a
// read-mostly lock that readers on different threads do not share.
class Clients {
 public:
  void Add(std::shared_ptr<Client> cl) EXCLUDES(mu_);
  std::shared_ptr<Client> Get(const std::string& id) const EXCLUDES(mu_);
  std::map<std::string, std::shared_ptr<Client>> GetAll() const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  void Delete(const std::string& id) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // Removes the entry only while it is still this client.
  bool DeleteIf(const std::shared_ptr<Client>& cl) EXCLUDES(mu_);
  std::vector<std::shared_ptr<Client>> GetByListener(const std::string& id) const EXCLUDES(mu_);
  // Registers `cl` in place of `expected` (the session it took over, or none). Refused, and
  // nothing changed, when another session appeared meanwhile under a different user name.
  bool Register(const std::shared_ptr<Client>& cl, const std::shared_ptr<Client>& expected)
      EXCLUDES(mu_);

 private:
  mutable ReadMostlyMutex mu_;
  std::map<std::string, std::shared_ptr<Client>> internal_ GUARDED_BY(mu_);
};

// Unix seconds of `time`'s wall clock.
int64_t NowUnix(const TimeSource& time);
// Milliseconds of `time`'s monotonic clock.
int64_t SteadyMillis(const TimeSource& time);

// The expiry rule: Unix seconds at which a message created at `created` with its own message
// expiry interval `own` (0 for none) expires under the broker's maximum; 0 for never.
int64_t ExpiryTime(const Capabilities& caps, int64_t created, uint32_t own);

}  // namespace nerra::mqtt
