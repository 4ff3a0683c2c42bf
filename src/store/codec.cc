/*
 * Builds the store's keys and turns its values into JSON text and back. Keys are a family prefix
 * and names joined by zero bytes; journal keys add a big-endian offset, so byte order is also
 * numeric order. Encoders write their text directly or through json::Writer, while decoders parse
 * a whole object and pull each field through typed Get helpers, stopping at the first mismatch.
 * RecordText encodes a record before its offset is known and leaves a gap that RecordJSON fills
 * later. Separators are not escaped, which is why CheckName refuses names that hold a zero byte.
 */
#include "store/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <limits>

#include "base/encoding.h"
#include "base/text.h"
#include "json/json.h"

namespace nerra::store::internal {
namespace {

namespace bj = boost::json;

// Joins without escaping, so the result can be split again only while neither part holds a zero
// byte.
std::string Key2(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

// An empty last part still leaves its separator. RecordPrefix and JournalPrefix rely on that: a
// prefix that ends in the zero byte after stream "ab" does not match the keys of stream "abc".
std::string Key3(std::string_view a, std::string_view b, std::string_view c) {
  std::string k = Key2(a, b);
  k.push_back('\0');
  k.append(c);
  return k;
}

// Parses a JSON object; a text that is not one is an error.
Result<bj::object> ParseObject(std::string_view text, std::string_view what) {
  // With an error_code, Boost.JSON reports malformed text through `ec` instead of throwing, so a
  // corrupt value becomes an ordinary Error.
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec) return Errorf("decode {}: {}", what, ec.message());
  if (!v.is_object()) return Errorf("decode {}: not a JSON object", what);
  return std::move(v.as_object());
}

Error FieldError(std::string_view what, std::string_view key, std::string_view want) {
  return Errorf("decode {}: field {} is not {}", what, Quote(key), want);
}

// Members decode as Go's encoding/json would into typed fields: null leaves the zero value, any
// other kind than the field's type is an error.
Status GetStr(const bj::object& o, std::string_view key, std::string_view what, std::string* out) {
  auto it = o.find(bj::string_view(key.data(), key.size()));
  // A missing member is treated like null: `*out` keeps what it held, so the defaults are those of
  // the struct the decoder passes in.
  if (it == o.end() || it->value().is_null()) return OkStatus();
  if (!it->value().is_string()) return FieldError(what, key, "a string");
  const auto& s = it->value().get_string();
  // Copied, because the string belongs to the parsed object, which does not outlive the decoder.
  out->assign(s.data(), s.size());
  return OkStatus();
}

// Reads the member through GetStr, then undoes the base64. Missing, null and "" all look the same
// here, and each clears `*out`, where the other helpers leave it alone.
Status GetBytes(const bj::object& o, std::string_view key, std::string_view what,
                std::string* out) {
  std::string text;
  NERRA_RETURN_IF_ERROR(GetStr(o, key, what, &text));
  if (text.empty()) {
    out->clear();
    return OkStatus();
  }
  auto decoded = Base64Decode(text);
  if (!decoded.ok()) {
    return Error::Wrapping(
        fmt::format("decode {}: field {}: {}", what, Quote(key), decoded.error().message()),
        decoded.error());
  }
  *out = std::move(decoded).value();
  return OkStatus();
}

// A number written with a fraction or an exponent is parsed as a double and refused, even 1.0. An
// integer above the int64 maximum is refused too, not wrapped to a negative one.
Status GetI64(const bj::object& o, std::string_view key, std::string_view what, int64_t* out) {
  auto it = o.find(bj::string_view(key.data(), key.size()));
  if (it == o.end() || it->value().is_null()) return OkStatus();
  const bj::value& v = it->value();
  if (v.is_int64()) {
    *out = v.get_int64();
  } else if (v.is_uint64() &&
             v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get_uint64());
  } else {
    return FieldError(what, key, "a signed 64-bit integer");
  }
  return OkStatus();
}

// The parser holds an integer as int64 when it fits and as uint64 only above that, so both kinds
// must be accepted: 7 arrives as int64, 9223372036854775808 as uint64.
Status GetU64(const bj::object& o, std::string_view key, std::string_view what, uint64_t* out) {
  auto it = o.find(bj::string_view(key.data(), key.size()));
  if (it == o.end() || it->value().is_null()) return OkStatus();
  const bj::value& v = it->value();
  if (v.is_uint64()) {
    *out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    *out = static_cast<uint64_t>(v.get_int64());
  } else {
    return FieldError(what, key, "an unsigned 64-bit integer");
  }
  return OkStatus();
}

Status GetBool(const bj::object& o, std::string_view key, std::string_view what, bool* out) {
  auto it = o.find(bj::string_view(key.data(), key.size()));
  if (it == o.end() || it->value().is_null()) return OkStatus();
  // Strict: 0, 1 or the string "true" is an error, not converted.
  if (!it->value().is_bool()) return FieldError(what, key, "a boolean");
  *out = it->value().get_bool();
  return OkStatus();
}

// Replaces the list once the member is known to be an array. A bad element leaves `*out` partly
// filled; the decoders here drop the whole struct on an error.
Status GetStrList(const bj::object& o, std::string_view key, std::string_view what,
                  std::vector<std::string>* out) {
  auto it = o.find(bj::string_view(key.data(), key.size()));
  if (it == o.end() || it->value().is_null()) return OkStatus();
  if (!it->value().is_array()) return FieldError(what, key, "an array of strings");
  out->clear();
  for (const bj::value& e : it->value().get_array()) {
    // A null element keeps its place as an empty string: ["a",null] gives two entries.
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_string()) return FieldError(what, key, "an array of strings");
    out->emplace_back(e.get_string().data(), e.get_string().size());
  }
  return OkStatus();
}

}  // namespace

