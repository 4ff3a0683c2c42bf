// The human and administrator roads, and the authorship rules of node-authored state.
#include <boost/json/value.hpp>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "json/json.h"
#include "uns/payload.h"

namespace nerra::engine {

namespace internal {

// Copies the views into strings of its own, so the record stays valid after the caller's buffers
// are gone.
store::Record StoreRecord(std::string_view topic, std::string_view payload, int64_t ts,
                          const Attribution& who, const uns::Parsed* kv) {
  store::Record r;
  r.topic = std::string(topic);
  r.payload = std::string(payload);
  r.ts = ts;
  r.attribution.written_by = who.written_by;
  r.attribution.actor = who.actor;
  if (kv != nullptr) {
    // Path and node together name the last value. With an empty payload `kv_delete` is true and
    // the value is removed; without `kv` these fields keep their defaults.
    r.kv_path = std::string(kv->path);
    r.kv_node = std::string(kv->node_id);
    r.kv_delete = payload.empty();
  }
  return r;
}

}  // namespace internal

namespace {

constexpr std::string_view kRegistryOnly =
    "_EnrolledIdentity is enrollment-door only — use POST /enroll";

}  // namespace

// ---- Human road -------------------------------------------------------------------------------

Result<IngestResult> Engine::HumanRoad(const uns::Entry& entry, std::string_view label,
                                       std::string_view topic, std::string_view payload) {
  // The checks below run in a fixed order and nothing is stored until the last has passed. Their
  // order also decides which reason a record with several faults is given.
  const std::string& who = entry.ulid;
  if (!uns::IsUns(topic)) {
    return Reject("grammar", Errorf("human publish must be {}/#", uns::Root()));
  }
  // The limit is in bytes, not characters, and is applied before the topic is parsed.
  if (topic.size() > kMaxTopicBytes) {
    return Reject("grammar", internal::TopicTooLong("human " + who, topic.size()));
  }
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) return Reject("grammar", std::move(parsed).error());
  const uns::Parsed& p = *parsed;
  if (p.contract == "_EnrolledIdentity") {
    return Reject("registry_contract", Error::New(std::string(kRegistryOnly)));
  }
  // An unknown contract has to be sorted out before the class tests. Otherwise it would reach the
  // "not a command" test and be denied as a human write, though its fault is one of grammar.
  const uns::Class cls = ClassOf(p.contract);
  if (cls == uns::ClassUnknown) {
    return Reject("grammar", Errorf("unknown contract {}", p.contract));
  }
  if (cls == uns::ClassTimeSync) {
    return Refuse("time_sync",
                  Errorf("human {} may not publish _TimeSync: it is node-local and never "
                         "replicated",
                         who));
  }
  // Denials are attributed with the entry's own name; an accepted command carries the `label`
  // given by the caller instead.
  const Attribution own = AttributionOf(&entry);
  // Comes before the general test for commands, so that an audit event is denied as "write_denied"
  // and not as "human_write".
  if (cls == uns::ClassAudit) {
    return Deny("write_denied", "publish", &p, own,
                fmt::format("human {} may not publish _AuditEvent — the audit producer is "
                            "local-only",
                            who));
  }
  // Past this test the record is a command, which is why the draining test and MaybeExec below
  // need no class test, unlike those of the administrator's road.
  if (cls != uns::ClassCmd) {
    return Deny("human_write", "publish", &p, own,
                fmt::format("human {} may not publish {} — humans command, machines write state",
                            who, p.contract));
  }
  if (!entry.MayPublishContract(p.contract)) {
    return Deny("human_write", "publish", &p, own,
                fmt::format("human {} may not publish {}: people configure through _CmdEdit, "
                            "where each write is authorized as them",
                            who, p.contract));
  }
  // Without a mount table there is no draining test. DrainingMount looks strictly below the mount:
  // with "a/b" draining, a command for "a/b/c" is rejected, one for "a/b" itself is not.
  if (ids_ != nullptr && ids_->DrainingMount(p.path)) {
    return Reject("draining",
                  Errorf("human {}: {} is draining, no new commands admitted", who, p.path));
  }
  // The grant is judged on the whole topic and before the payload is looked at, so a person
  // without one gets the denial whatever the payload holds.
  if (!uns::Authorize(this, &entry, uns::ActCommand, topic)) {
    return Deny("cmd_denied", "execute", &p, own,
                fmt::format("human {}: no cmd grant covers {}", who, topic));
  }
  if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
    return Reject("validation", std::move(st).error());
  }
  Attribution attributed;
  attributed.written_by = who;
  attributed.actor = Actor{
      .id = who, .label = std::string(label), .kind = ActorKind::kHuman, .groups = entry.groups};
  // The command is stored before it runs. If the append fails the macro returns here, so no
  // command takes effect without a record of it.
  NERRA_ASSIGN_OR_RETURN(IngestResult res, Persist(cls, topic, payload, p, attributed));
  // The entry goes along as the one who acts; the administrator's road passes nullptr in its
  // place.
  res.command = MaybeExec(payload, &entry, p, attributed);
  return res;
}

