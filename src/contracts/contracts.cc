/*
 * Turns a JSON bundle of contract rules into a read-only table and judges payloads against it.
 * Load reads the file and passes the text to LoadText, which decodes it, recomputes its digest,
 * compares that with the bundle's own and the pinned one, and then compiles each contract's schema
 * into a Rule. The decoded structs point into the parsed document, which must outlive them. One
 * fault fails the whole load, so callers get a complete table or an error. Table::Admit then finds
 * the rule by contract name and applies its tombstone flag or its schema.
 */
#include "contracts/contracts.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace nerra::contracts {
namespace {

using jsonschema::Kind;
using jsonschema::Member;
using jsonschema::Value;

// 256 MiB (268435456 bytes), passed to ReadFile as the size limit.
constexpr uint64_t kMaxBundleBytes = 256ull << 20;

// Contracts whose class and payload rule the node keeps for itself, bundle or not.
constexpr std::array<std::string_view, 3> kBuiltinOnly = {"_StreamGap", "_EnrolledIdentity",
                                                          "_TimeSync"};

// The class words a bundle may use, matched exactly.
constexpr std::array<std::pair<std::string_view, uns::Class>, 9> kClassWords = {{
    {"data", uns::ClassData},
    {"entity", uns::ClassEntity},
    {"definition", uns::ClassDefinition},
    {"cmd", uns::ClassCmd},
    {"ack", uns::ClassAck},
    {"audit", uns::ClassAudit},
    {"alarm", uns::ClassAlarm},
    {"log", uns::ClassLog},
    {"annotation", uns::ClassAnnotation},
}};

// The keywords a bundle schema may use at its top and under "properties" and "items".
constexpr std::array<std::string_view, 12> kSubset = {
    "type",      "properties", "required", "enum",    "items",    "minLength",
    "maxLength", "pattern",    "minimum",  "maximum", "minItems", "additionalProperties"};

// Shared by bundles and payloads, so invalid UTF-8 is not a parse error in either.
jsonschema::ParseOptions BundleParseOptions() {
  jsonschema::ParseOptions o;
  o.allow_invalid_utf8 = true;
  return o;
}

std::string_view KindWord(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only by a kind outside the enumerators; it gives the function a result on that path
  // too.
  return "value";
}

Error WrongType(const Value& v, std::string_view field, std::string_view want) {
  return Errorf("cannot decode {} {} as {}", KindWord(v), field, want);
}

// A digest in a message: long ones cut to their first 12 characters and "…".
std::string Short(std::string_view digest) {
  if (digest.size() <= 12) return std::string(digest);
  return std::string(digest.substr(0, 12)) + "…";
}

// The strings are copies, but the two pointers lead into the Value given to DecodeBundle, so that
// document has to stay alive and unmoved while they are used.
struct BundleFile {
  std::string version;
  std::string digest;
  const Value* source = nullptr;     // nullptr when absent
  const Value* contracts = nullptr;  // an object, or nullptr when absent or null
};

// Decodes the five members the loader reads; the others are ignored.
Result<BundleFile> DecodeBundle(const Value& doc) {
  BundleFile f;
  // A null document decodes as an empty bundle; LoadText then refuses it for having no contracts.
  if (doc.is_null()) return f;
  if (!doc.is_object()) return WrongType(doc, "bundle", "an object");
  for (const Member& m : doc.members) {
    const Value& v = m.value;
    // `generated_at` is checked for its type and then dropped. It is not part of the digest, so
    // bundles that differ only in that time have the same digest.
    if (m.key == "bundle_version" || m.key == "digest" || m.key == "generated_at") {
      if (v.is_null()) continue;
      if (!v.is_string()) return WrongType(v, "member " + Quote(m.key), "a string");
      if (m.key == "bundle_version") f.version = v.str;
      if (m.key == "digest") f.digest = v.str;
    } else if (m.key == "source") {
      // A null is kept here, unlike for "contracts", because Digest separates a null source, which
      // it hashes, from an absent one, which is an error.
      f.source = &v;
    } else if (m.key == "contracts") {
      if (v.is_null()) continue;
      if (!v.is_object()) return WrongType(v, "member \"contracts\"", "an object");
      f.contracts = &v;
    }
  }
  return f;
}

// Hashes a text built in a fixed member order. Version "7", no contracts and a null source give
// {"bundle_version":"7","contracts":{},"source":null}. The declared digest is left out, as it
// cannot cover itself. Any change to the order, the separators or the canonical form changes the
// result and makes existing bundles fail their digest check.
Result<std::string> Digest(const BundleFile& f) {
  std::string text = "{\"bundle_version\":";
  jsonschema::AppendJSON(text, Value::String(f.version));
  text += ",\"contracts\":";
  if (f.contracts) {
    jsonschema::AppendCanonicalJSON(text, *f.contracts);
  } else {
    text += "{}";
  }
  if (f.source == nullptr) {
    return Wrap(Error::New("unexpected end of JSON input"), "source");
  }
  text += ",\"source\":";
  jsonschema::AppendCanonicalJSON(text, *f.source);
  text += '}';
  return Sha256Hex(text);
}

// Checks that a schema keeps to the keyword subset; `path` names its place for messages.
Status LintSubset(const Value* schema, const std::string& path) {
  // A null pointer means that the contract entry has no "schema" member, which is an error, while
  // a schema written as null passes below.
  if (schema == nullptr) {
    return Wrapf(Error::New("unexpected end of JSON input"), "contract {}: schema is not an object",
                 path);
  }
  if (schema->is_null()) return OkStatus();  // decodes as an empty object
  if (!schema->is_object()) {
    return Wrapf(WrongType(*schema, "schema", "an object"), "contract {}: schema is not an object",
                 path);
  }
  for (const Member& m : schema->members) {
    // Keywords are refused rather than skipped, so a bundle cannot carry a constraint that goes
    // unnoticed. For contract _X, a "format" under the items of property a is reported at
    // _X.a.items.
    if (std::find(kSubset.begin(), kSubset.end(), m.key) == kSubset.end()) {
      return Errorf("contract {}: schema keyword {} is outside the supported subset", path,
                    Quote(m.key));
    }
  }
  // A list of schemas under "items" fails in the recursive call, which accepts only an object or
  // null.
  if (const Value* items = schema->Find("items")) {
    NERRA_RETURN_IF_ERROR(LintSubset(items, path + ".items"));
  }
  if (const Value* props = schema->Find("properties")) {
    if (!props->is_null() && !props->is_object()) {
      return Wrapf(WrongType(*props, "properties", "an object"),
                   "contract {}: properties not an object", path);
    }
    // A null "properties" has passed the check above and has no members to visit.
    for (const Member& p : props->members) {
      NERRA_RETURN_IF_ERROR(LintSubset(&p.value, path + "." + p.key));
    }
  }
  return OkStatus();
}

// What one contract says about itself. The empty default of `cls` matches no class word, so an
// entry that is null or names no class is refused by LoadText. `schema` points into the bundle
// document.
struct Entry {
  std::string cls;
  bool tombstone = false;
  const Value* schema = nullptr;
};

Result<Entry> DecodeEntry(const Value& v) {
  Entry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return WrongType(v, "contract entry", "an object");
  for (const Member& m : v.members) {
    if (m.key == "class") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return WrongType(m.value, "member \"class\"", "a string");
      e.cls = m.value.str;
    } else if (m.key == "tombstone") {
      if (m.value.is_null()) continue;
      if (!m.value.is_bool()) return WrongType(m.value, "member \"tombstone\"", "a boolean");
      e.tombstone = m.value.boolean;
    } else if (m.key == "schema") {
      e.schema = &m.value;
    }
  }
  return e;
}

}  // namespace

