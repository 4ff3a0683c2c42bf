// Fuzzes the namespace's parsers. The first input byte picks what the rest is:
//   0 topic  a topic, a newline and a mount: the parsed parts make up the topic again; a mount
//            inserted into a topic strips off again.
//   1 access a subscription filter, then one grant per line: every grant that parses is written
//            back as it was read, and a filter the grants let a client subscribe to only matches
//            namespace topics the same grants let it read.
//   2 entry  an identity entry's JSON: the written form reads back as the same entry, and a
//            valid entry owns the cursors under its prefix but not its command cursor.
//   3 payload a contract name, a newline and a payload: the built-in rules judge it, the typed
//            decoders agree with them.
//   4 path   the position-path rule, Sanitize and ancestries: a sanitized name is one valid
//            segment; an ancestry's written form reads back as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "common/check.h"
#include "json/json.h"
#include "uns/elements.h"
#include "uns/entry.h"
#include "uns/fakes.h"
#include "uns/paths.h"
#include "uns/payload.h"
#include "uns/topic.h"

using nerra::fuzz::Check;
using namespace nerra::uns;
using nerra::uns::testing::FakeScope;

namespace {

std::pair<std::string_view, std::string_view> SplitLine(std::string_view s) {
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// ---- 0: topics and mounts

void FuzzTopic(std::string_view input) {
  auto [topic, mount] = SplitLine(input);
  auto p = Parse(topic);
  if (!p.ok()) return;
  Check(nerra::ValidUTF8(topic) && topic.find('\0') == std::string_view::npos,
        "a parsed topic is a store key: valid UTF-8 without a zero byte");
  // Four segments only for the time-sync beacon, which has no path.
  const bool four = std::count(topic.begin(), topic.end(), '/') == 3;
  Check(!four || (p->contract == "_TimeSync" && p->path.empty()), "four segments: the beacon");
  std::string joined = std::string(p->prefix) + "/" + std::string(p->version) + "/" +
                       std::string(p->contract) + "/" + std::string(p->node_id);
  if (!four) joined += "/" + std::string(p->path);
  Check(joined == topic, "the parsed parts make up the topic");
  Check(!p->contract.empty() && p->contract[0] == '_', "the contract begins with _");

  const Class c = ClassOf(p->contract);
  (void)StreamFor(c);
  (void)FlowsUp(c);
  (void)GapStream(p->path);
  for (std::string_view stream : AllStreams()) (void)MatchesUplinkStream(c, stream, *p);
  (void)OwedCommand(topic, "{}", p->node_id, 0);

  // A mount is a position path read from JSON (valid UTF-8).
  if (four || !ValidatePositionPath(mount).ok() || !nerra::ValidUTF8(mount)) return;
  const std::string inserted = MountInsert(topic, mount);
  auto q = Parse(inserted);
  Check(q.ok(), "a topic with a mount inserted parses");
  Check(UnderMount(q->path, mount), "the mounted path lies under the mount");
  auto [stripped, ok] = MountStrip(inserted, mount);
  Check(ok && stripped == topic, "a mount inserted strips off again");
}

// ---- 1: grants and the subscription decision

// The grant written back from its parts: the text it was read from, less a "/#" after the zone.
void CheckGrant(std::string_view text, const Grant& g) {
  Check(g.verb == "read" || g.verb == "write" || g.verb == "cmd" || g.verb == "admin",
        "a grant has a known verb");
  Check(g.zone == "#" || ValidElementID(g.zone).ok(), "a grant's zone is # or an element id");
  std::string back = std::string(g.verb) + ":" + std::string(g.zone);
  if (g.verb == "cmd") back += ":" + std::string(g.classes);
  std::string with_hash = std::string(g.verb) + ":" + std::string(g.zone) + "/#";
  if (g.verb == "cmd") with_hash += ":" + std::string(g.classes);
  Check(text == back || text == with_hash, "a grant is written back as it was read");
  for (std::string_view cls : g.ClassList()) {
    Check(IsCmdClass(cls) && g.Lists(cls), "a cmd grant lists known classes");
  }
}

// MQTT's filter rule: "#" alone and last, "+" alone in its level, not empty.
bool ValidFilter(std::string_view filter) {
  if (filter.empty()) return false;
  const auto levels = Split(filter, '/');
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string_view l = levels[i];
    if (l.find('#') != std::string_view::npos && (l != "#" || i + 1 != levels.size())) return false;
    if (l.find('+') != std::string_view::npos && l != "+") return false;
  }
  return true;
}

// A topic the filter matches: every "+" level a word, a last "#" dropped (it matches its parent
// level too) or a word.
std::string MatchingTopic(std::string_view filter, bool drop_hash) {
  const auto levels = Split(filter, '/');
  std::string out;
  for (size_t i = 0; i < levels.size(); ++i) {
    std::string_view l = levels[i];
    if (l == "#" && drop_hash) break;
    if (i > 0) out += '/';
    out += (l == "+" || l == "#") ? std::string_view("_x") : l;
  }
  return out;
}

void FuzzAccess(std::string_view input) {
  auto [filter, grants_text] = SplitLine(input);
  FakeScope scope;
  scope.SetPath("site", "site");
  scope.SetPath("line1", "site/line1");
  scope.SetPath("E", "site/line1/cell");
  scope.SetAncestors({"top"});

  Entry entry{.ulid = "01HZX3K8M2Q4R5S6T7V8W9XYZA", .kind = EntryKind::kExternal};
  for (std::string_view text : Split(grants_text, '\n')) {
    if (auto g = ParseGrant(text); g.ok()) CheckGrant(text, *g);
    entry.grants.emplace_back(text);
  }
  (void)ReadZones(&scope, entry);
  (void)WriteZones(&scope, entry);
  (void)AuthorizeConfigure(&scope, &entry);
  (void)GrantsAdmin(entry.grants);
  (void)Authorize(&scope, &entry, ActCommand, filter);
  (void)Authorize(&scope, &entry, ActWrite, filter);

  auto prefix = FixedPathPrefix(filter);
  if (prefix) {
    Check(prefix->empty() || (prefix->data() >= filter.data() &&
                              prefix->data() + prefix->size() <= filter.data() + filter.size()),
          "the fixed prefix is a part of the filter");
    for (std::string_view seg : Split(*prefix, '/')) {
      Check(seg != "+" && seg != "#", "the fixed prefix holds no wildcard level");
    }
  }
  if (!ValidFilter(filter) || !Authorize(&scope, &entry, ActSubscribe, filter)) return;
  for (bool drop_hash : {true, false}) {
    const std::string topic = MatchingTopic(filter, drop_hash);
    auto p = Parse(topic);
    if (!IsUns(topic) || !p.ok() || p->contract == "_TimeSync") continue;
    if (prefix && !prefix->empty()) {
      Check(ZoneCovers(*prefix, p->path), "a matching topic's path begins with the fixed prefix");
    }
    Check(Authorize(&scope, &entry, ActRead, topic),
          "a subscription reaches only topics the client may read");
  }
}

// ---- 2: identity entries

void FuzzEntry(std::string_view input) {
  auto e = ParseEntry(input);
  if (!e.ok()) return;
  Check(CanonicalPubkey(e->pubkey) == e->pubkey, "an entry's key is kept in lower case");
  auto back = ParseEntry(e->ToJSON());
  Check(back.ok() && *back == *e, "an entry's written form reads back as the same entry");
  (void)e->IsAdmin();
  (void)e->ActsAs();  // only exercised: any kind word must map without a fault
  for (Door d : {DoorMQTT, DoorAPI, DoorNode, DoorLocal}) (void)e->MayUseDoor(d);
  if (!e->Validate().ok()) return;
  Check(!e->OwnsCursor(e->CommandCursor()), "an identity does not own its command cursor");
  Check(e->OwnsCursor(e->CursorPrefix() + "q"), "an identity owns the cursors under its prefix");
}

// ---- 3: payload rules of the built-in contracts

constexpr std::string_view kContracts[] = {"_Metric",
                                           "_Ack",
                                           "_AuditEvent",
                                           "_EnrolledIdentity",
                                           "_EditOperation",
                                           "_Signal",
                                           "_Node",
                                           "_Group",
                                           "_TimeSync",
                                           "_StreamGap",
                                           "_CmdParam",
                                           "_Annotation",
                                           "_Constant",
                                           "_Resource",
                                           "_PersonalAccessToken",
                                           "_AlarmState",
                                           "_AlarmStateChange"};

void FuzzPayload(std::string_view input) {
  auto [name, payload] = SplitLine(input);
  const std::string_view contract =
      name.size() == 1 ? kContracts[static_cast<uint8_t>(name[0]) % std::size(kContracts)] : name;
  nerra::Status st = Validate(contract, payload);
  if (payload.empty()) {
    Check(st.ok() == IsState(ClassOf(contract)), "a tombstone passes only for state contracts");
    return;
  }
  auto constant = ValidateConstantPayload(payload);
  if (contract == "_Constant") Check(st.ok() == constant.ok(), "the _Constant rule");
  if (constant.ok()) {
    Check(constant->value.has_value(), "a valid constant has a value");
    Check(nerra::json::Canonical(*constant->value).ok(), "a constant's value text is JSON");
  }
  auto resource = ValidateResourcePayload(payload);
  if (contract == "_Resource") Check(st.ok() == resource.ok(), "the _Resource rule");
  Check(ResourceID(payload).has_value() == resource.ok(), "ResourceID follows the rule");
  if (resource.ok()) {
    Check(IsSHA256Hex(resource->sha256) && resource->size_bytes >= 0, "a resource's digest");
    Check(LiveBlobDigests({KVRecord{.payload = std::string(payload)}}).count(resource->sha256) == 1,
          "a resource's blob is live");
  }
  (void)CommandStillLive(payload, 0);
  const std::string audit_topic = std::string(Prefix()) + "_AuditEvent/n/_nerra/audit/e1";
  if (auto t = Parse(audit_topic); t.ok()) (void)ValidateAuditTopic(payload, *t);
}

// ---- 4: position paths, sanitized names and ancestries

void FuzzPath(std::string_view input) {
  if (ValidatePositionPath(input).ok()) {
    for (std::string_view seg : Split(input, '/')) {
      Check(!seg.empty() && seg.find_first_of("+#") == std::string_view::npos,
            "a position path has no empty or wildcard segment");
      for (char ch : seg) {
        const auto c = static_cast<unsigned char>(ch);
        Check(c >= 0x20 && c != 0x7F, "a position path has no control character");
      }
    }
  }
  const std::string name = Sanitize(input);
  Check(ValidatePositionPath(name).ok() && name.find('/') == std::string::npos,
        "a sanitized name is one valid path segment");
  Check(nerra::ValidUTF8(name), "a sanitized name is valid UTF-8");
  const std::string repaired = ReplaceInvalidUTF8(input);
  Check(nerra::ValidUTF8(repaired), "a repaired text is valid UTF-8");
  if (nerra::ValidUTF8(input)) Check(repaired == input, "a valid text is not repaired");

  auto a = ParseAncestry(input);
  if (!a.ok()) return;
  auto back = ParseAncestry(a->ToJSON());
  Check(back.ok() && *back == *a, "an ancestry's written form reads back as itself");
  (void)a->Prefix();
  (void)a->Covers("E");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      FuzzTopic(rest);
      break;
    case 1:
      FuzzAccess(rest);
      break;
    case 2:
      FuzzEntry(rest);
      break;
    case 3:
      FuzzPayload(rest);
      break;
    default:
      FuzzPath(rest);
  }
  return 0;
}
