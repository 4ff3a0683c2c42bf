// The node's own executors behind the real engine and store: a configure command and an edit
// ingested on a road, executed and acknowledged with their state writes; and an edit racing a
// configure command and a client's record on one entity, which never overwrites either silently.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "configure/configure.h"
#include "edit/edit.h"
#include "engine/blob_port.h"
#include "engine/engine_fixture.h"
#include "engine/executors.h"
#include "json/json.h"

namespace nerra::engine::testing {
namespace {

inline constexpr const char* kService = "01HL0CA1000000000000000000";  // a local service

class ExecTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mounts_.Put(uns::Entry{.ulid = kService, .kind = uns::EntryKind::kLocal, .name = "svc"});
    store_port_ = engine_->EntityStore();
    configure::Options o;
    o.store = store_port_.get();
    o.elements = &engine_->Elements();
    o.blobs = &blobs_;
    o.new_id = [this] { return "ID" + std::to_string(++ids_); };
    configure_ = std::make_unique<configure::ConfigExec>(std::move(o));
    edit_ = std::make_unique<edit::EditExec>(
        edit::EditExec::Ports{store_port_.get(), nullptr, nullptr, &engine_->Scope(), &blobs_});
    admin_ = std::make_unique<AdminExecutor>(nullptr);
    multi_ = std::make_unique<MultiExec>(
        std::vector<CommandExecutor*>{admin_.get(), configure_.get(), edit_.get()});
    engine_->SetExecutor(multi_.get());
    engine_->SetObserver(configure_.get());
  }
  void TearDown() override { engine_.reset(); }

  std::string Configure(std::string_view body) const {
    std::string out = Cmd();
    out.pop_back();
    return out + "," + std::string(body).substr(1);
  }
  static std::string Edit(std::string_view op, std::string_view intent, std::string_view versions) {
    return "{\"operation_id\":\"" + std::string(op) + "\",\"correlation_id\":\"c-" +
           std::string(op) +
           "\",\"expires_at\":4102444800000,\"expected_versions\":" + std::string(versions) +
           ",\"intent\":" + std::string(intent) + "}";
  }
  static std::string UpdateLabel(std::string_view label) {
    return R"({"type":"update","entity":{"kind":"system-element","id":"E1"},"attributes":{"label":")" +
           std::string(label) + R"("}})";
  }
  // The `_Ack` stored for the command's verb, last.
  std::string LastAck() {
    for (auto recs = Stream("commands"); !recs.empty(); recs.pop_back()) {
      if (recs.back().topic.find("/_Ack/") != std::string::npos) return recs.back().payload;
    }
    return "";
  }

  BlobPort blobs_{nullptr};
  int ids_ = 0;
  std::unique_ptr<uns::EntityStore> store_port_;
  std::unique_ptr<configure::ConfigExec> configure_;
  std::unique_ptr<edit::EditExec> edit_;
  std::unique_ptr<AdminExecutor> admin_;
  std::unique_ptr<MultiExec> multi_;
};

TEST_F(ExecTest, AConfigureCommandOnTheClientRoadIsAcknowledgedWithItsWrites) {
  const std::string topic = T("_CmdConfigure", kNode, "element/upsert");
  auto r =
      IngestClient(*engine_, kService, topic,
                   Configure(R"({"elements":[{"path":"plant","element":{"id":"E1","name":"plant"}},
                                {"path":"plant/line1","element":{"id":"L1","name":"line1"}}]})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->command.has_value());
  const CommandOutcome& out = *r->command;
  EXPECT_EQ(out.result_code, 200) << out.message;
  EXPECT_EQ(out.message, "upserted 2");
  ASSERT_EQ(out.state_writes.size(), 2u);
  auto entities = Stream("entities");
  ASSERT_EQ(entities.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out.state_writes[i].stream, "entities");
    EXPECT_EQ(out.state_writes[i].offset, entities[i].offset);
    EXPECT_EQ(out.state_writes[i].topic, entities[i].topic);
    EXPECT_EQ(entities[i].attribution.written_by, "admin");
  }
  EXPECT_EQ(LastAck(), out.ToJSON());
  EXPECT_NE(LastAck().find(R"("state_writes":[{"stream":"entities","offset":1,)"),
            std::string::npos)
      << LastAck();
  EXPECT_EQ(Stream("commands").back().attribution.actor.id, kService);
  // The element index follows the commit.
  EXPECT_EQ(engine_->Elements().PathOf("L1"), "plant/line1");
  // The committed records were published retained, the command and its ack unretained.
  size_t retained = 0;
  for (const Delivery& d : Deliveries()) retained += d.retain ? 1 : 0;
  EXPECT_EQ(retained, 2u);

  // A refused commit is the command's fault: 422, acknowledged, nothing stored.
  auto bad =
      IngestClient(*engine_, kService, T("_CmdConfigure", kNode, "entity/upsert"),
                   Configure(R"({"entities":[{"contract":"_Node","entity":{"id":"01HOTHER"}}]})"));
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(bad->command.has_value());
  EXPECT_EQ(bad->command->result_code, 422) << bad->command->message;
  EXPECT_EQ(Stream("entities").size(), 2u);
  // The store failing the commit is the node's: 500.
  store_->FailAppends("entities");
  auto failed =
      IngestClient(*engine_, kService, topic,
                   Configure(R"({"elements":[{"path":"plant/line2","element":{"id":"L2"}}]})"));
  store_->FailAppends("");
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed->command.has_value());
  EXPECT_EQ(failed->command->result_code, 500);
  EXPECT_EQ(failed->command->message, "element/upsert: failed: disk gone");
}

