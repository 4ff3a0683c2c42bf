/*
 * Drives the log publisher between two doubles: a base handler that keeps the text records and a
 * sink that stands for the node. A logger hands records to the publisher, which passes them to the
 * base and queues those to be mirrored; a task on its own thread empties the queue, asks the sink
 * for its position once and publishes. Several tests log before the task starts, which makes the
 * queue's content predictable, and wait for the sink's attempt count before they call Stop, so
 * that the outcome does not depend on timing.
 */
#include "nodelog/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nodelog/fakes.h"

namespace nerra::nodelog {
namespace {

using testing::FakeSink;
using testing::KeepingHandler;
using testing::PublisherTask;

// N1 and nerra are what FakeSink answers as its position; the last segment is the level's name.
constexpr std::string_view kInfoTopic = "nerra/v1/_Log/N1/nerra/INFO";

// Polls `cond` for up to 30 s.
template <typename F>
bool Eventually(F cond) {
  // The steady clock keeps this limit apart from the ManualTimeSource a test may move. Polling
  // serves conditions the sink cannot signal, such as a printed notice or an empty queue.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> Messages(const std::vector<testing::Published>& published) {
  std::vector<std::string> out;
  for (const auto& p : published) out.push_back(p.record.message);
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  // The fixture outlives the publisher and its task, which are locals of the test bodies; that
  // matters for the sink, which is passed as a plain pointer.
  std::shared_ptr<KeepingHandler> base_ = std::make_shared<KeepingHandler>();
  FakeSink sink_;
};

TEST_F(PublisherTest, QueueKeepsTheNewestRecordsUntilStartThenPublishesThemInOrder) {
  // A capacity of 0 selects the default, which the Pending check below shows to be 512.
  auto pub = LogPublisher::New(base_, &sink_, log::Level::kInfo, 0, SkipsItsOwnPublishing);
  log::Logger lg(pub);
  for (int i = 0; i < 600; ++i) lg.Info("m" + std::to_string(i));
  EXPECT_EQ(pub->Pending(), 512u);
  EXPECT_EQ(base_->Messages().size(), 600u) << "the text log gets every record";

  // Declared after `pub` and so destroyed before it: the destructors stop and join while the
  // publisher still exists.
  PublisherTask task(*pub);
  PublisherTask again(*pub);  // a second run returns at once
  // FakeSink counts an attempt and keeps its record under one lock, so once 512 are counted, 512
  // can be read.
  ASSERT_TRUE(sink_.WaitAttempts(512));
  pub->Stop();
  auto published = sink_.PublishedRecords();
  ASSERT_EQ(published.size(), 512u);
  // 600 records into 512 places push out the oldest 88, so index 0 holds m88 and index 511 holds
  // m599.
  for (int i = 0; i < 512; ++i) {
    EXPECT_EQ(published[i].record.message, "m" + std::to_string(88 + i));
    EXPECT_EQ(published[i].topic, kInfoTopic);
  }
  EXPECT_EQ(sink_.PositionCalls(), 1) << "the node is resolved once";

  // After the stop the text log still gets records and the queue keeps the newest again.
  for (int i = 0; i < 520; ++i) lg.Warn("late");
  // The limit holds with no task taking records out: 520 leave 512 queued, while the text log has
  // 600 + 520 = 1120.
  EXPECT_EQ(pub->Pending(), 512u);
  EXPECT_EQ(base_->Messages().size(), 1120u);
  pub->Stop();  // a second stop returns at once
}

TEST_F(PublisherTest, WhatIsMirroredAndOnWhichTopic) {
  auto pub = LogPublisher::New(base_, &sink_, log::Level::kInfo, 0, SkipsItsOwnPublishing);
  log::Logger lg(pub);
  const std::string log_topic = "nerra/v1/_Log/N1/nerra/INFO";
  // A record whose `topic` attribute names a node log topic is held back, or the mirror would feed
  // on itself; the same text under `subject`, or a metric topic, does not hold it back. Records
  // below INFO are held back as well. Levels between the named ones take the lower name: 2 is INFO
  // and 6 is WARNING.
  struct Case {
    log::Level level;
    std::vector<log::Attr> attrs;
    std::string topic;  // "" when not mirrored
  } cases[] = {
      {log::Level::kWarn, {{"topic", log_topic}}, ""},
      {log::Level::kWarn, {{"subject", log_topic}}, "nerra/v1/_Log/N1/nerra/WARNING"},
      {log::Level::kWarn, {{"topic", "nerra/v1/_Metric/N1/a"}}, "nerra/v1/_Log/N1/nerra/WARNING"},
      {log::Level::kDebug, {}, ""},
      {static_cast<log::Level>(-1), {}, ""},
      {static_cast<log::Level>(2), {}, "nerra/v1/_Log/N1/nerra/INFO"},
      {static_cast<log::Level>(6), {}, "nerra/v1/_Log/N1/nerra/WARNING"},
      {log::Level::kError, {}, "nerra/v1/_Log/N1/nerra/ERROR"},
      {static_cast<log::Level>(12), {}, "nerra/v1/_Log/N1/nerra/ERROR"},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    lg.Log(cases[i].level, "case " + std::to_string(i), cases[i].attrs);
    // Cases 1, 2, 5, 6, 7 and 8 are expected, so the wait below is for six attempts.
    if (!cases[i].topic.empty()) want.push_back("case " + std::to_string(i));
  }
  EXPECT_EQ(base_->Messages().size(), std::size(cases)) << "every record reaches the text log";
  PublisherTask task(*pub);
  ASSERT_TRUE(sink_.WaitAttempts(static_cast<int>(want.size())));
  pub->Stop();
  auto published = sink_.PublishedRecords();
  EXPECT_EQ(Messages(published), want);
  size_t k = 0;
  // Walks both lists together: `k` moves on only for mirrored cases, and its bound avoids reading
  // past the end if too few were published.
  for (size_t i = 0; i < std::size(cases) && k < published.size(); ++i) {
    if (cases[i].topic.empty()) continue;
    EXPECT_EQ(published[k++].topic, cases[i].topic) << "case " << i;
  }
  // Called directly because -1 lies below the mirror's minimum, so its name cannot be seen in a
  // topic.
  EXPECT_EQ(NodeLogLevel(static_cast<log::Level>(-1)), "DEBUG");
  EXPECT_EQ(NodeLogLevel(static_cast<log::Level>(3)), "INFO");
  EXPECT_EQ(NodeLogLevel(static_cast<log::Level>(7)), "WARNING");
}

// A free function, so that the record's function is its own name.
int LogFromHelper(const log::Logger& lg) {
  // The return must stay on the line right after this call, because it works out the call's line
  // number from its own.
  lg.Info("from helper");
  return __LINE__ - 1;
}

TEST_F(PublisherTest, RecordPayload) {
  // The nine records are logged before the task starts, so p[0] to p[8] below follow the order of
  // the calls.
  auto pub = LogPublisher::New(base_, &sink_, log::Level::kInfo, 0, SkipsItsOwnPublishing);
  log::Logger lg = log::Logger(pub).With({{"service", "nerra"}, {"node", "N1"}});
  // The call has to stay on the very next line, since its expected line number is counted from
  // here.
  const int line = __LINE__ + 1;
  lg.Info("a <b> & c", {{"stream", "metrics"}, {"offset", 42}, {"ok", true}, {"offset", 43}});
  const int helper_line = LogFromHelper(lg);
  auto in_lambda = [&] { lg.Info("in lambda"); };
  in_lambda();
  // A record's own `logger` or `service` decides over the one given to With, and the first of them
  // wins, hence "x" for the next record. Slashes turn into dots: a/b becomes a.b.
  lg.Info("named", {{"logger", "a/b"}});
  lg.Info("first decides", {{"service", "x"}, {"logger", "y"}});
  lg.Info("empty first", {{"logger", ""}, {"service", "z"}});
  log::Logger(pub).With({{"logger", "svc/1"}}).WithGroup("g").Info("derived");
  log::Logger(pub).Info("unnamed");
  log::Record bare;  // no caller
  bare.time_unix_nanos = 1'700'000'000'000'000'000;
  bare.message = "bare";
  // Goes to the handler directly, because a Logger would fill in the caller.
  pub->Handle(bare);

  PublisherTask task(*pub);
  ASSERT_TRUE(sink_.WaitAttempts(9));
  pub->Stop();
  auto p = sink_.PublishedRecords();
  ASSERT_EQ(p.size(), 9u);

  // Extra values are text, and a repeated key keeps its last value: offset 42 gives way to 43.
  const LogRecord& first = p[0].record;
  EXPECT_EQ(first.extra, (std::map<std::string, std::string>{
                             {"offset", "43"}, {"ok", "true"}, {"stream", "metrics"}}))
      << "the logger's own attributes are not the record's";
  EXPECT_EQ(first.module, "publisher_test");
  EXPECT_EQ(first.function, "TestBody");
  EXPECT_EQ(first.line_no, line);
  EXPECT_EQ(first.logger_name, "nerra");
  EXPECT_TRUE(first.timestamp.ends_with("Z")) << first.timestamp;
  // The keys come out sorted, and <, > and & are escaped. The timestamp is copied from the record
  // because it is the real time of the call.
  EXPECT_EQ(first.ToJSON(),
            R"({"extra":{"offset":"43","ok":"true","stream":"metrics"},"function":"TestBody",)"
            R"("level":"INFO","line_no":)" +
                std::to_string(line) +
                R"(,"logger_name":"nerra","message":"a \u003cb\u003e \u0026 c",)"
                R"("module":"publisher_test","timestamp":")" +
                first.timestamp + R"("})");

