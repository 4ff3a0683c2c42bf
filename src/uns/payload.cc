/*
 * Decides whether a payload may be stored under its contract, and extracts typed data from
 * constants and resources. Validation settles empty payloads first, then sends constants and
 * resources through their typed decoders and everything else through a generic object decode
 * followed by per-contract field checks. The helpers that read a resource's id or digest rerun the
 * full resource rule, so they answer only for payloads that pass it. Decode failures share one
 * message form, while rule failures name the offending field. No state is kept between calls.
 */
#include "uns/payload.h"

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "base/actor.h"
#include "base/text.h"
#include "json/raw.h"
#include "uns/json_util.h"

namespace nerra::uns {
namespace {

namespace bj = boost::json;
using internal::DecodeObject;
using internal::IsFiniteNumber;
using internal::TextField;

// The pointer refers into obj and is valid only while obj lives unmodified. A key that is present
// with the value null gives a non-null pointer, which lets callers tell null from absent.
const bj::value* Find(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

// Absent, null, wrongly typed and empty values all give the same message, so callers need no
// separate presence check.
Status NonEmptyString(std::string_view contract, const bj::object& obj, std::string_view field) {
  const bj::value* v = Find(obj, field);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) {
    return Errorf("{}: field {} must be a non-empty string", contract, Quote(field));
  }
  return OkStatus();
}

// Requires a finite value: an infinity or a numeric string such as "5" is refused like an absent
// field.
Status Number(std::string_view contract, const bj::object& obj, std::string_view field) {
  const bj::value* v = Find(obj, field);
  if (v == nullptr || !IsFiniteNumber(*v)) {
    return Errorf("{}: field {} must be a number", contract, Quote(field));
  }
  return OkStatus();
}

// The field is a non-empty string that `accepts`.
template <typename Accepts>
Status OneOf(std::string_view contract, const bj::object& obj, std::string_view field,
             Accepts accepts) {
  // Must come first: the next line dereferences the lookup and reads a string without checking
  // either.
  NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, field));
  std::string_view got = obj.find(field)->value().get_string();
  if (accepts(got)) return OkStatus();
  return Errorf("{}: field {} has unsupported value {}", contract, Quote(field), Quote(got));
}

// Being more specialized, this overload wins when the caller passes a word array. The lambda it
// hands on is not an array, so the call goes to the predicate version instead of back here.
template <size_t N>
Status OneOf(std::string_view contract, const bj::object& obj, std::string_view field,
             const std::array<std::string_view, N>& words) {
  return OneOf(contract, obj, field, [&](std::string_view got) {
    return std::find(words.begin(), words.end(), got) != words.end();
  });
}

// An empty array is refused as well as an absent one, and the first unsuitable element ends the
// check.
Status NonEmptyStringArray(std::string_view contract, const bj::object& obj,
                           std::string_view field) {
  const bj::value* v = Find(obj, field);
  if (v == nullptr || !v->is_array() || v->get_array().empty()) {
    return Errorf("{}: field {} must be a non-empty array", contract, Quote(field));
  }
  for (const auto& el : v->get_array()) {
    if (!el.is_string() || el.get_string().empty()) {
      return Errorf("{}: field {} must contain only non-empty strings", contract, Quote(field));
    }
  }
  return OkStatus();
}

bool IsScalar(const bj::value& v) {
  return v.is_null() || v.is_bool() || v.is_number() || v.is_string();
}

// Metadata is optional, but once the key is present it must hold an object, so an explicit null
// fails. Values may nest one array deep: {"a": [1, null]} passes, while {"a": [[1]]} and {"a":
// {"b": 1}} fail.
Status AuditMetadata(std::string_view contract, const bj::object& obj) {
  const bj::value* v = Find(obj, "metadata");
  if (v == nullptr) return OkStatus();
  if (!v->is_object()) {
    return Errorf("{}: field {} must be an object", contract, Quote("metadata"));
  }
  for (const auto& entry : v->get_object()) {
    const bj::value& val = entry.value();
    if (IsScalar(val)) continue;
    if (!val.is_array()) {
      return Errorf("{}: metadata {} must be a scalar or scalar array", contract,
                    Quote(entry.key()));
    }
    for (const auto& el : val.get_array()) {
      if (!IsScalar(el)) {
        return Errorf("{}: metadata {} contains a nested value", contract, Quote(entry.key()));
      }
    }
  }
  return OkStatus();
}

