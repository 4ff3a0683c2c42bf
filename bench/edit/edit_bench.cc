// Latency of edits on a model of realistic size: an update of one element, and a placement move
// of a subtree of 100 elements, in a model of 10,000 elements and 50,000 signals held by the
// in-memory store. Each reports p50 and p99 of the executor's own time (the versions a client
// would send are read outside the measured stretch). For scale, the same update on a model of
// 100 elements, and the reads a snapshot of the whole model would cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "edit/edit.h"
#include "uns/entry.h"
#include "uns/fakes.h"
#include "uns/topic.h"

namespace nerra::edit {
namespace {

const std::string kNode = "01HQNODE00000000000000000A";

std::string Topic(std::string_view contract, std::string_view path) {
  return std::string(uns::Prefix()) + std::string(contract) + "/" + kNode + "/" + std::string(path);
}

// areas x 99 lines (+ areas + 1) elements, 5 signals per line, and a movable subtree of 100
// elements under "site/mv".
std::unique_ptr<uns::testing::FakeEntityStore> Model(int areas) {
  auto store = std::make_unique<uns::testing::FakeEntityStore>(kNode);
  store->Put(Topic("_SystemElement", "site"), R"({"id":"ROOT","name":"site"})");
  for (int a = 0; a < areas; ++a) {
    const std::string area = fmt::format("site/a{}", a);
    store->Put(Topic("_SystemElement", area),
               fmt::format(R"({{"id":"A{}","name":"a{}","parent_id":"ROOT"}})", a, a));
    for (int l = 0; l < 99; ++l) {
      const std::string line = fmt::format("{}/l{}", area, l);
      store->Put(Topic("_SystemElement", line),
                 fmt::format(R"({{"id":"A{}L{}","name":"l{}","parent_id":"A{}","label":"x"}})", a,
                             l, l, a));
      for (int s = 0; s < 5; ++s) {
        store->Put(
            Topic("_Signal", fmt::format("{}/s{}", line, s)),
            fmt::format(
                R"({{"id":"A{}L{}S{}","name":"s{}","system_element_id":"A{}L{}","data_type":"float"}})",
                a, l, s, s, a, l));
      }
    }
  }
  store->Put(Topic("_SystemElement", "site/mv"), R"({"id":"MV","name":"mv","parent_id":"ROOT"})");
  for (int i = 0; i < 99; ++i) {
    store->Put(Topic("_SystemElement", fmt::format("site/mv/c{}", i)),
               fmt::format(R"({{"id":"MV{}","name":"c{}","parent_id":"MV"}})", i, i));
  }
  return store;
}

uns::Entry Person() {
  return uns::Entry{.ulid = "01HQPERS0N0000000000000000",
                    .kind = uns::EntryKind::kHuman,
                    .grants = {"cmd:#:configure"}};
}

std::string Payload(const std::string& op, const std::string& intent, const std::string& versions) {
  return fmt::format(
      R"({{"operation_id":"{}","correlation_id":"c","expires_at":4102444800000,"expected_versions":{},"intent":{}}})",
      op, versions, intent);
}

// Sets p50 and p99 (milliseconds) of the measured stretches.
void Report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <typename Fn>
double Timed(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void UpdateOne(benchmark::State& state, int areas) {
  auto store = Model(areas);
  EditExec exec(EditExec::Ports{store.get()});
  uns::Entry person = Person();
  const std::string topic = Topic("_SystemElement", "site/a0/l7");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const uint64_t v = (*store->KVGetRecord(topic))->offset;
    const std::string payload = Payload(
        fmt::format("u{}", n),
        fmt::format(
            R"({{"type":"update","entity":{{"kind":"system-element","id":"A0L7"}},"attributes":{{"label":"v{}"}}}})",
            n),
        fmt::format(R"({{"system-element:A0L7":{}}})", v));
    ++n;
    engine::ExecResult r;
    const double t = Timed(
        [&] { r = exec.Execute(uns::CommandContext{&person}, "_CmdEdit", "apply", payload); });
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
    if (r.code != 200) state.SkipWithError(r.message.c_str());
  }
  Report(state, ms);
}

void BM_UpdateOneElement_10000(benchmark::State& state) { UpdateOne(state, 100); }
void BM_UpdateOneElement_100(benchmark::State& state) { UpdateOne(state, 1); }
BENCHMARK(BM_UpdateOneElement_10000)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateOneElement_100)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

void BM_MoveSubtreeOf100(benchmark::State& state) {
  auto store = Model(100);
  EditExec exec(EditExec::Ports{store.get()});
  uns::Entry person = Person();
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // Back and forth between the root and area 0.
    const bool out = n % 2 == 0;
    const std::string from = out ? "site/mv" : "site/a0/mv";
    std::string versions = "{";
    auto under = store->KVScanPath(kNode, from, {"_SystemElement", "_Signal"});
    for (const uns::KVRecord& r : *under) {
      const size_t id = r.payload.find("\"id\":\"") + 6;
      versions += fmt::format(R"("system-element:{}":{},)",
                              r.payload.substr(id, r.payload.find('"', id) - id), r.offset);
    }
    versions += fmt::format(
        R"("system-element:{}":{}}})", out ? "A0" : "ROOT",
        (*store->KVGetRecord(Topic("_SystemElement", out ? "site/a0" : "site")))->offset);
    const std::string payload = Payload(
        fmt::format("m{}", n),
        fmt::format(
            R"({{"type":"placement","entity":{{"kind":"system-element","id":"MV"}},"target_parent_id":"{}"}})",
            out ? "A0" : "ROOT"),
        versions);
    ++n;
    engine::ExecResult r;
    const double t = Timed(
        [&] { r = exec.Execute(uns::CommandContext{&person}, "_CmdEdit", "apply", payload); });
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
    if (r.code != 200) state.SkipWithError(r.message.c_str());
  }
  Report(state, ms);
}
BENCHMARK(BM_MoveSubtreeOf100)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

// What one whole-model snapshot reads: every value of the five entity contracts, the identities,
// the catalogues and the external systems.
void BM_WholeModelScan_10000(benchmark::State& state) {
  auto store = Model(100);
  std::vector<double> ms;
  for (auto _ : state) {
    const double t = Timed([&] {
      for (const char* c : {"_SystemElement", "_Signal", "_Constant", "_Node", "_ExternalReference",
                            "_EnrolledIdentity", "_DataTags"}) {
        benchmark::DoNotOptimize(store->KVScan(c, kNode));
      }
      benchmark::DoNotOptimize(store->KVScanAll("_ExternalSystem"));
    });
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
  }
  Report(state, ms);
}
BENCHMARK(BM_WholeModelScan_10000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerra::edit