  EXPECT_EQ(p[1].record.function, "LogFromHelper");
  EXPECT_EQ(p[1].record.line_no, helper_line);
  EXPECT_TRUE(p[1].record.extra.empty());
  EXPECT_EQ(p[1].record.ToJSON().find("extra"), std::string::npos);
  EXPECT_EQ(p[2].record.function, "TestBody") << "a lambda is named by the function holding it";
  EXPECT_EQ(p[3].record.logger_name, "a.b");
  EXPECT_EQ(p[4].record.logger_name, "x");
  EXPECT_EQ(p[5].record.logger_name, "nerra") << "an empty first name falls back";
  EXPECT_EQ(p[6].record.logger_name, "svc.1");
  EXPECT_EQ(p[7].record.logger_name, "nerra");
  // Without a caller the function, module and line take fixed fallbacks. 1.7e18 ns is a whole
  // second, so the time has no fraction.
  EXPECT_EQ(p[8].record.ToJSON(),
            R"({"function":"unknown","level":"INFO","line_no":0,"logger_name":"nerra",)"
            R"("message":"bare","module":"nerra","timestamp":"2023-11-14T22:13:20Z"})");
}

TEST_F(PublisherTest, FailureNoticeAtMostOnceEveryFiveMinutes) {
  ManualTimeSource time;
  // The notice callback runs on the task's thread while the test reads the list, so both sides
  // take this lock.
  Mutex mu;
  std::vector<std::string> notices;
  PublisherOptions opts;
  opts.time = &time;
  opts.notice_out = [&](std::string_view line) {
    MutexLock l(mu);
    notices.emplace_back(line);
  };
  auto pub = LogPublisher::New(base_, &sink_, log::Level::kInfo, 0, SkipsItsOwnPublishing, opts);
  auto noticed = [&] {
    MutexLock l(mu);
    return notices;
  };
  const std::string refusal =
      "unknown contract \"_Log\" — validated namespace rejects unknown contracts";
  sink_.FailPublish(refusal);
  log::Logger lg(pub);
  PublisherTask task(*pub);

  lg.Info("one");
  // The notice is printed after PublishLog has returned, so waiting for the attempt count would be
  // too early.
  ASSERT_TRUE(Eventually([&] { return noticed().size() == 1; }));
  EXPECT_EQ(noticed()[0],
            "[nerra-log-publisher] 1 log record(s) not published to the node: "
            "nerra/v1/_Log/N1/nerra/INFO (\"one\"): unknown contract \"_Log\" — "
            "validated namespace rejects unknown contracts\n");

  // One nanosecond short of the interval, so the next three refusals must stay silent.
  time.Advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  for (int i = 0; i < 3; ++i) lg.Info("quiet");
  // The sink settles the fourth refusal under the lock that counts it, so lifting the failure
  // afterwards cannot turn it into a success.
  ASSERT_TRUE(sink_.WaitAttempts(4));
  // A record that goes through marks the point where the three refusals have been noted.
  sink_.FailPublish("");
  lg.Info("marker");
  ASSERT_TRUE(sink_.WaitAttempts(5));
  EXPECT_EQ(noticed().size(), 1u) << "refusals within five minutes print nothing";

  sink_.FailPublish(refusal);
  // Now exactly five minutes have passed since the first notice, which is enough for another.
  time.Advance(std::chrono::nanoseconds(1));
  lg.Error("five");
  ASSERT_TRUE(Eventually([&] { return noticed().size() == 2; }));
  pub->Stop();
  auto all = noticed();
  ASSERT_EQ(all.size(), 2u);
  // The count is a running total: 1 already reported, 3 silent and this one make 5, and the marker
  // that went through is left out. Topic and message are those of the latest refusal.
  EXPECT_EQ(all[1],
            "[nerra-log-publisher] 5 log record(s) not published to the node: "
            "nerra/v1/_Log/N1/nerra/ERROR (\"five\"): unknown contract \"_Log\" — validated "
            "namespace rejects unknown contracts\n");
}

