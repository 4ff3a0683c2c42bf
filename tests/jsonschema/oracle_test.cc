// Checks the validator against python3-jsonschema's Draft202012Validator, an independent
// implementation, on a table of schemas and instances.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "jsonschema/jsonschema.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace nerra::jsonschema {
namespace {

// Each case: a schema and instances to judge. Numbers are chosen so that float arithmetic in
// the oracle gives the exact answer.
constexpr std::string_view kCases = R"JSON([
{"schema": {"type": "object", "required": ["id", "value"],
            "properties": {"id": {"type": "string", "minLength": 2, "maxLength": 4},
                           "value": {"type": "number", "minimum": -10, "exclusiveMaximum": 10},
                           "tags": {"type": "array", "items": {"type": "string"}, "uniqueItems": true}},
            "additionalProperties": false},
 "data": [{"id": "ab", "value": 1}, {"id": "a", "value": 1}, {"id": "abcde", "value": 1},
          {"id": "ab", "value": 10}, {"id": "ab", "value": -10}, {"id": "ab"},
          {"id": "ab", "value": 1, "x": 0}, {"id": "ab", "value": 1, "tags": ["a", "a"]},
          {"id": "ab", "value": 1, "tags": ["a", "b"]}, {"id": "éé", "value": 0}, [], "ab"]},
{"schema": {"type": "integer"},
 "data": [1, 1.0, 1.5, -0, 1e3, 18446744073709551616, 123456789012345678901234567890, "1", true, null]},
{"schema": {"maximum": 18446744073709551615},
 "data": [18446744073709551615, 18446744073709551616, 18446744073709551614, -18446744073709551617]},
{"schema": {"minimum": 9223372036854775807},
 "data": [9223372036854775807, 9223372036854775806, 9223372036854775808, 1e19]},
{"schema": {"const": 1}, "data": [1, 1.0, 2, "1", true, [1]]},
{"schema": {"enum": [1, "a", [1, 2], {"k": null}, false]},
 "data": [1.0, "a", [1, 2], [1.0, 2.0], [2, 1], {"k": null}, {"k": false}, false, 0, null]},
{"schema": {"uniqueItems": true},
 "data": [[1, 1.0], [1, 2], [{"a": 1, "b": 2}, {"b": 2, "a": 1}], [[1], [true]], [0, false], [null, null], []]},
{"schema": {"multipleOf": 2}, "data": [4, 4.0, 5, 1e3, -6, 0]},
{"schema": {"multipleOf": 0.5}, "data": [1.5, 2, 1.25, 0.5, -3.5]},
{"schema": {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}],
            "items": {"type": "boolean"}, "minItems": 1, "maxItems": 4},
 "data": [[1], [1, "a"], [1, "a", true, false], [1, "a", true, false, true], ["a"], [1, 2], [1, "a", 3], []]},
{"schema": {"contains": {"type": "integer", "minimum": 5}, "minContains": 2, "maxContains": 3},
 "data": [[5, 6], [5], [5, 6, 7, 8], [1, 5, "x", 9], [], "not an array"]},
{"schema": {"contains": {"const": 1}, "minContains": 0}, "data": [[], [2], [1]]},
{"schema": {"patternProperties": {"^s_": {"type": "string"}, "^n_": {"type": "number"}},
            "additionalProperties": {"type": "boolean"}, "propertyNames": {"maxLength": 5}},
 "data": [{"s_a": "x", "n_b": 1, "z": true}, {"s_a": 1}, {"n_b": "x"}, {"z": 1}, {"toolong": true}, {}]},
{"schema": {"dependentRequired": {"a": ["b", "c"]}, "dependentSchemas": {"d": {"required": ["e"]}}},
 "data": [{"a": 1, "b": 1, "c": 1}, {"a": 1, "b": 1}, {"b": 1}, {"d": 1}, {"d": 1, "e": 1}]},
{"schema": {"minProperties": 1, "maxProperties": 2}, "data": [{}, {"a": 1}, {"a": 1, "b": 2, "c": 3}, []]},
{"schema": {"if": {"properties": {"kind": {"const": "n"}}}, "then": {"required": ["num"]},
            "else": {"required": ["str"]}},
 "data": [{"kind": "n", "num": 1}, {"kind": "n"}, {"kind": "s", "str": "x"}, {"kind": "s"}, {"str": 1}]},
{"schema": {"oneOf": [{"type": "integer"}, {"minimum": 2}]}, "data": [1, 2.5, 3, 1.5]},
{"schema": {"anyOf": [{"type": "string"}, {"type": "number", "maximum": 0}]}, "data": ["x", -1, 1, null]},
{"schema": {"not": {"type": ["string", "null"]}}, "data": ["x", null, 1, {}]},
{"schema": {"$defs": {"pos": {"type": "integer", "exclusiveMinimum": 0},
                      "pair": {"type": "array", "prefixItems": [{"$ref": "#/$defs/pos"}, {"$ref": "#/$defs/pos"}]}},
            "$ref": "#/$defs/pair"},
 "data": [[1, 2], [0, 2], [1, -1], [1], "x"]},
{"schema": {"$id": "https://nerra.example/tree.json", "type": "object",
            "properties": {"value": {"type": "number"},
                           "children": {"type": "array", "items": {"$ref": "tree.json"}}},
            "required": ["value"]},
 "data": [{"value": 1}, {"value": 1, "children": [{"value": 2, "children": [{"value": 3}]}]},
          {"value": 1, "children": [{"value": 2, "children": [{"v": 3}]}]}, {"children": []}]},
{"schema": {"$id": "https://nerra.example/root.json",
            "$defs": {"a": {"$id": "nested/a.json", "$anchor": "A", "type": "string"},
                      "b": {"$ref": "nested/a.json"}},
            "properties": {"x": {"$ref": "#/$defs/b"}, "y": {"$ref": "nested/a.json#A"},
                           "z": {"$ref": "https://nerra.example/nested/a.json"}}},
 "data": [{"x": "s", "y": "s", "z": "s"}, {"x": 1}, {"y": 1}, {"z": 1}, {}]},
{"schema": {"$anchor": "top", "properties": {"self": {"$ref": "#top"}}, "type": "object"},
 "data": [{}, {"self": {}}, {"self": {"self": 1}}, 1]},
{"schema": {"$id": "https://nerra.example/list.json", "$dynamicAnchor": "item",
            "type": "array", "items": {"$dynamicRef": "#item"}},
 "data": [[], [1, "a"], [[1]], [[[]], []]]},
{"schema": {"$id": "https://nerra.example/strings.json",
            "$ref": "generic.json",
            "$defs": {"generic": {"$id": "generic.json", "type": "array", "items": {"$dynamicRef": "#elem"},
                                  "$defs": {"elem": {"$dynamicAnchor": "elem"}}},
                      "str": {"$dynamicAnchor": "elem", "type": "string"}}},
 "data": [["a", "b"], ["a", 1], []]},
{"schema": {"$id": "https://nerra.example/generic-only.json",
            "$defs": {"elem": {"$dynamicAnchor": "elem"}},
            "type": "array", "items": {"$dynamicRef": "#elem"}},
 "data": [["a", 1, null]]},
{"schema": {"type": "object", "properties": {"a": {"type": "integer"}},
            "allOf": [{"properties": {"b": {"type": "string"}}}],
            "unevaluatedProperties": false},
 "data": [{"a": 1, "b": "x"}, {"a": 1, "c": 1}, {}, {"b": 1}]},
{"schema": {"anyOf": [{"properties": {"a": true}, "required": ["a"]}, {"properties": {"b": true}, "required": ["b"]}],
            "unevaluatedProperties": false},
 "data": [{"a": 1}, {"b": 1}, {"a": 1, "b": 1}, {"a": 1, "c": 1}, {"c": 1}]},
{"schema": {"if": {"properties": {"t": {"const": 1}}, "required": ["t"]},
            "then": {"properties": {"x": true}}, "else": {"properties": {"y": true}},
            "unevaluatedProperties": false},
 "data": [{"t": 1, "x": 1}, {"t": 1, "y": 1}, {"t": 2, "y": 1}, {"y": 1}, {"t": 2}]},
{"schema": {"$defs": {"base": {"properties": {"id": true}}}, "$ref": "#/$defs/base",
            "properties": {"name": true}, "unevaluatedProperties": {"type": "integer"}},
 "data": [{"id": "x", "name": "y", "n": 1}, {"id": "x", "n": "1"}, {"other": 2.0}]},
{"schema": {"prefixItems": [{"type": "string"}], "contains": {"type": "integer"},
            "unevaluatedItems": {"type": "boolean"}},
 "data": [["a", 1, true], ["a", 1, 2], ["a", 1, null], [1], ["a", true]]},
{"schema": {"allOf": [{"prefixItems": [true, true]}], "unevaluatedItems": false},
 "data": [[1, 2], [1, 2, 3], []]},
{"schema": {"properties": {"inner": {"properties": {"a": true}, "unevaluatedProperties": false}},
            "unevaluatedProperties": false},
 "data": [{"inner": {"a": 1}}, {"inner": {"b": 1}}, {"inner": {}, "x": 1}]},
{"schema": {"properties": {"a": {"$ref": "https://json-schema.org/draft/2020-12/schema"}}},
 "data": [{"a": {"type": "string"}}, {"a": {"type": 12}}, {"a": {"minLength": -1}}, {"a": true}, {"a": 3}]},
{"schema": {"pattern": "^[a-z]+[0-9]{2}$"}, "data": ["abc12", "abc1", "ABC12", 12]},
{"schema": {"type": "string", "maxLength": 2}, "data": ["éé", "ééé", "😀😀", "😀😀😀"]},
{"schema": {"type": ["integer", "string"], "format": "email"}, "data": [1, "not an email", 1.5, null]},
{"schema": false, "data": [1, {}, null]},
{"schema": true, "data": [1, {}, null]},
{"schema": {"properties": {"a": false}}, "data": [{}, {"a": null}]},
{"schema": {"items": false, "prefixItems": [{}]}, "data": [[], [1], [1, 2]]}
])JSON";

