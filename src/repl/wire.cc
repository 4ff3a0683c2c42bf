/*
 * Turns replication records into JSON and back, both for the batches a child pushes and for the
 * downlink answers it reads. Going out, store records are first flattened to WireRec and then
 * written by WriteWireRec, which push bodies and downlink replies share, so a key changed there
 * needs the same change in DecodeWireRec. Coming in, a body is parsed into a Boost.JSON tree, and
 * small typed readers check each known field and copy it out; the first bad field ends the
 * decoding with an error. Absent and null fields read as zero, false, empty or unset, which is
 * what lets the writers leave keys out.
 */
#include "repl/wire.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/error.h"

namespace nerra::repl {

namespace bj = boost::json;

// Writes exactly one object, so the caller supplies whatever surrounds it. The omitted keys are
// those whose default the decoder restores by itself; `o`, `t`, `p` and `ts` are written even at
// their defaults, also for a skip range.
void WriteWireRec(json::Writer& w, const WireRec& r) {
  w.BeginObject();
  if (r.skip_from != 0) w.Member("skip_from", r.skip_from);
  w.Member("o", r.o);
  if (r.oo != 0) w.Member("oo", r.oo);
  w.Member("t", r.t);
  // Goes through Bytes rather than Member because a payload may hold arbitrary bytes, which a JSON
  // string cannot carry directly; DecodeWireRec undoes the base64.
  w.Key("p").Bytes(r.p);
  w.Member("ts", r.ts);
  if (!r.wb.empty()) w.Member("wb", r.wb);
  const Actor& a = r.actor;
  if (!a.id.empty()) w.Member("aid", a.id);
  if (!a.label.empty()) w.Member("al", a.label);
  if (!a.KindName().empty()) w.Member("ak", a.KindName());
  if (!a.groups.empty()) {
    w.Key("ag").BeginArray();
    for (const std::string& g : a.groups) w.String(g);
    w.EndArray();
  }
  w.EndObject();
}

std::string EncodeWireRec(const WireRec& rec) {
  std::string out;
  json::Writer w(out);
  WriteWireRec(w, rec);
  return out;
}

// A non-zero `skip_from` is what marks a range, here and in the encoded form. A range over offsets
// 5 to 9 becomes skip_from 5 and o 9, and the early return leaves topic, payload, time and
// attribution at their defaults.
WireRec WireFromRepl(const store::ReplRecord& r) {
  WireRec w;
  if (r.skip_from != 0) {
    w.skip_from = r.skip_from;
    w.o = r.child_offset;
    return w;
  }
  w.o = r.child_offset;
  w.oo = r.origin_offset;
  w.t = r.topic;
  w.p = r.payload;
  w.ts = r.ts;
  w.wb = r.attribution.written_by;
  w.actor = r.attribution.actor;
  return w;
}

WireRec WireFromStored(const store::StoredRecord& r, std::string topic) {
  WireRec w;
  w.o = r.offset;
  w.t = std::move(topic);
  w.p = r.payload;
  w.ts = r.ts;
  w.wb = r.attribution.written_by;
  w.actor = r.attribution.actor;
  return w;
}

// Takes the record by value so that its strings and actor can be moved out instead of copied. `oo`
// and `skip_from` have no counterpart in the result and are dropped.
DownRec DownFromWire(WireRec w) {
  DownRec d;
  d.parent_offset = w.o;
  d.topic = std::move(w.t);
  d.payload = std::move(w.p);
  d.ts = w.ts;
  d.attribution.written_by = std::move(w.wb);
  d.attribution.actor = std::move(w.actor);
  return d;
}

// The floor decides for ordinary limits: 0 stands for 4194304, giving 2 * 4194304 + 65536 =
// 8454144, so 67108864 is returned. A limit of 41943040 gives 83951616, which is above the floor
// and is returned as is. Base64 turns three bytes into four, so the doubling covers a full-size
// payload once encoded.
uint64_t ReplicationRequestBound(uint64_t max_record_bytes) {
  const uint64_t r = max_record_bytes == 0 ? 4194304 : max_record_bytes;
  constexpr uint64_t kFloor = 67108864;
  const uint64_t want = 2 * r + 65536;
  return want > kFloor ? want : kFloor;
}

namespace {

// Leaves the array open; BatchTail closes it. FitReplicationBatch counts this length in its sizes,
// so both builders of a push body must start with this same text.
constexpr std::string_view kBatchHead = "{\"records\":[";

// The tail of a push body after its records: `],"stream":"..."}`, with `,"from":N` before the
// brace when `from` is set.
std::string BatchTail(std::string_view stream, uint64_t from) {
  std::string tail = "],\"stream\":";
  json::AppendQuoted(tail, stream);
  if (from > 0) tail += fmt::format(",\"from\":{}", from);
  tail += "}";
  return tail;
}

}  // namespace

// Applies no size limit; FitReplicationBatch builds the same bytes under a bound.
std::string MarshalReplication(std::string_view stream,
                               const std::vector<store::ReplRecord>& records, uint64_t from) {
  std::string out(kBatchHead);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    // A fresh writer for each record appends to the same string. The commas between records are
    // therefore added by hand above.
    json::Writer w(out);
    WriteWireRec(w, WireFromRepl(records[i]));
  }
  out += BatchTail(stream, from);
  return out;
}

