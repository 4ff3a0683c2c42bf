// An edit racing other writers of the same entity (a configure command, a client ingest) never
// overwrites their change silently: its commit re-checks what it read.
#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include "fixture.h"
#include "json/raw.h"

namespace nerra::edit::testing {
namespace {

// Delegates to a fake store and runs `before_commit` once, right before the next conditional
// commit: another writer slips in between the edit's reads and its commit.
class InterleavingStore : public uns::EntityStore {
 public:
  explicit InterleavingStore(uns::testing::FakeEntityStore& inner) : inner_(inner) {}
  std::function<void()> before_commit;

  Result<std::optional<std::string>> KVGet(std::string_view t) override { return inner_.KVGet(t); }
  Result<std::vector<uns::KVRecord>> KVScan(std::string_view c, std::string_view n) override {
    return inner_.KVScan(c, n);
  }
  Result<std::vector<uns::KVRecord>> KVScanAll(std::string_view c) override {
    return inner_.KVScanAll(c);
  }
  std::string NodeID() const override { return inner_.NodeID(); }
  Result<std::vector<uns::StateWrite>> PublishBatch(
      const std::vector<uns::StateRecord>& r) override {
    return inner_.PublishBatch(r);
  }
  Result<std::optional<std::vector<uns::StateWrite>>> PublishBatchIfUnchanged(
      const std::vector<uns::StateRecord>& r, const std::vector<uns::KVExpectation>& e) override {
    if (auto fn = std::exchange(before_commit, nullptr)) fn();
    return inner_.PublishBatchIfUnchanged(r, e);
  }
  Result<uns::StateWrite> PublishEvent(const uns::StateRecord& r) override {
    return inner_.PublishEvent(r);
  }
  Result<uns::StateWrite> PublishEventAttributed(const uns::StateRecord& r,
                                                 const Actor& a) override {
    return inner_.PublishEventAttributed(r, a);
  }
  Result<std::optional<uns::KVRecord>> KVGetRecord(std::string_view t) override {
    return inner_.KVGetRecord(t);
  }
  Result<std::vector<uns::KVRecord>> KVFindID(std::string_view c, std::string_view n,
                                              std::string_view id) override {
    return inner_.KVFindID(c, n, id);
  }
  Result<std::vector<uns::KVRecord>> KVScanPath(std::string_view n, std::string_view p,
                                                const std::vector<std::string>& c) override {
    return inner_.KVScanPath(n, p, c);
  }

