// Ingest throughput of the engine's administrator and human roads beside raw store appends of the
// same records, from 1 and 16 threads, each run on a fresh store in the same process; and the
// engine's own CPU per record outside the store (the roads run against a store port that
// appends nothing).
//
//   engine_bench [--dir DIR] [--seconds N] [--rounds N] [--cpu-records N] [--cpu-only 1]
//                [--control 1]
//
// DIR (default: the system temporary directory) should lie on the disk under test. Each figure
// is the mean of N rounds (default 8) of a slice of N seconds (default 0.5) each, raw and engine
// slices alternating over two stores kept open, so that drift of a noisy machine touches both
// alike. --control 1 puts a second raw store in the engine's column: its distance from 100% is
// the noise to read the other figures against.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "engine/engine.h"
#include "metrics/metrics.h"
#include "registry/registry.h"
#include "store/store.h"
#include "uns/topic.h"

namespace {

using nerra::engine::Engine;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kNode = "01HN0DE0000000000000000000";
constexpr const char* kMachine = "01HA0000000000000000000000";
constexpr int64_t kFarFuture = 4'000'000'000'000;

enum class Road { kAdmin, kHuman };

// The record thread `t` sends as its `i`-th: a metric sample (administrator road) or a command
// for a machine (human road).
struct Sample {
  std::string stream;
  std::string topic;
  std::string payload;
};

Sample Make(Road road, int t, uint64_t i) {
  const std::string path = "bench/t" + std::to_string(t) + "/p" + std::to_string(i % 16);
  if (road == Road::kAdmin) {
    return {"metrics", std::string("nerra/v1/_Metric/") + kNode + "/" + path,
            R"({"v":21.5,"q":"good","ts":1800000000000})"};
  }
  return {"commands", std::string("nerra/v1/_CmdOperate/") + kMachine + "/" + path,
          R"({"correlation_id":"c-)" + std::to_string(i) + R"(","expires_at":)" +
              std::to_string(kFarFuture) + R"(,"setpoint":42})"};
}

// The store record the engine would append for the sample, for the raw runs.
nerra::store::Record RawRecord(Road road, const Sample& s) {
  nerra::store::Record r;
  r.topic = s.topic;
  r.payload = s.payload;
  r.ts = nerra::NowUnixMillis();
  if (road == Road::kAdmin) {
    r.written_by = r.actor_id = r.actor_label = "admin";
    r.actor_kind = "system";
    auto p = nerra::uns::Parse(r.topic);
    r.kv_path = std::string(p->path);
    r.kv_node = std::string(p->node_id);
  } else {
    r.written_by = r.actor_id = r.actor_label = "alice";
    r.actor_kind = "human";
    r.actor_groups = {"ops"};
  }
  return r;
}

nerra::uns::Entry Person() {
  nerra::uns::Entry e;
  e.ulid = "alice";
  e.kind = "human";
  e.grants = {"cmd:#:operate"};
  e.groups = {"ops"};
  return e;
}

// Everything an engine needs, over one store.
struct Node {
  explicit Node(nerra::engine::RecordStore* port, nerra::store::Store* st) {
    cfg.ulid = kNode;
    metrics = nerra::metrics::Metrics::New(nullptr, {}, nullptr);
    if (st != nullptr) {
      reg_port = nerra::registry::PortOf(*st);
      auto reg = nerra::registry::Manager::New(reg_port.get(), kNode);
      if (!reg.ok()) {
        std::fprintf(stderr, "registry: %s\n", reg.error().message().c_str());
        std::exit(1);
      }
      registry = std::move(*reg);
      for (int i = 0; i < 8; ++i) {
        const std::string u = "01HD" + std::string(21, '0') + std::to_string(i);
        (void)registry->Enroll(R"({"ulid":")" + u + R"(","kind":"local","name":"svc)" +
                               std::to_string(i) + R"("})");
      }
      mounts = nerra::engine::MountsOf(*registry);
    }
    engine = Engine::New(
        port, cfg, mounts.get(), [](std::string_view, std::string_view, bool) {}, metrics.get(),
        nullptr);
  }

  nerra::config::Config cfg;
  std::unique_ptr<nerra::metrics::Metrics> metrics;
  std::unique_ptr<nerra::registry::RecordStore> reg_port;
  std::unique_ptr<nerra::registry::Manager> registry;
  std::unique_ptr<nerra::engine::Mounts> mounts;
  std::unique_ptr<Engine> engine;
};

