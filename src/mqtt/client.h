// Client: the broker's side of one MQTT session, and Clients, the registry of sessions.
//
// A network session has two tasks on its connection's strand: the connection task reads and
// processes one packet at a time, and the writer task drains the outbound queue. Deliveries from
// other sessions only enqueue (a full queue refuses them); the broker's own answers (CONNACK,
// acknowledgements, DISCONNECT) are encoded by the caller and queued ahead of nothing, in order.
// Sessions without a connection (the in-process client, restored sessions) accept every write
// and write nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "mqtt/inflight.h"
#include "mqtt/listeners/conn.h"
#include "mqtt/options.h"
#include "mqtt/packets/packets.h"
#include "mqtt/read_mostly.h"
#include "mqtt/subscriptions.h"
#include "mqtt/system/info.h"

namespace nerra::mqtt {

class Hooks;

struct Will {
  packets::Bytes Payload;
  std::vector<packets::UserProperty> User;
  std::string TopicName;
  uint32_t Flag = 0;
  uint32_t WillDelayInterval = 0;
  uint8_t Qos = 0;
  bool Retain = false;
};

struct ClientProperties {
  packets::Properties Props;
  mqtt::Will Will;
  packets::Bytes Username;
  uint8_t ProtocolVersion = 4;
  bool Clean = false;
};

// The broker services a session uses.
struct ClientOps {
  const Options* options = nullptr;
  system::Info* info = nullptr;
  Hooks* hooks = nullptr;
  log::Logger* log = nullptr;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `conn` may be null (in-process client, restored session).
  Client(std::shared_ptr<listeners::Conn> conn, ClientOps ops);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientProperties Properties;
  std::string ID;

  struct NetState {
    std::shared_ptr<listeners::Conn> Conn;
    std::string Remote;
    std::string Listener;
    bool Inline = false;
    std::optional<std::string> PeerCertificate;  // DER of a TLS client certificate
  } Net;

  struct ClientState {
    std::unique_ptr<InboundTopicAliases> InboundAliases;
    std::unique_ptr<OutboundTopicAliases> OutboundAliases;
    std::unique_ptr<mqtt::Inflight> Inflight;
    mqtt::Subscriptions Subscriptions;
    std::atomic<int64_t> disconnected{0};
    std::atomic<bool> isTakenOver{false};
    std::atomic<uint32_t> packetID{0};
    uint16_t Keepalive = 10;
  } State;

  // Fills the session from a CONNECT; validates nothing.
  void ParseConnect(const std::string& listener, const packets::Packet& pk);

  // Encodes the packet for this client and queues it for writing ahead of later writes.
  // "connection not open" once stopped; "packet too large" over the client's maximum.
  Status WritePacket(packets::Packet pk);
  // Queues a delivery without waiting; false when the outbound queue is full.
  bool Deliver(packets::Packet&& pk);
  // Encoded bytes waiting for the writer (answers and final packets).
  size_t PendingBytes() const;

  // The next free packet id; "quota exceeded" when every id is in flight.
  Result<uint16_t> NextPacketID();

  // Stops the session once: flushes what is queued for writing (bounded by one second), closes
  // the connection and marks the disconnect time. A later call does nothing.
  void Stop(std::optional<Error> cause = std::nullopt);
  std::optional<Error> StopCause() const;
  int64_t StopTime() const { return State.disconnected.load(); }
  bool Closed() const { return !open_.load(); }
  bool IsTakenOver() const { return State.isTakenOver.load(); }

  // Counts a delivery dropped because the client's store is full. Returns the number of drops to
  // report in a warning, at most one a second (the first at once), or 0 while they are held back:
  // a subscriber that stops acknowledging under a busy topic would otherwise cost a log line,
  // and a lock in the logger, per message.
  int64_t CountQuotaDrop();

  // Resends every in-flight packet (a resumed session).
  Status ResendInflightMessages(bool force);
  void ClearInflights();
  std::vector<uint16_t> ClearExpiredInflights(int64_t now, int64_t maximum_expiry);

  // Run by the server on the connection's strand.
  struct IO;
  IO* io() { return io_.get(); }
  const ClientOps& ops() const { return ops_; }

  // Per-client adjustments, hooks and encoding of one packet (the counters move too).
  Result<std::string> Encode(packets::Packet& pk);
  // As Encode, appending the bytes to `out`; on an error `out` is as it was. With `counts` the
  // statistics are counted there instead.
  Status EncodeTo(packets::Packet& pk, packets::ByteBuffer& out, system::Traffic* counts = nullptr);
  // As EncodeTo for a delivery, giving a PUBLISH its outbound topic alias. Only the writer
  // calls it, in wire order: an alias is taken when the packet that teaches it to the client is
  // written, and given back when that packet cannot be, so no later packet can carry an alias
  // the client never learned. Packets kept for resending hold their full topic.
  Status EncodeDelivery(packets::Packet& pk, packets::ByteBuffer& out, system::Traffic* counts);

 private:
  ClientOps ops_;
  std::unique_ptr<IO> io_;
  std::atomic<bool> open_{true};
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> quota_drops_{0};              // since the last warning
  std::atomic<int64_t> quota_warned_ms_{INT64_MIN};  // steady clock, ms
  mutable Mutex cause_mu_;
  std::optional<Error> stop_cause_ GUARDED_BY(cause_mu_);
  Mutex id_mu_;

  friend class Server;
  friend struct IOAccess;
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

 private:
  mutable ReadMostlyMutex mu_;
  std::map<std::string, std::shared_ptr<Client>> internal_ GUARDED_BY(mu_);
};

int64_t NowUnix();

}  // namespace nerra::mqtt
