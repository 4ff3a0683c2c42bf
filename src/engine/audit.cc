// Audit events: every access denial of the node becomes one `_AuditEvent` on the audit stream.
#include <array>

#include "base/text.h"
#include "engine/engine.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace nerra::engine {
namespace {

// "folded": how many identical refusals a door left unaudited since its last event of the kind.
constexpr std::array<std::string_view, 9> kMetadataKeys = {
    "door", "route", "method", "stream", "contract", "filter", "cursor", "topic", "folded"};

bool IsScalar(const boost::json::value& v) { return !v.is_array() && !v.is_object(); }

// Null, a scalar, or a flat list of those.
bool SafeValue(const boost::json::value& v) {
  // Nesting stops at one level: [1, "a", null] passes, while [[1]] and any object are refused. An
  // empty list passes, as no element fails.
  if (IsScalar(v)) return true;
  if (!v.is_array()) return false;
  for (const boost::json::value& e : v.get_array()) {
    if (!IsScalar(e)) return false;
  }
  return true;
}

// Stops at the first key, in map order, that is not in kMetadataKeys or whose value is not flat.
// An empty map passes.
Status CheckMetadata(const std::map<std::string, boost::json::value>& metadata) {
  for (const auto& [key, value] : metadata) {
    bool known = false;
    for (std::string_view k : kMetadataKeys) known = known || k == key;
    // The error names the key alone, so the refused value does not reach the log through it.
    if (!known || !SafeValue(value)) return Errorf("unsafe audit metadata {}", Quote(key));
  }
  return OkStatus();
}

}  // namespace

// An error returned from here has already been counted and logged by `fail`; callers need do
// neither again.
Status Engine::RecordDenial(const AuditDenial& denial) {
  // The record names the actor without its groups; an unnamed kind is "anonymous".
  Actor actor = denial.actor;
  actor.groups.clear();
  if (actor.kind == ActorKind::kNone) actor.kind = ActorKind::kAnonymous;
  // One clock reading feeds the event id, `occurred_at` and the record's timestamp, so the three
  // agree.
  const int64_t occurred = clk_->AuthoritativeNow().UnixMillis();
  const std::string id = audit_id_(occurred);

  auto fail = [&](Error err) -> Status {
    metrics_.AuditWriteFailure();
    // The last argument joins operation, reason code and error text with a separator between them:
    // operation "a" with reason "bc" and operation "ab" with reason "c" give different texts.
    audit_failures_.Log(
        log_, log::Level::kError,
        "SECURITY AUDIT APPEND FAILED; protected operation remains denied",
        {{"operation", denial.operation}, {"reason_code", denial.reason_code}, {"err", err}},
        fmt::format("{}\x1f{}\x1f{}", denial.operation, denial.reason_code, err.message()));
    return err;
  };
  if (Status st = CheckMetadata(denial.metadata); !st.ok()) return fail(std::move(st).error());

  std::string payload;
  json::Writer w(payload);
  // Members are written in alphabetical order, from `action` to `source`; a new one belongs in its
  // place. Empty optional members are left out rather than written as "".
  w.BeginObject().Member("action", "authorize");
  if (!actor.id.empty()) w.Member("actor_id", actor.id);
  w.Member("actor_kind", actor.KindName());
  if (!actor.label.empty()) w.Member("actor_label", actor.label);
  if (!denial.entity_id.empty()) w.Member("entity_id", denial.entity_id);
  if (!denial.entity_type.empty()) w.Member("entity_type", denial.entity_type);
  w.Member("event_id", id);
  if (!denial.metadata.empty()) {
    w.Key("metadata").BeginObject();
    for (const auto& [key, value] : denial.metadata) w.Key(key).Value(value);
    w.EndObject();
  }
  w.Member("occurred_at", occurred)
      .Member("operation", denial.operation)
      .Member("outcome", "denied")
      .Member("reason_code", denial.reason_code)
      .Member("source", "nerra")
      .EndObject();

  std::vector<store::Record> recs(1);
  store::Record& r = recs[0];
  r.topic = fmt::format("{}_AuditEvent/{}/_nerra/audit/{}", uns::Prefix(), node_id_, id);
  r.payload = payload;
  r.ts = occurred;
  r.attribution.written_by = node_id_;
  // The actor is moved only now, because the payload above still reads its id, kind and label.
  r.attribution.actor = std::move(actor);
  auto appended = store_->Append(uns::kStreamAudit, recs);
  // A failed append leaves before the ingest count and Publish, so subscribers see no event that
  // the stream refused.
  if (!appended.ok()) return fail(std::move(appended).error());
  metrics_.IngestRecord(uns::kStreamAudit);
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debug("audit denial", {{"offset", appended->first},
                                {"operation", denial.operation},
                                {"reason_code", denial.reason_code}});
  }
  Publish(r.topic, payload, false);
  return OkStatus();
}

}  // namespace nerra::engine
