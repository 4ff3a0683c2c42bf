// A child's link to its parent's door over loopback HTTPS: the uplink's cursors and batches, the
// downlink's first contact and polls, the link status and the back-off after refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "repl/harness.h"
#include "repl/proxy.h"
#include "testing/log_capture.h"

namespace nerra::repl {
namespace {

using testing::Eventually;
using testing::Gathered;

constexpr std::string_view kParent = "01PARENT000000000000000000";
constexpr std::string_view kChild = "01CHILD0000000000000000000";

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = std::make_unique<testing::Parent>(rt_, dir_, "parent", std::string(kParent));
    parent_->Start();
    child_ = std::make_unique<testing::Child>(rt_, dir_, "child", std::string(kChild),
                                              parent_->url(), parent_->pub());
  }
  void TearDown() override {
    child_.reset();
    parent_.reset();
  }
  void Enroll() { parent_->Enroll(child_->id, std::string(kChild), "e-cell", "plant/cell"); }

  std::string Topic(std::string contract, std::string path) {
    return "nerra/v1/" + contract + "/" + std::string(kChild) + "/" + path;
  }
  std::string ParentTopic(std::string contract, std::string path) {
    return "nerra/v1/" + contract + "/" + std::string(kChild) + "/plant/cell/" + path;
  }
  std::vector<store::StoredRecord> AtParent(std::string_view stream) {
    return parent_->st->Read(stream, 1, 100000, nullptr).records;
  }

  test::TempDir dir_{"nerra-repl-link"};
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 16}};
  std::unique_ptr<testing::Parent> parent_;
  std::unique_ptr<testing::Child> child_;
};

TEST_F(LinkTest, TheUplinkDrainsABacklogInOrderAndSamplesTheParentClock) {
  Enroll();
  std::vector<store::Record> recs;
  for (int i = 1; i <= 450; ++i) {
    recs.push_back(store::Record{.topic = Topic("_Log", "svc/" + std::to_string(i)),
                                 .payload = "line " + std::to_string(i),
                                 .ts = 1700000000000 + i,
                                 .attribution = {.written_by = "svc", .actor = {.id = "a1"}}});
  }
  child_->Append("logs", recs);
  ASSERT_TRUE(PrepareUplink(*child_->client, *child_->port).ok());
  PushOutcome first = PushStream(*child_->client, *child_->port, child_->engine, *child_->metrics,
                                 "logs", false, child_->stop);
  EXPECT_TRUE(first.moved);
  EXPECT_EQ(child_->UplinkCursor("logs"), 201u);
  child_->StartUplink();
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") == 451; }));
  std::vector<store::StoredRecord> got = AtParent("logs");
  ASSERT_EQ(got.size(), 450u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].offset, i + 1);
    ASSERT_EQ(got[i].topic, ParentTopic("_Log", "svc/" + std::to_string(i + 1)));
    ASSERT_EQ(got[i].origin_offset, i + 1);
  }
  EXPECT_EQ(got[9].payload, "line 10");
  EXPECT_EQ(got[9].attribution.actor.id, "a1");
  EXPECT_EQ(parent_->st->HWMGet(kChild, "logs").value(), 450u);
  EXPECT_GE(child_->engine.Samples(), 3);
  auto m = Gathered(*child_->metrics);
  EXPECT_GT(m["nerra_uplink_last_success_timestamp_seconds{logs}"], 0);
}

TEST_F(LinkTest, ACommittedAppendEndsTheUplinksRest) {
  store::Store& st = *child_->st;
  Client& c = *child_->client;
  st.SetAppendObserver([&c] { c.NotifyAppended(); });
  // The rest is an hour: only the append can end it within the test's deadline.
  auto woken_by = [&](const std::function<void()>& write) {
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      c.WaitForWork(std::chrono::hours(1), child_->stop);
      returned = true;
    });
    write();
    const bool woke = Eventually([&] { return returned.load(); });
    if (!woke) child_->stop.Stop();
    waiter.join();
    return woke;
  };
  EXPECT_TRUE(woken_by([&] { child_->Append("logs", Topic("_Log", "svc/1")); }));
  // Records a node lands for its own children go up too.
  EXPECT_TRUE(woken_by([&] {
    store::ReplRecord r;
    r.child_offset = 1;
    r.topic = Topic("_Log", "grandchild/1");
    r.payload = "x";
    ASSERT_TRUE(st.ApplyReplicated("01GRANDCHILD00000000000000", "logs", {r}).ok());
  }));
  st.SetAppendObserver(nullptr);
}