// The zero byte after the family letters keeps families apart even where one begins like another:
// all of c\0 sorts before ct\0, and r\0 before rp\0.
std::string MetaKey(std::string_view stream) { return Key2("m", stream); }
std::string LWMKey(std::string_view stream) { return Key2("l", stream); }
std::string BytesKey(std::string_view stream) { return Key2("b", stream); }
std::string RecordPrefix(std::string_view stream) { return Key3("s", stream, ""); }
std::string CursorKey(std::string_view name, std::string_view stream) {
  return Key3("c", name, stream);
}
std::string CursorTSKey(std::string_view name, std::string_view stream) {
  return Key3("ct", name, stream);
}
std::string HWMKey(std::string_view child, std::string_view stream) {
  return Key3("h", child, stream);
}
// The topic comes last, behind the second separator after the family, which is where EvictKV looks
// for it. An empty path or node still leaves its separator.
std::string KVKey(std::string_view path, std::string_view node, std::string_view topic) {
  std::string k = Key3("k", path, node);
  k.push_back('\0');
  k.append(topic);
  return k;
}
std::string JournalPrefix(std::string_view stream) { return Key3("j", stream, ""); }
// Exclusive upper bound of a scan over one stream's spans: \x01 is the next byte value after the
// separator, so this sorts behind each key that starts with JournalPrefix(stream).
std::string JournalEnd(std::string_view stream) {
  std::string k = Key2("j", stream);
  k.push_back('\x01');
  return k;
}
// Big-endian bytes keep spans in offset order: 255 sorts before 256, which little-endian would
// reverse.
std::string JournalKey(std::string_view stream, uint64_t from) {
  std::string k = JournalPrefix(stream);
  PutBE64(k, from);
  return k;
}
std::string RefreshKey(std::string_view stream) { return Key2("rp", stream); }
std::string RegistryKey(std::string_view name) { return Key2("r", name); }

