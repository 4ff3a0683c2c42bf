/*
 * Checks how a contract bundle is loaded, how payloads are judged against the loaded table, and
 * how the bundle's content digest is formed. Bundle tests write JSON text to a temporary directory
 * or use the sample file, pass the path to Load, and then query the returned Table or compare the
 * error message. ComputeDigest takes the text itself, so digest tests can compare its result with
 * another digest, with Sha256Hex over a hand-written canonical text, or with the output of a
 * Python script. The run needs /usr/bin/python3 and a sample bundle reachable from
 * NERRA_SOURCE_DIR or the working directory.
 */
#include "contracts/contracts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "json/json.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace nerra::contracts {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each TEST_F, so each test starts with its own TempDir
// object, and short file names such as bundle.json can be reused from test to test.
class BundleTest : public ::testing::Test {
 protected:
  // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
  // the file closed before the path is returned and read by Load. Binary mode keeps the bytes as
  // given. Writing the same name again replaces the old content, so callers needing two files at
  // once must pass different names.
  std::string Write(const std::string& text, const std::string& name = "bundle.json") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A one-contract bundle around `entry` (a JSON object text) with no digest.
  std::string WriteEntry(const std::string& name, const std::string& entry) {
    // Both arguments are pasted in unescaped, so `name` must be plain text that is valid inside
    // JSON quotes. For example, "_X" with {"class":"log"} gives
    // "contracts":{"_X":{"class":"log"}}. The default file name is used, so a second call in the
    // same test replaces the first bundle.
    return Write(R"({"bundle_version":"1","source":{"t":1},"contracts":{")" + name + R"(":)" +
                 entry + "}}");
  }

  // Success becomes the marker "(loaded)" so that error() is not called on a good result, and an
  // unexpected success shows up as a readable mismatch in the string comparison.
  std::string LoadError(const std::string& path, const std::string& pinned = "") {
    auto t = Load(path, pinned);
    if (t.ok()) return "(loaded)";
    return t.error().message();
  }

  // Must stay declared before dir_: members are initialized in declaration order, and dir_ takes
  // its value from tmp_. It is also a member so that it lives as long as the test that uses the
  // directory.
  test::TempDir tmp_{"nerra-contracts"};
  const std::string dir_ = tmp_.str();
};

