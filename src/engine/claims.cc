// What a record may claim: an element or resource id held at one path is not taken by a record at
// another, and an acknowledgement names a command addressed to the client that sends it.
#include <boost/json/value.hpp>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "json/json.h"
#include "uns/payload.h"

namespace nerra::engine {
namespace {

// The `correlation_id` of a JSON object payload; empty when it has none.
std::string CorrelationOf(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v.ok() || !v->is_object()) return {};
  auto id = json::GetString(v->get_object(), "correlation_id");
  return id.ok() && id->has_value() ? std::move(**id) : std::string();
}

// The first window of a backward search of the commands stream; each further one is twice as
// long. Acknowledgements mostly answer recent commands.
constexpr uint64_t kAckWindow = 256;

}  // namespace

Result<std::optional<std::string>> Engine::IDHeldElsewhere(std::string_view contract,
                                                           std::string_view id,
                                                           std::string_view topic) const {
  using Out = std::optional<std::string>;
  if (id.empty()) return Out();
  if (contract == "_SystemElement") {
    auto p = uns::Parse(topic);
    std::optional<std::string> held = elements_.PathOf(id);
    if (!held.has_value() || (p.ok() && *held == p->path)) return Out();
    return held;
  }
  if (contract != "_Resource") return Out();
  NERRA_ASSIGN_OR_RETURN(std::vector<uns::KVRecord> all, ScanContractAll(contract));
  for (const uns::KVRecord& r : all) {
    if (r.topic != topic && uns::ResourceID(r.payload) == id) return Out(r.path);
  }
  return Out();
}

Result<std::optional<std::string>> Engine::IDClaimRefusal(
    const uns::Parsed& p, std::string_view topic, std::string_view payload,
    const std::function<bool(std::string_view path)>& cleared) const {
  using Out = std::optional<std::string>;
  const std::string id = uns::ClaimedID(p.contract, payload);
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> held, IDHeldElsewhere(p.contract, id, topic));
  if (!held.has_value() || (cleared && cleared(*held))) return Out();
  return fmt::format(
      "{} id {} is held at another path: an id moves only with its old position "
      "cleared in the same write",
      p.contract, Quote(id));
}

Result<bool> Engine::AckAddressedTo(const uns::Entry& entry, std::string_view payload) const {
  const std::string correlation = CorrelationOf(payload);
  if (correlation.empty()) return false;
  std::vector<std::string> zones = uns::WriteZones(this, entry);
  if (auto placed = PathOf(entry.element)) zones.push_back(std::move(*placed));
  // A command addressed to the client itself, or one at this node in its zone that no executor
  // here runs (those the node acknowledges itself).
  auto addressed = [&](const store::StoredRecord& r) {
    auto p = uns::Parse(r.topic);
    if (!p.ok() || ClassOf(p->contract) != uns::ClassCmd) return false;
    if (p->node_id != entry.ulid) {
      if (p->node_id != node_id_ || (exec_ != nullptr && exec_->Handles(p->contract))) return false;
      bool in_zone = false;
      for (const std::string& z : zones) in_zone = in_zone || uns::ZoneCovers(z, p->path);
      if (!in_zone) return false;
    }
    return CorrelationOf(r.payload) == correlation;
  };
  uint64_t to = store_->NextOffset(uns::kStreamCommands);
  for (uint64_t window = kAckWindow; to > 1; window *= 2) {
    const uint64_t from = to - 1 > window ? to - window : 1;
    // The first record at `to` or beyond ends the window: it was searched before.
    store::ReadResult r = store_->ReadRecords(
        uns::kStreamCommands, from, 1,
        [&](const store::StoredRecord& rec) { return rec.offset >= to || addressed(rec); });
    if (!r.status.ok()) return std::move(r.status).error();
    if (!r.records.empty() && r.records[0].offset < to) return true;
    to = from;
  }
  return false;
}

}  // namespace nerra::engine