TEST_F(ExecTest, AnEditOnBehalfOfAPersonIsAcknowledgedWithItsWrites) {
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Group", kNode, "eng"),
                          R"({"id":"eng","grants":["cmd:#:configure"]})")
                  .ok());
  auto placed = IngestClient(
      *engine_, kService, T("_CmdConfigure", kNode, "element/upsert"),
      Configure(R"({"elements":[{"path":"plant","element":{"id":"E1","name":"plant"}}]})"));
  ASSERT_TRUE(placed.ok() && placed->command && placed->command->result_code == 200);
  const uint64_t version = placed->command->state_writes[0].offset;

  const Attribution alice{"", {"alice", "Alice", ActorKind::kHuman, {"eng"}}};
  auto r = IngestLocalAttributed(
      *engine_, kService, T("_CmdEdit", kNode, "apply"),
      Edit("op1", UpdateLabel("Main plant"), fmt::format(R"({{"system-element:E1":{}}})", version)),
      alice);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->command.has_value());
  const CommandOutcome& out = *r->command;
  ASSERT_EQ(out.result_code, 200) << out.message;
  // The element, committed in one batch with the edit's receipt.
  ASSERT_EQ(out.state_writes.size(), 1u);
  EXPECT_EQ(out.state_writes[0].topic, T("_SystemElement", kNode, "plant"));
  auto entities = Stream("entities");
  ASSERT_EQ(entities.back().topic, T("_EditOperation", kNode, "_nerra/edit/operations/op1"));
  EXPECT_EQ(entities.back().offset, out.state_writes[0].offset + 1);
  EXPECT_EQ(entities.back().ts, entities[entities.size() - 2].ts);
  auto now = store_port_->KVGet(T("_SystemElement", kNode, "plant"));
  ASSERT_TRUE(now.ok() && now->has_value());
  EXPECT_NE((*now)->find(R"("label":"Main plant")"), std::string::npos) << **now;
  EXPECT_EQ(LastAck(), out.ToJSON());
  EXPECT_EQ(Stream("commands").back().attribution.actor.label, "Alice");

  // The same operation again answers what it answered, and writes nothing.
  const uint64_t head = raw_->NextOffset("entities");
  auto again = IngestLocalAttributed(
      *engine_, kService, T("_CmdEdit", kNode, "apply"),
      Edit("op1", UpdateLabel("Main plant"), fmt::format(R"({{"system-element:E1":{}}})", version)),
      alice);
  ASSERT_TRUE(again.ok() && again->command.has_value());
  EXPECT_EQ(again->command->result_code, 200);
  EXPECT_EQ(raw_->NextOffset("entities"), head);
  // The receipt is the node's own: a client may not write one.
  auto forged =
      IngestClient(*engine_, kService, T("_EditOperation", kNode, "_nerra/edit/operations/x"),
                   R"({"id":"x","digest":"d","message":"m","result":"ok","topics":["t"]})");
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(As<RejectError>(forged.error())->reason, "identity");
}

