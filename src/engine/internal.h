// Helpers shared by the engine's source files. Internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/records.h"
#include "store/store.h"
#include "uns/entry.h"
#include "uns/topic.h"

namespace nerra::engine::internal {

// The payload of a plain-error refusal: its message is the refusal's own, and it matches
// ErrRefused. A commit refusal also matches uns::ErrCommitRefused.
struct PlainRefusal {
  bool commit = false;
  bool denied = false;  // a commit its author had no right to make: matches uns::ErrCommitDenied
  bool Matches(const Sentinel& s) const {
    return &s == &ErrRefused || (commit && &s == &uns::ErrCommitRefused) ||
           (denied && &s == &uns::ErrCommitDenied);
  }
};

// The two identity members of a state payload; both empty for an empty payload.
struct StateIdentity {
  std::string id;
  std::string nerra_node_id;
};
// Reads `id` and `nerra_node_id` (texts when present); the decoding error for a payload that is
// not a JSON object or holds either member with another type.
Result<StateIdentity> ReadStateIdentity(std::string_view payload);

// The `id` of a payload that is a JSON object holding `id` as a text; empty otherwise.
std::string PayloadID(std::string_view payload);

// The store record of an accepted record: topic, payload, time stamp and attribution, with the
// last value of its path and node set (removed for an empty payload) when `kv` is given.
store::Record StoreRecord(std::string_view topic, std::string_view payload, int64_t ts,
                          const Attribution& who, const uns::Parsed* kv);

// The refusal of a topic longer than MQTT allows, naming the road ("human <ulid>", "admin"...).
Error TopicTooLong(std::string_view road, size_t size);

// The acting entry of the command that runs on this thread (nullptr when the node acts or no
// command runs): commits an executor makes while it runs are judged against it.
const uns::Entry* ActingEntry();

// Marks a command as running on this thread for its lifetime.
class ActingScope {
 public:
  explicit ActingScope(const uns::Entry* acting);
  ~ActingScope();
  ActingScope(const ActingScope&) = delete;
  ActingScope& operator=(const ActingScope&) = delete;

 private:
  const uns::Entry* saved_;
};

}  // namespace nerra::engine::internal
