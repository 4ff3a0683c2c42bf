// Fuzzes what the replication door and the child's link read from a peer, without sockets. The
// first input byte picks what the rest is:
//   0 push    a push body ("POST /replicate"): every record that decodes encodes back to
//             itself, a body of them reads back whole, and a batch fitted to a bound is the
//             longest prefix that fits; the push answer decoder is fed the same bytes.
//   1 record  one wire record built from raw bytes (its strings repaired to valid UTF-8, as
//             every record the store hands out is): decode(encode(r)) == r.
//   2 down    a downlink answer: what decodes encodes as a reply and decodes to the same
//             answer, its keys in ascending order.
//   3 checks  a mount byte, then a push body: the door's checks refuse a whole batch or accept
//             every record of it, each under the mount, at an increasing offset, of a class
//             that travels on that stream, with its last-value fields.
//   4 query   a query string of "GET /downlink" and one header value: the parameters read as
//             Go's strconv reads them, within their ranges.
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "common/check.h"
#include "common/go_atoi.h"
#include "net/http.h"
#include "repl/door_checks.h"
#include "repl/wire.h"
#include "uns/topic.h"

using nerra::fuzz::Check;
using nerra::fuzz::GoAtoi;
using namespace nerra;
using namespace nerra::repl;

namespace {

constexpr std::string_view kOwn = "01HZX3K8M2Q4R5S6T7V8W9XYZP";

// ---- 0: push bodies

store::ReplRecord ReplFromWire(const WireRec& w) {
  store::ReplRecord r;
  r.skip_from = w.skip_from;
  r.child_offset = w.o;
  r.origin_offset = w.oo;
  r.topic = w.t;
  r.payload = w.p;
  r.ts = w.ts;
  r.attribution.written_by = w.wb;
  r.attribution.actor = w.actor;
  return r;
}

void FuzzPush(std::string_view body) {
  (void)DecodeReplicateAnswer(body);
  if (auto a = DecodeReplicateAnswer(body); a.ok()) {
    auto back = DecodeReplicateAnswer(EncodeReplicateAnswer(*a));
    Check(back.ok() && back->hwm == a->hwm && back->now_ms == a->now_ms,
          "a push answer reads back as itself");
  }
  auto req = DecodeReplicateRequest(body);
  if (!req.ok()) {
    Check(req.error().message().starts_with("json: "), "a push body error is the decoder's");
    return;
  }
  for (const WireRec& r : req->records) {
    auto one = DecodeReplicateRequest(R"({"records":[)" + EncodeWireRec(r) + "]}");
    Check(one.ok() && one->records.size() == 1 && one->records[0] == r,
          "a decoded wire record encodes back to itself");
  }
  // The child's encoder: a record that travels as a skip range keeps only its range.
  std::vector<store::ReplRecord> recs;
  for (const WireRec& r : req->records) recs.push_back(ReplFromWire(r));
  const std::string whole = MarshalReplication(req->stream, recs);
  auto again = DecodeReplicateRequest(whole);
  Check(again.ok() && again->stream == req->stream && again->records.size() == recs.size(),
        "a marshalled batch reads back whole");
  for (size_t i = 0; i < recs.size(); ++i) {
    Check(again->records[i] == WireFromRepl(recs[i]), "a marshalled record reads back");
  }
  if (recs.empty()) return;
  const uint64_t bound = whole.size() - std::min<size_t>(whole.size(), body.size() % 97);
  auto fit = FitReplicationBatch(req->stream, recs, bound);
  if (!fit.ok()) {
    Check(MarshalReplication(req->stream, {recs[0]}).size() > bound,
          "a batch is refused only when its first record does not fit");
    return;
  }
  std::vector<store::ReplRecord> prefix(recs.begin(), recs.begin() + fit->count);
  Check(fit->count >= 1 && fit->body == MarshalReplication(req->stream, prefix) &&
            fit->body.size() <= bound,
        "a fitted batch is a marshalled prefix within the bound");
  if (fit->count < recs.size()) {
    prefix.push_back(recs[fit->count]);
    Check(MarshalReplication(req->stream, prefix).size() > bound, "a fitted prefix is longest");
  }
}

// ---- 1: wire records from raw bytes

// Reads a length-prefixed piece (one length byte) off the front of `s`.
std::string_view Piece(std::string_view& s) {
  if (s.empty()) return {};
  const size_t n = std::min<size_t>(static_cast<uint8_t>(s[0]), s.size() - 1);
  const std::string_view out = s.substr(1, n);
  s.remove_prefix(1 + n);
  return out;
}

uint64_t Number(std::string_view& s) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && !s.empty(); ++i) {
    v = v << 8 | static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
  }
  return v;
}

