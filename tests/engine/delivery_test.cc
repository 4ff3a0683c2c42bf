// In-order delivery of commands to the machines enrolled here: live deliveries, held commands,
// replay on subscribe with its cap and batches, failed deliveries, the unroutable count and the
// standalone retirement.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

inline constexpr const char* kOther = "01HA0000000000000000000001";  // another machine
inline constexpr const char* kLocal = "01HL0CA1000000000000000000";

const char* const kHeld =
    "command held for in-order replay: this machine has older commands still owed";
const char* const kNoSubscription =
    "command published to the local bus had no live subscription — holding it for replay on the "
    "target's next subscribe";

class DeliveryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mounts_.Put(Machine(kMachine));
    mounts_.Put(Machine(kOther));
    mounts_.Put(uns::Entry{.ulid = kLocal, .kind = uns::EntryKind::kLocal, .name = "svc"});
  }
  static uns::Entry Machine(std::string ulid) {
    return uns::Entry{.ulid = std::move(ulid), .kind = uns::EntryKind::kExternal, .element = "E1"};
  }
  // Stores a command for `machine` at `path` through the administrator's road; its offset.
  uint64_t Send(std::string_view path, int64_t ms_from_now = 60000,
                std::string_view machine = kMachine) {
    auto r = IngestAdmin(*engine_, T("_CmdOperate", machine, path),
                         Cmd(ms_from_now, "c-" + std::string(path)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->offset : 0;
  }
  uint64_t Cursor(std::string_view machine = kMachine) {
    return raw_->CursorGet(std::string(machine) + "/cmd", "commands").value();
  }
  int64_t Replay(std::string_view machine = kMachine) {
    const uns::Entry e = Machine(std::string(machine));
    return engine_->ReplayOwedCommands(&e);
  }
  // The paths of what reached the machine, in order.
  std::vector<std::string> Got(const std::string& machine = kMachine) {
    std::vector<std::string> out;
    for (const Delivery& d : Received(machine))
      out.push_back(d.topic.substr(d.topic.rfind('/') + 1));
    return out;
  }
  double Counter(std::string_view name) { return MetricValue(*metrics_, name); }
};

TEST_F(DeliveryTest, ASubscribedMachineGetsItsCommandAtOnce) {
  Subscribe(kMachine);
  const uint64_t o = Send("a");
  EXPECT_EQ(Got(), std::vector<std::string>{"a"});
  EXPECT_FALSE(Deliveries()[0].retain);
  EXPECT_EQ(Cursor(), o + 1);
  // Another machine's cursor is its own.
  EXPECT_EQ(Cursor(kOther), 1u);
}

TEST_F(DeliveryTest, AnOfflineMachinesCommandsWaitAndFollowInOrder) {
  const uint64_t a = Send("a");
  // Published anyway (no subscription of the machine takes it); the cursor stays.
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Cursor(), a);
  EXPECT_EQ(Counter("nerra_command_undelivered_total"), 1);
  EXPECT_EQ(logs_->With(Level::kWarn, kNoSubscription).size(), 1u);
  // The next one is held, not even published.
  const uint64_t b = Send("b");
  EXPECT_EQ(Deliveries().size(), 1u);
  auto held = logs_->With(Level::kInfo, kHeld);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(held[0], "offset"), std::to_string(b));
  EXPECT_EQ(test::LogCapture::Attr(held[0], "floor"), std::to_string(a));
  EXPECT_EQ(test::LogCapture::Attr(held[0], "correlation_id"), "c-b");
  // Commands for another machine pass unhindered.
  Subscribe(kOther);
  Send("x", 60000, kOther);
  EXPECT_EQ(Got(kOther), std::vector<std::string>{"x"});

  Subscribe(kMachine);
  EXPECT_EQ(Replay(), 2);
  EXPECT_EQ(Got(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
  EXPECT_EQ(Counter("nerra_command_redelivered_total"), 2);
  EXPECT_EQ(logs_->With(Level::kInfo, "command replayed from the durable stream").size(), 2u);
  // Nothing is owed any more.
  EXPECT_EQ(Replay(), 0);
  // Live again.
  Send("c");
  EXPECT_EQ(Got(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DeliveryTest, WhatIsNoLongerLiveIsNotOwed) {
  // Expired by the authoritative clock when stored: the cursor moves past it.
  Send("gone", -1);
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
  // No expiry at all is not live either; a payload that is not JSON counts as live (handed
  // down, where no payload rule applies) and stays owed.
  ASSERT_TRUE(IngestDownlink(*engine_, T("_CmdOperate", kMachine, "noexpiry"),
                             R"({"correlation_id":"n"})", 1)
                  .ok());
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
  const uint64_t raw = raw_->NextOffset("commands");
  ASSERT_TRUE(IngestDownlink(*engine_, T("_CmdOperate", kMachine, "raw"), "\x01not json", 1).ok());
  EXPECT_EQ(Cursor(), raw);
  // A command that expires while owed is skipped by the replay.
  Send("later", 1000);
  now_ms_ += 2000;
  Subscribe(kMachine);
  EXPECT_EQ(Replay(), 1);
  EXPECT_EQ(Got(), std::vector<std::string>{"raw"});
  EXPECT_EQ(Received(kMachine)[0].payload, "\x01not json");
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
}

TEST_F(DeliveryTest, ReplayStopsAtATopicTheMachineDoesNotListenTo) {
  Send("a1");
  Send("b");
  Send("a2");
  Subscribe(kMachine, T("_CmdOperate", kMachine, "a"));
  const uint64_t b = Cursor() + 1;
  EXPECT_EQ(Replay(), 1);
  EXPECT_EQ(Got(), std::vector<std::string>{"a1"});
  EXPECT_EQ(Cursor(), b);
  // Still stuck there: a live command for a topic it listens to is held.
  Send("a3");
  EXPECT_EQ(Got(), std::vector<std::string>{"a1"});
  Subscribe(kMachine);
  EXPECT_EQ(Replay(), 3);
  EXPECT_EQ(Got(), (std::vector<std::string>{"a1", "b", "a2", "a3"}));
}

TEST_F(DeliveryTest, ReplayCapAndBatches) {
  // 4100 owed commands stored directly, in 256-record batches' worth of interleaving with
  // another machine's and with expired ones, which the reads skip.
  std::vector<store::Record> recs;
  int owed = 0;
  for (int i = 0; owed < 4100; ++i) {
    store::Record r;
    const bool mine = i % 3 != 2;
    const bool expired = i % 7 == 0;
    r.topic = T("_CmdOperate", mine ? kMachine : kOther, "p" + std::to_string(i));
    r.payload = Cmd(expired ? -1 : 60000, "c" + std::to_string(i));
    r.ts = 1;
    if (mine && !expired) ++owed;
    recs.push_back(std::move(r));
  }
  ASSERT_TRUE(raw_->Append("commands", recs).ok());
  Subscribe(kMachine);
  EXPECT_EQ(Replay(), 4096);
  auto cap = logs_->With(
      Level::kWarn,
      "command replay hit its per-subscribe cap; the remainder stays owed and follows on this "
      "machine's next subscribe");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(cap[0], "published"), "4096");
  EXPECT_EQ(test::LogCapture::Attr(cap[0], "cap"), "4096");
  EXPECT_EQ(Replay(), 4);
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
  // In stored order, each exactly once.
  auto got = Received(kMachine);
  ASSERT_EQ(got.size(), 4100u);
  uint64_t last = 0;
  for (const Delivery& d : got) {
    const uint64_t i = std::stoull(d.topic.substr(d.topic.rfind("/p") + 2));
    EXPECT_TRUE(last == 0 || i > last) << d.topic;
    last = i;
  }
}

TEST_F(DeliveryTest, AFailedDeliveryLeavesTheCommandOwed) {
  Subscribe(kMachine);
  FailDeliveries(true);
  const uint64_t a = Send("a");
  EXPECT_EQ(Cursor(), a);
  EXPECT_EQ(Counter("nerra_command_undelivered_total"), 1);
  EXPECT_EQ(logs_
                ->With(Level::kWarn,
                       "command delivery to the local bus failed — holding it for replay on the "
                       "target's next subscribe")
                .size(),
            1u);
  // A replay that cannot deliver stops and keeps the cursor.
  EXPECT_EQ(Replay(), 0);
  EXPECT_EQ(Cursor(), a);
  EXPECT_EQ(
      logs_->With(Level::kWarn, "command replay stopped: delivery to the local bus failed").size(),
      1u);
  FailDeliveries(false);
  EXPECT_EQ(Replay(), 1);
  EXPECT_EQ(Cursor(), a + 1);
  // An expired command needs no delivery: the cursor passes it even when the broker refuses.
  FailDeliveries(true);
  Send("old", -1);
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
}

// An unreadable cursor is never "from the start": nothing is handed over from a guess, the
// command stays owed and goes out in order once the cursor reads again.
TEST_F(DeliveryTest, AnUnreadableCursorHoldsTheCommands) {
  const uint64_t a = Send("a");
  Subscribe(kMachine);
  store_->FailCursorReads(true);
  const size_t before = Deliveries().size();
  Send("b");
  EXPECT_EQ(Replay(), 0);
  EXPECT_EQ(Deliveries().size(), before);
  EXPECT_EQ(
      logs_->With(Level::kWarn, "command held: could not read the machine's command cursor").size(),
      1u);
  EXPECT_EQ(logs_
                ->With(Level::kWarn,
                       "command replay skipped: could not read the machine's command cursor")
                .size(),
            1u);
  store_->FailCursorReads(false);
  EXPECT_EQ(Replay(), 2);
  EXPECT_EQ(Cursor(), a + 2);
}

// Whether a command stays owed depends on its machine's own copy only: another subscriber whose
// queue is full does not make it owed again (it would reach the machine twice).
TEST_F(DeliveryTest, AnotherSubscribersFullQueueLeavesTheMachinesCommandDelivered) {
  Subscribe(kMachine);
  Subscribe(kOther);
  FullQueue(kOther, true);
  const uint64_t a = Send("a");
  EXPECT_EQ(Got(), std::vector<std::string>{"a"});
  EXPECT_EQ(Cursor(), a + 1);
  EXPECT_EQ(Replay(), 0);
  EXPECT_EQ(Got(), std::vector<std::string>{"a"}) << "received once";
  // The machine's own full queue keeps the command owed, and the replay brings it once.
  FullQueue(kMachine, true);
  const uint64_t b = Send("b");
  EXPECT_EQ(Cursor(), b);
  FullQueue(kMachine, false);
  EXPECT_EQ(Replay(), 1);
  EXPECT_EQ(Got(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Cursor(), b + 1);
}

TEST_F(DeliveryTest, AnOlderCommandStillInFlightGoesFirst) {
  Subscribe(kMachine);
  // A command stored whose own hand-off has not run yet (two publishes racing), then a newer one:
  // the newer one delivers both, in stored order.
  store::Record r;
  r.topic = T("_CmdOperate", kMachine, "first");
  r.payload = Cmd();
  ASSERT_TRUE(raw_->Append("commands", {r}).ok());
  Send("second");
  EXPECT_EQ(Got(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Cursor(), raw_->NextOffset("commands"));
  // A cursor already past a command (a replay delivered it) publishes it no more.
  ASSERT_TRUE(
      raw_->CursorAck(std::string(kMachine) + "/cmd", "commands", raw_->NextOffset("commands") + 1)
          .ok());
  Send("third");
  EXPECT_EQ(Got(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(DeliveryTest, WhoHasNoCursor) {
  Subscribe(kLocal, T("_CmdOperate", kLocal, ""));
  // A local service, a node id no entry has: published unretained, no cursor.
  Send("svc", 60000, kLocal);
  Send("nobody", 60000, "01HN0B0DY00000000000000000");
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_FALSE(d[0].retain);
  EXPECT_EQ(Got(kLocal), std::vector<std::string>{"svc"});
  for (const store::CursorInfo& c : raw_->Cursors()) ADD_FAILURE() << c.name;
  // Nothing to replay for anything but a machine.
  uns::Entry local{.ulid = kLocal, .kind = uns::EntryKind::kLocal, .name = "svc"};
  EXPECT_EQ(engine_->ReplayOwedCommands(&local), 0);
  EXPECT_EQ(engine_->ReplayOwedCommands(nullptr), 0);
}

TEST_F(DeliveryTest, WithoutMQTTNothingIsDeliveredOrReplayed) {
  engine_ = Engine::New(store_.get(), cfg_, &mounts_, nullptr, *metrics_, time_, &clock_);
  engine_->SetSubscriberCheck(Probe());
  Subscribe(kMachine);
  Send("a");
  EXPECT_EQ(Cursor(), 1u);
  EXPECT_EQ(Replay(), 0);
  // Without a subscriber probe, commands are published as they come.
  Make();
  engine_->SetSubscriberCheck(nullptr);
  Send("b");
  EXPECT_EQ(Got(), std::vector<std::string>{"b"});
  EXPECT_EQ(Cursor(), 1u);
}

TEST_F(DeliveryTest, UnroutableCommandsAreCountedNotRefused) {
  mounts_.RouteOnly({"plant/child"});
  const char* const unroutable =
      "command addressed downward falls under no enrolled child's mount — no downlink will hand "
      "it over, so it can never execute or ack";
  const std::string nobody = "01HN0B0DY00000000000000000";
  Send("plant/child/x", 60000, nobody);  // under a child's mount
  Send("x", 60000, kMachine);            // a machine enrolled here
  EXPECT_EQ(Counter("nerra_command_unroutable_total"), 0);
  const uint64_t o = Send("elsewhere/x", 60000, nobody);
  EXPECT_EQ(Counter("nerra_command_unroutable_total"), 1);
  auto w = logs_->With(Level::kWarn, unroutable);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(w[0], "target"), nobody);
  EXPECT_EQ(test::LogCapture::Attr(w[0], "path"), "elsewhere/x");
  EXPECT_EQ(test::LogCapture::Attr(w[0], "correlation_id"), "c-elsewhere/x");
  EXPECT_EQ(Stream("commands").back().offset, o);  // still stored and delivered
  EXPECT_EQ(Deliveries().back().topic, T("_CmdOperate", nobody, "elsewhere/x"));
  // Commands for this node are never unroutable; neither without MQTT is anything skipped.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_CmdParam", kNode, "elsewhere"), Cmd()).ok());
  EXPECT_EQ(Counter("nerra_command_unroutable_total"), 1);
  engine_ = Engine::New(store_.get(), cfg_, &mounts_, nullptr, *metrics_, time_, &clock_);
  Send("elsewhere/y", 60000, nobody);
  EXPECT_EQ(Counter("nerra_command_unroutable_total"), 2);
}

TEST_F(DeliveryTest, StandaloneRetirement) {
  const uint64_t before = Send("old");
  store::StandaloneState st;
  st.since = 1;
  st.commands_before = raw_->NextOffset("commands");
  st.ready = true;
  ASSERT_TRUE(store::Documents(*raw_).StandalonePut(st).ok());
  auto stored = Stream("commands");
  EXPECT_TRUE(engine_->CommandRetired(stored[0]));
  // An older retired command holds nothing back, and is never replayed.
  Subscribe(kMachine);
  Send("new");
  EXPECT_EQ(Got(), std::vector<std::string>{"new"});
  EXPECT_FALSE(engine_->CommandRetired(Stream("commands").back()));
  EXPECT_EQ(Replay(), 0);
  EXPECT_EQ(Got(), std::vector<std::string>{"new"});
  // A record that is not a command is never retired.
  store::StoredRecord ack = stored[0];
  ack.topic = T("_Ack", kNode, "x");
  EXPECT_FALSE(engine_->CommandRetired(ack));

  // An unreadable standalone state retires every stored command: replays publish nothing, yet a
  // new command goes at once.
  Unsubscribe(kMachine);
  Send("owed");
  store_->FailStandaloneGet(true);
  EXPECT_TRUE(engine_->CommandRetired(Stream("commands").back()));
  Subscribe(kMachine);
  EXPECT_EQ(Replay(), 0);
  Send("fresh");
  EXPECT_EQ(Got(), (std::vector<std::string>{"new", "fresh"}));
  (void)before;
}

}  // namespace
}  // namespace nerra::engine::testing
