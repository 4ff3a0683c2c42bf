// Synced append throughput of the record store: one 256-byte record per append from 1, 4, 16
// and 64 threads, and appends of 100 records. Prints records per second for each.
//
//   store_bench [--dir DIR] [--seconds N]
//
// DIR (default: the system temporary directory) should lie on the disk under test.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double records_per_sec;
  double appends_per_sec;
};

Figures Run(const std::filesystem::path& base, int threads, int batch, double seconds) {
  const std::filesystem::path dir =
      base / ("nerra-store-bench-" + std::to_string(threads) + "x" + std::to_string(batch));
  std::filesystem::remove_all(dir);
  auto opened = nerra::store::Store::Open(dir.string());
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), opened.error().message().c_str());
    std::exit(1);
  }
  auto& st = **opened;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> records{0}, appends{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<nerra::store::Record> recs(batch);
      for (int i = 0; i < batch; ++i) {
        recs[i].topic = "nerra/v1/_AuditEvent/01BENCH/_nerra/audit/t" + std::to_string(t);
        recs[i].payload = std::string(256, 'x');
        recs[i].ts = 1;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = st.Append("audit", recs);
        if (!r.ok()) {
          std::fprintf(stderr, "append: %s\n", r.error().message().c_str());
          std::exit(1);
        }
        records.fetch_add(batch, std::memory_order_relaxed);
        appends.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)st.Close();
  opened->reset();
  std::filesystem::remove_all(dir);
  return Figures{records.load() / elapsed, appends.load() / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  struct Case {
    int threads;
    int batch;
  };
  const Case cases[] = {{1, 1}, {4, 1}, {16, 1}, {64, 1}, {1, 100}, {16, 100}};
  double single = 0;
  std::printf("%-28s %14s %14s %10s\n", "case", "records/s", "appends/s", "vs 1x1");
  for (const Case& c : cases) {
    Figures f = Run(dir, c.threads, c.batch, seconds);
    if (c.threads == 1 && c.batch == 1) single = f.records_per_sec;
    const std::string name =
        std::to_string(c.threads) + " thread(s), " + std::to_string(c.batch) + " record(s)/append";
    std::printf("%-28s %14.0f %14.0f %9.1fx\n", name.c_str(), f.records_per_sec, f.appends_per_sec,
                single > 0 ? f.records_per_sec / single : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
