/*
 * Turns JSON Schema documents into a graph of linked nodes and checks JSON values against it.
 * Adding a document walks it and files its resources, anchors and schema positions by value
 * address. Compiling a URI looks up the value, builds nodes for what it reaches, then compiles
 * dynamic anchors and refuses reference loops. Evaluation recurses through the nodes with the
 * instance, keeping stacks for the resource scope, the active calls and the instance path. The
 * State shared by a compiler and its schemas owns documents and nodes; a document must be added
 * before a compile that refers to it.
 */
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/metaschemas.h"
#include "jsonschema/uri.h"

namespace nerra::jsonschema {
namespace internal {

// Vocabularies whose keywords a resource's dialect turns on (the core is always on).
enum Vocab : uint8_t {
  kApplicator = 1,
  kUnevaluated = 2,
  kValidation = 4,
  // The three bits above together, 1 | 2 | 4. EnsureDialect settles on this for a resource with no
  // "$schema", with the 2020-12 one, or with a meta-schema that has no "$vocabulary".
  kAllVocabs = 7,
};

// One "$id" scope of a document: relative references resolve against its uri, and an anchor name
// may stand for one schema in it. Walk creates the entry; the node map, the flags and the
// vocabulary are filled in once Compile reaches one of its schemas.
struct Resource {
  std::string uri;  // absolute, without fragment
  const Value* root = nullptr;
  std::unordered_map<std::string, const Value*> anchors;
  std::unordered_map<std::string, const Value*> dynamic_anchors;
  std::unordered_map<std::string, const Node*> dynamic_nodes;  // compiled dynamic anchors
  bool touched = false;                                        // some schema of it compiled
  // Set before the anchors are compiled, so that CompileDynamicAnchors takes a resource up once.
  bool dynamic_done = false;
  std::optional<uint8_t> vocab;
};

// Where a schema value stands: its resource and its location for messages.
struct Info {
  Resource* resource = nullptr;
  std::string location;  // document URI "#" JSON pointer
};

// The compiled form of one schema. An absent keyword leaves its field null, empty or at its
// default, which evaluation takes as nothing to check. The raw pointers to nodes and values own
// nothing: State holds both, so a Node must not be used after it is gone.
struct Node {
  bool is_bool = false;
  bool bool_value = true;
  std::string location;
  const Resource* resource = nullptr;

  const Node* ref = nullptr;
  const Node* dyn_target = nullptr;  // $dynamicRef: the statically resolved schema
  // Empty means that the reference behaves like a plain "$ref" to dyn_target.
  std::string dyn_anchor;            // set when the reference may resolve dynamically

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  uint64_t min_contains = 1;
  std::optional<uint64_t> max_contains;
  std::vector<std::pair<std::string, const Node*>> properties;  // sorted by key
  std::vector<std::pair<std::unique_ptr<RE2>, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;