TEST_F(LinkTest, RequestsArePacedWithinWhatTheDoorAdmitsAndAStopEndsTheWait) {
  Enroll();
  // Five pushes under 20 a second with a burst of 2: the last three wait their turn.
  child_->client->SetPaceForTesting({20, 2, 0, 0}, Client::kTransferPace);
  for (int i = 1; i <= 5; ++i) child_->Append("logs", Topic("_Log", "svc/" + std::to_string(i)));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) {
    std::vector<store::ReplRecord> one(1);
    one[0].child_offset = static_cast<uint64_t>(i);
    one[0].topic = Topic("_Log", "svc/" + std::to_string(i));
    one[0].payload = "x";
    ASSERT_TRUE(child_->client->Replicate("logs", one, &child_->stop).ok());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3 * 1000 / 20));
  EXPECT_EQ(parent_->st->HWMGet(kChild, "logs").value(), 5u);

  // A turn a thousand seconds away: the stop ends the wait and the push reports stopping.
  child_->client->SetPaceForTesting({0.001, 1, 0, 0}, Client::kTransferPace);
  ASSERT_TRUE(PushStream(*child_->client, *child_->port, child_->engine, *child_->metrics, "logs",
                         false, child_->stop)
                  .moved);
  child_->Append("logs", Topic("_Log", "svc/6"));
  std::atomic<bool> returned{false};
  PushOutcome waited;
  std::thread pusher([&] {
    waited = PushStream(*child_->client, *child_->port, child_->engine, *child_->metrics, "logs",
                        false, child_->stop);
    returned = true;
  });
  child_->stop.Stop();
  const bool ended = Eventually([&] { return returned.load(); });
  pusher.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(waited.stopping);
  EXPECT_EQ(child_->UplinkCursor("logs"), 6u);
}

