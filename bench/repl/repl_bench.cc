// repl_bench: replication between in-process nodes over loopback TLS 1.3, each with a real record
// store; the parent lands batches through its real engine (indexing and mirroring each record).
//
//   1. backlog: records/s for a child's backlog of N metric records (default 1,000,000), beside
//      the rate of the parent's store applying the same batches with no network at all, the cap
//      of the door's admission, and the rate with the child's requests not held to that cap;
//   2. latency: publish at the child -> stored at the parent, p50/p99, at 5,000 records/s, with
//      the uplink resting between idle cycles and with it woken by every append;
//   3. fan-in: ten children pushing at once into one parent, records/s at the parent.
//
//   build/bench/bench/repl/repl_bench [backlog-records] [latency-seconds] [records-per-child]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/store_port.h"
#include "metrics/metrics.h"
#include "node/repl_adapters.h"
#include "node/store_adapters.h"
#include "repl/harness.h"
#include "repl/server.h"
#include "uns/topic.h"

using namespace nerra;
using namespace nerra::repl;
using Clock = std::chrono::steady_clock;

namespace {

std::string ChildTopic(const std::string& ulid, int i) {
  return "nerra/v1/_Metric/" + ulid + "/line/sensor" + std::to_string(i % 500);
}

// Appends n metric records to the child's store in batches of 1000.
void Fill(testing::Child& c, int n) {
  std::vector<store::Record> batch;
  for (int i = 1; i <= n; ++i) {
    batch.push_back(store::Record{.topic = ChildTopic(c.ulid, i),
                                  .payload = "{\"v\":" + std::to_string(i) + ",\"q\":\"good\"}",
                                  .ts = 1700000000000 + i,
                                  .attribution = {.written_by = "collector"}});
    if (batch.size() == 1000) {
      c.Append("metrics", batch);
      batch.clear();
    }
  }
  if (!batch.empty()) c.Append("metrics", batch);
}

// The real engines the parents of one run land their batches through; outlives the parents.
struct Engines {
  DoorEngine* Of(store::Store& st) {
    ports.push_back(node::EngineStoreOf(st));
    engines.push_back(engine::Engine::New(ports.back().get(), cfg, nullptr, nullptr,
                                          metrics::NullMetrics(), TimeSource::Real(), nullptr));
    doors.push_back(node::DoorEngineOf(*engines.back()));
    return doors.back().get();
  }
  std::function<DoorEngine*(store::Store&)> Factory() {
    return [this](store::Store& st) { return Of(st); };
  }

  Engines() { cfg.ulid = "01PARENT000000000000000000"; }

