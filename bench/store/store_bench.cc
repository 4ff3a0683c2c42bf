// Synced append throughput of the record store against the disk's own floor, measured side by
// side in one run and one data directory.
//
//   store_bench [--dir DIR] [--seconds N] [--rounds R] [--slice MS] [--only TEXT] [--no-floor]
//
// Every case appends 256-byte records from its writer threads into a fresh store for N seconds
// of appending. The disk's floor is measured in the same directory, interleaved with the case:
// the writers pause every MS milliseconds (default 250) while the bench runs a loop of one
// write and one fdatasync for as long, so a disk that speeds up or slows down meanwhile moves
// both figures alike. Single appends are held against a floor of one 256-byte write per sync;
// appends of 100 records against a floor of one write per sync of the size the database's log
// grows by for such an append.
//
// Per case it prints records per second, the floor in records per second (one record per sync,
// or 100 for the batch floor) and their ratio, appends per second, the mean writers and records
// per sync, the share of syncs that carried one writer, the p50 and p99 latency of one append
// and the floor's mean time of one sync; then, per sync, the leader's wait for writers to join, its
// staging of the group, the synced write and its answers to the followers (microseconds), and
// the share of the appending time the disk spent on the store's synced writes, and the minor
// page faults per append. It also measures what the first write to a page of fresh memory
// costs, which the faults cost on top of the copying. Last, for cases of several writers, a
// third floor interleaved the same way: syncs of the size of the case's own mean log write per
// sync, times its records per sync, in records per second, and the share of it the case
// reached: how close the grouping comes to what the disk allows for writes of that size. After
// several rounds it prints the median of each column.
//
// Cases: 1, 4, 16 and 64 writers of single audit records; 1 and 16 writers of audit appends of
// 100 records; 1 and 16 writers of single `_Metric` records whose signal sets a replication
// policy (the policy lookup of every metric append). --only runs the case named TEXT, or else
// those whose name holds TEXT; --no-floor skips the floor (for profiling the store alone).
//
// DIR (default: the system temporary directory) should lie on the disk under test.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/signal_policy.h"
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint32_t NanosSince(Clock::time_point t0) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  return static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX));
}

double PercentileUs(std::vector<uint32_t>& ns, double q) {
  if (ns.empty()) return 0;
  const size_t k = std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()));
  std::nth_element(ns.begin(), ns.begin() + k, ns.end());
  return ns[k] / 1000.0;
}

// One write of a fixed size and one fdatasync per iteration, appended to a file preallocated
// (without changing its size) as the database preallocates its log.
class FloorFile {
 public:
  FloorFile(const fs::path& base, std::string_view name)
      : path_(base / ("nerra-store-bench-floor-" + std::string(name))) {
    fs::remove(path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) Die("open " + path_.string() + ": " + std::strerror(errno));
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, 64 << 20);
  }
  ~FloorFile() {
    ::close(fd_);
    fs::remove(path_);
  }

  void Run(double seconds, size_t bytes) {
    buf_.assign(bytes, 'x');
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    for (auto t0 = start; t0 < until; t0 = Clock::now()) {
      if (::write(fd_, buf_.data(), buf_.size()) != static_cast<ssize_t>(buf_.size())) {
        Die("write");
      }
      if (::fdatasync(fd_) != 0) Die(std::string("fdatasync: ") + std::strerror(errno));
      lat_.push_back(NanosSince(t0));
    }
    seconds_ += Seconds(Clock::now() - start);
  }
  double SyncsPerSec() const { return seconds_ > 0 ? lat_.size() / seconds_ : 0; }
  double MeanUs() const { return lat_.empty() ? 0 : seconds_ * 1e6 / lat_.size(); }

 private:
  fs::path path_;
  std::string buf_;
  int fd_ = -1;
  std::vector<uint32_t> lat_;
  double seconds_ = 0;
};

struct Case {
  const char* name;
  int threads;
  int batch;
  bool metrics;  // `_Metric` records on "metrics" instead of audit events
};

