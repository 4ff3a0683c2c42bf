// The one ingest entry: what it does beside handing a record to its road (the roads' own checks
// are tested with each road).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

Attribution Admin() {
  Attribution a;
  a.written_by = "admin";
  a.actor = Actor{.id = "admin", .label = "admin", .kind = ActorKind::kSystem};
  return a;
}

using IngestTest = EngineTest;

// Only the client road appends without blocking: a caller that must not block is told that no
// other road's record is taken (nothing stored, counted or answered); without that option the
// record is ingested as Ingest ingests it and answered before the call returns.
TEST_F(IngestTest, TheAsynchronousFormTakesNoOtherRoadWithoutBlocking) {
  const std::string topic = T("_Signal", kNode, "line1/temp");
  const IngestRecord rec{topic, R"({"id":"s1"})"};
  const std::vector<IngestRecord> recs{rec};
  std::optional<Result<IngestResult>> one;
  EXPECT_FALSE(engine_->IngestAsync(Road::kAdmin, rec, Admin(), {.must_not_block = true},
                                    [&](Result<IngestResult> r) { one = std::move(r); }));
  bool many_answered = false;
  EXPECT_EQ(engine_->IngestAsync(Road::kAdmin, recs, Admin(), {.must_not_block = true},
                                 [&](std::vector<Result<IngestResult>>) { many_answered = true; }),
            0u);
  EXPECT_FALSE(one.has_value());
  EXPECT_FALSE(many_answered);
  EXPECT_TRUE(Stream("entities").empty());

  EXPECT_TRUE(engine_->IngestAsync(Road::kAdmin, rec, Admin(), {},
                                   [&](Result<IngestResult> r) { one = std::move(r); }));
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->ok()) << one->error().message();
  EXPECT_TRUE((*one)->persisted);
  std::vector<Result<IngestResult>> many;
  EXPECT_EQ(engine_->IngestAsync(Road::kAdmin, recs, Admin(), {},
                                 [&](std::vector<Result<IngestResult>> r) { many = std::move(r); }),
            1u);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_TRUE(many[0].ok());
  ASSERT_EQ(Stream("entities").size(), 2u);
  EXPECT_EQ(Stream("entities")[1].attribution.written_by, "admin");
}

// Many records by a road other than the client's are each ingested alone, in order, each with
// its own answer; a refusal among them stops nothing.
TEST_F(IngestTest, ManyRecordsOfAnotherRoadAreEachIngestedAlone) {
  const std::string a = T("_Signal", kNode, "a");
  const std::string b = T("_Signal", kNode, "b");
  const std::vector<IngestRecord> recs{
      {a, R"({"id":"s1"})"},
      {"other/v1/_Signal/x/y", "{}"},
      {b, R"({"id":"s2"})"},
  };
  std::vector<Result<IngestResult>> out = engine_->Ingest(Road::kAdmin, recs, Admin());
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0].ok());
  ASSERT_FALSE(out[1].ok());
  EXPECT_EQ(out[1].error().message(), "admin publish must be nerra/#");
  ASSERT_TRUE(out[2].ok());
  EXPECT_EQ(out[0]->offset + 1, out[2]->offset);
  const std::vector<store::StoredRecord> stored = Stream("entities");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].topic, recs[0].topic);
  EXPECT_EQ(stored[1].topic, recs[2].topic);
}

// The human road needs the person: without one nothing is judged, counted or stored.
TEST_F(IngestTest, TheHumanRoadWithoutItsPersonIsAnError) {
  const std::string topic = T("_CmdOperate", kMachine, "valve");
  const std::string cmd = Cmd();
  auto r = engine_->Ingest(Road::kHuman, {topic, cmd}, HumanAttribution("alice"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<RejectError>(r.error()), nullptr);
  EXPECT_EQ(Rejected("cmd_denied"), 0);
  EXPECT_TRUE(Stream("commands").empty());
}

}  // namespace
}  // namespace nerra::engine::testing
