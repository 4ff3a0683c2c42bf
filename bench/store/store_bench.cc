// Synced append throughput of the record store against the disk's own floor, measured side by
// side in one run and one data directory.
//
//   store_bench [--dir DIR] [--seconds N] [--rounds R] [--only TEXT] [--no-floor]
//
// Each round first measures the floor: a loop of one write and one fdatasync per 256-byte append
// ("floor 256 B"), and the same with writes of the size the write of a 100-record append makes
// ("floor batch"). Then every case appends 256-byte records for N seconds from its writer
// threads into a fresh store. Per case it prints records per second, the ratio to the round's
// floor (single appends against "floor 256 B", appends of 100 against "floor batch"), the mean
// writers and records per sync, the share of syncs that carried one writer, and the p50 and p99
// latency of one append. After the rounds it prints the median of each column.
//
// Cases: 1, 4, 16 and 64 writers of single audit records; 1 and 16 writers of audit appends of
// 100 records; 1 and 16 writers of single `_Metric` records whose signal sets a replication
// policy (the policy lookup of every metric append). --only keeps the case named TEXT, or else
// those whose name holds TEXT;
// --no-floor skips the floor (for profiling the store alone; the ratios then read 0).
//
// DIR (default: the system temporary directory) should lie on the disk under test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kPayloadBytes = 256;
constexpr int kBatch = 100;
constexpr const char* kNode = "01BENCHNODE0000000000000000";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double records_per_sec = 0;
  double appends_per_sec = 0;
  double writers_per_sync = 0;  // 1 for a floor
  double records_per_sync = 0;
  double single_writer_share = 0;  // of the syncs, 0..1
  double p50_us = 0;
  double p99_us = 0;
};

double Percentile(std::vector<uint32_t>& ns, double q) {
  if (ns.empty()) return 0;
  const size_t k = std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()));
  std::nth_element(ns.begin(), ns.begin() + k, ns.end());
  return ns[k] / 1000.0;
}

uint32_t NanosSince(Clock::time_point t0) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  return static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX));
}

// One write of `bytes` and one fdatasync per iteration, appended to a file preallocated (without
// changing its size) as the database preallocates its log.
Figures Floor(const fs::path& base, size_t bytes, double seconds) {
  const fs::path file = base / "nerra-store-bench-floor";
  fs::remove(file);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Die("open " + file.string() + ": " + std::strerror(errno));
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 64 << 20);
  const std::string buf(bytes, 'x');
  std::vector<uint32_t> lat;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  uint64_t n = 0;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) Die("write");
    if (::fdatasync(fd) != 0) Die(std::string("fdatasync: ") + std::strerror(errno));
    lat.push_back(NanosSince(t0));
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fs::remove(file);
  Figures f;
  f.records_per_sec = f.appends_per_sec = n / elapsed;
  f.writers_per_sync = f.records_per_sync = f.single_writer_share = 1;
  f.p50_us = Percentile(lat, 0.50);
  f.p99_us = Percentile(lat, 0.99);
  return f;
}

struct Case {
  const char* name;
  int threads;
  int batch;
  bool metrics;  // `_Metric` records on "metrics" instead of audit events
};

std::vector<nerra::store::Record> Records(const Case& c, int thread) {
  std::vector<nerra::store::Record> recs(c.batch);
  for (auto& r : recs) {
    r.topic = c.metrics
                  ? std::string("nerra/v1/_Metric/") + kNode + "/bench/t" + std::to_string(thread)
                  : "nerra/v1/_AuditEvent/01BENCH/_nerra/audit/t" + std::to_string(thread);
    r.payload = std::string(kPayloadBytes, 'x');
    r.ts = 1;
  }
  return recs;
}

std::unique_ptr<nerra::store::Store> OpenFresh(const fs::path& dir) {
  fs::remove_all(dir);
  auto opened = nerra::store::Store::Open(dir.string());
  if (!opened.ok()) Die("open " + dir.string() + ": " + opened.error().message());
  return std::move(opened).value();
}

