/*
 * Keeps three views of one session's packets in step: the map by key, the ordered index of held
 * packets, and the size that is read without the lock. Each change to the map updates the other
 * two under the same writer lock. Lookups hand out copies, so a result stays valid after the lock
 * is gone, and a changed packet takes effect only once it is passed to Set again.
 */
#include "mqtt/inflight.h"

#include <algorithm>

namespace nerra::mqtt {

bool Inflight::Set(packets::Packet pk) {
  const uint32_t key = Key(pk.packet_id, SpaceOf(pk));
  // Read before the packet is moved into the map.
  const bool held = pk.expiry < 0;
  const int64_t created = pk.created;
  WriterLock l(mu_);
  auto it = internal_.find(key);
  const bool inserted = it == internal_.end();
  if (inserted) {
    internal_.emplace(key, std::move(pk));
  } else {
    // The index entry carries the old creation time, so it goes before the overwrite: replacing
    // held outbound id 5 created at 100 with one created at 200 erases {100, 5}, then inserts
    // {200, 5}.
    if (it->second.expiry < 0) held_.erase({it->second.created, key});
    it->second = std::move(pk);
  }
  if (held) held_.insert({created, key});
  size_.store(internal_.size(), std::memory_order_relaxed);
  return inserted;
}

std::optional<packets::Packet> Inflight::Get(uint16_t id, Space s) const {
  ReaderLock l(mu_);
  auto it = internal_.find(Key(id, s));
  if (it == internal_.end()) return std::nullopt;
  return it->second;
}

bool Inflight::Has(uint16_t id, Space s) const {
  ReaderLock l(mu_);
  return internal_.count(Key(id, s)) != 0;
}

bool Inflight::HasType(uint16_t id, uint8_t type, Space s) const {
  ReaderLock l(mu_);
  auto it = internal_.find(Key(id, s));
  return it != internal_.end() && it->second.fixed_header.type == type;
}

bool Inflight::Delete(uint16_t id, Space s) {
  WriterLock l(mu_);
  auto it = internal_.find(Key(id, s));
  if (it == internal_.end()) return false;
  // Needs the map entry's creation time and key, so it precedes the erase that invalidates the
  // iterator.
  if (it->second.expiry < 0) held_.erase({it->second.created, it->first});
  internal_.erase(it);
  size_.store(internal_.size(), std::memory_order_relaxed);
  return true;
}

std::unique_ptr<Inflight> Inflight::Clone() const {
  auto out = std::make_unique<Inflight>();
  ReaderLock l(mu_);
  WriterLock lo(out->mu_);
  out->internal_ = internal_;
  out->size_.store(internal_.size(), std::memory_order_relaxed);
  out->held_ = held_;
  return out;
}

void Inflight::CopyEntriesFrom(const Inflight& other) {
  // Copied through locals so the two locks are never held together: two stores copying from each
  // other cannot deadlock.
  std::map<uint32_t, packets::Packet> entries;
  std::set<std::pair<int64_t, uint32_t>> held;
  {
    ReaderLock l(other.mu_);
    entries = other.internal_;
    held = other.held_;
  }
  WriterLock l(mu_);
  internal_ = std::move(entries);
  held_ = std::move(held);
  size_.store(internal_.size(), std::memory_order_relaxed);
}

std::vector<packets::Packet> Inflight::GetAll(bool immediate) const {
  std::vector<packets::Packet> out;
  {
    ReaderLock l(mu_);
    out.reserve(internal_.size());
    for (const auto& [id, pk] : internal_) {
      if (!immediate || pk.expiry < 0) out.push_back(pk);
    }
  }
  // Stable, so packets created at the same time stay in key order, outbound before inbound.
  std::stable_sort(out.begin(), out.end(), [](const packets::Packet& a, const packets::Packet& b) {
    return a.created < b.created;
  });
  return out;
}

std::optional<packets::Packet> Inflight::NextImmediate() const {
  ReaderLock l(mu_);
  // The first by key among the oldest, as a walk in key order keeping the first oldest finds.
  if (held_.empty()) return std::nullopt;
  return internal_.at(held_.begin()->second);
}

}  // namespace nerra::mqtt