  uint8_t types = 0;  // bit set of TypeBit; 0 when "type" is absent
  const Value* const_ = nullptr;
  const Value* enum_ = nullptr;
  const Value* multiple_of = nullptr;
  const Value* maximum = nullptr;
  const Value* exclusive_maximum = nullptr;
  const Value* minimum = nullptr;
  const Value* exclusive_minimum = nullptr;
  // Unset is different from 0: a max_items of 0 admits just the empty array, while an unset one
  // sets no limit.
  std::optional<uint64_t> max_length, min_length, max_items, min_items, max_properties,
      min_properties;
  std::unique_ptr<RE2> pattern;
  bool unique_items = false;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
};

// What a compiler has loaded and built, shared with the schemas it returns. The maps use the
// addresses of values as keys, so a document must stay in place as long as the State lives.
// Resources and nodes sit behind unique_ptr, which keeps their addresses fixed while the vectors
// grow.
struct State {
  std::vector<std::shared_ptr<const Value>> docs;
  std::vector<std::unique_ptr<Resource>> resource_store;
  // One resource can have two keys here: the URI it was added under and the one its "$id" gives.
  std::unordered_map<std::string, Resource*> resources;
  std::unordered_map<const Value*, Info> info;
  std::unordered_map<const Value*, Node*> compiled;
  std::vector<std::unique_ptr<Node>> nodes;
};

}  // namespace internal

namespace {

using internal::Info;
using internal::Node;
using internal::Resource;
using internal::State;

// One bit per JSON type name, so that a "type" list becomes a single mask: ["string", "null"]
// gives 32 | 1 = 33. "integer" has its own bit although it is not a kind of value but a test on
// numbers.
enum TypeBit : uint8_t {
  kNullBit = 1,
  kBoolBit = 2,
  kObjectBit = 4,
  kArrayBit = 8,
  kNumberBit = 16,
  kStringBit = 32,
  kIntegerBit = 64,
};

// The bound on nested Eval calls for object schemas. Evaluation recurses on the native stack, so
// this is what stops a very deep instance before the stack runs out.
constexpr size_t kMaxEvalDepth = 2048;
// References let a small schema apply one subschema twice at every level ({"allOf": [{"$ref":
// "#/$defs/d1"}, {"$ref": "#/$defs/d1"}]} with d1 doing the same to d2, and so on), which takes
// time exponential in the schema's size. An evaluation may take a few steps per pair of a
// compiled schema and an instance value, and never fewer than kMinEvalSteps; beyond that it
// stops and the instance is invalid.
constexpr size_t kMinEvalSteps = 10000;
constexpr size_t kEvalStepsPerPair = 4;

// Escapes a key for use as one JSON pointer token: "a/b~c" becomes "a~1b~0c". Without this a slash
// inside a key would read as a path separator. Lookup does the reverse.
std::string EscapeToken(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Quoted(std::string_view s) { return Quote(s); }

// A value for a message, cut short when long.
std::string Show(const Value& v) {
  std::string s = v.is_string() ? Quote(v.str) : ToJSON(v);
  if (s.size() <= 64) return s;
  // s[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back, so
  // no character is split: for a three-byte character that starts at 59, the cut goes from 60 to
  // 59.
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

// These three lists are the places where Walk looks for schemas. A value under another keyword,
// such as "const" or "enum", is plain data to it, so an "$id" in there names no resource. A new
// keyword that holds schemas needs an entry here as well as a branch in Compile.
const std::initializer_list<std::string_view> kSingleSchemaKeywords = {"additionalProperties",
                                                                       "propertyNames",
                                                                       "not",
                                                                       "if",
                                                                       "then",
                                                                       "else",
                                                                       "items",
                                                                       "contains",
                                                                       "unevaluatedItems",
                                                                       "unevaluatedProperties",
                                                                       "contentSchema"};
const std::initializer_list<std::string_view> kSchemaMapKeywords = {
    "$defs", "properties", "patternProperties", "dependentSchemas"};
const std::initializer_list<std::string_view> kSchemaArrayKeywords = {"allOf", "anyOf", "oneOf",
                                                                      "prefixItems"};

// Admits a letter or "_" first, then also digits, "-" and ".". As "/" is refused, Lookup can tell
// an anchor from a JSON pointer by the first character of the fragment.
bool ValidAnchor(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Does the Compiler's work on a State it borrows. It keeps nothing else, so a new Builder finds
// what earlier ones registered and compiled.
class Builder {
 public:
  explicit Builder(State& st) : st_(st) {}

  // Registers the resources, anchors and schema positions of one document.
  Status AddDocument(std::string uri, std::shared_ptr<const Value> doc) {
    if (!uri::IsAbsolute(uri)) return Errorf("schema URI {} is not absolute", Quoted(uri));
    auto [base, frag] = uri::SplitFragment(uri);
    if (!frag.empty()) return Errorf("schema URI {} has a fragment", Quoted(uri));
    if (st_.resources.count(base)) return Errorf("schema {} is already known", Quoted(base));
    const Value* root = doc.get();
    // Stored before it is walked, because the resources and the info map will hold pointers into
    // it. The raw pointer taken above stays good when the shared_ptr is moved.
    st_.docs.push_back(std::move(doc));
    Resource* res = NewResource(base, root);
    return Walk(root, res, base + "#", true);
  }

  // The order matters. Compile builds the requested schema and what it refers to, and marks the
  // resources it enters. CompileDynamicAnchors uses those marks to find what a "$dynamicRef" could
  // jump to. CheckLoops comes last because it follows the finished links between nodes.
  Result<const Node*> CompileUri(std::string_view target) {
    NERRA_ASSIGN_OR_RETURN(const Value* v, Lookup(std::string(target)));
    NERRA_ASSIGN_OR_RETURN(const Node* n, Compile(v));
    NERRA_RETURN_IF_ERROR(CompileDynamicAnchors());
    NERRA_RETURN_IF_ERROR(CheckLoops());
    return n;
  }

 private:
  // Replaces whatever the URI named before, so callers look in st_.resources first.
  Resource* NewResource(const std::string& uri, const Value* root) {
    auto r = std::make_unique<Resource>();
    r->uri = uri;
    r->root = root;
    Resource* p = r.get();
    st_.resource_store.push_back(std::move(r));
    st_.resources[uri] = p;
    return p;
  }

  // Registers v and the schemas below it as part of res, at location loc. It follows the three
  // keyword lists whatever the dialect, since vocabularies are not worked out until Compile.
  // `doc_root` marks the top of a document, which already has its resource: its "$id" then renames
  // that resource instead of starting another.
  Status Walk(const Value* v, Resource* res, const std::string& loc, bool doc_root) {
    // A value registered earlier keeps its first resource and location. Lookup can start a walk at
    // an unregistered value that has registered ones below it, and the walk stops where it meets
    // them.
    if (st_.info.count(v)) return OkStatus();
    if (v->is_bool()) {
      st_.info[v] = Info{res, loc};
      return OkStatus();
    }
    if (!v->is_object()) return OkStatus();  // not a schema: Compile reports it if reached
    if (const Value* id = v->Find("$id")) {
      if (!id->is_string()) return Errorf("{}: $id must be a string", loc);
      std::string resolved = uri::Resolve(res->uri, id->str);
      auto [base, frag] = uri::SplitFragment(resolved);
      if (!frag.empty()) {
        return Errorf("{}: $id {} must not have a fragment", loc, Quoted(id->str));
      }
      if (doc_root) {
        // A document whose $id differs from the URI it was added under answers to both, and
        // resolves relative references against its $id.
        if (base != res->uri) {
          auto it = st_.resources.find(base);
          if (it != st_.resources.end() && it->second != res) {
            return Errorf("{}: $id {} names two schemas", loc, Quoted(base));
          }
          st_.resources[base] = res;
          res->uri = base;
        }
      } else if (auto it = st_.resources.find(base); it != st_.resources.end()) {
        if (it->second->root != v) {
          return Errorf("{}: $id {} names two schemas", loc, Quoted(base));
        }
        res = it->second;
      } else {
        // From here on v and the schemas below it belong to the new resource. The pointer is this
        // call's own copy, so the siblings of v stay with the outer one.
        res = NewResource(base, v);
      }
    }
    // Comes after "$id" is handled, so that a schema with an "$id" is filed under the resource it
    // starts and not the one around it.
    st_.info[v] = Info{res, loc};
    if (const Value* a = v->Find("$anchor")) {
      if (!a->is_string() || !ValidAnchor(a->str)) {
        return Errorf("{}: $anchor must be a plain name", loc);
      }
      NERRA_RETURN_IF_ERROR(AddAnchor(res, a->str, v, loc));
    }
    if (const Value* a = v->Find("$dynamicAnchor")) {
      if (!a->is_string() || !ValidAnchor(a->str)) {
        return Errorf("{}: $dynamicAnchor must be a plain name", loc);
      }
      // Also entered as a plain anchor, so that "$ref" can find it and so that it clashes with an
      // "$anchor" of the same name on another schema.
      NERRA_RETURN_IF_ERROR(AddAnchor(res, a->str, v, loc));
      res->dynamic_anchors[a->str] = v;
    }
    for (const Member& m : v->members) {
      std::string child_loc = loc + "/" + EscapeToken(m.key);
      if (std::find(kSingleSchemaKeywords.begin(), kSingleSchemaKeywords.end(), m.key) !=
          kSingleSchemaKeywords.end()) {
        NERRA_RETURN_IF_ERROR(Walk(&m.value, res, child_loc, false));
      } else if (std::find(kSchemaMapKeywords.begin(), kSchemaMapKeywords.end(), m.key) !=
                 kSchemaMapKeywords.end()) {
        // The keys at this level are names, not keywords, and just the values are schemas. A
        // property called "$id" is therefore not taken for an identifier.
        for (const Member& e : m.value.members) {
          NERRA_RETURN_IF_ERROR(Walk(&e.value, res, child_loc + "/" + EscapeToken(e.key), false));
        }
      } else if (std::find(kSchemaArrayKeywords.begin(), kSchemaArrayKeywords.end(), m.key) !=
                 kSchemaArrayKeywords.end()) {
        for (size_t k = 0; k < m.value.items.size(); ++k) {
          NERRA_RETURN_IF_ERROR(
              Walk(&m.value.items[k], res, child_loc + "/" + std::to_string(k), false));
        }
      }
    }
    return OkStatus();
  }

  static Status AddAnchor(Resource* res, const std::string& name, const Value* v,
                          const std::string& loc) {
    // emplace leaves an existing entry alone, so the name may come again for the same value. That
    // happens when one schema has "$anchor" and "$dynamicAnchor" with the same name.
    auto [it, inserted] = res->anchors.emplace(name, v);
    if (!inserted && it->second != v) {
      return Errorf("{}: anchor {} is defined twice in {}", loc, Quoted(name), res->uri);
    }
    return OkStatus();
  }

  // The schema value an absolute URI names.
  Result<const Value*> Lookup(const std::string& target) {
    // The fragment decides how the rest is read: empty names the resource's root, a leading "/"
    // makes it a JSON pointer, and other text is an anchor of that resource.
    auto [base, frag] = uri::SplitFragment(target);
    auto it = st_.resources.find(base);
    if (it == st_.resources.end()) {
      return Errorf("reference {} does not resolve: no such schema is loaded (nothing is fetched)",
                    Quoted(target));
    }
    Resource* res = it->second;
    if (frag.empty()) return res->root;
    if (frag[0] != '/') {
      auto a = res->anchors.find(frag);
      if (a == res->anchors.end()) {
        return Errorf("reference {} does not resolve: no anchor {}", Quoted(target), Quoted(frag));
      }
      return a->second;
    }
    // A JSON pointer from the resource's root.
    const Value* cur = res->root;
    auto root_info = st_.info.find(cur);
    if (root_info == st_.info.end()) {
      return Errorf("reference {} does not resolve: {} is not a schema", Quoted(target), base);
    }
    // The deepest registered schema passed so far. Together with tail it places a target that was
    // not registered: after /x/a from the root, with nothing registered on the way, near is still
    // the root and tail is "/x/a".
    const Info* near = &root_info->second;
    std::string tail;  // the path below the nearest known schema
    size_t pos = 1;
    // The comparison is <= so that a pointer ending in a slash yields one more, empty token: "/a/"
    // looks up "a" and then the member with the empty key.
    while (pos <= frag.size()) {
      size_t next = frag.find('/', pos);
      std::string tok =
          frag.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      std::string key;
      for (size_t k = 0; k < tok.size(); ++k) {
        // Both escapes are undone in one pass, so that "~01" becomes "~1" and is not decoded again
        // into "/". A "~" before another character is kept as it is.
        if (tok[k] == '~' && k + 1 < tok.size() && (tok[k + 1] == '0' || tok[k + 1] == '1')) {
          key += tok[k + 1] == '0' ? '~' : '/';
          ++k;
        } else {
          key += tok[k];
        }
      }
      const Value* child = nullptr;
      if (cur->is_object()) {
        child = cur->Find(key);
      } else if (cur->is_array() && !key.empty() &&
                 key.find_first_not_of("0123456789") == std::string::npos &&
                 (key == "0" || key[0] != '0') && key.size() < 10) {
        // The checks above admit digits without a leading zero, nine at most, so stoul can neither
        // overflow nor throw. "01" and "-" name no item.
        size_t idx = std::stoul(key);
        if (idx < cur->items.size()) child = &cur->items[idx];
      }
      if (child == nullptr) {
        return Errorf("reference {} does not resolve: nothing at that pointer", Quoted(target));
      }
      cur = child;
      tail += "/" + EscapeToken(key);
      // Passing a registered schema moves the reference point, since what lies below belongs to
      // that schema's resource, which may be an embedded one.
      if (auto inf = st_.info.find(cur); inf != st_.info.end()) {
        near = &inf->second;
        tail.clear();
      }
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    if (!st_.info.count(cur)) {
      // A schema inside a keyword this dialect does not know: register it where it stands.
      Info copy = *near;
      // Walk returns OK without registering a target that is neither an object nor a boolean;
      // Compile then refuses it.
      NERRA_RETURN_IF_ERROR(Walk(cur, copy.resource, copy.location + tail, false));
    }
    return cur;
  }

  // Works out which vocabularies the resource's "$schema" turns on, when the first of its schemas
  // is compiled. Compile passes over the keywords of a vocabulary that is off. A "$schema" that
  // names neither 2020-12 nor a loaded resource is an error.
  Status EnsureDialect(Resource* res) {
    if (res->vocab) return OkStatus();
    res->vocab = internal::kAllVocabs;
    const Value* s = res->root->Find("$schema");
    if (s == nullptr) return OkStatus();
    if (!s->is_string()) return Errorf("{}: $schema must be a string", res->uri);
    std::string meta = uri::SplitFragment(s->str).first;
    if (meta == kDraft202012) return OkStatus();
    auto it = st_.resources.find(meta);
    if (it == st_.resources.end()) {
      return Errorf(
          "{}: $schema {} is not supported (only draft 2020-12 and meta-schemas loaded "
          "into the compiler)",
          res->uri, Quoted(s->str));
    }
    const Value* vocabs = it->second->root->Find("$vocabulary");
    if (vocabs == nullptr) return OkStatus();
    if (!vocabs->is_object()) return Errorf("{}: $vocabulary must be an object", meta);
    // Starts from nothing, so a vocabulary that the meta-schema leaves out is off. Listing just
    // core and applicator gives 1, and Compile then ignores "type" and "minimum".
    uint8_t mask = 0;
    constexpr std::string_view kPrefix = "https://json-schema.org/draft/2020-12/vocab/";
    for (const Member& m : vocabs->members) {
      // The boolean matters for a vocabulary not known here: true is an error, anything else is
      // ignored. A known one is turned on with either value.
      bool required = m.value.is_bool() && m.value.boolean;
      std::string_view name = m.key;
      if (name.substr(0, kPrefix.size()) == kPrefix) {
        name = name.substr(kPrefix.size());
        if (name == "applicator") {
          mask |= internal::kApplicator;
          continue;
        }
        if (name == "unevaluated") {
          mask |= internal::kUnevaluated;
          continue;
        }
        if (name == "validation") {
          mask |= internal::kValidation;
          continue;
        }
        if (name == "core" || name == "meta-data" || name == "format-annotation" ||
            name == "content") {
          continue;
        }
      }
      if (required) {
        return Errorf("{}: vocabulary {} is required by {} but not supported", res->uri,
                      Quoted(m.key), Quoted(meta));
      }
    }
    res->vocab = mask;
    return OkStatus();
  }

  // Checks the kind first, so that the message can name the parent's keyword. v must be the value
  // inside the stored document, not a copy, because Compile finds it by address.
  Result<const Node*> Child(const Node* parent, const Value& v, std::string_view keyword) {
    if (!v.is_object() && !v.is_bool()) {
      return Errorf("{}/{}: must be a schema (an object or a boolean)", parent->location, keyword);
    }
    return Compile(&v);
  }

  static std::optional<uint64_t> NonNegativeInt(const Value& v) {
    // A value that is not a number, has a fraction or is negative gives nullopt, which the caller
    // turns into an error. The sign must be ruled out before the signed form is cast to unsigned
    // below.
    if (!v.is_number() || !v.integral || v.d < 0) return std::nullopt;
    if (v.rep == Value::Rep::kInt) return static_cast<uint64_t>(v.i);
    if (v.rep == Value::Rep::kUint) return v.u;
    // Converting a double that does not fit in 64 bits is undefined, so from 1.8e19, a little
    // under 2^64, the result saturates. No instance has a length near that, so checks come out the
    // same.
    if (v.d >= 1.8e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v.d);
  }

  Result<const Node*> Compile(const Value* v) {
    // A schema met before gives back its node, possibly one whose keywords are still being read.
    // Recursive schemas close their cycle here, such as a tree whose children refer to "#".
    if (auto it = st_.compiled.find(v); it != st_.compiled.end()) return it->second;
    if (!v->is_object() && !v->is_bool()) {
      return Error::New("a schema must be an object or a boolean");
    }
    auto inf = st_.info.find(v);
    if (inf == st_.info.end()) return Error::New("internal: schema position not registered");
    Resource* res = inf->second.resource;
    // Must run before the vocabulary is read below, since it is what sets it.
    NERRA_RETURN_IF_ERROR(EnsureDialect(res));
    res->touched = true;
    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    st_.nodes.push_back(std::move(owned));
    // Entered before the keywords are read. If this came at the end, a "$ref" back to this schema
    // would compile it again without end.
    st_.compiled[v] = n;
    n->location = inf->second.location;
    n->resource = res;
    if (v->is_bool()) {
      n->is_bool = true;
      n->bool_value = v->boolean;
      return n;
    }
    if (!v->is_object()) {
      return Errorf("{}: a schema must be an object or a boolean", n->location);
    }
    const uint8_t vocab = *res->vocab;
    const bool applicator = vocab & internal::kApplicator;
    const bool validation = vocab & internal::kValidation;
    auto bad = [&](std::string_view kw, std::string_view what) {
      return Errorf("{}/{}: {}", n->location, kw, what);
    };

    for (const Member& m : v->members) {
      const std::string& k = m.key;
      const Value& x = m.value;
      // Core.
      if (k == "$ref" || k == "$dynamicRef") {
        if (!x.is_string()) return bad(k, "must be a string");
        // The base is the URI of the schema's own resource, which an embedded "$id" may have set,
        // rather than that of the document.
        std::string target = uri::Resolve(res->uri, x.str);
        NERRA_ASSIGN_OR_RETURN(const Value* tv, Lookup(target));
        NERRA_ASSIGN_OR_RETURN(const Node* tn, Compile(tv));
        if (k == "$ref") {
          n->ref = tn;
        } else {
          n->dyn_target = tn;
          std::string frag = uri::SplitFragment(target).second;
          auto tinfo = st_.info.find(tv);
          const Resource* tres = tinfo == st_.info.end() ? nullptr : tinfo->second.resource;
          // The reference is dynamic when its fragment is a plain name and the schema it finds
          // carries that very "$dynamicAnchor". A pointer fragment, or a name that is just an
          // "$anchor", leaves dyn_anchor empty and the target fixed.
          if (tres != nullptr && !frag.empty() && frag[0] != '/') {
            auto da = tres->dynamic_anchors.find(frag);
            if (da != tres->dynamic_anchors.end() && da->second == tv) n->dyn_anchor = frag;
          }
        }
      } else if (k == "$defs") {
        if (!x.is_object()) return bad(k, "must be an object");
        for (const Member& d : x.members) {
          // Definitions are compiled even when nothing refers to them, so a malformed one fails
          // the compile. They get no field in the node because evaluation reaches them by
          // reference.
          NERRA_ASSIGN_OR_RETURN(const Node* unused, Child(n, d.value, k));
          (void)unused;
        }
      } else if (k == "$comment") {
        if (!x.is_string()) return bad(k, "must be a string");
      } else if (k == "$vocabulary") {
        if (!x.is_object()) return bad(k, "must be an object");
      } else if (applicator &&
                 (k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems")) {
        if (!x.is_array() || x.items.empty()) return bad(k, "must be a non-empty array of schemas");
        std::vector<const Node*>& dst = k == "allOf"   ? n->all_of
                                        : k == "anyOf" ? n->any_of
                                        : k == "oneOf" ? n->one_of
                                                       : n->prefix_items;
        for (const Value& e : x.items) {
          NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, e, k));
          dst.push_back(c);
        }
      } else if (applicator &&
                 (k == "not" || k == "if" || k == "then" || k == "else" || k == "items" ||
                  k == "contains" || k == "additionalProperties" || k == "propertyNames")) {
        if (k == "items" && x.is_array()) {
          return bad(k, "must be a schema (a list of item schemas is prefixItems)");
        }
        NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, x, k));
        if (k == "not") n->not_ = c;
        if (k == "if") n->if_ = c;
        if (k == "then") n->then_ = c;
        if (k == "else") n->else_ = c;
        if (k == "items") n->items = c;
        if (k == "contains") n->contains = c;
        if (k == "additionalProperties") n->additional_properties = c;
        if (k == "propertyNames") n->property_names = c;
      } else if (applicator && (k == "properties" || k == "dependentSchemas")) {
        if (!x.is_object()) return bad(k, "must be an object of schemas");
        auto& dst = k == "properties" ? n->properties : n->dependent_schemas;
        for (const Member& e : x.members) {
          NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, e.value, k));
          dst.emplace_back(e.key, c);
        }
        // ObjectApplicators finds a member by binary search, which needs this order.
        // dependentSchemas are gone through one by one and keep the document's order.
        if (k == "properties")
          std::sort(dst.begin(), dst.end(), [](auto& a, auto& b) { return a.first < b.first; });
      } else if (applicator && k == "patternProperties") {
        if (!x.is_object()) return bad(k, "must be an object of schemas");
        for (const Member& e : x.members) {
          NERRA_ASSIGN_OR_RETURN(std::unique_ptr<RE2> re, Regex(n, k, e.key));
          NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, e.value, k));
          n->pattern_properties.emplace_back(std::move(re), c);
        }
      } else if ((vocab & internal::kUnevaluated) &&
                 (k == "unevaluatedItems" || k == "unevaluatedProperties")) {
        NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, x, k));
        (k == "unevaluatedItems" ? n->unevaluated_items : n->unevaluated_properties) = c;
      } else if (validation && k == "type") {
        auto bit = [](std::string_view t) -> uint8_t {
          if (t == "null") return kNullBit;
          if (t == "boolean") return kBoolBit;
          if (t == "object") return kObjectBit;
          if (t == "array") return kArrayBit;
          if (t == "number") return kNumberBit;
          if (t == "string") return kStringBit;
          if (t == "integer") return kIntegerBit;
          return 0;
        };
        if (x.is_string()) {
          n->types = bit(x.str);
          if (n->types == 0) return bad(k, "unknown type " + Quoted(x.str));
        } else if (x.is_array()) {
          // Unknown names are refused one by one, so 0 after the loop means an empty list. That
          // has to fail, because 0 in the node stands for no "type" at all.
          uint8_t mask = 0;
          for (const Value& e : x.items) {
            uint8_t b = e.is_string() ? bit(e.str) : 0;
            if (b == 0) return bad(k, "unknown type " + Show(e));
            mask |= b;
          }
          if (mask == 0) return bad(k, "must name at least one type");
          n->types = mask;
        } else {
          return bad(k, "must be a type name or an array of them");
        }
      } else if (validation && k == "enum") {
        if (!x.is_array()) return bad(k, "must be an array");
        n->enum_ = &x;
      } else if (validation && k == "const") {
        n->const_ = &x;
      } else if (validation && (k == "multipleOf" || k == "maximum" || k == "exclusiveMaximum" ||
                                k == "minimum" || k == "exclusiveMinimum")) {
        if (!x.is_number()) return bad(k, "must be a number");
        if (k == "multipleOf") {
          // A positive double settles the usual case. Otherwise CompareNumbers decides, and the
          // keyword is refused if that finds the value no greater than 0 either.
          if (!(x.d > 0) && CompareNumbers(x, Value::Int(0)) <= 0) {
            return bad(k, "must be greater than 0");
          }
          n->multiple_of = &x;
        }
        if (k == "maximum") n->maximum = &x;
        if (k == "exclusiveMaximum") n->exclusive_maximum = &x;
        if (k == "minimum") n->minimum = &x;
        if (k == "exclusiveMinimum") n->exclusive_minimum = &x;
      } else if (validation && (k == "maxLength" || k == "minLength" || k == "maxItems" ||
                                k == "minItems" || k == "maxProperties" || k == "minProperties" ||
                                k == "maxContains" || k == "minContains")) {
        std::optional<uint64_t> u = NonNegativeInt(x);
        if (!u) return bad(k, "must be a non-negative integer");
        if (k == "maxLength") n->max_length = u;
        if (k == "minLength") n->min_length = u;
        if (k == "maxItems") n->max_items = u;
        if (k == "minItems") n->min_items = u;
        if (k == "maxProperties") n->max_properties = u;
        if (k == "minProperties") n->min_properties = u;
        if (k == "maxContains") n->max_contains = u;
        if (k == "minContains") n->min_contains = *u;
      } else if (validation && k == "pattern") {
        if (!x.is_string()) return bad(k, "must be a string");
        NERRA_ASSIGN_OR_RETURN(n->pattern, Regex(n, k, x.str));
      } else if (validation && k == "uniqueItems") {
        if (!x.is_bool()) return bad(k, "must be a boolean");
        n->unique_items = x.boolean;
      } else if (validation && k == "required") {
        if (!x.is_array()) return bad(k, "must be an array of strings");
        for (const Value& e : x.items) {
          if (!e.is_string()) return bad(k, "must be an array of strings");
          n->required.push_back(e.str);
        }
      } else if (validation && k == "dependentRequired") {
        if (!x.is_object()) return bad(k, "must be an object of string arrays");
        for (const Member& e : x.members) {
          if (!e.value.is_array()) return bad(k, "must be an object of string arrays");
          std::vector<std::string> names;
          for (const Value& s : e.value.items) {
            if (!s.is_string()) return bad(k, "must be an object of string arrays");
            names.push_back(s.str);
          }
          n->dependent_required.emplace_back(e.key, std::move(names));
        }
      } else if (k == "format" || k == "contentEncoding" || k == "contentMediaType" ||
                 k == "title" || k == "description") {
        if (!x.is_string()) return bad(k, "must be a string");
      } else if (k == "contentSchema") {
        // Compiled so that a malformed schema is reported, then dropped, as evaluation does not
        // look at encoded content.
        NERRA_ASSIGN_OR_RETURN(const Node* unused, Child(n, x, k));
        (void)unused;
      }
      // Every other keyword is an annotation or unknown: ignored.
    }
    // Without "contains" the two counts have no effect, so they go back to their defaults. This
    // waits for the end of the loop because keywords are read in document order and "contains" may
    // come after them.
    if (!n->contains) {
      n->min_contains = 1;
      n->max_contains.reset();
    }
    return n;
  }

  Result<std::unique_ptr<RE2>> Regex(const Node* n, std::string_view kw, const std::string& src) {
    RE2::Options opts;
    // Keeps RE2 from writing to the log; its error text goes into the returned message instead.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(src, opts);
    if (!re->ok()) {
      return Errorf("{}/{}: {} is not a valid RE2 pattern: {}", n->location, kw, Quoted(src),
                    re->error());
    }
    return re;
  }

  // Compiles the dynamic anchors of every resource that evaluation may enter.
  Status CompileDynamicAnchors() {
    // Compiling an anchor can lead into resources not touched before, which bring anchors of their
    // own, so the passes repeat until one finds nothing new.
    bool progress = true;
    while (progress) {
      progress = false;
      // Goes by index because compiling can add resources and make the vector reallocate. The
      // Resource itself stays put behind its unique_ptr.
      for (size_t r = 0; r < st_.resource_store.size(); ++r) {
        Resource* res = st_.resource_store[r].get();
        if (!res->touched || res->dynamic_done) continue;
        res->dynamic_done = true;
        progress = true;
        for (auto& [name, v] : res->dynamic_anchors) {
          NERRA_ASSIGN_OR_RETURN(const Node* dn, Compile(v));
          res->dynamic_nodes[name] = dn;
        }
      }
    }
    return OkStatus();
  }

  // Refuses references that always re-enter a schema with the same instance ($ref and allOf
  // chains that close on themselves): evaluating them could never end.
  Status CheckLoops() {
    // A depth-first search along links that apply to the same instance whatever its value. Color 1
    // means that the path has come back to itself, as when a is {"$ref": "#/$defs/b"} and b is
    // {"$ref": "#/$defs/a"}. Color 2 saves a shared schema from being searched again.
    std::unordered_map<const Node*, uint8_t> color;  // 1 on the path, 2 done
    std::function<Status(const Node*)> visit = [&](const Node* n) -> Status {
      uint8_t& c = color[n];
      if (c == 2) return OkStatus();
      if (c == 1) {
        return Errorf("{}: references loop without consuming any input", n->location);
      }
      c = 1;
      if (n->ref) NERRA_RETURN_IF_ERROR(visit(n->ref));
      // A dynamic target depends on the resources entered at run time, so it is not followed here.
      // Eval catches a loop through it, as it does one through anyOf, not or if.
      if (n->dyn_target && n->dyn_anchor.empty()) NERRA_RETURN_IF_ERROR(visit(n->dyn_target));
      for (const Node* s : n->all_of) NERRA_RETURN_IF_ERROR(visit(s));
      color[n] = 2;
      return OkStatus();
    };
    // Starts from each node in the State, not just the requested root, since a loop may sit behind
    // a property or item that this search does not follow.
    for (const auto& n : st_.nodes) NERRA_RETURN_IF_ERROR(visit(n.get()));
    return OkStatus();
  }

  State& st_;
};

