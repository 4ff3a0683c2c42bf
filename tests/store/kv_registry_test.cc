// Last-value scans and pages; registry entries and the singleton documents.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "store_fixture.h"

namespace nerra::store::testing {
namespace {

// Reduces entries to "path|node_id" strings in the order given, so a single comparison checks both
// membership and order. Topic, payload and offsets are dropped, so tests that care about them
// assert them separately.
std::vector<std::string> Paths(const std::vector<KVEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.path + "|" + e.node_id);
  return out;
}

// State builds up through this test: the appended entries and the raw keys stay in the store, and
// the point reads at the end depend on both.
TEST_F(StoreTest, KVScanOrderAndPrefixes) {
  auto empty = st().KVScanPage("", "", 10, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->next_token, "");

  // The paths are appended out of order, and "a" exists under two nodes, so append order cannot
  // pass for key order. The records take offsets 1 to 5 by position.
  MustAppend("entities", {KVRec("a/b", "N1", "nerra/v1/_Node/N1/a/b", "1"),
                          KVRec("a", "N2", "nerra/v1/_Node/N2/a", "2"),
                          KVRec("a/bc", "N1", "nerra/v1/_Node/N1/a/bc", "3"),
                          KVRec("a", "N1", "nerra/v1/_Node/N1/a", "4"),
                          KVRec("b", "N1", "nerra/v1/_Node/N1/b", "5")});
  auto all = st().KVScan("");
  ASSERT_TRUE(all.ok());
  // Entries sort by path, then by node. "a|N1" was appended fourth yet comes first, ahead of
  // "a|N2".
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"a|N1", "a|N2", "a/b|N1", "a/bc|N1", "b|N1"}));
  auto ab = st().KVScan("a/b");
  ASSERT_TRUE(ab.ok());
  // The prefix is matched as plain text, not by path segment, so "a/b" also selects "a/bc".
  EXPECT_EQ(Paths(*ab), (std::vector<std::string>{"a/b|N1", "a/bc|N1"}));
  EXPECT_EQ((*ab)[1].topic, "nerra/v1/_Node/N1/a/bc");
  EXPECT_EQ((*ab)[1].payload, "3");
  EXPECT_EQ((*ab)[1].offset, 3u);

  // A stored value without "oo" reads back with the value's own offset.
  RawPut(K({"k", "z", "N1", "nerra/v1/_Node/N1/z"}), R"({"t":"nerra/v1/_Node/N1/z","p":"","o":9})");
  RawPut(K({"k", "zz", "N1"}), R"({"t":"x","o":1})");  // no topic part: passed over
  RawPut(K({"k", "zzz", "N1", "t"}), "not json");      // undecodable: passed over
  Reopen();
  auto z = st().KVScan("z");
  ASSERT_TRUE(z.ok());
  // All three raw keys have paths starting with "z", but two are skipped without failing the scan.
  // A point read is stricter and reports the undecodable one as an error.
  ASSERT_EQ(z->size(), 1u);
  EXPECT_EQ(z->front().origin_offset, 9u);

  // A point read: exactly one key, no neighbour under the same prefix or another node.
  auto one = st().KVGet("a", "N1", "nerra/v1/_Node/N1/a");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->payload, "4");
  EXPECT_EQ((*one)->path, "a");
  EXPECT_EQ((*one)->node_id, "N1");
  EXPECT_EQ((*one)->offset, 4u);
  // An absent key is a successful result holding an empty optional, so callers must check both
  // layers.
  EXPECT_FALSE(st().KVGet("a", "N3", "nerra/v1/_Node/N3/a")->has_value());
  // Path, node and topic must all match. "a/b" and this topic each exist, but not together in one
  // key.
  EXPECT_FALSE(st().KVGet("a/b", "N1", "nerra/v1/_Node/N1/a")->has_value());
  EXPECT_EQ(st().KVGet("z", "N1", "nerra/v1/_Node/N1/z").value()->origin_offset, 9u);
  // An undecodable value and a failing read are errors, never "absent".
  auto bad = st().KVGet("zzz", "N1", "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "store: kv get \"t\": undecodable last value");
  // The fault targets the key of "b", which was stored by the append above, so an empty answer
  // here would hide existing data.
  FailReadsOf fail(faults_, {K({"k", "b", "N1", "nerra/v1/_Node/N1/b"})});
  auto failed = st().KVGet("b", "N1", "nerra/v1/_Node/N1/b");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("disk read error"), std::string::npos);
}

