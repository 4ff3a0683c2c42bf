// The node's metrics: every `nerra_` counter and gauge, the two clock gauges and the gauges
// computed from the record store at scrape time, in one private registry (no process metrics).
//
// One `Metrics` per node, created by `New` at start and handed by pointer to every component that
// counts something. A component built without metrics holds a null pointer and calls the free
// update functions below, which do nothing on null:
//
//   metrics::IngestRecord(metrics_, "metrics");   // metrics_ is a Metrics*, possibly null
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
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "metrics/store_view.h"
#include "prom/registry.h"

namespace nerra::clock {
class Clock;
}

namespace nerra::metrics {

class StoreCollector;

// The exposition handler: from the request's Accept header to the answer.
using HandlerFunc = std::function<prom::Exposition(std::string_view accept)>;

struct Options {
  // The most records one retention-policy scan reads per stream and scrape.
  uint64_t scan_cap = store::kDefaultPolicyScanCap;
  // The local wall clock in Unix nanoseconds for store-derived ages (the system clock when empty).
  std::function<int64_t()> now_unix_nanos;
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

  // ---- Updates (see the free functions for callers that may hold no instance) ----------------
  // Times are Unix nanoseconds.

  void IngestRecord(std::string_view stream);
  void RejectPublish(std::string_view reason);
  void UplinkPushed(std::string_view stream, int64_t unix_nanos);
  void UplinkPushFailed(std::string_view stream);
  void UplinkRefused(std::string_view stream);
  void DownlinkFetched(int64_t unix_nanos);
  void DownlinkFetchFailed();
  void DownlinkCursorBeyondHead();
  void DownlinkHeadAbsent();
  void SetReseedCount(int64_t count);
  void AuthReject(std::string_view door, std::string_view reason);
  void ACLDeny(std::string_view action);
  void SessionKick();
  void PublishDropped();
  void SetHumanSessions(int64_t count);
  void SetJWKSKeys(int64_t count);
  void JWKSRefreshFailed();
  // Counts the command and, for a successful result "ok", the security change it makes.
  void NodeCmd(std::string_view contract, std::string_view verb, std::string_view result);
  // Replaces the one series of nerra_node_prefix_info in one step: concurrent calls leave one
  // series, and a scrape sees the old one or the new one.
  void SetNodePrefix(std::string_view prefix);
  void CommandUndelivered();
  void CommandUnroutable();
  void CommandRedelivered();
  // Replaces the one series of nerra_contracts_bundle_info (in one step, as SetNodePrefix) and
  // sets the contract count.
  void SetBundleInfo(std::string_view version, std::string_view digest, std::string_view source,
                     int64_t count);
  void RetentionPruned(std::string_view stream, uint64_t records, uint64_t bytes);
  void RetentionPruneRun(std::string_view stream);
  void RetentionGapRecorded(std::string_view stream);
  void StateRefreshApplied();
  void StateRefreshSkipped();
  void StateRefreshFailed();
  void GapServed(std::string_view stream, std::string_view surface);
  void GapReceived(std::string_view stream);
  void GapApplied(std::string_view child, std::string_view stream);
  void DrainStarted();
  void DrainPending(std::string_view child, int64_t count);
  void DrainCompleted(std::string_view child, std::string_view outcome);
  void DefinitionApplied();
  void DefinitionRejected();
  void AuditWriteFailure();
  void BlobTransfer(std::string_view direction, std::string_view result);
  void BlobRejected(std::string_view reason);
  void RecordRejected(std::string_view reason);
  void HTTPRequestLimited(std::string_view door, std::string_view route_class);
  void ResourceRead(std::string_view result);
  void BlobSwept();
  void MetricUnbound();

 private:
  // Pre-created series of one labelled metric, by label value; written only in New.
  template <typename S>
  class Table {
   public:
    void Put(std::string key, S* s) { entries_.emplace_back(std::move(key), s); }
    S* Get(std::string_view key) const {
      for (const auto& [k, s] : entries_) {
        if (k == key) return s;
      }
      return nullptr;
    }

   private:
    std::vector<std::pair<std::string, S*>> entries_;
  };

  struct Collectors;

  Metrics(std::shared_ptr<const StoreView> store, config::Retention retention,
          const clock::Clock* clock, Options options);

  prom::Registry registry_;
  std::unique_ptr<Collectors> c_;
  std::unique_ptr<StoreCollector> store_collector_;