TEST_F(LinkTest, AParentsTooManyHoldsTheLinkForItsRetryAfterAndSlowsItsPace) {
  Enroll();
  auto logs = std::make_shared<test::LogCapture>();
  auto made = Client::New(rt_, parent_->url(), parent_->pub(), child_->id, 0,
                          log::Logger(logs->handler()), TimeSource::Real());
  ASSERT_TRUE(made.ok());
  Client& c = **made;
  auto push = [&] {
    return PushStream(c, *child_->port, child_->engine, *child_->metrics, "logs", false,
                      child_->stop);
  };
  const std::string paced =
      "uplink paced by the parent \xE2\x80\x94 the batch is held and pushes wait its Retry-After, "
      "carrying more records each; nothing is dropped";
  ASSERT_TRUE(PrepareUplink(c, *child_->port).ok());
  // Some pushes at the full pace first.
  for (int i = 1; i <= 10; ++i) {
    child_->Append("logs", Topic("_Log", "svc/" + std::to_string(i)));
    ASSERT_TRUE(push().moved);
  }
  EXPECT_EQ(c.PaceShare(), 1);

  // The door refuses with 429 and asks for 1.2 s, which it rounds up to 2.
  parent_->limiter->Force("replication", 1'200'000'000);
  child_->Append("logs", Topic("_Log", "svc/11"));
  PushOutcome refused = push();
  const auto at_429 = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused.moved);
  EXPECT_FALSE(refused.backs_off);
  EXPECT_EQ(child_->UplinkCursor("logs"), 11u);
  // The pace is half what the link was sending (10 pushes in the last second), far below 90.
  EXPECT_LT(c.PaceShare(), 12.0 / 90 / 2);
  EXPECT_GE(c.PaceShare(), Client::kMinPaceShare);
  ASSERT_EQ(logs->With(log::Level::kInfo, paced).size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(logs->With(log::Level::kInfo, paced)[0], "retry_after"), "2s");
  EXPECT_EQ(logs->Count(log::Level::kError), 0u);
  auto m = Gathered(*child_->metrics);
  EXPECT_EQ(m["nerra_uplink_refused_total{logs}"], 1);

  // The link's requests wait out what the door asked for: the next push is sent 2 s after the
  // refusal, however soon it is tried; a repeated refusal is not logged again.
  parent_->limiter->Unforce();
  ASSERT_TRUE(push().moved);
  EXPECT_GE(std::chrono::steady_clock::now() - at_429, std::chrono::milliseconds(1900));
  EXPECT_EQ(child_->UplinkCursor("logs"), 12u);
  parent_->limiter->Force("replication", 1'000'000'000);
  child_->Append("logs", Topic("_Log", "svc/12"));
  EXPECT_FALSE(push().moved);
  EXPECT_EQ(logs->With(log::Level::kInfo, paced).size(), 1u);
  // The link recovers its pace as time passes without a 429.
  const double low = c.PaceShare();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_GT(c.PaceShare(), low);
}

TEST_F(LinkTest, OnlyWhatLeavesTheNodeTravelsAndCursorsStillPassTheRest) {
  Enroll();
  // commands: commands stay, acks and gap records go up.
  child_->Append("commands", Topic("_CmdOperate", "valve"));
  child_->Append("commands", Topic("_Ack", "valve"));
  child_->Append("commands", Topic("_CmdOperate", "pump"));
  child_->Append("commands", Topic("_StreamGap", "commands"));
  // entities: an edit receipt never leaves the child.
  child_->Append("entities", Topic("_EditOperation", "_nerra/edit/operations/op1"));
  child_->Append("entities", Topic("_Signal", "temp"));
  // metrics: local-only records (their signal keeps them home) travel as skip ranges.
  for (int i : {5, 6, 7, 9}) {
    const std::string path = "m" + std::to_string(i);
    child_->Append("entities", std::vector<store::Record>{store::Record{
                                   .topic = Topic("_Signal", path),
                                   .payload = R"({"replication_policy":"source_local_only"})",
                                   .kv_path = path,
                                   .kv_node = std::string(kChild)}});
  }
  std::vector<store::Record> ms;
  for (int i = 1; i <= 9; ++i) {
    ms.push_back(
        store::Record{.topic = Topic("_Metric", "m" + std::to_string(i)), .payload = "1", .ts = i});
  }
  child_->Append("metrics", ms);
  // A stream holding only what stays home still moves its cursor.
  child_->Append("annotations", Topic("_Annotation", "a"));
  child_->StartUplink();
  ASSERT_TRUE(Eventually([&] {
    return child_->UplinkCursor("commands") == 5 && child_->UplinkCursor("entities") == 7 &&
           child_->UplinkCursor("metrics") == 10;
  }));
  std::vector<store::StoredRecord> cmds = AtParent("commands");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].topic, ParentTopic("_Ack", "valve"));
  EXPECT_EQ(cmds[0].origin_offset, 2u);
  EXPECT_EQ(cmds[1].topic, ParentTopic("_StreamGap", "commands"));
  std::vector<store::StoredRecord> ents = AtParent("entities");
  ASSERT_EQ(ents.size(), 5u);
  EXPECT_EQ(ents[0].topic, ParentTopic("_Signal", "temp"));
  std::vector<store::StoredRecord> mets = AtParent("metrics");
  ASSERT_EQ(mets.size(), 5u);  // 1-4 and 8
  EXPECT_EQ(mets[4].topic, ParentTopic("_Metric", "m8"));
  EXPECT_EQ(mets[4].origin_offset, 8u);
  EXPECT_EQ(parent_->st->HWMGet(kChild, "metrics").value(), 9u);
}

