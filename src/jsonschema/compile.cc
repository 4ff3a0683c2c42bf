// The schema compiler: resources and their anchors, dialects, and each schema object compiled
// into a Node.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "jsonschema/internal.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/metaschemas.h"
#include "jsonschema/uri.h"

namespace nerra::jsonschema {
namespace {

using namespace internal;  // the compiled form and its helpers

// Builder::Walk descends by these three lists, before any dialect is known. A keyword that Compile
// follows must be in one of them: otherwise its subschemas get no entry in `info`, and Compile
// fails with "schema position not registered".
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
// The value is an object whose member values are schemas; the member names are free and become
// part of the location.
const std::initializer_list<std::string_view> kSchemaMapKeywords = {
    "$defs", "properties", "patternProperties", "dependentSchemas"};
// The value is an array of schemas; the index becomes part of the location, as in "#/allOf/0".
const std::initializer_list<std::string_view> kSchemaArrayKeywords = {"allOf", "anyOf", "oneOf",
                                                                      "prefixItems"};

// ASCII only: a letter or underscore first, then also digits, "-", "_" and ".". So "node-1" passes
// and "1node" does not. A slash is never accepted, which lets Lookup tell an anchor from a JSON
// pointer by the first byte of the fragment.
bool ValidAnchor(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// The applicator keywords that hold one schema, and where each goes.
constexpr std::pair<std::string_view, const Node * Node::*> kSchemaSlots[] = {
    {"not", &Node::not_},
    {"if", &Node::if_},
    {"then", &Node::then_},
    {"else", &Node::else_},
    {"items", &Node::items},
    {"contains", &Node::contains},
    {"additionalProperties", &Node::additional_properties},
    {"propertyNames", &Node::property_names},
};
// The numeric keywords ("multipleOf" and the bounds), and where each goes.
constexpr std::pair<std::string_view, const Value * Node::*> kNumberSlots[] = {
    {"multipleOf", &Node::multiple_of},
    {"maximum", &Node::maximum},
    {"exclusiveMaximum", &Node::exclusive_maximum},
    {"minimum", &Node::minimum},
    {"exclusiveMinimum", &Node::exclusive_minimum},
};
// The keywords that take a count (a non-negative integer) but "minContains", and where each goes.
constexpr std::pair<std::string_view, std::optional<uint64_t> Node::*> kCountSlots[] = {
    {"maxLength", &Node::max_length},         {"minLength", &Node::min_length},
    {"maxItems", &Node::max_items},           {"minItems", &Node::min_items},
    {"maxProperties", &Node::max_properties}, {"minProperties", &Node::min_properties},
    {"maxContains", &Node::max_contains},
};

// The member keyword `k` goes to in a table of them; nullptr when the table does not name it.
template <typename Slot, size_t N>
Slot SlotOf(const std::pair<std::string_view, Slot> (&slots)[N], std::string_view k) {
  // A linear search is enough for these short tables. The result is a pointer to member, so
  // callers test it against nullptr before they apply it to a node with ->*.
  for (const auto& [name, slot] : slots) {
    if (k == name) return slot;
  }
  return nullptr;
}

// Fills a State in two phases. AddDocument registers a document: Walk records the resource and
// location of its schema positions, keyed by the address of the Value, and collects anchors.
// CompileUri then turns the value a URI names into Nodes, following references through Lookup.
// Builder has no data of its own but the reference to the State, so a new one can carry on where
// an earlier one stopped.
class Builder {
 public:
  explicit Builder(State& st) : st_(st) {}

  // Registers the resources, anchors and schema positions of one document.
  Status AddDocument(std::string uri, std::shared_ptr<const Value> doc) {
    if (!uri::IsAbsolute(uri)) return Errorf("schema URI {} is not absolute", Quoted(uri));
    auto [base, frag] = uri::SplitFragment(uri);
    if (!frag.empty()) return Errorf("schema URI {} has a fragment", Quoted(uri));
    if (st_.resources.count(base)) return Errorf("schema {} is already known", Quoted(base));
    // The raw pointer is taken before `doc` is moved away. `docs` keeps the document alive, which
    // matters because `info`, `compiled`, the anchors and several Node fields hold addresses
    // inside it.
    const Value* root = doc.get();
    st_.docs.push_back(std::move(doc));
    Resource* res = NewResource(base, root);
    // Locations start at the base and "#", so the subschema "a" of "properties" becomes
    // "<base>#/properties/a".
    return Walk(root, res, base + "#", true);
  }

  Result<const Node*> CompileUri(std::string_view target) {
    // The order matters. Compiling the target marks the resources it reaches,
    // CompileDynamicAnchors adds nodes for those resources, and CheckLoops must come last to see
    // the links of all these nodes.
    NERRA_ASSIGN_OR_RETURN(const Value* v, Lookup(std::string(target)));
    NERRA_ASSIGN_OR_RETURN(const Node* n, Compile(v));
    NERRA_RETURN_IF_ERROR(CompileDynamicAnchors());
    NERRA_RETURN_IF_ERROR(CheckLoops());
    return n;
  }

 private:
  Resource* NewResource(const std::string& uri, const Value* root) {
    auto r = std::make_unique<Resource>();
    r->uri = uri;
    r->root = root;
    Resource* p = r.get();
    // The store owns the resource and `resources` has only a pointer, so one resource can answer
    // to several URIs. The assignment below replaces an existing entry, so callers look for a
    // conflict first.
    st_.resource_store.push_back(std::move(r));
    st_.resources[uri] = p;
    return p;
  }

  Status Walk(const Value* v, Resource* res, const std::string& loc, bool doc_root) {
    // Already registered: positions reached a second time, for instance below a value that Lookup
    // registers late, keep their first resource and location.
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
        res = NewResource(base, v);
      }
    }
    // Recorded after $id is handled, so a schema with its own $id belongs to the resource it
    // opens. Its location still counts from the root of the document.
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
      // A dynamic anchor is also a plain one, so an ordinary "$ref" can name it. The entry in
      // `dynamic_anchors` is what lets Reference tell the two apart.
      NERRA_RETURN_IF_ERROR(AddAnchor(res, a->str, v, loc));
      res->dynamic_anchors[a->str] = v;
    }
    // Descends only into keywords known to hold schemas. An "$id" or "$anchor" inside "const",
    // "enum" or an unknown keyword is plain data and must not register anything. The shape of a
    // keyword's value is not checked here; the compile step does that.
    for (const Member& m : v->members) {
      std::string child_loc = loc + "/" + EscapeToken(m.key);
      if (std::find(kSingleSchemaKeywords.begin(), kSingleSchemaKeywords.end(), m.key) !=
          kSingleSchemaKeywords.end()) {
        NERRA_RETURN_IF_ERROR(Walk(&m.value, res, child_loc, false));
      } else if (std::find(kSchemaMapKeywords.begin(), kSchemaMapKeywords.end(), m.key) !=
                 kSchemaMapKeywords.end()) {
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
    // emplace leaves an existing entry alone. The same name on the same schema is fine, as when
    // "$anchor" and "$dynamicAnchor" agree; on another schema of the resource it is an error.
    auto [it, inserted] = res->anchors.emplace(name, v);
    if (!inserted && it->second != v) {
      return Errorf("{}: anchor {} is defined twice in {}", loc, Quoted(name), res->uri);
    }
    return OkStatus();
  }

  // The schema value an absolute URI names.
  Result<const Value*> Lookup(const std::string& target) {
    // The fragment decides what is returned: none gives the resource's root, one that starts with
    // a slash is a JSON pointer, and anything else is an anchor name. The base must match a
    // registered URI exactly, so callers resolve relative references beforehand.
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
    // Walk records only objects and booleans, so a document whose root is, say, an array has no
    // entry here.
    if (root_info == st_.info.end()) {
      return Errorf("reference {} does not resolve: {} is not a schema", Quoted(target), base);
    }
    // `near` is the last registered schema on the way and `tail` the path walked since then.
    // Together they give an unregistered target its resource and location. For "#/x-types/a", with
    // "x-types" unknown, `near` stays at the root and `tail` ends as "/x-types/a".
    const Info* near = &root_info->second;
    std::string tail;  // the path below the nearest known schema
    size_t pos = 1;
    // `<=` lets a pointer that ends in a slash yield one last empty token: "/" names the member
    // whose key is empty, not the root.
    while (pos <= frag.size()) {
      size_t next = frag.find('/', pos);
      std::string tok =
          frag.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      std::string key;
      // Unescapes in one pass from left to right, so that "~01" becomes "~1". Replacing "~0" first
      // and "~1" afterwards would wrongly turn it into a slash.
      for (size_t k = 0; k < tok.size(); ++k) {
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
        size_t idx = std::stoul(key);
        if (idx < cur->items.size()) child = &cur->items[idx];
      }
      if (child == nullptr) {
        return Errorf("reference {} does not resolve: nothing at that pointer", Quoted(target));
      }
      cur = child;
      tail += "/" + EscapeToken(key);
      // A registered schema becomes the new starting point, so a nested $id passed on the way
      // supplies the base URI for what lies below it.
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
      // Walk skips a target that is neither an object nor a boolean without an error; Compile then
      // refuses it.
      NERRA_RETURN_IF_ERROR(Walk(cur, copy.resource, copy.location + tail, false));
    }
    return cur;
  }

  // Sets the vocabulary mask of a resource once, from the "$schema" at the resource's own root.
  // All vocabularies apply when there is no "$schema", when it names draft 2020-12, or when the
  // meta-schema has no "$vocabulary".
  Status EnsureDialect(Resource* res) {
    if (res->vocab) return OkStatus();
    res->vocab = internal::kAllVocabs;
    const Value* s = res->root->Find("$schema");
    if (s == nullptr) return OkStatus();
    if (!s->is_string()) return Errorf("{}: $schema must be a string", res->uri);
    // The fragment is dropped, so a "$schema" written with a trailing "#" names the same
    // meta-schema.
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
    uint8_t mask = 0;
    constexpr std::string_view kPrefix = "https://json-schema.org/draft/2020-12/vocab/";
    for (const Member& m : vocabs->members) {
      // The flag matters only for vocabularies not handled below: true makes them an error, false
      // lets them be skipped. A known one sets its bit either way, so applicator true with
      // validation false gives kApplicator | kValidation.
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
        // These need no bit, because CoreKeyword and AnnotationKeyword run whatever the mask is.
        // Other names under the prefix fall through to the `required` test.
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

  // Compiles a subschema of `parent`. `v` must be the value inside the stored document and not a
  // copy, because Compile finds its registration by address. `keyword` serves only the error text.
  Result<const Node*> Child(const Node* parent, const Value& v, std::string_view keyword) {
    if (!v.is_object() && !v.is_bool()) {
      return Errorf("{}/{}: must be a schema (an object or a boolean)", parent->location, keyword);
    }
    return Compile(&v);
  }

  // A count as an unsigned integer; nullopt for a non-number, a fraction or a negative value.
  static std::optional<uint64_t> NonNegativeInt(const Value& v) {
    if (!v.is_number() || !v.integral || v.d < 0) return std::nullopt;
    if (v.rep == Value::Rep::kInt) return static_cast<uint64_t>(v.i);
    if (v.rep == Value::Rep::kUint) return v.u;
    // Casting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so the cast
    // stops short of that. A count of 1e20 becomes the largest uint64_t.
    if (v.d >= 1.8e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v.d);
  }

  // Compiles each schema value once, by address; later calls return the same Node. The State owns
  // the nodes, and the links between them are plain pointers.
  Result<const Node*> Compile(const Value* v) {
    if (auto it = st_.compiled.find(v); it != st_.compiled.end()) return it->second;
    // Must precede the `info` lookup: values that are no schema are never registered and would
    // otherwise get the internal error.
    if (!v->is_object() && !v->is_bool()) {
      return Error::New("a schema must be an object or a boolean");
    }
    auto inf = st_.info.find(v);
    if (inf == st_.info.end()) return Error::New("internal: schema position not registered");
    Resource* res = inf->second.resource;
    NERRA_RETURN_IF_ERROR(EnsureDialect(res));
    // Tells CompileDynamicAnchors that evaluation may enter this resource.
    res->touched = true;
    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    st_.nodes.push_back(std::move(owned));
    // Entered before the keywords are compiled, so a recursive schema ends: in
    // {"properties":{"next":{"$ref":"#"}}} the reference finds the root's node here, still
    // unfinished, and links to it. Code that runs during compilation must therefore not rely on
    // the fields of a linked node.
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
    for (const Member& m : v->members) NERRA_RETURN_IF_ERROR(Keyword(n, *res->vocab, m));
    // "minContains" and "maxContains" mean nothing without "contains". This waits until all
    // members are read, because they may come in any order.
    if (!n->contains) {
      n->min_contains = 1;
      n->max_contains.reset();
    }
    return n;
  }

  static Error Bad(const Node* n, std::string_view kw, std::string_view what) {
    return Errorf("{}/{}: {}", n->location, kw, what);
  }

  // One keyword of the schema object compiled into `n`, by the vocabularies `vocab` of its
  // dialect. Every keyword no vocabulary knows is an annotation or unknown: ignored.
  Status Keyword(Node* n, uint8_t vocab, const Member& m) {
    // The groups are tried in turn until one claims the keyword. One whose vocabulary is off is
    // not compiled: without kApplicator, "allOf" drops through to AnnotationKeyword, which accepts
    // it unread.
    NERRA_ASSIGN_OR_RETURN(bool done, CoreKeyword(n, m));
    if (!done && (vocab & kApplicator)) {
      NERRA_ASSIGN_OR_RETURN(done, ApplicatorKeyword(n, m));
    }
    if (!done && (vocab & kUnevaluated) &&
        (m.key == "unevaluatedItems" || m.key == "unevaluatedProperties")) {
      NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, m.value, m.key));
      (m.key == "unevaluatedItems" ? n->unevaluated_items : n->unevaluated_properties) = c;
      done = true;
    }
    if (!done && (vocab & kValidation)) {
      NERRA_ASSIGN_OR_RETURN(done, ValidationKeyword(n, m));
    }
    if (!done) return AnnotationKeyword(n, m);
    return OkStatus();
  }

  // "$ref", "$dynamicRef", "$defs", "$comment" and "$vocabulary"; false for any other keyword.
  Result<bool> CoreKeyword(Node* n, const Member& m) {
    const std::string& k = m.key;
    const Value& x = m.value;
    if (k == "$ref" || k == "$dynamicRef") {
      if (!x.is_string()) return Bad(n, k, "must be a string");
      // Resolved against the resource's URI, so "#/$defs/a" stays within the nearest enclosing
      // $id.
      NERRA_RETURN_IF_ERROR(
          Reference(n, k == "$dynamicRef", uri::Resolve(n->resource->uri, x.str)));
    } else if (k == "$defs") {
      if (!x.is_object()) return Bad(n, k, "must be an object");
      // Definitions are compiled even if nothing refers to them, so that mistakes in them are
      // reported. The nodes are not linked from `n`.
      for (const Member& d : x.members) NERRA_RETURN_IF_ERROR(Child(n, d.value, k));
    } else if (k == "$comment") {
      if (!x.is_string()) return Bad(n, k, "must be a string");
    } else if (k == "$vocabulary") {
      if (!x.is_object()) return Bad(n, k, "must be an object");
    } else {
      return false;
    }
    return true;
  }

  // A "$ref" (or, when `dynamic`, a "$dynamicRef") of `n` to the absolute URI `target`.
  Status Reference(Node* n, bool dynamic, const std::string& target) {
    NERRA_ASSIGN_OR_RETURN(const Value* tv, Lookup(target));
    // The target may be a schema still being compiled, `n` itself included; the pointer is all
    // that is needed here.
    NERRA_ASSIGN_OR_RETURN(const Node* tn, Compile(tv));
    if (!dynamic) {
      n->ref = tn;
      return OkStatus();
    }
    n->dyn_target = tn;
    std::string frag = uri::SplitFragment(target).second;
    auto tinfo = st_.info.find(tv);
    const Resource* tres = tinfo == st_.info.end() ? nullptr : tinfo->second.resource;
    if (tres != nullptr && !frag.empty() && frag[0] != '/') {
      auto da = tres->dynamic_anchors.find(frag);
      // `dyn_anchor` is set only if the fragment is a "$dynamicAnchor" on the very schema found.
      // With a plain "$anchor" or a JSON pointer it stays empty, and CheckLoops then follows the
      // link like a "$ref".
      if (da != tres->dynamic_anchors.end() && da->second == tv) n->dyn_anchor = frag;
    }
    return OkStatus();
  }

  // The keywords of the applicator vocabulary; false for any other keyword.
  Result<bool> ApplicatorKeyword(Node* n, const Member& m) {
    const std::string& k = m.key;
    const Value& x = m.value;
    if (k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems") {
      if (!x.is_array() || x.items.empty())
        return Bad(n, k, "must be a non-empty array of schemas");
      std::vector<const Node*>& dst = k == "allOf"   ? n->all_of
                                      : k == "anyOf" ? n->any_of
                                      : k == "oneOf" ? n->one_of
                                                     : n->prefix_items;
      for (const Value& e : x.items) {
        NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, e, k));
        dst.push_back(c);
      }
    } else if (const Node* Node::*slot = SlotOf(kSchemaSlots, k); slot != nullptr) {
      // Caught before the general case, where Child would also refuse the array but without
      // pointing to "prefixItems".
      if (k == "items" && x.is_array()) {
        return Bad(n, k, "must be a schema (a list of item schemas is prefixItems)");
      }
      NERRA_ASSIGN_OR_RETURN(n->*slot, Child(n, x, k));
    } else if (k == "properties" || k == "dependentSchemas") {
      if (!x.is_object()) return Bad(n, k, "must be an object of schemas");
      auto& dst = k == "properties" ? n->properties : n->dependent_schemas;
      for (const Member& e : x.members) {
        NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, e.value, k));
        dst.emplace_back(e.key, c);
      }
      // Properties end up in byte order of their names whatever the order in the document;
      // dependent schemas keep the document's order.
      if (k == "properties")
        std::sort(dst.begin(), dst.end(), [](auto& a, auto& b) { return a.first < b.first; });
    } else if (k == "patternProperties") {
      if (!x.is_object()) return Bad(n, k, "must be an object of schemas");
      for (const Member& e : x.members) {
        // The member name is the pattern. It is compiled before the schema, so a bad pattern is
        // reported first; the entry then owns the RE2.
        NERRA_ASSIGN_OR_RETURN(std::unique_ptr<RE2> re, Regex(n, k, e.key));
        NERRA_ASSIGN_OR_RETURN(const Node* c, Child(n, e.value, k));
        n->pattern_properties.emplace_back(std::move(re), c);
      }
    } else {
      return false;
    }
    return true;
  }

  // The keywords of the validation vocabulary; false for any other keyword.
  Result<bool> ValidationKeyword(Node* n, const Member& m) {
    const std::string& k = m.key;
    const Value& x = m.value;
    if (k == "type") {
      NERRA_ASSIGN_OR_RETURN(n->types, Types(n, x));
    } else if (k == "enum") {
      if (!x.is_array()) return Bad(n, k, "must be an array");
      // Points into the document instead of copying, as do "const" and the numeric bounds;
      // State::docs keeps the target alive.
      n->enum_ = &x;
    } else if (k == "const") {
      n->const_ = &x;
    } else if (const Value* Node::*bound = SlotOf(kNumberSlots, k); bound != nullptr) {
      if (!x.is_number()) return Bad(n, k, "must be a number");
      // A positive double settles it. Otherwise the value itself is compared with 0, so a number
      // whose `d` is not above 0 is refused only if CompareNumbers agrees.
      if (k == "multipleOf" && !(x.d > 0) && CompareNumbers(x, Value::Int(0)) <= 0) {
        return Bad(n, k, "must be greater than 0");
      }
      n->*bound = &x;
    } else if (auto count = SlotOf(kCountSlots, k); count != nullptr || k == "minContains") {
      std::optional<uint64_t> u = NonNegativeInt(x);
      if (!u) return Bad(n, k, "must be a non-negative integer");
      if (count != nullptr) {
        n->*count = u;
      } else {
        n->min_contains = *u;
      }
    } else if (k == "pattern") {
      if (!x.is_string()) return Bad(n, k, "must be a string");
      NERRA_ASSIGN_OR_RETURN(n->pattern, Regex(n, k, x.str));
    } else if (k == "uniqueItems") {
      if (!x.is_bool()) return Bad(n, k, "must be a boolean");
      n->unique_items = x.boolean;
    } else if (k == "required") {
      NERRA_ASSIGN_OR_RETURN(n->required, Names(x, Bad(n, k, "must be an array of strings")));
    } else if (k == "dependentRequired") {
      // One error serves both a value that is not an object and a member whose list is wrong.
      const Error wrong = Bad(n, k, "must be an object of string arrays");
      if (!x.is_object()) return wrong;
      for (const Member& e : x.members) {
        NERRA_ASSIGN_OR_RETURN(std::vector<std::string> names, Names(e.value, wrong));
        n->dependent_required.emplace_back(e.key, std::move(names));
      }
    } else {
      return false;
    }
    return true;
  }

  // The bit set of a "type": one type name or an array of them.
  static Result<uint8_t> Types(const Node* n, const Value& x) {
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
      const uint8_t b = bit(x.str);
      if (b == 0) return Bad(n, "type", "unknown type " + Quoted(x.str));
      return b;
    }
    if (!x.is_array()) return Bad(n, "type", "must be a type name or an array of them");
    uint8_t mask = 0;
    for (const Value& e : x.items) {
      uint8_t b = e.is_string() ? bit(e.str) : 0;
      if (b == 0) return Bad(n, "type", "unknown type " + Show(e));
      mask |= b;
    }
    if (mask == 0) return Bad(n, "type", "must name at least one type");
    return mask;
  }

  // An array of strings; `wrong` for anything else.
  static Result<std::vector<std::string>> Names(const Value& x, const Error& wrong) {
    // Order and duplicates are kept, and an empty array gives an empty list.
    if (!x.is_array()) return wrong;
    std::vector<std::string> names;
    for (const Value& e : x.items) {
      if (!e.is_string()) return wrong;
      names.push_back(e.str);
    }
    return names;
  }

  // The keywords every dialect checks the form of: the string annotations and "contentSchema".
  Status AnnotationKeyword(Node* n, const Member& m) {
    const std::string& k = m.key;
    if (k == "format" || k == "contentEncoding" || k == "contentMediaType" || k == "title" ||
        k == "description") {
      if (!m.value.is_string()) return Bad(n, k, "must be a string");
    } else if (k == "contentSchema") {
      // Compiled so that mistakes in it are reported; the node is not stored in `n`.
      NERRA_RETURN_IF_ERROR(Child(n, m.value, k));
    }
    return OkStatus();
  }

  Result<std::unique_ptr<RE2>> Regex(const Node* n, std::string_view kw, const std::string& src) {
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern itself; here the message goes into the returned error.
    // RE2 has no backreferences or lookaround, so patterns that use them fail at this point.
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
    bool progress = true;
    // Repeats until a pass finds nothing new. Compiling an anchor of one resource can touch
    // another that this pass has already gone by, and that one needs a further pass.
    while (progress) {
      progress = false;
      // Indexed, with the size read anew each time, because Compile can register new resources
      // through Lookup and so grow the store.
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
    // A depth-first search; a node met while still at 1 closes a loop. With the root
    // {"$ref":"#/$defs/b"} and b as {"allOf":[{"$ref":"#"}]}, the path runs root, b, the allOf
    // entry, and root again, which is an error. Nodes at 2 are not searched again, so shared
    // schemas cost one visit.
    std::unordered_map<const Node*, uint8_t> color;  // 1 on the path, 2 done
    std::function<Status(const Node*)> visit = [&](const Node* n) -> Status {
      uint8_t& c = color[n];
      if (c == 2) return OkStatus();
      if (c == 1) {
        return Errorf("{}: references loop without consuming any input", n->location);
      }
      c = 1;
      // Links such as "properties" and "items" are left out because they move on to a part of the
      // instance, so recursion through them ends with the instance. A "$dynamicRef" with an anchor
      // name is left out too, as its final target depends on the evaluation.
      if (n->ref) NERRA_RETURN_IF_ERROR(visit(n->ref));
      if (n->dyn_target && n->dyn_anchor.empty()) NERRA_RETURN_IF_ERROR(visit(n->dyn_target));
      for (const Node* s : n->all_of) NERRA_RETURN_IF_ERROR(visit(s));
      color[n] = 2;
      return OkStatus();
    };
    for (const auto& n : st_.nodes) NERRA_RETURN_IF_ERROR(visit(n.get()));
    return OkStatus();
  }

  State& st_;
};

