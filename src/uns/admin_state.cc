/*
 * Judges a batch of state records before it is committed, all or nothing. CheckAdminStateBatch
 * takes the records in order: CheckTopic parses the topic and finds its class, then CheckRecord
 * tests the stream, the author, the payload and the caller's optional grant and claim rules. The
 * first refusal ends the batch. The helpers write the reason and the denied flag straight into the
 * result as they go, so their order of assignment matters. CheckStateAuthor and CheckGrantAuthor
 * hold the authorship rules for a single record.
 */
#include "uns/admin_state.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <optional>

#include "base/text.h"
#include "json/json.h"
#include "json/raw.h"
#include "uns/json_util.h"

namespace nerra::uns {
namespace {

// The grants a payload lists (none when it lists none), read as the group and token indexes read
// them, so that what is judged is what will be granted.
std::vector<std::string> GrantsIn(std::string_view payload) {
  auto obj = internal::DecodeObject(payload);
  // A payload or a list that does not decode yields no grants rather than an error.
  if (!obj.ok()) return {};
  auto grants = internal::TextListField(*obj, "grants");
  return grants.ok() ? std::move(*grants) : std::vector<std::string>();
}

// A refusal of record `i` whose cause is `cause`, its message prefixed with the record.
Error RecordError(size_t i, std::string_view topic, const Error& cause) {
  return Error::Wrapping(
      fmt::format("admin state batch record {} ({}): {}", i, topic, cause.message()), cause);
}

// The checks of record `i` up to its class; sets `p` and `cls`. The refusal's reason to `reason`.
Status CheckTopic(size_t i, const std::string& topic, const AdminBatchRules& rules,
                  std::optional<Parsed>& p, Class& cls, std::string_view& reason) {
  // The reason is set ahead of the checks it covers, and a return carries the one set last. A new
  // check must therefore sit under the right reason or set its own.
  reason = "grammar";
  if (!IsUns(topic)) return Errorf("admin state batch record {} must be {}/#", i, Root());
  if (topic.size() > kMaxTopicBytes) {
    return TopicTooLong(fmt::format("admin state batch record {}", i), topic.size());
  }
  auto parsed = Parse(topic);
  if (!parsed.ok()) {
    return Error::Wrapping(
        fmt::format("admin state batch record {}: {}", i, parsed.error().message()),
        parsed.error());
  }
  p = *parsed;
  // Tested before the class lookup, so this contract is refused with its own reason whatever class
  // the rules give it.
  if (p->contract == "_EnrolledIdentity") {
    reason = "registry_contract";
    return Errorf(
        "admin state batch record {} ({}): _EnrolledIdentity is enrollment-door "
        "only — use POST /enroll",
        i, topic);
  }
  cls = rules.class_of(p->contract);
  if (cls == ClassUnknown) {
    return Errorf("admin state batch record {}: unknown contract {}", i, p->contract);
  }
  // Comes before the general test of command-authored classes so that the refusal says "time_sync"
  // and not "validation".
  if (cls == ClassTimeSync) {
    reason = "time_sync";
    return Errorf(
        "admin state batch record {} may not publish _TimeSync: "
        "ephemeral, node-local-publish-only",
        i);
  }
  reason = "validation";
  if (!IsCommandAuthoredState(cls)) {
    return Errorf("admin state batch record {} ({}): {} is not state a command may author", i,
                  topic, p->contract);
  }
  return OkStatus();
}

// The checks of record `i` once its class is known: its stream, its author and its payload.
Status CheckRecord(size_t i, const StateRecord& r, const Parsed& p, Class cls,
                   const AdminBatchRules& rules, std::string_view& stream, std::string_view& reason,
                   bool& denied) {
  const std::string_view mine = StreamFor(cls);
  // Record 0 fixes the stream for the whole batch, and later records are compared with it. If
  // records 0 and 1 share a stream and record 2 has another, record 2 is the one refused.
  if (i == 0) stream = mine;
  reason = "validation";
  if (mine != stream) {
    return Errorf(
        "admin state batch record {} ({}) belongs to stream {}, not {} — one "
        "command's records commit as one batch on one stream",
        i, r.topic, Quote(mine), Quote(stream));
  }
  if (p.node_id != rules.node_id) {
    reason = "identity";
    return Errorf(
        "admin state batch record {}: author {} must equal local "
        "node {}",
        i, Quote(p.node_id), Quote(rules.node_id));
  }
  if (Status st = rules.validate(p.contract, r.payload); !st.ok()) {
    return RecordError(i, r.topic, st.error());
  }
  if (Status st = CheckStateAuthor(p, cls, r.payload, rules.node_id); !st.ok()) {
    reason = "identity";
    return RecordError(i, r.topic, st.error());
  }
  reason = "write_denied";
  // Set before the two optional rules, so a refusal by either comes back marked as denied; it is
  // taken back once both have passed.
  denied = true;
  if (rules.grants != nullptr) {
    if (Status st = rules.grants(p, r.payload); !st.ok())
      return RecordError(i, r.topic, st.error());
  }
  if (rules.claims != nullptr) {
    auto claim = rules.claims(p, r.topic, r.payload);
    // The claim rule has three outcomes: an error means it could not decide, so reason and denied
    // are cleared and the error passes through without the record prefix; a text is a denial;
    // nullopt lets the record through.
    if (!claim.ok()) {
      reason = {};
      denied = false;
      return std::move(claim).error();
    }
    if (claim->has_value()) {
      return Errorf("admin state batch record {} ({}): {}", i, r.topic, **claim);
    }
  }
  denied = false;
  return OkStatus();
}

}  // namespace

Error TopicTooLong(std::string_view road, size_t size) {
  return Errorf("{}: topic of {} bytes exceeds the {}-byte limit of a topic", road, size,
                kMaxTopicBytes);
}

Result<StateIdentity> ReadStateIdentity(std::string_view payload) {
  StateIdentity out;
  // An empty payload and a JSON null both give an identity with empty fields. Any other non-object
  // is an error.
  if (payload.empty()) return out;
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(payload));
  if (v.is_null()) return out;
  if (!v.is_object()) return json::CannotUnmarshal("a non-object", "state identity");
  const boost::json::object& obj = v.get_object();
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> id, json::GetString(obj, "id"));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> node, json::GetString(obj, "nerra_node_id"));
  // An absent id becomes "", which CheckStateAuthor treats as nothing to compare.
  out.id = id.value_or("");
  out.nerra_node_id = node.value_or("");
  return out;
}

