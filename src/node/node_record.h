// The node record: the retained `_Node` entity in which the node describes itself (its ULID, its
// name, the element at which it is placed in the tree, the host's network interfaces and the
// health-metric catalogue). The node authors it through the configure executor as soon as it
// knows its position, again whenever the position changes, and on a five-minute refresh; it
// writes only when the element or the inventory differ from what is stored, or when the stored
// record lacks the catalogue, so a quiet refresh adds no record to the `entities` stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "engine/executor.h"
#include "log/log.h"
#include "node/inventory.h"
#include "uns/elements.h"
#include "uns/ports.h"

namespace nerra::node {

inline constexpr std::chrono::minutes kNodeRecordRefresh{5};

// What the record's author needs of the rest of the node. Thread-safe.
class NodeRecordPorts {
 public:
  virtual ~NodeRecordPorts() = default;
  // The last value stored at exactly `topic`; nullopt when there is none. A failed read is an
  // error, never "absent".
  virtual Result<std::optional<std::string>> StoredRecord(std::string_view topic) = 0;
  // Runs the configure verb "entity/upsert" with `payload`, the node itself acting from its
  // known position.
  virtual engine::ExecResult UpsertEntities(std::string_view payload) = 0;
};

// The ports over the engine's entity store and the configure executor; both must outlive them.
std::unique_ptr<NodeRecordPorts> ConfigurePorts(uns::EntityStore& entities,
                                                engine::CommandExecutor& configure);

// Prefix() + "_Node/" + node + "/_nerra/nodes/" + node.
std::string NodeRecordTopic(std::string_view node_id);

struct NodeRecordOptions {
  std::string node_id;
  std::string name;  // the configuration's NodeName()
  // The host's interfaces (ListHostInterfaces when empty).
  InterfaceLister interfaces;
  // The node's component logger, and the logger of the inventory's warnings.
  log::Logger log = log::Default();
  log::Logger inventory_log = log::Default();
};

class NodeRecordAuthor {
 public:
  // The inventory's time is read from `time`. `ports` and `time` must outlive the author.
  NodeRecordAuthor(NodeRecordPorts& ports, const TimeSource& time, NodeRecordOptions options);
  NodeRecordAuthor(const NodeRecordAuthor&) = delete;
  NodeRecordAuthor& operator=(const NodeRecordAuthor&) = delete;

  // The position hook: the ancestry becomes the known position, then the record is authored for
  // it on the caller's thread. Start-up calls it once the position is known (always on a root);
  // the engine calls it after every change of the position.
  void OnPosition(const uns::Ancestry& ancestry) EXCLUDES(position_mu_, record_mu_);
  // Authors the record for `ancestry` when it needs writing. One authoring runs at a time; the
  // failures are logged.
  void Author(const uns::Ancestry& ancestry) EXCLUDES(record_mu_);
  // Authors for the known position; does nothing while the position is unknown.
  void Refresh() EXCLUDES(position_mu_, record_mu_);
  // The refresh task: Refresh every `interval`, the first one interval after the call, until
  // `stop` closes.
  void RunRefresh(const StopSignal& stop, std::chrono::nanoseconds interval = kNodeRecordRefresh)
      EXCLUDES(position_mu_, record_mu_);

  // The known position; nullopt while it is unknown.
  std::optional<uns::Ancestry> KnownPosition() const EXCLUDES(position_mu_);

 private:
  void AuthorLocked(const uns::Ancestry& ancestry) REQUIRES(record_mu_);

  NodeRecordPorts& ports_;
  const TimeSource& time_;  // the inventory's time
  const NodeRecordOptions options_;

  Mutex record_mu_;  // one authoring at a time
  mutable SharedMutex position_mu_;
  uns::Ancestry position_ GUARDED_BY(position_mu_);
  bool known_ GUARDED_BY(position_mu_) = false;
};

}  // namespace nerra::node