// The largest uint64, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
// room and its error code needs no check. No terminating zero is written.
size_t DecimalDigits(uint64_t v, char (&buf)[20]) {
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

namespace {

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[20];
  out.append(buf, DecimalDigits(v, buf));
}

// The longest value is the int64 minimum: 19 digits and a sign make 20 characters, so 21 are
// enough.
void AppendDecimal(std::string& out, int64_t v) {
  char buf[21];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// "t":..,"p":..,"ts":.. — the members that open both the record and the last-value JSON.
void AppendCommon(std::string& out, std::string_view topic, std::string_view payload, int64_t ts) {
  // No brace is written, so the caller must open the object first.
  out.append(R"("t":)");
  json::AppendQuoted(out, topic);
  // The payload goes between literal quotes because base64 text needs no JSON escaping; the topic
  // may, and is quoted by the json helper.
  out.append(R"(,"p":")");
  AppendBase64(out, payload);
  out.append(R"(","ts":)");
  AppendDecimal(out, ts);
}

// `key_colon` brings its own comma, quoted name and colon, so this can only follow another member.
void AppendMember(std::string& out, std::string_view key_colon, std::string_view value) {
  out.append(key_colon);
  json::AppendQuoted(out, value);
}

// Also closes the object, so nothing may follow. KVJSON and EncodeKV both end here, which keeps
// their output identical for the same input.
void AppendKVTail(std::string& out, uint64_t o, uint64_t oo) {
  out.append(R"(,"o":)");
  AppendDecimal(out, o);
  out.append(R"(,"oo":)");
  AppendDecimal(out, oo);
  out.push_back('}');
}

}  // namespace

// Empty optional members are left out, and DecodeRecord reads a missing one back as its default.
RecordText::RecordText(const Record& r) {
  // An estimate: base64 turns 300 payload bytes into 400. Escapes and groups are not counted; the
  // string then simply grows.
  text_.reserve(80 + r.topic.size() + r.payload.size() * 4 / 3 + r.attribution.written_by.size() +
                r.attribution.actor.id.size() + r.attribution.actor.label.size() +
                r.attribution.actor.KindName().size());
  AppendCommon(text_, r.topic, r.payload, r.ts);
  // Taken before "wb" is added, since the last-value JSON must end its shared part here.
  common_end_ = text_.size();
  if (!r.attribution.written_by.empty()) AppendMember(text_, R"(,"wb":)", r.attribution.written_by);
  text_.append(R"(,"oo":)");
  // The origin offset belongs exactly at this point. With no actor the tail is just the closing
  // brace, and offset 7 yields `"oo":7}`.
  head_end_ = text_.size();
  const Actor& a = r.attribution.actor;
  if (!a.id.empty()) AppendMember(text_, R"(,"aid":)", a.id);
  if (!a.label.empty()) AppendMember(text_, R"(,"al":)", a.label);
  if (!a.KindName().empty()) AppendMember(text_, R"(,"ak":)", a.KindName());
  if (!a.groups.empty()) {
    text_.append(R"(,"ag":[)");
    for (size_t i = 0; i < a.groups.size(); ++i) {
      if (i > 0) text_.push_back(',');
      json::AppendQuoted(text_, a.groups[i]);
    }
    text_.push_back(']');
  }
  text_.push_back('}');
}

// Head and tail are already in `text_`, so only the opening and the digits vary: without the flag
// and with offset 1234 it is 1 + text + 4.
size_t RecordText::RecordSize(bool source_local_only, uint64_t origin_offset) const {
  char buf[20];
  return Open(source_local_only).size() + text_.size() + DecimalDigits(origin_offset, buf);
}

std::string RecordText::RecordJSON(bool source_local_only, uint64_t origin_offset) const {
  std::string out;
  out.reserve(RecordSize(source_local_only, origin_offset));
  out.append(Open(source_local_only));
  out.append(Head());
  AppendDecimal(out, origin_offset);
  out.append(Tail());
  return out;
}

std::string RecordText::KVJSON(uint64_t o, uint64_t oo) const {
  std::string out;
  // Braces and keys take 13 bytes, which leaves room for 37 digits in the two offsets together; a
  // longer pair only costs a reallocation.
  out.reserve(common_end_ + 50);
  out.push_back('{');
  out.append(std::string_view(text_).substr(0, common_end_));
  AppendKVTail(out, o, oo);
  return out;
}

// Goes through RecordText, so a record encoded in one step has the same bytes as one prepared
// ahead.
std::string EncodeRecord(const Record& r, bool source_local_only, uint64_t origin_offset) {
  return RecordText(r).RecordJSON(source_local_only, origin_offset);
}

// Unknown members are ignored and missing ones keep their defaults; only malformed JSON, bad
// base64 or a member of the wrong kind fails.
Result<StoredRecord> DecodeRecord(std::string_view value, uint64_t offset) {
  constexpr std::string_view kWhat = "record";
  NERRA_ASSIGN_OR_RETURN(bj::object o, ParseObject(value, kWhat));
  StoredRecord r;
  r.offset = offset;
  NERRA_RETURN_IF_ERROR(GetBool(o, "slo", kWhat, &r.source_local_only));
  NERRA_RETURN_IF_ERROR(GetStr(o, "t", kWhat, &r.topic));
  NERRA_RETURN_IF_ERROR(GetBytes(o, "p", kWhat, &r.payload));
  NERRA_RETURN_IF_ERROR(GetI64(o, "ts", kWhat, &r.ts));
  NERRA_RETURN_IF_ERROR(GetStr(o, "wb", kWhat, &r.attribution.written_by));
  NERRA_RETURN_IF_ERROR(GetU64(o, "oo", kWhat, &r.origin_offset));
  NERRA_RETURN_IF_ERROR(GetStr(o, "aid", kWhat, &r.attribution.actor.id));
  NERRA_RETURN_IF_ERROR(GetStr(o, "al", kWhat, &r.attribution.actor.label));
  std::string kind;
  NERRA_RETURN_IF_ERROR(GetStr(o, "ak", kWhat, &kind));
  r.attribution.actor.SetKind(kind);
  NERRA_RETURN_IF_ERROR(GetStrList(o, "ag", kWhat, &r.attribution.actor.groups));
  // A missing or zero origin offset means the record's own: one stored at 42 without "oo" reads
  // back with origin 42.
  if (r.origin_offset == 0) r.origin_offset = offset;
  return r;
}

std::string EncodeKV(std::string_view topic, std::string_view payload, int64_t ts, uint64_t o,
                     uint64_t oo) {
  std::string out;
  out.reserve(64 + topic.size() + payload.size() * 4 / 3);
  out.push_back('{');
  AppendCommon(out, topic, payload, ts);
  AppendKVTail(out, o, oo);
  return out;
}

// The offset comes from the "o" member, since a last-value key, unlike a record key, holds none.
Result<KVValue> DecodeKV(std::string_view value) {
  constexpr std::string_view kWhat = "last value";
  NERRA_ASSIGN_OR_RETURN(bj::object o, ParseObject(value, kWhat));
  KVValue v;
  NERRA_RETURN_IF_ERROR(GetStr(o, "t", kWhat, &v.topic));
  NERRA_RETURN_IF_ERROR(GetBytes(o, "p", kWhat, &v.payload));
  NERRA_RETURN_IF_ERROR(GetI64(o, "ts", kWhat, &v.ts));
  NERRA_RETURN_IF_ERROR(GetU64(o, "o", kWhat, &v.o));
  NERRA_RETURN_IF_ERROR(GetU64(o, "oo", kWhat, &v.oo));
  return v;
}

// The start of the span is not in the value: it is the offset in the key that JournalKey builds.
std::string EncodeJournal(const PruneSpan& span) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("to", span.to);
  w.Member("ft", span.first_ts);
  w.Member("lt", span.last_ts);
  if (span.coalesced) w.Member("c", true);
  w.EndObject();
  return out;
}