constexpr std::array<std::string_view, 5> kAuditSources = {"nerra", "api", "keycloak", "projector",
                                                           "node_manager"};
constexpr std::array<std::string_view, 9> kAuditActions = {
    "sign_in", "sign_out", "authorize", "identity_admin", "credential_admin",
    "execute", "rebuild",  "restore",   "security_config"};
constexpr std::array<std::string_view, 3> kAuditOutcomes = {"success", "failure", "denied"};

// Contracts whose only built-in check is a non-empty `id`.
constexpr std::array<std::string_view, 11> kIDOnly = {
    "_Node",           "_ServiceDetails", "_SystemElement",      "_ExternalReference",
    "_Group",          "_MetadataType",   "_AnnotationType",     "_DataModel",
    "_ExternalSystem", "_SemanticTag",    "_PersonalAccessToken"};

// Tests run in order and stop at the first failure, so a payload with several faults reports only
// the earliest. A contract that matches no branch falls through to the refusal at the end; a new
// contract therefore needs a branch here, an entry in kIDOnly, or its own route in Validate, as
// constants and resources have.
Status CheckFields(std::string_view contract, const bj::object& obj) {
  if (contract == "_Metric") return Number(contract, obj, "v");
  if (contract == "_Ack") {
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "correlation_id"));
    return Number(contract, obj, "result_code");
  }
  if (contract == "_AuditEvent") {
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "event_id"));
    NERRA_RETURN_IF_ERROR(OneOf(contract, obj, "source", kAuditSources));
    NERRA_RETURN_IF_ERROR(OneOf(contract, obj, "action", kAuditActions));
    NERRA_RETURN_IF_ERROR(OneOf(contract, obj, "outcome", kAuditOutcomes));
    // The word is parsed to an actor kind and then tested for being a listed one, so the accepted
    // words follow the actor definitions instead of a word list kept here.
    NERRA_RETURN_IF_ERROR(OneOf(contract, obj, "actor_kind", [](std::string_view got) {
      return IsListedActorKind(ParseActorKind(got));
    }));
    NERRA_RETURN_IF_ERROR(Number(contract, obj, "occurred_at"));
    return AuditMetadata(contract, obj);
  }
  if (contract == "_EnrolledIdentity") return NonEmptyString(contract, obj, "ulid");
  if (contract == "_EditOperation") {
    for (std::string_view f : {"id", "digest", "message", "result"}) {
      NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, f));
    }
    return NonEmptyStringArray(contract, obj, "topics");
  }
  if (contract == "_Signal") {
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "id"));
    // Absence is allowed, but a key that is present must hold one of the two words; null fails the
    // string test.
    if (const bj::value* p = Find(obj, "replication_policy")) {
      if (!p->is_string() ||
          (p->get_string() != "replicate_to_parents" && p->get_string() != "source_local_only")) {
        return Error::New(
            "_Signal: replication_policy must be replicate_to_parents or source_local_only");
      }
    }
    return OkStatus();
  }
  for (std::string_view c : kIDOnly) {
    if (c == contract) return NonEmptyString(contract, obj, "id");
  }
  if (contract == "_TimeSync") return Number(contract, obj, "now_ms");
  if (contract == "_StreamGap") {
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "stream"));
    for (std::string_view f : {"from_offset", "to_offset", "first_ts", "last_ts"}) {
      NERRA_RETURN_IF_ERROR(Number(contract, obj, f));
    }
    return NonEmptyStringArray(contract, obj, "overridden_cursors");
  }
  // Covers the whole command class with one rule, so a new command contract needs no branch of its
  // own as long as ClassOf places it in that class.
  if (ClassOf(contract) == ClassCmd) {
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "correlation_id"));
    return Number(contract, obj, "expires_at");
  }
  if (contract == "_Annotation") {
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "annotation_id"));
    NERRA_RETURN_IF_ERROR(NonEmptyString(contract, obj, "annotation_type_id"));
    return Number(contract, obj, "time_start");
  }
  return Errorf("unknown contract {} — validated namespace rejects unknown contracts",
                Quote(contract));
}

