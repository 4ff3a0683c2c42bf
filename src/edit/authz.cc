/*
 * Works out which positions an edit touches and whether the actor may act at each of them. PlanFor
 * picks the way to find the positions by intent type, reading paths and retained entities through
 * the snapshot, and a failed read ends the plan with an error. AuthorizeTouched then walks the
 * finished plan in order and stops at the first refusal, so the order of the items decides which
 * key the person sees. An entity that is not found is no error here: it is judged at the empty
 * path.
 */
#include "edit/authz.h"

#include "edit/compose.h"
#include "uns/payload.h"
#include "uns/topic.h"

namespace nerra::edit {
namespace {

// The contracts whose records are recognised by their type name.
bool NamedEntityContract(std::string_view contract) {
  return contract == "_SystemElement" || contract == "_Signal" || contract == "_Constant" ||
         contract == "_Node";
}

// An empty id and an unknown entity both give the empty path; only a failed read is an error.
Result<std::string> EntityPath(Snapshot& snap, std::string_view kind, std::string_view id) {
  if (id.empty()) return std::string();
  NERRA_ASSIGN_OR_RETURN(const Entity* e, snap.Find(kind, id));
  return e == nullptr ? std::string() : e->record.path;
}

// The element path of a catalogue: its topic's path without the last segment.
Result<std::string> CataloguePath(Snapshot& snap, std::string_view connector) {
  NERRA_ASSIGN_OR_RETURN(const Catalogue* c, snap.CatalogueOf(connector));
  if (c == nullptr) return std::string();
  auto parsed = uns::Parse(c->record.topic);
  if (!parsed.ok()) return std::string();
  const size_t slash = parsed->path.rfind('/');
  // A path "a/b/cat" gives "a/b". A single segment has no parent and gives the empty path, as do
  // an absent catalogue and a topic that does not parse.
  if (slash == std::string_view::npos) return std::string();
  return std::string(parsed->path.substr(0, slash));
}

// Gives one item per distinct parent position, keyed by the first record found there: "a/b/r1" and
// "a/b/r2" together give the single position "a/b".
std::vector<Touched> ResourcePositions(const std::vector<uns::StateRecord>& records,
                                       const Intent& intent) {
  std::vector<Touched> out;
  for (const uns::StateRecord& r : records) {
    auto parsed = uns::Parse(r.topic);
    if (!parsed.ok()) continue;
    const size_t slash = parsed->path.rfind('/');
    const std::string position = slash == std::string_view::npos
                                     ? std::string()
                                     : std::string(parsed->path.substr(0, slash));
    bool seen = false;
    for (const Touched& t : out) seen = seen || t.path == position;
    if (seen) continue;
    std::string key = "resource:" + intent.entity.id;
    // The intent's own id wins. The payload is asked only when the intent names none, and without
    // either the key stays the bare "resource:".
    if (intent.entity.id.empty() && !r.payload.empty()) {
      if (auto id = uns::ResourceID(r.payload)) key = "resource:" + *id;
    }
    out.push_back(Touched{position, std::move(key), false});
  }
  return out;
}

// The parent goes in front so that a refusal there is reported before one at a record. Its key is
// also the fallback for records that have no identity of their own.
Result<std::vector<Touched>> ParentFirst(const std::vector<uns::StateRecord>& records,
                                         Snapshot& snap, const std::string& parent_id) {
  const std::string key = VersionKey(kKindElement, parent_id);
  NERRA_ASSIGN_OR_RETURN(std::string path, EntityPath(snap, kKindElement, parent_id));
  std::vector<Touched> plan{Touched{std::move(path), key, false}};
  NERRA_ASSIGN_OR_RETURN(auto rest, TouchedByRecords(records, snap, key));
  plan.insert(plan.end(), rest.begin(), rest.end());
  return plan;
}

}  // namespace

std::string RecordID(std::string_view payload) {
  if (payload.empty()) return "";
  auto obj = json::DecodeRawObject(payload);
  return obj.ok() ? json::LooseString(*obj, "id") : std::string();
}

Result<std::vector<Touched>> TouchedByRecords(const std::vector<uns::StateRecord>& records,
                                              Snapshot& snap, const std::string& fallback) {
  std::vector<Touched> out;
  out.reserve(records.size());
  for (const uns::StateRecord& r : records) {
    auto parsed = uns::Parse(r.topic);
    // A topic that does not parse still gets an item, at the empty path, so the plan keeps one
    // item for each record.
    if (!parsed.ok()) {
      out.push_back(Touched{"", fallback, false});
      continue;
    }
    Touched t{std::string(parsed->path), fallback, false};
    NERRA_ASSIGN_OR_RETURN(const Entity* held, snap.EntityAt(r.topic));
    // The entity now held at the topic takes precedence over the id in the new payload. With
    // nothing held, an empty payload has no id either and keeps the fallback key.
    if (held != nullptr) {
      t.key = held->key;
    } else if (NamedEntityContract(parsed->contract)) {
      const std::string id = RecordID(r.payload);
      if (!id.empty()) t.key = VersionKey(uns::ContractKind(parsed->contract), id);
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<Touched>> PlanFor(const uns::Entry* actor,
                                     const std::vector<uns::StateRecord>& records, Snapshot& snap,
                                     const Intent& intent) {
  const std::string& type = intent.type;
  if (type == "create") return ParentFirst(records, snap, intent.parent_id);
  if (type == "placement") return ParentFirst(records, snap, intent.target_parent_id);
  if (type == "binding") {
    const std::string key = VersionKey(kKindCatalogue, intent.connector_id);
    NERRA_ASSIGN_OR_RETURN(std::string path, CataloguePath(snap, intent.connector_id));
    std::vector<Touched> plan{Touched{std::move(path), key, false}};
    NERRA_ASSIGN_OR_RETURN(auto rest, TouchedByRecords(records, snap, key));
    plan.insert(plan.end(), rest.begin(), rest.end());
    return plan;
  }
  if (type == "resource") return ResourcePositions(records, intent);
  if (type == "annotation") {
    // Worked out once, because the answer depends on the actor and the whole intent, not on the
    // single signal.
    const bool operate = AnnotationOperable(actor, intent);
    std::vector<Touched> plan;
    for (const std::string& id : intent.signal_ids) {
      NERRA_ASSIGN_OR_RETURN(std::string path, EntityPath(snap, kKindSignal, id));
      plan.push_back(Touched{std::move(path), VersionKey(kKindSignal, id), operate});
    }
    // Without this item the plan would be empty, and AuthorizeTouched passes an empty plan.
    if (intent.signal_ids.empty()) plan.push_back(Touched{"", "signal:", operate});
    return plan;
  }
  const std::string node_key = VersionKey(kKindNode, snap.node_id());
  if (type == "notification_config") return std::vector<Touched>{Touched{"", node_key, false}};
  if (type == "alarm" || type == "alarm_acknowledgement") {
    const std::string& signal = intent.entity.id;
    NERRA_ASSIGN_OR_RETURN(std::string path, EntityPath(snap, kKindSignal, signal));
    std::vector<Touched> plan{
        Touched{std::move(path), VersionKey(kKindSignal, signal), type == "alarm_acknowledgement"}};
    // Anything beyond the signal's own section is a change of the node-wide settings.
    NERRA_ASSIGN_OR_RETURN(auto current, snap.Get(AlarmConfigTopic(snap.node_id())));
    // The added item does not accept "operate", so even an acknowledgement needs "configure" at
    // the empty path once it changes more than its signal's section.
    if (!AlarmChangeConfined(current.has_value() ? current->payload : "", intent.snapshot,
                             signal)) {
      plan.push_back(Touched{"", node_key, false});
    }
    return plan;
  }
  // Types without a branch above, such as "update" and "delete", are judged at the full topic path
  // of each record.
  return TouchedByRecords(records, snap, VersionKey(intent.entity.kind, intent.entity.id));
}

std::optional<std::string> AuthorizeTouched(const uns::Scope* scope, const uns::Entry* actor,
                                            const std::vector<Touched>& plan) {
  // "configure" is enough for every item; "operate" is tried only where the item allows it. One
  // refused item refuses the whole edit.
  for (const Touched& t : plan) {
    if (uns::AuthorizeCmdAt(scope, actor, "configure", t.path)) continue;
    if (t.operate && uns::AuthorizeCmdAt(scope, actor, "operate", t.path)) continue;
    return t.key;
  }
  return std::nullopt;
}

std::string AnnotationSource(const uns::Entry* actor) {
  if (actor == nullptr) return "";
  constexpr std::string_view kServicePrefix = "service-account-";
  const std::string_view user = actor->username;
  // The strict comparison demands a name after the prefix: "service-account-press" gives
  // "service/press", while the bare prefix falls through to the ulid form.
  if (user.size() > kServicePrefix.size() &&
      user.substr(0, kServicePrefix.size()) == kServicePrefix) {
    return "service/" + std::string(user.substr(kServicePrefix.size()));
  }
  return "user/" + actor->ulid;
}

bool AnnotationOperable(const uns::Entry* actor, const Intent& intent) {
  if (actor == nullptr) return false;
  const std::string own = AnnotationSource(actor);
  // A person with "operate" writes annotations only under their own source, creates included.
  if (intent.source != own) return false;
  if (intent.action == "create") return true;
  if (!intent.time_start.has_value() || intent.annotation_id.empty()) return false;
  // The source in the intent is only a claim, so for an existing annotation the id must also equal
  // the one derived from the actor's own source. An id built from another source, or an intent
  // without a start time, leaves the annotation to "configure".
  return intent.annotation_id ==
         DeriveAnnotationID(intent.annotation_type_id, own, intent.signal_ids, *intent.time_start);
}

}  // namespace nerra::edit
