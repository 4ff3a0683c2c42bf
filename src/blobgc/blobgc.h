// The blob sweeper: the node's background task that removes the blobs nobody needs any more.
//
// A blob is never deleted when the last record naming it goes away. Instead, every cycle the
// sweeper
//   1. removes upload files that a process left behind when it died mid-transfer (an hour old),
//   2. takes the live set: the `sha256` of every retained `_Resource` record of any node whose
//      payload passes the `_Resource` rule,
//   3. deletes every listed blob outside the live set that nobody wrote or claimed (Touch) for the
//      grace period (`blob_gc.grace`, 1 hour when absent).
// A failed resource scan or listing skips the deletions of that cycle; a failed delete skips only
// that blob. The grace period is what keeps a blob that is just being uploaded or claimed by a new
// `_Resource` from being swept; each candidate's modification time is read again right before
// its deletion, so a renewal made after the listing keeps it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/time_source.h"
#include "blobstore/blobstore.h"
#include "config/config.h"
#include "log/log.h"
#include "uns/ports.h"

namespace nerra::metrics {
class Metrics;
}

namespace nerra::blobgc {

// What the sweeper needs of the ingest engine. Implementations are thread-safe.
class Engine {
 public:
  virtual ~Engine() = default;
  // Every retained last value, of every node, whose topic parses and whose contract is
  // `contract`; removed values are not in the list. A failed scan is an error, never an empty
  // list.
  virtual Result<std::vector<uns::KVRecord>> ScanContractAll(std::string_view contract) = 0;
};

struct Options {
  // Where the sweeper logs (the default logger's handler when empty). The sweeper adds `node`
  // and `comp` = "blobgc" to every record.
  std::shared_ptr<log::Handler> log_handler;
  // Makes the ticker of Run (NewTicker when empty).
  TickerFactory ticker;
};

class Sweeper {
 public:
  // The wall clock is read from `time`. `blobs`, `eng`, `m` and `time` must outlive the
  // sweeper. Starts nothing.
  Sweeper(blobstore::Store& blobs, Engine& eng, config::BlobGC cfg, metrics::Metrics& m,
          std::string node_ulid, const TimeSource& time, Options options = {});
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // The sweeper's task: with `blob_gc.interval` 0 it logs that it is disabled and returns at
  // once. Otherwise it runs one cycle per tick of the interval (15 minutes when the key is
  // absent), the first one interval after start, until `stop` closes; the stop also ends a cycle
  // between two deletions.
  void Run(const StopSignal& stop);

  // One cycle on the caller's thread (Run calls it on each tick). `stop` (may be null) ends it
  // early between deletions. Cycles never overlap.
  void RunOnce(const StopSignal* stop = nullptr) EXCLUDES(cycle_mu_);

 private:
  blobstore::Store& blobs_;
  Engine& eng_;
  const config::BlobGC cfg_;
  metrics::Metrics& m_;
  const log::Logger log_;
  const TimeSource& time_;
  const TickerFactory ticker_;
  Mutex cycle_mu_;  // held for a whole cycle
};

std::unique_ptr<Sweeper> NewSweeper(blobstore::Store& blobs, Engine& eng, config::BlobGC cfg,
                                    metrics::Metrics& m, std::string node_ulid,
                                    const TimeSource& time, Options options = {});

}  // namespace nerra::blobgc