// Expects a value that was present in the payload; the caller rejects an absent one beforehand. An
// unlisted data_type, including an empty one, is an error whatever the value is.
Status ConstantValueMatches(std::string_view data_type, const bj::value& v) {
  auto mismatch = [&] {
    return Errorf("_Constant: value does not match data_type {}", Quote(data_type));
  };
  // Accepts every JSON value, including null.
  if (data_type == "json") return OkStatus();
  if (data_type == "int64") {
    // Integer literals within the signed 64-bit range decode as int64; fractions, exponents and
    // larger magnitudes do not.
    return v.is_int64() ? OkStatus() : Status(mismatch());
  }
  // Whole numbers pass too, so 3 is a valid float64. A literal such as 1e400 arrives here as an
  // infinity and is refused as a mismatch instead of as broken JSON.
  if (data_type == "float64") return IsFiniteNumber(v) ? OkStatus() : Status(mismatch());
  if (data_type == "string") return v.is_string() ? OkStatus() : Status(mismatch());
  if (data_type == "boolean") return v.is_bool() ? OkStatus() : Status(mismatch());
  if (data_type == "datetime") {
    if (!v.is_string()) return mismatch();
    auto t = ParseRFC3339Timestamp(v.get_string());  // every year from 0000 to 9999
    if (!t.ok()) {
      return Error::Wrapping("_Constant: datetime value must use RFC 3339: " + t.error().message(),
                             t.error());
    }
    return OkStatus();
  }
  return Errorf("_Constant: unsupported data_type {}", Quote(data_type));
}

// Keeps the cause wrapped inside the new error as well as in its text. Type errors on single
// fields also come through here, so the "not valid JSON" wording can accompany a payload whose
// syntax is correct.
Error Decoding(std::string_view contract, const Error& cause) {
  return Error::Wrapping(
      fmt::format("{}: payload is not valid JSON: {}", contract, cause.message()), cause);
}

}  // namespace

// The empty test must precede decoding, since an empty text is not a JSON document and a tombstone
// would otherwise be refused.
Status Validate(std::string_view contract, std::string_view payload) {
  if (payload.empty()) {
    if (IsState(ClassOf(contract))) return OkStatus();
    return Errorf("{}: empty payload (tombstone) is only valid for KV-projecting state contracts",
                  contract);
  }
  // Constants and resources must branch off before CheckFields, which has no rule for them and
  // would report them as unknown contracts.
  if (contract == "_Constant") {
    auto c = ValidateConstantPayload(payload);
    return c.ok() ? OkStatus() : Status(std::move(c).error());
  }
  if (contract == "_Resource") {
    auto r = ValidateResourcePayload(payload);
    return r.ok() ? OkStatus() : Status(std::move(r).error());
  }
  auto obj = DecodeObject(payload);
  if (!obj.ok()) return Decoding(contract, obj.error());
  return CheckFields(contract, *obj);
}

