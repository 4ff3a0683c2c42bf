// Where a root's children are placed, through the real nerrad binary: enrolment over the HTTPS
// admin API refuses a child inside another child's mount or around it, naming the other child,
// and commands reach only the child whose mount holds them by whole path segments (a child at
// site/a3 never receives what is addressed to its sibling at site/a30).
#include <gtest/gtest.h>

#include "e2e/repl_nodes.h"
#include "testing/curl.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

const std::string kA3 = "01JFZ8Q4M6V3N2W5X7Y9A0B1D3";
const std::string kA30 = "01JFZ8Q4M6V3N2W5X7Y9A0B1D4";
const std::string kInner = "01JFZ8Q4M6V3N2W5X7Y9A0B1D5";
const std::string kOuter = "01JFZ8Q4M6V3N2W5X7Y9A0B1D6";

class ReplMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Start()) << root_.Log();
    for (auto* child : {&a3_, &a30_}) {
      child->Reconfigure(NodeYaml(ParentYaml(root_.Addr("repl"), root_.key())));
      ASSERT_TRUE(child->Start()) << child->Log();
    }
  }
  bool Await(const std::function<bool()>& cond) { return e2e::Await({&root_, &a3_, &a30_}, cond); }
  // Places a new element at `path` of the root.
  void Element(const std::string& id, const std::string& path) {
    EXPECT_NE(root_
                  .AdminPublish("nerra/v1/_SystemElement/" + kRoot + "/" + path,
                                "{\"id\":\"" + id + "\"}")
                  .find(R"("stream":"entities")"),
              std::string::npos);
  }
  // Enrolls a node `ulid` with a key of its own bound to `element`.
  test::CurlAnswer EnrollNode(const std::string& ulid, const std::string& element) {
    const std::string key(64, ulid.back() == '5' ? 'a' : 'b');
    return test::Curl("-k -H '" + kAdmin + "' --data '{\"ulid\":\"" + ulid +
                      "\",\"kind\":\"node\",\"name\":\"n-" + ulid.substr(22) + "\",\"pubkey\":\"" +
                      key + "\",\"element\":\"" + element + "\"}' " + root_.Api() + "/enroll");
  }

  test::TempDir tmp_{"nerra-e2e-repl-mounts"};
  Node root_{tmp_.path() / "root", kRoot, NodeYaml("repl: {addr: 127.0.0.1:0}\n")};
  Node a3_{tmp_.path() / "a3", kA3, ""};
  Node a30_{tmp_.path() / "a30", kA30, ""};
};

TEST_F(ReplMountsTest, EnrolmentRefusesAChildInsideOrAroundAnotherChildsMount) {
  root_.Enroll(a3_, "el-a3", "site/a3");
  Element("el-sub", "site/a3/sub");
  Element("el-site", "site");

  test::CurlAnswer inside = EnrollNode(kInner, "el-sub");
  EXPECT_EQ(inside.status, 409) << inside.output;
  EXPECT_EQ(inside.output, R"({"error":"enroll )" + kInner +
                               R"(: element el-sub at site/a3/sub lies inside the mount site/a3 )"
                               R"(of child )" +
                               kA3 + R"(: enrollment conflict"})" + "\n");
  test::CurlAnswer around = EnrollNode(kOuter, "el-site");
  EXPECT_EQ(around.status, 409) << around.output;
  EXPECT_EQ(around.output, R"({"error":"enroll )" + kOuter +
                               R"(: element el-site at site contains the mount site/a3 of child )" +
                               kA3 + R"(: enrollment conflict"})" + "\n");
  // Neither was enrolled; a sibling whose name only begins like the mount is no conflict.
  const std::string enrolled =
      test::Curl("-k -H '" + kAdmin + "' " + root_.Api() + "/enroll").output;
  EXPECT_NE(enrolled.find(kA3), std::string::npos) << enrolled;
  EXPECT_EQ(enrolled.find(kInner), std::string::npos) << enrolled;
  EXPECT_EQ(enrolled.find(kOuter), std::string::npos) << enrolled;
  root_.Enroll(a30_, "el-a30", "site/a30");
}

TEST_F(ReplMountsTest, CommandsReachOnlyTheChildWhoseMountHoldsThemByWholeSegments) {
  root_.Enroll(a3_, "el-a3", "site/a3");
  root_.Enroll(a30_, "el-a30", "site/a30");
  ASSERT_TRUE(Await([&] { return a3_.Attached() && a30_.Attached(); }));
  const std::string cmd = "nerra/v1/_CmdOperate/" + kRoot + "/site/";
  const std::string payload = R"(,"correlation_id":"c","expires_at":99999999999999})";
  EXPECT_NE(root_.AdminPublish(cmd + "a30/valve", R"({"seq":30)" + payload).find("commands"),
            std::string::npos);
  EXPECT_NE(root_.AdminPublish(cmd + "a3/valve", R"({"seq":3)" + payload).find("commands"),
            std::string::npos);
  const std::string got = "nerra/v1/_CmdOperate/" + kRoot + "/";
  ASSERT_TRUE(Await([&] { return !a3_.Records("commands", got).empty(); })) << a3_.Log();
  ASSERT_TRUE(Await([&] { return !a30_.Records("commands", got).empty(); })) << a30_.Log();
  // Each child was handed the command for it and nothing before or after it.
  EXPECT_EQ(Seqs(a3_.Records("commands", got)), std::vector<int>{3});
  EXPECT_EQ(Seqs(a30_.Records("commands", got)), std::vector<int>{30});
}

}  // namespace
}  // namespace nerra::e2e