TEST_F(StoreTest, KVPagesResumeFromTheirToken) {
  for (const char* p : {"p/1", "p/2", "p/3"}) {
    MustAppend("entities", {KVRec(p, "N1", std::string("nerra/v1/_Signal/N1/") + p, "{}")});
  }
  // Both paths sort ahead of "p/1" although they are appended last. One has another topic kind and
  // the other a topic that does not follow the usual shape, so the "_Signal" filter has to pass
  // over both.
  MustAppend("entities", {KVRec("p/0", "N1", "nerra/v1/_Node/N1/p/0", "{}"),
                          KVRec("p/00", "N1", "bad-topic", "{}")});

  auto first = st().KVScanPage("p/", "", 2, {"_Signal"});
  ASSERT_TRUE(first.ok());
  // The limit counts entries that match the filter. "p/0" and "p/00" come first in key order but
  // use up none of the two places.
  EXPECT_EQ(Paths(first->entries), (std::vector<std::string>{"p/1|N1", "p/2|N1"}));
  ASSERT_FALSE(first->next_token.empty());
  EXPECT_EQ(first->next_token.find('='), std::string::npos);
  // The token is the unpadded base64url form of the last returned entry's key. The next page
  // starts strictly after it, so "p/2" is not repeated.
  EXPECT_EQ(*Base64URLDecode(first->next_token), K({"k", "p/2", "N1", "nerra/v1/_Signal/N1/p/2"}));
  auto second = st().KVScanPage("p/", first->next_token, 2, {"_Signal"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Paths(second->entries), (std::vector<std::string>{"p/3|N1"}));
  EXPECT_EQ(second->next_token, "");

  // Exactly a page's worth: no token.
  auto exact = st().KVScanPage("p/", first->next_token, 1, {});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(Paths(exact->entries), (std::vector<std::string>{"p/3|N1"}));
  // The page is full, yet nothing follows "p/3", so a full page alone does not produce a token.
  EXPECT_EQ(exact->next_token, "");
  auto everything = st().KVScanPage("p/", "", 100000, {});
  ASSERT_TRUE(everything.ok());
  // An empty filter admits every topic, including "bad-topic", which gives 3 + 2 = 5 entries. A
  // limit far above the entry count is accepted.
  EXPECT_EQ(everything->entries.size(), 5u);

  const std::string foreign = Base64URLEncode(K({"k", "q", "N1", "t"}));
  const std::string below = Base64URLEncode(std::string("a"));
  // The first two tokens decode properly but name keys outside the "p/" range. The others break
  // the encoding: added padding, characters from the standard base64 alphabet, and characters in
  // neither alphabet.
  for (const std::string& tok :
       {foreign, below, first->next_token + "=", std::string("a+b/"), std::string("!!")}) {
    SCOPED_TRACE(tok);
    auto r = st().KVScanPage("p/", tok, 2, {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrInvalidKVPageToken));
  }
  auto zero = st().KVScanPage("p/", "", 0, {});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "store: KV page size must be positive");
}

TEST_F(StoreTest, RegistryEntriesTravelWithTheirRecord) {
  // The loop runs 39 times and fills offsets 1 to 39, so the first registry put lands at 40.
  for (int i = 1; i < 40; ++i) MustAppend("entities", {Rec("x", "")});
  const std::string topic = "nerra/v1/_EnrolledIdentity/N0/_nerra/identities/U1";
  Record rec = KVRec("_nerra/identities/U1", "N0", topic, R"({"ulid":"U1"})");
  auto put = docs().RegistryPut("U1", R"({"ulid":"U1"})", "entities", rec);
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(*put, 40u);
  EXPECT_EQ(st().NextOffset("entities"), 41u);
  ASSERT_TRUE(docs()
                  .RegistryPut("U2", R"({"ulid":"U2"})", "entities",
                               KVRec("_nerra/identities/U2", "N0", "t2", "{}"))
                  .ok());
  // Each put also updates the last-value index from its record, so both identities show up in a KV
  // scan.
  ASSERT_EQ(st().KVScan("_nerra/identities/")->size(), 2u);

  // The pending-refresh keys share the first letter but are not entries.
  ASSERT_TRUE(st().Prune("entities", 3, {},
                         [](const PruneSpan&) {
                           PruneOutcome o;
                           o.refresh = RefreshRange{1, 2};
                           return o;
                         })
                  .ok());
  auto scan = docs().RegistryScan();
  ASSERT_TRUE(scan.status.ok());
  // The values are the documents passed to RegistryPut, not the record payloads: U2's record
  // carried "{}". Comparing the whole map also proves that no extra key was picked up.
  EXPECT_EQ(scan.entries, (std::map<std::string, std::string>{{"U1", R"({"ulid":"U1"})"},
                                                              {"U2", R"({"ulid":"U2"})"}}));

  // The revocation reuses the enrolment's path, node and topic with an empty payload, which
  // removes the last value while still being appended as a record.
  Record revoke = rec;
  revoke.payload.clear();
  auto del = docs().RegistryDelete("U1", "entities", revoke);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, 42u);
  auto kv = st().KVScan("_nerra/identities/");
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(Paths(*kv), (std::vector<std::string>{"_nerra/identities/U2|N0"}));
  EXPECT_EQ(docs().RegistryScan().entries.count("U1"), 0u);
  auto log = All("entities");
  // The log ends with U1's enrolment, U2's enrolment and the revocation at offsets 40, 41 and 42,
  // so the third from the end is U1's.
  EXPECT_EQ(log[log.size() - 3].topic, topic);  // the enrolment stays in the log
  EXPECT_EQ(log.back().topic, topic);
  EXPECT_EQ(log.back().payload, "");

  auto bad = docs().RegistryPut("U3", "{}", "nope", rec);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown stream \"nope\"");
}