// The lambda gathers every decode failure so that each gets the same prefix in one place; the
// checks after it return their own messages. The parsed value travels beside the record because
// the type check needs it, while the record keeps only its text.
Result<PlacedConstant> ValidateConstantPayload(std::string_view payload) {
  auto decoded = [&]() -> Result<std::pair<PlacedConstant, std::optional<bj::value>>> {
    NERRA_ASSIGN_OR_RETURN(bj::object obj, internal::DecodeObjectKeepingNumbers(payload));
    PlacedConstant c;
    NERRA_ASSIGN_OR_RETURN(c.id, TextField(obj, "id"));
    NERRA_ASSIGN_OR_RETURN(c.name, TextField(obj, "name"));
    NERRA_ASSIGN_OR_RETURN(c.data_type, TextField(obj, "data_type"));
    std::optional<bj::value> value;
    if (const bj::value* v = Find(obj, "value")) {
      value = *v;
      // The value's own text: a re-encoding would rewrite numbers (1.0 as 1E0, long integers
      // rounded to a double).
      std::optional<std::string_view> raw;
      // The raw text is a view into payload, and Compact is applied to that text instead of to the
      // parsed value. If the member map is unavailable or lacks the key, the parsed value is
      // serialized instead.
      if (auto members = json::RawMemberMap(payload)) {
        if (auto it = members->find("value"); it != members->end()) raw = it->second;
      }
      c.value = raw ? json::Compact(*raw) : bj::serialize(*v);
    }
    return std::make_pair(std::move(c), std::move(value));
  }();
  if (!decoded.ok()) return Decoding("_Constant", decoded.error());
  auto& [c, value] = *decoded;
  if (c.id.empty()) return Errorf("_Constant: field {} must be a non-empty string", Quote("id"));
  if (c.name.empty()) {
    return Errorf("_Constant: field {} must be a non-empty string", Quote("name"));
  }
  // Tests for the key, not for null: {"value": null} fills the optional with a JSON null and goes
  // on to the type check, where "json" accepts it and the other types refuse it.
  if (!value.has_value()) return Errorf("_Constant: field {} is required", Quote("value"));
  NERRA_RETURN_IF_ERROR(ConstantValueMatches(c.data_type, *value));
  return std::move(c);
}

Result<PlacedResource> ValidateResourcePayload(std::string_view payload) {
  auto decoded = [&]() -> Result<PlacedResource> {
    NERRA_ASSIGN_OR_RETURN(bj::object obj, DecodeObject(payload));
    PlacedResource r;
    NERRA_ASSIGN_OR_RETURN(r.id, TextField(obj, "id"));
    NERRA_ASSIGN_OR_RETURN(r.system_element_id, TextField(obj, "system_element_id"));
    NERRA_ASSIGN_OR_RETURN(r.filename, TextField(obj, "filename"));
    NERRA_ASSIGN_OR_RETURN(r.content_type, TextField(obj, "content_type"));
    NERRA_ASSIGN_OR_RETURN(r.sha256, TextField(obj, "sha256"));
    // An absent or null size stays 0 and passes the later sign check.
    if (const bj::value* v = Find(obj, "size_bytes"); v != nullptr && !v->is_null()) {
      // Only signed 64-bit integers are taken: 1.5 decodes as a double and 9223372036854775808 is
      // one above the maximum, so both fail here. For numbers the message includes the value
      // itself, for other kinds just the kind word.
      if (!v->is_int64()) {
        return json::CannotUnmarshal(
            v->is_number() ? "number " + bj::serialize(*v) : std::string(json::KindName(*v)),
            json::FieldOfType("\"size_bytes\"", "int64"));
      }
      r.size_bytes = v->get_int64();
    }
    return r;
  }();
  if (!decoded.ok()) return Decoding("_Resource", decoded.error());
  PlacedResource& r = *decoded;
  // The first element spells out the pair type because the braced ones after it cannot be deduced
  // alone. Fields are tested in this order, and the first empty one is reported.
  for (auto [field, value] : {std::pair<std::string_view, const std::string*>{"id", &r.id},
                              {"system_element_id", &r.system_element_id},
                              {"filename", &r.filename},
                              {"content_type", &r.content_type}}) {
    if (value->empty()) {
      return Errorf("_Resource: field {} must be a non-empty string", Quote(field));
    }
  }
  if (!IsSHA256Hex(r.sha256)) {
    return Errorf("_Resource: field {} must be 64 lowercase hex characters", Quote("sha256"));
  }
  if (r.size_bytes < 0) {
    return Errorf("_Resource: field {} must not be negative", Quote("size_bytes"));
  }
  return std::move(r);
}

// The whole rule has to hold, not just the id: a payload with a good id but a negative size_bytes
// gives nullopt.
std::optional<std::string> ResourceID(std::string_view payload) {
  auto r = ValidateResourcePayload(payload);
  if (!r.ok()) return std::nullopt;
  return std::move(r->id);
}