// ---- Evaluation ----

// Which members or items of one instance some schema has evaluated (for the unevaluated*
// keywords).
struct Tracker {
  // Indexed by the position of the member or item in the instance. A tracker belongs to one value:
  // it is handed on to schemas applied to that same value, while members and items are evaluated
  // without one.
  std::vector<bool> seen;
  void Merge(const Tracker& o) {
    for (size_t k = 0; k < seen.size() && k < o.seen.size(); ++k) {
      if (o.seen[k]) seen[k] = true;
    }
  }
};

size_t TrackSize(const Value& v) {
  return v.is_object() ? v.members.size() : v.is_array() ? v.items.size() : 0;
}

// One step of the path into the instance. A set key means an object member, and index is then
// ignored; a null key means an array item. The key is borrowed, so the string must last while the
// step is on the stack.
struct Seg {
  const std::string* key = nullptr;
  size_t index = 0;
};

// One active Eval call. Instances are told apart by address and not by content, so equal values at
// two places do not look like a loop.
struct Frame {
  const Node* node;
  const Value* instance;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point. "é" takes two bytes and counts as 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The stacks of one evaluation, kept per thread so that a validation allocates nothing for them
// once the thread has validated before.
struct Scratch {
  // Outermost resource first, the order DynamicTarget relies on. The same resource can occur more
  // than once, when evaluation leaves it for another and comes back.
  std::vector<const Resource*> scope;
  std::vector<Frame> frames;
  std::vector<Seg> segs;
  bool busy = false;
};

// Lends the thread's stacks to one evaluation. If they are in use further up the same thread, the
// lease makes a private set, because an Evaluator clears the stacks it is given and would wipe
// those of the outer one. The lease must outlive the Evaluator, which holds references into it.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch cached;
    if (!cached.busy) {
      cached.busy = true;
      s_ = &cached;
    } else {
      own_ = std::make_unique<Scratch>();
      s_ = own_.get();
    }
  }
  ~ScratchLease() {
    if (!own_) s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& get() { return *s_; }

 private:
  Scratch* s_ = nullptr;
  std::unique_ptr<Scratch> own_;
};