TEST_F(LinkTest, BatchesAreCutToTheRequestBoundAndAnOversizedRecordHoldsOnlyItsStream) {
  Enroll();
  child_->client->SetMaxReplicateBodyForTesting(6000);
  std::vector<store::Record> recs;
  for (int i = 1; i <= 120; ++i) {
    recs.push_back(store::Record{.topic = Topic("_Log", "l" + std::to_string(i)),
                                 .payload = std::string(100, 'x'),
                                 .ts = i});
  }
  child_->Append("logs", recs);
  ASSERT_TRUE(PrepareUplink(*child_->client, *child_->port).ok());
  Client& c = *child_->client;
  PushOutcome o =
      PushStream(c, *child_->port, child_->engine, *child_->metrics, "logs", false, child_->stop);
  ASSERT_TRUE(o.moved);
  const uint64_t after_first = child_->UplinkCursor("logs");
  EXPECT_GT(after_first, 2u);
  EXPECT_LT(after_first, 121u);  // a prefix, and the cursor just past it
  EXPECT_EQ(parent_->st->HWMGet(kChild, "logs").value(), after_first - 1);
  while (child_->UplinkCursor("logs") < 121) {
    ASSERT_TRUE(PushStream(c, *child_->port, child_->engine, metrics::NullMetrics(), "logs", false,
                           child_->stop)
                    .moved);
  }
  EXPECT_EQ(AtParent("logs").size(), 120u);

  // One record larger than the bound holds its stream; the others move on.
  child_->Append("alarms", Topic("_AlarmStateChange", "big"), std::string(7000, 'b'));
  child_->Append("audit", Topic("_AuditEvent", "_nerra/audit/1"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(PushStream(c, *child_->port, child_->engine, *child_->metrics, "alarms", false,
                            child_->stop)
                     .moved);
  }
  EXPECT_TRUE(PushStream(c, *child_->port, child_->engine, metrics::NullMetrics(), "audit", false,
                         child_->stop)
                  .moved);
  EXPECT_EQ(child_->UplinkCursor("alarms"), 1u);
  EXPECT_EQ(Gathered(*child_->metrics)["nerra_uplink_push_failures_total{alarms}"], 3);

  // A parent answering a mark below the batch end is an outage, not a refusal: nothing moves.
  parent_->engine.UnderstateMarks(true);
  child_->Append("annotations", Topic("_Annotation", "a"));
  EXPECT_FALSE(PushStream(c, *child_->port, child_->engine, *child_->metrics, "annotations", false,
                          child_->stop)
                   .moved);
  EXPECT_EQ(child_->UplinkCursor("annotations"), 1u);
  auto m = Gathered(*child_->metrics);
  EXPECT_EQ(m["nerra_uplink_push_failures_total{annotations}"], 1);
  EXPECT_EQ(m["nerra_uplink_refused_total{annotations}"], 0);
}

TEST_F(LinkTest, AParentRestoredFromAnOlderCopyIsSentAgainWhatItLost) {
  // The child reaches its parent through a proxy, so that the parent can come back on its copy
  // at another port.
  child_.reset();
  testing::TcpProxy proxy(parent_->addr);
  child_ = std::make_unique<testing::Child>(rt_, dir_, "child", std::string(kChild),
                                            "https://" + proxy.addr(), parent_->pub());
  Enroll();
  const std::string dir = dir_.str() + "/parent";
  auto restart = [&] {
    parent_.reset();
    parent_ = std::make_unique<testing::Parent>(rt_, dir_, "parent", std::string(kParent));
    parent_->Start();
    proxy.SetUpstream(parent_->addr);
    Enroll();
  };
  UplinkResume resume;
  auto push = [&] {
    return PushStream(*child_->client, *child_->port, child_->engine, *child_->metrics, "logs",
                      false, child_->stop, nullptr, nullptr, &resume);
  };
  auto append = [&](int first, int last) {
    for (int i = first; i <= last; ++i) child_->Append("logs", Topic("_Log", std::to_string(i)));
  };
  ASSERT_TRUE(PrepareUplink(*child_->client, *child_->port).ok());
  append(1, 10);
  ASSERT_TRUE(push().moved);
  parent_.reset();
  std::filesystem::copy(dir, dir + ".copy", std::filesystem::copy_options::recursive);
  restart();
  append(11, 20);
  ASSERT_TRUE(push().moved);
  EXPECT_EQ(resume.holds, 20u);

  // Back on the copy, which holds 1..10: the push from 21 lands nothing and sends the cursor back.
  parent_.reset();
  std::filesystem::remove_all(dir);
  std::filesystem::copy(dir + ".copy", dir, std::filesystem::copy_options::recursive);
  restart();
  append(21, 25);
  EXPECT_TRUE(push().moved);
  EXPECT_EQ(child_->UplinkCursor("logs"), 11u);
  EXPECT_EQ(parent_->st->NextOffset("logs"), 11u);
  EXPECT_EQ(resume.holds, 10u);
  ASSERT_TRUE(push().moved);
  EXPECT_EQ(child_->UplinkCursor("logs"), 26u);
  std::vector<store::StoredRecord> got = AtParent("logs");
  ASSERT_EQ(got.size(), 25u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].offset, i + 1);
    EXPECT_EQ(got[i].topic, ParentTopic("_Log", std::to_string(i + 1)));
  }

  // A child that starts against the copy asks first, with nothing new to push.
  parent_.reset();
  std::filesystem::remove_all(dir);
  std::filesystem::copy(dir + ".copy", dir, std::filesystem::copy_options::recursive);
  restart();
  UplinkResume fresh;
  ProbeStream(*child_->client, *child_->port, "logs", child_->stop, fresh);
  EXPECT_EQ(fresh.holds, 10u);
  EXPECT_EQ(child_->UplinkCursor("logs"), 11u);
}

