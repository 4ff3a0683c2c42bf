/*
 * Checks which JSON payloads are admissible under which contract. Most tests send tables of
 * contract, payload and expected message through RunCases into Validate; failures whose text ends
 * in the decoder's own words are compared by their start only. The constant and resource
 * validators are also called directly, since they return the decoded fields, and separate tests
 * cover the match between an audit event and its topic and the expiry of commands. Where a payload
 * breaks several rules, the expected message fixes which one is judged first.
 */
#include "uns/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerra::uns {
namespace {

// One row for RunCases; `error` is compared with the whole message, not a part of it.
struct Case {
  std::string contract;
  std::string payload;
  std::string error;  // empty: admissible
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the row in each failure report, as all rows share the same few check lines.
    SCOPED_TRACE(c.contract + " " + c.payload);
    Status st = Validate(c.contract, c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // A failed ASSERT returns from RunCases, so the rows after a wrongly accepted payload are
      // not run.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// A payload that is not admissible because it does not decode carries the contract first; the
// decoder's own text follows and is not part of the contract.
void ExpectJSONFailure(std::string_view contract, std::string_view payload) {
  Status st = Validate(contract, payload);
  ASSERT_FALSE(st.ok()) << contract << " " << payload;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(st.error().message().rfind(std::string(contract) + ": payload is not valid JSON: ", 0),
            0u)
      << st.error().message();
}

// Has the form the sha256 field demands, 64 lowercase hex characters, without being computed from
// any content.
const std::string kSha = std::string(64, 'a');

TEST(Validate, Tombstones) {
  // The empty payload is judged before the contract's own rules: _AlarmState passes here, although
  // with a non-empty payload it is rejected below as an unknown contract.
  for (const char* c : {"_Metric", "_Signal", "_Node", "_Group", "_AlarmState"}) {
    EXPECT_TRUE(Validate(c, "").ok()) << c;
  }
  // _Log is unknown to Validate as well, yet an empty payload gets the tombstone message, not the
  // unknown-contract one.
  for (const char* c : {"_Ack", "_CmdEdit", "_AuditEvent", "_Log", "_StreamGap", "_TimeSync",
                        "_Annotation", "_DataTags"}) {
    Status st = Validate(c, "");
    ASSERT_FALSE(st.ok()) << c;
    EXPECT_EQ(st.error().message(),
              std::string(c) +
                  ": empty payload (tombstone) is only valid for KV-projecting state contracts");
  }
}

TEST(Validate, DecodingAndUnknownContracts) {
  // Arrays and strings are valid JSON, but a payload has to decode into an object, so they are
  // reported as decoding failures.
  ExpectJSONFailure("_Metric", "[1]");
  ExpectJSONFailure("_Metric", "\"x\"");
  ExpectJSONFailure("_Metric", "{");
  ExpectJSONFailure("_Unknown", "not json");  // decoding is judged before the contract
  ExpectJSONFailure("_Metric", "{\"v\":1} trailing");
  // The largest double is about 1.8e308, so 1e400 fails in decoding and never reaches the rule for
  // "v".
  ExpectJSONFailure("_Metric", "{\"v\":1e400}");
  // Hostile nesting is refused, not recursed into.
  ExpectJSONFailure("_Metric", "{\"v\":1,\"x\":" + std::string(100000, '[') + "}");
  // The value of a constant is kept as raw text, so the depth limit has to hold for it too.
  ExpectJSONFailure("_Constant", "{\"id\":\"c\",\"name\":\"n\",\"data_type\":\"json\",\"value\":" +
                                     std::string(100000, '[') + "}");
  // null decodes like an object without fields: _Metric then misses its "v", and _Unknown gets as
  // far as the contract check.
  RunCases({
      {"_Metric", "null", "_Metric: field \"v\" must be a number"},
      {"_Unknown", "null",
       "unknown contract \"_Unknown\" — validated namespace rejects unknown contracts"},
      {"_Log", "{\"message\":\"m\"}",
       "unknown contract \"_Log\" — validated namespace rejects unknown contracts"},
      {"_AlarmState", "{\"id\":\"a\"}",
       "unknown contract \"_AlarmState\" — validated namespace rejects unknown contracts"},
      // Invalid UTF-8 inside strings reads as U+FFFD instead of failing the payload.
      {"_Metric", "{\"v\":1,\"unit\":\"\xff\xfe\"}", ""},
      {"_Signal", "{\"id\":\"s\xc3\",\"\xe2\x82\":1}", ""},
      {"_Constant", "{\"id\":\"c\",\"name\":\"n\xff\",\"data_type\":\"string\",\"value\":\"\xff\"}",
       ""},
  });
  // Invalid bytes outside strings are still a syntax error.
  ExpectJSONFailure("_Metric", "{\"v\":1\xff}");
  // The audit topic check decodes the payload on its own and must accept invalid bytes inside
  // strings in the same way.
  EXPECT_TRUE(ValidateAuditTopic("{\"event_id\":\"e1\",\"note\":\"\xff\"}",
                                 *Parse("nerra/v1/_AuditEvent/N/_nerra/audit/e1"))
                  .ok());
}

// A field that is missing, null or of the wrong type gets the same message, so callers cannot tell
// these apart. Fields without a rule, such as "extra", are ignored.
TEST(Validate, FieldRules) {
  // An optional field is judged once it is present: _Signal passes without replication_policy but
  // fails with null or an empty string, and _EditOperation passes topics only as a non-empty
  // array. The id of a _Signal is judged before its policy. Names that begin with _Cmd share the
  // command rules, which is why the made-up _CmdWhatever is accepted while _CmdConfigure is
  // refused for a string expires_at.
  RunCases({
      {"_Metric", "{\"v\":1.5}", ""},
      {"_Metric", "{\"v\":-3e2,\"extra\":{}}", ""},
      {"_Metric", "{\"v\":true}", "_Metric: field \"v\" must be a number"},
      {"_Metric", "{\"v\":\"1\"}", "_Metric: field \"v\" must be a number"},
      {"_Metric", "{\"v\":null}", "_Metric: field \"v\" must be a number"},
      {"_Ack", "{\"correlation_id\":\"c\",\"result_code\":200}", ""},
      {"_Ack", "{\"correlation_id\":\"\",\"result_code\":200}",
       "_Ack: field \"correlation_id\" must be a non-empty string"},
      {"_Ack", "{\"correlation_id\":\"c\"}", "_Ack: field \"result_code\" must be a number"},
      {"_EnrolledIdentity", "{\"ulid\":\"U\"}", ""},
      {"_EnrolledIdentity", "{\"ulid\":7}",
       "_EnrolledIdentity: field \"ulid\" must be a non-empty string"},
      {"_Signal", "{\"id\":\"s\"}", ""},
      {"_Signal", "{\"id\":\"s\",\"replication_policy\":\"source_local_only\"}", ""},
      {"_Signal", "{\"id\":\"s\",\"replication_policy\":\"replicate_to_parents\"}", ""},
      {"_Signal", "{\"id\":\"s\",\"replication_policy\":null}",
       "_Signal: replication_policy must be replicate_to_parents or source_local_only"},
      {"_Signal", "{\"id\":\"s\",\"replication_policy\":\"\"}",
       "_Signal: replication_policy must be replicate_to_parents or source_local_only"},
      {"_Signal", "{\"id\":\"s\",\"replication_policy\":\"never\"}",
       "_Signal: replication_policy must be replicate_to_parents or source_local_only"},
      {"_Signal", "{\"replication_policy\":\"never\"}",
       "_Signal: field \"id\" must be a non-empty string"},
      {"_Node", "{\"id\":\"n\"}", ""},
      {"_PersonalAccessToken", "{}",
       "_PersonalAccessToken: field \"id\" must be a non-empty string"},
      {"_SemanticTag", "{\"id\":\"\"}", "_SemanticTag: field \"id\" must be a non-empty string"},
      {"_TimeSync", "{\"now_ms\":1}", ""},
      {"_TimeSync", "{}", "_TimeSync: field \"now_ms\" must be a number"},
      {"_CmdEdit", "{\"correlation_id\":\"c\",\"expires_at\":5}", ""},
      {"_CmdWhatever", "{\"correlation_id\":\"c\",\"expires_at\":5}", ""},
      {"_CmdConfigure", "{\"correlation_id\":\"c\",\"expires_at\":\"5\"}",
       "_CmdConfigure: field \"expires_at\" must be a number"},
      {"_Cmd", "{\"expires_at\":5}", "_Cmd: field \"correlation_id\" must be a non-empty string"},
      {"_Annotation", "{\"annotation_id\":\"a\",\"annotation_type_id\":\"t\",\"time_start\":1}",
       ""},
      {"_Annotation", "{\"annotation_id\":\"a\",\"time_start\":1}",
       "_Annotation: field \"annotation_type_id\" must be a non-empty string"},
      {"_EditOperation",
       "{\"id\":\"i\",\"digest\":\"d\",\"message\":\"m\",\"result\":\"ok\",\"topics\":[\"t\"]}",
       ""},
      {"_EditOperation", "{\"id\":\"i\",\"digest\":\"d\",\"message\":\"\",\"result\":\"ok\"}",
       "_EditOperation: field \"message\" must be a non-empty string"},
      {"_EditOperation",
       "{\"id\":\"i\",\"digest\":\"d\",\"message\":\"m\",\"result\":\"ok\",\"topics\":\"t\"}",
       "_EditOperation: field \"topics\" must be a non-empty array"},
  });
}

TEST(Validate, StreamGap) {
  // Ends in a comma, so each row has to add the last field and the closing brace.
  const std::string head =
      "{\"stream\":\"metrics\",\"from_offset\":1,\"to_offset\":2,\"first_ts\":3,\"last_ts\":4,";
  // One bad entry spoils the whole cursor list, even beside a good one. The last row lacks
  // to_offset, last_ts and the cursors; to_offset is the one reported.
  RunCases({
      {"_StreamGap", head + "\"overridden_cursors\":[\"c\"]}", ""},
      {"_StreamGap", head + "\"overridden_cursors\":[]}",
       "_StreamGap: field \"overridden_cursors\" must be a non-empty array"},
      {"_StreamGap", head + "\"overridden_cursors\":[\"\",\"c\"]}",
       "_StreamGap: field \"overridden_cursors\" must contain only non-empty strings"},
      {"_StreamGap", head + "\"overridden_cursors\":[1]}",
       "_StreamGap: field \"overridden_cursors\" must contain only non-empty strings"},
      {"_StreamGap", "{\"stream\":\"metrics\",\"from_offset\":1,\"first_ts\":3}",
       "_StreamGap: field \"to_offset\" must be a number"},
  });
}

TEST(Validate, AuditEvent) {
  // Holds the required fields but no closing brace and no trailing comma, so a row adds either the
  // brace alone or a comma and metadata first.
  const std::string ok_head =
      "{\"event_id\":\"e\",\"source\":\"nerra\",\"action\":\"authorize\",\"outcome\":\"denied\","
      "\"actor_kind\":\"service\",\"occurred_at\":1";
  // Metadata may go one level deep: a scalar or an array of scalars. An object as the value and a
  // nested value inside an array get different messages. Metadata may be absent, but null counts
  // as present and is refused. The short rows show that fields are judged one after the other,
  // value included: source "x" is reported although action and all later fields are missing too.
  RunCases({
      {"_AuditEvent", ok_head + "}", ""},
      {"_AuditEvent", ok_head + ",\"metadata\":{\"a\":[1,\"x\",null,true],\"b\":2}}", ""},
      {"_AuditEvent", ok_head + ",\"metadata\":{\"a\":{\"b\":1}}}",
       "_AuditEvent: metadata \"a\" must be a scalar or scalar array"},
      {"_AuditEvent", ok_head + ",\"metadata\":{\"a\":[[1]]}}",
       "_AuditEvent: metadata \"a\" contains a nested value"},
      {"_AuditEvent", ok_head + ",\"metadata\":{\"a\":[{}]}}",
       "_AuditEvent: metadata \"a\" contains a nested value"},
      {"_AuditEvent", ok_head + ",\"metadata\":null}",
       "_AuditEvent: field \"metadata\" must be an object"},
      {"_AuditEvent", "{\"event_id\":\"e\",\"source\":\"\"}",
       "_AuditEvent: field \"source\" must be a non-empty string"},
      {"_AuditEvent", "{\"event_id\":\"e\",\"source\":\"x\"}",
       "_AuditEvent: field \"source\" has unsupported value \"x\""},
      {"_AuditEvent", "{\"event_id\":\"e\",\"source\":\"api\",\"action\":\"sign_in\"}",
       "_AuditEvent: field \"outcome\" must be a non-empty string"},
      {"_AuditEvent",
       "{\"event_id\":\"e\",\"source\":\"api\",\"action\":\"sign_in\",\"outcome\":\"success\","
       "\"actor_kind\":\"robot\"}",
       "_AuditEvent: field \"actor_kind\" has unsupported value \"robot\""},
      {"_AuditEvent",
       "{\"event_id\":\"e\",\"source\":\"api\",\"action\":\"sign_in\",\"outcome\":\"success\","
       "\"actor_kind\":\"human\"}",
       "_AuditEvent: field \"occurred_at\" must be a number"},
  });
}

TEST(Validate, Constant) {
  // `value` is spliced in as JSON text, so "5" stands for a number and "\"5\"" for a string.
  auto constant = [](std::string data_type, std::string value) {
    return "{\"id\":\"c\",\"name\":\"n\",\"data_type\":\"" + data_type + "\",\"value\":" + value +
           "}";
  };
  // An int64 is judged by how it is written: 5.0 and 1e3 are whole numbers but are refused, and
  // 9223372036854775808 is one above the maximum. As the value stays text until data_type is
  // known, 1e400 is a type mismatch here, not the decoding failure it is under _Metric. A null
  // value and a missing one differ: json accepts null, while a missing value is an error. Type
  // names are case-sensitive, and a missing data_type reads as an empty one. Datetimes may lie
  // outside the range of a nanosecond clock.
  RunCases({
      {"_Constant", constant("int64", "5"), ""},
      {"_Constant", constant("int64", "-9223372036854775808"), ""},
      {"_Constant", constant("int64", "5.0"),
       "_Constant: value does not match data_type \"int64\""},
      {"_Constant", constant("int64", "1e3"),
       "_Constant: value does not match data_type \"int64\""},
      {"_Constant", constant("int64", "\"5\""),
       "_Constant: value does not match data_type \"int64\""},
      {"_Constant", constant("int64", "9223372036854775808"),
       "_Constant: value does not match data_type \"int64\""},
      {"_Constant", constant("float64", "1.5"), ""},
      {"_Constant", constant("float64", "7"), ""},
      {"_Constant", constant("float64", "1e400"),
       "_Constant: value does not match data_type \"float64\""},
      {"_Constant", constant("string", "\"s\""), ""},
      {"_Constant", constant("boolean", "false"), ""},
      {"_Constant", constant("boolean", "0"),
       "_Constant: value does not match data_type \"boolean\""},
      {"_Constant", constant("json", "null"), ""},
      {"_Constant", constant("json", "{\"a\":[1]}"), ""},
      {"_Constant", constant("string", "null"),
       "_Constant: value does not match data_type \"string\""},
      {"_Constant", constant("datetime", "\"2024-01-02T03:04:05Z\""), ""},
      {"_Constant", constant("datetime", "\"2024-01-02T03:04:05.5+01:00\""), ""},
      {"_Constant", constant("datetime", "\"9999-12-31T23:59:59Z\""), ""},
      {"_Constant", constant("datetime", "\"0001-01-01T00:00:00Z\""), ""},
      {"_Constant", constant("datetime", "5"),
       "_Constant: value does not match data_type \"datetime\""},
      {"_Constant", constant("Int64", "5"), "_Constant: unsupported data_type \"Int64\""},
      {"_Constant", "{\"id\":\"c\",\"name\":\"n\",\"value\":5}",
       "_Constant: unsupported data_type \"\""},
      {"_Constant", "{\"id\":\"c\",\"name\":\"n\",\"data_type\":\"json\"}",
       "_Constant: field \"value\" is required"},
      {"_Constant", "{\"name\":\"n\",\"data_type\":\"json\",\"value\":1}",
       "_Constant: field \"id\" must be a non-empty string"},
      {"_Constant", "{\"id\":\"c\",\"data_type\":\"json\",\"value\":1}",
       "_Constant: field \"name\" must be a non-empty string"},
  });
  // Constants decode into typed fields, so a numeric id fails in decoding; _EnrolledIdentity
  // reports a numeric ulid by a field message instead.
  ExpectJSONFailure("_Constant", "{\"id\":5,\"name\":\"n\",\"data_type\":\"json\",\"value\":1}");
  // A date without a time is a string, so it passes the type check and fails in the time parser,
  // whose own text ends the message. The number 5 in the table above is stopped earlier, as a type
  // mismatch.
  Status bad_time = Validate("_Constant", constant("datetime", "\"2024-01-02\""));
  ASSERT_FALSE(bad_time.ok());
  EXPECT_EQ(bad_time.error().message().rfind("_Constant: datetime value must use RFC 3339: ", 0),
            0u);

  auto c = ValidateConstantPayload(constant("json", "{\"b\": [1, 2]}"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->id, "c");
  EXPECT_EQ(c->name, "n");
  EXPECT_EQ(c->data_type, "json");
  // Whitespace outside strings is removed from the value.
  EXPECT_EQ(c->value, "{\"b\":[1,2]}");
  // The value keeps its text as written: numbers are not re-encoded, the last "value" counts.
  for (auto [payload, want] : std::vector<std::pair<std::string, std::string>>{
           {constant("json", "{\"a\": 1.0, \"b\": 123456789012345678901234, \"s\": \"x y\"}"),
            "{\"a\":1.0,\"b\":123456789012345678901234,\"s\":\"x y\"}"},
           {constant("float64", "1e3"), "1e3"},
           {constant("int64", "-0"), "-0"},
           {"{\"id\":\"c\",\"name\":\"n\",\"data_type\":\"json\",\"value\":1.50,"
            "\"val\\u0075e\":[2.0, \"]\"]}",
            "[2.0,\"]\"]"},
       }) {
    // Going through a double would turn 1.0 into 1 and lose digits of 123456789012345678901234;
    // the space inside "x y" has to survive the compaction. In the last row the escaped key
    // unescapes to "value", so it is a duplicate and [2.0,"]"] replaces 1.50. Its quoted bracket
    // must not be taken for the end of the array.
    auto got = ValidateConstantPayload(payload);
    ASSERT_TRUE(got.ok()) << payload << ": " << got.error().message();
    EXPECT_EQ(got->value, want) << payload;
  }
}

TEST(Validate, Resource) {
  // `extra` goes in just before the closing brace and has to start with its own comma.
  auto resource = [](std::string sha, std::string extra) {
    return "{\"id\":\"r\",\"system_element_id\":\"E\",\"filename\":\"f.pdf\",\"content_type\":"
           "\"application/pdf\",\"sha256\":\"" +
           sha + "\"" + extra + "}";
  };
  // size_bytes is optional and may be 0. Uppercase hex is refused, so a digest has a single
  // spelling and can be compared as plain text. The last row lacks both content_type and sha256,
  // and content_type is reported.
  RunCases({
      {"_Resource", resource(kSha, ""), ""},
      {"_Resource", resource(kSha, ",\"size_bytes\":0"), ""},
      {"_Resource", resource(kSha, ",\"size_bytes\":-1"),
       "_Resource: field \"size_bytes\" must not be negative"},
      {"_Resource", resource(std::string(64, 'A'), ""),
       "_Resource: field \"sha256\" must be 64 lowercase hex characters"},
      {"_Resource", resource(std::string(63, 'a'), ""),
       "_Resource: field \"sha256\" must be 64 lowercase hex characters"},
      {"_Resource", "{\"id\":\"r\",\"system_element_id\":\"E\",\"filename\":\"f\"}",
       "_Resource: field \"content_type\" must be a non-empty string"},
  });
  // size_bytes decodes as an integer, so a fraction or a string fails in decoding, while -1
  // decodes and is then refused by the field rule.
  ExpectJSONFailure("_Resource", resource(kSha, ",\"size_bytes\":1.5"));
  ExpectJSONFailure("_Resource", resource(kSha, ",\"size_bytes\":\"1\""));
  ExpectJSONFailure("_Resource", "[]");

  auto r = ValidateResourcePayload(resource(kSha, ",\"size_bytes\":12"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size_bytes, 12);
  EXPECT_EQ(r->system_element_id, "E");
  EXPECT_EQ(ResourceID(resource(kSha, "")), "r");
  EXPECT_EQ(ResourceBlob(resource(kSha, "")), kSha);
  // The id is readable here, but the bad digest makes the whole payload invalid, and then no id is
  // given out.
  EXPECT_EQ(ResourceID(resource("x", "")), std::nullopt);

  const std::string other = std::string(64, 'b');
  std::vector<KVRecord> recs = {
      {.payload = resource(kSha, "")},
      {.payload = resource(std::string(64, 'B'), "")},
      {.payload = ""},
      {.payload = resource(other, "")},
      {.payload = resource(kSha, ",\"size_bytes\":5")},
  };
  // Five records give two digests: kSha occurs twice and counts once, the uppercase record is
  // invalid, and the empty payload is a tombstone that keeps no blob alive.
  EXPECT_EQ(LiveBlobDigests(recs), (std::set<std::string>{kSha, other}));
}

TEST(CommandStillLive, Expiry) {
  struct Row {
    std::string payload;
    int64_t now;
    bool live;
  };
  // A command is still live at the very instant of expires_at, unlike a personal access token. A
  // payload that does not decode, including one with a string expires_at, counts as live, whereas
  // a missing expires_at reads as 0: live at 0, expired at 1. The values of 1e300 do not fit into
  // an int64, and converting such a double is undefined in C++, so they need handling of their own
  // to come out as far future and far past.
  const std::vector<Row> rows = {
      {"{\"expires_at\":1000}", 1000, true},
      {"{\"expires_at\":1000}", 1001, false},
      {"{\"expires_at\":1000.9}", 1000, true},
      {"{\"expires_at\":1000.9}", 1001, false},
      {"not json", 5, true},
      {"{}", 0, true},
      {"{}", 1, false},
      {"null", 1, false},
      {"{\"expires_at\":\"9999\"}", 5, true},
      {"[1]", 5, true},
      {"{\"expires_at\":1e300}", 5, true},
      {"{\"expires_at\":-1e300}", 5, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CommandStillLive(r.payload, r.now), r.live) << r.payload << " at " << r.now;
  }
}

TEST(ValidateAuditTopic, PathNamesEventID) {
  auto check = [](std::string topic, std::string payload) {
    auto p = Parse(topic);
    EXPECT_TRUE(p.ok()) << topic;
    return ValidateAuditTopic(payload, *p);
  };
  // event_id alone is enough, because this check does not apply the other field rules of
  // _AuditEvent.
  const std::string ev = "{\"event_id\":\"e1\"}";
  EXPECT_TRUE(check("nerra/v1/_AuditEvent/N/_nerra/audit/e1", ev).ok());
  // The path after the node has to be exactly _nerra/audit/ and the event_id: a further segment,
  // another letter case or a segment in front is refused.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"nerra/v1/_AuditEvent/N/_nerra/audit/e1/x",
       "_AuditEvent path \"_nerra/audit/e1/x\" does not name event_id \"e1\""},
      {"nerra/v1/_AuditEvent/N/_nerra/audit/E1",
       "_AuditEvent path \"_nerra/audit/E1\" does not name event_id \"e1\""},
      {"nerra/v1/_AuditEvent/N/x/_nerra/audit/e1",
       "_AuditEvent path \"x/_nerra/audit/e1\" does not name event_id \"e1\""},
  };
  for (const auto& [topic, msg] : bad) {
    Status st = check(topic, ev);
    ASSERT_FALSE(st.ok()) << topic;
    EXPECT_EQ(st.error().message(), msg);
  }
  // The path does name the event here, so only the contract in the topic can cause the refusal.
  Status other = check("nerra/v1/_Metric/N/_nerra/audit/e1", ev);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "audit topic validator received _Metric");
  // With an empty id the expected path would equal this one, so emptiness has to be an error of
  // its own; otherwise an event without an id would pass.
  Status empty = check("nerra/v1/_AuditEvent/N/_nerra/audit/", "{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "_AuditEvent: field \"event_id\" must be a non-empty string");
  Status undecodable = check("nerra/v1/_AuditEvent/N/_nerra/audit/e1", "{\"event_id\":1}");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().message().rfind("_AuditEvent: payload is not valid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace nerra::uns