// The number of values in `v`, itself included.
size_t CountValues(const Value& v) {
  size_t n = 0;
  // An explicit stack instead of recursion, so a deep instance cannot exhaust the native one.
  // {"a": [1, 2]} counts as 4: the object, the array and the two numbers. Keys are not counted.
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value* x = todo.back();
    todo.pop_back();
    ++n;
    for (const Value& item : x->items) todo.push_back(&item);
    for (const Member& m : x->members) todo.push_back(&m.value);
  }
  return n;
}

// Runs one instance against one root node. Eval does the bookkeeping and enforces the limits, Body
// applies the keywords, and Apply and Child step into members and items. It serves a single run,
// as the error, the step count and the abort flag are not reset. With report false no message is
// built.
class Evaluator {
 public:
  // `schema_nodes` is the number of compiled schemas, `instance` the value evaluated: together
  // they set the step limit.
  Evaluator(bool report, Scratch& scratch, size_t schema_nodes, const Value& instance)
      : report_(report),
        scope_(scratch.scope),
        frames_(scratch.frames),
        segs_(scratch.segs),
        schema_nodes_(schema_nodes),
        instance_(instance) {
    scope_.clear();
    frames_.clear();
    segs_.clear();
  }

  bool Eval(const Node* n, const Value& v, Tracker* t) {
    // Boolean schemas are answered before the bookkeeping, so they cost no step and need no frame.
    // The empty keyword makes Fail report the schema's own location with the keyword "false".
    if (n->is_bool) {
      if (n->bool_value) return true;
      return Fail(n, "", [] { return std::string("no value is allowed here"); });
    }
    // After an abort the outcome is settled, so the remaining object schemas return at once. This
    // is what cuts short a search that would otherwise go on exponentially.
    if (aborted_) return false;
    if (++steps_ > step_limit_ && !RaiseStepLimit()) {
      return Abort(n, "schema evaluation takes too many steps");
    }
    // Looks back over the frames on this same value and stops at the first on another, since
    // stepping into a member or item changes the instance. Finding the node among them means that
    // nothing was consumed in between.
    for (size_t k = frames_.size(); k-- > 0 && frames_[k].instance == &v;) {
      if (frames_[k].node == n) return Abort(n, "references loop without consuming any input");
    }
    if (frames_.size() >= kMaxEvalDepth) return Abort(n, "schema evaluation nests too deeply");
    frames_.push_back(Frame{n, &v});
    // A schema of the resource already on top adds nothing to the dynamic scope. `pushed` makes
    // the pop match, so that the stack is as before on return.
    bool pushed = scope_.empty() || scope_.back() != n->resource;
    if (pushed) scope_.push_back(n->resource);
    bool ok = Body(n, v, t);
    if (pushed) scope_.pop_back();
    frames_.pop_back();
    return ok;
  }