TEST_F(PublisherTest, UnresolvedNodeSwitchesTheMirrorOff) {
  auto pub = LogPublisher::New(base_, &sink_, log::Level::kInfo, 0, SkipsItsOwnPublishing);
  log::Logger lg(pub);
  // Set before the task exists, because the position is asked for once and an early answer would
  // count.
  sink_.FailPosition("nodelog: the engine is not attached yet");
  PublisherTask task(*pub);
  lg.Info("before");
  // Both parts are needed: the failure may be lifted only after the sink was asked, and the empty
  // queue shows that "before" was dropped.
  ASSERT_TRUE(Eventually([&] { return sink_.PositionCalls() == 1 && pub->Pending() == 0; }));
  sink_.FailPosition("");  // the sink could answer now, but it is not asked again
  for (int i = 0; i < 5; ++i) lg.Info("after");
  // A mirror that is switched off still empties its queue, so records do not pile up.
  ASSERT_TRUE(Eventually([&] { return pub->Pending() == 0; }));
  pub->Stop();
  EXPECT_TRUE(sink_.PublishedRecords().empty());
  EXPECT_EQ(sink_.PositionCalls(), 1);
}

TEST_F(PublisherTest, StopWithoutStartAndOfDerivedHandlers) {
  auto pub = LogPublisher::New(nullptr, &sink_, log::Level::kInfo, 0, SkipsItsOwnPublishing);
  // No task has run, so Stop must not wait for one.
  pub->Stop();
  pub->Stop();
  EXPECT_TRUE(pub->Enabled(log::Level::kInfo)) << "an absent base is a text handler at INFO";
  EXPECT_FALSE(pub->Enabled(log::Level::kDebug));
  auto derived = std::static_pointer_cast<LogPublisher>(pub->WithAttrs({{"a", 1}}));
  derived->Run();  // only the publisher New made has a task: returns at once
  derived->Stop();
}

