// JSON answers: the writer every route answers through, objects built as maps, and stored
// payloads inserted into answers.
#include <algorithm>

#include "httpapi/internal.h"

namespace nerra::httpapi {

namespace {

// A valid JSON text without white space between its tokens and with "<", ">", "&", U+2028 and
// U+2029 inside strings escaped, as an HTML-safe encoder writes an embedded raw value.
std::string CompactHTMLSafe(std::string_view text) {
  // The text must already be valid JSON, which WritePayload checks before it calls; the loop only
  // tracks whether it is inside a string. The reserve is a first guess, as escapes can make the
  // output longer.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      // The backslash and the character after it are copied as a pair, so an escaped quote does
      // not end the string.
      case '\\':
        out.push_back(c);
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      // The escape stands for the same character, so a parser reads the same value as before.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8. Other characters that
      // start with E2 are copied unchanged, byte by byte.
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

JsonMap& JsonMap::Str(std::string key, std::string_view value) {
  return Raw(std::move(key), json::Quoted(value));
}
JsonMap& JsonMap::Int(std::string key, int64_t value) {
  return Raw(std::move(key), std::to_string(value));
}
JsonMap& JsonMap::Uint(std::string key, uint64_t value) {
  return Raw(std::move(key), std::to_string(value));
}
JsonMap& JsonMap::Bool(std::string key, bool value) {
  return Raw(std::move(key), value ? "true" : "false");
}
// The value goes into the answer as it stands, so it must be complete JSON already; Str does the
// quoting for text. Setting a key twice keeps one member with the later value.
JsonMap& JsonMap::Raw(std::string key, std::string json) {
  auto it =
      std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  if (it != members_.end()) {
    it->second = std::move(json);
  } else {
    members_.emplace_back(std::move(key), std::move(json));
  }
  return *this;
}

// Members are written in byte order of their keys, whatever order they were added in. Sorting
// pointers leaves the map itself unchanged and copies no strings.
std::string JsonMap::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  for (const auto& m : members_) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto* m : sorted) w.Key(m->first).Raw(m->second);
  w.EndObject();
  return out;
}

std::string ErrorJSON(std::string_view message) { return JsonMap().Str("error", message).Encode(); }

// An empty payload becomes null, and valid JSON is embedded as a value, so {"v": 1} appears as
// {"v":1} and not as a string. Other bytes go out in base64 with a payload_encoding member, by
// which a reader tells them from a JSON string.
void WritePayload(json::Writer& w, std::string_view payload) {
  w.Key("payload");
  if (payload.empty()) {
    w.Null();
  } else if (ValidJSON(payload)) {
    w.Raw(CompactHTMLSafe(payload));
  } else {
    w.Bytes(payload);
    w.Member("payload_encoding", "base64");
  }
}

// A full store and one that cannot be written get statuses of their own; other errors keep the
// status the route chose.
int Api::Context::WriteFailureStatus(const Error& err, int otherwise) {
  if (Is(err, store::ErrNoSpace)) return 507;
  if (Is(err, store::ErrNotWritable)) return 503;
  return otherwise;
}

// A failed encoding overrides the status asked for. The error body is then set directly, without a
// second pass through Reply.
void Api::Context::Reply(net::Response& res, int status, Result<std::string> json) {
  res.headers.Set("Content-Type", "application/json");
  if (!json.ok()) {
    log.Error("response failed to encode as JSON — refusing to send a 200 with no body",
              {{"err", json.error()}});
    res.status = 500;
    res.body = ErrorJSON("response encoding failed") + "\n";
    return;
  }
  res.status = status;
  res.body = std::move(*json);
  res.body.push_back('\n');
}

void Api::Context::ReplyError(net::Response& res, int status, std::string_view message) {
  Reply(res, status, ErrorJSON(message));
}

Timestamp Api::Context::Now() const {
  return TimestampFromUnixNanos(UnixNanos(d.time->SystemNow()));  // set, as Api::New checked
}

}  // namespace nerra::httpapi
