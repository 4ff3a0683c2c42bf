// The executor's frame (verbs, bodies, answers) and the signal, constant and resource verbs.
#include <set>

#include "fixture.h"

namespace nerra::configure::testing {
namespace {

// The body is one that signal/upsert accepts, as the last line proves, so each refusal in the loop
// can only come from the verb.
TEST_F(ConfigureTest, OnlyTheExactVerbsRun) {
  EXPECT_TRUE(exec_->Handles("_CmdConfigure"));
  EXPECT_FALSE(exec_->Handles("_CmdEdit"));
  EXPECT_FALSE(exec_->Handles("_cmdconfigure"));
  const std::string body = R"({"signals":[{"path":"a/b","signal":{"id":"s1"}}]})";
  // Near misses: wrong case, an extra segment, a trailing space, a leading slash and either half
  // alone. A match that trimmed, folded case or compared prefixes would let one of them through.
  for (std::string_view verb : {"signal/Upsert", "signal/upsert/x", "signal/upsert ",
                                "/signal/upsert", "signal", "", "upsert"}) {
    engine::ExecResult r = Run(verb, body);
    EXPECT_ANSWER(r, 422, "invalid", "unknown configure verb " + Quote(verb));
    EXPECT_TRUE(r.writes.empty());
  }
  // Has to come before the valid run below, which does write.
  EXPECT_TRUE(store_.published().empty());
  EXPECT_EQ(Run("signal/upsert", body).code, 200);
}

// Every list verb: an unreadable body and an empty list, with the verb's own words.
TEST_F(ConfigureTest, BodyErrors) {
  // `list` is the body field the verb reads, and `empty` is the wording of its answer when that
  // field holds nothing.
  struct Case {
    std::string verb, list, empty;
  };
  const std::vector<Case> cases = {
      {"signal/upsert", "signals", "no signals given"},
      {"signal/delete", "paths", "no paths given"},
      {"constant/upsert", "constants", "no constants given"},
      {"constant/delete", "paths", "no paths given"},
      {"resource/upsert", "resources", "no resources given"},
      {"resource/delete", "paths", "no paths given"},
      {"element/upsert", "elements", "no elements given"},
      {"element/delete", "paths", "no paths given"},
      {"entity/upsert", "entities", "no entities given"},
      {"entity/delete", "entities", "no entities given"},
      {"definition/upsert", "definitions", "no definitions given"},
      {"definition/delete", "definitions", "no definitions given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // Four ways to be unreadable: the list is an object, the text is no JSON, the top level is an
    // array, or an entry is a number where a string or object belongs.
    for (std::string bad : {"{\"" + c.list + "\":{}}", std::string("not json"), std::string("[1]"),
                            "{\"" + c.list + "\":[7]}"}) {
      engine::ExecResult r = Run(c.verb, bad);
      EXPECT_EQ(r.code, 422) << bad;
      EXPECT_EQ(r.result, "invalid");
      EXPECT_TRUE(r.message.starts_with(c.verb + ": unreadable payload: ")) << r.message;
    }
    // A missing list, a null body, a null list and an empty list all count as readable but empty.
    // For signal/delete each gives "signal/delete: no paths given".
    for (std::string empty :
         {std::string("{}"), std::string("null"), "{\"" + c.list + "\":null}",
          "{\"" + c.list + "\":[]}", std::string(R"({"correlation_id":"x"})")}) {
      EXPECT_ANSWER(Run(c.verb, empty), 422, "invalid", c.verb + ": " + c.empty);
    }
  }
  // A text field of the wrong type makes the whole body unreadable.
  EXPECT_TRUE(Run("signal/upsert", R"({"signals":[{"path":7,"signal":{}}]})")
                  .message.starts_with("signal/upsert: unreadable payload: "));
  // This verb takes a single path rather than a list, so {} is readable and fails only for the
  // missing path.
  EXPECT_ANSWER(Run("element/author", "{}"), 422, "invalid", "element/author: no path given");
  EXPECT_TRUE(
      Run("element/author", "[]").message.starts_with("element/author: unreadable payload: "));
  EXPECT_ANSWER(Run("signal/autobind", "{}"), 422, "invalid",
                "signal/autobind: no connector given");
  EXPECT_TRUE(
      Run("signal/autobind", "{").message.starts_with("signal/autobind: unreadable payload: "));
  EXPECT_TRUE(store_.published().empty());
}

TEST_F(ConfigureTest, PositionPathRule) {
  // The second text is what follows "entry 0: " in the answer; an empty one marks a path that
  // passes. "a//+" breaks two rules and is answered as not canonical, which pins the order of the
  // checks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", ""},
      {"", "path is required"},
      {"/a", "path \"/a\" is not canonical"},
      {"a/", "path \"a/\" is not canonical"},
      {"a//b", "path \"a//b\" is not canonical"},
      {"a//+", "path \"a//+\" is not canonical"},
      {"a/+/b", "path \"a/+/b\" contains an MQTT wildcard"},
      {"a/#", "path \"a/#\" contains an MQTT wildcard"},
      {"a/t\tb", "path \"a/t\\tb\" contains a control character"},
      {"a/\x7f", "path \"a/\\x7f\" contains a control character"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    // Quoting escapes the tab, so it reaches the executor as part of the path. A raw tab inside a
    // JSON string would make the body unreadable and the path rule would not be tested.
    std::string entry = json::Quoted(path);
    engine::ExecResult c =
        Run("constant/upsert", R"({"constants":[{"path":)" + entry + R"(,"constant":)" +
                                   ConstantPayload("c1") + "}]}");
    engine::ExecResult d = Run("resource/delete", R"({"paths":[)" + entry + "]}");
    if (want.empty()) {
      EXPECT_EQ(c.code, 200) << c.message;
      // No resource is retained at a/b, so 404 shows that the path passed the rule and got as far
      // as the lookup.
      EXPECT_EQ(d.code, 404) << d.message;
      continue;
    }
    EXPECT_ANSWER(c, 422, "invalid", "constant/upsert: entry 0: " + want);
    EXPECT_ANSWER(d, 422, "invalid", "resource/delete: entry 0: " + want);
    // Signal and element paths become topics too, so they pass the same rule.
    if (!path.empty()) {
      // The empty path is left out because signal/upsert has its own words for it, "entry 0 has no
      // path", checked in SignalUpsertChecks.
      EXPECT_ANSWER(
          Run("signal/upsert", R"({"signals":[{"path":)" + entry + R"(,"signal":{"id":"s"}}]})"),
          422, "invalid", "signal/upsert: entry 0: " + want);
      EXPECT_ANSWER(
          Run("element/upsert", R"({"elements":[{"path":)" + entry + R"(,"element":{"id":"e"}}]})"),
          422, "invalid", "element/upsert: entry 0: " + want);
      EXPECT_ANSWER(Run("signal/delete", R"({"paths":[)" + entry + "]}"), 422, "invalid",
                    "signal/delete: entry 0: " + want);
    }
  }
}

TEST_F(ConfigureTest, SignalUpsertChecks) {
  // Seeds s1 at a/c, which the conflict and null cases below run into. Put does not count as
  // published, so the check after the loop still expects zero.
  store_.Put(Sig("a/c"), R"({"id":"s1"})");
  // Each row is the signals list, the code and the whole message. Every row is refused and so
  // changes nothing, which lets them share the one seeded record.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"([{"path":"","signal":{"id":"s"}}])", 422, "signal/upsert: entry 0 has no path"},
      {R"([{"path":"a/b"}])", 422, "signal/upsert: entry 0 has no signal"},
      {R"([{"path":"a/b","signal":[1]}])", 422,
       "signal/upsert: entry 0 unreadable: json: cannot unmarshal array into an object"},
      {R"([{"path":"a/b","signal":{"id":5}}])", 422,
       "signal/upsert: entry 0 unreadable: json: cannot unmarshal number into field \"id\" of type "
       "string"},
      // One identity, one position: across records and within one command.
      {R"([{"path":"a/b","signal":{"id":"s1"}}])", 409,
       "signal/upsert: signal s1 is already at a/c — one identity cannot sit at two positions"},
      {R"([{"path":"a/b","signal":{"id":"s2"}},{"path":"a/d","signal":{"id":"s2"}}])", 409,
       "signal/upsert: signal s2 is already at a/b — one identity cannot sit at two positions"},
      // A null signal where a signal is retained cannot keep the binding.
      {R"([{"path":"a/c","signal":null}])", 422,
       "signal/upsert: entry 0 unreadable: a signal is retained at this position, so the signal "
       "must be a JSON object to keep its binding; got null"},
  };
  for (const auto& [list, code, message] : cases) {
    // The result word follows from the code: 409 is a conflict with what is retained or sent
    // earlier in the command, 422 an invalid command.
    EXPECT_ANSWER(Run("signal/upsert", R"({"signals":)" + list + "}"), code,
                  code == 409 ? "conflict" : "invalid", message);
  }
  EXPECT_EQ(store_.published().size(), 0u);
  // The same id at its own position, and a signal of another id replacing one, both pass.
  EXPECT_EQ(
      Run("signal/upsert", R"({"signals":[{"path":"a/c","signal":{"id":"s1","name":"x"}}]})").code,
      200);
  // The identity rule bars one id from two positions; it does not tie a position to its id. The
  // retained signal has no binding fields, so nothing is carried over and the result is just the
  // new id.
  EXPECT_EQ(Run("signal/upsert", R"({"signals":[{"path":"a/c","signal":{"id":"s9"}}]})").code, 200);
  EXPECT_EQ(Held(Sig("a/c")), R"({"id":"s9"})");
}

TEST_F(ConfigureTest, SignalUpsertCommitsOneBatch) {
  // The correlation_id and expires_at beside the list are accepted and do not end up in the stored
  // signals. The odd spacing and the 1.50 would be lost if the payload were parsed and written out
  // again.
  engine::ExecResult r = Run("signal/upsert", R"({"correlation_id":"c","expires_at":1,"signals":[
      {"path":"a/x","signal":{ "id" : "s1", "v": 1.50 }},
      {"path":"a/y","signal":{"id":"s2"}}]})");
  EXPECT_ANSWER(r, 200, "ok", "upserted 2");
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].stream, "entities");
  EXPECT_EQ(r.writes[0].topic, Sig("a/x"));
  EXPECT_EQ(r.writes[1].topic, Sig("a/y"));
  // Writes come back in entry order, and adjoining offsets show that nothing was stored between
  // the two.
  EXPECT_EQ(r.writes[1].offset, r.writes[0].offset + 1);
  // Nothing retained at the position: the payload is stored byte for byte as sent.
  EXPECT_EQ(Held(Sig("a/x")), R"({ "id" : "s1", "v": 1.50 })");
}