// The two contracts are read with different strictness. A resource must pass its full rule, while
// a system element needs only a decodable object with a text id, whatever its other fields hold.
// Failure and absence both come back as "", so callers cannot tell them apart.
std::string ClaimedID(std::string_view contract, std::string_view payload) {
  if (payload.empty()) return {};
  if (contract == "_Resource") return ResourceID(payload).value_or("");
  if (contract != "_SystemElement") return {};
  auto obj = DecodeObject(payload);
  if (!obj.ok()) return {};
  auto id = TextField(*obj, "id");
  return id.ok() ? std::move(*id) : std::string();
}

std::optional<std::string> ResourceBlob(std::string_view payload) {
  auto r = ValidateResourcePayload(payload);
  if (!r.ok()) return std::nullopt;
  return std::move(r->sha256);
}

// Records that share a digest collapse into one entry, and records that fail the rule add nothing.
std::set<std::string> LiveBlobDigests(const std::vector<KVRecord>& records) {
  std::set<std::string> out;
  for (const auto& rec : records) {
    if (auto sha = ResourceBlob(rec.payload)) out.insert(std::move(*sha));
  }
  return out;
}

bool IsSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The comparison is inclusive and drops fractions: an expires_at of 1500.9 becomes 1500, which is
// live at now_ms 1500 and expired at 1501. An absent or null expiry stays 0 and so counts as
// expired at any positive time.
bool CommandStillLive(std::string_view payload, int64_t now_ms) {
  auto obj = DecodeObject(payload);
  if (!obj.ok()) return true;
  const bj::value* v = Find(*obj, "expires_at");
  int64_t expires = 0;
  if (v != nullptr && !v->is_null()) {
    if (v->is_int64()) {
      expires = v->get_int64();
    } else if (v->is_uint64()) {
      // Integers that fit int64 were taken by the branch above, so the larger ones saturate to the
      // latest representable time.
      expires = std::numeric_limits<int64_t>::max();
    } else if (v->is_double() && std::isfinite(v->get_double())) {
      double d = std::trunc(v->get_double());
      // The bounds are plus and minus 2^63. They must be tested before the cast, because
      // converting a double outside the int64 range is undefined behaviour.
      if (d >= 9.2233720368547758e18) {
        expires = std::numeric_limits<int64_t>::max();
      } else if (d <= -9.2233720368547758e18) {
        expires = std::numeric_limits<int64_t>::min();
      } else {
        expires = static_cast<int64_t>(d);
      }
    } else {
      return true;  // not a number: the expiry cannot be read
    }
  }
  return expires >= now_ms;
}

// Checks only that topic and event id agree; the other audit fields are left to Validate. The
// contract is tested first, so a topic of another kind is refused before its payload is decoded.
Status ValidateAuditTopic(std::string_view payload, const Parsed& topic) {
  if (topic.contract != "_AuditEvent") {
    return Errorf("audit topic validator received {}", topic.contract);
  }
  auto event_id = [&]() -> Result<std::string> {
    NERRA_ASSIGN_OR_RETURN(bj::object obj, DecodeObject(payload));
    return TextField(obj, "event_id");
  }();
  if (!event_id.ok()) return Decoding("_AuditEvent", event_id.error());
  if (event_id->empty()) {
    return Errorf("_AuditEvent: field {} must be a non-empty string", Quote("event_id"));
  }
  constexpr std::string_view kAuditPath = "_nerra/audit/";
  // Comparing sizes first guarantees that the path is at least as long as the prefix, so the last
  // substr cannot throw. For event_id "e1" the path must have 13 + 2 = 15 characters, as
  // "_nerra/audit/e1" has.
  if (topic.path.size() != kAuditPath.size() + event_id->size() ||
      topic.path.substr(0, kAuditPath.size()) != kAuditPath ||
      topic.path.substr(kAuditPath.size()) != *event_id) {
    return Errorf("_AuditEvent path {} does not name event_id {}", Quote(topic.path),
                  Quote(*event_id));
  }
  return OkStatus();
}

}  // namespace nerra::uns
