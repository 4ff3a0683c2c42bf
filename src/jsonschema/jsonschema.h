// A JSON Schema 2020-12 validator.
//
//   Compiler c;                                   // knows the 2020-12 meta-schemas
//   NERRA_RETURN_IF_ERROR(c.AddResource("https://example.com/s.json", doc));
//   NERRA_ASSIGN_OR_RETURN(Schema s, c.Compile("https://example.com/s.json"));
//   Status st = s.Validate(instance);            // instance: a jsonschema::Value
//
// Every keyword of the core, applicator, unevaluated and validation vocabularies is applied;
// "format", the content keywords and the meta-data keywords are annotations only. References
// resolve among the resources added to the compiler and the bundled meta-schemas: nothing is
// ever fetched. Regular expressions ("pattern", "patternProperties") use RE2 syntax.
//
// A Schema is immutable: any number of threads may validate with it at once. A Compiler is not
// thread-safe, and must not compile while Schemas it made are validating elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jsonschema/value.h"

namespace nerra::jsonschema {

inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// The payload of a validation failure (find it with As<ValidationError>(err)).
struct ValidationError {
  std::string instance_location;  // JSON pointer into the instance, "" for the whole value
  std::string keyword_location;   // absolute location of the failing keyword in the schema
  std::string keyword;            // "minimum", "required", "false", ...
  std::string detail;             // what was wrong, e.g. "-1 is less than 0"
};

namespace internal {
struct State;
struct Node;
}  // namespace internal

class Schema {
 public:
  // OK when `instance` satisfies the schema. Otherwise an error carrying a ValidationError,
  // whose message names the instance location, the keyword and the schema location:
  //   at "/value": minimum: -1 is less than 0 (schema bundle:///x.json#/properties/value)
  // An evaluation that nests too deeply, or takes more than a few steps per pair of a compiled
  // schema and an instance value (references can make a small schema exponential), stops: the
  // instance is invalid.
  Status Validate(const Value& instance) const;
  // Shorthand: Validate(instance) == OK, with no report built.
  bool IsValid(const Value& instance) const;

 private:
  friend class Compiler;
  std::shared_ptr<const internal::State> state_;
  const internal::Node* root_ = nullptr;
};

class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Adds a schema document at the absolute URI `uri` (no fragment), with the embedded resources
  // its "$id"s name. Fails on a URI already known or a malformed identifier.
  Status AddResource(std::string_view uri, Value document);
  Status AddResourceText(std::string_view uri, std::string_view json_text);

  // Compiles the schema that `uri` names (a resource, or a fragment within one: a JSON pointer
  // or an anchor). Fails when the schema or one it reaches is malformed, a reference does not
  // resolve, a pattern is not valid RE2, or references loop without consuming any input.
  Result<Schema> Compile(std::string_view uri);

 private:
  std::shared_ptr<internal::State> state_;
};

// Compiles a single schema document (its own resource at `uri`, default
// "urn:nerra:schema").
Result<Schema> CompileSchema(const Value& document, std::string_view uri = "");
Result<Schema> CompileSchemaText(std::string_view json_text, std::string_view uri = "");

}  // namespace nerra::jsonschema
