// The retention pruner: the node's background task that keeps the record store's streams within
// their configured age and size while losing nothing a consumer still needs.
//
// Every cycle it
//   1. finishes an entity-state refresh that an earlier prune left pending,
//   2. prunes each stream of the retention list (metrics, entities, commands, audit, alarms,
//      annotations, logs) by its effective policy, never past a cursor still in use; a cursor
//      idle for longer than the stream's `ignore_cursors_after` is passed, and a `_StreamGap`
//      marker in the same batch tells its consumer what it missed (on `entities`, the retained
//      state of the passed range is then re-published, so the consumer can rebuild it),
//   3. compacts the `definitions` stream, which is never pruned,
//   4. evicts node-private state (`_EditOperation`) that other nodes authored.
// A failure is logged and ends only its step; the next cycle tries again from fresh figures.
//
// The pruner reaches the engine and the store through the narrow ports below. Node start-up
// builds it after the engine and runs `Run` on its own task with the node's stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "config/config.h"
#include "log/log.h"
#include "store/types.h"
#include "uns/topic.h"

namespace nerra::metrics {
class Metrics;
}

namespace nerra::retention {

// What the pruner needs of the ingest engine. Implementations are thread-safe.
class Engine {
 public:
  virtual ~Engine() = default;
  // Appends `payload` again at `topic` on its stream, written by "nerra-retention", only while
  // the topic's last value exists and was set by the record at `snapshot_offset` (the store's
  // guarded append). Answers whether it appended; a value removed or replaced since the
  // snapshot is no error, only not appended.
  virtual Result<bool> IngestRefresh(std::string_view topic, std::string_view payload,
                                     uint64_t snapshot_offset) = 0;
  // The contract's class as the engine sees it with its contracts bundle.
  virtual uns::Class ClassOf(std::string_view contract) const = 0;
};

// What the pruner needs of the record store: exactly the operations of store::Store it calls,
// with their meaning there. The node serves it over the store itself (node::RetentionStoreOf).
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  virtual uint64_t NextOffset(std::string_view stream) const = 0;
  virtual uint64_t LWM(std::string_view stream) const = 0;
  virtual uint64_t StreamBytes(std::string_view stream) const = 0;
  virtual store::ProtectedCursorsResult ProtectedCursors(
      std::string_view stream, SystemTime now, std::chrono::nanoseconds stale_after) const = 0;
  virtual void CursorMarkSeen(std::string_view name, std::string_view stream, SystemTime seen) = 0;
  virtual Result<store::PolicyTarget> PolicyPruneTarget(std::string_view stream, uint64_t from,
                                                        uint64_t to, SystemTime now,
                                                        std::chrono::nanoseconds max_age,
                                                        uint64_t max_bytes, uint64_t stream_bytes,
                                                        uint64_t floor,
                                                        uint64_t scan_cap) const = 0;
  virtual Result<uint64_t> Prune(std::string_view stream, uint64_t up_to,
                                 const std::vector<std::string>& ignored_cursors,
                                 const store::PruneOutcomeFn& outcome) = 0;
  virtual std::optional<store::RefreshRange> RefreshPending(std::string_view stream) const = 0;
  virtual Status ClearRefreshPending(std::string_view stream) = 0;
  virtual Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const = 0;
  virtual Result<store::CompactStats> Compact(std::string_view stream) = 0;
  virtual Result<store::EvictStats> EvictRecords(std::string_view stream, uint64_t from,
                                                 uint64_t max_scan,
                                                 const store::TopicPredicate& pick) = 0;
  virtual Result<uint64_t> EvictKV(const store::TopicPredicate& pick) = 0;
};

struct Options {
  // Where the pruner logs (the default logger's handler when empty). The pruner adds `node`
  // and `comp` = "retention" to every record.
  std::shared_ptr<log::Handler> log_handler;
  // Makes the ticker of Run (NewTicker when empty).
  TickerFactory ticker;
};

class Pruner {
 public:
  // The wall clock is read from `time`. `eng`, `m` and `time` must outlive the pruner. Starts
  // nothing.
  Pruner(std::unique_ptr<RecordStore> st, Engine& eng, config::Retention cfg, metrics::Metrics& m,
         std::string node_ulid, const TimeSource& time, Options options = {});
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  // The pruner's task: with `retention.interval` 0 it logs that it is disabled and returns at
  // once. Otherwise it finishes a pending entity refresh, then runs one cycle per tick of the
  // interval (5 minutes when the key is absent), the first one interval after start, until
  // `stop` closes. The stop also ends a cycle in progress between its steps (a prune, once
  // begun, is one batch and completes); what is left is done by the next cycle after restart.
  void Run(const StopSignal& stop);

  // One cycle, on the caller's thread (Run calls it on each tick; tools and tests call it
  // directly). `stop` (may be null) ends it early between steps. Cycles never overlap.
  void RunOnce(const StopSignal* stop = nullptr) EXCLUDES(cycle_mu_);

 private:
  struct Overridden {
    std::string name;
    uint64_t pos = 0;
    std::chrono::nanoseconds stale_for{0};
  };

  // The stream's cursors at `now`: the lowest position a protected one holds (and its name),
  // and the stale ones, which a prune may pass.
  struct CursorFloor {
    uint64_t floor = 0;
    std::string clamping_cursor;
    std::vector<Overridden> stale;
  };

  void PruneStream(std::string_view stream, const StopSignal* stop) REQUIRES(cycle_mu_);
  CursorFloor CursorsOf(std::string_view stream, SystemTime now,
                        std::chrono::nanoseconds ignore_after, uint64_t next);
  // The offset the policy prunes the stream below, said as it is clamped or capped; nullopt when
  // the scan failed (logged).
  struct StreamSpan {
    uint64_t lwm = 0;
    uint64_t next = 0;
    uint64_t bytes = 0;
  };
  std::optional<uint64_t> PolicyTarget(std::string_view stream,
                                       const config::StreamRetention& policy, SystemTime now,
                                       StreamSpan span, const CursorFloor& cursors);
  // Counts and logs a prune of `removed` records that passed the `overridden` cursors.
  void ReportPruned(std::string_view stream, uint64_t removed, uint64_t shed, uint64_t new_lwm,
                    const std::vector<Overridden>& overridden,
                    std::chrono::nanoseconds ignore_after);
  void CompactDefinitions() REQUIRES(cycle_mu_);
  void EvictForeignPrivateState() REQUIRES(cycle_mu_);
  bool StrandedHere(std::string_view topic) const;
  void CompletePendingRefresh(const StopSignal* stop) REQUIRES(cycle_mu_);
  // Re-publishes the entity state set by offsets [from, to); false when a publish failed or the
  // stop cut it short (the range then stays pending).
  bool RefreshEntities(uint64_t from, uint64_t to, const StopSignal* stop) REQUIRES(cycle_mu_);
  store::Record GapMarker(std::string_view stream, const store::PruneSpan& span,
                          const std::vector<Overridden>& overridden, SystemTime now) const;

  const std::unique_ptr<RecordStore> st_;
  Engine& eng_;
  const config::Retention cfg_;
  metrics::Metrics& m_;
  const std::string ulid_;
  const log::Logger log_;
  const TimeSource& time_;
  const TickerFactory ticker_;

  // Held for a whole cycle, so that cycles never overlap.
  Mutex cycle_mu_;
  // Per node-private stream, the offset at which the next eviction sweep starts (0: the
  // low-water mark). In memory only: a restart sweeps from the low-water mark again.
  std::map<std::string, uint64_t, std::less<>> evict_from_ GUARDED_BY(cycle_mu_);
};

}  // namespace nerra::retention
