// The frame around every edit: the envelope, idempotency, versions, composing, authorization and
// the commit with its receipt.
#include "edit/edit.h"

#include <fmt/format.h>

#include <memory>

#include "base/text.h"
#include "edit/authz.h"
#include "edit/compose.h"
#include "edit/frame.h"
#include "edit/snapshot.h"
#include "uns/topic.h"

namespace nerra::edit {

using engine::ExecResult;

namespace {

// Used for refusals made before the operation id has been looked up. They are not remembered, so a
// corrected command may use the same operation id.
ExecResult Invalid(std::string message) {
  return ExecResult{422, std::move(message), "invalid", {}};
}

// The text of a commit that found a value it read changed: the first such value, named by its
// version key when it is an entity.
std::string ChangedText(Snapshot& snap, uns::EntityStore& store) {
  // The store is read again after the commit was turned down, just to word the answer. A topic
  // that cannot be read is skipped, and if no difference is found the general text at the end is
  // used.
  for (const uns::KVExpectation& e : snap.Expectations()) {
    auto now = store.KVGetRecord(e.topic);
    if (!now.ok()) continue;
    // A missing record counts as offset 0. An expectation of 0 thus matches a topic that is still
    // absent, while one of 7 differs once the record is gone.
    const uint64_t have = now->has_value() ? (*now)->offset : 0;
    if (have == e.offset) continue;
    if (const Entity* read = snap.EntityRead(e.topic)) {
      if (!now->has_value()) return "stale_version: " + read->key + " no longer exists";
      return fmt::format("stale_version: {} expected {} got {}", read->key, read->version(),
                         VersionOf(**now));
    }
    // The value read was not an entity, so it has no version key; it is named by its path, or by
    // the whole topic when that does not parse.
    auto parsed = uns::Parse(e.topic);
    const std::string where = parsed.ok() ? std::string(parsed->path) : e.topic;
    return "stale_version: " + where + " changed during the edit";
  }
  return "stale_version: the model changed during the edit";
}

// Whether the person may know of the entity: read its record, or touch its position in any way
// (configure, or operate where that is enough). An entity they may not know of is one they are
// not told about; one they may read is told as it is, whatever they may change.
bool MayKnow(const uns::Scope* scope, const uns::Entry* actor, const uns::KVRecord& record) {
  return uns::Authorize(scope, actor, uns::ActRead, record.topic) ||
         uns::AuthorizeCmdAt(scope, actor, "configure", record.path) ||
         uns::AuthorizeCmdAt(scope, actor, "operate", record.path);
}

// The first supplied version that is no longer current, as the person may know it: an entity
// they may not know of is answered exactly as one that does not exist, so neither its version nor
// anything that hangs on it is told. "stale_version: ..." text, or empty.
Result<std::string> StaleAsSeen(const Versions& supplied, Snapshot& snap, const uns::Scope* scope,
                                const uns::Entry* actor) {
  for (const auto& [key, want] : supplied) {  // std::map: ascending byte order
    NERRA_ASSIGN_OR_RETURN(const Entity* entity, snap.Find(key));
    if (entity != nullptr && !MayKnow(scope, actor, entity->record)) {
      return "stale_version: " + key + " no longer exists";
    }
    NERRA_ASSIGN_OR_RETURN(auto current, snap.Version(key));
    // This text must stay word for word the same as the one above, or the difference would tell a
    // hidden entity from a missing one.
    if (!current.has_value()) return "stale_version: " + key + " no longer exists";
    if (*current != want) {
      return fmt::format("stale_version: {} expected {} got {}", key, want, *current);
    }
  }
  return std::string();
}

}  // namespace

EditExec::EditExec(Ports ports)
    : store_(ports.store),
      bindings_(ports.bindings),
      attachments_(ports.attachments),
      scope_(ports.scope),
      blobs_(ports.blobs) {}

// Both setters take the lock that Execute holds for its whole run, so a port does not change in
// the middle of an edit.
void EditExec::SetBlobs(uns::Blobs* blobs) {
  MutexLock lock(mu_);
  blobs_ = blobs;
}

void EditExec::SetScope(const uns::Scope* scope) {
  MutexLock lock(mu_);
  scope_ = scope;
}

bool EditExec::Handles(std::string_view contract) const { return contract == "_CmdEdit"; }

ExecResult EditExec::Remember(const Edit& e, ExecResult r) {
  return Remember(e.operation_id, e.digest, std::move(r));
}

// Stores the outcome under the operation id and returns it unchanged. An id enters the queue when
// it is new to the map, so map and queue hold the same ids; storing it again keeps its old place.
// The 1025th id drops the oldest. A dropped success can still be answered from its receipt in the
// store, but a dropped refusal is worked out afresh.
ExecResult EditExec::Remember(const std::string& operation_id, const Digest& digest, ExecResult r) {
  Replay replay{digest, r.code, r.message, r.result, r.writes};
  auto [it, fresh] = replays_.insert_or_assign(operation_id, std::move(replay));
  if (fresh) {
    replay_order_.push_back(operation_id);
    if (replay_order_.size() > kMaxReplays) {
      replays_.erase(replay_order_.front());
      replay_order_.pop_front();
    }
  }
  return r;
}

// With remember set, a resend of the same command gets this answer again without being evaluated.
// Callers pass false for failed reads, which may succeed on the next try.
ExecResult EditExec::Answer(const Edit& e, int code, std::string message, std::string word,
                            bool remember) {
  ExecResult r{code, std::move(message), std::move(word), {}};
  return remember ? Remember(e, std::move(r)) : r;
}

// Checks the actor, the verb and the envelope, then looks for an earlier outcome, and only then
// decodes the intent and runs it. The lookup must come before the version check: a successful edit
// has itself moved the versions it was sent with, so its resend would look stale.
ExecResult EditExec::Execute(const uns::CommandContext& ctx, std::string_view contract,
                             std::string_view verb, std::string_view payload) {
  MutexLock lock(mu_);
  if (contract != "_CmdEdit") return Invalid("unsupported edit contract");
  if (ctx.entry == nullptr || ctx.entry->kind != uns::EntryKind::kHuman) {
    return ExecResult{403,
                      "_CmdEdit requires a human actor: forward the person's token, or carry "
                      "their attested groups on the record",
                      "denied",
                      {}};
  }
  if (verb != "apply") return Invalid(fmt::format("unknown edit verb {}", Quote(verb)));
  auto env = DecodeEnvelope(payload);
  if (!env.ok()) return Invalid("unreadable edit command: " + env.error().message());
  if (env->operation_id.empty()) return Invalid("operation_id is required");
  if (Status s = ValidateOperationID(env->operation_id); !s.ok()) {
    return Invalid(s.error().message());
  }
  if (!env->expected_versions.has_value()) return Invalid("expected_versions is required");
  auto versions = ParseExpectedVersions(*env->expected_versions);
  if (!versions.ok()) return Invalid("expected_versions: " + versions.error().message());
  if (env->intent.empty() || env->intent == "null") return Invalid("intent is required");
  // The digest covers the whole payload, correlation_id and expires_at included, so a resend that
  // changes one of these counts as a different command.
  auto digest = CanonicalDigest(payload);
  if (!digest.ok()) return Invalid("unreadable edit command: " + digest.error().message());

  Edit e;
  e.actor = ctx.entry;
  e.operation_id = std::move(env->operation_id);
  e.digest = *digest;
  e.versions = std::move(*versions);
  if (auto it = replays_.find(e.operation_id); it != replays_.end()) {
    // The same id with another payload is refused without being remembered, so the first outcome
    // stays in place for its rightful resend.
    if (it->second.digest != e.digest)
      return ExecResult{409, "idempotency_conflict", "conflict", {}};
    return ExecResult{it->second.code, it->second.message, it->second.result, it->second.writes};
  }
  // Memory is empty after a restart and holds a limited number of outcomes, so the receipt kept in
  // the store is asked next.
  auto receipt = store_->KVGetRecord(ReceiptTopic(store_->NodeID(), e.operation_id));
  if (!receipt.ok()) {
    return ExecResult{500, "edit read failed: " + receipt.error().message(), "error", {}};
  }
  if (receipt->has_value()) {
    auto replay = ReplayFromReceipt(e.operation_id, **receipt);
    if (!replay.ok()) {
      return ExecResult{
          409, "edit replay receipt is unreadable: " + replay.error().message(), "conflict", {}};
    }
    const bool same = replay->digest == e.digest;
    // The digest from the receipt is remembered, not that of the present command, and this happens
    // before the two are compared. A mismatched command therefore cannot take over the id, and
    // later resends are answered from memory.
    ExecResult r = Remember(e.operation_id, replay->digest,
                            ExecResult{200, replay->message, replay->result, replay->writes});
    if (!same) return ExecResult{409, "idempotency_conflict", "conflict", {}};
    return r;
  }
  // From here on refusals of the command itself are remembered, since id and digest are both
  // known.
  auto intent = DecodeIntent(env->intent);
  if (!intent.ok()) {
    return Answer(e, 422, "intent must be an object: " + intent.error().message(), "invalid", true);
  }
  if (intent->type.empty()) return Answer(e, 422, "intent.type is required", "invalid", true);
  e.intent = std::move(*intent);
  e.snap = std::make_unique<Snapshot>(*store_);
  return Run(e);
}

ExecResult EditExec::Run(Edit& e) {
  const bool attachment = e.intent.type == "node_attachment";
  // Asked before the versions are compared, so an attachment found to be applied is answered even
  // when the supplied versions have moved on.
  if (attachment && AttachmentAlreadyApplied(e)) return AttachmentReplay(e);
  // Authorization comes first: what the person may not touch is, to them, what does not exist.
  auto stale = StaleAsSeen(e.versions, *e.snap, scope_, e.actor);
  if (!stale.ok()) {
    // The qualified name is needed: inside the class, plain Answer means the member function, not
    // the type.
    edit::Answer a = FromReadError(stale.error());
    return Answer(e, a.code, a.message, a.result, false);
  }
  if (!stale->empty()) return Answer(e, 409, std::move(*stale), "conflict", true);
  if (attachment) return NodeAttachment(e);

  ComposeInput in{e.versions, *e.snap, e.intent, bindings_, blobs_};
  edit::Answer composed = Compose(in);
  if (!composed.ok()) {
    return Answer(e, composed.code, composed.message, composed.result, !composed.transient);
  }
  auto plan = PlanFor(e.actor, composed.records, *e.snap, e.intent);
  if (!plan.ok()) {
    edit::Answer a = FromReadError(plan.error());
    return Answer(e, a.code, a.message, a.result, false);
  }
  // A position the person may not touch is answered as not found with 409 rather than as
  // forbidden, in line with the stale check above.
  if (auto refused = AuthorizeTouched(scope_, e.actor, *plan)) {
    return Answer(e, 409, "entity_not_found: " + *refused, "conflict", true);
  }
  // An annotation is published as an event, so it does not go through the conditional batch in
  // Commit.
  if (e.intent.type == "annotation") return AnnotationWrite(e, composed.records, composed.message);
  return Commit(e, composed.records, composed.message);
}

// Loads the receipt index, adds the receipt to the records, appends them under the snapshot's
// expectations, then brings the index and the remembered outcomes up to date. The 500 and stale
// answers are not remembered, so the same operation may be sent again.
ExecResult EditExec::Commit(Edit& e, const std::vector<uns::StateRecord>& records,
                            const std::string& message) {
  if (Status s = receipts_.Load(*store_); !s.ok()) {
    return ExecResult{500, "edit receipt failed: " + s.error().message(), "error", {}};
  }
  auto batch = WithDurableReceipt(receipts_, store_->NodeID(), e.operation_id, message, "ok",
                                  e.digest, records);
  if (!batch.ok()) {
    return ExecResult{500, "edit receipt failed: " + batch.error().message(), "error", {}};
  }
  auto committed = store_->PublishBatchIfUnchanged(batch->records, e.snap->Expectations());
  // After a failed publish the index may no longer match the store. It is invalidated here, and
  // the next commit calls Load again before it builds a batch.
  if (!committed.ok()) {
    receipts_.Invalidate();
    return ExecResult{500, "edit commit failed: " + committed.error().message(), "error", {}};
  }
  // An empty result means that a value read by the edit has changed. The index is kept, since the
  // batch was not appended.
  if (!committed->has_value()) {
    return ExecResult{409, ChangedText(*e.snap, *store_), "conflict", {}};
  }
  std::vector<uns::StateWrite>& writes = **committed;
  // The batch is laid out as tombstones, the edit's records, then the receipt. With 2 tombstones
  // and 3 records wanted is 5: writes 0 and 1 belong to the tombstones, 2 to 4 are returned as the
  // edit's own, and 5 is the receipt.
  const size_t wanted = batch->tombstones + records.size();
  if (writes.size() < wanted) {
    receipts_.Invalidate();
    return ExecResult{500, "edit commit returned incomplete state coordinates", "error", {}};
  }
  // A shorter answer that still covers the edit's records is a success, but the last write cannot
  // then be taken for the receipt, so the index is invalidated instead of updated.
  if (writes.size() == batch->records.size()) {
    receipts_.Committed(batch->tombstones, writes.back());
  } else {
    receipts_.Invalidate();
  }
  std::vector<uns::StateWrite> own(writes.begin() + static_cast<std::ptrdiff_t>(batch->tombstones),
                                   writes.begin() + static_cast<std::ptrdiff_t>(wanted));
  return Remember(e, ExecResult{200, message, "ok", std::move(own)});
}

ExecResult EditExec::AnnotationWrite(Edit& e, const std::vector<uns::StateRecord>& records,
                                     const std::string& message) {
  if (records.size() != 1) {
    return ExecResult{500, "annotation: composer must produce exactly one record", "error", {}};
  }
  const Actor actor{.id = e.actor->ulid,
                    .label = e.actor->username.empty() ? e.actor->name : e.actor->username,
                    .kind = e.actor->ActsAs(),
                    .groups = e.actor->groups};
  // The event goes first because the receipt stores the coordinates of its write. These are two
  // separate writes, unlike the single batch in Commit.
  auto write = store_->PublishEventAttributed(records.front(), actor);
  if (!write.ok()) {
    return ExecResult{500, "edit commit failed: " + write.error().message(), "error", {}};
  }
  std::vector<uns::StateWrite> writes{*write};
  if (Status s = PersistStandaloneReceipt(*store_, receipts_, e.operation_id, message, "ok",
                                          e.digest, writes);
      !s.ok()) {
    return ExecResult{500, "edit receipt failed: " + s.error().message(), "error", {}};
  }
  return Remember(e, ExecResult{200, message, "ok", std::move(writes)});
}

}  // namespace nerra::edit
