/*
 * Decides, without doing any I/O of its own, how the replication door answers a child node.
 * CheckChild turns the client certificate into a caller with a mount, and that mount is what
 * CheckPush puts in front of the pushed topics and what AddressedTo and InnerMounts measure
 * downlink commands against. CheckPush is all or nothing: it builds the records to land one by one
 * and drops them if a later one is refused. The remaining functions read query parameters and
 * headers leniently, falling back to defaults, and map blob upload failures to statuses. No state
 * is kept between calls.
 */
#include "repl/door_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/text.h"
#include "uns/entry.h"
#include "uns/payload.h"

namespace nerra::repl {

void WriteJSONAnswer(net::Response& res, std::string body) {
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(body);
}

// Goes from certificate to key, from key to registry entry, from entry to element path, and stops
// at the first step that fails. Failures before an entry is found answer "unknown_key"; later ones
// answer "kind" and carry the entry, so the caller can tell which identity was turned away.
ChildAuth CheckChild(const net::Request& req, const Registry& registry,
                     const uns::Namespace& elements) {
  ChildAuth a;
  if (!req.tls || !req.has_peer_cert) {
    a.reason = "unknown_key";
    a.message = "no client certificate";
    return a;
  }
  if (req.peer_key_hex.empty()) {
    a.reason = "unknown_key";
    a.message = req.peer_key_error.empty() ? "peer key is not ed25519" : req.peer_key_error;
    return a;
  }
  EntryPtr e = registry.ByPubkey(req.peer_key_hex);
  if (e == nullptr) {
    a.reason = "unknown_key";
    a.message = fmt::format("client key {} not enrolled at this node", ShortKey(req.peer_key_hex));
    return a;
  }
  if (e->kind != uns::EntryKind::kNode) {
    a.reason = "kind";
    // The message reads from the entry, so it has to be built before the entry is moved into the
    // caller.
    a.message = fmt::format("identity {} is kind {} \xE2\x80\x94 the repl door is for nodes",
                            e->ulid, Quote(e->KindName()));
    a.caller.entry = std::move(e);
    return a;
  }
  std::optional<std::string> mount = elements.PathOf(e->element);
  // An empty path counts as not placed: a child without a mount would have no prefix to confine
  // its records to.
  if (!mount.has_value() || mount->empty()) {
    a.reason = "kind";
    a.message = fmt::format("identity {} binds to element {}, which is not placed at this node",
                            e->ulid, e->element);
    a.caller.entry = std::move(e);
    return a;
  }
  // Leaving the reason empty is what admits the child, since ok() tests nothing else.
  a.caller.entry = std::move(e);
  a.caller.mount = std::move(*mount);
  return a;
}

namespace {

PushRefusal Refuse(int status, std::string message) {
  return PushRefusal{status, std::move(message), "", ""};
}

// A skip range stands for offsets without content, so everything but its offset and its start must
// hold the default value.
bool BareSkip(const WireRec& r) {
  return r.oo == 0 && r.t.empty() && r.p.empty() && r.ts == 0 && r.wb.empty() && r.actor == Actor{};
}

// Positions (contract, mounted path) whose last value a batch clears.
using Positions = std::vector<std::pair<std::string, std::string>>;

// Collects the positions from the whole batch up front, so a clearing record counts even when it
// comes after the record that claims the id. Topics that do not parse are passed over here; the
// main loop of CheckPush refuses them.
Positions Cleared(const std::vector<WireRec>& records, std::string_view mount) {
  Positions out;
  for (const WireRec& r : records) {
    if (!r.p.empty() || r.skip_from != 0) continue;
    std::string topic = uns::MountInsert(r.t, mount);
    auto p = uns::Parse(topic);
    if (p.ok()) out.emplace_back(std::string(p->contract), std::string(p->path));
  }
  return out;
}

PushRefusal Audited(int status, std::string message, std::string reason,
                    std::string_view contract) {
  return PushRefusal{status, std::move(message), std::move(reason), std::string(contract)};
}

// The refusal of one record's topic on account of whose it is and where it lies; nullopt when
// it passes.
std::optional<PushRefusal> RefuseIdentity(const WireRec& r, const uns::Parsed& parsed,
                                          std::string_view own_ulid, const PushKnowledge& known) {
  if (parsed.node_id == own_ulid) {
    // A child replicates the records of its own subtree; one naming this node would be a
    // record authored in this node's name.
    return Audited(400,
                   fmt::format("record {} names this node {} \xE2\x80\x94 a child replicates "
                               "only the records of its own subtree",
                               r.t, own_ulid),
                   "node_id", parsed.contract);
  }
  // The child's own id is let through before the lookup, because this node knows the child as an
  // identity too. Without a known_identity function this check passes.
  if (parsed.node_id != known.child && known.known_identity &&
      known.known_identity(parsed.node_id)) {
    return Audited(400,
                   fmt::format("record {} names {}, an identity this node knows \xE2\x80\x94 a "
                               "child replicates only under its own id and those of its subtree",
                               r.t, parsed.node_id),
                   "node_id", parsed.contract);
  }
  return std::nullopt;
}

// The refusal of a record (mounted at `topic`) whose element or resource id is held here at
// another path, unless the path lies under the child's mount and the batch clears it; nullopt
// when it passes.
std::optional<PushRefusal> RefuseHeldID(const WireRec& r, const uns::Parsed& mounted,
                                        std::string_view topic, std::string_view mount,
                                        const Positions& cleared, const PushKnowledge& known) {
  const std::string id = uns::ClaimedID(mounted.contract, r.p);
  auto held = known.held_elsewhere(mounted.contract, id, topic);
  if (!held.ok()) return Refuse(500, held.error().message());
  if (!held->has_value()) return std::nullopt;
  // An id of the child's subtree moves inside it when the batch clears its old position.
  const std::pair<std::string, std::string> old{std::string(mounted.contract), **held};
  // Both conditions are needed: the old path must lie in the child's zone, and the batch must
  // clear exactly that contract and path. A clearing elsewhere in the subtree does not free the
  // id.
  if (uns::ZoneCovers(mount, **held) &&
      std::find(cleared.begin(), cleared.end(), old) != cleared.end()) {
    return std::nullopt;
  }
  return Audited(400,
                 fmt::format("record {}: {} id {} is held at another path \xE2\x80\x94 an id "
                             "moves only with its old position cleared in the same batch",
                             r.t, mounted.contract, Quote(id)),
                 "identity", mounted.contract);
}

}  // namespace

CheckedPush CheckPush(std::string_view stream, std::vector<WireRec> records, std::string_view mount,
                      std::string_view own_ulid, const ClassOfFn& class_of,
                      const PushKnowledge& known) {
  CheckedPush out;
  if (records.size() > kMaxBatchRecords) {
    out.refusal = Refuse(413, "replication batch exceeds 200 records");
    return out;
  }
  if (!uns::IsUplinkStream(stream)) {
    out.refusal = Refuse(403, fmt::format("stream {} does not accept replicated records", stream));
    out.refusal->audit_reason = "direction_denied";
    return out;
  }
  const bool metrics = stream == uns::kStreamMetrics;
  // Must run before the loop, which moves payloads out of the records: an empty payload is how a
  // clearing is recognised.
  const Positions cleared = known.held_elsewhere ? Cleared(records, mount) : Positions();
  // Last offset covered so far in this batch. It starts at 0 for each call, so order is checked
  // within the batch and not against what was stored earlier.
  uint64_t prev = 0;
  out.records.reserve(records.size());
  for (WireRec& r : records) {
    if (r.o == 0 || r.o <= prev) {
      out.refusal = Refuse(400, "replication offsets must be positive and increasing");
      break;
    }
    if (r.skip_from != 0) {
      // The range runs from skip_from to o and may not reach back over offsets already covered.
      // After offset 10, a record with o = 15 may start its skip at 11 or at 15, but not at 10 or
      // 16.
      if (!metrics || r.skip_from <= prev || r.skip_from > r.o || !BareSkip(r)) {
        out.refusal = Refuse(400, "invalid metric skip range");
        break;
      }
      store::ReplRecord rr;
      rr.child_offset = r.o;
      rr.skip_from = r.skip_from;
      out.records.push_back(std::move(rr));
      prev = r.o;
      continue;
    }
    if (!uns::IsUns(r.t)) {
      out.refusal =
          Audited(400, fmt::format("record {} lies outside the topic root {}", r.t, uns::Root()),
                  "grammar", "");
      break;
    }
    auto parsed = uns::Parse(r.t);
    if (!parsed.ok()) {
      out.refusal = Refuse(400, parsed.error().message());
      break;
    }
    if (auto refused = RefuseIdentity(r, *parsed, own_ulid, known)) {
      out.refusal = std::move(refused);
      break;
    }
    const uns::Class cls = class_of(parsed->contract);
    // A contract of unknown class is let through on any uplink stream; it then lands without
    // last-value fields.
    if (cls != uns::ClassUnknown && !uns::MatchesUplinkStream(cls, stream, *parsed)) {
      out.refusal = Refuse(403, fmt::format("contract {} may not replicate upward on stream {}",
                                            parsed->contract, stream));
      out.refusal->audit_reason = "direction_denied";
      out.refusal->contract = std::string(parsed->contract);
      break;
    }
    std::string topic = uns::MountInsert(r.t, mount);
    // Parsed again because the mount changes the path: the held-id check and the last-value fields
    // below need the path as this node sees it, not as the child sent it.
    auto mounted = uns::Parse(topic);
    if (!mounted.ok()) {
      out.refusal = Refuse(400, mounted.error().message());
      break;
    }
    if (known.held_elsewhere) {
      if (auto refused = RefuseHeldID(r, *mounted, topic, mount, cleared, known)) {
        out.refusal = std::move(refused);
        break;
      }
    }
    store::ReplRecord rr;
    rr.child_offset = r.o;
    rr.origin_offset = r.oo;
    // These fields are filled before the topic and payload are moved out below; read afterwards,
    // the payload could look empty and turn a write into a delete.
    if (cls == uns::ClassData || cls == uns::ClassEntity) {
      rr.kv_path = std::string(mounted->path);
      rr.kv_node = std::string(mounted->node_id);
      rr.kv_delete = r.p.empty();
    }
    rr.topic = std::move(topic);
    rr.payload = std::move(r.p);
    rr.ts = r.ts;
    rr.attribution.written_by = std::move(r.wb);
    rr.attribution.actor = std::move(r.actor);
    out.records.push_back(std::move(rr));
    prev = r.o;
  }
  // Records accepted before the failing one are discarded, so a refused batch lands nothing.
  if (out.refusal.has_value()) out.records.clear();
  return out;
}

uint64_t ParseOffsetParam(std::string_view text) {
  if (text.empty()) return 1;
  uint64_t v = 0;
  // Checking every character first keeps overflow apart from garbage: twenty nines give the
  // largest value, while the same digits followed by "x" give 1.
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || ptr != text.data() + text.size() || v == 0) return 1;
  return v;
}