// The variable is tested for null because building a std::string from a null pointer is undefined.
// Without it the path is relative, so the test has to run from the source root.
std::string Sample() {
  const char* src = std::getenv("NERRA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/contracts/testdata/contracts-bundle.json";
}

TEST_F(BundleTest, SampleBundleLoadsAndClassesContracts) {
  auto table = Load(Sample(), "");
  ASSERT_TRUE(table.ok()) << table.error().message();
  const Table& t = **table;
  // These values belong to the sample file. A change to its version, source or contract entries
  // changes the digest, so this expectation must be updated along with the file.
  BundleInfo info = t.Info();
  EXPECT_EQ(info.version, "2026.12.1");
  EXPECT_EQ(info.digest, "65030e039d33aa8e06ae38083d615645b2b32e561dd7a09a40d600d8e10222a7");
  EXPECT_EQ(info.contracts, 11);

  // One row for each class name the loader accepts. Tombstone says whether an empty payload is
  // admissible; among these rows it is true for the entity and definition contracts alone.
  struct Want {
    const char* contract;
    uns::Class cls;
    bool tombstone;
  };
  for (const Want& w :
       {Want{"_Metric", uns::ClassData, false}, Want{"_Signal", uns::ClassEntity, true},
        Want{"_DataModel", uns::ClassDefinition, true}, Want{"_CmdConfigure", uns::ClassCmd, false},
        Want{"_Ack", uns::ClassAck, false}, Want{"_AuditEvent", uns::ClassAudit, false},
        Want{"_AlarmState", uns::ClassAlarm, false}, Want{"_Log", uns::ClassLog, false},
        Want{"_Annotation", uns::ClassAnnotation, false}}) {
    const Rule* r = t.Lookup(w.contract);
    // Lookup returns null for an unknown name, so this has to stop the test before r is
    // dereferenced below.
    ASSERT_NE(r, nullptr) << w.contract;
    EXPECT_EQ(r->Class, w.cls) << w.contract;
    EXPECT_EQ(r->Tombstone, w.tombstone) << w.contract;
  }
  EXPECT_EQ(t.Lookup("_Other"), nullptr);
  // This name cannot come from a bundle: the loader refuses a bundle that defines it, as the
  // "builtin-only" case further down shows.
  EXPECT_EQ(t.Lookup("_TimeSync"), nullptr);

  // The pinned digest, when it matches, loads the same table.
  EXPECT_TRUE(Load(Sample(), info.digest).ok());
}

TEST_F(BundleTest, ValidateAndAdmit) {
  auto table = Load(Sample(), "");
  ASSERT_TRUE(table.ok()) << table.error().message();
  const Table& t = **table;
  const Rule* metric = t.Lookup("_Metric");
  ASSERT_NE(metric, nullptr);

  EXPECT_TRUE(metric->Validate(R"({"ts": 1.0, "value": 3.5})").ok());  // 1.0 is an integer
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold. It must still
  // count as an integer that is at least 0, so the check may not depend on a 64-bit conversion.
  // The null shows that "value" must be present but may be empty.
  EXPECT_TRUE(metric->Validate(R"({"ts": 18446744073709551616, "value": null})").ok());

  // The first two payloads fail in the JSON parser and get the "not valid JSON" prefix; the rest
  // parse and fail in the schema. A schema message gives the place in the payload, the keyword,
  // the reason and the place in the schema. So -1 for "ts" yields "/ts", "minimum", "-1 is less
  // than 0" and ".../properties/ts". Each of these payloads departs from a valid one in a single
  // respect, which keeps the expected message unambiguous.
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"ts": 1} {"ts": 2})",
       "payload is not valid JSON: invalid character after top-level value"},
      {R"({"ts": )", "payload is not valid JSON: unexpected end of JSON input"},
      {R"({"value": 1})",
       "schema: at the top level: required: missing property \"ts\" (schema "
       "bundle:///_Metric.json#)"},
      {R"({"ts": -1, "value": 1})",
       "schema: at \"/ts\": minimum: -1 is less than 0 (schema "
       "bundle:///_Metric.json#/properties/ts)"},
      {R"({"ts": 1.5, "value": 1})",
       "schema: at \"/ts\": type: want integer, got number (schema "
       "bundle:///_Metric.json#/properties/ts)"},
      {R"({"ts": 1, "value": 1, "extra": true})",
       "schema: at the top level: additionalProperties: property \"extra\" is not allowed "
       "(schema bundle:///_Metric.json#)"},
      {R"({"ts": 1, "value": 1, "quality": "fine"})",
       "schema: at \"/quality\": enum: must be one of [\"good\",\"uncertain\",\"bad\"] (schema "
       "bundle:///_Metric.json#/properties/quality)"},
  };
  for (const Case& c : cases) {
    Status st = metric->Validate(c.payload);
    ASSERT_FALSE(st.ok()) << c.payload;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The report keeps its structure for callers.
  Status st = metric->Validate(R"({"ts": -1, "value": 1})");
  // As gives a pointer to the typed error, or null if the error is of another type, so callers can
  // read the location and keyword as fields without parsing the message.
  const auto* ve = As<jsonschema::ValidationError>(st.error());
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->instance_location, "/ts");
  EXPECT_EQ(ve->keyword, "minimum");

  const Rule* signal = t.Lookup("_Signal");
  ASSERT_NE(signal, nullptr);
  // The undeclared "vendor" member passes here, while "extra" was refused by _Metric: closing a
  // schema to other members is each contract's own choice.
  EXPECT_TRUE(signal
                  ->Validate(R"({"id":"01JFABCDEFGHJKMNPQRSTVWXYZ","name":"T1","data_type":"float",
      "vendor":{"anything":[1,2]}})")
                  .ok());
  // This payload and the next change one field of the accepted one, so the failure can be pinned
  // on that field: first the form of the id, then the empty name.
  EXPECT_FALSE(signal->Validate(R"({"id":"lower","name":"T1","data_type":"float"})").ok());
  EXPECT_FALSE(
      signal->Validate(R"({"id":"01JFABCDEFGHJKMNPQRSTVWXYZ","name":"","data_type":"float"})")
          .ok());

  // Admit looks the contract up by name and treats an empty payload as a tombstone, before JSON
  // parsing could object to it. That is why the refusal for _Metric speaks of a tombstone and not
  // of an unexpected end of input.
  EXPECT_TRUE(t.Admit("_Signal", "").ok());
  Status tomb = t.Admit("_Metric", "");
  ASSERT_FALSE(tomb.ok());
  EXPECT_EQ(tomb.error().message(),
            "_Metric: empty payload (tombstone) is not admissible for this contract");
  // The payload is well-formed JSON, so the refusal comes from the name alone.
  Status unknown = t.Admit("_Other", "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "unknown contract \"_Other\" — validated namespace rejects unknown contracts");
  // The two payloads differ just in the case of "level", which shows that the allowed levels are
  // compared exactly.
  EXPECT_TRUE(t.Admit("_Log", R"({"timestamp":"t","level":"INFO","message":"m"})").ok());
  EXPECT_FALSE(t.Admit("_Log", R"({"timestamp":"t","level":"info","message":"m"})").ok());
}

