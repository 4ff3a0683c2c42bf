// Retention of a large backlog: 1,000,000 records of the `metrics` stream, all older than the
// stream's age limit, pruned by the retention pruner's cycles (each examines at most 100,000
// records, so the backlog takes ten). Prints the seconds and records per second of the cycles,
// and of the one policy walk and prune of each cycle apart.
//
//   retention_bench [--dir DIR] [--records N]
//
// DIR (default: the system temporary directory) should lie on the disk under test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "metrics/metrics.h"
#include "node/adapters.h"
#include "retention/retention.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads the monotonic clock, so a change of the system time during a run cannot bend a figure. The
// result is fractional seconds: 1,500 ms come back as 1.5.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Nothing to re-publish: the backlog is metrics, and no cursor is passed.
class NoRefresh final : public nerra::retention::Engine {
 public:
  // The false is a successful result rather than an error, so a call here would not look like a
  // failed refresh to the caller.
  nerra::Result<bool> IngestRefresh(std::string_view, std::string_view, uint64_t) override {
    return false;
  }
  // Answers with the real classification, so that the stub does not change how a contract is
  // classed. The call must stay qualified: a bare ClassOf would find this member and recurse.
  nerra::uns::Class ClassOf(std::string_view contract) const override {
    return nerra::uns::ClassOf(contract);
  }
};

// Times the policy walk and the prune of each cycle.
class Timed final : public nerra::retention::RecordStore {
 public:
  explicit Timed(nerra::store::Store& st) : real_(nerra::node::RetentionStoreOf(st)) {}
  // Running totals in seconds over all cycles; main reads them once the last cycle has returned.
  double policy_s = 0, prune_s = 0;

  // Apart from PolicyPruneTarget and Prune, the overrides forward without timing, so their cost
  // shows up only in the total that main measures around the cycles.
  uint64_t NextOffset(std::string_view s) const override { return real_->NextOffset(s); }
  uint64_t LWM(std::string_view s) const override { return real_->LWM(s); }
  uint64_t StreamBytes(std::string_view s) const override { return real_->StreamBytes(s); }
  nerra::store::ProtectedCursorsResult ProtectedCursors(
      std::string_view s, nerra::SystemTime now, std::chrono::nanoseconds stale) const override {
    return real_->ProtectedCursors(s, now, stale);
  }
  void CursorMarkSeen(std::string_view n, std::string_view s, nerra::SystemTime seen) override {
    real_->CursorMarkSeen(n, s, seen);
  }
  nerra::Result<nerra::store::PolicyTarget> PolicyPruneTarget(std::string_view s, uint64_t from,
                                                              uint64_t to, nerra::SystemTime now,
                                                              std::chrono::nanoseconds age,
                                                              uint64_t max_bytes, uint64_t bytes,
                                                              uint64_t floor,
                                                              uint64_t cap) const override {
    const auto start = Clock::now();
    auto r = real_->PolicyPruneTarget(s, from, to, now, age, max_bytes, bytes, floor, cap);
    // The interface makes this method const, yet the total must grow. Casting const away is legal
    // because main creates the object non-const; a Timed declared const would make this write
    // undefined. A call that returns an error is timed too.
    const_cast<Timed*>(this)->policy_s += Seconds(start);
    return r;
  }
  nerra::Result<uint64_t> Prune(std::string_view s, uint64_t up_to,
                                const std::vector<std::string>& ign,
                                const nerra::store::PruneOutcomeFn& outcome) override {
    const auto start = Clock::now();
    auto r = real_->Prune(s, up_to, ign, outcome);
    prune_s += Seconds(start);
    return r;
  }
  std::optional<nerra::store::RefreshRange> RefreshPending(std::string_view s) const override {
    return real_->RefreshPending(s);
  }
  nerra::Status ClearRefreshPending(std::string_view s) override {
    return real_->ClearRefreshPending(s);
  }
  nerra::Result<std::vector<nerra::store::KVEntry>> KVScan(std::string_view p) const override {
    return real_->KVScan(p);
  }
  nerra::Result<nerra::store::CompactStats> Compact(std::string_view s) override {
    return real_->Compact(s);
  }
  nerra::Result<nerra::store::EvictStats> EvictRecords(
      std::string_view s, uint64_t from, uint64_t max_scan,
      const nerra::store::TopicPredicate& pick) override {
    return real_->EvictRecords(s, from, max_scan, pick);
  }
  nerra::Result<uint64_t> EvictKV(const nerra::store::TopicPredicate& pick) override {
    return real_->EvictKV(pick);
  }

