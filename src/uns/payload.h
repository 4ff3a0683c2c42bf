// The built-in payload rules of the namespace's contracts, the typed decoding of constants and
// resources, command liveness and the audit-topic rule. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "uns/ports.h"
#include "uns/topic.h"

namespace nerra::uns {

// Whether `payload` is admissible for `contract` by the built-in rules. An empty payload is a
// tombstone and passes only for the classes that keep a last value; a contract without a built-in
// rule is refused ("unknown contract ... — validated namespace rejects unknown contracts").
Status Validate(std::string_view contract, std::string_view payload);

// A `_Constant` payload decoded.
struct PlacedConstant {
  std::string id;
  std::string name;
  std::string data_type;
  // The JSON text of the value as written, without white space between its tokens (numbers
  // keep their digits); nullopt when the key is absent.
  std::optional<std::string> value;
};

// The `_Constant` rule: id and name non-empty, a value present and matching its data type
// ("json", "int64", "float64", "string", "boolean", "datetime").
Result<PlacedConstant> ValidateConstantPayload(std::string_view payload);

// A `_Resource` payload decoded.
struct PlacedResource {
  std::string id;
  std::string system_element_id;
  std::string filename;
  std::string content_type;
  int64_t size_bytes = 0;
  std::string sha256;  // lower-case hex digest of the resource's file in the blob store
};

// The `_Resource` rule: four non-empty texts, a 64-character lower-case hex digest and a size that
// is not negative.
Result<PlacedResource> ValidateResourcePayload(std::string_view payload);

// The resource's id / digest when the payload passes the `_Resource` rule.
std::optional<std::string> ResourceID(std::string_view payload);
std::optional<std::string> ResourceBlob(std::string_view payload);

// The id a record claims as its own, which no record at another path may hold: a
// `_SystemElement`'s "id", a `_Resource`'s resource id (when it passes the rule). Empty for any
// other contract, an empty payload or a payload without one.
std::string ClaimedID(std::string_view contract, std::string_view payload);

// The digests of every record whose payload passes the `_Resource` rule: the blobs the sweeper
// must keep.
std::set<std::string> LiveBlobDigests(const std::vector<KVRecord>& records);

// Exactly 64 characters of "0"-"9" and "a"-"f".
bool IsSHA256Hex(std::string_view s);

// Whether a stored command is still owed: true when the payload's `expires_at` (Unix ms, cut
// toward zero) is at or after `now_ms`, and also when the payload cannot be decoded (an expiry that
// cannot be read counts as owed). An absent expiry is 0.
bool CommandStillLive(std::string_view payload, int64_t now_ms);

// The rule tying an `_AuditEvent`'s topic to its event id: the path must be
// "_nerra/audit/" + event_id.
Status ValidateAuditTopic(std::string_view payload, const Parsed& topic);

}  // namespace nerra::uns