TEST_F(BundleTest, LoadFailuresCarryTheirMessages) {
  const std::string good_entry = R"({"class":"data","schema":{"type":"object"}})";
  // One bundle text that must be refused, with the pinned digest to pass to Load; an empty
  // `pinned` means no pin is demanded.
  struct Case {
    std::string name;
    std::string text;
    std::string pinned;
    std::string want;  // the whole message, with P for the path
    // Set when the message ends in a cause worded by a lower layer. The fixed front part is then
    // compared exactly, and the cause merely has to be present.
    bool prefix = false;
  };
  const std::string ok_contracts = R"("contracts":{"_Metric":)" + good_entry + "}";
  const std::string good = R"({"bundle_version":"1","source":{"t":1},)" + ok_contracts + "}";
  // Cases that add a "digest" member to this content still have this digest, since that member is
  // not part of what is hashed. The expected messages can therefore be built from d.
  Result<std::string> good_digest = ComputeDigest(good);
  ASSERT_TRUE(good_digest.ok());
  const std::string d = *good_digest;
  std::string upper = d;
  // The cast to unsigned char is required because std::toupper is undefined for negative char
  // values. The result names the same hash in other letters, and the cases below expect it to be
  // refused both as recorded and as pinned digest: digests are compared as text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Messages show the first 12 characters of a digest and an ellipsis, but a pin as short as "abc"
  // is printed whole. Schema faults carry a path made of the contract name, property names and
  // "items", so "format" inside the items of property "a" of _X is reported at _X.a.items. The
  // text null counts as an empty bundle, not as a syntax error.
  std::vector<Case> cases = {
      {"truncated", "{", "", "contracts bundle P: not valid JSON: unexpected end of JSON input"},
      {"version a number", R"({"bundle_version":1,"source":1,)" + ok_contracts + "}", "",
       "contracts bundle P: not valid JSON: ", true},
      {"contracts an array", R"({"source":1,"contracts":[]})", "",
       "contracts bundle P: not valid JSON: ", true},
      {"top level an array", "[]", "", "contracts bundle P: not valid JSON: ", true},
      {"no contracts", R"({"source":1,"contracts":{}})", "",
       "contracts bundle P: no contracts — an empty bundle can only reject"},
      {"only null", "null", "",
       "contracts bundle P: no contracts — an empty bundle can only reject"},
      {"source absent", R"({"bundle_version":"1",)" + ok_contracts + "}", "",
       "contracts bundle P: source: unexpected end of JSON input"},
      {"edited after generation",
       R"({"bundle_version":"1","digest":")" + std::string(64, 'a') + R"(","source":{"t":1},)" +
           ok_contracts + "}",
       "",
       "contracts bundle P: internal digest aaaaaaaaaaaa… does not match content " +
           d.substr(0, 12) + "… — artifact edited after generation"},
      {"upper-case digest",
       R"({"bundle_version":"1","digest":")" + upper + R"(","source":{"t":1},)" + ok_contracts +
           "}",
       "",
       "contracts bundle P: internal digest " + upper.substr(0, 12) + "… does not match content " +
           d.substr(0, 12) + "… — artifact edited after generation"},
      {"pinned differs", good, std::string(64, 'b'),
       "contracts bundle P: digest " + d.substr(0, 12) +
           "… does not match the pinned sha256 bbbbbbbbbbbb…"},
      {"pinned upper case", good, upper,
       "contracts bundle P: digest " + d.substr(0, 12) + "… does not match the pinned sha256 " +
           upper.substr(0, 12) + "…"},
      {"pinned short", good, "abc",
       "contracts bundle P: digest " + d.substr(0, 12) + "… does not match the pinned sha256 abc"},
      {"builtin-only", R"({"source":1,"contracts":{"_TimeSync":)" + good_entry + "}}", "",
       "contracts bundle P: _TimeSync is builtin-only; nerrad itself produces and validates it"},
      {"entry a string", R"({"source":1,"contracts":{"_X":"data"}})", "",
       "contracts bundle P: contract _X unparseable: ", true},
      {"class a number", R"({"source":1,"contracts":{"_X":{"class":1}}})", "",
       "contracts bundle P: contract _X unparseable: ", true},
      {"class Data", R"({"source":1,"contracts":{"_X":{"class":"Data","schema":{}}}})", "",
       "contracts bundle P: contract _X has unknown class \"Data\" "
       "(want data|entity|definition|cmd|ack|audit|alarm|log|annotation)"},
      {"class metric", R"({"source":1,"contracts":{"_X":{"class":"metric","schema":{}}}})", "",
       "contracts bundle P: contract _X has unknown class \"metric\" "
       "(want data|entity|definition|cmd|ack|audit|alarm|log|annotation)"},
      {"schema true", R"({"source":1,"contracts":{"_X":{"class":"data","schema":true}}})", "",
       "contracts bundle P: contract _X: schema is not an object: ", true},
      {"schema absent", R"({"source":1,"contracts":{"_X":{"class":"data"}}})", "",
       "contracts bundle P: contract _X: schema is not an object: unexpected end of JSON input"},
      {"$schema at the top",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"$schema":"x"}}}})", "",
       "contracts bundle P: contract _X: schema keyword \"$schema\" is outside the supported "
       "subset"},
      {"description under properties",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"properties":{"a":{"description":"d"}}}}}})",
       "",
       "contracts bundle P: contract _X.a: schema keyword \"description\" is outside the "
       "supported subset"},
      {"format under items of a property",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"properties":{"a":{"items":{"format":"uri"}}}}}}})",
       "",
       "contracts bundle P: contract _X.a.items: schema keyword \"format\" is outside the "
       "supported subset"},
      {"items true", R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"items":true}}}})",
       "", "contracts bundle P: contract _X.items: schema is not an object: ", true},
      {"properties an array",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"properties":[]}}}})", "",
       "contracts bundle P: contract _X: properties not an object: ", true},
      {"look-behind pattern",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"pattern":"(?<=a)b"}}}})", "",
       "contracts bundle P: contract _X schema does not compile: ", true},
      {"unknown type",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"type":"float"}}}})", "",
       "contracts bundle P: contract _X schema does not compile: "
       "bundle:///_X.json#/type: unknown type \"float\""},
      {"minLength negative",
       R"({"source":1,"contracts":{"_X":{"class":"data","schema":{"minLength":-1}}}})", "",
       "contracts bundle P: contract _X schema does not compile: ", true},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.text, "case.json");
    std::string want = c.want;
    // Puts the real path in place of the first P, which in these messages is the one after
    // "contracts bundle ". A new case must contain that P: without it find returns npos and
    // replace throws std::out_of_range.
    want.replace(want.find('P'), 1, path);
    std::string got = LoadError(path, c.pinned);
    if (c.prefix) {
      // If the message is shorter than the prefix, substr returns what there is, and the
      // comparison fails with both texts shown.
      EXPECT_EQ(got.substr(0, want.size()), want) << c.name << ": " << got;
      EXPECT_GT(got.size(), want.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
  }

  // No file of this name was written. The rfind call with position 0 is a starts-with test, which
  // leaves the system's own wording of the cause open.
  std::string missing = LoadError(dir_ + "/none.json");
  EXPECT_EQ(missing.rfind("contracts bundle: configured but unreadable: ", 0), 0u) << missing;
}

