// Construction, classes and payload rules, and the refusal helpers every road shares.
#include "engine/engine.h"

#include "base/ulid.h"
#include "engine/internal.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "uns/payload.h"

namespace nerra::engine {
namespace {

// Contracts that keep their built-in class and payload rule whatever a bundle says.
bool IsBuiltinOnly(std::string_view contract) {
  // The match is exact. ClassOf and ValidateContract both ask here, so a listed name cannot take
  // its class from one source and its payload rule from another.
  return contract == "_StreamGap" || contract == "_EnrolledIdentity" || contract == "_TimeSync";
}

// A time before 1970 is clamped to 0, because the cast to unsigned would turn -1 into
// 18446744073709551615.
std::string DefaultAuditID(int64_t unix_ms) {
  return Ulid::New(static_cast<uint64_t>(unix_ms < 0 ? 0 : unix_ms)).String();
}

}  // namespace

// A null entry gives a default Attribution, so callers need not check first. Writer and actor are
// the same entry here; a caller that writes on behalf of someone else, as Ack does, has to set
// written_by itself. An entry without a name is labelled with its ulid.
Attribution AttributionOf(const uns::Entry* entry) {
  Attribution a;
  if (entry == nullptr) return a;
  a.written_by = entry->ulid;
  a.actor.id = entry->ulid;
  a.actor.label = entry->name.empty() ? entry->ulid : entry->name;
  a.actor.kind = entry->ActsAs();
  a.actor.groups = entry->groups;
  return a;
}

// The state_writes member is left out when there are none, not written as an empty array. An
// expired command with id c1 thus gives
// {"correlation_id":"c1","result_code":498,"message":"expired"}, and readers must accept the
// shorter form.
std::string CommandOutcome::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Member("correlation_id", correlation_id)
      .Member("result_code", result_code)
      .Member("message", message);
  if (!state_writes.empty()) {
    w.Key("state_writes").BeginArray();
    for (const uns::StateWrite& s : state_writes) {
      w.BeginObject()
          .Member("stream", s.stream)
          .Member("offset", s.offset)
          .Member("topic", s.topic)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// ---- Construction -----------------------------------------------------------------------------

std::unique_ptr<Engine> Engine::New(RecordStore* store, const config::Config& cfg,
                                    const Mounts* ids, LocalDeliver deliver, metrics::Metrics& m,
                                    const TimeSource& time, clock::Clock* clk, Options options) {
  // Restores the persisted position after construction. Neither a missing nor an unreadable
  // ancestry document fails the call: the engine is returned either way, without a position taken
  // from the store.
  std::unique_ptr<Engine> e(
      new Engine(store, cfg, ids, std::move(deliver), m, time, clk, std::move(options)));
  if (std::optional<std::string> doc = store->AncestryGet()) {
    auto ancestry = uns::ParseAncestry(*doc);
    if (!ancestry.ok()) {
      e->log_.Error(
          "persisted ancestry is unreadable — this node does not know its position until its "
          "parent teaches it again",
          {{"err", ancestry.error()}});
    } else {
      // Taken before the ancestry is moved into the engine, since the moved-from value can no
      // longer be relied on for it.
      std::string prefix = ancestry->Prefix();
      {
        // Both fields change under one lock, so a reader holding it cannot see the known flag set
        // without its ancestry. The metrics call stays outside the lock.
        WriterLock lock(e->pos_mu_);
        e->ancestry_ = std::move(*ancestry);
        e->ancestry_known_ = true;
      }
      m.SetNodePrefix(prefix);
    }
  }
  return e;
}

// The store, the mounts, the metrics and a passed clock are borrowed and must outlive the engine;
// a clock of its own is created only when clk is null. Members initialise in the order the class
// declares them, not the order written here, so own_clock_ must be declared before clk_ and
// own_store_ before elements_, which read them.
Engine::Engine(RecordStore* store, const config::Config& cfg, const Mounts* ids,
               LocalDeliver deliver, metrics::Metrics& m, const TimeSource& time, clock::Clock* clk,
               Options options)
    : store_(store),
      node_id_(cfg.ulid),
      standalone_(cfg.standalone),
      drift_warn_ms_(cfg.time_sync.EffectiveDriftWarnMS()),
      deliver_(std::move(deliver)),
      ids_(ids),
      log_(log::Logger(options.log_handler ? options.log_handler : log::Default().handler())
               .With({{"node", cfg.ulid}})),
      metrics_(m),
      own_clock_(clk == nullptr ? std::make_unique<clock::Clock>(!cfg.parent.has_value(), time)
                                : nullptr),
      clk_(clk != nullptr ? clk : own_clock_.get()),
      drift_window_(kDriftWarnWindow, time),
      audit_id_(DefaultAuditID),
      audit_failures_(log::SuppressionWindow::kDefaultWindow, time),
      own_store_(EntityStore()),
      elements_(own_store_.get()) {}

Engine::~Engine() = default;

// ---- Classes and payload rules ----------------------------------------------------------------

uns::Class Engine::ClassOf(std::string_view contract) const {
  // The uns:: qualifier matters: without it the name would resolve to this method and recurse.
  if (contracts_ == nullptr || IsBuiltinOnly(contract)) return uns::ClassOf(contract);
  const contracts::Rule* rule = contracts_->Lookup(contract);
  // Once contracts are loaded there is no fallback to the built-in classes: a contract they do not
  // list is ClassUnknown, even if uns::ClassOf would recognise it.
  return rule == nullptr ? uns::ClassUnknown : rule->Class;
}

Status Engine::ValidateContract(std::string_view contract, std::string_view payload) const {
  // Chooses its source by the same condition as ClassOf; change the two together, or a contract
  // could be classed by one set of rules and checked by the other.
  if (contracts_ == nullptr || IsBuiltinOnly(contract)) return uns::Validate(contract, payload);
  return contracts_->Admit(contract, payload);
}

// ---- Refusals ---------------------------------------------------------------------------------

Error Engine::Reject(std::string_view reason, Error err) {
  // Counts the refusal and wraps the error with a RejectError whose flag is false, where Deny sets
  // it to true. The message is copied out first because err itself is moved into the same call.
  metrics_.RejectPublish(reason);
  std::string message = err.message();
  return Error::WithPayload(RejectError{std::string(reason), false}, std::move(message),
                            std::move(err));
}

// Unlike Reject, this also records an audit denial naming the actor. The topic may be null, for a
// refusal not tied to one; the entity fields and the contract metadata then stay unset.
Error Engine::Deny(std::string_view reason, std::string_view operation, const uns::Parsed* topic,
                   const Attribution& who, std::string message) {
  AuditDenial d;
  d.operation = std::string(operation);
  d.reason_code = std::string(reason);
  d.actor = who.actor;
  if (topic != nullptr) {
    d.entity_type = std::string(topic->contract);
    d.entity_id = std::string(topic->path);
    d.metadata.emplace("contract", boost::json::value(std::string(topic->contract)));
  }
  // RecordDenial logs and counts a failed audit write itself; the refusal stands either way.
  if (!RecordDenial(d).ok()) {
    log_.Debug("refusal answered without its audit record", {{"reason_code", d.reason_code}});
  }
  metrics_.RejectPublish(reason);
  return Error::WithPayload(RejectError{std::string(reason), true}, std::move(message));
}

// The reason reaches only the metric here: the PlainRefusal payload does not carry it, whereas the
// RejectError of Reject and Deny does.
Error Engine::Refuse(std::string_view reason, Error err) {
  metrics_.RejectPublish(reason);
  std::string message = err.message();
  return Error::WithPayload(internal::PlainRefusal{}, std::move(message), std::move(err));
}

// Same as Refuse except for the first PlainRefusal flag, which is what lets a caller tell the two
// apart.
Error Engine::RefuseCommit(std::string_view reason, Error err) {
  metrics_.RejectPublish(reason);
  std::string message = err.message();
  return Error::WithPayload(internal::PlainRefusal{true}, std::move(message), std::move(err));
}

// Sets both PlainRefusal flags. Unlike Deny it takes no attribution and writes no audit record
// itself.
Error Engine::DenyCommit(std::string_view reason, Error err) {
  metrics_.RejectPublish(reason);
  std::string message = err.message();
  return Error::WithPayload(internal::PlainRefusal{true, true}, std::move(message), std::move(err));
}

}  // namespace nerra::engine
