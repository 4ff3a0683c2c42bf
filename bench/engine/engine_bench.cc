// Ingest throughput of the engine's roads beside raw store appends of the same records, each run
// on a fresh store in the same process: the administrator and human roads from 1 and 16 threads,
// the client road with 16 machines publishing at once, and children's replicated batches of 500
// records; the replay of 10,000 commands owed to one machine; and the engine's own CPU per record
// outside the store (the roads run against a store port that appends nothing).
//
//   engine_bench [--dir DIR] [--seconds N] [--rounds N] [--cpu-records N] [--cpu-only 1]
//                [--control 1] [--only admin|human|client|replicated|delivery|cpu]
//
// DIR (default: the system temporary directory) should lie on the disk under test. Each figure
// is the mean of N rounds (default 8) of a slice of N seconds (default 0.5) each, raw and engine
// slices alternating over two stores kept open, so that drift of a noisy machine touches both
// alike. --control 1 puts a second raw store in the engine's column: its distance from 100% is
// the noise to read the other figures against.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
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
#include "engine/signal_policy.h"
#include "metrics/metrics.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "store/store.h"
#include "uns/topic.h"

namespace {

using nerra::engine::Engine;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kNode = "01HN0DE0000000000000000000";
constexpr const char* kMachine = "01HA0000000000000000000000";
constexpr const char* kChild = "01HCH11D000000000000000000";
constexpr int64_t kFarFuture = 4'000'000'000'000;
constexpr int kMachines = 16;
constexpr size_t kReplicatedBatch = 500;

enum class Road { kAdmin, kHuman, kClient, kReplicated };

const char* RoadName(Road r) {
  switch (r) {
    case Road::kAdmin:
      return "admin";
    case Road::kHuman:
      return "human";
    case Road::kClient:
      return "client";
    case Road::kReplicated:
      return "repl";
  }
  return "";
}

// The enrolled machine publishing from thread `t`.
std::string MachineID(int t) { return fmt::format("01HM{:022d}", t); }

// The record thread `t` sends as its `i`-th: a metric sample (administrator and client roads,
// the client road from machine `t`) or a command for a machine (human road).
struct Sample {
  std::string stream;
  std::string topic;
  std::string payload;
  std::string who;  // the publishing machine (client road)
};

std::string SamplePath(int t, uint64_t i) {
  return "bench/t" + std::to_string(t) + "/p" + std::to_string(i % 16);
}

Sample Make(Road road, int t, uint64_t i) {
  const std::string path = SamplePath(t, i);
  if (road == Road::kAdmin || road == Road::kClient) {
    return {"metrics", std::string("nerra/v1/_Metric/") + kNode + "/" + path,
            R"({"v":21.5,"q":"good","ts":1800000000000})",
            road == Road::kClient ? MachineID(t) : ""};
  }
  return {"commands", std::string("nerra/v1/_CmdOperate/") + kMachine + "/" + path,
          R"({"correlation_id":"c-)" + std::to_string(i) + R"(","expires_at":)" +
              std::to_string(kFarFuture) + R"(,"setpoint":42})",
          ""};
}

// The store record the engine would append for the sample, for the raw runs.
nerra::store::Record RawRecord(Road road, const Sample& s) {
  nerra::store::Record r;
  r.topic = s.topic;
  r.payload = s.payload;
  r.ts = nerra::NowUnixMillis();
  if (road == Road::kAdmin || road == Road::kClient) {
    r.attribution.written_by = r.attribution.actor.id = r.attribution.actor.label =
        road == Road::kAdmin ? "admin" : s.who;
    r.attribution.actor.kind =
        road == Road::kAdmin ? nerra::ActorKind::kSystem : nerra::ActorKind::kService;
    auto p = nerra::uns::Parse(r.topic);
    r.kv_path = std::string(p->path);
    r.kv_node = std::string(p->node_id);
  } else {
    r.attribution.written_by = r.attribution.actor.id = r.attribution.actor.label = "alice";
    r.attribution.actor.kind = nerra::ActorKind::kHuman;
    r.attribution.actor.groups = {"ops"};
  }
  return r;
}

// A child's batch of `kReplicatedBatch` metric samples, the `n`-th from child `t`.
std::vector<nerra::store::ReplRecord> ReplBatch(int t, uint64_t n) {
  std::vector<nerra::store::ReplRecord> out(kReplicatedBatch);
  for (size_t k = 0; k < kReplicatedBatch; ++k) {
    nerra::store::ReplRecord& r = out[k];
    r.child_offset = n * kReplicatedBatch + k + 1;
    const std::string path = "site/c" + std::to_string(t) + "/p" + std::to_string(k % 64);
    r.topic = fmt::format("nerra/v1/_Metric/{}{}/{}", kChild, t, path);
    r.payload = R"({"v":21.5,"q":"good","ts":1800000000000})";
    r.ts = 1800000000000;
    r.attribution.written_by = r.attribution.actor.id = r.attribution.actor.label =
        "01HA0000000000000000000007";
    r.attribution.actor.kind = nerra::ActorKind::kService;
    r.kv_path = path;
    r.kv_node = fmt::format("{}{}", kChild, t);
  }
  return out;
}

nerra::uns::Entry Person() {
  nerra::uns::Entry e;
  e.ulid = "alice";
  e.kind = nerra::uns::EntryKind::kHuman;
  e.grants = {"cmd:#:operate"};
  e.groups = {"ops"};
  return e;
}

void Must(const nerra::Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// The `_Signal` beside every metric path the client road publishes, so that its binding check
// finds one, as on a configured node.
void SeedSignals(nerra::store::Store& st) {
  std::vector<nerra::store::Record> recs;
  for (int t = 0; t < kMachines; ++t) {
    for (uint64_t i = 0; i < 16; ++i) {
      nerra::store::Record r;
      r.kv_path = SamplePath(t, i);
      r.kv_node = kNode;
      r.topic = std::string("nerra/v1/_Signal/") + kNode + "/" + r.kv_path;
      r.payload = R"({"id":"s)" + std::to_string(t * 16 + i) + R"("})";
      r.attribution.written_by = "admin";
      recs.push_back(std::move(r));
    }
  }
  auto appended = st.Append("entities", recs);
  if (!appended.ok()) Must(appended.error(), "seed signals");
}

// Everything an engine needs, over one store: a registry with 8 local services and 16 machines
// placed at elements of their own, and a broker that takes every publish, where every machine
// listens to everything.
struct Node {
  explicit Node(nerra::engine::RecordStore* port, nerra::store::Store* st) {
    cfg.ulid = kNode;
    metrics = nerra::metrics::Metrics::New(nullptr, {}, nullptr);
    if (st != nullptr) {
      reg_port = nerra::node::RegistryStoreOf(*st);
      auto reg = nerra::registry::Manager::New(reg_port.get(), kNode, nerra::TimeSource::Real());
      if (!reg.ok()) Must(reg.error(), "registry");
      registry = std::move(*reg);
      mounts = nerra::node::EngineMountsOf(*registry);
    }
    engine = Engine::New(
        port, cfg, mounts.get(),
        [](std::string_view, std::string_view, bool) { return nerra::OkStatus(); }, *metrics,
        nerra::TimeSource::Real(), nullptr);
    engine->SetSubscriberCheck([](std::string_view, std::string_view) { return true; });
    if (registry == nullptr) return;
    registry->SetNamespace(&elements);
    for (int i = 0; i < 8; ++i) {
      const std::string u = "01HD" + std::string(21, '0') + std::to_string(i);
      (void)registry->Enroll(R"({"ulid":")" + u + R"(","kind":"local","name":"svc)" +
                             std::to_string(i) + R"("})");
    }
    for (int t = 0; t < kMachines; ++t) {
      const std::string element = "EM" + std::to_string(t);
      auto enrolled = registry->Enroll(
          fmt::format(R"({{"ulid":"{}","kind":"external","pubkey":"{:064x}","element":"{}",)"
                      R"("grants":["write:#"]}})",
                      MachineID(t), t + 1, element));
      if (!enrolled.ok()) Must(enrolled.error(), "enroll");
    }
  }