  const ValidationError& error() const { return err_; }
  // Evaluation hit a loop or the depth bound: the instance is invalid whatever the keywords
  // around it (not, anyOf) made of the failure.
  bool aborted() const { return aborted_; }
  bool has_error() const { return recorded_; }

 private:
  template <typename F>
  bool Fail(const Node* n, std::string_view keyword, F detail) {
    // The first failure outside a suppressed part is kept and later ones do not replace it.
    // `detail` is a callable so that its text is built just for the failure that is kept.
    if (report_ && suppress_ == 0 && !recorded_) {
      recorded_ = true;
      std::string ptr;
      // A member "a/b" followed by item 3 gives "/a~1b/3".
      for (const Seg& s : segs_) {
        ptr += '/';
        ptr += s.key ? EscapeToken(*s.key) : std::to_string(s.index);
      }
      err_.instance_location = std::move(ptr);
      err_.keyword_location =
          keyword.empty() ? n->location : n->location + "/" + std::string(keyword);
      err_.keyword = keyword.empty() ? "false" : std::string(keyword);
      err_.detail = detail();
      schema_location_ = n->location;
    }
    return false;
  }

  // Past the least limit, the limit that the schema and the instance allow (counted once, so
  // that the common short evaluation never walks the instance). False when the steps exceed it.
  bool RaiseStepLimit() {
    if (!limit_raised_) {
      limit_raised_ = true;
      // With 100 compiled schemas and 50 values this is 4 * 100 * 50 = 20000; with 10 of each it
      // is 400, and the limit stays at 10000. The schemas are those of the whole State, so others
      // made by the same compiler raise the limit too.
      step_limit_ =
          std::max(step_limit_, kEvalStepsPerPair * schema_nodes_ * CountValues(instance_));
    }
    return steps_ <= step_limit_;
  }