TEST_F(BundleTest, SubsetAllowsAnythingUnderAdditionalProperties) {
  // Keywords outside the subset pass inside additionalProperties and compile as 2020-12.
  std::string path = WriteEntry("_X", R"({"class":"log","schema":{"type":"object",
      "additionalProperties":{"$schema":"https://json-schema.org/draft/2020-12/schema",
        "description":"d","format":"uri","$defs":{"n":{"type":"integer"}},
        "anyOf":[{"$ref":"#/additionalProperties/$defs/n"},{"type":"string","minLength":2}]}}})");
  auto t = Load(path, "");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The "$ref" inside additionalProperties is resolved from the root of the contract's schema,
  // which is why its pointer begins with /additionalProperties and not with /$defs.
  const Rule* r = (*t)->Lookup("_X");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Class, uns::ClassLog);
  // Each member value has to match one branch of anyOf: 1 is an integer and "xy" has the minimum
  // length of 2. Below, 1.5 is neither an integer nor a string, and "x" has length 1, so both
  // fail.
  EXPECT_TRUE(r->Validate(R"({"a":1,"b":"xy"})").ok());
  EXPECT_FALSE(r->Validate(R"({"a":1.5})").ok());
  EXPECT_FALSE(r->Validate(R"({"b":"x"})").ok());

  // A reference out of the schema's own document resolves nowhere: no schema reaches another.
  std::string other = WriteEntry("_Y", R"({"class":"data","schema":{"type":"object",
      "additionalProperties":{"$ref":"bundle:///_X.json"}}})");
  std::string err = LoadError(other);
  // Searching for the middle part leaves out the file path before it and the resolver's wording
  // after it.
  EXPECT_NE(err.find("contract _Y schema does not compile: "), std::string::npos) << err;
}