struct Figures {
  double records_per_sec = 0;
  double floor_records_per_sec = 0;
  double ratio = 0;
  double appends_per_sec = 0;
  double writers_per_sync = 0;
  double records_per_sync = 0;
  double single_writer_share = 0;  // of the syncs, 0..1
  double p50_us = 0;
  double p99_us = 0;
  double floor_us = 0;  // mean time of one floor sync
  // The records per second that syncs of the case's own mean write size and records per sync
  // allow, and the share of it reached.
  double group_floor_records_per_sec = 0;
  double group_ratio = 0;
  // Per sync, in microseconds: the leader's wait for writers, its staging, the synced write,
  // its answers to the followers; and the share of the appending time spent in synced writes.
  double gather_us = 0;
  double stage_us = 0;
  double sync_us = 0;
  double answer_us = 0;
  double busy = 0;
  double faults_per_append = 0;  // minor page faults of the process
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
  auto opened = nerra::store::Store::Open(
      dir.string(),
      {.time = &nerra::TimeSource::Real(), .local_only = &nerra::engine::SignalLocalOnlyPolicy()});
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

// Lets the writers append while open, holds them between appends while closed.
class Gate {
 public:
  explicit Gate(int writers) : writers_(writers) {}
  // Called by a writer before each append; false once the run is over. While the gate is open
  // a pass takes no lock: the writers meet nowhere but in the store.
  bool Pass() {
    if (open_.load(std::memory_order_acquire)) return true;
    std::unique_lock<std::mutex> l(mu_);
    if (open_.load()) return true;
    ++held_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_.load() || over_; });
    --held_;
    return !over_;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once every writer is held (its append in flight has returned).
  void Close() {
    std::unique_lock<std::mutex> l(mu_);
    open_ = false;
    cv_.wait(l, [&] { return held_ == writers_; });
  }
  void End() {
    std::lock_guard<std::mutex> l(mu_);
    over_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int writers_;
  int held_ = 0;
  std::atomic<bool> open_{false};
  bool over_ = false;
};

uint64_t MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_minflt);
}

// Microseconds the first write to a 4 KiB page of freshly mapped memory costs: the price of
// every page the database's memory tables or a batch buffer take from the system.
double FirstTouchUsPerPage() {
  constexpr size_t kBytes = 32 << 20;
  void* m = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  auto* p = static_cast<char*>(m);
  const auto t0 = Clock::now();
  for (size_t off = 0; off < kBytes; off += 4096) p[off] = 1;
  const double us = Seconds(Clock::now() - t0) * 1e6;
  ::munmap(m, kBytes);
  return us / (kBytes / 4096);
}