void FuzzRecord(std::string_view s) {
  WireRec r;
  r.skip_from = Number(s) % 3 == 0 ? 0 : Number(s);
  r.o = Number(s);
  r.oo = Number(s);
  r.ts = static_cast<int64_t>(Number(s));
  r.t = RepairUTF8(Piece(s));
  r.p = std::string(Piece(s));  // bytes: base64 on the wire
  r.wb = RepairUTF8(Piece(s));
  r.actor.id = RepairUTF8(Piece(s));
  r.actor.label = RepairUTF8(Piece(s));
  r.actor.SetKind(RepairUTF8(Piece(s)));
  while (!s.empty()) r.actor.groups.push_back(RepairUTF8(Piece(s)));
  const std::string text = EncodeWireRec(r);
  auto back = DecodeReplicateRequest(R"({"records":[)" + text + "]}");
  Check(back.ok() && back->records.size() == 1, "an encoded wire record decodes");
  Check(back->records[0] == r, "decode(encode(r)) == r");
  Check(EncodeWireRec(back->records[0]) == text, "a wire record's encoding is stable");
}

// ---- 2: downlink answers

WireRec WireFromDown(const DownRec& d) {
  WireRec w;
  w.o = d.parent_offset;
  w.t = d.topic;
  w.p = d.payload;
  w.ts = d.ts;
  w.wb = d.attribution.written_by;
  w.actor = d.attribution.actor;
  return w;
}

bool SameGap(const std::optional<store::GapSpan>& a, const std::optional<store::GapSpan>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->stream == b->stream && a->from_offset == b->from_offset &&
         a->to_offset == b->to_offset && a->first_ts == b->first_ts && a->last_ts == b->last_ts &&
         a->approx == b->approx;
}

void FuzzDownlink(std::string_view body) {
  auto a = DecodeDownlinkAnswer(body);
  if (!a.ok()) {
    Check(a.error().message().starts_with("json: "), "a downlink answer error is the decoder's");
    return;
  }
  DownlinkReply r;
  r.ancestry = a->ancestry;
  r.has_definitions = true;
  r.def_next = a->def_next;
  for (const DownRec& d : a->definitions) r.definitions.push_back(WireFromDown(d));
  r.gap = a->gap;
  if (a->head != 0) r.head = a->head;
  r.next = a->next;
  if (a->now_ms != 0) r.now_ms = a->now_ms;
  for (const DownRec& d : a->records) r.records.push_back(WireFromDown(d));
  const std::string text = EncodeDownlinkReply(r);
  Check(!text.empty() && text.back() == '\n', "a downlink reply ends in a line feed");
  auto back = DecodeDownlinkAnswer(text);
  Check(back.ok(), "a downlink reply decodes");
  Check(back->records == a->records && back->definitions == a->definitions &&
            back->next == a->next && back->def_next == a->def_next && back->head == a->head &&
            back->now_ms == a->now_ms && back->ancestry == a->ancestry &&
            SameGap(back->gap, a->gap),
        "a downlink answer reads back as itself");
  auto v = json::Parse(text);
  Check(v.ok() && v->is_object(), "a downlink reply is an object");
  std::string_view prev;
  for (const auto& member : v->get_object()) {
    Check(prev.empty() || std::string_view(member.key()) > prev, "reply keys ascend");
    prev = member.key();
  }
}

// ---- 3: the door's checks of a push

constexpr std::string_view kMounts[] = {"plant/line", "m", "a/b/c/d/e/f"};