  // The machines' elements "EM<t>", placed at "bench/m<t>".
  struct Elements final : nerra::uns::Namespace {
    std::optional<std::string> PathOf(std::string_view id) const override {
      if (!id.starts_with("EM")) return std::nullopt;
      return "bench/m" + std::string(id.substr(2));
    }
  } elements;
  nerra::config::Config cfg;
  std::unique_ptr<nerra::metrics::Metrics> metrics;
  std::unique_ptr<nerra::registry::RecordStore> reg_port;
  std::unique_ptr<nerra::registry::Manager> registry;
  std::unique_ptr<nerra::engine::Mounts> mounts;
  std::unique_ptr<Engine> engine;
};

nerra::Status Ingest(Engine& e, Road road, const nerra::uns::Entry& person, const Sample& s) {
  namespace engine = nerra::engine;
  const engine::IngestRecord rec{s.topic, s.payload};
  nerra::Attribution admin;
  admin.written_by = "admin";
  admin.actor = nerra::Actor{.id = "admin", .label = "admin", .kind = nerra::ActorKind::kSystem};
  auto r = road == Road::kAdmin ? e.Ingest(engine::Road::kAdmin, rec, admin)
           : road == Road::kClient
               ? e.Ingest(engine::Road::kClient, rec, engine::ClientAttribution(s.who))
               : e.Ingest(engine::Road::kHuman, rec, engine::HumanAttribution(person.ulid),
                          {.person = &person});
  if (!r.ok()) return r.error();
  if (!r->persisted) return nerra::Error::New("not stored: " + s.topic);
  return nerra::OkStatus();
}

