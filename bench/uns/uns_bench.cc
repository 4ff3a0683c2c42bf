// Microbenchmarks of the per-record namespace work: parsing a topic, classing its contract and
// the write decision of a placed machine.
#include <benchmark/benchmark.h>

#include <string>

#include "uns/entry.h"
#include "uns/fakes.h"
#include "uns/payload.h"
#include "uns/topic.h"

namespace nerra::uns {
namespace {

const std::string kTopic = "nerra/v1/_Metric/01HZX3K8M2Q4R5S6T7V8W9XYZA/site/area/line1/cell4/temp";

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Parse(kTopic);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Parse);

void BM_ParseAndClass(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Parse(kTopic);
    Class c = ClassOf(p->contract);
    benchmark::DoNotOptimize(StreamFor(c));
  }
}
BENCHMARK(BM_ParseAndClass);

// A machine placed at the cell with a write grant on the line and a few other grants.
void BM_WriteDecision(benchmark::State& state) {
  testing::FakeScope scope;
  scope.SetPath("LINE1", "site/area/line1");
  scope.SetPath("CELL4", "site/area/line1/cell4");
  scope.SetPath("OTHER", "site/area/line2");
  Entry e{.ulid = "01HZX3K8M2Q4R5S6T7V8W9XYZA",
          .pubkey = std::string(64, 'a'),
          .kind = uns::EntryKind::kExternal,
          .element = "CELL4",
          .grants = {"read:OTHER", "cmd:CELL4:operate,param", "write:OTHER", "write:LINE1/#"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Authorize(&scope, &e, ActWrite, kTopic));
  }
}
BENCHMARK(BM_WriteDecision);

void BM_ValidateMetric(benchmark::State& state) {
  const std::string payload = R"({"v":21.5,"q":"good","ts":1765829000000})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Validate("_Metric", payload));
  }
}
BENCHMARK(BM_ValidateMetric);

}  // namespace
}  // namespace nerra::uns