  config::Config cfg;
  std::vector<std::unique_ptr<engine::RecordStore>> ports;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  std::vector<std::unique_ptr<DoorEngine>> doors;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The calling thread's CPU time: less noisy than the wall clock on a shared machine.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The parent's store applying the child's records in batches of 200 as the door lands them (mount
// inserted, last values set), with no network: the ceiling the uplink is measured against.
double LocalApplyRate(const test::TempDir& dir, testing::Child& c, int n, double* cpu_us) {
  auto st = testing::OpenStore(dir.str() + "/local-apply");
  const auto t0 = Clock::now();
  const double cpu0 = ThreadCPUSeconds();
  for (uint64_t from = 1; from <= static_cast<uint64_t>(n);) {
    store::ReadResult r = c.st->Read("metrics", from, 200, nullptr);
    std::vector<store::ReplRecord> batch;
    for (store::StoredRecord& s : r.records) {
      store::ReplRecord rr;
      rr.child_offset = s.offset;
      rr.origin_offset = s.origin_offset;
      // As the door lands it: under the mount, with its last value.
      rr.kv_path = "plant/cell/" + s.topic.substr(s.topic.rfind("/line/") + 1);
      rr.kv_node = c.ulid;
      rr.topic = "nerra/v1/_Metric/" + c.ulid + "/" + rr.kv_path;
      rr.payload = std::move(s.payload);
      rr.ts = s.ts;
      rr.attribution.written_by = std::move(s.attribution.written_by);
      batch.push_back(std::move(rr));
    }
    if (!st->ApplyReplicated(c.ulid, "metrics", batch).ok()) abort();
    from = r.next;
  }
  *cpu_us = (ThreadCPUSeconds() - cpu0) * 1e6 / n;
  return n / Seconds(Clock::now() - t0);
}

// The child's backlog pushed to a fresh parent until the parent holds it; answers records/s.
// With `paced` false the child's requests are not held to the door's request rate (the parent's
// limiter admits everything here), which shows what the link itself could carry.
double UplinkRate(net::Runtime& rt, const test::TempDir& dir, Engines& engines,
                  testing::Child& child, int n, const std::string& name, bool paced) {
  testing::Parent parent(rt, dir, name, "01PARENT000000000000000000", testing::FastTimings(), 0,
                         engines.Factory());
  parent.Start();
  parent.Enroll(child.id, child.ulid, "e-cell", "plant/cell");
  auto c = Client::New(rt, parent.url(), parent.pub(), child.id, 0,
                       log::Logger(log::NewDiscardHandler()), TimeSource::Real());
  if (!c.ok()) abort();
  if (!paced) (*c)->SetPaceForTesting({}, {});
  StopSignal stop;
  const auto t0 = Clock::now();
  std::thread up(
      [&] { RunUplink(**c, *child.port, child.engine, nerra::metrics::NullMetrics(), stop, {}); });
  const std::string cursor = uns::UplinkCursor(parent.pub());
  while (child.st->CursorGet(cursor, "metrics").value_or(0) <= static_cast<uint64_t>(n)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = Seconds(Clock::now() - t0);
  stop.Stop();
  up.join();
  if (parent.st->NextOffset("metrics") != static_cast<uint64_t>(n) + 1) {
    printf("backlog: the parent holds %llu records, not %d\n",
           static_cast<unsigned long long>(parent.st->NextOffset("metrics") - 1), n);
  }
  return n / secs;
}

void Backlog(net::Runtime& rt, int n) {
  test::TempDir dir("nerra-repl-bench");
  Engines engines;
  testing::Child child(rt, dir, "child", "01CHILD0000000000000000000", "https://127.0.0.1:1",
                       std::string(64, '0'));
  const auto f0 = Clock::now();
  Fill(child, n);
  printf("backlog: %d metric records written at the child in %.1f s\n", n,
         Seconds(Clock::now() - f0));
  double local_cpu_us = 0;
  const double local = LocalApplyRate(dir, child, n, &local_cpu_us);
  const double rate = UplinkRate(rt, dir, engines, child, n, "parent", true);
  printf(
      "backlog: uplink over TLS %.0f records/s (%.1f s); parent store alone %.0f records/s "
      "(%.1f us CPU a record); ratio %.2f\n",
      rate, n / rate, local, local_cpu_us, rate / local);
  // The door admits 100 replication requests a second from one child (kReplReplicationPolicy)
  // and a request carries at most 200 records: 20,000 records/s is the most one child moves.
  printf("backlog: the door's admission caps one child at %.0f records/s (ratio %.2f)\n",
         kReplReplicationPolicy.rate_per_second * kMaxBatchRecords,
         kReplReplicationPolicy.rate_per_second * kMaxBatchRecords / local);
  const double unpaced = UplinkRate(rt, dir, engines, child, n, "parent-unpaced", false);
  printf("backlog: uplink with the request rate lifted %.0f records/s (%.1f s); ratio %.2f\n",
         unpaced, n / unpaced, unpaced / local);
}

void Latency(net::Runtime& rt, int seconds, bool notify) {
  test::TempDir dir("nerra-repl-bench");
  Engines engines;
  testing::Parent parent(rt, dir, "parent", "01PARENT000000000000000000", testing::FastTimings(), 0,
                         engines.Factory());
  parent.Start();
  testing::Child child(rt, dir, "child", "01CHILD0000000000000000000", parent.url(), parent.pub());
  parent.Enroll(child.id, child.ulid, "e-cell", "plant/cell");
  child.StartUplink(UplinkOptions{});

  // The producer publishes 50 records every 10 ms; each payload carries its steady-clock time.
  std::atomic<bool> done{false};
  std::thread producer([&] {
    auto next = Clock::now();
    int i = 0;
    while (!done) {
      std::vector<store::Record> batch;
      for (int k = 0; k < 50; ++k, ++i) {
        const int64_t ns = Clock::now().time_since_epoch().count();
        batch.push_back(store::Record{.topic = ChildTopic(child.ulid, i),
                                      .payload = std::to_string(ns),
                                      .ts = 1700000000000 + i});
      }
      child.Append("metrics", batch);
      if (notify) child.client->NotifyAppended();
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> lat_ms;
  uint64_t seen = 1;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const auto warm = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    store::ReadResult r = parent.st->Read("metrics", seen, 10000, nullptr);
    const int64_t now = Clock::now().time_since_epoch().count();
    for (const store::StoredRecord& s : r.records) {
      if (Clock::now() > warm) lat_ms.push_back((now - std::stoll(s.payload)) / 1e6);
    }
    seen = r.next;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  done = true;
  producer.join();
  child.StopTasks();
  std::sort(lat_ms.begin(), lat_ms.end());
  if (lat_ms.empty()) {
    printf("latency: nothing arrived\n");
    return;
  }
  printf("latency at 5000 records/s%s: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu records)\n",
         notify ? ", uplink woken by appends" : ", uplink resting 150 ms when idle",
         lat_ms[lat_ms.size() / 2], lat_ms[lat_ms.size() * 99 / 100], lat_ms.back(), lat_ms.size());
}

void FanIn(net::Runtime& rt, int per_child) {
  test::TempDir dir("nerra-repl-bench");
  Engines engines;
  testing::Parent parent(rt, dir, "parent", "01PARENT000000000000000000", testing::FastTimings(), 0,
                         engines.Factory());
  parent.Start();
  std::vector<std::unique_ptr<testing::Child>> children;
  for (int i = 0; i < 10; ++i) {
    char ulid[27];
    snprintf(ulid, sizeof ulid, "01CHILD%019d", i);
    children.push_back(std::make_unique<testing::Child>(rt, dir, "child" + std::to_string(i), ulid,
                                                        parent.url(), parent.pub()));
    parent.Enroll(children.back()->id, ulid, "e" + std::to_string(i), "cell" + std::to_string(i));
    Fill(*children.back(), per_child);
  }
  const auto t0 = Clock::now();
  for (auto& c : children) c->StartUplink(UplinkOptions{});
  const uint64_t want = static_cast<uint64_t>(per_child) * 10 + 1;
  while (parent.st->NextOffset("metrics") < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = Seconds(Clock::now() - t0);
  for (auto& c : children) c->StopTasks();
  printf("fan-in: ten children, %d records each: %.0f records/s at the parent (%.1f s)\n",
         per_child, per_child * 10 / secs, secs);
}

}  // namespace

int main(int argc, char** argv) {
  const int backlog = argc > 1 ? atoi(argv[1]) : 1000000;
  const int latency_s = argc > 2 ? atoi(argv[2]) : 10;
  const int per_child = argc > 3 ? atoi(argv[3]) : 100000;
  net::Runtime rt({.io_threads = 2, .blocking_threads = 32});
  if (backlog > 0) Backlog(rt, backlog);
  if (latency_s > 0) Latency(rt, latency_s, false);
  if (latency_s > 0) Latency(rt, latency_s, true);
  if (per_child > 0) FanIn(rt, per_child);
  return 0;
}
