/*
 * Keeps two mirrored maps per indexed contract: topic to its latest id and offset, and id to the
 * topics holding it. Observe and the first load in Candidates both write through ApplyLocked,
 * where the higher offset wins. Observe drops everything until a first lookup raises following_,
 * which must happen before the scan starts. The scan runs without the lock, so two early lookups
 * may both load; the repeated offsets then change nothing.
 */
#include "engine/id_index.h"

#include <boost/json/value.hpp>

#include "engine/internal.h"
#include "json/json.h"
#include "uns/topic.h"

namespace nerra::engine {
namespace {

// A contract's position here is its index into tables_, so this list and kContracts must change
// together.
constexpr std::array<std::string_view, 6> kIndexed = {
    "_SystemElement", "_Signal", "_Constant", "_Node", "_ExternalReference", "_ExternalSystem"};

}  // namespace

namespace internal {

// An empty result stands for "no id", whatever the cause: no payload, unreadable JSON, or a
// non-string member such as {"id": 7}.
std::string PayloadID(std::string_view payload) {
  if (payload.empty()) return {};
  auto v = json::Parse(payload);
  if (!v.ok() || !v->is_object()) return {};
  const boost::json::value* id = v->get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return {};
  return std::string(id->get_string());
}

}  // namespace internal

int IDIndex::Slot(std::string_view contract) {
  for (size_t i = 0; i < kIndexed.size(); ++i) {
    if (kIndexed[i] == contract) return static_cast<int>(i);
  }
  return -1;
}

bool IDIndex::Indexed(std::string_view contract) { return Slot(contract) >= 0; }

void IDIndex::ApplyLocked(int slot, std::string_view topic, std::string_view node, std::string id,
                          uint64_t offset) {
  Table& t = tables_[slot];
  auto it = t.by_topic.find(topic);
  if (it != t.by_topic.end()) {
    if (it->second.offset >= offset) return;  // an older record of the topic, seen late
    if (!it->second.id.empty()) {
      // Each non-empty id in by_topic has its entry in by_id, so this find cannot miss. Sets that
      // become empty are erased.
      auto ids = t.by_id.find(it->second.id);
      ids->second.erase(it->first);
      if (ids->second.empty()) t.by_id.erase(ids);
    }
  } else {
    it = t.by_topic.emplace(std::string(topic), Held{}).first;
  }
  it->second.offset = offset;
  it->second.node = std::string(node);
  // A removed value stays in by_topic with an empty id, so its offset still blocks an older record
  // that arrives late.
  it->second.id = std::move(id);
  if (!it->second.id.empty()) t.by_id[it->second.id].insert(it->first);
}

void IDIndex::Observe(std::string_view contract, std::string_view topic, std::string_view node,
                      std::string_view payload, uint64_t offset) {
  const int slot = Slot(contract);
  if (slot < 0) return;
  {
    MutexLock lock(mu_);
    if (!following_) return;  // the first load will read the stored value
  }
  // Parsed outside the lock to keep it short; a write that overtakes this one meanwhile is settled
  // by offset.
  std::string id = internal::PayloadID(payload);
  MutexLock lock(mu_);
  ApplyLocked(slot, topic, node, std::move(id), offset);
}

Result<std::vector<std::string>> IDIndex::Candidates(std::string_view contract,
                                                     std::string_view node, std::string_view id,
                                                     const ScanAll& scan) {
  const int slot = Slot(contract);
  if (slot < 0) return Error::New("contract " + std::string(contract) + " is not indexed");
  bool loaded = false;
  {
    MutexLock lock(mu_);
    // From here on every stored value is followed, so a load that starts after this point
    // misses nothing: what it cannot see yet arrives through Observe.
    following_ = true;
    loaded = loaded_;
  }
  if (!loaded) {
    NERRA_ASSIGN_OR_RETURN(std::vector<store::KVEntry> all, scan());
    struct Seen {
      int slot;
      store::KVEntry* value;
      std::string id;
    };
    std::vector<Seen> seen;
    for (store::KVEntry& v : all) {
      auto p = uns::Parse(v.topic);
      const int s = p.ok() ? Slot(p->contract) : -1;
      if (s >= 0) seen.push_back({s, &v, internal::PayloadID(v.payload)});
    }
    MutexLock lock(mu_);
    for (Seen& s : seen) {
      ApplyLocked(s.slot, s.value->topic, s.value->node_id, std::move(s.id), s.value->offset);
    }
    loaded_ = true;
  }
  std::vector<std::string> out;
  MutexLock lock(mu_);
  const Table& t = tables_[slot];
  auto it = t.by_id.find(id);
  if (it == t.by_id.end()) return out;
  for (const std::string& topic : it->second) {
    if (node.empty() || t.by_topic.find(topic)->second.node == node) out.push_back(topic);
  }
  return out;
}

}  // namespace nerra::engine