// _B has an unknown class and _A an unsupported keyword, while _C is good. Which of the two faults
// is reported is left open; what matters is that repeated loads of the same file give the same
// message, so the choice may not hang on an unstable iteration order.
TEST_F(BundleTest, SeveralFaultsReportTheSameOneEveryTime) {
  std::string path = Write(R"({"source":1,"contracts":{
      "_B":{"class":"nope","schema":{}},
      "_A":{"class":"data","schema":{"bad":1}},
      "_C":{"class":"data","schema":{"type":"object"}}}})");
  std::string first = LoadError(path);
  // Without this check, a loader that accepted the bundle would pass the loop below, since
  // "(loaded)" would equal itself each time.
  EXPECT_NE(first, "(loaded)");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(LoadError(path), first);
}

// Content digest: what changes it and what does not.
TEST(Digest, CoversVersionSourceAndEntriesOnly) {
  // The cases below restate this bundle with one kind of change each and are compared with its
  // digest. The "description" inside the entry matters: changing it from "d" to "e" must change
  // the digest, although an unknown member at the top level does not.
  const std::string base =
      R"({"bundle_version":"1","source":{"b":2,"a":"x"},"contracts":{"_M":{"class":"data","schema":{"type":"object"},"description":"d"}}})";
  Result<std::string> d0 = ComputeDigest(base);
  ASSERT_TRUE(d0.ok());
  struct Case {
    const char* name;
    std::string text;
    bool same;
  } cases[] = {
      {"white space and member order",
       "{\n \"contracts\" : {\"_M\": {\"schema\": {\"type\": \"object\"}, \"description\": \"d\", "
       "\"class\": \"data\"}},\n \"source\": {\"a\": \"x\", \"b\": 2}, \"bundle_version\": \"1\"}",
       true},
      {"generated_at, digest and other top-level members",
       R"({"generated_at":"now","digest":"","x":[1],"bundle_version":"1","source":{"b":2,"a":"x"},"contracts":{"_M":{"class":"data","schema":{"type":"object"},"description":"d"}}})",
       true},
      {"version",
       R"({"bundle_version":"2","source":{"b":2,"a":"x"},"contracts":{"_M":{"class":"data","schema":{"type":"object"},"description":"d"}}})",
       false},
      {"source",
       R"({"bundle_version":"1","source":{"b":3,"a":"x"},"contracts":{"_M":{"class":"data","schema":{"type":"object"},"description":"d"}}})",
       false},
      {"an ignored member of an entry",
       R"({"bundle_version":"1","source":{"b":2,"a":"x"},"contracts":{"_M":{"class":"data","schema":{"type":"object"},"description":"e"}}})",
       false},
      {"a number's spelling",
       R"({"bundle_version":"1","source":{"b":2.0,"a":"x"},"contracts":{"_M":{"class":"data","schema":{"type":"object"},"description":"d"}}})",
       false},
  };
  for (const Case& c : cases) {
    Result<std::string> d = ComputeDigest(c.text);
    ASSERT_TRUE(d.ok()) << c.name;
    // Tests both directions in one line: equal digests where `same` is true, different ones where
    // it is false. Numbers are hashed as spelled, so 2 and 2.0 differ.
    EXPECT_EQ(*d == *d0, c.same) << c.name;
  }
}

