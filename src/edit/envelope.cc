/*
 * Turns the JSON text of an edit command into typed values and checks the parts that identify it.
 * Decoding has two stages: DecodeEnvelope reads the outer members and keeps the intent as raw
 * text, and DecodeIntent opens that text later, once EditExec has found no earlier outcome for the
 * operation. Both read through Members, which looks values up by name, so unknown members are
 * passed over without an error. The remaining functions handle the operation id, the payload
 * digest and the expected versions. No state is kept between calls; failures come back as a Status
 * or Result for the caller to word.
 */
#include "edit/envelope.h"

#include <boost/json/value.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "json/json.h"

namespace nerra::edit {
namespace {

namespace bj = boost::json;

Error WrongType(std::string_view value_kind, std::string_view field, std::string_view type) {
  return json::CannotUnmarshal(value_kind, json::FieldOfType(field, type));
}

// The typed members of one decoded object, read by name.
class Members {
 public:
  Members(const json::RawObject& obj, std::string_view prefix) : obj_(obj), prefix_(prefix) {}

  const std::string* Raw(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &it->second;
  }
  // The full name used in error texts: prefix "intent.entity." and key "kind" give
  // intent.entity.kind.
  std::string Field(std::string_view key) const { return prefix_ + std::string(key); }

  // An absent member leaves out as it was, so the default of the struct stands. Null is not
  // singled out here as it is in the readers below; StringValue decides on it.
  Status Text(std::string_view key, std::string& out) const {
    const std::string* raw = Raw(key);
    if (raw == nullptr) return OkStatus();
    auto s = json::StringValue(*raw);
    if (!s.ok()) return WrongType(json::KindName(*raw), Field(key), "string");
    out = std::move(*s);
    return OkStatus();
  }
  Status Bool(std::string_view key, bool& out) const {
    const std::string* raw = Raw(key);
    if (raw == nullptr || *raw == "null") return OkStatus();
    if (*raw != "true" && *raw != "false")
      return WrongType(json::KindName(*raw), Field(key), "bool");
    out = *raw == "true";
    return OkStatus();
  }
  // The kind is tested first so that a wrong type and an unreadable number get different errors,
  // and because to_number throws on a value that is not a number.
  Status Number(std::string_view key, std::optional<double>& out) const {
    const std::string* raw = Raw(key);
    if (raw == nullptr || *raw == "null") return OkStatus();
    if (json::KindName(*raw) != "number")
      return WrongType(json::KindName(*raw), Field(key), "float64");
    auto v = json::Parse(*raw);
    if (!v.ok())
      return json::CannotUnmarshal("number " + *raw, json::FieldOfType(Field(key), "float64"));
    out = v->to_number<double>();
    return OkStatus();
  }
  Status Object(std::string_view key, json::RawObject& out) const {
    const std::string* raw = Raw(key);
    if (raw == nullptr || *raw == "null") return OkStatus();
    if (json::KindName(*raw) != "object")
      return WrongType(json::KindName(*raw), Field(key), "object");
    NERRA_ASSIGN_OR_RETURN(out, json::DecodeRawObject(*raw));
    return OkStatus();
  }
  // Appends to out and stops at the first element that is not a string. The error names the
  // member, not the index of the element.
  Status Strings(std::string_view key, std::vector<std::string>& out) const {
    NERRA_ASSIGN_OR_RETURN(auto arr, Array(key));
    if (!arr.has_value()) return OkStatus();
    for (const std::string& el : *arr) {
      auto s = json::StringValue(el);
      if (!s.ok()) return WrongType(json::KindName(el), Field(key), "string");
      out.push_back(std::move(*s));
    }
    return OkStatus();
  }
  // The raw elements of an array member; nullopt when absent or null.
  Result<std::optional<std::vector<std::string>>> Array(std::string_view key) const {
    const std::string* raw = Raw(key);
    if (raw == nullptr || *raw == "null") return std::optional<std::vector<std::string>>();
    if (json::KindName(*raw) != "array")
      return WrongType(json::KindName(*raw), Field(key), "array");
    // Elements through a one-member object per element: wrap, split, unwrap.
    std::vector<std::string> out;
    // DecodeRawObject takes an object, so the array is wrapped as the member "a". Decoding it
    // again also yields the compact text that the splitter below relies on.
    std::string doc = "{\"a\":" + *raw + "}";
    NERRA_ASSIGN_OR_RETURN(auto wrapped, json::DecodeRawObject(doc));
    const std::string& text = wrapped.at("a");
    // `text` is compact: split it at top-level commas.
    int depth = 0;
    bool in_string = false;
    size_t start = 1;
    // Walks the text between the outer brackets and cuts at commas outside strings and nested
    // values: ["a,b",{"c":[1,2]},3] gives the three elements "a,b", {"c":[1,2]} and 3.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (c == ',' && depth == 0) {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    // No comma follows the last element, so it is added here. The size test keeps [] (two
    // characters) from giving one empty element; [7] has three and gives 7.
    if (text.size() > 2) out.push_back(text.substr(start, text.size() - 1 - start));
    return std::optional<std::vector<std::string>>(std::move(out));
  }

