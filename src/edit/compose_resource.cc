// The resource intent: a file attached to one position, created, replaced, moved or deleted. Its
// blob must be held here or fetched from the parent first.
#include <fmt/format.h>

#include "base/text.h"
#include "edit/compose.h"
#include "uns/paths.h"
#include "uns/payload.h"

namespace nerra::edit {
namespace {

// The id of a retained resource; empty when the record breaks the resource rule.
std::string RetainedID(const uns::KVRecord& r) {
  auto placed = uns::ValidateResourcePayload(r.payload);
  return placed.ok() ? placed->id : "";
}

Status EnsureBlob(uns::Blobs* blobs, std::string_view digest) {
  if (blobs == nullptr) return Error::New("this node has no blob store");
  if (blobs->Has(digest)) return OkStatus();
  NERRA_RETURN_IF_ERROR(blobs->Pull(digest));
  // The store is asked again after the pull, because a pull that returns without error is not
  // taken as proof that the blob arrived.
  if (blobs->Has(digest)) return OkStatus();
  return Error::New("the fetch reported success but the blob is still absent");
}

}  // namespace

std::string ResourceTopic(std::string_view node_id, std::string_view path) {
  return TopicFor("_Resource", node_id, path);
}

// The action separates delete from the rest; create and update share one path, and either may fill
// an empty position or replace the same resource. The blob is fetched after the payload and the
// occupant of the position are checked, so a request refused by those checks starts no pull.
Answer ComposeResource(ComposeInput& in) {
  const Intent& it = in.intent;
  if (it.action != "create" && it.action != "update" && it.action != "delete") {
    return Refuse(422, fmt::format("resource: action must be create, update or delete, got {}",
                                   Quote(it.action)));
  }
  if (it.path.empty()) return Refuse(422, "resource: path is required");
  if (Status s = uns::ValidatePositionPath(it.path); !s.ok()) {
    return Refuse(422, "resource: " + s.error().message());
  }
  const std::string& node = in.snap.node_id();
  const std::string topic = ResourceTopic(node, it.path);
  auto held = in.snap.Get(topic);
  if (!held.ok()) return FromReadError(held.error());
  const std::string& wanted = it.entity.id;
  if (it.action == "delete") {
    if (!held->has_value()) return Refuse(409, "entity_not_found: resource:" + wanted);
    const std::string retained = RetainedID(**held);
    // The ids are compared when both are known. A retained record that cannot be read gives an
    // empty id and can therefore still be deleted, as can a resource whose id the intent leaves
    // out.
    if (!retained.empty() && !wanted.empty() && retained != wanted) {
      return Refuse(
          409, fmt::format("resource: {} holds resource {}, not {}", it.path, retained, wanted));
    }
    return Success("deleted 1", {uns::StateRecord{topic, ""}});
  }
  if (it.resource.empty()) {
    return Refuse(422, "resource: resource payload is required for " + it.action);
  }
  auto placed = uns::ValidateResourcePayload(it.resource);
  if (!placed.ok()) return Refuse(422, "resource: " + placed.error().message());
  // The id in the intent is optional; the one in the payload decides, and a named id must agree
  // with it.
  if (!wanted.empty() && wanted != placed->id) {
    return Refuse(422, fmt::format("resource: payload is resource {} but the intent names {}",
                                   placed->id, wanted));
  }
  if (held->has_value()) {
    const std::string retained = RetainedID(**held);
    // Unlike in the delete branch, an unreadable occupant (empty id) counts as a different
    // resource here, so it must be deleted before the position can be written.
    if (retained != placed->id) {
      return Refuse(
          409, fmt::format("resource: {} is already resource {} — two resources cannot share "
                           "one position",
                           it.path, retained.empty() ? "an unreadable retained record" : retained));
    }
  }
  if (Status s = EnsureBlob(in.blobs, placed->sha256); !s.ok()) {
    return Refusal(422,
                   fmt::format("blob_unreachable: resource {}: blob {} is not held by this node "
                               "and could not be fetched: {}",
                               placed->id, placed->sha256, s.error().message()),
                   "blob_unreachable");
  }
  std::vector<uns::StateRecord> records{uns::StateRecord{topic, it.resource}};
  // A from_path that is empty or equal to path means there is no move. Without the second test, a
  // tombstone for the same topic would follow the new record and wipe it out.
  if (!it.from_path.empty() && it.from_path != it.path) {
    if (Status s = uns::ValidatePositionPath(it.from_path); !s.ok()) {
      return Refuse(422, "resource: from_path: " + s.error().message());
    }
    const std::string from = ResourceTopic(node, it.from_path);
    auto there = in.snap.Get(from);
    if (!there.ok()) return FromReadError(there.error());
    if (!there->has_value()) return Refuse(409, "entity_not_found: resource:" + placed->id);
    const std::string retained = RetainedID(**there);
    // An unreadable record at the old position does not stop the move; its topic is vacated like
    // that of a matching resource.
    if (!retained.empty() && retained != placed->id) {
      return Refuse(
          409, fmt::format("resource: {} holds resource {}, not {} — a move must vacate its own "
                           "position",
                           it.from_path, retained, placed->id));
    }
    records.push_back(uns::StateRecord{from, ""});
  }
  // The count is taken before the call, since C++ leaves the order in which arguments are
  // evaluated open and the size could otherwise be read after the move. It counts records, so a
  // move reports "upserted 2": the new record and the tombstone.
  const size_t n = records.size();
  return Success(fmt::format("upserted {}", n), std::move(records));
}

}  // namespace nerra::edit