Result<PruneSpan> DecodeJournal(std::string_view value) {
  constexpr std::string_view kWhat = "journal span";
  NERRA_ASSIGN_OR_RETURN(bj::object o, ParseObject(value, kWhat));
  PruneSpan s;
  NERRA_RETURN_IF_ERROR(GetU64(o, "to", kWhat, &s.to));
  NERRA_RETURN_IF_ERROR(GetI64(o, "ft", kWhat, &s.first_ts));
  NERRA_RETURN_IF_ERROR(GetI64(o, "lt", kWhat, &s.last_ts));
  NERRA_RETURN_IF_ERROR(GetBool(o, "c", kWhat, &s.coalesced));
  return s;
}

std::string EncodeStandalone(const StandaloneState& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Left out at zero, as are empty ancestors below; DecodeStandalone then keeps the defaults.
  if (s.commands_before != 0) w.Member("commands_before", s.commands_before);
  if (!s.former_ancestors.empty()) {
    w.Key("former_ancestors").BeginArray();
    for (const auto& a : s.former_ancestors) w.String(a);
    w.EndArray();
  }
  w.Member("since", s.since);
  // Written even when empty, because DecodeStandalone reports whether the object was there.
  w.Key("pats").BeginObject();
  for (const auto& [k, v] : s.pats) w.Member(k, v);  // std::map: sorted keys
  w.EndObject();
  w.Key("identities");
  // An empty list is stored as null rather than []; GetStrList leaves the list untouched on null,
  // so it still reads back as empty.
  if (s.identities.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& id : s.identities) w.String(id);
    w.EndArray();
  }
  w.Member("ready", s.ready);
  w.Member("pending", s.pending);
  w.EndObject();
  return out;
}

