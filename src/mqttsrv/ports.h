// The narrow port through which the MQTT service reaches the ingest engine: the roads of a
// client's and a person's publish, the scope an identity's zones are judged in, the audit of a
// refusal, the node's time for the beacon and the replay of the commands a machine is owed. It is
// declared here, by the service, and served by the node over the engine at start-up.
//
// Implementations are thread-safe: the hook calls them from every connection task at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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
      std::string_view ulid, const std::vector<engine::IngestRecord>& pubs) = 0;
  // IngestClientBatch for a caller that must not block (an I/O thread): takes the front
  // publishes whose way nothing may block (engine::Engine::IngestAsync, must_not_block) and
  // answers how many; 0: none, with nothing done. `done` gets the answer of each taken one, once:
  // at once when none is a record to store, or otherwise as the records' end, which is handed to
  // `finish_on` once they are durable (on the store's commit thread) to be run where the caller
  // likes (it does not block). The publishes' texts live until `done`. This default takes none.
  virtual size_t TryIngestClientBatchAsync(
      std::string_view /*ulid*/, std::span<const engine::IngestRecord> /*pubs*/,
      std::function<void(std::vector<Result<engine::IngestResult>>)> /*done*/,
      std::function<void(std::function<void()>)> /*finish_on*/) {
    return 0;
  }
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