nerra::Status Ingest(Engine& e, Road road, const nerra::uns::Entry& person, const Sample& s) {
  auto r = road == Road::kAdmin ? e.IngestAdmin(s.topic, s.payload)
                                : e.IngestHuman(person, s.topic, s.payload);
  if (!r.ok()) return r.error();
  return nerra::OkStatus();
}

// Records per second over `seconds` from `threads` threads, each calling `one(t, i)`.
double Drive(int threads, double seconds, const std::function<nerra::Status(int, uint64_t)>& one) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> workers;
  const auto start = SteadyClock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        nerra::Status st = one(t, i);
        if (!st.ok()) {
          std::fprintf(stderr, "ingest: %s\n", st.error().message().c_str());
          std::exit(1);
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  return done.load() / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::unique_ptr<nerra::store::Store> Fresh(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir.parent_path());
  auto st = nerra::store::Store::Open(dir.string());
  if (!st.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), st.error().message().c_str());
    std::exit(1);
  }
  return std::move(*st);
}

// One road at one thread count: a raw store and an engine over a store of its own, driven in
// alternating slices so that the drift of a noisy machine touches both alike.
struct Pair {
  double raw = 0;     // records per second
  double engine = 0;  // records per second
};

// With `control`, the engine's column is a second raw store: the spread of that figure around
// 100% is the noise of the machine.
Pair Compare(const std::filesystem::path& base, Road road, int threads, double slice, int rounds,
             bool control) {
  auto raw_store = Fresh(base / "raw");
  auto eng_store = Fresh(base / "engine");
  auto port = nerra::engine::PortOf(*eng_store);
  Node node(port.get(), eng_store.get());
  const nerra::uns::Entry person = Person();
  Pair sum;
  auto raw = [&](nerra::store::Store& st) {
    return [&](int t, uint64_t i) -> nerra::Status {
      Sample s = Make(road, t, i);
      auto appended = st.Append(s.stream, {RawRecord(road, s)});
      if (!appended.ok()) return appended.error();
      return nerra::OkStatus();
    };
  };
  for (int r = 0; r < rounds; ++r) {
    sum.raw += Drive(threads, slice, raw(*raw_store));
    if (control) {
      sum.engine += Drive(threads, slice, raw(*eng_store));
      continue;
    }
    sum.engine += Drive(threads, slice, [&](int t, uint64_t i) {
      return Ingest(*node.engine, road, person, Make(road, t, i));
    });
  }
  node.engine.reset();
  (void)raw_store->Close();
  (void)eng_store->Close();
  return Pair{sum.raw / rounds, sum.engine / rounds};
}