  bool Abort(const Node* n, std::string_view why) {
    aborted_ = true;
    recorded_ = false;  // this report replaces any other
    int saved = suppress_;
    // Suppression is lifted for this one report, so that an abort inside anyOf or not is still
    // explained. It is put back because the callers will count it down as they unwind.
    suppress_ = 0;
    Fail(n, "$ref", [&] { return std::string(why); });
    suppress_ = saved;
    return false;
  }

  // Evaluates s on a member or item, with the path extended for messages. It passes no tracker,
  // because the parent's one is about the parent's members and not those of v.
  bool Child(const Node* s, const Value& v, const std::string* key, size_t index) {
    segs_.push_back(Seg{key, index});
    bool ok = Eval(s, v, nullptr);
    segs_.pop_back();
    return ok;
  }

  // Evaluates `s` on the member or item, reporting a false schema as the parent's keyword.
  bool Apply(const Node* parent, std::string_view kw, const Node* s, const Value& v,
             const std::string* key, size_t index) {
    // The path is not extended here, so the error points at the object or array that holds the
    // value and names a keyword such as "additionalProperties". Through Eval it would read "false"
    // at the value itself, which says less.
    if (s->is_bool && !s->bool_value) {
      return Fail(parent, kw, [&] {
        return key ? "property " + Quoted(*key) + " is not allowed"
                   : "item " + std::to_string(index) + " is not allowed";
      });
    }
    return Child(s, v, key, index);
  }

  static bool TypeMatches(uint8_t mask, const Value& v) {
    switch (v.kind) {
      case Kind::kNull:
        return mask & kNullBit;
      case Kind::kBool:
        return mask & kBoolBit;
      case Kind::kObject:
        return mask & kObjectBit;
      case Kind::kArray:
        return mask & kArrayBit;
      case Kind::kString:
        return mask & kStringBit;
      case Kind::kNumber:
        // The number bit admits each number and the integer bit those flagged as integral, so
        // ["integer", "number"] means the same as "number".
        return (mask & kNumberBit) || ((mask & kIntegerBit) && v.integral);
    }
    return false;
  }