TEST_F(ConfigureTest, RefusedBatchStoresNothing) {
  // The second signal fails the commit's payload rule (no id): neither is stored.
  engine::ExecResult r =
      Run("signal/upsert",
          R"({"signals":[{"path":"a/x","signal":{"id":"s1"}},{"path":"a/y","signal":{}}]})");
  // The empty object passes the executor's own entry checks, since it is an object, and is refused
  // only at the commit. That refusal is still answered as the command's fault, not as a 500.
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(r.result, "invalid");
  // Records are counted from 0, so record 1 is the signal for a/y.
  EXPECT_TRUE(r.message.starts_with("signal/upsert: rejected: admin state batch record 1"))
      << r.message;
  EXPECT_TRUE(r.writes.empty());
  // The entry for a/x is valid by itself; its absence shows that the batch is stored whole or not
  // at all.
  EXPECT_EQ(Held(Sig("a/x")), "");
  EXPECT_TRUE(store_.published().empty());
}

TEST_F(ConfigureTest, AStoreFailureAtTheCommitIsTheNodesError) {
  // Refused by the commit: the command's fault. Not stored: the node's.
  store_.FailWrites(true);
  const std::vector<std::pair<std::string, std::string>> verbs = {
      {"signal/upsert", R"({"signals":[{"path":"a/x","signal":{"id":"s1"}}]})"},
      {"element/upsert", R"({"elements":[{"path":"a","element":{"id":"E1"}}]})"},
  };
  for (const auto& [verb, body] : verbs) {
    // Both bodies are valid, so the write is the only thing that can fail. The store's own reason
    // is passed on after "failed: ".
    EXPECT_ANSWER(Run(verb, body), 500, "error", verb + ": failed: fake store: write failed");
  }
  store_.FailWrites(false);
  // The same body succeeds once writes work again, so the failed attempt left nothing behind that
  // blocks a retry.
  EXPECT_EQ(Run("signal/upsert", R"({"signals":[{"path":"a/x","signal":{"id":"s1"}}]})").code, 200);
}

