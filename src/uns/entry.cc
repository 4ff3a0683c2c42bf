/*
 * Decides what an identity may do: it decodes and checks entries, parses grant texts, and answers
 * for reads, writes, commands and the handing out of grants. An entry keeps its grants as text,
 * and each decision parses them anew; a held grant that does not parse gives nothing. The zone of
 * a grant or placement goes through ResolveZone, which makes it a namespace path or "#", and
 * ZoneCovers compares that with the path asked for. Reads and writes share the walk in AnyZone,
 * while commands walk the grants themselves because a class must match too. Persons enter through
 * TokenEntry rather than Validate, which refuses them.
 */
#include "uns/entry.h"

#include <cctype>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "base/ulid.h"
#include "uns/groups.h"
#include "uns/json_util.h"
#include "uns/payload.h"
#include "uns/topic.h"

namespace nerra::uns {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The namespace path a zone resolves to ("#" for everything), or nullopt when it covers nothing.
std::optional<std::string> ResolveZone(const Scope* scope, std::string_view zone) {
  if (zone == "#") return std::string("#");
  // Without a scope only "#" resolves, so a grant on an element covers nothing.
  if (scope == nullptr || zone.empty()) return std::nullopt;
  // Asked before the path lookup: an element the scope reaches widens to the whole namespace,
  // whatever path it may have.
  if (scope->Reaches(zone)) return std::string("#");
  return scope->PathOf(zone);
}

// Calls `fn` with each zone (as a namespace path) of the entry for `verb` ("read" or "write"),
// in order, until it answers true. Answers whether it did.
template <typename Fn>
bool AnyZone(const Scope* scope, const Entry& entry, std::string_view verb, Fn&& fn) {
  // Its own placement lets an entry of any kind read there, but only a local service write there;
  // other kinds need a write grant.
  bool own_placement = verb == "read" || entry.IsLocal();
  if (own_placement) {
    // A local service placed nowhere gets the whole namespace, for reading and for writing.
    if (entry.IsLocal() && entry.element.empty()) {
      if (fn(std::string_view("#"))) return true;
    } else if (!entry.element.empty()) {
      if (auto path = ResolveZone(scope, entry.element); path && fn(std::string_view(*path))) {
        return true;
      }
    }
  }
  for (const std::string& text : entry.grants) {
    auto g = ParseGrant(text);
    if (!g.ok() || g->verb != verb) continue;
    // An element with no path here is skipped rather than treated as an error, so the remaining
    // grants still count.
    if (auto path = ResolveZone(scope, g->zone); path && fn(std::string_view(*path))) return true;
  }
  return false;
}

Result<std::string_view> ParseZone(std::string_view text, std::string_view zone) {
  if (zone == "#") return zone;
  // "x/#" and "x" name the same zone. A bare "/#" shrinks to nothing and is refused as empty just
  // below.
  if (zone.size() > 1 && zone.substr(zone.size() - 2) == "/#") zone.remove_suffix(2);
  if (zone.empty()) return Errorf("grant {}: empty zone", Quote(text));
  if (Status st = ValidElementID(zone); !st.ok()) {
    return Error::Wrapping(
        fmt::format("grant {}: a grant names one system element, not a path ({})", Quote(text),
                    st.error().message()),
        st.error());
  }
  return zone;
}

Error WrapEntry(std::string_view ulid, const Error& cause) {
  return Error::Wrapping(fmt::format("entry {}: {}", ulid, cause.message()), cause);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry

namespace {

// Serves both directions of the mapping. kNone and kUnlisted have no row, so EntryKindName answers
// them with empty text.
constexpr std::pair<EntryKind, std::string_view> kEntryKindNames[] = {
    {EntryKind::kExternal, "external"},
    {EntryKind::kNode, "node"},
    {EntryKind::kLocal, "local"},
    {EntryKind::kHuman, "human"},
};

std::string QuotedKind(EntryKind kind) { return Quote(EntryKindName(kind)); }

}  // namespace

std::string_view EntryKindName(EntryKind kind) {
  for (const auto& [k, name] : kEntryKindNames) {
    if (k == kind) return name;
  }
  return "";
}

// Keeps a missing kind (kNone) apart from an unknown word (kUnlisted), so that SetKind knows when
// there is a word to preserve.
EntryKind ParseEntryKind(std::string_view word) {
  if (word.empty()) return EntryKind::kNone;
  for (const auto& [k, name] : kEntryKindNames) {
    if (name == word) return k;
  }
  return EntryKind::kUnlisted;
}

std::string_view Entry::KindName() const {
  return kind == EntryKind::kUnlisted ? std::string_view(unlisted_kind) : EntryKindName(kind);
}

void Entry::SetKind(std::string_view word) {
  kind = ParseEntryKind(word);
  if (kind == EntryKind::kUnlisted) {
    unlisted_kind = std::string(word);
  } else {
    // Cleared so that a word left from an earlier call does not outlive the kind it belonged to.
    unlisted_kind.clear();
  }
}

// Checks the rules of the kind first, then those shared by the enrolled kinds, and returns the
// first refusal. A person never passes.
Status Entry::Validate() const {
  if (ulid.empty()) return Error::New("entry: ulid is required");
  if (kind == EntryKind::kNode || kind == EntryKind::kExternal) {
    // An ed25519 public key is 32 bytes, hence 64 hex digits. The length is tested before decoding
    // so that the error can give the count.
    if (pubkey.size() != 64) {
      return Errorf("entry {}: pubkey must be 64 hex chars (ed25519), got {}", ulid, pubkey.size());
    }
    if (auto raw = HexDecode(pubkey); !raw.ok()) {
      return Error::Wrapping(
          fmt::format("entry {}: pubkey is not hex: {}", ulid, raw.error().message()), raw.error());
    }
  } else if (kind == EntryKind::kHuman) {
    return Errorf(
        "entry {}: humans are tokens, not registry entries — KindHuman cannot be enrolled", ulid);
  } else if (kind == EntryKind::kLocal) {
    // The name also forms the cursor prefix "c/<name>/". With a slash allowed, a service named a/b
    // would keep its cursors under "c/a/", the prefix of a service named a.
    if (name.empty()) {
      return Errorf(
          "entry {}: a local service needs a name — it is how the local door finds its entry",
          ulid);
    }
    // MQTT topic names are UTF-8 without U+0000, so such a name is not a segment either.
    if (name.find_first_of(std::string_view("/+#\0", 4)) != std::string::npos || !ValidUTF8(name)) {
      return Errorf("entry {}: local service name {} must be one MQTT topic segment", ulid,
                    Quote(name));
    }
    if (!pubkey.empty()) {
      return Errorf("entry {}: a local service holds no key; the door is its proof", ulid);
    }
  } else {
    // Both a missing and an unlisted kind end here; KindName supplies the original word of the
    // latter for the message.
    return Errorf("entry {}: kind must be {}, {} or {}, got {}", ulid,
                  QuotedKind(EntryKind::kExternal), QuotedKind(EntryKind::kNode),
                  QuotedKind(EntryKind::kLocal), Quote(KindName()));
  }
  // Enrolled identities are named by ULIDs: they become store keys and cursor names.
  if (auto id = Ulid::Parse(ulid); !id.ok()) {
    return Error::Wrapping(
        fmt::format("entry {}: ulid is not a valid ULID: {}", Quote(ulid), id.error().message()),
        id.error());
  }
  // Only a local service may go without an element, and AnyZone then gives it the whole namespace.
  if (kind != EntryKind::kLocal && element.empty()) {
    return Errorf("entry {}: a {} must be placed at a system element", ulid, KindName());
  }
  if (!element.empty()) {
    if (Status st = ValidElementID(element); !st.ok()) return WrapEntry(ulid, st.error());
  }
  // An empty status is accepted and skips both status checks.
  if (!status.empty() && status != kStatusActive && status != kStatusDraining) {
    return Errorf("entry {}: status must be {} or {}, got {}", ulid, Quote(kStatusActive),
                  Quote(kStatusDraining), Quote(status));
  }
  if (status == kStatusDraining && kind != EntryKind::kNode) {
    return Errorf("entry {}: only kind={} entries may drain", ulid, QuotedKind(EntryKind::kNode));
  }
  // The grants are parsed here so that a bad one is refused with its reason, since later decisions
  // pass over it silently.
  for (const std::string& text : grants) {
    auto g = ParseGrant(text);
    if (!g.ok()) return WrapEntry(ulid, g.error());
    if (g->verb == "admin") {
      return Errorf("entry {}: {} — external services and nodes may not hold admin grants", ulid,
                    Quote(text));
    }
  }
  return OkStatus();
}

bool Entry::IsAdmin() const { return GrantsAdmin(grants); }

// Local and external entries both act as services; a missing or unlisted kind acts as kNone.
nerra::ActorKind Entry::ActsAs() const {
  if (kind == EntryKind::kHuman) return nerra::ActorKind::kHuman;
  if (kind == EntryKind::kLocal || kind == EntryKind::kExternal) return nerra::ActorKind::kService;
  if (kind == EntryKind::kNode) return nerra::ActorKind::kNode;
  return nerra::ActorKind::kNone;
}

Actor Entry::AuditedActor() const { return Actor{.id = ulid, .label = name, .kind = ActsAs()}; }

bool Entry::MayUseDoor(Door door) const {
  // Each door admits exactly one kind, so a person, or an entry of missing or unlisted kind, is
  // refused at all of them.
  switch (door) {
    case DoorMQTT:
    case DoorAPI:
      return kind == EntryKind::kExternal;
    case DoorNode:
      return kind == EntryKind::kNode;
    case DoorLocal:
      return kind == EntryKind::kLocal;
  }
  return false;
}

bool Entry::MayPublishContract(std::string_view contract) const {
  // Holds whatever the grants say: a person with a configure grant still may not publish this
  // contract.
  return !(IsHuman() && contract == "_CmdConfigure");
}

bool Entry::MayImplicitlyConfigure(std::string_view contract) const {
  // Applies only while the service is unplaced. Once it has an element, this shortcut is gone.
  return IsLocal() && element.empty() && contract == "_CmdConfigure";
}

// Looks at the class alone and ignores the zone: cmd:x:operate counts as holding operate, wherever
// x lies.
bool Entry::HoldsCmdClass(std::string_view cmd_class) const {
  for (const std::string& text : grants) {
    auto g = ParseGrant(text);
    if (g.ok() && g->verb == "cmd" && g->Lists(cmd_class)) return true;
  }
  return false;
}

std::string Entry::CursorPrefix() const {
  // The closing slash keeps the service "a" from matching cursors of "ab": "c/ab/x" does not start
  // with "c/a/".
  if (IsLocal()) return "c/" + name + "/";
  return ulid + "/";
}

std::string Entry::CommandCursor() const { return CursorPrefix() + "cmd"; }

bool Entry::OwnsCursor(std::string_view cursor) const {
  std::string prefix = CursorPrefix();
  // The command cursor lies under the entry's own prefix but is deliberately not counted as owned.
  if (!StartsWith(cursor, prefix) || cursor == CommandCursor()) return false;
  if (IsHuman()) {
    // A subject is chosen by the token issuer: it must not reach into the cursor space of a
    // local service or of an enrolled identity.
    if (StartsWith(cursor, "c/")) return false;
    // Judged by the first segment alone, so a person whose subject is itself a valid ULID owns no
    // cursor at all.
    std::string_view first = cursor.substr(0, cursor.find('/'));
    if (Ulid::Valid(first)) return false;
  }
  return true;
}

std::string CanonicalPubkey(std::string_view hex) {
  std::string out(hex);
  // The cast to unsigned char is required: std::tolower is undefined for a negative char other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes only and does not call Validate: an unlisted kind, a malformed key or an unparsable
// grant can all come out of here.
Result<Entry> ParseEntry(std::string_view json) {
  NERRA_ASSIGN_OR_RETURN(boost::json::object obj, internal::DecodeObject(json));
  Entry e;
  NERRA_ASSIGN_OR_RETURN(e.ulid, internal::TextField(obj, "ulid"));
  NERRA_ASSIGN_OR_RETURN(e.pubkey, internal::TextField(obj, "pubkey"));
  NERRA_ASSIGN_OR_RETURN(std::string kind, internal::TextField(obj, "kind"));
  e.SetKind(kind);
  NERRA_ASSIGN_OR_RETURN(e.name, internal::TextField(obj, "name"));
  NERRA_ASSIGN_OR_RETURN(e.element, internal::TextField(obj, "element"));
  NERRA_ASSIGN_OR_RETURN(e.grants, internal::TextListField(obj, "grants"));
  NERRA_ASSIGN_OR_RETURN(e.groups, internal::TextListField(obj, "groups"));
  NERRA_ASSIGN_OR_RETURN(e.status, internal::TextField(obj, "status"));
  // Lower case gives one key one spelling, so that plain text comparison works.
  e.pubkey = CanonicalPubkey(e.pubkey);
  return e;
}

// ---------------------------------------------------------------------------------------------
// Grants

bool Grant::Lists(std::string_view cmd_class) const {
  // Compares whole items between commas: "param,operate" lists "operate" but not "oper". On the
  // last item the comma is npos, and substr then takes all that is left.
  std::string_view rest = classes;
  while (true) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == cmd_class) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> Grant::ClassList() const {
  std::vector<std::string_view> out;
  // Without this test the loop would return one empty item for an empty list. The items are views,
  // so they must not outlive the text they point into.
  if (classes.empty()) return out;
  std::string_view rest = classes;
  while (true) {
    size_t comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

Result<Grant> ParseGrant(std::string_view text) {
  std::string_view parts[3];
  int n = 0;
  std::string_view rest = text;
  // Splits at the first two colons at most: "cmd:x:param,operate" gives three parts and "read:x"
  // two. Any further colon stays in the last part, so n ends between 1 and 3 and the array cannot
  // overflow.
  while (n < 2) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts[n++] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[n++] = rest;

  Grant g;
  std::string_view verb = parts[0];
  if (verb == "cmd") {
    if (n != 3) return Errorf("grant {}: cmd grant is cmd:<zone>:<class,...>", Quote(text));
    NERRA_ASSIGN_OR_RETURN(g.zone, ParseZone(text, parts[1]));
    if (parts[2].empty())
      return Errorf("grant {}: cmd grant needs at least one class", Quote(text));
    g.verb = "cmd";
    g.classes = parts[2];
    // One unknown class refuses the whole grant; the known ones beside it are not kept.
    for (std::string_view c : g.ClassList()) {
      if (!IsCmdClass(c)) {
        return Errorf("grant {}: unknown cmd class {} (param|operate|maintain|configure|admin)",
                      Quote(text), Quote(c));
      }
    }
    return g;
  }
  if (verb == "read" || verb == "write") {
    if (n != 2) return Errorf("grant {}: {} grant is {}:<zone>", Quote(text), verb, verb);
    NERRA_ASSIGN_OR_RETURN(g.zone, ParseZone(text, parts[1]));
    g.verb = verb == "read" ? "read" : "write";
    return g;
  }
  if (verb == "admin") {
    if (n != 2) return Errorf("grant {}: admin grant is admin:#", Quote(text));
    NERRA_ASSIGN_OR_RETURN(g.zone, ParseZone(text, parts[1]));
    // ParseZone accepts a single element as well, so admin needs this test of its own. Every admin
    // grant that parses therefore reaches everything.
    if (g.zone != "#") {
      return Errorf("grant {}: zone-scoped admin is reserved and not implemented — use admin:#",
                    Quote(text));
    }
    g.verb = "admin";
    return g;
  }
  return Errorf("grant {}: verb must be read, write, cmd or admin", Quote(text));
}

Status ValidElementID(std::string_view id) {
  // Bars the path separator, the MQTT wildcards and the colon that ParseGrant splits on. An empty
  // id passes, so ParseZone and Validate test for that before they call.
  if (id.find_first_of("/+#:") != std::string_view::npos) {
    return Errorf("element {}: an element is named by identity, not by path", Quote(id));
  }
  return OkStatus();
}

std::string_view CommandClassOf(std::string_view contract) {
  if (contract == "_CmdParam") return "param";
  if (contract == "_CmdOperate") return "operate";
  if (contract == "_CmdMaintain") return "maintain";
  if (contract == "_CmdConfigure") return "configure";
  // The fallback is strict: a command contract not named above needs a grant that lists the admin
  // class.
  return "admin";
}

// ---------------------------------------------------------------------------------------------
// Decisions

bool ZoneCovers(std::string_view zone_path, std::string_view path) {
  if (zone_path == "#") return true;
  // The match must end at a level boundary: zone "site/l1" covers "site/l1" and "site/l1/m", but
  // not "site/l10".
  return StartsWith(path, zone_path) &&
         (path.size() == zone_path.size() || path[zone_path.size()] == '/');
}

// Finds the part of the namespace path that every topic matching the filter must start with. Four
// levels precede the path, so "<root>/v1/+/+/a/b/+/c" gives "a/b". Empty means the filter may
// match any path; nullopt means it does not address the namespace.
std::optional<std::string_view> FixedPathPrefix(std::string_view filter) {
  size_t first_end = filter.find('/');
  std::string_view first = filter.substr(0, first_end);
  if (first != Root() && first != "+" && first != "#") return std::nullopt;
  size_t pos = 0;
  size_t start = std::string_view::npos;  // where segment 5 begins
  size_t end = std::string_view::npos;    // end of the last collected segment
  for (int i = 0;; ++i) {
    size_t slash = filter.find('/', pos);
    std::string_view seg =
        filter.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    // What follows a wildcard inside the path is not fixed, so the prefix ends there. A "+" in the
    // first four levels is passed over, since it stands for exactly one level and does not shift
    // where the path begins.
    if (seg == "#" || (i >= 4 && seg == "+")) break;
    if (i >= 4) {
      if (start == std::string_view::npos) start = pos;
      end = pos + seg.size();
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (start == std::string_view::npos) return std::string_view();
  return filter.substr(start, end - start);
}

std::vector<std::string> ReadZones(const Scope* scope, const Entry& entry) {
  std::vector<std::string> out;
  // The callback answers false each time so that the walk does not stop early. Zones come out in
  // order, own placement first, with duplicates kept.
  AnyZone(scope, entry, "read", [&](std::string_view z) {
    out.emplace_back(z);
    return false;
  });
  return out;
}

std::vector<std::string> WriteZones(const Scope* scope, const Entry& entry) {
  std::vector<std::string> out;
  AnyZone(scope, entry, "write", [&](std::string_view z) {
    out.emplace_back(z);
    return false;
  });
  return out;
}

bool AuthorizeCmdAt(const Scope* scope, const Entry* entry, std::string_view cmd_class,
                    std::string_view path) {
  if (entry == nullptr) return false;
  for (const std::string& text : entry->grants) {
    auto g = ParseGrant(text);
    // Class and zone must come from the same grant: cmd:x:param and cmd:y:operate together do not
    // allow operate at x.
    if (!g.ok() || g->verb != "cmd" || !g->Lists(cmd_class)) continue;
    auto zone = ResolveZone(scope, g->zone);
    if (zone && ZoneCovers(*zone, path)) return true;
  }
  return false;
}

bool AuthorizeConfigure(const Scope* scope, const Entry* entry) {
  if (entry == nullptr) return false;
  for (const std::string& text : entry->grants) {
    auto g = ParseGrant(text);
    if (!g.ok() || g->verb != "cmd" || !g->Lists("configure")) continue;
    auto zone = ResolveZone(scope, g->zone);
    // Configuring concerns the whole namespace, so a grant that resolves to a path is not enough.
    // It must say "#" or name an element the scope reaches.
    if (zone && *zone == "#") return true;
  }
  return false;
}

bool Authorize(const Scope* scope, const Entry* entry, Act act, std::string_view topic) {
  if (entry == nullptr) return false;
  switch (act) {
    case ActSubscribe: {
      // Must come first: FixedPathPrefix would find no namespace root in such a topic, and the
      // filter would then be let through.
      if (!topic.empty() && topic[0] == '$') return false;
      {
        // The beacon is open to everyone: root/v1/_TimeSync with or without further levels.
        std::string_view parts[3];
        std::string_view rest = topic;
        int n = 0;
        // Cuts off three levels at most and ignores the rest. The levels are compared literally,
        // so a filter with "+" in place of "v1" is not taken for the beacon.
        while (n < 3) {
          size_t slash = rest.find('/');
          parts[n++] = rest.substr(0, slash);
          if (slash == std::string_view::npos) break;
          rest.remove_prefix(slash + 1);
        }
        if (n == 3 && parts[0] == Root() && parts[1] == "v1" && parts[2] == "_TimeSync") {
          return true;
        }
      }
      auto prefix = FixedPathPrefix(topic);
      if (!prefix.has_value()) return true;  // not a namespace filter
      return AnyZone(scope, *entry, "read", [&](std::string_view zone) {
        if (zone == "#") return true;
        // The whole filter must fit in the zone. With zone a/b, prefix a/b/c passes, but prefix a
        // fails because its matches reach beyond a/b. An empty prefix can match anywhere and needs
        // "#".
        return !prefix->empty() && ZoneCovers(zone, *prefix);
      });
    }
    case ActRead:
    case ActWrite: {
      // Reading and writing are judged on a concrete topic; one that does not parse is refused.
      auto p = Parse(topic);
      if (!p.ok()) return false;
      std::string_view path = p->path;
      return AnyZone(scope, *entry, act == ActRead ? "read" : "write",
                     [&](std::string_view zone) { return ZoneCovers(zone, path); });
    }
    case ActCommand: {
      auto p = Parse(topic);
      if (!p.ok() || ClassOf(p->contract) != ClassCmd) return false;
      // Either class at any zone is enough for this contract; the path plays no part in the
      // answer.
      if (p->contract == "_CmdEdit") {
        return entry->HoldsCmdClass("configure") || entry->HoldsCmdClass("operate");
      }
      if (p->contract == "_CmdConfigure") return AuthorizeConfigure(scope, entry);
      return AuthorizeCmdAt(scope, entry, CommandClassOf(p->contract), p->path);
    }
  }
  return false;
}

// Only the admin verb counts here. A grant like cmd:x:admin is of the administrator class for
// AdministratorClass, yet does not make its holder an administrator.
bool GrantsAdmin(const std::vector<std::string>& grants) {
  for (const std::string& text : grants) {
    auto g = ParseGrant(text);
    if (g.ok() && g->verb == "admin") return true;
  }
  return false;
}

bool AdministratorClass(const Grant& g) {
  return g.verb == "admin" || (g.verb == "cmd" && g.Lists("admin"));
}

bool HoldsGrant(const Scope* scope, const Entry& entry, std::string_view grant) {
  auto g = ParseGrant(grant);
  if (!g.ok()) return false;
  // The order matters: an administrator holds every grant that parses, and only after that is the
  // administrator class refused to everyone else.
  if (entry.IsAdmin()) return true;
  if (AdministratorClass(*g)) return false;
  // Where the grant reaches; an element this node cannot place may come to lie anywhere.
  const std::string target = ResolveZone(scope, g->zone).value_or("#");
  if (g->verb == "read" || g->verb == "write") {
    // The walk includes the entry's own placement, so an entry placed at x holds read:x without
    // any grant. A target of "#" is covered only by a zone that is itself "#".
    return AnyZone(scope, entry, g->verb,
                   [&](std::string_view zone) { return ZoneCovers(zone, target); });
  }
  // Different held grants may supply different classes, but each must cover the whole target by
  // itself: cmd:#:param and cmd:#:operate together hold cmd:x:param,operate.
  for (std::string_view cls : g->ClassList()) {
    bool held = false;
    for (const std::string& text : entry.grants) {
      auto h = ParseGrant(text);
      if (!h.ok() || h->verb != "cmd" || !h->Lists(cls)) continue;
      auto zone = ResolveZone(scope, h->zone);
      if (zone && ZoneCovers(*zone, target)) {
        held = true;
        break;
      }
    }
    if (!held) return false;
  }
  return true;
}

Status MayAuthorGrants(const Scope* scope, const Entry* actor,
                       const std::vector<std::string>& grants) {
  if (actor == nullptr || actor->IsAdmin()) return OkStatus();
  for (const std::string& text : grants) {
    auto g = ParseGrant(text);
    // HoldsGrant would refuse these too; testing them first gives the refusal its own wording. A
    // text that does not parse falls through to HoldsGrant and is refused as not held.
    if (g.ok() && AdministratorClass(*g)) {
      return Errorf(
          "grant {} is of the administrator class: only an administrator or the node may grant it",
          Quote(text));
    }
    if (!HoldsGrant(scope, *actor, text)) {
      return Errorf(
          "grant {} is not held by its author: a definition grants only what its author "
          "holds",
          Quote(text));
    }
  }
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Persons

Result<Entry> TokenEntry(std::string_view subject, const std::vector<std::string>& grants) {
  if (subject.empty()) return Error::New("token entry: empty sub");
  // One bad grant refuses the whole token, unlike a bad group grant, which TokenEntryWithGroups
  // leaves out.
  for (const std::string& text : grants) {
    auto g = ParseGrant(text);
    if (!g.ok()) {
      return Error::Wrapping(fmt::format("token entry {}: {}", subject, g.error().message()),
                             g.error());
    }
  }
  Entry e;
  // The subject is taken as it stands and need not be a ULID, which is why OwnsCursor has extra
  // rules for persons.
  e.ulid = std::string(subject);
  e.kind = EntryKind::kHuman;
  e.grants = grants;
  return e;
}

Result<Entry> TokenEntryWithGroups(std::string_view subject, const std::vector<std::string>& grants,
                                   const std::vector<std::string>& groups, const GroupIndex* index,
                                   std::vector<Error>* problems) {
  NERRA_ASSIGN_OR_RETURN(Entry e, TokenEntry(subject, grants));
  e.groups = groups;
  // Without an index the group names stay on the entry but add no grants.
  if (index == nullptr || groups.empty()) return e;
  std::vector<Error> group_errors;
  std::vector<std::string> group_grants = index->GrantsFor(groups, &group_errors);
  std::vector<Error> grant_errors;
  for (std::string& text : group_grants) {
    auto g = ParseGrant(text);
    if (!g.ok()) {
      grant_errors.push_back(Error::Wrapping(
          fmt::format("group grant {}: {}", Quote(text), g.error().message()), g.error()));
      // A bad group grant costs only itself: the person keeps the token's grants and those of the
      // groups that parse.
      continue;
    }
    e.grants.push_back(std::move(text));
  }
  // Errors of the group lookup come before errors of single grants. With a null `problems` they
  // are dropped, and the entry is the same either way.
  if (problems != nullptr) {
    for (auto& err : group_errors) problems->push_back(std::move(err));
    for (auto& err : grant_errors) problems->push_back(std::move(err));
  }
  return e;
}

bool OwedCommand(std::string_view topic, std::string_view payload, std::string_view ulid,
                 int64_t now_ms) {
  // Keeps an empty id from matching a topic whose node id is empty.
  if (ulid.empty()) return false;
  auto p = Parse(topic);
  // The command must be addressed to this very identity; whether it is still owed then depends on
  // its payload and the given time.
  if (!p.ok() || ClassOf(p->contract) != ClassCmd || p->node_id != ulid) return false;
  return CommandStillLive(payload, now_ms);
}

}  // namespace nerra::uns