Result<FittedBatch> FitReplicationBatch(std::string_view stream,
                                        const std::vector<store::ReplRecord>& records,
                                        uint64_t bound, uint64_t from) {
  // Each record is encoded once; the body of a prefix of n records is the head, the n records
  // with n - 1 commas between them, and the tail.
  std::vector<std::string> encoded;
  // Keeping the encoded strings lets the search below work on sizes alone and the final body be
  // joined without encoding again.
  encoded.reserve(records.size());
  std::vector<uint64_t> upto(records.size() + 1, 0);  // bytes of the first n records and commas
  for (size_t i = 0; i < records.size(); ++i) {
    encoded.push_back(EncodeWireRec(WireFromRepl(records[i])));
    // Running totals let any prefix be sized in one step. Records of 100, 120 and 90 bytes give 0,
    // 100, 221 and 312, the first record having no comma before it.
    upto[i + 1] = upto[i] + encoded.back().size() + (i > 0 ? 1 : 0);
  }
  const std::string tail = BatchTail(stream, from);
  // Must match byte for byte what is appended at the end, or the bound would not hold for the real
  // body. The tail is the same for every prefix, since `from` and the stream do not depend on the
  // count.
  auto body_size = [&](size_t n) { return kBatchHead.size() + upto[n] + tail.size(); };
  size_t count = records.size();
  if (body_size(count) > bound) {
    // The largest fitting prefix, found by halving.
    size_t low = 0, high = records.size() - 1;
    // `low` is the largest count known to fit and `high` the largest still possible; it starts
    // below the full count, which was just found too big. Sizes grow with the count, so one test
    // rules out a whole side. With the sizes above, a 12-byte head, a 15-byte tail and a bound of
    // 300, three records need 339; the search tries 1 (127), then 2 (248), and keeps 2.
    while (high >= low + 1) {
      // Rounds up, so `mid` is always above `low` and the loop cannot stall when the two are
      // neighbours: low 1 and high 2 give 2.
      const size_t mid = low + (high - low - 1) / 2 + 1;
      if (body_size(mid) <= bound) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    // A prefix of zero records is not returned as a success here, since a caller advancing by
    // `count` would make no progress.
    if (low == 0) return Errorf("replicate: one record exceeds the {}-byte request limit", bound);
    count = low;
  }
  FittedBatch out;
  out.count = count;
  out.body.reserve(body_size(count));
  out.body += kBatchHead;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.body += ',';
    out.body += encoded[i];
  }
  out.body += tail;
  return out;
}