TEST_F(ConfigureTest, BindingMergeKeepsBindingAndNumbers) {
  // Four of these fields are taken over when the new signal leaves them out: data_tag,
  // is_published, data_type and replication_policy. The scale is not one of them, so it is missing
  // from each expected result.
  const std::string retained =
      R"({"id":"s1","data_tag":"t1","is_published":false,"data_type":"float","replication_policy":"source_local_only","scale":2.50})";
  struct Case {
    std::string sent, want;
  };
  // Null is treated differently by field: a null data_tag brings t1 back, while an is_published
  // sent as null is stored as null. The numbers 1e3, -0 and 123456789012345678901 would change if
  // they passed through a double, so the merge has to keep their text.
  const std::vector<Case> cases = {
      // Absent binding fields are taken over; keys come out sorted.
      {R"({"name":"n","id":"s1"})",
       R"({"data_tag":"t1","data_type":"float","id":"s1","is_published":false,"name":"n","replication_policy":"source_local_only"})"},
      // An empty or null data_tag never unbinds.
      {R"({"id":"s1","data_tag":"","is_published":true,"data_type":"int","replication_policy":"replicate_to_parents"})",
       R"({"data_tag":"t1","data_type":"int","id":"s1","is_published":true,"replication_policy":"replicate_to_parents"})"},
      {R"({"id":"s1","data_tag":null,"is_published":null})",
       R"({"data_tag":"t1","data_type":"float","id":"s1","is_published":null,"replication_policy":"source_local_only"})"},
      // A new tag binds; numbers keep the digits they were written with.
      {R"({"id":"s1", "data_tag":"t2", "min": 1.0, "max": 1e3, "big": 123456789012345678901, "neg": -0})",
       R"({"big":123456789012345678901,"data_tag":"t2","data_type":"float","id":"s1","is_published":false,"max":1e3,"min":1.0,"neg":-0,"replication_policy":"source_local_only"})"},
      // Strings are kept as written, escapes included; the keys' own escapes are decoded.
      {R"({"id":"s1","d\u0061ta_tag":"t3","note":"a\u00e9<b>"})",
       R"({"data_tag":"t3","data_type":"float","id":"s1","is_published":false,"note":"a\u00e9<b>","replication_policy":"source_local_only"})"},
  };
  for (const Case& c : cases) {
    // Seeded again for every case, because the upsert overwrites it. Otherwise the tag t2 of one
    // case would become the retained binding of the next.
    store_.Put(Sig("a/b"), retained);
    EXPECT_EQ(Run("signal/upsert", R"({"signals":[{"path":"a/b","signal":)" + c.sent + "}]}").code,
              200);
    EXPECT_EQ(Held(Sig("a/b")), c.want) << c.sent;
  }
  // A retained value that is no JSON object is simply replaced.
  store_.Put(Sig("a/b"), "garbage");
  EXPECT_EQ(
      Run("signal/upsert", R"({"signals":[{"path":"a/b","signal":{"id":"s1","x":1.0}}]})").code,
      200);
  // With no object to merge from, the payload is stored as sent and 1.0 keeps its digits.
  EXPECT_EQ(Held(Sig("a/b")), R"({"id":"s1","x":1.0})");
}