TEST_F(StoreTest, SingletonDocuments) {
  EXPECT_FALSE(docs().AncestryGet().has_value());
  ASSERT_TRUE(docs().AncestryPut("[]").ok());
  EXPECT_EQ(docs().AncestryGet().value_or("<none>"), "[]");
  ASSERT_TRUE(docs().JWKSPut("").ok());
  // An empty document is accepted by the put but reads back as absent, not as an empty string.
  EXPECT_FALSE(docs().JWKSGet().value().has_value());
  ASSERT_TRUE(docs().JWKSPut(R"({"keys":[]})").ok());
  Reopen();
  EXPECT_EQ(docs().JWKSGet().value().value_or(""), R"({"keys":[]})");
  EXPECT_EQ(docs().AncestryGet().value_or(""), "[]");
}

TEST_F(StoreTest, StandaloneStateValidityAndCompletion) {
  auto none = docs().StandaloneGet();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(docs().CompleteStandalone().error().message(), "standalone retirement is not prepared");

  struct Case {
    const char* doc;
    bool valid;
  };
  // A valid journal needs a nonzero "since" and a "pats" object. Null "identities" is acceptable,
  // as the second case shows.
  const Case cases[] = {
      {R"({"since":0,"pats":{},"identities":null,"ready":false,"pending":false})", false},
      {R"({"since":5,"pats":{},"identities":null,"ready":false,"pending":false})", true},
      {R"({"since":5,"pats":null,"identities":null,"ready":false,"pending":false})", false},
      {R"({"since":5,"identities":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // The length is explicit because the key contains a NUL that would otherwise end the string: 1
    // + 1 + 10 = 12 bytes.
    RawPut(std::string("j\0standalone", 12), c.doc);
    Reopen();
    auto got = docs().StandaloneGet();
    if (c.valid) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ((*got)->since, 5);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "invalid standalone journal");
    }
  }
  RawPut(std::string("j\0standalone", 12), "{");
  Reopen();
  EXPECT_FALSE(docs().StandaloneGet().ok());

  StandaloneState s;
  s.commands_before = 12;
  s.former_ancestors = {"E1"};
  s.since = 100;
  s.pats = {{"z", true}, {"a", true}};
  s.pending = true;
  ASSERT_TRUE(docs().StandalonePut(s).ok());
  WithRawDB([&](rocksdb::DB& db) {
    // The stored text is compared byte for byte: "pats" comes out sorted although "z" was given
    // first, and an empty identity list is written as null.
    EXPECT_EQ(RawGet(db, std::string("j\0standalone", 12)),
              R"({"commands_before":12,"former_ancestors":["E1"],"since":100,)"
              R"("pats":{"a":true,"z":true},"identities":null,"ready":false,"pending":true})");
  });
  Reopen();
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  Reopen({.time = &time_});
  EXPECT_FALSE(docs().CompleteStandalone().ok());  // still pending: nothing written
  EXPECT_TRUE((*docs().StandaloneGet())->pending);

  s.pending = false;
  s.identities = {"U1", "U2"};
  ASSERT_TRUE(docs().StandalonePut(s).ok());
  auto done = docs().CompleteStandalone();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->ready);
  // Completion replaces the prepared 100 with the current time rounded up to whole seconds:
  // 1,700,000,000.123 becomes 1,700,000,001.
  EXPECT_EQ(done->since, 1'700'000'001);
  time_.Advance(std::chrono::minutes(1));
  auto again = docs().CompleteStandalone();
  ASSERT_TRUE(again.ok());
  // Completing again is harmless: the clock has moved on by 60 seconds, but the first completion
  // time is kept.
  EXPECT_EQ(again->since, 1'700'000'001);
  auto stored = docs().StandaloneGet();
  ASSERT_TRUE(stored.ok());
  // Completion carries the other prepared fields through to the stored journal unchanged.
  EXPECT_EQ((*stored)->identities, (std::vector<std::string>{"U1", "U2"}));
  EXPECT_EQ((*stored)->commands_before, 12u);
}

}  // namespace
}  // namespace nerra::store::testing