// ---- Decoding ---------------------------------------------------------------------------------

namespace {

// `where` is a ready-made prefix ending in a colon and a space, or empty at top level, as in:
// json: records[3]: field "o": want unsigned integer.
Error FieldError(std::string_view where, std::string_view key, std::string_view want) {
  return Errorf("json: {}field {}: want {}", where, json::Quoted(key), want);
}

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that, so both
// kinds must be accepted. Negative numbers, fractions and integers too large for 64 bits, which
// parse as doubles, are errors.
Result<uint64_t> U64(const bj::object& o, std::string_view key, std::string_view where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return uint64_t{0};
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return FieldError(where, key, "unsigned integer");
}

Result<int64_t> I64(const bj::object& o, std::string_view key, std::string_view where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_int64()) return v->get_int64();
  // The bound keeps the cast from turning a large value negative: 9223372036854775808 does not
  // pass and is reported as an error.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  return FieldError(where, key, "integer");
}

Result<std::string> Str(const bj::object& o, std::string_view key, std::string_view where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return FieldError(where, key, "string");
  return std::string(v->get_string());
}

Result<bool> Bool(const bj::object& o, std::string_view key, std::string_view where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return FieldError(where, key, "boolean");
  return v->get_bool();
}

// `where` names the record's place in its list and is put before each message. Nothing here
// relates the fields to each other: a record with `skip_from` set may carry a topic or payload
// too, and is returned as read.
Result<WireRec> DecodeWireRec(const bj::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("json: {}want object", where);
  const bj::object& o = v.get_object();
  WireRec r;
  NERRA_ASSIGN_OR_RETURN(r.skip_from, U64(o, "skip_from", where));
  NERRA_ASSIGN_OR_RETURN(r.o, U64(o, "o", where));
  NERRA_ASSIGN_OR_RETURN(r.oo, U64(o, "oo", where));
  NERRA_ASSIGN_OR_RETURN(r.t, Str(o, "t", where));
  NERRA_ASSIGN_OR_RETURN(std::string p64, Str(o, "p", where));
  if (!p64.empty()) {
    auto p = Base64Decode(p64);
    if (!p.ok()) return FieldError(where, "p", "standard base64");
    r.p = std::move(*p);
  }
  NERRA_ASSIGN_OR_RETURN(r.ts, I64(o, "ts", where));
  NERRA_ASSIGN_OR_RETURN(r.wb, Str(o, "wb", where));
  NERRA_ASSIGN_OR_RETURN(r.actor.id, Str(o, "aid", where));
  NERRA_ASSIGN_OR_RETURN(r.actor.label, Str(o, "al", where));
  NERRA_ASSIGN_OR_RETURN(std::string kind, Str(o, "ak", where));
  r.actor.SetKind(kind);
  if (const bj::value* ag = o.if_contains("ag"); ag != nullptr && !ag->is_null()) {
    if (!ag->is_array()) return FieldError(where, "ag", "array of strings");
    for (const bj::value& g : ag->get_array()) {
      // A null inside the array is an error, unlike a null `ag`, which means no groups.
      if (!g.is_string()) return FieldError(where, "ag", "array of strings");
      r.actor.groups.emplace_back(g.get_string());
    }
  }
  return r;
}

// An absent or null list is an empty one. One bad entry fails the whole list, so a caller never
// gets part of a batch.
Result<std::vector<WireRec>> DecodeWireRecs(const bj::object& o, std::string_view key) {
  std::vector<WireRec> out;
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return FieldError("", key, "array");
  const bj::array& a = v->get_array();
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    NERRA_ASSIGN_OR_RETURN(WireRec r,
                           DecodeWireRec(a[i], fmt::format("{}[{}]: ", std::string(key), i)));
    out.push_back(std::move(r));
  }
  return out;
}