TEST_F(ConfigureTest, SignalDelete) {
  store_.Put(Sig("a/x"), R"({"id":"s1"})");
  // All missing paths are gathered into one answer rather than stopping at the first, and the
  // existing a/x is not named.
  EXPECT_ANSWER(Run("signal/delete", R"({"paths":["a/x","a/y","a/z"]})"), 404, "invalid",
                "signal/delete: no signal at a/y, a/z");
  // A repeated path is refused, not folded into one. Entries count from 0, so the second is entry
  // 1.
  EXPECT_ANSWER(Run("signal/delete", R"({"paths":["a/x","a/x"]})"), 422, "invalid",
                "signal/delete: entry 1 repeats path a/x");
  // Both refused commands named the existing a/x, so its survival shows that a delete is all or
  // nothing.
  EXPECT_EQ(Held(Sig("a/x")), R"({"id":"s1"})");
  engine::ExecResult r = Run("signal/delete", R"({"paths":["a/x"]})");
  EXPECT_ANSWER(r, 200, "ok", "deleted 1");
  // A deletion is a write too and is reported like one, although nothing is held at the topic
  // afterwards.
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(Held(Sig("a/x")), "");
  // A commit that fails is an error of the node, not of the caller.
  store_.Put(Sig("a/x"), R"({"id":"s1"})");
  // Left switched on at the end, which is harmless because gtest builds a new fixture, and so a
  // new store, for each test.
  store_.FailWrites(true);
  EXPECT_ANSWER(Run("signal/delete", R"({"paths":["a/x"]})"), 500, "error",
                "signal/delete: failed: fake store: write failed");
}