// The bytes the database's log grows by for one append of 100 records.
size_t BatchWriteBytes(const fs::path& base) {
  const fs::path dir = base / "nerra-store-bench-calibrate";
  auto st = OpenFresh(dir);
  auto recs = Records(Case{"", 1, kBatch, false}, 0);
  if (!st->Append("audit", recs).ok()) Die("calibration append");
  const uint64_t before = st->DiskMetrics().wal_bytes_written;
  if (!st->Append("audit", recs).ok()) Die("calibration append");
  const uint64_t bytes = st->DiskMetrics().wal_bytes_written - before;
  (void)st->Close();
  st.reset();
  fs::remove_all(dir);
  return bytes > 0 ? bytes : kBatch * (kPayloadBytes * 4 / 3 + 100);
}

Figures Run(const fs::path& base, const Case& c, double seconds) {
  const fs::path dir = base / "nerra-store-bench";
  auto st = OpenFresh(dir);
  if (c.metrics) {
    // Each writer's metrics have a signal at their place: every append looks up its policy.
    std::vector<nerra::store::Record> signals;
    for (int t = 0; t < c.threads; ++t) {
      nerra::store::Record s;
      s.topic = std::string("nerra/v1/_Signal/") + kNode + "/bench/t" + std::to_string(t);
      s.payload = R"({"name":"t","data_type":"float","replication_policy":"replicate_to_parents"})";
      s.kv_path = "bench/t" + std::to_string(t);
      s.kv_node = kNode;
      signals.push_back(std::move(s));
    }
    if (!st->Append("entities", signals).ok()) Die("append signals");
  }
  const nerra::store::WriteQueueStats before = st->WriteQueueStats();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> records{0}, appends{0};
  std::vector<std::vector<uint32_t>> lat(c.threads);
  std::vector<std::thread> workers;
  const char* stream = c.metrics ? "metrics" : "audit";
  const auto start = Clock::now();
  for (int t = 0; t < c.threads; ++t) {
    workers.emplace_back([&, t] {
      const auto recs = Records(c, t);
      lat[t].reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        auto r = st->Append(stream, recs);
        lat[t].push_back(NanosSince(t0));
        if (!r.ok()) Die("append: " + r.error().message());
        records.fetch_add(c.batch, std::memory_order_relaxed);
        appends.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const nerra::store::WriteQueueStats after = st->WriteQueueStats();
  (void)st->Close();
  st.reset();
  fs::remove_all(dir);

  Figures f;
  f.records_per_sec = records.load() / elapsed;
  f.appends_per_sec = appends.load() / elapsed;
  const double syncs = static_cast<double>(after.syncs - before.syncs);
  if (syncs > 0) {
    f.writers_per_sync = (after.writers - before.writers) / syncs;
    f.records_per_sync = (after.records - before.records) / syncs;
    f.single_writer_share = (after.single_writer_syncs - before.single_writer_syncs) / syncs;
  }
  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  f.p50_us = Percentile(all, 0.50);
  f.p99_us = Percentile(all, 0.99);
  return f;
}

struct Row {
  std::string name;
  Figures f;
  double ratio = 0;  // to the floor of its kind, in the same round
};

void PrintHeader() {
  std::printf("%-30s %10s %8s %10s %8s %8s %6s %9s %9s\n", "case", "records/s", "x floor",
              "appends/s", "wr/sync", "rec/sync", "1wr%", "p50 us", "p99 us");
}

void PrintRow(const Row& r) {
  std::printf("%-30s %10.0f %7.2fx %10.0f %8.2f %8.1f %5.0f%% %9.1f %9.1f\n", r.name.c_str(),
              r.f.records_per_sec, r.ratio, r.f.appends_per_sec, r.f.writers_per_sync,
              r.f.records_per_sync, 100 * r.f.single_writer_share, r.f.p50_us, r.f.p99_us);
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  double seconds = 3;
  int rounds = 3;
  std::string only;
  bool floor = true;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--no-floor") {
      floor = false;
    } else if (a == "--dir" && has_value) {
      dir = argv[++i];
    } else if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rounds" && has_value) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && has_value) {
      only = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: %s [--dir DIR] [--seconds N] [--rounds R] [--only TEXT] [--no-floor]\n",
                 argv[0]);
    return 2;
  }
  const Case all_cases[] = {
      {"audit 1 writer x1", 1, 1, false},        {"audit 4 writers x1", 4, 1, false},
      {"audit 16 writers x1", 16, 1, false},     {"audit 64 writers x1", 64, 1, false},
      {"audit 1 writer x100", 1, kBatch, false}, {"audit 16 writers x100", 16, kBatch, false},
      {"metric 1 writer x1", 1, 1, true},        {"metric 16 writers x1", 16, 1, true},
  };
  // A case named exactly TEXT is run alone; otherwise every case whose name holds TEXT.
  std::vector<Case> cases;
  for (const Case& c : all_cases) {
    if (c.name == only) cases = {c};
  }
  for (const Case& c : all_cases) {
    if (!cases.empty() && cases[0].name == only) break;
    if (std::string(c.name).find(only) != std::string::npos) cases.push_back(c);
  }
  const size_t batch_bytes = BatchWriteBytes(dir);
  const std::string floor1 = "floor 256 B";
  const std::string floorb = "floor batch (" + std::to_string(batch_bytes) + " B)";
  std::printf("dir %s, %.1f s per case, %d round(s)\n", dir.c_str(), seconds, rounds);

  std::vector<std::vector<Row>> table;  // [round][row]
  for (int round = 0; round < rounds; ++round) {
    std::printf("\nround %d\n", round + 1);
    PrintHeader();
    std::vector<Row> rows;
    Row f1{floor1, {}, 1};
    Row fb{floorb, {}, 1};
    if (floor) {
      f1.f = Floor(dir, kPayloadBytes, seconds);
      PrintRow(f1);
      fb.f = Floor(dir, batch_bytes, seconds);
      fb.f.records_per_sec *= kBatch;
      fb.f.records_per_sync = kBatch;
      PrintRow(fb);
    }
    rows.push_back(f1);
    rows.push_back(fb);
    for (const Case& c : cases) {
      Row r{c.name, Run(dir, c, seconds), 0};
      const Figures& floor = c.batch == 1 ? f1.f : fb.f;
      r.ratio = floor.records_per_sec > 0 ? r.f.records_per_sec / floor.records_per_sec : 0;
      PrintRow(r);
      rows.push_back(r);
    }
    table.push_back(std::move(rows));
  }
  if (rounds > 1) {
    std::printf("\nmedian of %d rounds\n", rounds);
    PrintHeader();
    for (size_t i = 0; i < table[0].size(); ++i) {
      auto col = [&](auto get) {
        std::vector<double> v;
        for (const auto& rows : table) v.push_back(get(rows[i]));
        return Median(v);
      };
      Row m{table[0][i].name, {}, 0};
      m.ratio = col([](const Row& r) { return r.ratio; });
      m.f.records_per_sec = col([](const Row& r) { return r.f.records_per_sec; });
      m.f.appends_per_sec = col([](const Row& r) { return r.f.appends_per_sec; });
      m.f.writers_per_sync = col([](const Row& r) { return r.f.writers_per_sync; });
      m.f.records_per_sync = col([](const Row& r) { return r.f.records_per_sync; });
      m.f.single_writer_share = col([](const Row& r) { return r.f.single_writer_share; });
      m.f.p50_us = col([](const Row& r) { return r.f.p50_us; });
      m.f.p99_us = col([](const Row& r) { return r.f.p99_us; });
      PrintRow(m);
    }
  }
  return 0;
}
