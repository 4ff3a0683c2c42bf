/*
 * Tests that a sink refuses log positions and records until an engine is attached, then passes
 * records on attributed to the node itself. A fake engine keeps each call behind a mutex, because
 * the second test polls the calls while a publisher task may be adding one. The first test calls
 * the sink directly; the second sends a record through logger, publisher and sink.
 */
#include "nodelog/sink.h"

#include <gtest/gtest.h>

#include "base/thread_annotations.h"
#include "nodelog/fakes.h"

namespace nerra::nodelog {
namespace {

// The engine's administrator-attributed road: keeps what it is given, or refuses it.
class FakeIngest final : public AdminIngest {
 public:
  struct Call {
    std::string topic;
    std::string payload;
    Attribution who;
  };
  Status IngestAdminAttributed(std::string_view topic, std::string_view payload,
                               const Attribution& who) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    calls_.push_back({std::string(topic), std::string(payload), who});
    // The call is recorded before the refusal is decided, so a refused publish still appears in
    // Calls(). The refusal text comes back unchanged as the error message.
    if (!refusal_.empty()) return Error::New(refusal_);
    return OkStatus();
  }
  void Refuse(std::string why) EXCLUDES(mu_) {
    MutexLock l(mu_);
    refusal_ = std::move(why);
  }
  std::vector<Call> Calls() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return calls_;
  }

 private:
  mutable Mutex mu_;
  std::string refusal_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

TEST(SinkTest, RefusesUntilAttachedThenIngestsAsTheNode) {
  Sink sink;
  LogRecord rec;
  rec.message = "hello";
  rec.level = "INFO";
  auto pos = sink.LogPosition();
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error().message(), "nodelog: the engine is not attached yet");
  Status st = sink.PublishLog("nerra/v1/_Log/N/nerra/INFO", rec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "nodelog: the engine is not attached yet");

  FakeIngest engine;
  sink.Attach(&engine, "01JFZ8Q4M6V3N2W5X7Y9A0B1C2");
  pos = sink.LogPosition();
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  EXPECT_EQ(pos->node, "01JFZ8Q4M6V3N2W5X7Y9A0B1C2");
  EXPECT_EQ(pos->segments, std::vector<std::string>{"nerra"});

  ASSERT_TRUE(sink.PublishLog("nerra/v1/_Log/N/nerra/INFO", rec).ok());
  engine.Refuse("admin: unknown contract _Log");
  st = sink.PublishLog("nerra/v1/_Log/N/nerra/INFO", rec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "admin: unknown contract _Log");

  auto calls = engine.Calls();
  // Two, not three: the publish before Attach never reached the engine, while the refused one did.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].topic, "nerra/v1/_Log/N/nerra/INFO");
  EXPECT_EQ(calls[0].payload, rec.ToJSON());
  EXPECT_EQ(calls[0].who, (Attribution{"nerra", {"nerra", "nerra", ActorKind::kSystem, {}}}));
}

// The publisher over the node's sink: records logged before the engine exists are published once
// it is attached and the task starts, on the node's own topics.
TEST(SinkTest, PublisherThroughTheSink) {
  Sink sink;
  FakeIngest engine;
  auto base = std::make_shared<testing::KeepingHandler>();
  auto pub = LogPublisher::New(base, &sink, log::Level::kInfo, 0, SkipsItsOwnPublishing);
  // Logged before Attach, so the publisher must hold the record until the task runs. The attribute
  // k ends up under "extra" in the payload.
  log::Logger(pub).With({{"service", "nerra"}}).Info("early", {{"k", "v"}});
  sink.Attach(&engine, "01JFZ8Q4M6V3N2W5X7Y9A0B1C2");
  testing::PublisherTask task(*pub);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The task publishes in the background, so poll every millisecond and give up after 30 seconds;
  // the size check below then reports a missing record.
  while (engine.Calls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop comes before the final read, which expects the early record exactly once.
  pub->Stop();
  auto calls = engine.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].topic, "nerra/v1/_Log/01JFZ8Q4M6V3N2W5X7Y9A0B1C2/nerra/INFO");
  EXPECT_NE(calls[0].payload.find(R"("extra":{"k":"v"})"), std::string::npos) << calls[0].payload;
  EXPECT_NE(calls[0].payload.find(R"("logger_name":"nerra")"), std::string::npos);
}

}  // namespace
}  // namespace nerra::nodelog
