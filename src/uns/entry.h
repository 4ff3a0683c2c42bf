// Identity entries, grants and the access decision: who may subscribe, read, command and write
// where.
//
// Every identity that acts on the node is an Entry: a machine or external service (kind
// "external"), a child node ("node"), a service on the node's host ("local") or a person holding a
// bearer token ("human", never enrolled). Grants are kept as text and parsed at every decision;
// zones resolve through a Scope at the moment of the decision, so nothing derived from entries,
// groups, tokens or elements is cached here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "uns/ports.h"

namespace nerra::uns {

class GroupIndex;

// The kind of an identity. Its words are the ones stored in registry entries and named in log
// lines and refusals: EntryKindName and ParseEntryKind are the only places that spell them.
enum class EntryKind : uint8_t {
  kNone,      // "": no kind given
  kExternal,  // "external": a machine or external service
  kNode,      // "node": a child node
  kLocal,     // "local": a service on the node's host
  kHuman,     // "human": a person holding a bearer token (never enrolled)
  kUnlisted,  // any other word; the Entry keeps it (see Entry::unlisted_kind)
};

// The word of a listed kind: "" for kNone and for kUnlisted (whose word the Entry holds).
std::string_view EntryKindName(EntryKind kind);
// The kind a word names, case-sensitive: kNone for "", kUnlisted for any word outside the four.
EntryKind ParseEntryKind(std::string_view word);

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusDraining = "draining";

// The entry point through which an identity arrived.
enum Door : int {
  DoorMQTT = 0,   // machine MQTT listener: kind external
  DoorAPI = 1,    // HTTPS API: kind external
  DoorNode = 2,   // replication door: kind node
  DoorLocal = 3,  // local MQTT and HTTP listeners: kind local
};

// The acts of the access decision.
enum Act : int {
  ActSubscribe = 0,  // a subscription filter
  ActRead = 1,       // reading a stored record's topic
  ActCommand = 2,    // publishing a command
  ActWrite = 3,      // publishing any other record
};

struct Entry {
  std::string ulid;    // for a person: the token subject
  std::string pubkey;  // external and node: Ed25519 key, 64 hex characters (kept lower case)
  EntryKind kind = EntryKind::kNone;
  std::string name;     // a local service's name; optional for other kinds
  std::string element;  // the system element at which the identity is placed
  std::vector<std::string> grants;
  std::vector<std::string> groups;  // a person's group ids
  std::string username;             // a person's user name; in memory only, never encoded
  std::string status;               // "", "active" or "draining"
  // The word when `kind` is kUnlisted, empty otherwise: an entry decoded with a kind outside the
  // four keeps it, so that its refusal names it. Set through SetKind.
  std::string unlisted_kind;

  // The kind's word as stored.
  std::string_view KindName() const;
  // Sets the kind from its word (a stored or received entry's).
  void SetKind(std::string_view word);

  // The first rule the entry breaks, or OK.
  Status Validate() const;

  bool IsAdmin() const;
  bool IsLocal() const { return kind == EntryKind::kLocal; }
  bool MayPublishAudit() const { return kind == EntryKind::kLocal; }
  bool IsHuman() const { return kind == EntryKind::kHuman; }
  bool IsDraining() const { return status == kStatusDraining; }
  void MarkDraining() { status = std::string(kStatusDraining); }
  bool CanDrain() const { return kind == EntryKind::kNode; }
  // The actor kind written with the identity's records: kHuman, kService (local, external),
  // kNode, or kNone.
  nerra::ActorKind ActsAs() const;
  // The actor an access denial of this identity names: its ULID, its name (empty when unnamed)
  // as the label, ActsAs() as the kind, no groups.
  Actor AuditedActor() const;
  // The name, or the ULID when unnamed.
  const std::string& CatalogueName() const { return name.empty() ? ulid : name; }
  bool MayUseDoor(Door door) const;
  // False only for a person and `_CmdConfigure`.
  bool MayPublishContract(std::string_view contract) const;
  // A local service placed at no element may configure its own node without a cmd grant.
  bool MayImplicitlyConfigure(std::string_view contract) const;
  // Some cmd grant lists the class, whatever its zone.
  bool HoldsCmdClass(std::string_view cmd_class) const;
  // "c/<name>/" for a local service, "<ulid>/" for every other kind.
  std::string CursorPrefix() const;
  // CursorPrefix() + "cmd": the node's in-order command delivery to this identity.
  std::string CommandCursor() const;
  // Whether the identity may use the cursor for its own fetches and acknowledgements: the name
  // lies under its prefix and is not its command cursor. A person never owns a cursor in the
  // space of a local service ("c/...") or of an enrolled identity (a subject that reads as a
  // ULID).
  bool OwnsCursor(std::string_view cursor) const;

