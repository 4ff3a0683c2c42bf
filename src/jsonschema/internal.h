// The compiled form of a schema, shared by the compiler (compile.cc) and the evaluator
// (evaluate.cc). Internal to the package.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "jsonschema/jsonschema.h"

namespace nerra::jsonschema::internal {

// Vocabularies whose keywords a resource's dialect turns on (the core is always on).
enum Vocab : uint8_t {
  kApplicator = 1,
  kUnevaluated = 2,
  kValidation = 4,
  kAllVocabs = 7,
};

struct Resource {
  std::string uri;  // absolute, without fragment
  const Value* root = nullptr;
  std::unordered_map<std::string, const Value*> anchors;
  std::unordered_map<std::string, const Value*> dynamic_anchors;
  std::unordered_map<std::string, const Node*> dynamic_nodes;  // compiled dynamic anchors
  bool touched = false;                                        // some schema of it compiled
  bool dynamic_done = false;
  std::optional<uint8_t> vocab;
};

// Where a schema value stands: its resource and its location for messages.
struct Info {
  Resource* resource = nullptr;
  std::string location;  // document URI "#" JSON pointer
};

struct Node {
  bool is_bool = false;
  bool bool_value = true;
  std::string location;
  const Resource* resource = nullptr;

  const Node* ref = nullptr;
  const Node* dyn_target = nullptr;  // $dynamicRef: the statically resolved schema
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
  std::optional<uint64_t> max_length, min_length, max_items, min_items, max_properties,
      min_properties;
  std::unique_ptr<RE2> pattern;
  bool unique_items = false;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
};

struct State {
  std::vector<std::shared_ptr<const Value>> docs;
  std::vector<std::unique_ptr<Resource>> resource_store;
  std::unordered_map<std::string, Resource*> resources;
  std::unordered_map<const Value*, Info> info;
  std::unordered_map<const Value*, Node*> compiled;
  std::vector<std::unique_ptr<Node>> nodes;
};

// The instance types a schema's "type" admits, as a bit set.
enum TypeBit : uint8_t {
  kNullBit = 1,
  kBoolBit = 2,
  kObjectBit = 4,
  kArrayBit = 8,
  kNumberBit = 16,
  kStringBit = 32,
  kIntegerBit = 64,
};

// A JSON pointer token: "~" and "/" escaped.
inline std::string EscapeToken(std::string_view s) {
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

inline std::string Quoted(std::string_view s) { return Quote(s); }

// A value for a message, cut short when long.
inline std::string Show(const Value& v) {
  std::string s = v.is_string() ? Quote(v.str) : ToJSON(v);
  if (s.size() <= 64) return s;
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

}  // namespace nerra::jsonschema::internal
