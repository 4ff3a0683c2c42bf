// Cost of the metric updates on the ingest path and of one scrape.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "metrics/metrics.h"

namespace {

using nerra::metrics::Metrics;

Metrics& Shared() {
  static std::unique_ptr<Metrics> m = Metrics::New(nullptr, {}, nullptr);
  return *m;
}

// One record stored: a pre-created series found in the stream table, one atomic add.
void BM_IngestRecord(benchmark::State& state) {
  Metrics& m = Shared();
  for (auto _ : state) m.IngestRecord("logs");  // the last of the eight streams
}
BENCHMARK(BM_IngestRecord)->ThreadRange(1, 8)->UseRealTime();

// A component built without the node's metrics counts into the shared unscraped instance.
void BM_IngestRecordNull(benchmark::State& state) {
  Metrics* m = &nerra::metrics::NullMetrics();
  benchmark::DoNotOptimize(m);
  for (auto _ : state) m->IngestRecord("metrics");
}
BENCHMARK(BM_IngestRecordNull);

void BM_RejectPublish(benchmark::State& state) {
  Metrics& m = Shared();
  for (auto _ : state) m.RejectPublish("draining");  // the last of the ten reasons
}
BENCHMARK(BM_RejectPublish)->ThreadRange(1, 8)->UseRealTime();

// A label value outside the pre-created set: a lookup in the vector under its shared lock.
void BM_IngestRecordUnlisted(benchmark::State& state) {
  Metrics& m = Shared();
  for (auto _ : state) m.IngestRecord("unlisted");
}
BENCHMARK(BM_IngestRecordUnlisted)->ThreadRange(1, 8)->UseRealTime();

// Two labels, a pre-created combination (door and reason); three labels created on first use
// (node commands).
void BM_AuthReject(benchmark::State& state) {
  Metrics& m = Shared();
  for (auto _ : state) m.AuthReject("mqtt", "unknown_key");
}
BENCHMARK(BM_AuthReject)->ThreadRange(1, 8)->UseRealTime();

void BM_NodeCmd(benchmark::State& state) {
  Metrics& m = Shared();
  for (auto _ : state) m.NodeCmd("_CmdConfigure", "entity/upsert", "ok");
}
BENCHMARK(BM_NodeCmd);

// One scrape of a node without a store: gathering and rendering every series.
void BM_Scrape(benchmark::State& state) {
  auto m = Metrics::New(nullptr, {}, nullptr);
  auto handler = m->Handler();
  size_t bytes = 0;
  for (auto _ : state) {
    auto e = handler("");
    bytes = e.body.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

}  // namespace