  // The JSON form the registry persists: ulid, pubkey, kind, then name, element, grants, groups,
  // status when not empty. The user name is never written.
  std::string ToJSON() const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Decodes an entry from its JSON form. Unknown keys are ignored; a member of the wrong type fails.
// The public key is lower-cased, so one key has one spelling.
Result<Entry> ParseEntry(std::string_view json);

// A public key in hex as enrolled entries keep it: lower case.
std::string CanonicalPubkey(std::string_view hex);

// The registry's in-memory table: ULID to entry.
using Registry = std::map<std::string, Entry, std::less<>>;

// The acting entry of a command; nullptr when the node itself acts. The entry must outlive the
// command's execution.
struct CommandContext {
  const Entry* entry = nullptr;
  // Set only by the node's own record authoring, which runs once the node knows its position:
  // the root element of the `_Node` record it sends stands as sent, even when empty (a former
  // child now running as root or standalone).
  bool node_knows_position = false;
};

// ---------------------------------------------------------------------------------------------
// Grants: "read:<zone>", "write:<zone>", "cmd:<zone>:<class,...>", "admin:#".

// A parsed grant. The views point into the grant text, which must outlive it.
struct Grant {
  std::string_view verb;     // "read", "write", "cmd" or "admin"
  std::string_view zone;     // "#" or one element id (a trailing "/#" cut off)
  std::string_view classes;  // cmd only: the comma-separated classes as written

  // For a cmd grant: whether `cmd_class` is one of its classes.
  bool Lists(std::string_view cmd_class) const;
  // The classes in the order written.
  std::vector<std::string_view> ClassList() const;
};

Result<Grant> ParseGrant(std::string_view text);

// An element id names an element by identity: none of "/", "+", "#", ":". The empty id passes.
Status ValidElementID(std::string_view id);

// The command class a cmd grant must list for a command contract: "param", "operate",
// "maintain", "configure" for the four named contracts and "admin" for every other command.
// (`_CmdEdit` is decided apart, see Authorize.)
std::string_view CommandClassOf(std::string_view contract);

// ---------------------------------------------------------------------------------------------
// The access decision. `scope` may be null (no engine yet: only the zone "#" resolves); `entry`
// null refuses everything.

// ActSubscribe: `topic` is a subscription filter. ActRead, ActWrite: the topic must parse and a
// read (write) zone must cover its path. ActCommand: the topic must be a command; `_CmdEdit`
// needs a cmd grant listing "configure" or "operate" in any zone, `_CmdConfigure` one listing
// "configure" whose zone covers the whole node (AuthorizeConfigure), every other command the
// grant of its class at the topic's path (AuthorizeCmdAt).
bool Authorize(const Scope* scope, const Entry* entry, Act act, std::string_view topic);

// Whether a cmd grant of the entry lists the class and its zone covers the namespace path (the
// same grant must do both).
bool AuthorizeCmdAt(const Scope* scope, const Entry* entry, std::string_view cmd_class,
                    std::string_view path);

// Whether the entry may configure this node: a cmd grant listing "configure" whose zone is "#"
// or names one of the node's ancestors. A configure command's verb is not a position, so it never
// decides.
bool AuthorizeConfigure(const Scope* scope, const Entry* entry);

// Whether `grants` holds a grant that parses with verb admin ("admin:#").
bool GrantsAdmin(const std::vector<std::string>& grants);

// Whether a grant is of the administrator class: "admin:#", or a cmd grant listing "admin".
bool AdministratorClass(const Grant& g);

// Whether the entry holds `grant` itself: a read or write zone of its own (its placement
// included, as Authorize counts it) covers the grant's zone, or, for a cmd grant, each class is
// listed by one of its cmd grants whose zone covers the grant's zone. A zone that does not
// resolve is covered only by "#". A grant that does not parse is held by no one.
bool HoldsGrant(const Scope* scope, const Entry& entry, std::string_view grant);

// A definition that carries grants (a `_Group`, a `_PersonalAccessToken`, any record with a
// "grants" list) grants only what its author holds: the node itself (`actor` null) and an
// administrator may grant anything; anyone else only grants it holds (HoldsGrant) and never one
// of the administrator class. The error names the first grant refused.
Status MayAuthorGrants(const Scope* scope, const Entry* actor,
                       const std::vector<std::string>& grants);

// The literal path prefix of a subscription filter: the segments from the fifth on, up to the
// first "#" (anywhere) or "+" (from the fifth on). nullopt when the first segment is neither the
// root nor "+" or "#" (not a namespace filter). The view points into `filter`.
std::optional<std::string_view> FixedPathPrefix(std::string_view filter);

// Whether a zone whose namespace path is `zone_path` covers `path`: "#", equal, or followed in
// the path by "/" (line1 covers line1/x, not line10).
bool ZoneCovers(std::string_view zone_path, std::string_view path);

// The read and write zones of an entry as namespace paths ("#" for everything), in order.
std::vector<std::string> ReadZones(const Scope* scope, const Entry& entry);
std::vector<std::string> WriteZones(const Scope* scope, const Entry& entry);

// ---------------------------------------------------------------------------------------------
// Persons.

// A person's entry from a token's subject and grants; every grant must parse.
Result<Entry> TokenEntry(std::string_view subject, const std::vector<std::string>& grants);

// TokenEntry with the grants of the person's groups appended. Groups that do not resolve and
// group grants that do not parse are reported in `problems` (the index's first) and do not fail
// the entry. `index` may be null.
Result<Entry> TokenEntryWithGroups(std::string_view subject, const std::vector<std::string>& grants,
                                   const std::vector<std::string>& groups, const GroupIndex* index,
                                   std::vector<Error>* problems);

// Whether a stored record is a command still owed to the machine `ulid`: the topic parses, its
// built-in class is cmd, its node id is the ULID and CommandStillLive holds.
bool OwedCommand(std::string_view topic, std::string_view payload, std::string_view ulid,
                 int64_t now_ms);

}  // namespace nerra::uns