// The expected text shows the canonical rules at work: spaces go, members are sorted at each level
// (bundle_version, contracts, source; class before schema; a before b), and < is written as an
// escape. In a raw string literal that escape stays six characters, and those are the bytes
// hashed.
TEST(Digest, MatchesTheDocumentedExample) {
  Result<std::string> d = ComputeDigest(
      R"({"bundle_version":"1","source":{"b": 2, "a": "x<y"},"contracts":{"_Metric":{"schema": {"type": "object"}, "class": "data"}}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(
      *d,
      Sha256Hex(
          R"({"bundle_version":"1","contracts":{"_Metric":{"class":"data","schema":{"type":"object"}}},"source":{"a":"x\u003cy","b":2}})"));
}

// The digest of an awkward bundle equals one computed by Python's json module with sorted keys
// and numbers kept as written.
TEST_F(BundleTest, DigestMatchesAnIndependentCanonicalForm) {
  const std::string text = R"({
    "source": {"z": [1.0, 1e3, -0, 1E+2, 12345678901234567890123, 0.10], "a": "<&> \/ \u00e9 é \u2028 \t\b\f\u0001",
               "dup": 1, "dup": 2},
    "contracts": {"_Zeta": {"schema": {"type": "object", "maximum": 1.50}, "class": "data"},
                  "_Alpha": {"class": "entity", "x-note": {"b": 1, "a": 2}, "schema": {"type": "integer"}},
                  "_Ä": {"class": "log", "schema": {}}, "_B": {"class": "log", "schema": {}}},
    "bundle_version": "v<1>",
    "generated_at": "ignored"
  })";
  std::string path = Write(text);
  // Lit keeps each number's source text, so Python does not turn 1e3 into 1000.0. q lets
  // json.dumps quote the string with non-ASCII characters left as they are, then escapes <, >, &
  // and the two line separators. enc sorts keys by encoded bytes, and of two equal names the later
  // value wins, as usual in Python's json. A missing version is hashed as an empty string.
  const std::string script = R"PY(
import hashlib, json, sys
class Lit:
    def __init__(self, t): self.t = t
def q(s):
    out = json.dumps(s, ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(a, b)
    return out
def enc(v):
    if isinstance(v, Lit): return v.t
    if isinstance(v, dict):
        return "{" + ",".join(q(k) + ":" + enc(v[k]) for k in sorted(v, key=lambda k: k.encode())) + "}"
    if isinstance(v, list): return "[" + ",".join(enc(e) for e in v) + "]"
    if v is True: return "true"
    if v is False: return "false"
    if v is None: return "null"
    return q(v)
d = json.loads(open(sys.argv[1], encoding="utf-8").read(), parse_float=Lit, parse_int=Lit)
t = enc({"bundle_version": d.get("bundle_version") or "", "contracts": d["contracts"], "source": d["source"]})
print(hashlib.sha256(t.encode()).hexdigest())
)PY";
  std::string script_path = Write(script, "canon.py");
  // On success `want` is the script's printed digest; on failure its text serves as the
  // explanation in the assertion. print adds a line end, which is stripped below before the length
  // is checked against 64 hex digits.
  auto [rc, want] = test::RunCommand("/usr/bin/python3 " + script_path + " " + path);
  ASSERT_EQ(rc, 0) << want;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  ASSERT_EQ(want.size(), 64u) << want;

  Result<std::string> d = ComputeDigest(text);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, want);

  // The same bundle with that digest recorded and pinned loads.
  std::string with_digest = text;
  // The 9 is the length of "ignored" with its quotes. The result reads "generated_at": "ignored",
  // "digest": "...", and since neither member is hashed, the recorded digest still fits the
  // content.
  with_digest.replace(with_digest.find("\"ignored\""), 9,
                      "\"ignored\", \"digest\": \"" + want + "\"");
  // Here the content must agree with both the digest recorded in the file and the pinned one.
  auto t = Load(Write(with_digest, "with-digest.json"), want);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->digest(), want);
  // The version comes back as the decoded text; the escaping of < and > belongs to the canonical
  // form alone.
  EXPECT_EQ((*t)->version(), "v<1>");
}

