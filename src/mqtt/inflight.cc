#include "mqtt/inflight.h"

#include <algorithm>

namespace nerra::mqtt {

bool Inflight::Set(const packets::Packet& pk) {
  WriterLock l(mu_);
  auto [it, inserted] = internal_.insert_or_assign(Key(pk.packet_id, SpaceOf(pk)), pk);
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
  bool erased = internal_.erase(Key(id, s)) != 0;
  size_.store(internal_.size(), std::memory_order_relaxed);
  return erased;
}

std::unique_ptr<Inflight> Inflight::Clone() const {
  auto out = std::make_unique<Inflight>();
  ReaderLock l(mu_);
  WriterLock lo(out->mu_);
  out->internal_ = internal_;
  out->size_.store(internal_.size(), std::memory_order_relaxed);
  return out;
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
  std::stable_sort(out.begin(), out.end(), [](const packets::Packet& a, const packets::Packet& b) {
    return a.created < b.created;
  });
  return out;
}

std::optional<packets::Packet> Inflight::NextImmediate() const {
  ReaderLock l(mu_);
  const packets::Packet* best = nullptr;
  for (const auto& [id, pk] : internal_) {
    if (pk.expiry < 0 && (best == nullptr || pk.created < best->created)) best = &pk;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace nerra::mqtt
