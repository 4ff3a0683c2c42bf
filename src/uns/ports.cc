// The default indexed reads of EntityStore, answered from KVScan.
#include "uns/ports.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <tuple>

#include "json/json.h"
#include "uns/topic.h"

namespace nerra::uns {
namespace {

// A payload that does not parse, is not an object or has no string id simply does not match. A
// missing or null id differs from "", so searching for an empty id does not find it.
bool PayloadIDIs(std::string_view payload, std::string_view id) {
  auto v = json::Parse(payload);
  if (!v.ok() || !v->is_object()) return false;
  const auto* member = v->as_object().if_contains("id");
  return member != nullptr && member->is_string() && std::string_view(member->get_string()) == id;
}

// The character after the prefix must be a slash, so that "a/b" covers "a/b" and "a/b/c" but not
// "a/bc".
bool AtOrBelow(std::string_view record_path, std::string_view path) {
  if (record_path.size() < path.size() || record_path.substr(0, path.size()) != path) return false;
  return record_path.size() == path.size() || record_path[path.size()] == '/';
}

}  // namespace

// A topic that does not parse answers nullopt, not an error, whereas a failed scan is passed on as
// an error.
Result<std::optional<KVRecord>> EntityStore::KVGetRecord(std::string_view topic) {
  auto parsed = Parse(topic);
  if (!parsed.ok()) return std::optional<KVRecord>();
  NERRA_ASSIGN_OR_RETURN(auto records, KVScan(parsed->contract, parsed->node_id));
  for (KVRecord& r : records) {
    if (r.topic == topic) return std::optional<KVRecord>(std::move(r));
  }
  return std::optional<KVRecord>();
}

Result<std::vector<KVRecord>> EntityStore::KVFindID(std::string_view contract,
                                                    std::string_view node_id, std::string_view id) {
  // An empty node_id selects the scan over all nodes; matches keep the scan's order.
  NERRA_ASSIGN_OR_RETURN(auto records,
                         node_id.empty() ? KVScanAll(contract) : KVScan(contract, node_id));
  std::vector<KVRecord> out;
  for (KVRecord& r : records) {
    if (PayloadIDIs(r.payload, id)) out.push_back(std::move(r));
  }
  return out;
}

// One failed scan fails the whole call, so a partial result is not returned. A contract listed
// twice contributes its records twice.
Result<std::vector<KVRecord>> EntityStore::KVScanPath(std::string_view node_id,
                                                      std::string_view path,
                                                      const std::vector<std::string>& contracts) {
  std::vector<KVRecord> out;
  for (const std::string& contract : contracts) {
    NERRA_ASSIGN_OR_RETURN(auto records, KVScan(contract, node_id));
    for (KVRecord& r : records) {
      if (AtOrBelow(r.path, path)) out.push_back(std::move(r));
    }
  }
  // Each scan is ordered on its own, but joining several contracts breaks that order, so the
  // combined list is sorted again by path, node and topic.
  std::stable_sort(out.begin(), out.end(), [](const KVRecord& a, const KVRecord& b) {
    return std::tie(a.path, a.node_id, a.topic) < std::tie(b.path, b.node_id, b.topic);
  });
  return out;
}

}  // namespace nerra::uns