  static std::string TypeList(uint8_t mask) {
    static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
        {kNullBit, "null"},      {kBoolBit, "boolean"},  {kObjectBit, "object"},
        {kArrayBit, "array"},    {kNumberBit, "number"}, {kStringBit, "string"},
        {kIntegerBit, "integer"}};
    std::string out;
    for (auto [bit, name] : kNames) {
      if (!(mask & bit)) continue;
      if (!out.empty()) out += " or ";
      out += name;
    }
    return out;
  }

  // Checks the keywords that need no subschema. "type", "const" and "enum" apply to values of each
  // kind; the rest go by kind, so "minimum" says nothing about a string and lets it pass.
  bool Assertions(const Node* n, const Value& v) {
    if (n->types && !TypeMatches(n->types, v)) {
      return Fail(n, "type", [&] {
        return "want " + TypeList(n->types) + ", got " + std::string(TypeName(v));
      });
    }
    if (n->const_ && !Equal(*n->const_, v)) {
      return Fail(n, "const", [&] { return "must equal " + Show(*n->const_); });
    }
    if (n->enum_) {
      bool found = false;
      for (const Value& e : n->enum_->items) {
        if (Equal(e, v)) {
          found = true;
          break;
        }
      }
      if (!found) return Fail(n, "enum", [&] { return "must be one of " + Show(*n->enum_); });
    }
    switch (v.kind) {
      case Kind::kNumber:
        if (n->multiple_of && !IsMultipleOf(v, *n->multiple_of)) {
          return Fail(n, "multipleOf",
                      [&] { return Show(v) + " is not a multiple of " + Show(*n->multiple_of); });
        }
        if (n->maximum && CompareNumbers(v, *n->maximum) > 0) {
          return Fail(n, "maximum",
                      [&] { return Show(v) + " is greater than " + Show(*n->maximum); });
        }
        if (n->exclusive_maximum && CompareNumbers(v, *n->exclusive_maximum) >= 0) {
          return Fail(n, "exclusiveMaximum",
                      [&] { return Show(v) + " is not less than " + Show(*n->exclusive_maximum); });
        }
        if (n->minimum && CompareNumbers(v, *n->minimum) < 0) {
          return Fail(n, "minimum", [&] { return Show(v) + " is less than " + Show(*n->minimum); });
        }
        if (n->exclusive_minimum && CompareNumbers(v, *n->exclusive_minimum) <= 0) {
          return Fail(n, "exclusiveMinimum", [&] {
            return Show(v) + " is not greater than " + Show(*n->exclusive_minimum);
          });
        }
        break;
      case Kind::kString:
        if (n->max_length || n->min_length) {
          size_t len = CodePoints(v.str);
          if (n->max_length && len > *n->max_length) {
            return Fail(n, "maxLength", [&] {
              return fmt::format("length {} is more than {}", len, *n->max_length);
            });
          }
          if (n->min_length && len < *n->min_length) {
            return Fail(n, "minLength", [&] {
              return fmt::format("length {} is less than {}", len, *n->min_length);
            });
          }
        }
        // The pattern may match anywhere in the string: "b" accepts "abc". A schema that wants the
        // whole string matched has to write ^ and $.
        if (n->pattern && !RE2::PartialMatch(v.str, *n->pattern)) {
          return Fail(n, "pattern",
                      [&] { return Show(v) + " does not match " + Quoted(n->pattern->pattern()); });
        }
        break;
      case Kind::kArray:
        if (n->max_items && v.items.size() > *n->max_items) {
          return Fail(n, "maxItems", [&] {
            return fmt::format("{} items, more than {}", v.items.size(), *n->max_items);
          });
        }
        if (n->min_items && v.items.size() < *n->min_items) {
          return Fail(n, "minItems", [&] {
            return fmt::format("{} items, fewer than {}", v.items.size(), *n->min_items);
          });
        }
        if (n->unique_items) {
          auto dup = FindDuplicate(v.items);
          if (dup) {
            return Fail(n, "uniqueItems", [&] {
              return fmt::format("items {} and {} are equal", dup->first, dup->second);
            });
          }
        }
        break;
      case Kind::kObject:
        if (n->max_properties && v.members.size() > *n->max_properties) {
          return Fail(n, "maxProperties", [&] {
            return fmt::format("{} properties, more than {}", v.members.size(), *n->max_properties);
          });
        }
        if (n->min_properties && v.members.size() < *n->min_properties) {
          return Fail(n, "minProperties", [&] {
            return fmt::format("{} properties, fewer than {}", v.members.size(),
                               *n->min_properties);
          });
        }
        for (const std::string& r : n->required) {
          if (!v.Find(r)) {
            return Fail(n, "required", [&] { return "missing property " + Quoted(r); });
          }
        }
        for (const auto& [name, needs] : n->dependent_required) {
          if (!v.Find(name)) continue;
          for (const std::string& r : needs) {
            if (!v.Find(r)) {
              return Fail(n, "dependentRequired", [&] {
                return "property " + Quoted(name) + " requires property " + Quoted(r);
              });
            }
          }
        }
        break;
      default:
        break;
    }
    return true;
  }

  static std::optional<std::pair<size_t, size_t>> FindDuplicate(const std::vector<Value>& items) {
    if (items.size() < 2) return std::nullopt;
    // Up to 16 items, comparing pairs directly takes at most 16 * 15 / 2 = 120 calls and no extra
    // memory. Both this path and the one below return the smaller index first.
    if (items.size() <= 16) {
      for (size_t j = 1; j < items.size(); ++j) {
        for (size_t k = 0; k < j; ++k) {
          if (Equal(items[k], items[j])) return std::make_pair(k, j);
        }
      }
      return std::nullopt;
    }
    // Longer arrays are sorted by hash, so that Equal runs just within a group of the same hash.
    // This needs Hash to agree for values that are Equal. Equal still decides, because different
    // values can share a hash.
    std::vector<std::pair<size_t, size_t>> hashed;  // hash, index
    hashed.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) hashed.emplace_back(Hash(items[k]), k);
    std::sort(hashed.begin(), hashed.end());
    for (size_t a = 0; a < hashed.size(); ++a) {
      for (size_t b = a + 1; b < hashed.size() && hashed[b].first == hashed[a].first; ++b) {
        if (Equal(items[hashed[a].second], items[hashed[b].second])) {
          return std::make_pair(std::min(hashed[a].second, hashed[b].second),
                                std::max(hashed[a].second, hashed[b].second));
        }
      }
    }
    return std::nullopt;
  }

  const Node* DynamicTarget(const Node* n) const {
    if (n->dyn_anchor.empty()) return n->dyn_target;
    // The outermost resource with the anchor wins. If A extends B, both have "$dynamicAnchor":
    // "node" and evaluation began in A, then "$dynamicRef": "#node" inside B goes to A's schema.
    // That is how A can tighten B's recursion.
    for (const Resource* r : scope_) {
      auto it = r->dynamic_nodes.find(n->dyn_anchor);
      if (it != r->dynamic_nodes.end()) return it->second;
    }
    // No resource entered so far has the name, which can happen when the reference points into
    // another resource; the static target is used.
    return n->dyn_target;
  }

  // Applies the node's keywords to v and gives up at the first that fails. Evaluated members and
  // items are marked on the way. The unevaluated keywords must stay last, because they work on
  // what the others left unmarked.
  bool Body(const Node* n, const Value& v, Tracker* t) {
    if (!Assertions(n, v)) return false;

    Tracker local;
    Tracker* tt = t;
    // A schema with an unevaluated keyword starts from an empty tracker of its own, since it may
    // count what it and the schemas applied in place evaluated, but not what a schema next to it
    // did. Otherwise marks go straight into the caller's tracker, or nowhere if that is null.
    const bool own =
        (v.is_object() && n->unevaluated_properties) || (v.is_array() && n->unevaluated_items);
    if (own) {
      local.seen.assign(TrackSize(v), false);
      tt = &local;
    }
    // A branch that may fail without failing the whole schema writes to one of these, so that its
    // marks can be thrown away. It reads tt, so callers must check that first.
    auto fresh = [&]() {
      Tracker tmp;
      tmp.seen.assign(tt->seen.size(), false);
      return tmp;
    };

    // References and allOf need no separate tracker: if one of them fails, this schema fails with
    // it.
    if (n->ref && !Eval(n->ref, v, tt)) return false;
    if (n->dyn_target && !Eval(DynamicTarget(n), v, tt)) return false;
    for (const Node* s : n->all_of) {
      if (!Eval(s, v, tt)) return false;
    }
    if (!n->any_of.empty()) {
      bool any = false;
      ++suppress_;
      for (const Node* s : n->any_of) {
        // With a tracker the remaining branches run even after a match, because each one that
        // matches adds marks. Suppose {"a": 1, "c": 2} matches two branches, one with the property
        // a and one with c: stopping at the first would leave c to unevaluatedProperties.
        if (tt) {
          Tracker tmp = fresh();
          if (Eval(s, v, &tmp)) {
            any = true;
            tt->Merge(tmp);
          }
        } else if (Eval(s, v, nullptr)) {
          any = true;
          break;
        }
      }
      --suppress_;
      if (!any) {
        return Fail(n, "anyOf", [&] {
          return fmt::format("matches none of the {} schemas", n->any_of.size());
        });
      }
    }
    if (!n->one_of.empty()) {
      std::vector<size_t> matched;
      ++suppress_;
      // A second match settles the failure, so the rest are skipped. Marks are merged from the
      // first match alone; after a second the schema fails and marks no longer count.
      for (size_t k = 0; k < n->one_of.size() && matched.size() < 2; ++k) {
        Tracker tmp;
        if (tt) tmp = fresh();
        if (Eval(n->one_of[k], v, tt ? &tmp : nullptr)) {
          matched.push_back(k);
          if (tt && matched.size() == 1) tt->Merge(tmp);
        }
      }
      --suppress_;
      if (matched.size() != 1) {
        return Fail(n, "oneOf", [&] {
          if (matched.empty()) {
            return fmt::format("matches none of the {} schemas", n->one_of.size());
          }
          return fmt::format("matches schemas {} and {}, want exactly one", matched[0], matched[1]);
        });
      }
    }
    if (n->not_) {
      ++suppress_;
      // No tracker is needed: if the subschema matches, this schema fails, and if it does not, it
      // has evaluated nothing.
      bool r = Eval(n->not_, v, nullptr);
      --suppress_;
      if (r) return Fail(n, "not", [] { return std::string("must not match the schema"); });
    }
    // Without "if", "then" and "else" have no effect. A failing "if" is a choice and not an error,
    // so it runs suppressed, while the branch it picks can fail this schema and be reported. When
    // "if" matches, its marks count even if there is no "then".
    if (n->if_) {
      Tracker tmp;
      if (tt) tmp = fresh();
      ++suppress_;
      bool r = Eval(n->if_, v, tt ? &tmp : nullptr);
      --suppress_;
      if (r) {
        if (tt) tt->Merge(tmp);
        if (n->then_ && !Eval(n->then_, v, tt)) return false;
      } else if (n->else_ && !Eval(n->else_, v, tt)) {
        return false;
      }
    }
    if (v.is_object()) {
      for (const auto& [name, s] : n->dependent_schemas) {
        // The schema applies to the whole object and not to the member of that name, so it shares
        // the tracker.
        if (v.Find(name) && !Eval(s, v, tt)) return false;
      }
      if (!ObjectApplicators(n, v, tt)) return false;
    } else if (v.is_array()) {
      if (!ArrayApplicators(n, v, tt)) return false;
    }

    if (own) {
      if (v.is_object() && n->unevaluated_properties) {
        for (size_t k = 0; k < v.members.size(); ++k) {
          if (local.seen[k]) continue;
          const Member& m = v.members[k];
          if (!Apply(n, "unevaluatedProperties", n->unevaluated_properties, m.value, &m.key, 0)) {
            return false;
          }
          // Marked so that the merge below tells an unevaluatedProperties further out that this
          // member has been dealt with.
          local.seen[k] = true;
        }
      }
      if (v.is_array() && n->unevaluated_items) {
        for (size_t k = 0; k < v.items.size(); ++k) {
          if (local.seen[k]) continue;
          if (!Apply(n, "unevaluatedItems", n->unevaluated_items, v.items[k], nullptr, k)) {
            return false;
          }
          local.seen[k] = true;
        }
      }
      // Reached just when everything passed; a schema that failed has returned earlier and merges
      // nothing.
      if (t) t->Merge(local);
    }
    return true;
  }

  bool ObjectApplicators(const Node* n, const Value& v, Tracker* tt) {
    const bool any =
        !n->properties.empty() || !n->pattern_properties.empty() || n->additional_properties;
    if (any) {
      for (size_t k = 0; k < v.members.size(); ++k) {
        const Member& m = v.members[k];
        bool matched = false;
        if (!n->properties.empty()) {
          auto it = std::lower_bound(n->properties.begin(), n->properties.end(), m.key,
                                     [](const std::pair<std::string, const Node*>& p,
                                        const std::string& key) { return p.first < key; });
          if (it != n->properties.end() && it->first == m.key) {
            matched = true;
            if (!Apply(n, "properties", it->second, m.value, &m.key, 0)) return false;
          }
        }
        // Patterns are tried even when "properties" has matched. With the property "foo" and the
        // pattern ^f, both schemas check the member "foo", and additionalProperties does not.
        for (const auto& [re, s] : n->pattern_properties) {
          if (RE2::PartialMatch(m.key, *re)) {
            matched = true;
            if (!Apply(n, "patternProperties", s, m.value, &m.key, 0)) return false;
          }
        }
        if (!matched && n->additional_properties) {
          if (!Apply(n, "additionalProperties", n->additional_properties, m.value, &m.key, 0)) {
            return false;
          }
          matched = true;
        }
        if (matched && tt) tt->seen[k] = true;
      }
    }
    if (n->property_names) {
      for (const Member& m : v.members) {
        // The key is wrapped as a string value so that an ordinary schema can check it, and the
        // path names the member it belongs to. Nothing is marked, since the member's value is not
        // looked at.
        Value name = Value::String(m.key);
        if (!Child(n->property_names, name, &m.key, 0)) return false;
      }
    }
    return true;
  }

  bool ArrayApplicators(const Node* n, const Value& v, Tracker* tt) {
    // An array shorter than prefixItems is checked against as many schemas as it has items; a
    // missing item is no failure here.
    const size_t prefix = std::min(n->prefix_items.size(), v.items.size());
    for (size_t k = 0; k < prefix; ++k) {
      if (!Apply(n, "prefixItems", n->prefix_items[k], v.items[k], nullptr, k)) return false;
      if (tt) tt->seen[k] = true;
    }
    if (n->items) {
      // With two prefixItems and five items this covers indexes 2, 3 and 4; with one item it
      // covers none.
      for (size_t k = n->prefix_items.size(); k < v.items.size(); ++k) {
        if (!Apply(n, "items", n->items, v.items[k], nullptr, k)) return false;
        if (tt) tt->seen[k] = true;
      }
    }
    if (n->contains) {
      uint64_t count = 0;
      ++suppress_;
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (Child(n->contains, v.items[k], nullptr, k)) {
          ++count;
          if (tt) tt->seen[k] = true;
          // The count may stop early just when the full number is not needed. A maximum needs it,
          // and a tracker needs each matching item marked.
          if (!tt && !n->max_contains && count >= n->min_contains) break;
        }
      }
      --suppress_;
      if (count < n->min_contains) {
        return Fail(n, n->min_contains == 1 ? "contains" : "minContains", [&] {
          if (count == 0) return std::string("no item matches contains");
          return fmt::format("{} items match contains, want at least {}", count, n->min_contains);
        });
      }
      if (n->max_contains && count > *n->max_contains) {
        return Fail(n, "maxContains", [&] {
          return fmt::format("{} items match contains, want at most {}", count, *n->max_contains);
        });
      }
    }
    return true;
  }

  bool report_;
  bool aborted_ = false;
  // A depth and not a flag, because suppressed parts nest, as with anyOf inside not.
  int suppress_ = 0;
  bool recorded_ = false;
  ValidationError err_;
  std::string schema_location_;
  std::vector<const Resource*>& scope_;
  std::vector<Frame>& frames_;
  std::vector<Seg>& segs_;
  const size_t schema_nodes_;
  const Value& instance_;
  size_t steps_ = 0;
  size_t step_limit_ = kMinEvalSteps;
  bool limit_raised_ = false;

 public:
  const std::string& schema_location() const { return schema_location_; }
};