// Both sides judge the same table: the Python script writes its verdicts as JSON, then the loop
// compiles each schema here and compares instance by instance. Positions are the sole link between
// the two, so verdict c, d belongs to instance d of case c, counting from 0.
TEST(JsonSchemaOracle, AgreesWithPythonJsonschema) {
  // Skips when the interpreter is absent, but not when its jsonschema package is. In that case the
  // import fails, the script exits with a nonzero code, and the test fails at the check of rc.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const test::TempDir tmp("nerra-oracle");
  const std::string dir = tmp.str();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. Both files are therefore complete on disk before the command below reads them; a named
  // stream would stay open and might still hold buffered text.
  std::ofstream(dir + "/cases.json") << kCases;
  // Prints one row per case and one boolean per instance, in table order. No format checker is
  // passed, so "format" does not affect the oracle's verdict: under the case with format "email",
  // the string "not an email" is valid because its type is allowed, while 1.5 and null fail on
  // type.
  std::ofstream(dir + "/oracle.py") << R"PY(
import json, sys
from jsonschema import Draft202012Validator
cases = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([[Draft202012Validator(c["schema"]).is_valid(d) for d in c["data"]] for c in cases]))
)PY";
  // Standard error is merged into the output so that a Python traceback appears in the failure
  // message. It also means that a stray warning would mix with the JSON, which is why the parse
  // below prints the whole output when it fails.
  const auto [rc, out] =
      test::RunCommand("/usr/bin/python3 " + dir + "/oracle.py " + dir + "/cases.json 2>&1");
  // Checked before parsing, since after a failed run the output is a traceback and a parse error
  // would hide the real cause.
  ASSERT_EQ(rc, 0) << out;

  // The outer array has a row for each case, and each row holds the booleans for that case's
  // instances.
  Result<Value> want = Parse(out);
  ASSERT_TRUE(want.ok()) << out;
  // Parsed from the same constant that was written to disk, so the order of cases and instances
  // cannot differ from what the oracle saw. This also puts the project's own number parsing under
  // test, on literals such as 123456789012345678901234567890.
  Result<Value> cases = Parse(kCases);
  ASSERT_TRUE(cases.ok()) << cases.error().message();
  // Protects the indexing of want by c below. The rows need no such check because the script
  // builds each one by walking that case's data array.
  ASSERT_EQ(want->items.size(), cases->items.size());
  // Counts the comparisons made, so that the loops cannot pass by doing nothing.
  int compared = 0;
  for (size_t c = 0; c < cases->items.size(); ++c) {
    const Value& cs = cases->items[c];
    // The result of Find is dereferenced without a check, so a new table entry must have both a
    // "schema" and a "data" key.
    Result<Schema> schema = CompileSchema(*cs.Find("schema"));
    // Every schema in the table is meant to compile, so a refusal stops the test. Malformed
    // schemas belong in the compile tests, where the error text is checked.
    ASSERT_TRUE(schema.ok()) << "case " << c << ": " << schema.error().message();
    const Value& data = *cs.Find("data");
    for (size_t d = 0; d < data.items.size(); ++d) {
      bool oracle = want->items[c].items[d].boolean;
      // Verdicts must rest on exact values. Under maximum 18446744073709551615, the instance
      // 18446744073709551616 is one too large and Python's integers reject it, although both
      // numbers round to the same double. Likewise, under type integer, 1.0 and 1e3 are valid and
      // 1.5 is not.
      Status st = schema->Validate(data.items[d]);
      // Does not stop at a mismatch, so one run lists every disagreement with its schema, its
      // instance and the validator's own reason. When st is ok there is no error to read, hence
      // the choice of text.
      EXPECT_EQ(st.ok(), oracle) << "case " << c << " " << ToJSON(*cs.Find("schema"))
                                 << "\n  instance " << ToJSON(data.items[d]) << ": "
                                 << (st.ok() ? "valid" : st.error().message());
      // IsValid has to give the same verdict as Validate. It is compared with st rather than with
      // the oracle, so a failure here means that the two entry points differ from each other.
      EXPECT_EQ(schema->IsValid(data.items[d]), st.ok());
      ++compared;
    }
  }
  // A floor, not an exact count, so cases can be added freely. It catches a table that has lost
  // much of its content or a parse that yields empty data arrays, which the equality checks alone
  // would accept.
  EXPECT_GT(compared, 150);
}

}  // namespace
}  // namespace nerra::jsonschema