// A store port that stores nothing: what remains is the engine's own work.
class NullStore final : public nerra::engine::RecordStore {
 public:
  nerra::Result<nerra::store::AppendResult> Append(
      std::string_view, const std::vector<nerra::store::Record>& records) override {
    next_ += records.size();
    return nerra::store::AppendResult{next_ - records.size() + 1, next_};
  }
  nerra::Result<nerra::store::GuardedBatchResult> AppendIfKVsUnchanged(
      std::string_view, const std::vector<nerra::store::Record>&,
      const std::vector<nerra::store::KVExpectation>&) override {
    return nerra::store::GuardedBatchResult{};
  }
  nerra::Result<nerra::store::GuardedAppendResult> AppendIfKVUnchanged(std::string_view,
                                                                       nerra::store::Record,
                                                                       uint64_t) override {
    return nerra::store::GuardedAppendResult{};
  }
  nerra::Result<nerra::store::ApplyResult> ApplyReplicated(
      std::string_view, std::string_view, const std::vector<nerra::store::ReplRecord>&) override {
    return nerra::store::ApplyResult{};
  }
  uint64_t HWMGet(std::string_view, std::string_view) const override { return 0; }
  uint64_t NextOffset(std::string_view) const override { return next_ + 1; }
  nerra::store::ReadResult ReadRecords(std::string_view, uint64_t from, int64_t,
                                       const nerra::store::RecordPredicate&) const override {
    nerra::store::ReadResult r;
    r.next = from;
    return r;
  }
  uint64_t CursorGet(std::string_view, std::string_view) const override { return 1; }
  nerra::Result<bool> CursorAck(std::string_view, std::string_view, uint64_t) override {
    return false;
  }
  nerra::Result<std::vector<nerra::store::KVEntry>> KVScan(std::string_view) const override {
    return std::vector<nerra::store::KVEntry>();
  }
  std::optional<std::string> AncestryGet() const override { return std::nullopt; }
  nerra::Status AncestryPut(std::string_view) override { return nerra::OkStatus(); }
  nerra::Result<std::optional<nerra::store::StandaloneState>> StandaloneGet() const override {
    return std::optional<nerra::store::StandaloneState>();
  }

 private:
  uint64_t next_ = 0;
};

double ThreadCPUNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// CPU nanoseconds per record of the road against the null store (samples prepared beforehand,
// so their making is not counted), and of building the raw store record for comparison.
double EngineCPU(const std::filesystem::path& dir, Road road, int records) {
  auto st = Fresh(dir / "cpu");  // only for the registry's entries
  NullStore null;
  Node node(&null, st.get());
  const nerra::uns::Entry person = Person();
  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) samples.push_back(Make(road, 0, static_cast<uint64_t>(i)));
  for (int i = 0; i < 1000; ++i) (void)Ingest(*node.engine, road, person, samples[i % 16]);
  const double start = ThreadCPUNanos();
  for (const Sample& s : samples) {
    if (nerra::Status r = Ingest(*node.engine, road, person, s); !r.ok()) {
      std::fprintf(stderr, "ingest: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  }
  const double ns = (ThreadCPUNanos() - start) / records;
  node.engine.reset();
  (void)st->Close();
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  double seconds = 0.5;
  int rounds = 8;
  int cpu_records = 200000;
  bool cpu_only = false;  // for a profiler: only the CPU figures
  bool control = false;   // raw against raw, to read the machine's noise
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") {
      base = argv[i + 1];
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (a == "--cpu-records") {
      cpu_records = std::atoi(argv[i + 1]);
    } else if (a == "--control") {
      control = std::atoi(argv[i + 1]) != 0;
    } else if (a == "--cpu-only") {
      cpu_only = std::atoi(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--dir DIR] [--seconds N] [--rounds N] [--cpu-records N] "
                   "[--cpu-only 1] [--control 1]\n",
                   argv[0]);
      return 2;
    }
  }
  // The engine's INFO records (registry enrolments) are not what is measured.
  nerra::log::SetDefault(nerra::log::Logger(nerra::log::NewDiscardHandler()));
  const std::filesystem::path dir = base / "nerra-engine-bench";

  if (!cpu_only) {
    std::printf("%-8s %8s %14s %14s %8s\n", "road", "threads", "engine rec/s", "raw rec/s",
                "ratio");
  }
  for (Road road : {Road::kAdmin, Road::kHuman}) {
    if (cpu_only) break;
    for (int threads : {1, 16}) {
      Pair p = Compare(dir, road, threads, seconds, rounds, control);
      std::printf("%-8s %8d %14.0f %14.0f %7.1f%%\n", road == Road::kAdmin ? "admin" : "human",
                  threads, p.engine, p.raw, 100 * p.engine / p.raw);
      std::fflush(stdout);
    }
  }
  for (Road road : {Road::kAdmin, Road::kHuman}) {
    std::printf("engine CPU per record outside the store, %s road: %.2f us\n",
                road == Road::kAdmin ? "admin" : "human", EngineCPU(dir, road, cpu_records) / 1000);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