const std::vector<std::pair<std::string, std::shared_ptr<const Value>>>& MetaSchemas() {
  // Parsed on first use and shared by later compilers; the language makes this initialization
  // thread-safe. The vector is not deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static const auto* kMeta = [] {
    auto* out = new std::vector<std::pair<std::string, std::shared_ptr<const Value>>>();
    for (const internal::EmbeddedSchema& e : internal::EmbeddedMetaSchemas()) {
      Result<Value> v = Parse(e.text);
      if (!v.ok()) continue;  // the build embeds files it has checked; never happens
      const Value* id = v->Find("$id");
      if (id == nullptr || !id->is_string()) continue;
      // Copied first, because id points into the value that the next line moves away.
      std::string uri = id->str;
      out->emplace_back(uri, std::make_shared<const Value>(std::move(*v)));
    }
    return out;
  }();
  return *kMeta;
}

}  // namespace

Status Schema::Validate(const Value& instance) const {
  // A default-constructed Schema has neither root nor state, so this must come before state_ is
  // used.
  if (root_ == nullptr) return Error::New("jsonschema: schema not compiled");
  ScratchLease scratch;
  Evaluator ev(true, scratch.get(), state_->nodes.size(), instance);
  // The abort flag is checked as well as the result, because a "not" around an aborted schema
  // turns its false into true.
  if (ev.Eval(root_, instance, nullptr) && !ev.aborted()) return OkStatus();
  ValidationError e = ev.error();
  std::string where = e.instance_location.empty() ? std::string("at the top level")
                                                  : "at " + Quoted(e.instance_location);
  std::string msg =
      fmt::format("{}: {}: {} (schema {})", where, e.keyword, e.detail, ev.schema_location());
  return Error::WithPayload(std::move(e), std::move(msg));
}

// Runs the same evaluation as Validate with reporting off. A Schema that was not compiled accepts
// nothing.
bool Schema::IsValid(const Value& instance) const {
  if (root_ == nullptr) return false;
  ScratchLease scratch;
  Evaluator ev(false, scratch.get(), state_->nodes.size(), instance);
  return ev.Eval(root_, instance, nullptr) && !ev.aborted();
}

// Registers the meta-schemas, so that "$schema" and "$ref" can name them. They are compiled later,
// if a requested schema refers to them.
Compiler::Compiler() : state_(std::make_shared<internal::State>()) {
  Builder b(*state_);
  for (const auto& [uri, doc] : MetaSchemas()) {
    // The built-in meta-schemas are fixed and tested; a fault in them shows as a schema that
    // does not compile, with its own error.
    Status st = b.AddDocument(uri, doc);
    (void)st;
  }
}

Compiler::~Compiler() = default;

Status Compiler::AddResource(std::string_view uri, Value document) {
  Builder b(*state_);
  return b.AddDocument(std::string(uri), std::make_shared<const Value>(std::move(document)));
}

Status Compiler::AddResourceText(std::string_view uri, std::string_view json_text) {
  Result<Value> v = Parse(json_text);
  if (!v.ok()) return Wrapf(std::move(v).error(), "schema {}", Quoted(uri));
  return AddResource(uri, std::move(*v));
}

Result<Schema> Compiler::Compile(std::string_view target) {
  Builder b(*state_);
  NERRA_ASSIGN_OR_RETURN(const internal::Node* n, b.CompileUri(target));
  Schema s;
  // The State owns the node and the values it points to. Sharing it lets the Schema go on working
  // after the Compiler is gone, which CompileSchema below depends on.
  s.state_ = state_;
  s.root_ = n;
  return s;
}

Result<Schema> CompileSchema(const Value& document, std::string_view uri) {
  std::string u = uri.empty() ? std::string("urn:nerra:schema") : std::string(uri);
  // A compiler for this call alone, so the document can refer to itself, its embedded resources
  // and the meta-schemas, but to no other document.
  Compiler c;
  NERRA_RETURN_IF_ERROR(c.AddResource(u, document));
  return c.Compile(u);
}

Result<Schema> CompileSchemaText(std::string_view json_text, std::string_view uri) {
  // A parse error is returned as it is, without the URI that AddResourceText would put in front.
  NERRA_ASSIGN_OR_RETURN(Value doc, Parse(json_text));
  return CompileSchema(doc, uri);
}

}  // namespace nerra::jsonschema