// Many threads log while the task publishes; every publication logs again through the same
// logger (as the engine does while it ingests), naming the node log topic.
TEST_F(PublisherTest, ConcurrentLoggingWhilePublishingReentersWithoutDeadlock) {
  // Room for 4096 records, more than the 4 * 200 = 800 logged, so none is pushed out however far
  // the task lags.
  auto pub = LogPublisher::New(base_, &sink_, log::Level::kInfo, 4096, SkipsItsOwnPublishing);
  log::Logger lg = log::Logger(pub).With({{"service", "nerra"}});
  // Runs on the task's thread inside PublishLog. A publisher that held its queue lock while
  // publishing would block on itself here, and if these records were mirrored, each publication
  // would cause another without end.
  sink_.During([&] { lg.Info("stored", {{"topic", std::string(kInfoTopic)}}); });
  PublisherTask task(*pub);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) lg.Info("t" + std::to_string(t), {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(sink_.WaitAttempts(kThreads * kEach));
  pub->Stop();
  auto published = sink_.PublishedRecords();
  ASSERT_EQ(published.size(), static_cast<size_t>(kThreads * kEach));
  // One counter per message, which names the logging thread, starting at 0. The threads interleave
  // freely, so order is checked within a thread and not across them.
  std::map<std::string, int> next;
  for (const auto& p : published) {
    ASSERT_NE(p.record.message, "stored") << "records about node log topics are not mirrored";
    int i = std::stoi(p.record.extra.at("i"));
    EXPECT_EQ(i, next[p.record.message]++) << "one thread's records stay in order";
  }
}

}  // namespace
}  // namespace nerra::nodelog