namespace {

// A decimal integer as Go's strconv.Atoi reads it: one optional sign, then digits only, within
// the 64-bit range.
std::optional<int64_t> ParseInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // rejected without one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (v > limit) return std::nullopt;
  // Negating while still unsigned avoids signed overflow at the smallest value; 5 becomes 2^64 -
  // 5, which converts to -5.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// Values out of range are not clamped: "501" and "0" both give 200, while "+50" gives 50.
int64_t ParseMaxParam(std::string_view text) {
  const std::optional<int64_t> v = ParseInt(text);
  return v && *v >= 1 && *v <= 500 ? *v : 200;
}

DownlinkQuery ParseDownlinkQuery(const net::Request& req) {
  DownlinkQuery q;
  q.after = ParseOffsetParam(req.Query("after"));
  q.def_after = ParseOffsetParam(req.Query("def_after"));
  q.max = ParseMaxParam(req.Query("max"));
  q.hello = req.Query("hello") == "1";
  return q;
}

BlobPutOutcome BlobPutOutcomeOf(const Error& err, BlobFault fault, uint64_t cap) {
  // An oversized body can surface as the transport's error or as the store's fault; both are
  // tested first so they answer 413 alike.
  if (Is(err, net::ErrBodyTooLarge) || fault == BlobFault::kTooLarge) {
    return {413, "too_large", fmt::format("blob exceeds {} bytes", cap)};
  }
  if (fault == BlobFault::kDigestMismatch) return {400, "digest_mismatch", err.message()};
  if (fault == BlobFault::kBadDigest) return {400, "bad_digest", "not a sha-256 hex digest"};
  return {500, "", err.message()};
}

// The range is not limited here: "0" and "-3" are returned as they read, and only text that is no
// 64-bit integer gives the default.
int64_t HopBudget(std::string_view header) { return ParseInt(header).value_or(kDefaultHopBudget); }

bool AddressedTo(std::string_view path, std::string_view mount,
                 const std::vector<std::string>& inner) {
  if (!uns::UnderMount(path, mount)) return false;
  for (const std::string& m : inner) {
    // The inner mount itself is excluded along with what lies below it. With mount "site" and
    // inner "site/a3", both "site/a3" and "site/a3/x" give false, while "site/a30" gives true.
    if (path == m || uns::UnderMount(path, m)) return false;
  }
  return true;
}

std::vector<std::string> InnerMounts(const Registry& registry, const uns::Namespace& elements,
                                     std::string_view child, std::string_view mount) {
  std::vector<std::string> out;
  for (const EntryPtr& e : registry.List()) {
    // The child's own entry is left out, as are entries that are not nodes or bind to no element;
    // nodes whose element has no path here drop out below.
    if (e->ulid == child || e->kind != uns::EntryKind::kNode || e->element.empty()) continue;
    std::optional<std::string> theirs = elements.PathOf(e->element);
    if (theirs.has_value() && uns::UnderMount(*theirs, mount)) out.push_back(std::move(*theirs));
  }
  return out;
}

}  // namespace nerra::repl