// Records per second over `seconds` from `threads` threads, each calling `one(t, i)`, which
// stores `per_call` records.
double Drive(int threads, double seconds, const std::function<nerra::Status(int, uint64_t)>& one,
             size_t per_call = 1) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> workers;
  const auto start = SteadyClock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        Must(one(t, i), "ingest");
        done.fetch_add(per_call, std::memory_order_relaxed);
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
  auto st = nerra::store::Store::Open(
      dir.string(),
      {.time = &nerra::TimeSource::Real(), .local_only = &nerra::engine::SignalLocalOnlyPolicy()});
  if (!st.ok()) Must(st.error(), "open store");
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
  auto port = nerra::node::EngineStoreOf(*eng_store);
  Node node(port.get(), eng_store.get());
  if (road == Road::kClient) {
    SeedSignals(*raw_store);
    SeedSignals(*eng_store);
  }
  const nerra::uns::Entry person = Person();
  // A replicated run continues each child's offsets from slice to slice.
  std::vector<uint64_t> raw_batches(threads, 0), eng_batches(threads, 0);
  const size_t per_call = road == Road::kReplicated ? kReplicatedBatch : 1;
  Pair sum;
  auto raw = [&](nerra::store::Store& st, std::vector<uint64_t>& batches) {
    return [&](int t, uint64_t i) -> nerra::Status {
      if (road == Road::kReplicated) {
        auto applied = st.ApplyReplicated(fmt::format("{}{}", kChild, t), "metrics",
                                          ReplBatch(t, batches[t]++));
        if (!applied.ok()) return applied.error();
        return nerra::OkStatus();
      }
      Sample s = Make(road, t, i);
      auto appended = st.Append(s.stream, {RawRecord(road, s)});
      if (!appended.ok()) return appended.error();
      return nerra::OkStatus();
    };
  };
  auto engine = [&](int t, uint64_t i) -> nerra::Status {
    if (road == Road::kReplicated) {
      auto r = node.engine->IngestReplicated(fmt::format("{}{}", kChild, t), "metrics",
                                             ReplBatch(t, eng_batches[t]++));
      if (!r.ok()) return r.error();
      if (r->stored != static_cast<int64_t>(kReplicatedBatch)) {
        return nerra::Error::New("replicated batch not stored whole");
      }
      return nerra::OkStatus();
    }
    return Ingest(*node.engine, road, person, Make(road, t, i));
  };
  for (int r = 0; r < rounds; ++r) {
    sum.raw += Drive(threads, slice, raw(*raw_store, raw_batches), per_call);
    sum.engine += control ? Drive(threads, slice, raw(*eng_store, eng_batches), per_call)
                          : Drive(threads, slice, engine, per_call);
  }
  node.engine.reset();
  (void)raw_store->Close();
  (void)eng_store->Close();
  return Pair{sum.raw / rounds, sum.engine / rounds};
}

