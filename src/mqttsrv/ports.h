// The narrow port through which the MQTT service reaches the ingest engine: the roads of a
// client's and a person's publish, the scope an identity's zones are judged in, the audit of a
// refusal, the node's time for the beacon and the replay of the commands a machine is owed. It is
// declared here, by the service, and served by the node over the engine at start-up.
//
// Implementations are thread-safe: the hook calls them from every connection task at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "engine/records.h"
#include "uns/entry.h"

namespace nerra::mqttsrv {

// The engine as the broker's hook uses it.
class Engine {
 public:
  virtual ~Engine() = default;
  // A machine's or local service's publish (`ulid` as its listener authenticated it). A topic
  // outside the root is no record: an empty result and no error. Refusals carry
  // engine::RejectError; a store failure comes back unchanged.
  virtual Result<engine::IngestResult> IngestClient(std::string_view ulid, std::string_view topic,
                                                    std::string_view payload) = 0;
  // The publishes of one read of one connection, in packet order, each answered as IngestClient
  // would answer it; their accepted records share one synced append.
  virtual std::vector<Result<engine::IngestResult>> IngestClientBatch(
      std::string_view ulid, const std::vector<engine::ClientPublish>& pubs) = 0;
  // A person's publish under the session's entry, labelled `label`.
  virtual Result<engine::IngestResult> IngestHumanAttributed(const uns::Entry& entry,
                                                             std::string_view label,
                                                             std::string_view topic,
                                                             std::string_view payload) = 0;
  // The scope in which read and write zones are judged.
  virtual const uns::Scope& Scope() const = 0;
  // Writes and delivers one `_AuditEvent`; a failure is logged and counted by the engine.
  virtual Status RecordDenial(const engine::AuditDenial& denial) = 0;
  // The node's authoritative time.
  virtual clock::Time AuthoritativeNow() const = 0;
  // Publishes the commands still owed to a machine that subscribed; answers how many.
  virtual int64_t ReplayOwedCommands(const uns::Entry* machine) = 0;
};

}  // namespace nerra::mqttsrv