Status CheckStateAuthor(const Parsed& p, Class cls, std::string_view payload,
                        std::string_view node_id) {
  if (p.contract == "_ServiceDetails") {
    return Error::New("_ServiceDetails is observed state authored by the service identity");
  }
  const bool node = p.contract == "_Node";
  const bool ext_ref = p.contract == "_ExternalReference";
  const bool definition = cls == ClassDefinition;
  // Other contracts pass here without their payload being read.
  if (!node && !ext_ref && !definition) return OkStatus();
  if (p.node_id != node_id) {
    return Errorf("{} author {} must equal local node {}", p.contract, Quote(p.node_id),
                  Quote(node_id));
  }
  NERRA_ASSIGN_OR_RETURN(StateIdentity ident, ReadStateIdentity(payload));
  const std::string& id = ident.id;
  if (node) {
    const std::string want = "_nerra/nodes/" + std::string(node_id);
    // For local node "n1" the path must be "_nerra/nodes/n1", and the payload's id must be absent,
    // empty or "n1". The path is checked even when the payload is empty.
    if (p.path != want || (!id.empty() && id != node_id)) {
      return Errorf("_Node must describe local node {} at {}", Quote(node_id), Quote(want));
    }
    return OkStatus();
  }
  // Without an id, as with an empty payload, there is nothing to hold the path against, so only
  // the author check above applies.
  if (id.empty()) return OkStatus();
  if (ext_ref) {
    // An id of "crm" requires the path "_nerra/external-references/crm". This is tested before the
    // definition rule, which would want the bare id as the path.
    if (p.path != "_nerra/external-references/" + id) {
      return Errorf("_ExternalReference path {} does not name payload id {}", Quote(p.path),
                    Quote(id));
    }
    return OkStatus();
  }
  if (p.path != id) {
    return Errorf("{} path {} does not name definition id {}", p.contract, Quote(p.path),
                  Quote(id));
  }
  return OkStatus();
}

Status CheckGrantAuthor(const Scope* scope, const Entry* acting, std::string_view payload) {
  // An empty payload lists no grants, so it passes without consulting the scope or the acting
  // entry.
  if (payload.empty()) return OkStatus();
  return MayAuthorGrants(scope, acting, GrantsIn(payload));
}

AdminBatchCheck CheckAdminStateBatch(const std::vector<StateRecord>& records,
                                     const AdminBatchRules& rules) {
  AdminBatchCheck out;
  out.parsed.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::optional<Parsed> p;
    Class cls = ClassUnknown;
    Status st = CheckTopic(i, records[i].topic, rules, p, cls, out.refused);
    if (st.ok()) {
      // `p` holds a value here, because CheckTopic sets it before it can return OK.
      st = CheckRecord(i, records[i], *p, cls, rules, out.stream, out.refused, out.denied);
    }
    if (!st.ok()) {
      // The records parsed so far are dropped, so a refused batch hands back no partial result.
      out.parsed.clear();
      out.refusal = std::move(st);
      return out;
    }
    out.parsed.push_back(*p);
  }
  // The helpers leave their last reason behind even on success, so it is cleared once the whole
  // batch has passed. An empty batch passes too, with no stream set.
  out.refused = {};
  return out;
}

}  // namespace nerra::uns