// A configured path is returned without looking for the file, so a mistyped one fails in Load
// instead of quietly giving way to the default. The default is used only if its file exists; an
// empty result means that there is no bundle to load.
std::string PickBundlePath(std::string_view configured, std::string_view default_path) {
  if (!configured.empty()) return std::string(configured);
  if (!default_path.empty() && FileExists(std::string(default_path))) {
    return std::string(default_path);
  }
  return "";
}

// The error's wrapping tells the two failures apart: "payload is not valid JSON" for the text
// itself, "schema" for a well-formed value that breaks the rule.
Status Rule::Validate(std::string_view payload) const {
  Result<Value> v = jsonschema::Parse(payload, BundleParseOptions());
  if (!v.ok()) return Wrap(std::move(v).error(), "payload is not valid JSON");
  Status st = schema.Validate(*v);
  if (!st.ok()) return Wrap(std::move(st).error(), "schema");
  return OkStatus();
}

// The pointer leads into the table and is valid only as long as the table is kept alive.
const Rule* Table::Lookup(std::string_view contract) const {
  auto it = rules_.find(std::string(contract));
  return it == rules_.end() ? nullptr : &it->second;
}

BundleInfo Table::Info() const {
  return BundleInfo{version_, digest_, static_cast<int64_t>(rules_.size())};
}

Status Table::Admit(std::string_view contract, std::string_view payload) const {
  const Rule* r = Lookup(contract);
  if (r == nullptr) {
    return Errorf("unknown contract {} — validated namespace rejects unknown contracts",
                  Quote(contract));
  }
  // Decided before parsing, because an empty text is not valid JSON and Validate would refuse each
  // tombstone.
  if (payload.empty()) {
    if (r->Tombstone) return OkStatus();
    return Errorf("{}: empty payload (tombstone) is not admissible for this contract", contract);
  }
  return r->Validate(payload);
}