TEST_F(ConfigureTest, ConstantUpsertChecks) {
  store_.Put(Topic("_Constant", "p/c"), ConstantPayload("c1"));
  // This record has an id but no name or value. It still occupies its position, and the conflict
  // message calls it an unreadable retained record instead of naming c9.
  store_.Put(Topic("_Constant", "p/bad"), R"({"id":"c9"})");
  const std::string c1 = ConstantPayload("c1"), c2 = ConstantPayload("c2");
  // The entries are passed with their square brackets, so the helper only adds the field name and
  // the outer braces.
  auto body = [](const std::string& entries) { return R"({"constants":)" + entries + "}"; };
  // Unlike a signal, a constant may not replace one of another id at its position: c2 on p/c is a
  // 409. Where one command names p/x twice with the same constant, the repeated path is answered,
  // not the identity.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"([{"path":"p/x"}])", 422, "constant/upsert: entry 0 has no constant"},
      {R"([{"path":"p/x","constant":{"id":"c"}}])", 422,
       "constant/upsert: entry 0: _Constant: field \"name\" must be a non-empty string"},
      {R"([{"path":"p/x","constant":)" + c2 + R"(},{"path":"p/x","constant":)" + c2 + "}]", 422,
       "constant/upsert: entry 1 repeats path p/x"},
      {R"([{"path":"p/c","constant":)" + c2 + "}]", 409,
       "constant/upsert: p/c is already constant c1 — two constants cannot share one position"},
      {R"([{"path":"p/bad","constant":)" + c2 + "}]", 409,
       "constant/upsert: p/bad is already constant an unreadable retained record — two constants "
       "cannot share one position"},
      {R"([{"path":"p/y","constant":)" + c1 + "}]", 409,
       "constant/upsert: constant c1 is already at p/c — one identity cannot sit at two positions"},
      {R"([{"path":"p/y","constant":)" + c2 + R"(},{"path":"p/z","constant":)" + c2 + "}]", 409,
       "constant/upsert: constant c2 is already at p/y — one identity cannot sit at two positions"},
  };
  for (const auto& [entries, code, message] : cases) {
    EXPECT_ANSWER(Run("constant/upsert", body(entries)), code, code == 409 ? "conflict" : "invalid",
                  message);
  }
  EXPECT_TRUE(store_.published().empty());
  // The same id at its position is replaced whole, as sent.
  const std::string again = R"({"id":"c1","name":"other","data_type":"float64","value":1.50})";
  EXPECT_ANSWER(Run("constant/upsert", body(R"([{"path":"p/c","constant":)" + again + "}]")), 200,
                "ok", "upserted 1");
  EXPECT_EQ(Held(Topic("_Constant", "p/c")), again);
}

