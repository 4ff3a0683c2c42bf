// Inflight: a session's unfinished QoS 1 and 2 exchanges by packet id, with the receive and send
// quotas of MQTT 5 flow control.
//
// The client's packet ids (its publishes, answered by PUBACK, PUBREC and PUBCOMP entries) and the
// broker's (its publishes and PUBRELs) are separate spaces: an id the client uses never blocks or
// collides with one the broker hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/thread_annotations.h"
#include "mqtt/packets/packets.h"

namespace nerra::mqtt {

class Inflight {
 public:
  enum class Space { kOutbound, kInbound };
  // The space an entry belongs to, by its type.
  static Space SpaceOf(const packets::Packet& pk) {
    uint8_t t = pk.fixed_header.type;
    return t == packets::Puback || t == packets::Pubrec || t == packets::Pubcomp ? Space::kInbound
                                                                                 : Space::kOutbound;
  }

  Inflight() = default;
  Inflight(const Inflight&) = delete;
  Inflight& operator=(const Inflight&) = delete;

  // Stores the packet under its packet id in its space, replacing; true when the id was free.
  bool Set(packets::Packet pk) EXCLUDES(mu_);
  std::optional<packets::Packet> Get(uint16_t id, Space s = Space::kOutbound) const EXCLUDES(mu_);
  bool Has(uint16_t id, Space s = Space::kOutbound) const EXCLUDES(mu_);
  // True when the entry under `id` exists and is of this packet type.
  bool HasType(uint16_t id, uint8_t type, Space s) const EXCLUDES(mu_);
  // Read without the lock: every delivery to the client asks, from any thread.
  size_t Len() const { return size_.load(std::memory_order_relaxed); }
  bool Delete(uint16_t id, Space s = Space::kOutbound) EXCLUDES(mu_);
  // Deletes the entry of this packet's id in the packet's space.
  bool DeleteEntry(const packets::Packet& pk) { return Delete(pk.packet_id, SpaceOf(pk)); }
  // A copy of every entry; the quotas of the copy are 0.
  std::unique_ptr<Inflight> Clone() const EXCLUDES(mu_);
  // Replaces every entry with a copy of those of `other` (a session taken over); the quotas
  // stay this store's.
  void CopyEntriesFrom(const Inflight& other) EXCLUDES(mu_);
  // Copies sorted by creation time, oldest first; with `immediate` only held packets
  // (expiry below 0).
  std::vector<packets::Packet> GetAll(bool immediate) const EXCLUDES(mu_);
  // The oldest held packet.
  std::optional<packets::Packet> NextImmediate() const EXCLUDES(mu_);

  void DecreaseReceiveQuota() { Decrease(receive_quota_); }
  void IncreaseReceiveQuota() { Increase(receive_quota_, maximum_receive_quota_); }
  void ResetReceiveQuota(int32_t n) {
    receive_quota_.store(n);
    maximum_receive_quota_.store(n);
  }
  void DecreaseSendQuota() { Decrease(send_quota_); }
  void IncreaseSendQuota() { Increase(send_quota_, maximum_send_quota_); }
  void ResetSendQuota(int32_t n) {
    send_quota_.store(n);
    maximum_send_quota_.store(n);
  }
  int32_t ReceiveQuota() const { return receive_quota_.load(); }
  int32_t SendQuota() const { return send_quota_.load(); }
  int32_t MaximumReceiveQuota() const { return maximum_receive_quota_.load(); }
  int32_t MaximumSendQuota() const { return maximum_send_quota_.load(); }

 private:
  static void Decrease(std::atomic<int32_t>& q) {
    int32_t v = q.load();
    while (v > 0 && !q.compare_exchange_weak(v, v - 1)) {
    }
  }
  static void Increase(std::atomic<int32_t>& q, const std::atomic<int32_t>& max) {
    int32_t v = q.load();
    while (v < max.load() && !q.compare_exchange_weak(v, v + 1)) {
    }
  }

  static uint32_t Key(uint16_t id, Space s) {
    return static_cast<uint32_t>(id) | (s == Space::kInbound ? 0x10000u : 0u);
  }

  mutable SharedMutex mu_;
  std::map<uint32_t, packets::Packet> internal_ GUARDED_BY(mu_);
  std::atomic<size_t> size_{0};  // internal_.size(), stored under mu_
  // The entries held for send quota (expiry below 0) by (created, key): the oldest held entry
  // is found without a walk over every entry, which a session with a small receive maximum
  // asks for after each packet it sends the broker.
  std::set<std::pair<int64_t, uint32_t>> held_ GUARDED_BY(mu_);
  std::atomic<int32_t> receive_quota_{0};
  std::atomic<int32_t> send_quota_{0};
  std::atomic<int32_t> maximum_receive_quota_{0};
  std::atomic<int32_t> maximum_send_quota_{0};
};

}  // namespace nerra::mqtt
