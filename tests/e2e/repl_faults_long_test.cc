// Replication faults that last minutes, between real nerrad processes: a child cut off from its
// parent for more than two minutes while it keeps taking records, and, over the same minutes, a
// child whose key the parent has not enrolled yet. The first catches up whole once its link is
// back; the second backs off, is audited at most once a minute, and links and pushes once enrolled.
// And a link of 1 KB/s, too slow to carry a full batch within a push's deadline, that carries a
// backlog whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/repl_nodes.h"
#include "repl/proxy.h"
#include "testing/curl.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using repl::testing::TcpProxy;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(ReplLongFaultsTest, MinutesLongCutCatchesUpAndAnUnenrolledChildBacksOff) {
  test::TempDir tmp("nerra-e2e-repl-long");
  Node root(tmp.path() / "root", kRoot, NodeYaml("repl: {addr: 127.0.0.1:0}\n"));
  ASSERT_TRUE(root.Start()) << root.Log();
  TcpProxy to_a(root.Addr("repl"));
  TcpProxy to_b(root.Addr("repl"));
  // A mints its key on a first start of its own, so that the parent knows it before it links.
  Node a(tmp.path() / "a", kArea, NodeYaml());
  ASSERT_TRUE(a.Start()) << a.Log();
  a.Stop();
  root.Enroll(a, "el-line2", "plant/line2");
  a.Reconfigure(NodeYaml(ParentYaml(to_a.addr(), root.key())));
  ASSERT_TRUE(a.Start()) << a.Log();
  auto await = [&](const std::function<bool()>& cond, seconds deadline = seconds(30)) {
    return Await({&root, &a}, cond, deadline);
  };
  ASSERT_TRUE(await([&] { return a.Attached(); })) << a.Log();

  // The parent's audit of refused keys at its replication door.
  auto audited = [&] {
    return root
        .Records("audit", "",
                 R"({"operation":"authenticate","reason_code":"unknown_key",)"
                 R"("metadata":{"door":"repl"}})")
        .size();
  };
  auto refusals = [&] { return root.Counter("nerra_auth_rejections_total", R"(door="repl")"); };
  ASSERT_EQ(audited(), 0u);
  ASSERT_EQ(refusals(), 0);

  // B starts unknown to the parent, with records of its own to push.
  Node b(tmp.path() / "b", kCell, NodeYaml(ParentYaml(to_b.addr(), root.key())));
  ASSERT_TRUE(b.Start()) << b.Log();
  const Clock::time_point b_started = Clock::now();
  const std::string b_topic = "nerra/v1/_Metric/" + kCell + "/cell/temp";
  {
    Publisher pub(tmp.path() / "b.txt", b.Local(), kSensor, b_topic, R"({"v":N,"seq":N})", 1, 20);
    pub.Join();
    ASSERT_EQ(pub.Acked().size(), 20u) << pub.Refused();
  }

  // A is cut off; the root takes commands for it and A takes records meanwhile.
  to_a.Cut();
  const Clock::time_point cut = Clock::now();
  const std::string command = "nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/cell/valve";
  {
    Publisher pub(tmp.path() / "cmds.txt", root.Api(), kAdmin, command,
                  R"({"seq":N,"correlation_id":"c-N","expires_at":99999999999999})", 1, 50);
    pub.Join();
    ASSERT_EQ(pub.Acked().size(), 50u) << pub.Refused();
  }
  const std::string a_topic = "nerra/v1/_Metric/" + kArea + "/cell/temp";
  std::vector<int> a_acked;
  bool b_enrolled = false;
  for (int batch = 0; SecondsSince(cut) < 125; ++batch) {
    Publisher pub(tmp.path() / ("a" + std::to_string(batch) + ".txt"), a.Local(), kSensor, a_topic,
                  R"({"v":N,"seq":N})", batch * 10 + 1, batch * 10 + 10);
    pub.Join();
    for (int s : pub.Acked()) a_acked.push_back(s);
    if (!b_enrolled && SecondsSince(b_started) >= 65) {
      // Over a minute of refusals: B waits longer and longer between its requests, and the
      // parent's audit stream took at most one event a minute for them.
      const double elapsed = SecondsSince(b_started);
      const size_t events = audited();
      EXPECT_GE(events, 1u);
      EXPECT_LE(events, 1 + static_cast<size_t>(elapsed / 60)) << elapsed << " s";
      const double refused = refusals();
      ::testing::Test::RecordProperty("refusals", std::to_string(refused));
      ::testing::Test::RecordProperty("connections", std::to_string(to_b.Accepted()));
      ::testing::Test::RecordProperty("audit_events", std::to_string(events));
      ::testing::Test::RecordProperty("refused_for_s", std::to_string(elapsed));
      EXPECT_GE(refused, 1);
      EXPECT_LE(refused, 100) << elapsed << " s";
      EXPECT_LE(to_b.Accepted(), 100) << elapsed << " s";
      const std::string health = test::Curl("-k " + b.Api() + "/healthz").output;
      EXPECT_NE(health.find(R"("state":"unauthorized")"), std::string::npos) << health;
      root.Enroll(b, "el-cell9", "plant/cell9");
      b_enrolled = true;
    }
    Await(
        {&root, &a, &b}, [] { return false; }, seconds(10));
  }
  ASSERT_TRUE(b_enrolled);
  ASSERT_EQ(a_acked, Range(static_cast<int>(a_acked.size())));
  EXPECT_EQ(root.Records("metrics", "nerra/v1/_Metric/" + kArea + "/").size(), 0u);

  // Back on its link, A catches up whole: its records at the root once each, in order, and the
  // commands taken while it was away delivered once each, in order.
  to_a.Restore();
  const std::string a_at_root = "nerra/v1/_Metric/" + kArea + "/plant/line2/cell/temp";
  ASSERT_TRUE(Await(
      {&root, &a, &b}, [&] { return root.Records("metrics", a_at_root).size() >= a_acked.size(); },
      seconds(60)))
      << a.Log();
  const std::vector<Rec> at_a = a.Records("metrics", a_topic);
  EXPECT_EQ(Seqs(at_a), a_acked);
  ExpectSameRecords(at_a, root.Records("metrics", a_at_root));
  const std::string delivered_topic = "nerra/v1/_CmdOperate/" + kRoot + "/cell/valve";
  ASSERT_TRUE(Await({&root, &a, &b}, [&] {
    return a.Records("commands", delivered_topic).size() >= 50;
  })) << a.Log();
  EXPECT_EQ(Seqs(a.Records("commands", delivered_topic)), Range(50));

  // Enrolled, B links at its next try and pushes what it took while refused. Each of its streams
  // and its downlink back off on their own: the wait after a refusal just before the enrolment
  // can reach 128 s (the ninth, of 0.5 s doubled eight times), so both deadlines cover that, the
  // downlink's as much as the pushes'.
  const std::string b_at_root = "nerra/v1/_Metric/" + kCell + "/plant/cell9/cell/temp";
  ASSERT_TRUE(Await(
      {&root, &a, &b}, [&] { return root.Records("metrics", b_at_root).size() >= 20; },
      seconds(200)))
      << b.Log();
  ExpectSameRecords(b.Records("metrics", b_topic), root.Records("metrics", b_at_root));
  EXPECT_TRUE(Await(
      {&root, &a, &b}, [&] { return b.Attached(); }, seconds(200)))
      << b.Log();
}

