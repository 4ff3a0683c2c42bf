// api_bench: the node's HTTP API under wrk, beside the record store it writes to.
//
//   build/bench/bench/http/api_bench [seconds] [only]
//
// `only` runs one part: "publish" (the HTTP publishes alone, for a profiler), "fetch" or
// "health".
//
// 1. POST /publish on the local listener, 16 kept-alive connections: durable publishes per second
//    and the 99th percentile, alternated with the record store's own rate of 16 writers appending
//    one 256-byte record each (store_bench's "16 thread(s), 1 record(s)/append" case) on the same
//    disk, so that the ratio is read from neighbouring runs. Each round of publishes is followed by
//    what the store's write queue did meanwhile: commits, writers and records a commit carried,
//    and where a commit's time went.
// 2. GET /fetch of pages of 1,000 records: pages per second and MB/s.
// 3. GET /healthz over HTTPS: kept-alive requests per second, and with a TLS handshake for every
//    request.
//
// The node is the real record store, registry and engine core; a local service's publish takes
// the engine's client road, as it does in the node. The limiter keeps its policies but runs on a
// clock 1000 times faster, so that its per-source rates (100 publishes, 25 fetches, 20 health
// checks per second) do not bind; its in-flight caps still do (16 connections are within them).
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/signal_policy.h"
#include "httpapi/httpapi.h"
#include "identity/identity.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "net/runtime.h"
#include "node/api_adapters.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "store/store.h"

using namespace nerra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNode = "01J0N0DE000000000000000000";

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

struct WrkFigures {
  double rps = -1;
  double p99_ms = -1;
  long non2xx = 0;
};

// The figures of one wrk run (--latency), or rps -1 when wrk failed.
WrkFigures Wrk(const std::string& args, int secs) {
  std::string out = Sh("wrk --latency -t4 -d" + std::to_string(secs) + "s " + args);
  WrkFigures f;
  if (size_t p = out.find("Requests/sec:"); p != std::string::npos)
    f.rps = std::stod(out.substr(p + 13));
  if (size_t p = out.find(" 99%"); p != std::string::npos) {
    double v = std::stod(out.substr(p + 4));
    std::string unit = out.substr(out.find_first_not_of(" 0123456789.", p + 4), 2);
    f.p99_ms = unit == "us" ? v / 1000 : unit == "s\n" || unit[0] == 's' ? v * 1000 : v;
  }
  if (size_t p = out.find("Non-2xx or 3xx responses:"); p != std::string::npos) {
    f.non2xx = std::stol(out.substr(p + 26));
  }
  if (f.rps < 0 || f.non2xx > 0) fprintf(stderr, "wrk %s:\n%s\n", args.c_str(), out.c_str());
  return f;
}

