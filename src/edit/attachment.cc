// The node-attachment intent: drain or remount an enrolled child node through the registry, then
// write the edit's receipt. The change and its receipt are two commits; a retry after a lost
// receipt finds the change in place and is answered from it.
#include <fmt/format.h>

#include "base/text.h"
#include "edit/authz.h"
#include "edit/compose.h"
#include "edit/edit.h"
#include "edit/frame.h"
#include "edit/snapshot.h"
#include "json/json.h"
#include "uns/topic.h"

namespace nerra::edit {

using engine::ExecResult;

namespace {

std::string ElementKey(std::string_view id) { return VersionKey(kKindElement, id); }

// The word comes from the code through WordOf, and the empty last member says that a refusal wrote
// nothing.
ExecResult Refused(int code, std::string message) {
  return ExecResult{code, std::move(message), WordOf(code), {}};
}

}  // namespace

// Recognises a retry whose change already stands. Every doubt yields false, a failed read
// included, so true means that the attachment was read from this snapshot and is not null;
// AttachmentReplay relies on that.
bool EditExec::AttachmentAlreadyApplied(Edit& e) {
  const Intent& in = e.intent;
  if (in.entity.kind != kKindNode || in.entity.id.empty()) return false;
  auto a = e.snap->AttachmentOf(in.entity.id);
  if (!a.ok() || *a == nullptr) return false;
  const std::string key = VersionKey(kKindAttachment, in.entity.id);
  auto supplied = e.versions.find(key);
  // The change itself moves the attachment to a higher version, so its record may be at or beyond
  // the supplied one: with 40 supplied, a record at 57 passes and one at 39 does not.
  if (supplied == e.versions.end() || VersionOf((*a)->record) < supplied->second) return false;
  // The other supplied versions must match exactly, because this intent changes only the
  // attachment. An entity that has moved on or gone since then means this is not a plain retry.
  for (const auto& [k, v] : e.versions) {
    if (k == key) continue;
    auto current = e.snap->Version(k);
    if (!current.ok() || !current->has_value() || **current != v) return false;
  }
  if (in.action == "drain") {
    return in.mount_system_element_id.empty() && (*a)->status == uns::kStatusDraining;
  }
  // Demanding the target's version here means the loop above has already compared it with the
  // current one.
  if (in.action == "remount") {
    return e.versions.count(ElementKey(in.mount_system_element_id)) > 0 &&
           !in.mount_system_element_id.empty() && (*a)->status != uns::kStatusDraining &&
           (*a)->element == in.mount_system_element_id;
  }
  return false;
}

// Call only after AttachmentAlreadyApplied returned true for the same edit, since the attachment
// is dereferenced unchecked. No mutation is made: only the receipt is written, naming the offset
// and topic of the record as it now stands.
ExecResult EditExec::AttachmentReplay(Edit& e) {
  auto a = e.snap->AttachmentOf(e.intent.entity.id);  // read before, answered from the cache
  const std::string message = fmt::format("node attachment {} already applied", e.intent.action);
  std::vector<uns::StateWrite> writes{
      uns::StateWrite{std::string(uns::kStreamEntities), (*a)->record.offset, (*a)->record.topic}};
  if (Status s = PersistStandaloneReceipt(*store_, receipts_, e.operation_id, message, "ok",
                                          e.digest, writes);
      !s.ok()) {
    return ExecResult{500, "edit receipt failed: " + s.error().message(), "error", {}};
  }
  return Remember(e, ExecResult{200, message, "ok", std::move(writes)});
}

// Checks run from shape to supplied version, attachment, rights and action, and nothing is written
// before the call on `attachments_`. Settled refusals go through Remember, while failed reads are
// answered without being remembered, so a retry runs again.
ExecResult EditExec::NodeAttachment(Edit& e) {
  const Intent& in = e.intent;
  if (in.entity.kind != kKindNode || in.entity.id.empty()) {
    return Remember(e, Refused(422, "node_attachment: entity must identify a nerra-node"));
  }
  const std::string key = VersionKey(kKindAttachment, in.entity.id);
  // AttachmentAlreadyApplied can recognise a later retry only if this version was supplied.
  if (e.versions.count(key) == 0) {
    return Remember(e, Refused(422, "node_attachment: missing_expected_version: " + key));
  }
  auto found = e.snap->AttachmentOf(in.entity.id);
  if (!found.ok()) {
    // The qualified name is needed because plain Answer means the method inside this class.
    edit::Answer a = FromReadError(found.error());
    return Answer(e, a.code, a.message, a.result, false);
  }
  const Attachment* a = *found;
  if (a == nullptr) return Remember(e, Refused(409, "node_attachment_not_found: " + in.entity.id));
  if (attachments_ == nullptr)
    return Remember(e, Refused(500, "node attachment writer is not configured"));

  // Both mounts need "configure" where they are.
  std::vector<Touched> plan;
  // The comparison is by address, so only the requested mount may be skipped for being empty. A
  // drain without a mount gives one position, a remount two.
  for (const std::string* element : {&a->element, &in.mount_system_element_id}) {
    if (element == &in.mount_system_element_id && element->empty()) continue;
    auto mount = e.snap->Find(kKindElement, *element);
    if (!mount.ok()) {
      edit::Answer r = FromReadError(mount.error());
      return Answer(e, r.code, r.message, r.result, false);
    }
    // An element that is not found is judged at the empty path; for a remount, RequireEntity
    // reports the missing target later.
    plan.push_back(
        Touched{*mount != nullptr ? (*mount)->record.path : "", ElementKey(*element), false});
  }
  // A missing right is worded as a missing entity and names only the first refused key.
  if (auto refused = AuthorizeTouched(scope_, e.actor, plan)) {
    return Remember(e, Refused(409, "entity_not_found: " + *refused));
  }

  uns::AttachmentOutcome outcome;
  if (in.action == "drain") {
    if (!in.mount_system_element_id.empty()) {
      return Remember(
          e, Refused(422, "node_attachment: drain does not accept mount_system_element_id"));
    }
    outcome = attachments_->DrainNode(in.entity.id);
  } else if (in.action == "remount") {
    if (a->status == uns::kStatusDraining) {
      return Remember(e, Refused(409, "node_attachment_draining: " + in.entity.id));
    }
    if (in.mount_system_element_id.empty()) {
      return Remember(e, Refused(422, "node_attachment: remount requires mount_system_element_id"));
    }
    ComposeInput ci{e.versions, *e.snap, e.intent, bindings_, blobs_};
    Required mount = RequireEntity(ci, kKindElement, in.mount_system_element_id);
    if (mount.refusal.code != 0) {
      edit::Answer r = Prefixed("node_attachment: ", mount.refusal);
      return Answer(e, r.code, r.message, r.result, !r.transient);
    }
    // The stored entry whole, only its element changed: its groups and every other member stay.
    json::RawObject entry = a->stored;
    entry["element"] = json::Quoted(in.mount_system_element_id);
    outcome = attachments_->RemountNode(json::EncodeSortedRaw(entry));
  } else {
    return Remember(
        e, Refused(422, fmt::format("node_attachment: unknown action {}", Quote(in.action))));
  }

  if (outcome.code == 200) {
    // The receipt must name an offset, so version 0 cannot be turned into one.
    if (outcome.version == 0) {
      return ExecResult{500, "node attachment mutation returned no state coordinate", "error", {}};
    }
    std::vector<uns::StateWrite> writes{
        uns::StateWrite{std::string(uns::kStreamEntities), outcome.version, a->record.topic}};
    // The change is already committed here. A failed receipt is returned without Remember, which
    // leaves the retry free to find the change in place.
    if (Status s = PersistStandaloneReceipt(*store_, receipts_, e.operation_id, outcome.message,
                                            "ok", e.digest, writes);
        !s.ok()) {
      return ExecResult{500, "edit receipt failed: " + s.error().message(), "error", {}};
    }
    return Remember(e, ExecResult{200, outcome.message, "ok", std::move(writes)});
  }
  // An outcome without a code becomes 500 with the word "error"; a 409 keeps its code and reads
  // "conflict".
  const int code = outcome.code == 0 ? 500 : outcome.code;
  return Remember(e, Refused(code, outcome.message.empty() ? "node attachment mutation failed"
                                                           : outcome.message));
}

}  // namespace nerra::edit