 private:
  // Held by reference, so the decoded object must outlive its reader.
  const json::RawObject& obj_;
  std::string prefix_;
};

// A missing or null entity leaves kind and id as they were without an error; it is for the
// composers to refuse an empty kind.
Status DecodeEntity(const Members& m, EntityKey& out) {
  json::RawObject obj;
  NERRA_RETURN_IF_ERROR(m.Object("entity", obj));
  Members e(obj, "intent.entity.");
  NERRA_RETURN_IF_ERROR(e.Text("kind", out.kind));
  return e.Text("id", out.id);
}

Result<ExternalRefEntry> DecodeExternalRef(std::string_view raw) {
  ExternalRefEntry r;
  // A null element becomes an entry with default fields and keeps its place in the list.
  if (raw == "null") return r;
  if (json::KindName(raw) != "object") {
    return WrongType(json::KindName(raw), "intent.external_references", "object");
  }
  NERRA_ASSIGN_OR_RETURN(json::RawObject obj, json::DecodeRawObject(raw));
  Members m(obj, "intent.external_references.");
  struct Field {
    std::string_view key;
    std::string ExternalRefEntry::*member;
  };
  // Pairs each JSON name with the struct member it fills; a new text field needs a row here to be
  // read. Errors carry the field name but not the position in the list.
  static constexpr Field kFields[] = {
      {"client_id", &ExternalRefEntry::client_id},
      {"id", &ExternalRefEntry::id},
      {"version", &ExternalRefEntry::version},
      {"source_entity", &ExternalRefEntry::source_entity},
      {"source_object_id", &ExternalRefEntry::source_object_id},
      {"relationship_type", &ExternalRefEntry::relationship_type},
      {"external_system_id", &ExternalRefEntry::external_system_id},
      {"external_table", &ExternalRefEntry::external_table},
      {"external_column", &ExternalRefEntry::external_column},
      {"external_row_id", &ExternalRefEntry::external_row_id},
      {"description", &ExternalRefEntry::description},
  };
  for (const Field& f : kFields) NERRA_RETURN_IF_ERROR(m.Text(f.key, r.*f.member));
  return r;
}

Result<BindingOp> DecodeBindingOp(std::string_view raw) {
  BindingOp op;
  if (raw == "null") return op;
  if (json::KindName(raw) != "object")
    return WrongType(json::KindName(raw), "intent.operations", "object");
  NERRA_ASSIGN_OR_RETURN(json::RawObject obj, json::DecodeRawObject(raw));
  Members m(obj, "intent.operations.");
  struct Field {
    std::string_view key;
    std::string BindingOp::*member;
  };
  static constexpr Field kFields[] = {
      {"id", &BindingOp::id},
      {"kind", &BindingOp::kind},
      {"tag_id", &BindingOp::tag_id},
      {"signal_id", &BindingOp::signal_id},
      {"parent_id", &BindingOp::parent_id},
      {"name", &BindingOp::name},
  };
  for (const Field& f : kFields) NERRA_RETURN_IF_ERROR(m.Text(f.key, op.*f.member));
  return op;
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view payload) {
  // Verbatim values are asked for because the intent is handed on as raw text and decoded in a
  // second step.
  NERRA_ASSIGN_OR_RETURN(json::RawObject obj, json::DecodeRawObject(payload, /*verbatim=*/true));
  Members m(obj, "");
  Envelope env;
  NERRA_RETURN_IF_ERROR(m.Text("operation_id", env.operation_id));
  NERRA_RETURN_IF_ERROR(m.Text("correlation_id", env.correlation_id));
  if (const std::string* raw = m.Raw("expires_at"); raw != nullptr && *raw != "null") {
    auto v = json::Parse(*raw);
    // Boost.JSON holds 10 as int64, 10.5 as a double and a number above INT64_MAX as uint64, so
    // the last two are refused.
    if (!v.ok() || !v->is_int64()) return WrongType(json::KindName(*raw), "expires_at", "int64");
    env.expires_at = v->get_int64();
  }
  // Absent and null leave the optional empty, which Execute refuses. An empty object sets it to an
  // empty map, which passes there and leaves it to the composer to ask for the versions it needs.
  if (const std::string* raw = m.Raw("expected_versions"); raw != nullptr && *raw != "null") {
    if (json::KindName(*raw) != "object") {
      return WrongType(json::KindName(*raw), "expected_versions", "map[string]json.RawMessage");
    }
    NERRA_ASSIGN_OR_RETURN(env.expected_versions, json::DecodeRawObject(*raw));
  }
  if (const std::string* raw = m.Raw("intent")) env.intent = *raw;
  return env;
}

Result<Intent> DecodeIntent(std::string_view raw) {
  if (json::KindName(raw) != "object" && raw != "null") {
    return json::CannotUnmarshal(json::KindName(raw), "a value of type editIntent");
  }
  NERRA_ASSIGN_OR_RETURN(json::RawObject obj, json::DecodeRawObject(raw, /*verbatim=*/true));
  Members m(obj, "intent.");
  Intent in;
  struct Field {
    std::string_view key;
    std::string Intent::*member;
  };
  static constexpr Field kTexts[] = {
      {"type", &Intent::type},
      {"parent_id", &Intent::parent_id},
      {"target_parent_id", &Intent::target_parent_id},
      {"segment", &Intent::segment},
      {"connector_id", &Intent::connector_id},
      {"action", &Intent::action},
      {"mount_system_element_id", &Intent::mount_system_element_id},
      {"annotation_id", &Intent::annotation_id},
      {"annotation_type_id", &Intent::annotation_type_id},
      {"source", &Intent::source},
      {"path", &Intent::path},
      {"from_path", &Intent::from_path},
  };
  for (const Field& f : kTexts) NERRA_RETURN_IF_ERROR(m.Text(f.key, in.*f.member));
  NERRA_RETURN_IF_ERROR(DecodeEntity(m, in.entity));
  NERRA_RETURN_IF_ERROR(m.Object("attributes", in.attributes));
  NERRA_ASSIGN_OR_RETURN(auto refs, m.Array("external_references"));
  // Keeps an absent list apart from an empty one: absent leaves the optional unset, while [] sets
  // it to an empty vector. For operations below, both end as an empty vector.
  if (refs.has_value()) {
    in.external_references.emplace();
    for (const std::string& el : *refs) {
      NERRA_ASSIGN_OR_RETURN(auto r, DecodeExternalRef(el));
      in.external_references->push_back(std::move(r));
    }
  }
  NERRA_RETURN_IF_ERROR(m.Bool("cascade", in.cascade));
  NERRA_ASSIGN_OR_RETURN(auto ops, m.Array("operations"));
  if (ops.has_value()) {
    for (const std::string& el : *ops) {
      NERRA_ASSIGN_OR_RETURN(auto op, DecodeBindingOp(el));
      in.operations.push_back(std::move(op));
    }
  }
  NERRA_RETURN_IF_ERROR(m.Strings("models", in.models));
  json::RawObject creates;
  NERRA_RETURN_IF_ERROR(m.Object("creates", creates));
  for (const auto& [k, v] : creates) {
    auto s = json::StringValue(v);
    if (!s.ok()) return WrongType(json::KindName(v), "intent.creates", "string");
    in.creates.emplace(k, std::move(*s));
  }
  NERRA_RETURN_IF_ERROR(m.Number("time_start", in.time_start));
  NERRA_RETURN_IF_ERROR(m.Number("time_end", in.time_end));
  NERRA_RETURN_IF_ERROR(m.Strings("signal_ids", in.signal_ids));
  // These three stay raw JSON for later steps. An absent member gives empty text, whereas an
  // explicit null gives the four letters null, so a test for empty does not catch it.
  if (const std::string* v = m.Raw("value")) in.value = *v;
  if (const std::string* v = m.Raw("resource")) in.resource = *v;
  if (const std::string* v = m.Raw("snapshot")) in.snapshot = *v;
  return in;
}

// The id becomes part of the receipt topic, so the path separator and the topic wildcards + and #
// are refused. The length is counted in bytes, so a letter of two bytes counts twice. An empty id
// passes here; Execute refuses it beforehand.
Status ValidateOperationID(std::string_view id) {
  if (id.size() > 128) return Error::New("operation_id is longer than 128 characters");
  if (id.find_first_of("/+#") != std::string_view::npos) {
    return Error::New("operation_id must be one canonical path segment");
  }
  // Bytes below 0x20 and 0x7F are control characters whatever surrounds them; an invalid byte
  // reads as U+FFFD, which passes.
  for (char c : id) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; without the
    // cast, letters outside ASCII would be refused as control characters.
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return Error::New("operation_id contains a control character");
  }
  return OkStatus();
}

Result<Digest> CanonicalDigest(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(std::string canonical, json::Canonical(payload));
  return Sha256Sum(canonical);
}

// Reads two digits for each of the 32 bytes, high half first: "a7" gives 10 and 7, and 10 << 4 | 7
// is 167. DigestHex is the reverse.
Result<Digest> ParseHexDigest(std::string_view text) {
  if (text.size() != 64) return Error::New("receipt digest has invalid length");
  Digest d{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("receipt digest is not hexadecimal");
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

std::string DigestHex(const Digest& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Takes each version as a number or as a string, so 12 and "12" both give 12. Signs, fractions and
// exponents fail the digit test, and the first bad entry refuses the whole map.
Result<Versions> ParseExpectedVersions(const json::RawObject& expected) {
  Versions out;
  for (const auto& [key, raw] : expected) {
    if (key.empty()) return Error::New("keys must be non-empty");
    std::string text = raw;
    if (json::KindName(raw) == "string") {
      auto s = json::StringValue(raw);
      if (s.ok()) text = std::move(*s);
    }
    bool ok = !text.empty();
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, since an unsigned overflow would wrap silently. With v at
      // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the limit
      // to 1844674407370955160 and is refused.
      if (v > (UINT64_MAX - digit) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + digit;
    }
    // Zero is refused as well: elsewhere offset 0 stands for a record that does not exist.
    if (!ok || v == 0) return Errorf("{} must be a positive decimal stream offset", key);
    out.emplace(key, v);
  }
  return out;
}

}  // namespace nerra::edit
