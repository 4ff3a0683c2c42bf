// The records that every road of the engine shares with its callers: who a record is written
// for (an Attribution, base/actor.h), what an ingest answers, how a refusal is told apart, what a
// command run here answers and what an access denial records.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/error.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::engine {

// The entry's own attribution (stored with every record the engine appends for it): written-by
// and actor id its ULID, label its name (else its ULID), kind its actor kind, groups a copy of
// its groups. Empty for a null entry.
Attribution AttributionOf(const uns::Entry* entry);

// What the client road reads of an attribution (Road::kClient): the ULID the door authenticated.
inline Attribution ClientAttribution(std::string_view ulid) {
  return Attribution{.written_by = std::string(ulid), .actor = {}};
}
// What the human road reads of an attribution (Road::kHuman): the person's label.
inline Attribution HumanAttribution(std::string_view label) {
  return Attribution{.written_by = {}, .actor = Actor{.id = {}, .label = std::string(label)}};
}

// What a command run here answered; the payload of its `_Ack`.
struct CommandOutcome {
  std::string correlation_id;
  int64_t result_code = 0;
  std::string message;
  std::vector<uns::StateWrite> state_writes;  // left out of the JSON when empty

  // {"correlation_id","result_code","message"[,"state_writes":[{"stream","offset","topic"}]]}
  std::string ToJSON() const;

  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// What an ingest answers for a stored record.
struct IngestResult {
  bool persisted = false;
  std::string stream;
  uint64_t offset = 0;
  std::string topic;
  // Set when the record is a command for this node that ran (or was answered "expired")
  // within the same call.
  std::optional<CommandOutcome> command;
};

// One record offered to the engine (Engine::Ingest): its topic and payload, as received.
struct IngestRecord {
  std::string_view topic;
  std::string_view payload;
};

// The sentinel every denial matches ("denied"): callers test refusals by type and by this
// sentinel, never by their text.
inline const Sentinel ErrDenied{"denied"};

// The sentinel every refusal of the engine matches (RejectError values and the plain-error
// refusals of the administrator's road alike), and a failure of the store never does: callers
// answer a refusal as the request's fault and anything else as an internal failure.
inline const Sentinel ErrRefused{"refused"};

// The typed payload of a refused record: find it with As<RejectError>(err). The error's message
// is the refusal's; its cause, when there is one, the error the refusal wraps.
struct RejectError {
  // "grammar", "registry_contract", "draining", "validation", "identity", "time_sync",
  // "node_id", "cmd_denied", "write_denied", "human_write"
  std::string reason;
  bool denied = false;  // an access denial (audited)

  bool Matches(const Sentinel& s) const {
    return &s == &ErrRefused || (denied && &s == &ErrDenied);
  }
};

// An access denial to be recorded as an `_AuditEvent` (see Engine::RecordDenial).
struct AuditDenial {
  std::string operation;  // "publish", "execute", "authenticate", "read", "replicate", ...
  std::string reason_code;
  Actor actor;  // kind kNone: "anonymous"
  std::string entity_type;
  std::string entity_id;
  // Keys among "door", "route", "method", "stream", "contract", "filter", "cursor", "topic" and
  // "folded" (the number of identical refusals a door folded into this event); values null,
  // strings, numbers, booleans or lists of those. Anything else fails the write.
  std::map<std::string, boost::json::value> metadata;
};

}  // namespace nerra::engine
