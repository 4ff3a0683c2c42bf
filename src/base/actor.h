// Who acts: the party a record is written for or an access denial is charged to, and the
// attribution stored with every record (the writing identity beside the actor).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerra {

// The kind of an acting party. Its words are the ones stored with records and sent to peers and
// clients: ActorKindName and ParseActorKind are the only places that spell them.
enum class ActorKind : uint8_t {
  kNone,       // "": no actor named (stored records leave the word out)
  kNode,       // "node": a child node
  kHuman,      // "human": a person
  kService,    // "service": a machine, an external or a local service
  kSystem,     // "system": the node itself or its administrator
  kAnonymous,  // "anonymous": an unidentified party
  kUnlisted,   // any other word; Actor keeps it (see Actor::unlisted_kind)
};

// The word of a listed kind: "" for kNone and for kUnlisted (whose word the Actor holds).
std::string_view ActorKindName(ActorKind kind);
// The kind a word names, case-sensitive: kNone for "", kUnlisted for any word outside the five.
ActorKind ParseActorKind(std::string_view word);
// One of the five named kinds (neither kNone nor kUnlisted).
bool IsListedActorKind(ActorKind kind);

// An acting party.
struct Actor {
  std::string id;
  std::string label;  // its display label
  ActorKind kind = ActorKind::kNone;
  std::vector<std::string> groups;  // groups attested for the actor
  // The word when `kind` is kUnlisted, empty otherwise: the administrator's road takes an actor
  // kind of its caller's choosing, and a record stored or received so reads back as it was
  // written. Set through SetKind.
  std::string unlisted_kind;

  // The kind's word as stored and sent.
  std::string_view KindName() const;
  // Sets the kind from its word (a stored or received record's, a request's).
  void SetKind(std::string_view word);

  friend bool operator==(const Actor&, const Actor&) = default;
};

// Who a record is written for: the writing identity (the publisher's ULID, "admin", the node's
// ULID...) and the acting party.
struct Attribution {
  std::string written_by;
  Actor actor;

  friend bool operator==(const Attribution&, const Attribution&) = default;
};

}  // namespace nerra