void FuzzChecks(std::string_view input) {
  if (input.empty()) return;
  const std::string_view mount = kMounts[static_cast<uint8_t>(input[0]) % std::size(kMounts)];
  auto req = DecodeReplicateRequest(input.substr(1));
  if (!req.ok()) return;
  const ClassOfFn class_of = [](std::string_view c) { return uns::ClassOf(c); };
  CheckedPush p = CheckPush(req->stream, req->records, mount, kOwn, class_of);
  if (p.refusal.has_value()) {
    Check(p.records.empty(), "a refused batch lands nothing");
    Check(p.refusal->status == 400 || p.refusal->status == 403 || p.refusal->status == 413,
          "a refusal answers 400, 403 or 413");
    Check(!p.refusal->message.empty(), "a refusal says why");
    return;
  }
  Check(req->records.size() <= kMaxBatchRecords, "an accepted batch holds at most 200 records");
  Check(uns::IsUplinkStream(req->stream), "an accepted batch is of an upward stream");
  Check(p.records.size() == req->records.size(), "an accepted batch lands every record");
  uint64_t prev = 0;
  for (size_t i = 0; i < p.records.size(); ++i) {
    const WireRec& in = req->records[i];
    const store::ReplRecord& out = p.records[i];
    Check(out.child_offset == in.o && in.o > prev, "offsets are positive and increasing");
    prev = in.o;
    if (in.skip_from != 0) {
      Check(req->stream == uns::kStreamMetrics && out.skip_from == in.skip_from &&
                out.skip_from <= out.child_offset && out.topic.empty(),
            "a skip range is a bare range on metrics");
      continue;
    }
    auto child = uns::Parse(in.t);
    auto mounted = uns::Parse(out.topic);
    Check(child.ok() && mounted.ok(), "an accepted topic parses, with the mount too");
    Check(child->node_id != kOwn && mounted->node_id == child->node_id,
          "an accepted record names another node");
    Check(uns::UnderMount(mounted->path, mount), "an accepted record lies under the mount");
    auto [stripped, under] = uns::MountStrip(out.topic, mount);
    Check(under && stripped == in.t, "the mount strips off an accepted topic");
    const uns::Class cls = uns::ClassOf(child->contract);
    Check(cls == uns::ClassUnknown || uns::MatchesUplinkStream(cls, req->stream, *child),
          "a known class travels on its stream");
    const bool last_value = cls == uns::ClassData || cls == uns::ClassEntity;
    Check(last_value ? out.kv_path == mounted->path && out.kv_node == mounted->node_id &&
                           out.kv_delete == in.p.empty()
                     : out.kv_path.empty() && out.kv_node.empty(),
          "data and entity records carry their last-value fields");
    Check(out.payload == in.p && out.ts == in.ts && out.origin_offset == in.oo &&
              out.attribution.written_by == in.wb && out.attribution.actor == in.actor,
          "an accepted record keeps what the child sent");
  }
}

// ---- 4: query parameters and the hop budget

uint64_t PlainOffset(std::string_view s) {
  if (s.empty()) return 1;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
    v = std::min<unsigned __int128>(v * 10 + static_cast<unsigned>(c - '0'),
                                    static_cast<unsigned __int128>(UINT64_MAX) + 1);
  }
  if (v > UINT64_MAX) return UINT64_MAX;
  return v == 0 ? 1 : static_cast<uint64_t>(v);
}

void FuzzQuery(std::string_view input) {
  const size_t nl = input.find('\n');
  const std::string_view query = input.substr(0, nl);
  const std::string_view header = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  net::Request req = net::Request::ForTest("GET", "/downlink?" + std::string(query));
  const DownlinkQuery q = ParseDownlinkQuery(req);
  Check(q.after == PlainOffset(req.Query("after")), "after reads as an offset");
  Check(q.def_after == PlainOffset(req.Query("def_after")), "def_after reads as an offset");
  Check(q.after >= 1 && q.def_after >= 1, "offsets are at least 1");
  const auto max = GoAtoi(req.Query("max"));
  Check(q.max == (max && *max >= 1 && *max <= 500 ? *max : 200), "max reads as 1 to 500, or 200");
  Check(q.hello == (req.Query("hello") == "1"), "hello is exactly 1");

  for (std::string_view text : {header, query}) {
    Check(ParseOffsetParam(text) == PlainOffset(text), "an offset parameter");
    const auto n = GoAtoi(text);
    Check(ParseMaxParam(text) == (n && *n >= 1 && *n <= 500 ? *n : 200), "a max parameter");
    Check(HopBudget(text) == n.value_or(kDefaultHopBudget), "a hop budget");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      FuzzPush(rest);
      break;
    case 1:
      FuzzRecord(rest);
      break;
    case 2:
      FuzzDownlink(rest);
      break;
    case 3:
      FuzzChecks(rest);
      break;
    default:
      FuzzQuery(rest);
  }
  return 0;
}