Figures Run(const fs::path& base, const Case& c, double seconds, double slice, bool floor,
            size_t batch_bytes) {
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
  FloorFile floor_file(base, "append"), group_floor(base, "group");
  const size_t floor_bytes = c.batch == 1 ? kPayloadBytes : batch_bytes;
  const nerra::store::WriteQueueStats before = st->WriteQueueStats();
  const uint64_t wal_before = st->DiskMetrics().wal_bytes_written;
  // The mean size of the database's log write per sync so far.
  auto group_bytes = [&] {
    const uint64_t syncs = st->WriteQueueStats().syncs - before.syncs;
    const uint64_t bytes = st->DiskMetrics().wal_bytes_written - wal_before;
    return syncs > 0 ? std::max<size_t>(1, bytes / syncs) : floor_bytes;
  };
  std::atomic<uint64_t> records{0}, appends{0};
  std::vector<std::vector<uint32_t>> lat(c.threads);
  std::vector<std::thread> workers;
  Gate gate(c.threads);
  const char* stream = c.metrics ? "metrics" : "audit";
  for (int t = 0; t < c.threads; ++t) {
    workers.emplace_back([&, t] {
      const auto recs = Records(c, t);
      lat[t].reserve(1 << 16);
      while (gate.Pass()) {
        const auto t0 = Clock::now();
        auto r = st->Append(stream, recs);
        lat[t].push_back(NanosSince(t0));
        if (!r.ok()) Die("append: " + r.error().message());
        records.fetch_add(c.batch, std::memory_order_relaxed);
        appends.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  gate.Close();
  const uint64_t faults = MinorFaults();
  double appending = 0;
  while (appending < seconds) {
    const double s = std::min(slice, seconds - appending);
    const auto t0 = Clock::now();
    gate.Open();
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    gate.Close();
    appending += Seconds(Clock::now() - t0);
    if (!floor) continue;
    floor_file.Run(s, floor_bytes);
    if (c.threads > 1) group_floor.Run(s, group_bytes());
  }
  const uint64_t faulted = MinorFaults() - faults;
  gate.End();
  for (auto& w : workers) w.join();
  const nerra::store::WriteQueueStats after = st->WriteQueueStats();
  (void)st->Close();
  st.reset();
  fs::remove_all(dir);

  Figures f;
  f.records_per_sec = records.load() / appending;
  f.appends_per_sec = appends.load() / appending;
  if (appends.load() > 0) f.faults_per_append = static_cast<double>(faulted) / appends.load();
  f.floor_records_per_sec = floor_file.SyncsPerSec() * c.batch;
  f.floor_us = floor_file.MeanUs();
  if (f.floor_records_per_sec > 0) f.ratio = f.records_per_sec / f.floor_records_per_sec;
  const double syncs = static_cast<double>(after.syncs - before.syncs);
  if (syncs > 0 && c.threads > 1) {
    f.group_floor_records_per_sec =
        group_floor.SyncsPerSec() * (after.records - before.records) / syncs;
  } else {
    f.group_floor_records_per_sec = f.floor_records_per_sec;
  }
  if (f.group_floor_records_per_sec > 0) {
    f.group_ratio = f.records_per_sec / f.group_floor_records_per_sec;
  }
  if (syncs > 0) {
    f.writers_per_sync = (after.writers - before.writers) / syncs;
    f.records_per_sync = (after.records - before.records) / syncs;
    f.single_writer_share = (after.single_writer_syncs - before.single_writer_syncs) / syncs;
    f.gather_us = (after.gather_ns - before.gather_ns) / syncs / 1000;
    f.stage_us = (after.stage_ns - before.stage_ns) / syncs / 1000;
    f.sync_us = (after.sync_ns - before.sync_ns) / syncs / 1000;
    f.answer_us = (after.answer_ns - before.answer_ns) / syncs / 1000;
    f.busy = (after.sync_ns - before.sync_ns) / 1e9 / appending;
  }
  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  f.p50_us = PercentileUs(all, 0.50);
  f.p99_us = PercentileUs(all, 0.99);
  return f;
}

void PrintHeader() {
  std::printf("%-22s %9s %8s %7s %8s %7s %7s %4s %8s %8s %8s | %7s %7s %7s %7s %5s %7s | %9s %6s\n",
              "case", "records/s", "floor/s", "x floor", "append/s", "wr/sync", "rec/sync", "1wr%",
              "p50 us", "p99 us", "floor us", "gather", "stage", "sync", "answer", "busy",
              "flt/app", "grpfl/s", "x grp");
}

void PrintRow(const std::string& name, const Figures& f) {
  std::printf(
      "%-22s %9.0f %8.0f %6.2fx %8.0f %7.2f %7.1f %3.0f%% %8.1f %8.1f %8.1f | %7.1f %7.1f %7.1f "
      "%7.1f %4.0f%% %7.1f | %9.0f %5.0f%%\n",
      name.c_str(), f.records_per_sec, f.floor_records_per_sec, f.ratio, f.appends_per_sec,
      f.writers_per_sync, f.records_per_sync, 100 * f.single_writer_share, f.p50_us, f.p99_us,
      f.floor_us, f.gather_us, f.stage_us, f.sync_us, f.answer_us, 100 * f.busy,
      f.faults_per_append, f.group_floor_records_per_sec, 100 * f.group_ratio);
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
  double slice = 0.25;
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
    } else if (a == "--slice" && has_value) {
      slice = std::max(0.01, std::atof(argv[++i]) / 1000);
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
                 "usage: %s [--dir DIR] [--seconds N] [--rounds R] [--slice MS] [--only TEXT] "
                 "[--no-floor]\n",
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
  std::printf("dir %s, %.1f s of appends per case, floor slices of %.0f ms, batch floor %zu B\n",
              dir.c_str(), seconds, slice * 1000, batch_bytes);
  std::printf("first write to a fresh 4 KiB page of memory: %.2f us\n", FirstTouchUsPerPage());

  std::vector<std::vector<Figures>> table;  // [round][case]
  for (int round = 0; round < rounds; ++round) {
    std::printf("\nround %d\n", round + 1);
    PrintHeader();
    std::vector<Figures> row;
    for (const Case& c : cases) {
      row.push_back(Run(dir, c, seconds, slice, floor, batch_bytes));
      PrintRow(c.name, row.back());
    }
    table.push_back(std::move(row));
  }
  if (rounds > 1) {
    std::printf("\nmedian of %d rounds\n", rounds);
    PrintHeader();
    for (size_t i = 0; i < cases.size(); ++i) {
      auto col = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& row : table) v.push_back(row[i].*field);
        return Median(v);
      };
      Figures m;
      for (double Figures::*field :
           {&Figures::records_per_sec, &Figures::floor_records_per_sec, &Figures::ratio,
            &Figures::appends_per_sec, &Figures::writers_per_sync, &Figures::records_per_sync,
            &Figures::single_writer_share, &Figures::p50_us, &Figures::p99_us, &Figures::floor_us,
            &Figures::gather_us, &Figures::stage_us, &Figures::sync_us, &Figures::answer_us,
            &Figures::busy, &Figures::faults_per_append, &Figures::group_floor_records_per_sec,
            &Figures::group_ratio}) {
        m.*field = col(field);
      }
      PrintRow(cases[i].name, m);
    }
  }
  return 0;
}