// ---- Administrator's road ---------------------------------------------------------------------

Result<IngestResult> Engine::AdminRoad(std::string_view topic, std::string_view payload,
                                       const Attribution& attribution) {
  if (!uns::IsUns(topic)) {
    return Refuse("grammar", Errorf("admin publish must be {}/#", uns::Root()));
  }
  if (topic.size() > kMaxTopicBytes) {
    return Refuse("grammar", internal::TopicTooLong("admin", topic.size()));
  }
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) return Refuse("grammar", std::move(parsed).error());
  const uns::Parsed& p = *parsed;
  if (p.contract == "_EnrolledIdentity") {
    return Refuse("registry_contract", Error::New(std::string(kRegistryOnly)));
  }
  const uns::Class cls = ClassOf(p.contract);
  if (cls == uns::ClassTimeSync) {
    return Refuse("time_sync",
                  Error::New("admin may not publish _TimeSync: it is node-local and never "
                             "replicated"));
  }
  // This denial goes through Deny, with the caller's attribution, while faults of form on this
  // road use Refuse. No entry is at hand here, so no grants are consulted.
  if (cls == uns::ClassAudit) {
    return Deny("write_denied", "publish", &p, attribution,
                "admin may not publish _AuditEvent — use the local audit producer");
  }
  // The class is tested first, so only commands stop at a draining mount; state and other records
  // below it may still be written.
  if (cls == uns::ClassCmd && ids_ != nullptr && ids_->DrainingMount(p.path)) {
    return Refuse("draining", Errorf("admin: {} is draining, no new commands admitted", p.path));
  }
  if (cls == uns::ClassUnknown) {
    return Refuse("grammar", Errorf("unknown contract {}", p.contract));
  }
  if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
    return Refuse("validation", std::move(st).error());
  }
  // Runs after the contract check, so the author rule reads a payload that already has the shape
  // its contract asks for.
  if (Status st = ValidateAdminStateAuthor(payload, p); !st.ok()) {
    return Refuse("identity", std::move(st).error());
  }
  NERRA_ASSIGN_OR_RETURN(IngestResult res, Persist(cls, topic, payload, p, attribution));
  // Other classes than commands get this far on this road, hence the test. For them `command`
  // stays empty.
  if (cls == uns::ClassCmd) res.command = MaybeExec(payload, nullptr, p, attribution);
  return res;
}

// The class is derived again from the contract, and this node's id is what the author named in
// topic and payload is checked against.
Status Engine::ValidateAdminStateAuthor(std::string_view payload, const uns::Parsed& p) const {
  return uns::CheckStateAuthor(p, ClassOf(p.contract), payload, node_id_);
}

}  // namespace nerra::engine