TEST(ReplLongFaultsTest, AOneKilobyteASecondLinkCarriesEveryRecordOnce) {
  constexpr int kRecords = 1000;
  test::TempDir tmp("nerra-e2e-repl-slow");
  Node root(tmp.path() / "root", kRoot, NodeYaml("repl: {addr: 127.0.0.1:0}\n"));
  ASSERT_TRUE(root.Start()) << root.Log();
  TcpProxy proxy(root.Addr("repl"));
  Node child(tmp.path() / "child", kArea, NodeYaml(ParentYaml(proxy.addr(), root.key())));
  ASSERT_TRUE(child.Start()) << child.Log();
  root.Enroll(child, "el-line2", "plant/line2");
  auto await = [&](const std::function<bool()>& cond, seconds deadline) {
    return Await({&root, &child}, cond, deadline);
  };
  ASSERT_TRUE(await([&] { return child.Attached(); }, seconds(30))) << child.Log();

  // The backlog builds up while the link is cut: 200 of these records take longer than a push's
  // deadline at 1 KB/s, so a push of a whole batch never gets its answer back in time.
  proxy.Cut();
  const std::string topic = "nerra/v1/_Metric/" + kArea + "/cell/temp";
  {
    Publisher pub(tmp.path() / "pub.txt", child.Local(), kSensor, topic, R"({"v":N,"seq":N})", 1,
                  kRecords);
    pub.Join();
    ASSERT_EQ(pub.Acked(), Range(kRecords)) << pub.Refused();
  }
  proxy.Slow(1000);
  proxy.Restore();
  const std::string at_root = "nerra/v1/_Metric/" + kArea + "/plant/line2/cell/temp";
  ASSERT_TRUE(
      await([&] { return root.Records("metrics", at_root).size() >= kRecords; }, seconds(600)))
      << child.Log();
  ExpectSameRecords(child.Records("metrics", topic), root.Records("metrics", at_root));
  // The link was too slow for a whole batch: a push timed out and the next ones carried fewer.
  EXPECT_NE(child.Log().find("uplink push timed out"), std::string::npos) << child.Log();
  ::testing::Test::RecordProperty("bytes_up", std::to_string(proxy.Bytes(TcpProxy::kUp)));
}

}  // namespace
}  // namespace nerra::e2e