// The first JSON value of `body`; what follows it is not read.
Result<bj::value> ParseFirst(std::string_view body) {
  // The stream parser stops after one complete value, where bj::parse would refuse the extra text.
  bj::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // Finishing is needed only when the value is not known to be complete: a truncated object then
  // becomes an error, as does an empty body.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Errorf("json: {}", ec.message());
  return p.release();
}

// Whitespace after the value is allowed, which the line feed ending each encoded answer relies on;
// anything else there is an error.
Result<bj::value> ParseWhole(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return Errorf("json: {}", ec.message());
  return v;
}

}  // namespace

// An object without any known key decodes successfully to an empty stream name, no records and
// `from` 0.
Result<ReplicateRequest> DecodeReplicateRequest(std::string_view body) {
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseFirst(body));
  if (!v.is_object()) return Error::New("json: replication request must be an object");
  const bj::object& o = v.get_object();
  ReplicateRequest req;
  NERRA_ASSIGN_OR_RETURN(req.stream, Str(o, "stream", ""));
  NERRA_ASSIGN_OR_RETURN(req.records, DecodeWireRecs(o, "records"));
  NERRA_ASSIGN_OR_RETURN(req.from, U64(o, "from", ""));
  return req;
}

std::string EncodeReplicateAnswer(const ReplicateAnswer& a) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("hwm", a.hwm).Member("now_ms", a.now_ms).EndObject();
  out += '\n';
  return out;
}

// Leaves `sent` and `received` at their defaults; they must be filled in before ClockSample gives
// a meaningful sample.
Result<ReplicateAnswer> DecodeReplicateAnswer(std::string_view body) {
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseWhole(body));
  if (!v.is_object()) return Error::New("json: replication answer must be an object");
  ReplicateAnswer a;
  NERRA_ASSIGN_OR_RETURN(a.hwm, U64(v.get_object(), "hwm", ""));
  NERRA_ASSIGN_OR_RETURN(a.now_ms, I64(v.get_object(), "now_ms", ""));
  return a;
}

namespace {

Result<store::GapSpan> DecodeGap(const bj::value& v) {
  if (!v.is_object()) return FieldError("", "gap", "object");
  const bj::object& o = v.get_object();
  store::GapSpan g;
  NERRA_ASSIGN_OR_RETURN(g.stream, Str(o, "stream", "gap: "));
  NERRA_ASSIGN_OR_RETURN(g.from_offset, U64(o, "from_offset", "gap: "));
  NERRA_ASSIGN_OR_RETURN(g.to_offset, U64(o, "to_offset", "gap: "));
  NERRA_ASSIGN_OR_RETURN(g.first_ts, I64(o, "first_ts", "gap: "));
  NERRA_ASSIGN_OR_RETURN(g.last_ts, I64(o, "last_ts", "gap: "));
  NERRA_ASSIGN_OR_RETURN(g.approx, Bool(o, "approx", "gap: "));
  return g;
}

// An empty array gives an ancestry with no levels, which the caller can tell from an absent one.
// Levels keep the order of the array.
Result<uns::Ancestry> DecodeAncestry(const bj::value& v) {
  if (!v.is_array()) return FieldError("", "ancestry", "array");
  uns::Ancestry a;
  for (const bj::value& e : v.get_array()) {
    if (!e.is_object()) return FieldError("", "ancestry", "array of objects");
    uns::Ancestor level;
    NERRA_ASSIGN_OR_RETURN(level.element, Str(e.get_object(), "element", "ancestry: "));
    NERRA_ASSIGN_OR_RETURN(level.name, Str(e.get_object(), "name", "ancestry: "));
    a.levels.push_back(std::move(level));
  }
  return a;
}

std::vector<DownRec> DownFromWires(std::vector<WireRec> recs) {
  std::vector<DownRec> out;
  out.reserve(recs.size());
  for (WireRec& r : recs) out.push_back(DownFromWire(std::move(r)));
  return out;
}

}  // namespace