// Parsed on first use and then shared: Compilers hold the same const documents, while what is
// registered about them stays in each State. The vector is never freed, so no destructor runs on
// it at exit.
const std::vector<std::pair<std::string, std::shared_ptr<const Value>>>& MetaSchemas() {
  static const auto* kMeta = [] {
    auto* out = new std::vector<std::pair<std::string, std::shared_ptr<const Value>>>();
    for (const internal::EmbeddedSchema& e : internal::EmbeddedMetaSchemas()) {
      Result<Value> v = Parse(e.text);
      if (!v.ok()) continue;  // the build embeds files it has checked; never happens
      const Value* id = v->Find("$id");
      if (id == nullptr || !id->is_string()) continue;
      std::string uri = id->str;
      out->emplace_back(uri, std::make_shared<const Value>(std::move(*v)));
    }
    return out;
  }();
  return *kMeta;
}

}  // namespace

Compiler::Compiler() : state_(std::make_shared<internal::State>()) {
  Builder b(*state_);
  // Registers the meta-schemas in every new Compiler, so "$schema" and references can find them
  // without fetching. Their order does not matter, since AddDocument resolves no references. Their
  // URIs are taken from then on, and a caller's document under one of them is refused.
  for (const auto& [uri, doc] : MetaSchemas()) {
    // The built-in meta-schemas are fixed and tested: one that does not load is a broken build.
    if (Status st = b.AddDocument(uri, doc); !st.ok()) {
      std::fprintf(stderr, "built-in meta-schema %s: %s\n", uri.c_str(),
                   st.error().message().c_str());
      std::abort();
    }
  }
}

