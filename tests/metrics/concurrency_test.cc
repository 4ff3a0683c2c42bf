/*
 * Updates metrics from several threads while other threads scrape, then checks that no update was
 * lost and that no scrape saw a half-made change. A scrape is a call of the function that Handler
 * returns, which yields the text exposition; final values are read from the registry through
 * Gathered once the threads are joined. In the two stress tests, threads report through atomics:
 * the writers count themselves out, which tells the scraper when to stop, and the main thread
 * judges the scraper's findings afterwards. The last test instead parks scrapes inside a fake
 * store, to show that updates and further scrapes do not wait for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/metrics.h"
#include "metrics/testing.h"

namespace nerra::metrics {
namespace {

// Keys have the form name{label=value,...} with labels in name order, and empty braces when there
// are none. A failed gather is recorded and gives an empty map. Callers read with operator[], so a
// missing series reads as 0.
std::map<std::string, double> Gathered(const Metrics& m) {
  Result<std::vector<prom::Family>> f = m.registry().Gather();
  EXPECT_TRUE(f.ok());
  return f.ok() ? prom::testing::Series(*f) : std::map<std::string, double>{};
}

TEST(Concurrency, ManyWritersLoseNoUpdateWhileScrapesRun) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  auto view = std::make_shared<testing::FakeStoreView>();
  view->cursors = {{"c/a/metrics", "metrics", 1, testing::AdvancedAt(1)}};
  auto m = Metrics::New(view, {}, nullptr, {.time = &TimeSource::Real()});

  std::atomic<int> running{kThreads};
  std::atomic<int> scrapes{0};
  std::atomic<bool> bad_scrape{false};
  std::thread scraper([&] {
    // At least a few scrapes, then as many as fit while the writers run.
    while (running.load() > 0 || scrapes.load() < 3) {
      prom::Exposition e = m->Handler()("");
      if (e.status != 200) bad_scrape = true;
      // Concurrent setters of the info gauge never leave two series.
      size_t prefix_series = 0;
      // The leading newline ties a match to the start of a line, which keeps out comment lines
      // that mention the name, and the brace keeps out longer names. Moving p on by one stops the
      // same match from being found again.
      for (size_t p = 0; (p = e.body.find("\nnerra_node_prefix_info{", p)) != std::string::npos;
           ++p) {
        ++prefix_series;
      }
      // None is allowed here, because the prefix is first set by the writers and an early scrape
      // may come before that.
      if (prefix_series > 1) bad_scrape = true;
      ++scrapes;
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // A child name of its own keeps a thread's DrainPending and DrainCompleted in order; with a
      // shared name, one thread could set the gauge again after another had completed the drain.
      const std::string own = "child-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        m->IngestRecord("metrics");                                 // pre-created
        m->IngestRecord(i % 2 == 0 ? "extra-a" : "extra-b");        // created on first use
        // Threads walk through the same 40 reasons, so they race to create the same series. 5000 /
        // 40 is 125 rounds per reason and thread, or 1000 per reason over 8 threads.
        m->AuthReject("mqtt", "reason-" + std::to_string(i % 40));  // many new series at once
        m->RetentionPruned("logs", 2, 100);
        m->GapServed("commands", "downlink");
        m->BlobTransfer("push", "ok");
        m->NodeCmd("_CmdConfigure", "entity/upsert", "ok");
        m->DrainStarted();
        m->DrainPending(own, i);
        m->DrainCompleted(own, "delivered");
        m->UplinkPushed("metrics", int64_t{i} * 1'000'000'000);
        if (i % 100 == 0) m->SetNodePrefix(own);
      }
      // Counted down after the thread's last update, so the scraper keeps running for as long as a
      // writer has work left.
      --running;
    });
  }
  for (auto& w : writers) w.join();
  scraper.join();
  EXPECT_FALSE(bad_scrape);
  EXPECT_GE(scrapes.load(), 3);

  // 8 * 5000 = 40000. Even and odd rounds share the two extra streams, which leaves 20000 for
  // each.
  const double n = double{kThreads} * kRounds;
  auto all = Gathered(*m);
  EXPECT_EQ(all["nerra_ingest_records_total{stream=metrics}"], n);
  EXPECT_EQ(all["nerra_ingest_records_total{stream=extra-a}"], n / 2);
  EXPECT_EQ(all["nerra_ingest_records_total{stream=extra-b}"], n / 2);
  double auth = 0;
  for (int r = 0; r < 40; ++r) {
    auth += all["nerra_auth_rejections_total{door=mqtt,reason=reason-" + std::to_string(r) + "}"];
  }
  EXPECT_EQ(auth, n);
  EXPECT_EQ(all["nerra_retention_pruned_records_total{stream=logs}"], 2 * n);
  EXPECT_EQ(all["nerra_retention_pruned_bytes_total{stream=logs}"], 100 * n);
  EXPECT_EQ(all["nerra_gap_served_total{stream=commands,surface=downlink}"], n);
  EXPECT_EQ(all["nerra_blob_transfers_total{direction=push,result=ok}"], n);
  EXPECT_EQ(all["nerra_node_cmds_total{contract=_CmdConfigure,result=ok,verb=entity/upsert}"], n);
  // Nothing above reports a security change directly: the NodeCmd calls for _CmdConfigure are
  // counted here as well.
  EXPECT_EQ(all["nerra_security_changes_total{kind=configure}"], n);
  EXPECT_EQ(all["nerra_drains_active{}"], 0);
  EXPECT_EQ(all["nerra_drains_completed_total{outcome=delivered}"], n);
  // The calls pass nanoseconds and the gauge shows seconds. Whichever thread writes last, that
  // write is from its final round, so the value is 4999 however the threads interleave.
  EXPECT_EQ(all["nerra_uplink_last_success_timestamp_seconds{stream=metrics}"], kRounds - 1);
  size_t pending = 0, prefixes = 0;
  for (const auto& [k, v] : all) {
    // The comparison adds 1 or 0. Completed drains must have taken their pending series away, so
    // none may be left, not even one with the value 0.
    pending += k.starts_with("nerra_drain_pending_commands{");
    prefixes += k.starts_with("nerra_node_prefix_info{");
  }
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(prefixes, 1u);
}

// Counts the series of one family in a text exposition.
size_t CountSeriesIn(const std::string& body, std::string_view family) {
  const std::string needle = "\n" + std::string(family) + "{";
  size_t n = 0;
  for (size_t p = 0; (p = body.find(needle, p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(Concurrency, InfoGaugesAreReplacedInOneStepByConcurrentSetters) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  auto m = Metrics::New(nullptr, {}, nullptr);
  // Both gauges are set before the scraper starts. The check for exactly one series depends on it,
  // since a scrape before the first set would find none.
  m->SetNodePrefix("start");
  m->SetBundleInfo("0", "start", "builtin", 0);

  std::atomic<int> running{kThreads};
  std::atomic<int> scrapes{0};
  std::atomic<int> bad_prefix{0};
  std::atomic<int> bad_bundle{0};
  std::thread scraper([&] {
    while (running.load() > 0 || scrapes.load() < 3) {
      prom::Exposition e = m->Handler()("");
      // Once set, an info gauge always shows exactly one series: never none, never two.
      if (CountSeriesIn(e.body, "nerra_node_prefix_info") != 1) ++bad_prefix;
      if (CountSeriesIn(e.body, "nerra_contracts_bundle_info") != 1) ++bad_bundle;
      ++scrapes;
    }
  });
  std::vector<std::thread> setters;
  for (int t = 0; t < kThreads; ++t) {
    setters.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Six threads with seven values each give 42 distinct labels, so the setters also come
        // back to values that were replaced earlier.
        const std::string v = std::to_string(t) + "-" + std::to_string(i % 7);
        m->SetNodePrefix(v);
        m->SetBundleInfo(v, "d" + v, "bundle", i);
      }
      --running;
    });
  }
  for (auto& s : setters) s.join();
  scraper.join();
  EXPECT_EQ(bad_prefix.load(), 0);
  EXPECT_EQ(bad_bundle.load(), 0);

  size_t prefixes = 0, bundles = 0;
  for (const auto& [k, v] : Gathered(*m)) {
    prefixes += k.starts_with("nerra_node_prefix_info{");
    bundles += k.starts_with("nerra_contracts_bundle_info{");
  }
  EXPECT_EQ(prefixes, 1u);
  EXPECT_EQ(bundles, 1u);
}

// A store whose cursor listing waits until the test lets it go.
class StalledView final : public StoreView {
 public:
  // The other methods answer at once with fixed or empty results, so Cursors is the one place
  // where a scrape can get stuck.
  uint64_t NextOffset(std::string_view) const override { return 1; }
  uint64_t LWM(std::string_view) const override { return 1; }
  uint64_t StreamBytes(std::string_view) const override { return 0; }
  std::vector<store::CursorInfo> Cursors() const override {
    std::unique_lock<Mutex> l(mu_);
    // Counted before the wait and not counted down afterwards, so WaitEntered sees the total
    // number of calls so far. The notify wakes a test that is waiting for that number.
    ++entered_;
    cv_.notify_all();
    // Waiting gives up the mutex, so a second listing can enter and park beside the first. Once
    // released_ is set, later calls pass straight through.
    cv_.wait(l, [&] { return released_; });
    return {};
  }
  std::vector<store::CursorInfo> ProtectedCursors(std::string_view, int64_t,
                                                  int64_t) const override {
    return {};
  }
  std::vector<store::HWMInfo> HWMs() const override { return {}; }
  Status ScanRecords(std::string_view, uint64_t, uint64_t,
                     const store::ScanVisitor&) const override {
    return OkStatus();
  }
  store::PolicyTarget PolicyPruneTarget(std::string_view, uint64_t from, uint64_t, int64_t, int64_t,
                                        uint64_t, uint64_t, uint64_t, uint64_t) const override {
    return {.target = from};
  }
  store::RegistryScanResult RegistryScan() const override { return {}; }

  // Waits until `n` listings are parked.
  void WaitEntered(int n) const {
    std::unique_lock<Mutex> l(mu_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  void Release() const {
    std::unique_lock<Mutex> l(mu_);
    // Changed under the mutex, so a listing that has tested the flag but is not yet asleep cannot
    // miss the wake-up.
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable Mutex mu_;
  // The _any variant is needed because the lock is on Mutex rather than std::mutex. The fields are
  // mutable because the overridden methods are const.
  mutable std::condition_variable_any cv_;
  mutable int entered_ = 0;
  mutable bool released_ = false;
};

TEST(Concurrency, AScrapeStuckInTheStoreHoldsNoWriterBack) {
  auto view = std::make_shared<StalledView>();
  auto m = Metrics::New(view, {}, nullptr, {.time = &TimeSource::Real()});
  std::thread scrape([&] { EXPECT_EQ(m->Handler()("").status, 200); });
  // Without this wait the updates could finish before the scrape reaches the store, and the test
  // would prove nothing.
  view->WaitEntered(1);
  // Every kind of update completes while the scrape is parked inside the store collector: if
  // one waited for the scrape, this test would never finish.
  m->IngestRecord("metrics");
  m->IngestRecord("new-stream");
  m->AuthReject("http", "brand-new");
  m->SetNodePrefix("p");
  m->SetBundleInfo("1", "d", "bundle", 3);
  m->DrainPending("X", 1);
  m->DrainCompleted("X", "forced");
  // A second scrape is not held back by the first one either.
  std::thread second([&] { EXPECT_EQ(m->Handler()("").status, 200); });
  // Two entries while nothing has been released mean that the second scrape got as far as the
  // store with the first still parked there.
  view->WaitEntered(2);
  // Must come before the joins, since both scrapes are waiting for it.
  view->Release();
  second.join();
  scrape.join();
  // Gathering asks the store for its cursors again; this does not block, because the view stays
  // released.
  auto all = Gathered(*m);
  EXPECT_EQ(all["nerra_ingest_records_total{stream=new-stream}"], 1);
  EXPECT_EQ(all["nerra_auth_rejections_total{door=http,reason=brand-new}"], 1);
}

}  // namespace
}  // namespace nerra::metrics