// Records per second of 16 threads each appending one 256-byte record at a time.
double StoreRate(const std::filesystem::path& dir, int secs) {
  std::filesystem::remove_all(dir);
  auto st = store::Store::Open(
      dir.string(), {.time = &TimeSource::Real(), .local_only = &engine::SignalLocalOnlyPolicy()});
  if (!st.ok()) {
    fprintf(stderr, "open store: %s\n", st.error().message().c_str());
    exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> records{0};
  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (int t = 0; t < 16; ++t) {
    writers.emplace_back([&, t] {
      std::vector<store::Record> rec(1);
      rec[0].topic = "nerra/v1/_AuditEvent/01BENCH/_nerra/audit/t" + std::to_string(t);
      rec[0].payload = std::string(256, 'x');
      rec[0].ts = 1;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!(*st)->Append("audit", rec).ok()) exit(1);
        records.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (auto& w : writers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*st)->Close();
  std::filesystem::remove_all(dir);
  return records.load() / elapsed;
}

// Records per second of 16 threads each ingesting one record at a time through `ingest`.
double ThreadRate(int secs, const std::function<bool()>& ingest) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!ingest()) exit(1);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (auto& t : threads) t.join();
  return done.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// What the write queue did between two snapshots: the commits' group sizes and where a commit's
// time went, per commit.
void PrintQueue(const store::WriteQueueStats& a, const store::WriteQueueStats& b) {
  const double syncs = static_cast<double>(b.syncs - a.syncs);
  if (syncs == 0) return;
  auto per = [&](uint64_t x, uint64_t y) { return static_cast<double>(y - x) / syncs; };
  printf(
      "       write queue: %.0f syncs, %.2f writers/sync, %.2f records/sync, %.0f%% single-writer; "
      "per sync: gather %.0f us, stage %.0f us, sync %.0f us, answer %.0f us\n",
      syncs, per(a.writers, b.writers), per(a.records, b.records),
      100 * static_cast<double>(b.single_writer_syncs - a.single_writer_syncs) / syncs,
      per(a.gather_ns, b.gather_ns) / 1e3, per(a.stage_ns, b.stage_ns) / 1e3,
      per(a.sync_ns, b.sync_ns) / 1e3, per(a.answer_ns, b.answer_ns) / 1e3);
}

std::string WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? atoi(argv[1]) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  log::SetDefault(log::Logger(log::NewDiscardHandler()));
  char tmpl[] = "/tmp/nerra-api-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);

  config::Config cfg;
  cfg.ulid = kNode;
  cfg.data_dir = (dir / "data").string();
  auto st = store::Store::Open(
      cfg.data_dir, {.time = &TimeSource::Real(), .local_only = &engine::SignalLocalOnlyPolicy()});
  if (!st.ok()) return fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  (*st)->SetMaxRecordBytes(cfg.limits.EffectiveMaxRecordBytes());
  auto reg_port = node::RegistryStoreOf(**st);
  auto reg = registry::Manager::New(reg_port.get(), kNode, TimeSource::Real());
  if (!reg.ok()) return fprintf(stderr, "%s\n", reg.error().message().c_str()), 1;
  auto eng_port = node::EngineStoreOf(**st);
  auto mounts = node::EngineMountsOf(**reg);
  auto core = engine::Engine::New(eng_port.get(), cfg, mounts.get(), nullptr,
                                  nerra::metrics::NullMetrics(), TimeSource::Real(), nullptr);
  (*reg)->SetNamespace(&core->Elements());
  auto engine = node::ApiEngineOf(*core);
  auto registry = node::ApiRegistryOf(**reg);
  auto store = node::ApiStoreOf(**st);

  httpapi::Deps deps;
  deps.engine = engine.get();
  deps.config = &cfg;
  deps.registry = registry.get();
  deps.store = store.get();
  deps.node_pubkey = std::string(64, 'e');
  // The request limiter's clock runs a thousand times fast: the load is never refused.
  struct FastTime final : TimeSource {
    SystemTime SystemNow() const override { return TimeSource::Real().SystemNow(); }
    MonotonicTime MonotonicNow() const override {
      return t0 + (TimeSource::Real().MonotonicNow() - t0) * 1000;
    }
    const MonotonicTime t0 = TimeSource::Real().MonotonicNow();
  } fast_time;
  deps.time = &fast_time;
  auto local_api = httpapi::Api::New(deps, true);
  auto remote_api = httpapi::Api::New(deps, false);

  auto id = identity::Generate((dir / "node.key").string());
  if (!id.ok()) return fprintf(stderr, "%s\n", id.error().message().c_str()), 1;
  auto tls = httpapi::TLSConfig(*id, kNode, "", "");
  if (!tls.ok()) return fprintf(stderr, "%s\n", tls.error().message().c_str()), 1;

  // API_BENCH_IO_THREADS sets the I/O threads (default 2; 0: the node's own default, one per CPU).
  const char* io_env = std::getenv("API_BENCH_IO_THREADS");
  net::Runtime rt({.io_threads = io_env != nullptr ? std::strtoul(io_env, nullptr, 10) : 2,
                   .blocking_threads = 64});
  auto local = httpapi::Listener::Start(rt, *local_api, {.addr = "127.0.0.1:0", .local = true});
  auto remote = httpapi::Listener::Start(rt, *remote_api, {.addr = "127.0.0.1:0", .tls = *tls});
  if (!local.ok() || !remote.ok()) return fprintf(stderr, "listen failed\n"), 1;
  const std::string lbase = "http://" + (*local)->Address();
  const std::string rbase = "https://" + (*remote)->Address();
  printf("io threads %zu, blocking threads %zu, %d s per run\n\n", rt.io_threads(),
         rt.blocking_threads(), secs);

  const std::string topic = std::string("nerra/v1/_Metric/") + kNode + "/plant/line1/temp";
  auto wants = [&](std::string_view part) { return only.empty() || only == part; };

  // 1. Publishes against the store's own rate and the engine's.
  if (wants("publish")) {
    const std::string payload = R"({"v":21.5,"pad":")" + std::string(200, 'p') + R"("})";
    const std::string script = WriteFile(dir / "publish.lua",
                                         "wrk.method = \"POST\"\n"
                                         "wrk.body = '{\"topic\":\"" +
                                             topic + "\",\"payload\":" + payload +
                                             "}'\nwrk.headers[\"X-Nerra-Service\"] = \"bench\"\n");
    auto svc = (*reg)->Register("bench", "");
    if (!svc.ok()) return fprintf(stderr, "%s\n", svc.error().message().c_str()), 1;
    const std::string svc_ulid = (*svc)->ulid;
    auto ingest = [&] {
      return core
          ->Ingest(engine::Road::kClient, {topic, payload}, engine::ClientAttribution(svc_ulid))
          .ok();
    };
    printf(
        "POST /publish, local listener, 16 connections; store: 16 writers, 1 record/append;\n"
        "engine: 16 threads ingesting the same metric record in-process on the client road\n");
    printf("%-6s %14s %14s %14s %10s %10s %10s\n", "round", "store rec/s", "engine rec/s",
           "publishes/s", "p99 ms", "vs store", "vs engine");
    for (int round = 1; round <= 2; ++round) {
      const double store_rate = only.empty() ? StoreRate(dir / "store-bench", secs) : 0;
      const double engine_rate = only.empty() ? ThreadRate(secs, ingest) : 0;
      const store::WriteQueueStats q0 = (*st)->WriteQueueStats();
      WrkFigures w = Wrk("-c16 -s " + script + " " + lbase + "/publish", secs);
      const store::WriteQueueStats q1 = (*st)->WriteQueueStats();
      printf("%-6d %14.0f %14.0f %14.0f %10.2f %9.0f%% %9.0f%%\n", round, store_rate, engine_rate,
             w.rps, w.p99_ms, 100 * w.rps / store_rate, 100 * w.rps / engine_rate);
      PrintQueue(q0, q1);
      fflush(stdout);
    }
  }

  // 2. Pages of 1,000 records.
  if (wants("fetch")) {
    std::vector<store::Record> batch(1000);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].topic = topic;
      batch[i].payload = R"({"v":)" + std::to_string(i) + R"(,"unit":"degC","quality":"good"})";
      batch[i].ts = 1'800'000'000'000 + static_cast<int64_t>(i);
      batch[i].attribution.written_by = "bench";
    }
    for (int i = 0; i < 5; ++i) (void)(*st)->Append("metrics", batch);
    const std::string url = lbase + "/fetch?stream=metrics&cursor=c/bench/reader&max=1000";
    const double page_bytes =
        std::atof(Sh("curl -sS -H 'X-Nerra-Service: bench' '" + url + "' | wc -c").c_str());
    WrkFigures pages = Wrk("-c4 -H 'X-Nerra-Service: bench' '" + url + "'", secs);
    printf(
        "\nGET /fetch, 1000 records a page (%.0f bytes), 4 connections: %.0f pages/s, "
        "%.1f MB/s, p99 %.2f ms\n",
        page_bytes, pages.rps, pages.rps * page_bytes / 1e6, pages.p99_ms);
  }

  // 3. Health over HTTPS.
  if (wants("health")) {
    WrkFigures kept = Wrk("-c8 " + rbase + "/healthz", secs);
    WrkFigures fresh = Wrk("-c8 -H 'Connection: close' " + rbase + "/healthz", secs);
    printf(
        "\nGET /healthz over TLS 1.3, 8 connections: kept alive %.0f req/s (p99 %.2f ms), "
        "handshake per request %.0f req/s (p99 %.2f ms)\n",
        kept.rps, kept.p99_ms, fresh.rps, fresh.p99_ms);
  }

  (*local)->Close();
  (*remote)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