TEST_F(ConfigureTest, ConstantDelete) {
  store_.Put(Topic("_Constant", "p/c"), ConstantPayload("c1"));
  // One missing path refuses the whole command. The p/c named here must survive for the final
  // delete to find it.
  EXPECT_ANSWER(Run("constant/delete", R"({"paths":["p/c","p/d"]})"), 404, "invalid",
                "constant/delete: no constant at p/d");
  EXPECT_ANSWER(Run("constant/delete", R"({"paths":["p/c","p/c"]})"), 422, "invalid",
                "constant/delete: entry 1 repeats path p/c");
  EXPECT_ANSWER(Run("constant/delete", R"({"paths":["p/c"]})"), 200, "ok", "deleted 1");
}

// Blobs whose pull from the parent fails with a set reason.
class RootBlobs : public uns::Blobs {
 public:
  bool Has(std::string_view digest) override { return held.count(std::string(digest)) > 0; }
  // Three outcomes: a digest unknown to the parent is an error, a known one is copied into `held`,
  // and with `lose` set the call reports success but `held` stays as it was.
  Status Pull(std::string_view digest) override {
    ++pulls;
    if (parent.count(std::string(digest)) == 0) {
      return Error::New("this node has no parent to fetch from");
    }
    if (!lose) held.insert(std::string(digest));
    return OkStatus();
  }
  // `held` is what this node has and `parent` what a pull can obtain. A test moves a blob from
  // unreachable to reachable by inserting its digest into `parent`.
  std::set<std::string> held, parent;
  bool lose = false;  // a pull that reports success but stores nothing
  int pulls = 0;
};

TEST_F(ConfigureTest, ResourceUpsert) {
  // Declared before the executor that keeps its address, so that it is destroyed after it.
  RootBlobs blobs;
  Options o;
  // Shares the fixture's store, so Held and published() also see what this separate executor
  // writes.
  o.store = &store_;
  o.blobs = &blobs;
  ConfigExec exec(std::move(o));
  auto run = [&](const std::string& entries) {
    return exec.Execute({}, kContract, "resource/upsert", R"({"resources":)" + entries + "}");
  };
  const std::string b(64, 'b'), c(64, 'c');
  // Here the result word leads the message and the verb follows without a colon, unlike the other
  // refusals, which begin with the verb. The reason at the end is the error text from Pull.
  const std::string unreachable =
      "blob_unreachable: resource/upsert entry 0: blob " + b +
      " is not held by this node and could not be fetched: this node has no parent to fetch from";
  EXPECT_ANSWER(run(R"([{"path":"p/r","resource":)" + ResourcePayload("r1", b) + "}]"), 422,
                "blob_unreachable", unreachable);
  blobs.parent.insert(c);
  // The parent has the blob and Pull returns OK, yet nothing is stored. The upsert must look for
  // the blob again after the pull rather than rely on the status, or it would retain a resource
  // whose blob is absent.
  blobs.lose = true;
  EXPECT_EQ(run(R"([{"path":"p/r","resource":)" + ResourcePayload("r1", c) + "}]").message,
            "blob_unreachable: resource/upsert entry 0: blob " + c +
                " is not held by this node and could not be fetched: the fetch reported success "
                "but the blob is still absent");
  blobs.lose = false;
  // A blob pulled for an entry stays although a later entry refuses the command.
  EXPECT_ANSWER(run(R"([{"path":"p/r","resource":)" + ResourcePayload("r1", c) +
                    R"(},{"path":"p/s","resource":{"id":"x"}}])"),
                422, "invalid",
                "resource/upsert: entry 1: _Resource: field \"system_element_id\" must be a "
                "non-empty string");
  EXPECT_TRUE(blobs.Has(c));
  EXPECT_TRUE(store_.published().empty());

  // The blob is held since the refused command before, so the same first entry now goes through
  // without its failing neighbour.
  engine::ExecResult r = run(R"([{"path":"p/r","resource":)" + ResourcePayload("r1", c) + "}]");
  EXPECT_ANSWER(r, 200, "ok", "upserted 1");
  EXPECT_EQ(Held(Topic("_Resource", "p/r")), ResourcePayload("r1", c));
  // Both resources name the held blob c, so the differing id at p/r is the only reason left to
  // refuse.
  EXPECT_ANSWER(run(R"([{"path":"p/r","resource":)" + ResourcePayload("r2", c) + "}]"), 409,
                "conflict",
                "resource/upsert: p/r is already resource r1 — two resources cannot share one "
                "position");
  // The two entries are identical, and the command is still refused for the repeated path.
  EXPECT_ANSWER(run(R"([{"path":"p/x","resource":)" + ResourcePayload("r3", c) +
                    R"(},{"path":"p/x","resource":)" + ResourcePayload("r3", c) + "}]"),
                422, "invalid", "resource/upsert: entry 1 repeats path p/x");
  // No blob port: every blob is unreachable.
  Options none;
  // Only the store is set. The digest c is held by `blobs`, but this executor has no port through
  // which to find it.
  none.store = &store_;
  ConfigExec bare(std::move(none));
  EXPECT_TRUE(
      bare.Execute({}, kContract, "resource/upsert",
                   R"({"resources":[{"path":"p/q","resource":)" + ResourcePayload("r4", c) + "}]}")
          .message.ends_with("could not be fetched: this node has no blob store"));
}