  Table<prom::CounterSeries> ingest_;
  Table<prom::CounterSeries> rejected_;
  Table<prom::GaugeSeries> uplink_success_;
  Table<prom::CounterSeries> uplink_failures_;
  Table<prom::CounterSeries> uplink_refused_;
  Table<prom::CounterSeries> acl_;
  Table<prom::CounterSeries> security_;
  Table<prom::CounterSeries> pruned_records_;
  Table<prom::CounterSeries> pruned_bytes_;
  Table<prom::CounterSeries> prune_runs_;
  Table<prom::CounterSeries> gap_records_;
  std::vector<std::pair<std::string, Table<prom::CounterSeries>>>
      gap_served_;  // stream, then surface
  Table<prom::CounterSeries> gap_received_;
  Table<prom::CounterSeries> drains_completed_;
  Table<prom::CounterSeries> blob_transfers_;  // "direction|result"
  Table<prom::CounterSeries> blob_rejects_;
  Table<prom::CounterSeries> record_rejects_;
  Table<prom::CounterSeries> resource_reads_;
};

// ---- Updates through a pointer that may be null (each does nothing on null) -------------------

inline void IngestRecord(Metrics* m, std::string_view stream) {
  if (m) m->IngestRecord(stream);
}
inline void RejectPublish(Metrics* m, std::string_view reason) {
  if (m) m->RejectPublish(reason);
}
inline void UplinkPushed(Metrics* m, std::string_view stream, int64_t unix_nanos) {
  if (m) m->UplinkPushed(stream, unix_nanos);
}
inline void UplinkPushFailed(Metrics* m, std::string_view stream) {
  if (m) m->UplinkPushFailed(stream);
}
inline void UplinkRefused(Metrics* m, std::string_view stream) {
  if (m) m->UplinkRefused(stream);
}
inline void DownlinkFetched(Metrics* m, int64_t unix_nanos) {
  if (m) m->DownlinkFetched(unix_nanos);
}
inline void DownlinkFetchFailed(Metrics* m) {
  if (m) m->DownlinkFetchFailed();
}
inline void DownlinkCursorBeyondHead(Metrics* m) {
  if (m) m->DownlinkCursorBeyondHead();
}
inline void DownlinkHeadAbsent(Metrics* m) {
  if (m) m->DownlinkHeadAbsent();
}
inline void SetReseedCount(Metrics* m, int64_t count) {
  if (m) m->SetReseedCount(count);
}
inline void AuthReject(Metrics* m, std::string_view door, std::string_view reason) {
  if (m) m->AuthReject(door, reason);
}
inline void ACLDeny(Metrics* m, std::string_view action) {
  if (m) m->ACLDeny(action);
}
inline void SessionKick(Metrics* m) {
  if (m) m->SessionKick();
}
inline void PublishDropped(Metrics* m) {
  if (m) m->PublishDropped();
}
inline void SetHumanSessions(Metrics* m, int64_t count) {
  if (m) m->SetHumanSessions(count);
}
inline void SetJWKSKeys(Metrics* m, int64_t count) {
  if (m) m->SetJWKSKeys(count);
}
inline void JWKSRefreshFailed(Metrics* m) {
  if (m) m->JWKSRefreshFailed();
}
inline void NodeCmd(Metrics* m, std::string_view contract, std::string_view verb,
                    std::string_view result) {
  if (m) m->NodeCmd(contract, verb, result);
}
inline void SetNodePrefix(Metrics* m, std::string_view prefix) {
  if (m) m->SetNodePrefix(prefix);
}
inline void CommandUndelivered(Metrics* m) {
  if (m) m->CommandUndelivered();
}
inline void CommandUnroutable(Metrics* m) {
  if (m) m->CommandUnroutable();
}
inline void CommandRedelivered(Metrics* m) {
  if (m) m->CommandRedelivered();
}
inline void SetBundleInfo(Metrics* m, std::string_view version, std::string_view digest,
                          std::string_view source, int64_t count) {
  if (m) m->SetBundleInfo(version, digest, source, count);
}
inline void RetentionPruned(Metrics* m, std::string_view stream, uint64_t records, uint64_t bytes) {
  if (m) m->RetentionPruned(stream, records, bytes);
}
inline void RetentionPruneRun(Metrics* m, std::string_view stream) {
  if (m) m->RetentionPruneRun(stream);
}
inline void RetentionGapRecorded(Metrics* m, std::string_view stream) {
  if (m) m->RetentionGapRecorded(stream);
}
inline void StateRefreshApplied(Metrics* m) {
  if (m) m->StateRefreshApplied();
}
inline void StateRefreshSkipped(Metrics* m) {
  if (m) m->StateRefreshSkipped();
}
inline void StateRefreshFailed(Metrics* m) {
  if (m) m->StateRefreshFailed();
}
inline void GapServed(Metrics* m, std::string_view stream, std::string_view surface) {
  if (m) m->GapServed(stream, surface);
}
inline void GapReceived(Metrics* m, std::string_view stream) {
  if (m) m->GapReceived(stream);
}
inline void GapApplied(Metrics* m, std::string_view child, std::string_view stream) {
  if (m) m->GapApplied(child, stream);
}
inline void DrainStarted(Metrics* m) {
  if (m) m->DrainStarted();
}
inline void DrainPending(Metrics* m, std::string_view child, int64_t count) {
  if (m) m->DrainPending(child, count);
}
inline void DrainCompleted(Metrics* m, std::string_view child, std::string_view outcome) {
  if (m) m->DrainCompleted(child, outcome);
}
inline void DefinitionApplied(Metrics* m) {
  if (m) m->DefinitionApplied();
}
inline void DefinitionRejected(Metrics* m) {
  if (m) m->DefinitionRejected();
}
inline void AuditWriteFailure(Metrics* m) {
  if (m) m->AuditWriteFailure();
}
inline void BlobTransfer(Metrics* m, std::string_view direction, std::string_view result) {
  if (m) m->BlobTransfer(direction, result);
}
inline void BlobRejected(Metrics* m, std::string_view reason) {
  if (m) m->BlobRejected(reason);
}
inline void RecordRejected(Metrics* m, std::string_view reason) {
  if (m) m->RecordRejected(reason);
}
inline void HTTPRequestLimited(Metrics* m, std::string_view door, std::string_view route_class) {
  if (m) m->HTTPRequestLimited(door, route_class);
}
inline void ResourceRead(Metrics* m, std::string_view result) {
  if (m) m->ResourceRead(result);
}
inline void BlobSwept(Metrics* m) {
  if (m) m->BlobSwept();
}
inline void MetricUnbound(Metrics* m) {
  if (m) m->MetricUnbound();
}

}  // namespace nerra::metrics
