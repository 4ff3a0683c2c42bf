// Request bodies and queries: a capped body reader, the first JSON value of a body, typed
// members of a JSON object, and the numbers and pages of query strings.
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>

#include "httpapi/internal.h"
#include "json/raw.h"

namespace nerra::httpapi {

namespace {

// Reads a request body through a byte cap, cuts the first JSON value out of it as source text, and
// decodes single members on demand. ReadFirstValue feeds the chunks of a BodyReader to one
// incremental Scanner, which only finds where the value ends. ObjectReader keeps views into the
// text it is given, so that text must stay alive while members are read. OnlySpaceFollows goes on
// with the same BodyReader, so it must run after ReadFirstValue and get its leftover bytes.
// ValidJSON scans text already in memory, and query numbers go through Atoi.
constexpr size_t kMaxDepth = 10000;

// SAX events of a parse that only checks and delimits JSON text.
class NullHandler {
 public:
  // The size limits are lifted, so a long string or a large array does not fail here for its
  // length alone.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  // The callbacks all answer true, since false would stop the parse; the values handed over are
  // dropped.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(int64_t, sv, ec_t&) { return true; }
  bool on_uint64(uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

using Scanner = boost::json::basic_parser<NullHandler>;

boost::json::parse_options ScanOptions() {
  boost::json::parse_options opt;
  // Deeper nesting ends the scan with an error. The other options keep their defaults, which
  // accept neither comments nor trailing commas.
  opt.max_depth = kMaxDepth;
  return opt;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error SyntaxError(uint64_t at, const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) return Error::New("unexpected EOF");
  return Errorf("invalid JSON at offset {}: {}", at, ec.message());
}

Error TypeError(std::string_view raw, std::string_view key, std::string_view type) {
  return json::CannotUnmarshal(json::KindName(raw), json::FieldOfType(Quote(key), type));
}

}  // namespace

BodyReader::BodyReader(net::Request& req, uint64_t cap) : req_(req), cap_(cap) {
  // This reader keeps the cap; the server's own is lifted so that a declared length over the
  // cap does not fail the first read before the caller has seen what it wants.
  req_.SetBodyLimit(std::numeric_limits<uint64_t>::max());
}

Result<size_t> BodyReader::Read(char* buf, size_t n) {
  // Errors of the request itself stick too: they are answered again without another read.
  if (failed_) return *failed_;
  // Ask for at most one byte beyond the cap: that byte alone tells an overflowing body.
  const uint64_t room = cap_ - std::min(read_, cap_) + 1;
  // With a cap of 10 and 8 bytes read, room is 3, so the total can reach 11 but no more. At
  // exactly 10 the room is 1: reading 0 bytes then means the body's end, reading 1 means overflow.
  n = static_cast<size_t>(std::min<uint64_t>(n, room));
  Result<size_t> got = req_.ReadBody(buf, n);
  if (!got.ok()) {
    failed_ = got.error();
    return got;
  }
  read_ += *got;
  if (read_ > cap_) {
    failed_ = Error(net::ErrBodyTooLarge);
    return *failed_;
  }
  return got;
}

Result<std::string> ReadFirstValue(BodyReader& body, std::string* rest) {
  Scanner scan(ScanOptions());
  std::string value;
  uint64_t offset = 0;  // body bytes before `chunk`
  bool started = false;
  char chunk[16384];
  for (;;) {
    Result<size_t> n = body.Read(chunk, sizeof chunk);
    if (!n.ok()) return std::move(n).error();
    boost::system::error_code ec;
    if (*n == 0) {
      if (!started) return Error::New("EOF");
      // A top-level number such as 12 has no closing byte, so the scanner holds it open until told
      // that no more input comes. For a value cut short the same call reports an error.
      scan.write_some(false, "", 0, ec);
      if (ec || !scan.done()) return Error::New("unexpected EOF");
      return value;
    }
    std::string_view data(chunk, *n);
    size_t skip = 0;
    if (!started) {
      while (skip < data.size() && IsSpace(data[skip])) ++skip;
      if (skip == data.size()) {
        offset += data.size();
        continue;
      }
      started = true;
    }
    data.remove_prefix(skip);
    const size_t used = scan.write_some(true, data.data(), data.size(), ec);
    // Three spaces in an earlier chunk, two at the start of this one and four bytes consumed
    // before the error give offset 3 + 2 + 4 = 9, counted from the start of the body.
    if (ec) return SyntaxError(offset + skip + used, ec);
    value.append(data.substr(0, used));
    if (scan.done()) {
      // These bytes have left the reader and cannot be read again. When the end of the body
      // completes the value, rest stays as the caller passed it.
      if (rest != nullptr) rest->assign(data.substr(used));
      return value;
    }
    offset += *n;
  }
}

bool OnlySpaceFollows(BodyReader& body, std::string_view rest) {
  for (char c : rest) {
    if (!IsSpace(c)) return false;
  }
  char chunk[4096];
  for (;;) {
    Result<size_t> n = body.Read(chunk, sizeof chunk);
    // A failed read counts as no, so trailing space that passes the cap gives false as well.
    if (!n.ok()) return false;
    if (*n == 0) return true;
    for (size_t i = 0; i < *n; ++i) {
      if (!IsSpace(chunk[i])) return false;
    }
  }
}

bool ValidJSON(std::string_view text) {
  Scanner scan(ScanOptions());
  boost::system::error_code ec;
  // The scan stops after the first value instead of failing on what follows, so the tail needs its
  // own check: "1 2" scans as 1 and is refused at the 2. Empty text is incomplete and fails here.
  const size_t used = scan.write_some(false, text.data(), text.size(), ec);
  if (ec || !scan.done()) return false;
  for (char c : text.substr(used)) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

Result<ObjectReader> ObjectReader::Of(std::string_view raw) {
  auto members = json::RawMembers(raw);
  if (!members) {
    return json::CannotUnmarshal(json::KindName(raw), "an object");
  }
  ObjectReader r;
  // Keys are moved in, values stay views into raw. Duplicates are kept, in the order RawMembers
  // gives them.
  for (json::RawMember& m : *members) r.members_.emplace_back(std::move(m.key), m.value);
  return r;
}

std::optional<std::string_view> ObjectReader::RawValue(std::string_view key) const {
  // The backward search picks the later duplicate: {"a":1,"a":2} gives 2, and {"a":1,"a":null}
  // gives null, which the typed readers treat as absent.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

Status ObjectReader::String(std::string_view key, std::string* out) const {
  auto raw = RawValue(key);
  // Returning here leaves *out untouched, so the caller's initial value serves as the default; the
  // other typed readers do the same.
  if (!raw || *raw == "null") return OkStatus();
  auto s = json::RawString(*raw);
  if (!s) return TypeError(*raw, key, "string");
  *out = std::move(*s);
  return OkStatus();
}

Status ObjectReader::Bool(std::string_view key, bool* out) const {
  auto raw = RawValue(key);
  if (!raw || *raw == "null") return OkStatus();
  if (*raw != "true" && *raw != "false") return TypeError(*raw, key, "bool");
  *out = *raw == "true";
  return OkStatus();
}

Status ObjectReader::Uint(std::string_view key, uint64_t* out) const {
  auto raw = RawValue(key);
  if (!raw || *raw == "null") return OkStatus();
  uint64_t v = 0;
  auto [end, err] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // Parsing must use up the whole text: 1.5 stops at the point, -1 fails because an unsigned
  // target takes no sign, and 18446744073709551616 is out of range. Such numbers are quoted in the
  // message, while other values are named by their kind.
  if (json::KindOf(*raw) != json::RawKind::kNumber || err != std::errc() ||
      end != raw->data() + raw->size()) {
    if (json::KindOf(*raw) == json::RawKind::kNumber) {
      return json::CannotUnmarshal("number " + std::string(*raw),
                                   json::FieldOfType(Quote(key), "uint64"));
    }
    return TypeError(*raw, key, "uint64");
  }
  *out = v;
  return OkStatus();
}

Status ObjectReader::StringList(std::string_view key, std::vector<std::string>* out) const {
  auto raw = RawValue(key);
  if (!raw || *raw == "null") return OkStatus();
  auto elems = json::RawElements(*raw);
  if (!elems) return TypeError(*raw, key, "[]string");
  // Built aside, so a wrong element leaves *out unchanged.
  std::vector<std::string> list;
  for (std::string_view e : *elems) {
    if (e == "null") {
      // A null element becomes an empty string, so ["a",null] still gives two entries.
      list.emplace_back();
      continue;
    }
    auto s = json::RawString(e);
    if (!s) return TypeError(e, key, "string");
    list.push_back(std::move(*s));
  }
  *out = std::move(list);
  return OkStatus();
}

std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An unsigned target takes no sign, so a second one, as in "+-5", fails here, as does trailing
  // text in "5x".
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further: 2^63 is accepted after a minus and refused without one.
  // The negation below is done unsigned, because 2^63 does not fit in int64 before its sign is
  // applied.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<PageRequest> ParsePageRequest(const net::Request& req) {
  PageRequest page;
  const std::string max = req.Query("max");
  if (!max.empty()) {
    auto n = Atoi(max);
    // Text that is no number is refused like 0 or 10001.
    if (!n || *n < 1 || *n > 10000) return std::nullopt;
    page.max = *n;
  }
  page.after = req.Query("after");
  return page;
}

}  // namespace nerra::httpapi