TEST_F(ConfigureTest, ResourceDeleteLeavesBlobs) {
  // The payload names kDigest by default, which ties this record to the blob added next.
  store_.Put(Topic("_Resource", "p/r"), ResourcePayload("r1"));
  blobs_.Add(kDigest);
  // Refused as a whole because of p/s, so p/r is still there for the delete that follows.
  EXPECT_ANSWER(Run("resource/delete", R"({"paths":["p/r","p/s"]})"), 404, "invalid",
                "resource/delete: no resource at p/s");
  EXPECT_ANSWER(Run("resource/delete", R"({"paths":["p/r"]})"), 200, "ok", "deleted 1");
  // Deleting removes the retained record only; the blob it named stays held.
  EXPECT_TRUE(blobs_.Has(kDigest));
}

// A read that fails is never taken for "absent".
TEST_F(ConfigureTest, FailedReadsAnswerError) {
  // With this signal retained, signal/upsert and signal/delete would both succeed if reads worked,
  // so their 500 can only come from the failed read.
  store_.Put(Sig("a/x"), R"({"id":"s1"})");
  store_.FailReads(true);
  // Taking a failed read for "absent" would do harm in different ways: an upsert could miss a
  // conflict or lose a binding, and a delete would answer 404 for something that exists.
  for (auto [verb, body] : std::vector<std::pair<std::string, std::string>>{
           {"signal/upsert", R"({"signals":[{"path":"a/x","signal":{"id":"s1"}}]})"},
           {"signal/delete", R"({"paths":["a/x"]})"},
           {"constant/upsert",
            R"({"constants":[{"path":"a/x","constant":)" + ConstantPayload("c") + "}]}"},
           {"resource/upsert",
            R"({"resources":[{"path":"a/x","resource":)" + ResourcePayload("r") + "}]}"},
           {"element/upsert", R"({"elements":[{"path":"a","element":{"id":"e"}}]})"},
           {"element/delete", R"({"paths":["a"]})"},
           {"element/author", R"({"path":"a/b"})"},
           {"entity/upsert",
            R"({"entities":[{"contract":"_Node","entity":{"id":")" + kNode + R"("}}]})"},
           {"entity/delete", R"({"entities":[{"contract":"_ExternalReference","id":"r"}]})"},
           {"definition/delete", R"({"definitions":[{"contract":"_Group","id":"g"}]})"},
       }) {
    engine::ExecResult r = Run(verb, body);
    EXPECT_EQ(r.code, 500) << verb << ": " << r.message;
    EXPECT_EQ(r.result, "error") << verb;
    EXPECT_TRUE(r.message.starts_with(verb + ": ")) << r.message;
    // The store's own error text must reach the answer, which also proves that the 500 came from
    // the read and not from another check.
    EXPECT_NE(r.message.find("fake store"), std::string::npos) << r.message;
  }
  store_.FailReads(false);
  EXPECT_TRUE(store_.published().empty());
}

}  // namespace
}  // namespace nerra::configure::testing