// The edit, a configure command and a client's record, released together on one element, many
// times. Every record an edit committed follows exactly the version the edit was told it
// changes: no write of the others was overwritten without the edit answering a conflict.
TEST_F(ExecTest, AnEditRacingAConfigureAndAnIngestNeverLosesAWrite) {
  const std::string topic = T("_SystemElement", kNode, "plant");
  auto placed = IngestClient(
      *engine_, kService, T("_CmdConfigure", kNode, "element/upsert"),
      Configure(R"({"elements":[{"path":"plant","element":{"id":"E1","name":"plant"}}]})"));
  ASSERT_TRUE(placed.ok() && placed->command && placed->command->result_code == 200);
  const uns::Entry person{
      .ulid = kPerson, .kind = uns::EntryKind::kHuman, .grants = {"cmd:#:configure"}};

  constexpr int kRuns = 80;
  std::barrier start(3), done(3);
  std::map<uint64_t, uint64_t> edit_base;  // offset an edit wrote -> the version it was given
  int conflicts = 0;
  std::atomic<int> bad{0};
  std::thread editor([&] {
    for (int run = 0; run < kRuns; ++run) {
      // The version is read while the others write: it may be overtaken before the edit reads,
      // between the edit's read and its commit, or not at all.
      start.arrive_and_wait();
      auto held = store_port_->KVGetRecord(topic);
      const uint64_t version = held.ok() && held->has_value() ? (*held)->offset : 0;
      auto r = IngestHuman(*engine_, person, T("_CmdEdit", kNode, "apply"),
                           Edit("op" + std::to_string(run), UpdateLabel("e" + std::to_string(run)),
                                fmt::format(R"({{"system-element:E1":{}}})", version)));
      if (!r.ok() || !r->command.has_value()) {
        ++bad;
      } else if (r->command->result_code == 200) {
        for (const uns::StateWrite& w : r->command->state_writes) {
          if (w.topic == topic) edit_base[w.offset] = version;
        }
      } else if (r->command->result_code == 409) {
        ++conflicts;
      } else {
        ADD_FAILURE() << r->command->result_code << " " << r->command->message;
      }
      done.arrive_and_wait();
    }
  });
  // The others spread their writes over the edit's window with a few unrelated synced appends
  // first (none, one or two, varying by run).
  auto stagger = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!IngestClient(*engine_, kService, T("_Metric", kNode, "pace"), R"({"v":1})").ok()) ++bad;
    }
  };
  std::thread configurer([&] {
    for (int run = 0; run < kRuns; ++run) {
      start.arrive_and_wait();
      stagger(run % 3);
      auto r = IngestClient(
          *engine_, kService, T("_CmdConfigure", kNode, "element/upsert"),
          Configure(fmt::format(
              R"({{"elements":[{{"path":"plant","element":{{"id":"E1","name":"plant","cfg":{}}}}}]}})",
              run)));
      if (!r.ok() || !r->command.has_value() || r->command->result_code != 200) ++bad;
      done.arrive_and_wait();
    }
  });
  for (int run = 0; run < kRuns; ++run) {  // the client's own record of the element
    start.arrive_and_wait();
    stagger(run / 3 % 3);
    auto r = IngestClient(*engine_, kService, topic,
                          fmt::format(R"({{"id":"E1","name":"plant","ingest":{}}})", run));
    if (!r.ok() || !r->persisted) ++bad;
    done.arrive_and_wait();
  }
  editor.join();
  configurer.join();
  EXPECT_EQ(bad.load(), 0);

  // Walk the element's history: each edit's record directly follows the version it was given,
  // and every write of the three is in the log.
  uint64_t previous = 0;
  size_t edits = 0, configures = 0, ingests = 0;
  for (const store::StoredRecord& r : Stream("entities")) {
    if (r.topic != topic) continue;
    if (auto it = edit_base.find(r.offset); it != edit_base.end()) {
      EXPECT_EQ(previous, it->second) << "the edit at " << r.offset << " overwrote " << previous;
      ++edits;
    } else if (r.payload.find("\"cfg\"") != std::string::npos) {
      ++configures;
    } else if (r.payload.find("\"ingest\"") != std::string::npos) {
      ++ingests;
    }
    previous = r.offset;
  }
  EXPECT_EQ(edits, edit_base.size());
  EXPECT_EQ(edits + static_cast<size_t>(conflicts), static_cast<size_t>(kRuns));
  EXPECT_EQ(configures, static_cast<size_t>(kRuns));
  EXPECT_EQ(ingests, static_cast<size_t>(kRuns));
}

}  // namespace
}  // namespace nerra::engine::testing