Compiler::~Compiler() = default;

Status Compiler::AddResource(std::string_view uri, Value document) {
  Builder b(*state_);
  // The document is moved to its final place before registration, because everything recorded
  // about it is keyed by address.
  return b.AddDocument(std::string(uri), std::make_shared<const Value>(std::move(document)));
}

Status Compiler::AddResourceText(std::string_view uri, std::string_view json_text) {
  Result<Value> v = Parse(json_text);
  // Adds the URI to the parse error, so a caller that loads several schemas can tell which one
  // failed.
  if (!v.ok()) return Wrapf(std::move(v).error(), "schema {}", Quoted(uri));
  return AddResource(uri, std::move(*v));
}

// `target` is an absolute URI of a loaded schema, with or without a fragment. The Schema shares
// the State, so its nodes and documents outlive the Compiler. Compiling the same target again
// returns the same root node.
Result<Schema> Compiler::Compile(std::string_view target) {
  Builder b(*state_);
  NERRA_ASSIGN_OR_RETURN(const internal::Node* n, b.CompileUri(target));
  Schema s;
  s.state_ = state_;
  s.root_ = n;
  return s;
}

Result<Schema> CompileSchema(const Value& document, std::string_view uri) {
  std::string u = uri.empty() ? std::string("urn:nerra:schema") : std::string(uri);
  Compiler c;
  // AddResource takes its document by value, so this copies it and the caller's may go away.
  // Compiling by `u` works even if the document has another $id, since it is registered under both
  // URIs.
  NERRA_RETURN_IF_ERROR(c.AddResource(u, document));
  return c.Compile(u);
}

Result<Schema> CompileSchemaText(std::string_view json_text, std::string_view uri) {
  // A parse error is returned as it is, without the URI that AddResourceText puts in front.
  NERRA_ASSIGN_OR_RETURN(Value doc, Parse(json_text));
  return CompileSchema(doc, uri);
}

}  // namespace nerra::jsonschema
