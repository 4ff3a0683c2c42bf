#include "uns/elements.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "uns/fakes.h"

namespace nerra::uns {
namespace {

using testing::FakeEntityStore;
using testing::FakePlacements;

const std::string kNode = "01HZX3K8M2Q4R5S6T7V8W9XYZS";
const std::string kChild = "01HZX3K8M2Q4R5S6T7V8W9XYZC";

std::string ElementTopic(const std::string& path, const std::string& node = kNode) {
  return "nerra/v1/_SystemElement/" + node + "/" + path;
}
std::string Element(const std::string& id) { return R"({"id":")" + id + R"(","name":"n"})"; }

class ElementIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Put(ElementTopic("plant"), Element("P"));
    store_.Put(ElementTopic("plant/line1"), Element("L1"));
    // A child's element, replicated up with its mount already in the path.
    store_.Put(ElementTopic("plant/cell", kChild), Element("C"));
  }
  // A record as it is stored and then observed.
  void Apply(const std::string& path, const std::string& payload) {
    store_.Put(ElementTopic(path), payload);
    index_.Observe("_SystemElement", ElementTopic(path), payload);
  }
  FakeEntityStore store_{kNode};
  ElementIndex index_{&store_};
};

TEST_F(ElementIndexTest, ResolvesAcrossNodes) {
  EXPECT_EQ(index_.PathOf("L1"), "plant/line1");
  EXPECT_EQ(index_.PathOf("C"), "plant/cell");
  EXPECT_EQ(index_.IDAt("plant"), "P");
  EXPECT_EQ(index_.IDAt("plant/line2"), std::nullopt);
  EXPECT_EQ(index_.PathOf("nope"), std::nullopt);
  for (const auto& [path, covered] : std::vector<std::pair<std::string, bool>>{
           {"plant/line1", true},
           {"plant/line1/x", true},
           {"plant/line10", false},
           {"plant", false},
       }) {
    EXPECT_EQ(index_.Covers("L1", path), covered) << path;
  }
  EXPECT_FALSE(index_.Covers("nope", "plant"));
}

TEST_F(ElementIndexTest, EmptyIDDoesNotLoad) {
  EXPECT_EQ(index_.PathOf(""), std::nullopt);
  EXPECT_EQ(store_.scans(), 0);
  EXPECT_EQ(index_.PathOf("P"), "plant");
  EXPECT_EQ(index_.PathOf("L1"), "plant/line1");
  EXPECT_EQ(store_.scans(), 1);  // loaded once, then served from memory
}

TEST_F(ElementIndexTest, ObserveBeforeLoadAndOtherRecords) {
  // Before the first lookup an observation changes nothing; the load reads the stored record.
  Apply("plant/line2", Element("L2"));
  EXPECT_EQ(index_.PathOf("L2"), "plant/line2");
  index_.Observe("_Signal", ElementTopic("plant/x"), Element("S"));
  index_.Observe("_SystemElement", "nerra/v1/_SystemElement/N", Element("S"));
  EXPECT_EQ(index_.PathOf("S"), std::nullopt);
}

TEST_F(ElementIndexTest, RemovalsAndPayloadsWithoutID) {
  ASSERT_EQ(index_.PathOf("L1"), "plant/line1");
  Apply("plant/line1", "");
  EXPECT_EQ(index_.PathOf("L1"), std::nullopt);
  EXPECT_EQ(index_.IDAt("plant/line1"), std::nullopt);

  Apply("plant", R"({"name":"no id"})");
  EXPECT_EQ(index_.IDAt("plant"), std::nullopt);
  EXPECT_EQ(index_.PathOf("P"), std::nullopt);
  Apply("plant", "not json");
  EXPECT_EQ(index_.IDAt("plant"), std::nullopt);
}

// Moving line1 from plant/line1 to plant/line2, with the removal of the old position written
// before or after the record at the new one.
TEST_F(ElementIndexTest, MovesInBothOrders) {
  ASSERT_EQ(index_.PathOf("L1"), "plant/line1");
  // Removal first (the order the edit executor writes).
  Apply("plant/line1", "");
  Apply("plant/line2", Element("L1"));
  EXPECT_EQ(index_.PathOf("L1"), "plant/line2");
  EXPECT_EQ(index_.IDAt("plant/line2"), "L1");
  EXPECT_EQ(index_.IDAt("plant/line1"), std::nullopt);

  // New position first: the old path keeps naming the id until its removal arrives, and that
  // removal does not take the id away from its new position.
  Apply("plant/line3", Element("L1"));
  EXPECT_EQ(index_.PathOf("L1"), "plant/line3");
  EXPECT_EQ(index_.IDAt("plant/line2"), "L1");
  Apply("plant/line2", "");
  EXPECT_EQ(index_.PathOf("L1"), "plant/line3");
  EXPECT_EQ(index_.IDAt("plant/line2"), std::nullopt);
  EXPECT_EQ(index_.IDAt("plant/line3"), "L1");

  // Replacing the element at a path drops the old id.
  Apply("plant/line3", Element("L9"));
  EXPECT_EQ(index_.PathOf("L1"), std::nullopt);
  EXPECT_EQ(index_.PathOf("L9"), "plant/line3");
}

TEST_F(ElementIndexTest, FailedLoadIsRetried) {
  store_.FailReads(true);
  EXPECT_EQ(index_.PathOf("P"), std::nullopt);
  store_.FailReads(false);
  EXPECT_EQ(index_.PathOf("P"), "plant");
}

TEST_F(ElementIndexTest, ConcurrentLookupsAndObservations) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string path = "plant/t" + std::to_string(t) + "/" + std::to_string(i);
        index_.Observe("_SystemElement", ElementTopic(path), Element("E" + std::to_string(t)));
        index_.PathOf("L1");
        index_.IDAt(path);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(index_.PathOf("L1"), "plant/line1");
  EXPECT_EQ(index_.PathOf("E2"), "plant/t2/199");
}

TEST(Ancestry, PrefixCoversExtend) {
  Ancestry a{{{"A", "site"}}};
  FakePlacements placements({{"area", "AR"}, {"area/cell/x", "X"}});
  Ancestry ext = a.Extend(placements, "area//cell/");
  EXPECT_EQ(ext.levels, (std::vector<Ancestor>{{"A", "site"}, {"AR", "area"}, {"", "cell"}}));
  EXPECT_EQ(ext.Prefix(), "site/area/cell");
  EXPECT_EQ(a.levels.size(), 1u);  // the receiver is unchanged
  EXPECT_EQ(Ancestry{}.Prefix(), "");
  EXPECT_TRUE(ext.Covers("AR"));
  EXPECT_FALSE(ext.Covers(""));  // even though a level has an empty element
  EXPECT_FALSE(ext.Covers("X"));

  EXPECT_EQ(ext.ToJSON(), R"([{"element":"A","name":"site"},{"element":"AR","name":"area"},)"
                          R"({"element":"","name":"cell"}])");
  auto back = ParseAncestry(ext.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ext);
  EXPECT_EQ(Ancestry{}.ToJSON(), "[]");
  EXPECT_TRUE(ParseAncestry("null")->levels.empty());
  EXPECT_FALSE(ParseAncestry("{}").ok());
  EXPECT_FALSE(ParseAncestry("[1]").ok());
  EXPECT_FALSE(ParseAncestry(R"([{"name":5}])").ok());
}

}  // namespace
}  // namespace nerra::uns
