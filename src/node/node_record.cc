/*
 * Keeps the node's own `_Node` entity current by comparing a freshly built description with the
 * stored one and upserting only on a difference. OnPosition and Refresh both end in AuthorLocked,
 * which reads the stored record, tests it with UpToDate, lays the node's members over the stored
 * ones and sends the result through the ports. record_mu_ covers that whole read, compare and
 * write, so two authorings cannot interleave. position_mu_ guards only the known position and is
 * released before record_mu_ is taken.
 */
#include "node/node_record.h"

#include <boost/json/value.hpp>
#include <map>

#include "base/text.h"
#include "configure/configure.h"
#include "json/json.h"
#include "json/raw.h"
#include "uns/topic.h"

namespace nerra::node {
namespace {

class ConfigurePortsImpl final : public NodeRecordPorts {
 public:
  ConfigurePortsImpl(uns::EntityStore& entities, engine::CommandExecutor& configure)
      : entities_(entities), configure_(configure) {}

  Result<std::optional<std::string>> StoredRecord(std::string_view topic) override {
    return entities_.KVGet(topic);
  }
  engine::ExecResult UpsertEntities(std::string_view payload) override {
    uns::CommandContext node_acts;
    node_acts.node_knows_position = true;
    return configure_.Execute(node_acts, configure::kContract, "entity/upsert", payload);
  }

 private:
  uns::EntityStore& entities_;
  engine::CommandExecutor& configure_;
};

using Members = std::map<std::string, std::string, std::less<>>;

// A missing key and a value that does not read as a string both give "", so callers treat them
// alike.
std::string RawText(const Members& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  return json::RawString(it->second).value_or("");
}

// The stored record's members; nullopt when there is none or it is not a JSON object.
std::optional<Members> StoredMembers(const std::optional<std::string>& stored) {
  // Text that does not parse counts as no record, so AuthorLocked then builds a fresh one instead
  // of merging.
  if (!stored || !json::Parse(*stored).ok()) return std::nullopt;
  auto members = json::RawMemberMap(*stored);
  if (!members) return std::nullopt;
  Members out;
  for (const auto& [k, v] : *members) out.emplace(k, std::string(v));
  return out;
}

// True when the stored record already says what the node would write.
bool UpToDate(const Members& stored, std::string_view element, std::string_view inventory) {
  if (RawText(stored, "root_system_element_id") != element) return false;
  // The inventory is built with the current time, so it is compared through SameNetworkInventory
  // and not as text.
  auto nics = stored.find("network_interfaces");
  if (nics == stored.end() || !SameNetworkInventory(nics->second, inventory)) return false;
  // Only the catalogue's presence counts: a stored, older catalogue is left as it is.
  auto metrics = stored.find("health_metrics");
  if (metrics == stored.end()) return false;
  // An empty list counts as missing: a stored `[]` makes the record be written again with the
  // catalogue.
  auto panels = json::RawElements(metrics->second);
  return panels && !panels->empty();
}

}  // namespace

std::unique_ptr<NodeRecordPorts> ConfigurePorts(uns::EntityStore& entities,
                                                engine::CommandExecutor& configure) {
  return std::make_unique<ConfigurePortsImpl>(entities, configure);
}

std::string NodeRecordTopic(std::string_view node_id) {
  return fmt::format("{}_Node/{}/_nerra/nodes/{}", uns::Prefix(), node_id, node_id);
}

NodeRecordAuthor::NodeRecordAuthor(NodeRecordPorts& ports, const TimeSource& time,
                                   NodeRecordOptions options)
    : ports_(ports), time_(time), options_([&] {
        // options_ is const, so the default lister has to be filled in before the member is
        // initialized.
        if (!options.interfaces) options.interfaces = ListHostInterfaces;
        return std::move(options);
      }()) {}

void NodeRecordAuthor::OnPosition(const uns::Ancestry& ancestry) {
  {
    WriterLock l(position_mu_);
    position_ = ancestry;
    known_ = true;
  }
  Author(ancestry);
}

void NodeRecordAuthor::Author(const uns::Ancestry& ancestry) {
  MutexLock l(record_mu_);
  AuthorLocked(ancestry);
}

void NodeRecordAuthor::AuthorLocked(const uns::Ancestry& ancestry) {
  const std::string element = ancestry.levels.empty() ? "" : ancestry.levels.back().element;
  const std::string inventory =
      NetworkInventory(UnixSeconds(time_.SystemNow()), options_.interfaces, options_.inventory_log);
  auto stored = ports_.StoredRecord(NodeRecordTopic(options_.node_id));
  if (!stored.ok()) {
    // Writing over a record that could not be read could undo what others set in it; the next
    // authoring tries again.
    options_.log.Error("node record not read — not authored", {{"err", stored.error()}});
    return;
  }
  std::optional<Members> old = StoredMembers(*stored);
  if (old && UpToDate(*old, element, inventory)) return;

  // Starting from the stored members keeps those that others have set. The values are raw JSON
  // text, so strings go in through Quoted while the catalogue and the inventory go in as they are.
  Members record = old.value_or(Members{});
  record["health_metrics"] = NodeHealthMetrics();
  record["network_interfaces"] = inventory;
  record["id"] = json::Quoted(options_.node_id);
  // A stored name wins over the configured one; a missing, empty or non-string name is replaced.
  if (RawText(record, "name").empty()) record["name"] = json::Quoted(options_.name);
  record["root_system_element_id"] = json::Quoted(element);

  std::string payload =
      R"({"entities":[{"contract":"_Node","entity":)" + json::EncodeSortedRaw(record) + "}]}";
  engine::ExecResult r = ports_.UpsertEntities(payload);
  // Nothing is remembered about a failure: the next authoring compares with the store again and so
  // retries.
  if (r.code != 200) {
    options_.log.Error("node record not authored", {{"code", r.code}, {"msg", r.message}});
  }
}

void NodeRecordAuthor::Refresh() {
  std::optional<uns::Ancestry> pos = KnownPosition();
  if (pos) Author(*pos);
}

void NodeRecordAuthor::RunRefresh(const StopSignal& stop, std::chrono::nanoseconds interval) {
  while (!stop.WaitFor(interval)) Refresh();
}

std::optional<uns::Ancestry> NodeRecordAuthor::KnownPosition() const {
  ReaderLock l(position_mu_);
  if (!known_) return std::nullopt;
  return position_;
}

}  // namespace nerra::node