// Commands owed to one machine, replayed on its subscribe: the engine's passes (4096 a pass, in
// batches of 256, one cursor write a batch, every command published) beside the same reads and
// cursor writes on the raw store, records per second of each.
Pair Delivery(const std::filesystem::path& base, int owed, int rounds) {
  auto st = Fresh(base / "delivery");
  auto port = nerra::node::EngineStoreOf(*st);
  Node node(port.get(), st.get());
  Pair sum;
  for (int r = 0; r < rounds; ++r) {
    const std::string machine = MachineID(r % kMachines);
    std::vector<nerra::store::Record> recs;
    for (int i = 0; i < 2 * owed; ++i) {
      nerra::store::Record rec;
      rec.topic = fmt::format("nerra/v1/_CmdOperate/{}/cell/v{}", machine, i);
      rec.payload = fmt::format(R"({{"correlation_id":"c-{}","expires_at":{},"setpoint":42}})", i,
                                kFarFuture);
      rec.ts = 1;
      recs.push_back(std::move(rec));
    }
    // The first half for the raw pass, the second for the engine's.
    const uint64_t first = st->NextOffset("commands");
    auto appended = st->Append("commands", recs);
    if (!appended.ok()) Must(appended.error(), "owed commands");
    const std::string raw_cursor = "raw-" + machine;
    auto t0 = SteadyClock::now();
    uint64_t c = first, read = 0;
    while (read < static_cast<uint64_t>(owed)) {
      auto batch = st->ReadRecords(
          "commands", c, nerra::engine::kReplayBatch, [&](const nerra::store::StoredRecord& rec) {
            return nerra::uns::OwedCommand(rec.topic, rec.payload, machine, 1);
          });
      if (!batch.status.ok()) Must(batch.status.error(), "read");
      read += batch.records.size();
      c = batch.next;
      (void)st->CursorAck(raw_cursor, "commands", c);
    }
    sum.raw += owed / std::chrono::duration<double>(SteadyClock::now() - t0).count();
    if (auto seated = st->CursorAck(machine + "/cmd", "commands", first + owed); !seated.ok()) {
      Must(seated.error(), "seat cursor");
    }
    auto entry = node.registry->Get(machine);
    t0 = SteadyClock::now();
    int64_t replayed = 0;
    for (int64_t n; (n = node.engine->ReplayOwedCommands(entry.get())) > 0;) replayed += n;
    sum.engine += replayed / std::chrono::duration<double>(SteadyClock::now() - t0).count();
    if (replayed < owed) {
      std::fprintf(stderr, "replayed %lld of %d\n", static_cast<long long>(replayed), owed);
      std::exit(1);
    }
  }
  node.engine.reset();
  (void)st->Close();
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
  nerra::Result<std::optional<nerra::store::AppendResult>> AppendWithCursor(
      std::string_view stream, const std::vector<nerra::store::Record>& records,
      const nerra::store::CursorMove&) override {
    nerra::Result<nerra::store::AppendResult> appended = Append(stream, records);
    if (!appended.ok()) return appended.error();
    return std::optional<nerra::store::AppendResult>(*appended);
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
  nerra::Result<uint64_t> HWMGet(std::string_view, std::string_view) const override {
    return uint64_t{0};
  }
  uint64_t NextOffset(std::string_view) const override { return next_ + 1; }
  nerra::store::ReadResult ReadRecords(std::string_view, uint64_t from, int64_t,
                                       const nerra::store::RecordPredicate&) const override {
    nerra::store::ReadResult r;
    r.next = from;
    return r;
  }
  nerra::Result<uint64_t> CursorGet(std::string_view, std::string_view) const override {
    return uint64_t{1};
  }
  nerra::Result<bool> CursorAck(std::string_view, std::string_view, uint64_t) override {
    return false;
  }
  nerra::Result<std::vector<nerra::store::KVEntry>> KVScan(std::string_view) const override {
    return std::vector<nerra::store::KVEntry>();
  }
  nerra::Result<std::optional<nerra::store::KVEntry>> KVGet(std::string_view, std::string_view,
                                                            std::string_view) const override {
    return std::optional<nerra::store::KVEntry>();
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
// so their making is not counted).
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
  for (const Sample& s : samples) Must(Ingest(*node.engine, road, person, s), "ingest");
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
  std::string only;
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
    } else if (a == "--only") {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--dir DIR] [--seconds N] [--rounds N] [--cpu-records N] "
                   "[--cpu-only 1] [--control 1] [--only admin|human|client|replicated|delivery|"
                   "cpu]\n",
                   argv[0]);
      return 2;
    }
  }
  if (cpu_only) only = "cpu";
  auto wanted = [&](std::string_view what) { return only.empty() || only == what; };
  // The engine's INFO records (registry enrolments, replayed commands) are not what is measured.
  nerra::log::SetDefault(nerra::log::Logger(nerra::log::NewDiscardHandler()));
  const std::filesystem::path dir = base / "nerra-engine-bench";

  struct Run {
    Road road;
    const char* flag;
    std::vector<int> threads;
  };
  const std::vector<Run> runs = {{Road::kAdmin, "admin", {1, 16}},
                                 {Road::kHuman, "human", {1, 16}},
                                 {Road::kClient, "client", {kMachines}},
                                 {Road::kReplicated, "replicated", {1, 4}}};
  bool header = false;
  for (const Run& run : runs) {
    if (!wanted(run.flag)) continue;
    if (!header) {
      std::printf("%-8s %8s %14s %14s %8s\n", "road", "threads", "engine rec/s", "raw rec/s",
                  "ratio");
      header = true;
    }
    for (int threads : run.threads) {
      Pair p = Compare(dir, run.road, threads, seconds, rounds, control);
      std::printf("%-8s %8d %14.0f %14.0f %7.1f%%\n", RoadName(run.road), threads, p.engine, p.raw,
                  100 * p.engine / p.raw);
      std::fflush(stdout);
    }
  }
  if (wanted("delivery")) {
    Pair p = Delivery(dir, 10000, std::max(1, rounds / 2));
    std::printf(
        "replay of 10000 owed commands: engine %.0f rec/s, raw reads and cursor writes "
        "%.0f rec/s (%.1f%%)\n",
        p.engine, p.raw, 100 * p.engine / p.raw);
  }
  if (wanted("cpu")) {
    for (Road road : {Road::kAdmin, Road::kHuman, Road::kClient}) {
      std::printf("engine CPU per record outside the store, %s road: %.2f us\n", RoadName(road),
                  EngineCPU(dir, road, cpu_records) / 1000);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
