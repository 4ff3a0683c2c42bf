// The id index behind the entity store's lookup by identity: its ordering rules on their own, and
// through the engine, answers equal to a scan of the retained values however they were written.
#include "engine/id_index.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

store::KVEntry Value(std::string topic, std::string node, std::string payload, uint64_t offset) {
  store::KVEntry e;
  e.topic = std::move(topic);
  e.node_id = std::move(node);
  e.payload = std::move(payload);
  e.offset = offset;
  return e;
}

TEST(IDIndexTest, TheHighestOffsetOfATopicWins) {
  IDIndex index;
  const std::string t = "nerra/v1/_Signal/N/a";
  std::vector<store::KVEntry> stored = {Value(t, "N", R"({"id":"old"})", 3)};
  int scans = 0;
  IDIndex::ScanAll scan = [&]() -> Result<std::vector<store::KVEntry>> {
    ++scans;
    // A write that lands while the first load reads: newer than what the load sees.
    index.Observe("_Signal", t, "N", R"({"id":"new"})", 5);
    return stored;
  };
  EXPECT_FALSE(IDIndex::Indexed("_Metric"));
  EXPECT_FALSE(index.Candidates("_Metric", "", "x", scan).ok());
  // Before the first lookup nothing is kept.
  index.Observe("_Signal", "nerra/v1/_Signal/N/b", "N", R"({"id":"b"})", 1);
  auto found = index.Candidates("_Signal", "N", "new", scan);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::vector<std::string>{t});
  EXPECT_TRUE(index.Candidates("_Signal", "", "old", scan)->empty());
  EXPECT_EQ(scans, 1);
  // An older record of the topic seen late changes nothing; a removal drops the id.
  index.Observe("_Signal", t, "N", R"({"id":"older"})", 4);
  EXPECT_TRUE(index.Candidates("_Signal", "", "older", scan)->empty());
  index.Observe("_Signal", t, "N", "", 6);
  EXPECT_TRUE(index.Candidates("_Signal", "", "new", scan)->empty());
  // By node; one id at two topics.
  index.Observe("_Signal", "nerra/v1/_Signal/M/c", "M", R"({"id":"dup"})", 7);
  index.Observe("_Signal", "nerra/v1/_Signal/N/c", "N", R"({"id":"dup"})", 8);
  EXPECT_EQ(index.Candidates("_Signal", "", "dup", scan)->size(), 2u);
  EXPECT_EQ(*index.Candidates("_Signal", "M", "dup", scan),
            std::vector<std::string>{"nerra/v1/_Signal/M/c"});
  EXPECT_EQ(scans, 1);
}

TEST(IDIndexTest, AFailedLoadIsRetried) {
  IDIndex index;
  bool fail = true;
  IDIndex::ScanAll scan = [&]() -> Result<std::vector<store::KVEntry>> {
    if (fail) return Error::New("kv iterator failed");
    return std::vector<store::KVEntry>{
        Value("nerra/v1/_SystemElement/N/plant", "N", R"({"id":"P"})", 1)};
  };
  EXPECT_FALSE(index.Candidates("_SystemElement", "N", "P", scan).ok());
  fail = false;
  EXPECT_EQ(index.Candidates("_SystemElement", "N", "P", scan)->size(), 1u);
}

class IDLookupTest : public EngineTest {};

// Random writes through the roads and around them (retention's eviction of last values); after
// each, the lookup answers exactly what a scan of the retained values answers.
TEST_F(IDLookupTest, AnswersEqualAScan) {
  auto es = engine_->EntityStore();
  const std::vector<std::string> contracts = {"_SystemElement", "_Signal"};
  const std::vector<std::string> nodes = {kNode, "01HCH11D000000000000000000"};
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto expected = [&](const std::string& contract, const std::string& node, const std::string& id) {
    std::vector<std::string> out;
    auto all = raw_->KVScan("");
    for (const store::KVEntry& v : *all) {
      auto p = uns::Parse(v.topic);
      if (p->contract != contract || (!node.empty() && v.node_id != node)) continue;
      if (v.payload.find("\"id\":\"" + id + "\"") != std::string::npos) out.push_back(v.topic);
    }
    return out;
  };
  auto check = [&](int step) {
    for (const std::string& contract : contracts) {
      for (const std::string& node : {std::string(), std::string(kNode), nodes[1]}) {
        for (int id = 0; id < 4; ++id) {
          const std::string want = "i" + std::to_string(id);
          auto got = es->KVFindID(contract, node, want);
          ASSERT_TRUE(got.ok());
          std::vector<std::string> topics;
          for (const uns::KVRecord& r : *got) {
            EXPECT_EQ(r.node_id, uns::Parse(r.topic)->node_id);
            topics.push_back(r.topic);
          }
          ASSERT_EQ(topics, expected(contract, node, want))
              << "step " << step << " " << contract << " node " << node << " id " << want;
        }
      }
    }
  };
  for (int step = 0; step < 120; ++step) {
    const std::string& contract = contracts[pick(2)];
    const std::string path = "plant/p" + std::to_string(pick(5));
    const std::string payload =
        pick(5) == 0 ? "" : R"({"id":"i)" + std::to_string(pick(4)) + R"(","name":"n"})";
    switch (pick(4)) {
      case 0:  // this node's own commit
        ASSERT_TRUE(es->PublishBatch({{T(contract, kNode, path), payload}}).ok());
        break;
      case 1:  // a client's record
        ASSERT_TRUE(IngestAdmin(*engine_, T(contract, kNode, path), payload).ok());
        break;
      case 2: {  // a child's record
        store::ReplRecord r;
        r.child_offset = static_cast<uint64_t>(step + 1);
        r.topic = T(contract, nodes[1], "child/" + path);
        r.payload = payload;
        r.kv_path = "child/" + path;
        r.kv_node = nodes[1];
        r.kv_delete = payload.empty();
        ASSERT_TRUE(engine_->IngestReplicated(nodes[1], "entities", {r}).ok());
        break;
      }
      default: {  // a last value evicted behind the engine's back
        const std::string victim = T(contract, kNode, path);
        ASSERT_TRUE(raw_->EvictKV([&](std::string_view t) { return t == victim; }).ok());
      }
    }
    if (step % 10 == 0 || step > 100) check(step);
  }
}

}  // namespace
}  // namespace nerra::engine::testing