// `*pats_present` is written only after the other fields have decoded, so read it only on success.
Result<StandaloneState> DecodeStandalone(std::string_view value, bool* pats_present) {
  constexpr std::string_view kWhat = "standalone state";
  NERRA_ASSIGN_OR_RETURN(bj::object o, ParseObject(value, kWhat));
  StandaloneState s;
  NERRA_RETURN_IF_ERROR(GetU64(o, "commands_before", kWhat, &s.commands_before));
  NERRA_RETURN_IF_ERROR(GetStrList(o, "former_ancestors", kWhat, &s.former_ancestors));
  NERRA_RETURN_IF_ERROR(GetI64(o, "since", kWhat, &s.since));
  NERRA_RETURN_IF_ERROR(GetStrList(o, "identities", kWhat, &s.identities));
  NERRA_RETURN_IF_ERROR(GetBool(o, "ready", kWhat, &s.ready));
  NERRA_RETURN_IF_ERROR(GetBool(o, "pending", kWhat, &s.pending));
  *pats_present = false;
  // Walked by hand because the member names are data, not fixed fields. An empty object still
  // counts as present.
  auto it = o.find("pats");
  if (it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return FieldError(kWhat, "pats", "an object of booleans");
    for (const auto& m : it->value().get_object()) {
      // A null entry keeps its key with the value false.
      bool b = false;
      if (m.value().is_bool()) {
        b = m.value().get_bool();
      } else if (!m.value().is_null()) {
        return FieldError(kWhat, "pats", "an object of booleans");
      }
      s.pats[std::string(m.key().data(), m.key().size())] = b;
    }
    *pats_present = true;
  }
  return s;
}

// A zero byte inside a name would read as a separator and move the boundary between the parts of a
// key.
Status CheckName(std::string_view what, std::string_view name) {
  if (name.find('\0') != std::string_view::npos || !ValidUTF8(name)) {
    return Errorf("store: invalid {} {} — names must be valid UTF-8 without zero bytes", what,
                  Quote(name));
  }
  return OkStatus();
}

}  // namespace nerra::store::internal
