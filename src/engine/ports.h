// The narrow ports through which the engine reaches the rest of the node: the registry (its
// mounts and the administration commands), the MQTT service's local delivery and subscriber
// probe. Each is defined here, by the engine, and implemented elsewhere; the adapters over the
// registry are at the end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "registry/registry.h"
#include "uns/entry.h"

namespace nerra::engine {

// The registry as the engine sees it. Thread-safe.
class Mounts {
 public:
  virtual ~Mounts() = default;
  // True when `path` lies strictly below the mount of a draining child.
  virtual bool DrainingMount(std::string_view path) const = 0;
  // The enrolled entry with this ULID; nullptr when there is none.
  virtual std::shared_ptr<const uns::Entry> Get(std::string_view ulid) const = 0;
  // True when `path` lies strictly below the mount of an enrolled child node. A table that
  // cannot tell answers true, so that no command is reported as unroutable on its word.
  virtual bool RoutesUnder(std::string_view path) const = 0;
};

// Enrolment and revocation, for the `_CmdAdmin` executor. Thread-safe. Errors match the
// registry's sentinels (registry::ErrEnrollmentConflict, ErrNotEnrolled, ErrStoreFailed).
class AdminExec {
 public:
  virtual ~AdminExec() = default;
  virtual Result<registry::Enrolled> Enroll(std::string_view entry_json) = 0;
  virtual Result<registry::Revoked> Revoke(std::string_view ulid) = 0;
};

// Publishes a record on the node's own broker (at QoS 1 with the given retained flag) and
// reports whether the broker took it. The MQTT service logs its own failures; the engine looks
// at the answer only for a command owed to a machine, which stays owed when it was not taken.
// Empty without MQTT.
using LocalDeliver =
    std::function<Status(std::string_view topic, std::string_view payload, bool retain)>;

// The payload of a LocalDeliver error when the broker took the record but some subscribers' copies
// could not be queued: the user names of the machines and local services among them. A machine
// not named received its copy.
struct MissedDelivery {
  std::vector<std::string> users;
};

// Whether a connected machine whose user name is `ulid` holds a plain subscription matching
// `topic`. Empty without MQTT.
using HasSubscriberFor = std::function<bool(std::string_view topic, std::string_view ulid)>;

}  // namespace nerra::engine
