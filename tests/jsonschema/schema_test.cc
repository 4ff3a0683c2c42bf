/*
 * Tests the schema compiler and validator from both ends: which schemas are refused and with what
 * message, and how compiled ones judge instances. Most tests go through two helpers, one parsing
 * an instance and one compiling a schema, while the Compiler tests register several documents by
 * URI first and compile afterwards. Several tests guard the limits on loops, depth and steps,
 * where evaluation must end with an error instead of running on. The last one feeds damaged
 * schemas through the same path and requires Validate and IsValid to agree.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jsonschema/jsonschema.h"

namespace nerra::jsonschema {
namespace {

// Uses EXPECT because ASSERT works only in functions returning void. After bad text the failure is
// recorded and the caller goes on with a default Value, so look for this message first when later
// checks in a test fail too.
Value P(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : Value();
}

// For schemas that must compile. Like P, it records a failure and returns a default object instead
// of stopping the test. With no URI given, messages locate the schema under urn:nerra:schema.
Schema MustCompile(std::string_view text, std::string_view uri = "") {
  Result<Schema> s = CompileSchemaText(text, uri);
  EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().message());
  return s.ok() ? *s : Schema();
}

TEST(Compile, RefusesMalformedSchemas) {
  struct Case {
    const char* schema;
    const char* error;  // a part of the message
  } cases[] = {
      {R"({"$ref": "other.json"})",
       R"(reference "urn:other.json" does not resolve: no such schema is loaded)"},
      {R"({"$ref": "https://example.com/remote.json"})", "nothing is fetched"},
      {R"({"$ref": "#/$defs/missing"})", "nothing at that pointer"},
      {R"({"$ref": "#nope"})", R"(no anchor "nope")"},
      {R"({"pattern": "(?<=a)b"})",
       "urn:nerra:schema#/pattern: \"(?<=a)b\" is not a valid RE2 pattern"},
      {R"({"patternProperties": {"(": {}}})", "is not a valid RE2 pattern"},
      {R"({"items": [{}]})", "#/items: must be a schema"},
      {R"({"type": "float"})", "#/type: unknown type \"float\""},
      {R"({"minLength": "2"})", "#/minLength: must be a non-negative integer"},
      {R"({"minLength": 1.5})", "#/minLength: must be a non-negative integer"},
      {R"({"multipleOf": 0})", "#/multipleOf: must be greater than 0"},
      {R"({"required": "a"})", "#/required: must be an array of strings"},
      {R"({"properties": {"a": 1}})", "#/properties: must be a schema"},
      {R"({"allOf": []})", "#/allOf: must be a non-empty array of schemas"},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", "is not supported"},
      {R"({"$defs": {"a": {"$anchor": "x"}, "b": {"$anchor": "x"}}})",
       "anchor \"x\" is defined twice"},
      {R"({"$defs": {"a": {"pattern": "["}}})", "is not a valid RE2 pattern"},
      // References that re-enter a schema with the same instance never end.
      {R"({"$ref": "#"})", "references loop without consuming any input"},
      {R"({"$defs": {"a": {"allOf": [{"$ref": "#/$defs/b"}]}, "b": {"$ref": "#/$defs/a"}},
           "$ref": "#/$defs/a"})",
       "references loop without consuming any input"},
      {"[]", "a schema must be an object or a boolean"},
  };
  for (const Case& c : cases) {
    Result<Schema> s = CompileSchemaText(c.schema);
    ASSERT_FALSE(s.ok()) << c.schema;
    // Looks for a fragment, so the table can leave out the location prefix where it is not the
    // point of the case.
    EXPECT_NE(s.error().message().find(c.error), std::string::npos)
        << c.schema << "\n  got: " << s.error().message();
  }
}

// In these schemas a reference leads back to the same schema with the same instance, but only
// behind an anyOf, not or oneOf. They must therefore compile, unlike the unconditional loops
// refused above.
TEST(Validate, ConditionalLoopsEndWithAnError) {
  // A loop that only some instances enter: caught while evaluating, not at compile time.
  Schema s = MustCompile(R"({"anyOf": [{"type": "string"}, {"$ref": "#"}]})");
  // The string matches the first branch, and the loop behind the second must not spoil that. The
  // number 1 fails the first branch, leaving nothing but the loop, so it is invalid.
  EXPECT_TRUE(s.IsValid(P(R"("x")")));
  EXPECT_FALSE(s.IsValid(P("1")));
  Schema t = MustCompile(R"({"not": {"$ref": "#"}})");
  // A loop treated as an ordinary mismatch would be inverted by "not" and come out valid. It has
  // to count as an error that "not" cannot turn round.
  EXPECT_FALSE(t.IsValid(P("1")));
  // The dynamic reference lands on d itself, so judging the first oneOf branch means judging d
  // again with the same 1.
  Schema u = MustCompile(
      R"({"$defs": {"d": {"$dynamicAnchor": "x", "oneOf": [{"$dynamicRef": "#x"}, {"type": "null"}]}},
          "$ref": "#/$defs/d"})");
  Status st = u.Validate(P("1"));
  ASSERT_FALSE(st.ok());
}

TEST(Validate, EvaluationDepthIsBounded) {
  // Several schemas per level of a deep instance: evaluation stops with an error, not a crash.
  Schema s = MustCompile(
      R"({"$defs": {"n": {"allOf": [{"allOf": [{"anyOf": [{"type": "integer"},
          {"items": {"$ref": "#/$defs/n"}}]}]}]}}, "$ref": "#/$defs/n"})");
  // Each array level passes through five schema objects: n, the two nested in its allOf chain, the
  // items branch and the $ref. So 510 brackets ask for roughly 2550 nested evaluations, while the
  // nesting of the instance itself must still be accepted by the parser.
  std::string deep(510, '[');
  deep += "1";
  deep += std::string(510, ']');
  Status st = s.Validate(P(deep));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("schema evaluation nests too deeply"), std::string::npos)
      << st.error().message();
}

TEST(Validate, StepsAreBounded) {
  // Found by fuzz_jsonschema: every level applies the next one twice, so 30 definitions ask for
  // 2^29 evaluations of one number.
  std::string defs = R"("d0": {"type": "integer"})";
  // Each definition refers only to the one before it, so there is no loop for the compiler to
  // refuse; the cost is pure repetition. Doubled braces are fmt's escape for one brace: i = 1 adds
  // d1 with an allOf holding two references to d0.
  for (int i = 1; i < 30; ++i) {
    defs += fmt::format(
        R"(, "d{}": {{"allOf": [{{"$ref": "#/$defs/d{}"}}, {{"$ref": "#/$defs/d{}"}}]}})", i, i - 1,
        i - 1);
  }
  Schema s = MustCompile(R"({"$defs": {)" + defs + R"(}, "$ref": "#/$defs/d29"})");
  Status st = s.Validate(P("1"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("schema evaluation takes too many steps"), std::string::npos)
      << st.error().message();
  // The number does satisfy d0, so false here comes from the step limit and not from a type
  // mismatch.
  EXPECT_FALSE(s.IsValid(P("1")));

  // The limit grows with the instance: a long array takes as many steps as it needs.
  Schema items = MustCompile(R"({"items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}})");
  std::string many = "[1";
  // Makes 20001 integers, each failing the string branch before matching the integer one. That is
  // about 60000 evaluations, which a fixed limit suited to small instances could refuse.
  for (int i = 0; i < 20000; ++i) many += ",2";
  many += "]";
  EXPECT_TRUE(items.Validate(P(many)).ok());
}

// The reference to the root is legal here because it sits under "items": each pass goes one array
// deeper into the instance, so recursion ends where the nesting does.
TEST(Validate, RecursionFollowsTheInstance) {
  Schema s =
      MustCompile(R"({"anyOf": [{"type": "integer"}, {"type": "array", "items": {"$ref": "#"}}]})");
  std::string deep(400, '[');
  deep += "1";
  deep += std::string(400, ']');
  EXPECT_TRUE(s.IsValid(P(deep)));
  // Same nesting, but with a string at the bottom. The failure has to travel up through all 400
  // anyOf levels.
  std::string bad(400, '[');
  bad += "\"x\"";
  bad += std::string(400, ']');
  EXPECT_FALSE(s.IsValid(P(bad)));
}

TEST(Validate, ReportsNameTheInstanceLocationAndKeyword) {
  // Whole messages are compared, so any change of wording shows up here. In the first case the
  // value 5 sits at index 1 under the key a/b, and the slash is written ~1 in both the instance
  // and the schema pointer, giving /a~1b/1. Lengths count characters, not bytes: "é" has length 1.
  struct Case {
    const char* schema;
    const char* instance;
    const char* message;
  } cases[] = {
      {R"({"properties": {"a/b": {"items": {"maximum": 3}}}})", R"({"a/b": [1, 5]})",
       R"(at "/a~1b/1": maximum: 5 is greater than 3 (schema urn:nerra:schema#/properties/a~1b/items))"},
      {R"({"type": ["string", "null"]})", "1.0",
       "at the top level: type: want null or string, got integer (schema urn:nerra:schema#)"},
      {R"({"required": ["id"]})", "{}",
       R"(at the top level: required: missing property "id" (schema urn:nerra:schema#))"},
      {R"({"unevaluatedProperties": false, "properties": {"a": true}})", R"({"a": 1, "b": 2})",
       R"(at the top level: unevaluatedProperties: property "b" is not allowed (schema urn:nerra:schema#))"},
      {R"({"oneOf": [{"minimum": 0}, {"maximum": 10}]})", "5",
       "at the top level: oneOf: matches schemas 0 and 1, want exactly one (schema "
       "urn:nerra:schema#)"},
      {R"({"contains": {"const": 1}, "minContains": 2})", "[1, 2]",
       "at the top level: minContains: 1 items match contains, want at least 2 (schema "
       "urn:nerra:schema#)"},
      {R"({"$defs": {"s": {"type": "string", "minLength": 3}}, "items": {"$ref": "#/$defs/s"}})",
       R"(["abc", "é"])",
       R"(at "/1": minLength: length 1 is less than 3 (schema urn:nerra:schema#/$defs/s))"},
      {R"({"pattern": "^[a-z]+$"})", R"("A")",
       R"(at the top level: pattern: "A" does not match "^[a-z]+$" (schema urn:nerra:schema#))"},
      {R"({"prefixItems": [true], "items": false})", "[1, 2]",
       "at the top level: items: item 1 is not allowed (schema urn:nerra:schema#)"},
  };
  for (const Case& c : cases) {
    Schema s = MustCompile(c.schema);
    Status st = s.Validate(P(c.instance));
    ASSERT_FALSE(st.ok()) << c.schema;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(Compiler, ResourcesReferToEachOther) {
  Compiler c;
  ASSERT_TRUE(
      c.AddResourceText("https://nerra.example/defs.json",
                        R"({"$defs": {"id": {"type": "string", "pattern": "^[0-9A-Z]{26}$"}}})")
          .ok());
  ASSERT_TRUE(c.AddResourceText("https://nerra.example/item.json",
                                R"({"properties": {"id": {"$ref": "defs.json#/$defs/id"}}})")
                  .ok());
  // A URI can be registered once, and it must be absolute. Both refusals come from the add call,
  // before anything is compiled.
  EXPECT_FALSE(c.AddResourceText("https://nerra.example/defs.json", "{}").ok());
  EXPECT_FALSE(c.AddResourceText("relative.json", "{}").ok());
  // A document that is no schema, reached by pointer, is an error (not a crash).
  ASSERT_TRUE(c.AddResourceText("https://nerra.example/list.json", R"([{"type": "string"}])").ok());
  // Adding the array succeeds and compiling is what fails, even though element 0 would be a valid
  // schema if it stood alone.
  Result<Schema> in_list = c.Compile("https://nerra.example/list.json#/0");
  EXPECT_FALSE(in_list.ok());
  Result<Schema> s = c.Compile("https://nerra.example/item.json");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The id has exactly the 26 characters the pattern demands; "x" has one.
  EXPECT_TRUE(s->IsValid(P(R"({"id": "01JFABCDEFGHJKMNPQRSTVWXYZ"})")));
  EXPECT_FALSE(s->IsValid(P(R"({"id": "x"})")));
  // A fragment names a schema within a resource.
  Result<Schema> id = c.Compile("https://nerra.example/defs.json#/$defs/id");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_FALSE(id->IsValid(P("1")));
}

TEST(Compiler, DialectVocabularies) {
  Compiler c;
  // A meta-schema without the validation vocabulary: assertions are not applied.
  ASSERT_TRUE(c.AddResourceText("https://nerra.example/no-validation", R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                      "https://json-schema.org/draft/2020-12/vocab/applicator": true}})")
                  .ok());
  ASSERT_TRUE(c.AddResourceText("https://nerra.example/s.json", R"({
      "$schema": "https://nerra.example/no-validation",
      "properties": {"a": false}, "type": "string"})")
                  .ok());
  Result<Schema> s = c.Compile("https://nerra.example/s.json");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The number passes despite "type": "string", since that assertion belongs to the vocabulary
  // left out. The property with schema false still fails, because "properties" belongs to the
  // applicator vocabulary, which is listed.
  EXPECT_TRUE(s->IsValid(P("1")));
  EXPECT_FALSE(s->IsValid(P(R"({"a": 1})")));

  // A required vocabulary the validator does not know refuses the schema.
  ASSERT_TRUE(c.AddResourceText("https://nerra.example/custom", R"({
      "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                      "https://nerra.example/vocab/units": true}})")
                  .ok());
  ASSERT_TRUE(c.AddResourceText("https://nerra.example/t.json",
                                R"({"$schema": "https://nerra.example/custom"})")
                  .ok());
  // The unknown vocabulary is reported on compiling; adding both documents succeeded.
  Result<Schema> t = c.Compile("https://nerra.example/t.json");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(
      t.error().message().find("vocabulary \"https://nerra.example/vocab/units\" is required"),
      std::string::npos)
      << t.error().message();
}

TEST(Validate, LargeInstancesStayLinear) {
  // uniqueItems and duplicate-free objects over many entries finish (hashing, not pairwise).
  Schema s = MustCompile(R"({"uniqueItems": true})");
  std::string arr = "[";
  // Item k holds the number k, so the final 1.0 at index 50000 equals item 1. Equality goes by
  // numeric value, which means the hash must also agree for 1 and 1.0.
  for (int k = 0; k < 50000; ++k) arr += std::to_string(k) + ",";
  arr += "1.0]";
  Status st = s.Validate(P(arr));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("items 1 and 50000 are equal"), std::string::npos)
      << st.error().message();

  // Many distinct literals that round to one double are told apart by exact value, quickly.
  std::string close = "[";
  // The added amount stays below 1e-16, too little to move a double away from 1. The trailing 1
  // keeps the values distinct: without it, k = 1 and k = 10 would differ only by a final zero and
  // be equal.
  for (int k = 1; k <= 20000; ++k)
    close += "1.0000000000000000" + std::to_string(k) + "1,";  // no two equal
  close += "2]";
  EXPECT_TRUE(s.IsValid(P(close)));
}

// Damaged schemas and instances are refused or judged, never a fault (run under ASan).
TEST(Robustness, MutatedSchemasAndInstances) {
  const std::string seeds[] = {
      R"({"$id":"https://n.example/a.json","$defs":{"x":{"$anchor":"x","type":"integer"},"y":{"$dynamicAnchor":"y","items":{"$dynamicRef":"#y"}}},"properties":{"a":{"$ref":"#x"},"b":{"$ref":"#/$defs/y"}},"patternProperties":{"^p":{"minLength":1}},"unevaluatedProperties":false})",
      R"({"prefixItems":[{"const":1.0}],"contains":{"enum":[1,"a",null]},"minContains":1,"maxContains":3,"unevaluatedItems":{"multipleOf":0.5},"uniqueItems":true})",
      R"({"if":{"required":["k"]},"then":{"dependentRequired":{"k":["v"]}},"else":{"not":{"anyOf":[{"type":"string"},{"oneOf":[{"maximum":5},{"exclusiveMinimum":1e2}]}]}}})",
      R"({"allOf":[{"$ref":"https://json-schema.org/draft/2020-12/schema"}],"propertyNames":{"pattern":"^[a-z]+$"},"dependentSchemas":{"a":{"minProperties":2}}})",
  };
  const std::string instances[] = {R"({"a":1,"b":[[]],"p1":"x","k":1,"v":2})",
                                   R"([1,2.5,"a",null])", R"("text")", "12345678901234567890123",
                                   R"({"type":"object"})"};
  // The array contains a zero byte, so its length is taken from sizeof, less one for the
  // terminator, and not by searching for the end.
  const char kBytes[] = "{}[]\",:01-e.#/$\\ \x00\xff";
  // A fixed starting state makes a failure repeatable. It must not be zero, because the shifts and
  // XORs below would then yield zero forever.
  uint64_t rnd = 0x9e3779b97f4a7c15ull;
  auto next = [&rnd] {
    rnd ^= rnd << 13;
    rnd ^= rnd >> 7;
    rnd ^= rnd << 17;
    return rnd;
  };
  std::vector<Value> parsed;
  for (const std::string& i : instances) parsed.push_back(P(i));
  int compiled = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[next() % std::size(seeds)];
    int edits = 1 + static_cast<int>(next() % 3);
    // An erase can empty the text, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[at] = kBytes[next() % (sizeof(kBytes) - 1)];
          break;
        case 1:
          text.erase(at, 1 + next() % 8);
          break;
        default:
          // The substr call returns a separate string, so inserting a piece of the text into
          // itself is well defined. Lengths running past the end are cut short by substr, as they
          // are by erase.
          text.insert(at, text.substr(next() % text.size(), 1 + next() % 12));
      }
    }
    Result<Value> doc = Parse(text);
    if (!doc.ok()) continue;
    Result<Schema> s = CompileSchema(*doc);
    if (!s.ok()) continue;
    ++compiled;
    for (const Value& v : parsed) EXPECT_EQ(s->IsValid(v), s->Validate(v).ok()) << text;
    // The damaged schema also serves as an instance, adding input with a new shape in each round
    // that compiles.
    EXPECT_EQ(s->IsValid(*doc), s->Validate(*doc).ok()) << text;
  }
  // Rounds whose text no longer parses or compiles are skipped, so this makes sure that enough of
  // them reached validation.
  EXPECT_GT(compiled, 100);
}

}  // namespace
}  // namespace nerra::jsonschema
