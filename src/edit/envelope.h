// The edit command's payload: the envelope around one intent, the intent's members, and the
// rules the frame applies to every payload (operation id, canonical digest, expected versions).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/raw.h"

namespace nerra::edit {

using Digest = std::array<uint8_t, 32>;

// Version key to offset, as the command supplies them.
using Versions = std::map<std::string, uint64_t>;

struct Envelope {
  std::string operation_id;
  std::string correlation_id;
  std::optional<int64_t> expires_at;
  // nullopt when `expected_versions` is absent or null.
  std::optional<json::RawObject> expected_versions;
  // The raw `intent`; empty when absent.
  std::string intent;
};

// Decodes the payload; members other than the envelope's are ignored.
Result<Envelope> DecodeEnvelope(std::string_view payload);

struct EntityKey {
  std::string kind;
  std::string id;
};

// One external reference of an update's list.
struct ExternalRefEntry {
  std::string client_id;
  std::string id;
  std::string version;  // empty: not given
  std::string source_entity;
  std::string source_object_id;
  std::string relationship_type;
  std::string external_system_id;
  std::string external_table;
  std::string external_column;
  std::string external_row_id;
  std::string description;
};

struct BindingOp {
  std::string id;
  std::string kind;
  std::string tag_id;
  std::string signal_id;
  std::string parent_id;
  std::string name;
};

// The intent's members; each composer reads its own. Absent members are empty.
struct Intent {
  std::string type;
  EntityKey entity;
  std::string parent_id;
  std::string target_parent_id;
  std::string segment;
  json::RawObject attributes;
  std::optional<std::vector<ExternalRefEntry>> external_references;  // absent or null: nullopt
  bool cascade = false;
  std::string connector_id;
  std::vector<BindingOp> operations;
  std::string action;
  std::string mount_system_element_id;
  std::vector<std::string> models;
  std::map<std::string, std::string> creates;
  std::string annotation_id;
  std::string annotation_type_id;
  std::optional<double> time_start;
  std::optional<double> time_end;
  std::string value;  // raw; empty when absent. Raw members keep their source text.
  std::vector<std::string> signal_ids;
  std::string source;
  std::string path;
  std::string from_path;
  std::string resource;  // raw; empty when absent
  std::string snapshot;  // raw; empty when absent
};

// Decodes the raw intent, which must be a JSON object whose members have their types.
Result<Intent> DecodeIntent(std::string_view raw);

// The operation id rule (the empty id is the frame's own refusal).
Status ValidateOperationID(std::string_view id);

// SHA-256 of the canonical form of the payload: exactly one JSON value, object members sorted,
// numbers as written.
Result<Digest> CanonicalDigest(std::string_view payload);

// 64 hexadecimal digits of either case to 32 bytes.
Result<Digest> ParseHexDigest(std::string_view text);
std::string DigestHex(const Digest& d);

// `expected_versions` to version keys and offsets.
Result<Versions> ParseExpectedVersions(const json::RawObject& expected);

}  // namespace nerra::edit