// A null source is accepted and hashed as null, whereas an absent source is a load error. The
// absent bundle_version is no error: it reads as an empty string and enters the hashed text as
// one.
TEST_F(BundleTest, SourceNullLoads) {
  auto t = Load(Write(R"({"source":null,"contracts":{"_M":{"class":"data","schema":{}}}})"), "");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->version(), "");
  EXPECT_EQ(
      (*t)->digest(),
      Sha256Hex(
          R"({"bundle_version":"","contracts":{"_M":{"class":"data","schema":{}}},"source":null})"));
}

TEST_F(BundleTest, PickBundlePath) {
  std::string def = dir_ + "/default.json";
  // A configured path is returned as it stands, without a check that it exists, so a wrong setting
  // surfaces later in Load and is not replaced by the default.
  EXPECT_EQ(PickBundlePath("/x/configured.json", def), "/x/configured.json");
  // The order matters: the default file does not exist yet, so the answer is empty. Once Write has
  // created it, the same call returns its path, even though the content is a bare {}.
  EXPECT_EQ(PickBundlePath("", def), "");
  Write("{}", "default.json");
  EXPECT_EQ(PickBundlePath("", def), def);
}

}  // namespace
}  // namespace nerra::contracts

namespace nerra::contracts {
namespace {

// The digest's canonical text is the system's one canonical form (json::Canonical), which other
// digests (edit operations) use too.
TEST(Digest, CanonicalFormAgreesWithTheJsonPackage) {
  // Covers spellings of numbers including one beyond double range, repeated keys, a composed and a
  // decomposed é as separate keys, a surrogate pair, and a bare string at the top level. The
  // fourth text is an ordinary literal because it needs real invalid bytes: in a raw literal, \xff
  // would remain four characters.
  const char* texts[] = {
      R"({"b":[1.0,1e3,-0,1E+2,0.10,-1.5e-7],"a":"x<y>&z \/ é \u2028 \u2029 \b\f\n\r\t\u0001\u001f\"\\","A":null})",
      R"({"k":{"z":1,"a":{"y":[],"x":{}}},"k":"last","\u00e9":1,"e\u0301":2,"Z":true})",
      R"([12345678901234567890123456789, 1.7976931348623157e309, "\ud83d\ude00", "\u007f"])",
      "{\"bad\xff\":\"a\xc3\x28\",\"ok\":\"\xe2\x82\xac\"}",
      R"("plain")",
  };
  for (const char* t : texts) {
    Result<std::string> want = json::Canonical(t);
    ASSERT_TRUE(want.ok()) << t << ": " << want.error().message();
    jsonschema::ParseOptions opts;
    // Needed for the text with invalid bytes, so that this parser takes the same input as
    // json::Canonical and the two outputs can be compared.
    opts.allow_invalid_utf8 = true;
    Result<jsonschema::Value> v = jsonschema::Parse(t, opts);
    ASSERT_TRUE(v.ok()) << t;
    // The two sides parse and write the text through separate packages, so a change to sorting,
    // escaping or number handling in one of them shows up here before digests begin to disagree.
    EXPECT_EQ(jsonschema::CanonicalJSON(*v), *want) << t;
  }
}

}  // namespace
}  // namespace nerra::contracts