// Computes the digest without comparing it with the declared one, so it also answers for a bundle
// whose "digest" is missing or out of date. A missing "source" is still an error.
Result<std::string> ComputeDigest(std::string_view bundle_json) {
  NERRA_ASSIGN_OR_RETURN(Value doc, jsonschema::Parse(bundle_json, BundleParseOptions()));
  NERRA_ASSIGN_OR_RETURN(BundleFile f, DecodeBundle(doc));
  return Digest(f);
}

Result<std::shared_ptr<const Table>> Load(std::string_view path, std::string_view pinned) {
  Result<std::string> text = ReadFile(std::string(path), kMaxBundleBytes);
  if (!text.ok())
    return Wrap(std::move(text).error(), "contracts bundle: configured but unreadable");
  return LoadText(*text, path, pinned);
}

// `path` serves only the messages here; the file is not opened again. Both digest checks come
// before any contract is looked at, so an altered bundle is reported as such and not as a schema
// fault.
Result<std::shared_ptr<const Table>> LoadText(std::string_view text, std::string_view path,
                                              std::string_view pinned) {
  Result<Value> doc = jsonschema::Parse(text, BundleParseOptions());
  if (!doc.ok()) return Wrapf(std::move(doc).error(), "contracts bundle {}: not valid JSON", path);
  Result<BundleFile> file = DecodeBundle(*doc);
  if (!file.ok()) {
    return Wrapf(std::move(file).error(), "contracts bundle {}: not valid JSON", path);
  }
  const BundleFile& f = *file;
  if (f.contracts == nullptr || f.contracts->members.empty()) {
    return Errorf("contracts bundle {}: no contracts — an empty bundle can only reject", path);
  }

  Result<std::string> digest = Digest(f);
  if (!digest.ok()) return Wrapf(std::move(digest).error(), "contracts bundle {}", path);
  // A bundle that declares no digest skips this comparison; the pin below still applies to it.
  if (!f.digest.empty() && f.digest != *digest) {
    return Errorf(
        "contracts bundle {}: internal digest {} does not match content {} — artifact edited "
        "after generation",
        path, Short(f.digest), Short(*digest));
  }
  // The pin is compared with the computed digest, not the declared one, so it binds the content
  // itself. The comparison is character for character, and an empty pin accepts any content.
  if (!pinned.empty() && pinned != *digest) {
    return Errorf("contracts bundle {}: digest {} does not match the pinned sha256 {}", path,
                  Short(*digest), Short(pinned));
  }

  auto table = std::make_shared<Table>();
  table->version_ = f.version;
  table->digest_ = *digest;
  // Names in byte order, so that the first fault reported is the same on every start.
  std::vector<const Member*> entries;
  // Sorts pointers, so the parsed members stay where they are and the schema pointers taken below
  // remain valid.
  for (const Member& m : f.contracts->members) entries.push_back(&m);
  std::sort(entries.begin(), entries.end(),
            [](const Member* a, const Member* b) { return a->key < b->key; });
  for (const Member* m : entries) {
    const std::string& name = m->key;
    if (std::find(kBuiltinOnly.begin(), kBuiltinOnly.end(), name) != kBuiltinOnly.end()) {
      return Errorf(
          "contracts bundle {}: {} is builtin-only; nerrad itself produces and validates it", path,
          name);
    }
    Result<Entry> entry = DecodeEntry(m->value);
    if (!entry.ok()) {
      return Wrapf(std::move(entry).error(), "contracts bundle {}: contract {} unparseable", path,
                   name);
    }
    auto word = std::find_if(kClassWords.begin(), kClassWords.end(),
                             [&](const auto& w) { return w.first == entry->cls; });
    if (word == kClassWords.end()) {
      return Errorf(
          "contracts bundle {}: contract {} has unknown class {} "
          "(want data|entity|definition|cmd|ack|audit|alarm|log|annotation)",
          path, name, Quote(entry->cls));
    }
    // Runs before the compiler so that an unsupported keyword is reported with its place in the
    // schema.
    Status lint = LintSubset(entry->schema, name);
    if (!lint.ok()) return Wrapf(std::move(lint).error(), "contracts bundle {}", path);

    jsonschema::Compiler compiler;
    const std::string uri = "bundle:///" + name + ".json";
    Status added = compiler.AddResource(uri, entry->schema ? *entry->schema : Value());
    // A failed registration is carried over as the schema's error, so both steps share the one
    // report below.
    Result<jsonschema::Schema> schema =
        added.ok() ? compiler.Compile(uri) : Result<jsonschema::Schema>(added.error());
    if (!schema.ok()) {
      return Wrapf(std::move(schema).error(),
                   "contracts bundle {}: contract {} schema does not compile", path, name);
    }
    Rule rule;
    rule.Class = word->second;
    rule.Tombstone = entry->tombstone;
    rule.schema = std::move(*schema);
    table->rules_.emplace(name, std::move(rule));
  }
  // The writable pointer is given up here, and callers receive the finished table as const.
  return std::shared_ptr<const Table>(std::move(table));
}

}  // namespace nerra::contracts