 private:
  uns::testing::FakeEntityStore& inner_;
};

const std::string kTopic = Topic("_SystemElement", "plant");

std::string Update(std::string_view label) {
  return fmt::format(
      R"({{"type":"update","entity":{{"kind":"system-element","id":"E1"}},"attributes":{{"label":"{}"}}}})",
      label);
}

// The configure executor's way: read, merge one member, commit only while unchanged.
void ConfigureSet(uns::EntityStore& store, std::string_view member, int value) {
  while (true) {
    auto cur = store.KVGetRecord(kTopic);
    if (!cur.ok() || !cur->has_value()) {
      ADD_FAILURE() << "no value";
      return;
    }
    json::RawObject p = *json::DecodeRawObject((*cur)->payload);
    p[std::string(member)] = std::to_string(value);
    auto done = store.PublishBatchIfUnchanged({{kTopic, json::EncodeSortedRaw(p)}},
                                              {{kTopic, (*cur)->offset}});
    if (!done.ok()) {
      ADD_FAILURE() << done.error().message();
      return;
    }
    if (done->has_value()) return;
  }
}

TEST(EditRace, ChangeBetweenReadAndCommitIsAConflict) {
  uns::testing::FakeEntityStore fake(kNode);
  fake.Put(kTopic, R"({"id":"E1","name":"plant"})");
  const uint64_t v1 = fake.next_offset() - 1;
  InterleavingStore store(fake);
  EditExec exec(EditExec::Ports{&store});
  uns::Entry person{.ulid = kPerson, .kind = uns::EntryKind::kHuman, .grants = {"cmd:#:configure"}};
  uns::CommandContext ctx{&person};

  store.before_commit = [&] { ConfigureSet(fake, "cfg", 1); };
  auto r = exec.Execute(
      ctx, "_CmdEdit", "apply",
      EditPayload("op", Update("edit"), fmt::format(R"({{"system-element:E1":{}}})", v1)));
  const uint64_t v2 = fake.next_offset() - 1;
  EXPECT_ANSWER(r, 409, fmt::format("stale_version: system-element:E1 expected {} got {}", v1, v2),
                "conflict");
  EXPECT_EQ(*fake.KVGet(kTopic), R"({"cfg":1,"id":"E1","name":"plant"})");
  // Not remembered: the same operation id with the new version goes through, on top of it.
  r = exec.Execute(
      ctx, "_CmdEdit", "apply",
      EditPayload("op", Update("edit"), fmt::format(R"({{"system-element:E1":{}}})", v2)));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(*fake.KVGet(kTopic), R"({"cfg":1,"id":"E1","label":"edit","name":"plant"})");

  // A position found free is re-checked too: a create racing a client ingest at its topic.
  store.before_commit = [&] { fake.Put(Topic("_Signal", "plant/t"), R"({"id":"other"})"); };
  r = exec.Execute(
      ctx, "_CmdEdit", "apply",
      EditPayload(
          "c",
          R"({"type":"create","entity":{"kind":"signal","id":"S1"},"parent_id":"E1","attributes":{"name":"t"}})",
          fmt::format(R"({{"system-element:E1":{}}})", fake.next_offset() - 2)));
  EXPECT_ANSWER(r, 409, "stale_version: plant/t changed during the edit", "conflict");
  EXPECT_EQ(*fake.KVGet(Topic("_Signal", "plant/t")), R"({"id":"other"})");
}

// Free-running: an edit, a configure command and a client ingest on one entity, released
// together, many times. Whatever the interleaving, every record the edit committed is its
// change applied to the value that stood just before it: nothing it did not read was replaced.
TEST(EditRace, NoLostUpdateUnderFreeRace) {
  uns::testing::FakeEntityStore store(kNode);
  const std::string initial = R"({"id":"E1","name":"plant"})";
  store.Put(kTopic, initial);
  EditExec exec(EditExec::Ports{&store});
  uns::Entry person{.ulid = kPerson, .kind = uns::EntryKind::kHuman, .grants = {"cmd:#:configure"}};
  constexpr int kRuns = 300;
  // Three long-lived writers released together for every run.
  std::barrier start(3), done(3);
  std::atomic<int> committed{0};
  std::atomic<bool> bad_code{false};
  std::thread edit([&] {
    for (int run = 0; run < kRuns; ++run) {
      const uint64_t version = (*store.KVGetRecord(kTopic))->offset;
      start.arrive_and_wait();
      auto r =
          exec.Execute(uns::CommandContext{&person}, "_CmdEdit", "apply",
                       EditPayload("op" + std::to_string(run), Update("e" + std::to_string(run)),
                                   fmt::format(R"({{"system-element:E1":{}}})", version)));
      if (r.code == 200) ++committed;
      if (r.code != 200 && r.code != 409) bad_code = true;
      done.arrive_and_wait();
    }
  });
  std::thread configure([&] {
    for (int run = 0; run < kRuns; ++run) {
      start.arrive_and_wait();
      ConfigureSet(store, "cfg", run);
      done.arrive_and_wait();
    }
  });
  for (int run = 0; run < kRuns; ++run) {  // the client ingest
    start.arrive_and_wait();
    auto w = store.PublishBatch(
        {{kTopic, fmt::format(R"({{"id":"E1","ingest":{},"name":"plant"}})", run)}});
    EXPECT_TRUE(w.ok());
    done.arrive_and_wait();
  }
  edit.join();
  configure.join();
  EXPECT_FALSE(bad_code);
  // Replay the published history: every record but a blind ingest changes exactly the one
  // member its writer set, relative to the record just before it.
  std::string last = initial;
  int edits = 0;
  for (const uns::StateRecord& r : store.published()) {
    if (r.topic != kTopic) continue;
    json::RawObject p = *json::DecodeRawObject(r.payload);
    json::RawObject prev = *json::DecodeRawObject(last);
    last = r.payload;
    if (p.size() == 3 && p.count("ingest") == 1) continue;
    std::vector<std::string> changed;
    for (const auto& [k, v] : p) {
      if (!prev.count(k) || prev.at(k) != v) changed.push_back(k);
    }
    for (const auto& [k, v] : prev) {
      if (!p.count(k)) changed.push_back(k);
    }
    ASSERT_EQ(changed.size(), 1u) << "lost update: " << r.payload << " after "
                                  << json::EncodeSortedRaw(prev);
    EXPECT_TRUE(changed[0] == "label" || changed[0] == "cfg") << changed[0];
    if (changed[0] == "label") ++edits;
  }
  EXPECT_EQ(edits, committed.load());
}

}  // namespace
}  // namespace nerra::edit::testing
