// The node's metrics: every `nerra_` counter and gauge, the two clock gauges and the gauges
// computed from the record store at scrape time, in one private registry (no process metrics).
//
// Every metric is declared once, in metrics.def, which generates its member, its registration and
// (for a metric that one call moves) its update method below. One `Metrics` per node, created by
// `New` at start and handed by reference to every component that counts something:
//
//   metrics_.IngestRecord("metrics");   // metrics_ is a Metrics&
//
// A component built without the node's metrics counts into `NullMetrics()`, which nothing
// scrapes; no caller checks for an absent instance.
//
// Label values known at start have their series created at 0 in `New` and held by pointer, so the
// hot updates (IngestRecord, RejectPublish, the uplink and retention counters) are one table scan
// over a handful of names and one relaxed atomic add. Other label values create their series on
// first use. Thread-safe: updates run from any thread, concurrently with scrapes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time_source.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/store_view.h"
#include "prom/registry.h"

namespace nerra::clock {
class Clock;
}

// The parameters and arguments of a generated update: one label value per label.
#define NERRA_METRICS_COUNT(...) NERRA_METRICS_COUNT_(__VA_ARGS__, 3, 2, 1)
#define NERRA_METRICS_COUNT_(a, b, c, n, ...) n
#define NERRA_METRICS_CAT(a, b) NERRA_METRICS_CAT_(a, b)
#define NERRA_METRICS_CAT_(a, b) a##b
#define NERRA_METRICS_PARAMS(...) \
  NERRA_METRICS_CAT(NERRA_METRICS_PARAMS_, NERRA_METRICS_COUNT(__VA_ARGS__))
#define NERRA_METRICS_PARAMS_1 std::string_view v0
#define NERRA_METRICS_PARAMS_2 std::string_view v0, std::string_view v1
#define NERRA_METRICS_PARAMS_3 std::string_view v0, std::string_view v1, std::string_view v2

namespace nerra::metrics {

class StoreCollector;

// The exposition handler: from the request's Accept header to the answer.
using HandlerFunc = std::function<prom::Exposition(std::string_view accept)>;

struct Options {
  // The most records one retention-policy scan reads per stream and scrape.
  uint64_t scan_cap = store::kDefaultPolicyScanCap;
  // Where the local wall clock of store-derived ages is read: set whenever a store is given;
  // must outlive the metrics.
  const TimeSource* time = nullptr;
  // Receives the start-up warning about unreadable registry entries (the default logger when
  // absent).
  std::shared_ptr<log::Handler> log_handler;
  // The HTTP connections that hold state (nerra_http_connections; 0 when empty).
  std::function<int64_t()> http_connections;
};

class Metrics {
 public:
  // Builds every metric and registers them. `store` (may be null: no store-derived gauges, no
  // draining count) and `clock` (may be null: offset 0, sync age +Inf) must outlive the result.
  static std::unique_ptr<Metrics> New(std::shared_ptr<const StoreView> store,
                                      config::Retention retention, const clock::Clock* clock,
                                      Options options = {});
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The exposition of the whole registry, for "GET /metrics". No limit on concurrent calls and
  // no time-out; runs on the caller's thread and reads the store, so call it from a blocking
  // pool. The handler refers to this instance, which must outlive it.
  HandlerFunc Handler() const;
  const prom::Registry& registry() const { return registry_; }

  // ---- Updates. Times are Unix nanoseconds. ------------------------------------------------

  // One for each NERRA_COUNTER, NERRA_GAUGE and NERRA_COUNTER_BY entry of metrics.def.
#define NERRA_COUNTER(update, name, help) void update();
#define NERRA_GAUGE(update, name, help) void update(int64_t value);
#define NERRA_COUNTER_BY(update, name, labels, values, help) \
  void update(NERRA_METRICS_PARAMS labels);
#define NERRA_BY_HAND(type, name, labels, values, help)
#define NERRA_GAUGE_FUNC(name, help)
#include "metrics/metrics.def"

  // Written by hand: updates that convert their argument or move more than one metric.
  void UplinkPushed(std::string_view stream, int64_t unix_nanos);
  void DownlinkFetched(int64_t unix_nanos);
  // Counts the command and, for a successful result "ok", the security change it makes.
  void NodeCmd(std::string_view contract, std::string_view verb, std::string_view result);
  // Replaces the one series of nerra_node_prefix_info in one step: concurrent calls leave one
  // series, and a scrape sees the old one or the new one.
  void SetNodePrefix(std::string_view prefix);
  // Replaces the one series of nerra_contracts_bundle_info (in one step, as SetNodePrefix) and
  // sets the contract count.
  void SetBundleInfo(std::string_view version, std::string_view digest, std::string_view source,
                     int64_t count);
  void RetentionPruned(std::string_view stream, uint64_t records, uint64_t bytes);
  // A child-offset jump: by child and stream, and in the unlabelled integrity counter.
  void GapApplied(std::string_view child, std::string_view stream);
  void DrainStarted();
  void DrainPending(std::string_view child, int64_t count);
  // Ends a drain: one fewer active, the child's pending series gone, the outcome counted.
  void DrainCompleted(std::string_view child, std::string_view outcome);

 private:
  struct Members;  // the metrics of metrics.def

  Metrics(std::shared_ptr<const StoreView> store, config::Retention retention,
          const clock::Clock* clock, Options options);

  prom::Registry registry_;
  std::unique_ptr<Members> m_;
  std::unique_ptr<StoreCollector> store_collector_;
};

// The instance a component built without the node's metrics counts into: complete and
// thread-safe, shared by every such component of the process, never scraped and never destroyed.
Metrics& NullMetrics();

}  // namespace nerra::metrics