// Both lists go through the same record decoder and then lose their wire-only fields. As for a
// push answer, the two local times are not set here.
Result<DownlinkAnswer> DecodeDownlinkAnswer(std::string_view body) {
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseWhole(body));
  if (!v.is_object()) return Error::New("json: downlink answer must be an object");
  const bj::object& o = v.get_object();
  DownlinkAnswer a;
  NERRA_ASSIGN_OR_RETURN(std::vector<WireRec> recs, DecodeWireRecs(o, "records"));
  a.records = DownFromWires(std::move(recs));
  NERRA_ASSIGN_OR_RETURN(std::vector<WireRec> defs, DecodeWireRecs(o, "definitions"));
  a.definitions = DownFromWires(std::move(defs));
  NERRA_ASSIGN_OR_RETURN(a.next, U64(o, "next", ""));
  NERRA_ASSIGN_OR_RETURN(a.now_ms, I64(o, "now_ms", ""));
  NERRA_ASSIGN_OR_RETURN(a.def_next, U64(o, "def_next", ""));
  NERRA_ASSIGN_OR_RETURN(a.head, U64(o, "head", ""));
  // Null is filtered out here because DecodeGap would reject it as not an object; `gap` stays
  // unset in that case.
  if (const bj::value* g = o.if_contains("gap"); g != nullptr && !g->is_null()) {
    NERRA_ASSIGN_OR_RETURN(a.gap, DecodeGap(*g));
  }
  if (const bj::value* an = o.if_contains("ancestry"); an != nullptr && !an->is_null()) {
    NERRA_ASSIGN_OR_RETURN(a.ancestry, DecodeAncestry(*an));
  }
  return a;
}

// The order of the statements is the key order on the wire, so a new member belongs at its
// alphabetical place; `def_next` precedes `definitions` because the underscore sorts before
// lowercase letters.
std::string EncodeDownlinkReply(const DownlinkReply& r) {
  std::string out;
  json::Writer w(out);
  auto recs = [&w](std::string_view key, const std::vector<WireRec>& list) {
    w.Key(key).BeginArray();
    for (const WireRec& rec : list) WriteWireRec(w, rec);
    w.EndArray();
  };
  w.BeginObject();
  if (r.ancestry.has_value()) {
    w.Key("ancestry");
    WriteAncestry(w, *r.ancestry);
  }
  // Both keys go or stay together. An empty list with the flag set is still written as an array,
  // but DownlinkAnswer has no such flag, so its reader sees an empty list either way.
  if (r.has_definitions) {
    w.Member("def_next", r.def_next);
    recs("definitions", r.definitions);
  }
  if (r.gap.has_value()) {
    w.Key("gap");
    WriteGap(w, *r.gap);
  }
  if (r.head.has_value()) w.Member("head", *r.head);
  w.Member("next", r.next);
  if (r.now_ms.has_value()) w.Member("now_ms", *r.now_ms);
  recs("records", r.records);
  w.EndObject();
  out += '\n';
  return out;
}

// Writes both keys for each level even when empty, and writes just the value, so inside an object
// the caller must write the key first.
void WriteAncestry(json::Writer& w, const uns::Ancestry& a) {
  w.BeginArray();
  for (const uns::Ancestor& l : a.levels) {
    w.BeginObject().Member("element", l.element).Member("name", l.name).EndObject();
  }
  w.EndArray();
}

void WriteGap(json::Writer& w, const store::GapSpan& g) {
  w.BeginObject()
      .Member("stream", g.stream)
      .Member("from_offset", g.from_offset)
      .Member("to_offset", g.to_offset)
      .Member("first_ts", g.first_ts)
      .Member("last_ts", g.last_ts)
      .Member("approx", g.approx)
      .EndObject();
}

}  // namespace nerra::repl