TEST_F(LinkTest, ARefusedStreamIsHeldWhileTheOthersMove) {
  Enroll();
  child_->Append("alarms", Topic("_Ack", "wrong-stream"));  // the parent refuses it with 403
  child_->Append("logs", Topic("_Log", "fine"));
  child_->StartUplink();
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") == 2; }));
  ASSERT_TRUE(Eventually(
      [&] { return Gathered(*child_->metrics)["nerra_uplink_refused_total{alarms}"] >= 3; }));
  EXPECT_EQ(child_->UplinkCursor("alarms"), 1u);
  EXPECT_TRUE(AtParent("alarms").empty());
  // The parent audits the refusal once a minute, however often the child retries.
  int direction = 0;
  for (const Denial& d : parent_->engine.Denials())
    direction += d.reason_code == "direction_denied";
  EXPECT_EQ(direction, 1);
  // After a 403 the stream backs off: far fewer attempts than one per 10 ms cycle.
  child_->StopTasks();
  int pushes = 0;
  for (const std::string& c : parent_->limiter->Calls()) pushes += c.starts_with("replication ");
  EXPECT_LT(pushes, 40);
}

TEST_F(LinkTest, AnUnenrolledChildBacksOffAndIsAdmittedOnceEnrolled) {
  child_->Append("logs", Topic("_Log", "x"));
  EXPECT_EQ(child_->client->Status().state, "connecting");
  child_->StartUplink();
  child_->StartDownlink();
  ASSERT_TRUE(Eventually([&] { return child_->client->Status().state == "unauthorized"; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a window to count attempts in
  const size_t calls = parent_->limiter->Calls().size();
  // Without back-off the uplink alone would try 7 streams every 10 ms.
  EXPECT_LT(calls, 60u) << calls;
  std::vector<Denial> ds = parent_->engine.Denials();
  EXPECT_EQ(ds.size(), 1u);  // one audit event for the whole minute
  EXPECT_EQ(child_->UplinkCursor("logs"), 1u);
  const int64_t since = child_->client->Status().since_unix_nanos;

  Enroll();
  ASSERT_TRUE(
      Eventually([&] { return child_->UplinkCursor("logs") == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return child_->client->Status().state == "connected"; }));
  EXPECT_GE(child_->client->Status().since_unix_nanos, since);
  auto m = Gathered(*child_->metrics);
  EXPECT_GE(m["nerra_uplink_refused_total{logs}"], 1);
  EXPECT_GE(m["nerra_downlink_fetch_failures_total"], 1);
}

TEST_F(LinkTest, AParentWithAnotherKeyIsRefusedBeforeAnyRequest) {
  identity::Identity other = testing::NewIdentity(dir_, "other");
  auto c = Client::New(rt_, parent_->url(), other.PublicHex(), child_->id, 0,
                       log::Logger(log::NewDiscardHandler()), TimeSource::Real());
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Replicate("logs", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parent key mismatch: got " + parent_->pub().substr(0, 8) +
                                     "\xE2\x80\xA6 want " + other.PublicHex().substr(0, 8) +
                                     "\xE2\x80\xA6");
  EXPECT_TRUE(parent_->limiter->Calls().empty());
}

TEST_F(LinkTest, LegacyCursorsAreAdoptedOnce) {
  Enroll();
  ASSERT_TRUE(child_->st->CursorAck("uplink", "alarms", 57).ok());
  ASSERT_TRUE(child_->st->CursorSetIfAbsent("uplink", "logs", 1).ok());
  child_->Append("audit", Topic("_AuditEvent", "_nerra/audit/1"));
  child_->Append("audit", Topic("_AuditEvent", "_nerra/audit/2"));
  ASSERT_TRUE(
      child_->st
          ->Prune("audit", 2, {}, [](const store::PruneSpan&) { return store::PruneOutcome{}; })
          .ok());
  ASSERT_TRUE(PrepareUplink(*child_->client, *child_->port).ok());
  EXPECT_EQ(child_->UplinkCursor("alarms"), 57u);
  EXPECT_EQ(child_->st->CursorGet("uplink", "alarms").value(), 1u);  // deleted: reads as absent
  EXPECT_EQ(child_->UplinkCursor("audit"), 2u);  // created at the low-water mark
  EXPECT_EQ(child_->st->CursorGet("uplink", "logs").value(), 1u);
  bool legacy_logs_left = false;
  for (const store::CursorInfo& ci : child_->st->Cursors()) {
    legacy_logs_left |= ci.name == "uplink" && ci.stream == "logs";
  }
  EXPECT_TRUE(legacy_logs_left);  // a legacy cursor at 1 is left alone
  // An existing cursor is never moved back.
  ASSERT_TRUE(child_->st->CursorAck("uplink", "alarms", 10).ok());
  ASSERT_TRUE(PrepareUplink(*child_->client, *child_->port).ok());
  EXPECT_EQ(child_->UplinkCursor("alarms"), 57u);

  // Downlink: a legacy "downlink" cursor at 25 is adopted even when the parent's head is 40.
  ASSERT_TRUE(child_->st->CursorAck("downlink", kCommandsParent, 25).ok());
  ASSERT_TRUE(child_->st->CursorAck("downlink-def", kDefinitionsParent, 3).ok());
  InitDownlinkCursors(*child_->client, *child_->port, *child_->metrics, 40);
  const std::string pub = parent_->pub();
  EXPECT_EQ(child_->st->CursorGet(uns::DownlinkCursor(pub), kCommandsParent).value(), 25u);
  EXPECT_EQ(child_->st->CursorGet(uns::DownlinkDefCursor(pub), kDefinitionsParent).value(), 3u);
  // A cursor past the parent's head (a parent restored from an older copy) is re-seated at the
  // head and counted.
  EXPECT_TRUE(InitDownlinkCursors(*child_->client, *child_->port, *child_->metrics, 20));
  EXPECT_EQ(child_->st->CursorGet(uns::DownlinkCursor(pub), kCommandsParent).value(), 20u);
  EXPECT_EQ(Gathered(*child_->metrics)["nerra_downlink_cursor_beyond_head_total"], 1);
}

TEST_F(LinkTest, TheDownlinkDeliversCommandsIssuedAfterFirstContactInOrder) {
  Enroll();
  parent_->engine.SetAncestry(uns::Ancestry{{{"e-root", "site"}}});
  parent_->elements.Place("e-plant", "plant");
  const std::string cmd = "nerra/v1/_CmdOperate/" + std::string(kChild) + "/plant/cell/";
  for (int i = 1; i < 40; ++i) parent_->Append("commands", cmd + "old" + std::to_string(i));
  parent_->Append("definitions", "nerra/v1/_Group/P/ops", "{\"g\":1}");
  parent_->Append("definitions", "nerra/v1/_Metric/P/not-a-definition");
  child_->StartDownlink();
  ASSERT_TRUE(Eventually([&] { return child_->client->Status().state == "connected"; }));
  const std::string pub = parent_->pub();
  EXPECT_EQ(child_->st->CursorGet(uns::DownlinkCursor(pub), kCommandsParent).value(), 40u);
  ASSERT_TRUE(Eventually([&] { return child_->engine.Definitions().size() == 1; }));
  ASSERT_TRUE(child_->engine.LearnedAncestry().has_value());
  EXPECT_EQ(child_->engine.LearnedAncestry()->Prefix(), "site/plant/cell");
  EXPECT_TRUE(Eventually([&] {
    return child_->st->CursorGet(uns::DownlinkDefCursor(pub), kDefinitionsParent).value() == 3;
  }));  // the refused definition is passed

  // A refused command is skipped; one the child fails to store holds the cursor and comes again.
  child_->engine.Refuse("nerra/v1/_CmdOperate/" + std::string(kChild) + "/c2");
  child_->engine.FailNext(1);
  for (int i = 1; i <= 5; ++i) parent_->Append("commands", cmd + "c" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return child_->engine.Commands().size() == 4; }));
  std::vector<DownRec> got = child_->engine.Commands();
  EXPECT_EQ(got[0].topic, "nerra/v1/_CmdOperate/" + std::string(kChild) + "/c1");
  EXPECT_EQ(got[0].parent_offset, 40u);
  EXPECT_EQ(got[0].attribution.written_by, "admin");
  EXPECT_EQ(got[1].topic, "nerra/v1/_CmdOperate/" + std::string(kChild) + "/c3");
  EXPECT_EQ(got[3].topic, "nerra/v1/_CmdOperate/" + std::string(kChild) + "/c5");
  ASSERT_TRUE(Eventually([&] {
    return child_->st->CursorGet(uns::DownlinkCursor(pub), kCommandsParent).value() == 45;
  }));
  // The child's poll positions reach the parent's cursors.
  ASSERT_TRUE(Eventually([&] {
    return parent_->st->CursorGet("downlink:" + std::string(kChild), "commands").value() == 45;
  }));
  EXPECT_GE(child_->engine.Samples(), 1);
  auto m = Gathered(*child_->metrics);
  EXPECT_EQ(m["nerra_definitions_applied_total"], 1);
  EXPECT_EQ(m["nerra_definitions_rejected_total"], 1);
}

TEST_F(LinkTest, DefinitionsThatFailToStoreHoldTheirCursor) {
  DownlinkAnswer a;
  a.def_next = 9;
  a.definitions = {DownRec{.parent_offset = 7, .topic = "nerra/v1/_Group/P/a"},
                   DownRec{.parent_offset = 8, .topic = "nerra/v1/_Group/P/b"}};
  const std::string cursor = uns::DownlinkDefCursor(parent_->pub());
  child_->engine.FailNextDefinition(1);
  EXPECT_TRUE(
      ApplyDefinitions(*child_->client, *child_->port, child_->engine, metrics::NullMetrics(), a));
  EXPECT_EQ(child_->st->CursorGet(cursor, kDefinitionsParent).value(),
            7u);  // held at the failed one
  EXPECT_TRUE(
      ApplyDefinitions(*child_->client, *child_->port, child_->engine, metrics::NullMetrics(), a));
  EXPECT_EQ(child_->st->CursorGet(cursor, kDefinitionsParent).value(), 9u);
  EXPECT_EQ(child_->engine.Definitions().size(), 2u);
  // Offered again, nothing is stored twice.
  EXPECT_FALSE(
      ApplyDefinitions(*child_->client, *child_->port, child_->engine, metrics::NullMetrics(), a));
  EXPECT_EQ(child_->engine.Definitions().size(), 2u);
  // An answer without def_next leaves the cursor, even with definitions in it, and stores none:
  // they come again with an answer that says where the parent stands.
  a.def_next = 0;
  a.definitions[0].parent_offset = 20;
  EXPECT_FALSE(
      ApplyDefinitions(*child_->client, *child_->port, child_->engine, metrics::NullMetrics(), a));
  EXPECT_EQ(child_->st->CursorGet(cursor, kDefinitionsParent).value(), 9u);
  EXPECT_EQ(child_->engine.Definitions().size(), 2u);
}

TEST_F(LinkTest, ADrainingChildIsRetiredByItsOwnPollOnceNothingLiveIsOwed) {
  Enroll();
  child_->StartDownlink();
  ASSERT_TRUE(Eventually([&] { return child_->client->Status().state == "connected"; }));
  uns::Entry e = *parent_->registry.Get(kChild);
  e.MarkDraining();
  parent_->registry.Put(e);
  // The outcome is recorded just after the revocation, on the poll's own thread.
  ASSERT_TRUE(Eventually(
      [&] { return Gathered(*parent_->metrics)["nerra_drains_completed_total{delivered}"] == 1; }));
  EXPECT_EQ(parent_->registry.Get(kChild), nullptr);
  // The revoked child is refused from then on.
  ASSERT_TRUE(Eventually([&] { return child_->client->Status().state == "unauthorized"; }));
}

}  // namespace
}  // namespace nerra::repl