 private:
  // Owns the adapter only; the Store behind it stays with main.
  std::unique_ptr<nerra::retention::RecordStore> real_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  uint64_t total = 1000000;
  // Flags and values are read in pairs, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--records") {
      total = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  const fs::path path = dir / "nerra-retention-bench";
  // Clears what an earlier run left behind, so the backlog holds only the records appended below.
  // Only this subdirectory of DIR is removed.
  fs::remove_all(path);
  auto opened = nerra::store::Store::Open(path.string(), {.time = &nerra::TimeSource::Real()});
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  nerra::store::Store& st = **opened;
  const int64_t now_ms = nerra::NowUnixMillis();
  // The LL matters: 30 * 86,400,000 is 2,592,000,000, more than a 32-bit int holds.
  const int64_t old_ms = now_ms - 30LL * 86400000;  // past the 14-day default of metrics
  const std::string node = "01HBENCH000000000000000000";
  const auto fill_start = Clock::now();
  constexpr uint64_t kBatch = 10000;
  for (uint64_t first = 0; first < total; first += kBatch) {
    std::vector<nerra::store::Record> recs;
    // The upper bound is clamped for the last batch: with 25,000 records the batches hold 10,000,
    // 10,000 and 5,000.
    for (uint64_t i = first; i < std::min(total, first + kBatch); ++i) {
      nerra::store::Record r;
      // This path is the record's key and shadows the directory above. It cycles through 100
      // cells, so a million records give each cell 10,000.
      const std::string path = "line1/cell" + std::to_string(i % 100) + "/temp";
      r.topic = "nerra/v1/_Metric/" + node + "/" + path;
      r.payload = "{\"value\":" + std::to_string(20 + i % 7) + ".5,\"quality\":\"good\"}";
      // Time moves on by 1 ms per 1,000 records and never runs backwards. Record 1,234 gets old_ms
      // + 1, and a million records span just 999 ms, so all stay about 16 days past the limit.
      r.ts = old_ms + static_cast<int64_t>(i / 1000);
      r.kv_path = path;
      r.kv_node = node;
      recs.push_back(std::move(r));
    }
    if (auto a = st.Append("metrics", recs); !a.ok()) {
      std::fprintf(stderr, "append: %s\n", a.error().message().c_str());
      return 1;
    }
  }
  std::printf("filled %llu records in %.1fs (%llu bytes counted)\n",
              static_cast<unsigned long long>(total), Seconds(fill_start),
              static_cast<unsigned long long>(st.StreamBytes("metrics")));

  NoRefresh engine;
  auto timed = std::make_unique<Timed>(st);
  // Taken before the move below, which hands over ownership but leaves the object at its address,
  // so the totals can still be read through it.
  Timed* t = timed.get();
  nerra::retention::Options opts;
  opts.log_handler = nerra::log::NewDiscardHandler();
  nerra::retention::Pruner pruner(std::move(timed), engine, {}, nerra::metrics::NullMetrics(), node,
                                  nerra::TimeSource::Real(), opts);
  const auto start = Clock::now();
  int cycles = 0;
  // Cycles run back to back until the low-water mark reaches the next offset, meaning nothing is
  // left to prune. The cap of 1,000 ends the loop if the mark stops advancing; at 100,000 records
  // a cycle it leaves room for 100 million.
  while (st.LWM("metrics") < st.NextOffset("metrics") && cycles < 1000) {
    pruner.RunOnce();
    ++cycles;
  }
  const double s = Seconds(start);
  // Counts from a first offset of 1: a mark of 1,000,001 means 1,000,000 records pruned. It must
  // be read before the store is closed.
  const uint64_t pruned = st.LWM("metrics") - 1;
  std::printf("pruned %llu records in %d cycles: %.2fs, %.0f records/s\n",
              static_cast<unsigned long long>(pruned), cycles, s, pruned / s);
  // Both rates divide the same record count by their own phase's time: a million records with 4 s
  // of walks give 250,000 records/s. What the two times leave of the total went to the rest of the
  // cycles.
  std::printf("  policy walks %.2fs (%.0f records/s), prunes %.2fs (%.0f records/s)\n", t->policy_s,
              pruned / t->policy_s, t->prune_s, pruned / t->prune_s);
  (void)st.Close();
  // Destroys the store before its directory is deleted; st dangles from here on.
  opened->reset();
  fs::remove_all(path);
  return 0;
}
