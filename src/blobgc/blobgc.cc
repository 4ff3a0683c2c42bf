/*
 * Runs the periodic sweep that deletes blobs which no retained record names and which have
 * outlived their grace period. Each cycle reclaims abandoned uploads, collects the live digests,
 * lists the store and then checks each candidate once more before deleting it. One mutex is held
 * for the whole cycle, so a direct call to RunOnce waits for a cycle started by Run.
 */
#include "blobgc/blobgc.h"

#include <set>
#include <utility>

#include "base/time_source.h"
#include "metrics/metrics.h"
#include "uns/payload.h"

namespace nerra::blobgc {
Sweeper::Sweeper(blobstore::Store& blobs, Engine& eng, config::BlobGC cfg, metrics::Metrics& m,
                 std::string node_ulid, const TimeSource& time, Options options)
    : blobs_(blobs),
      eng_(eng),
      cfg_(std::move(cfg)),
      m_(m),
      log_((options.log_handler ? log::Logger(options.log_handler) : log::Default())
               .With({{"node", std::move(node_ulid)}, {"comp", "blobgc"}})),
      time_(time),
      ticker_(options.ticker ? std::move(options.ticker) : TickerFactory(NewTicker)) {}

std::unique_ptr<Sweeper> NewSweeper(blobstore::Store& blobs, Engine& eng, config::BlobGC cfg,
                                    metrics::Metrics& m, std::string node_ulid,
                                    const TimeSource& time, Options options) {
  return std::make_unique<Sweeper>(blobs, eng, std::move(cfg), m, std::move(node_ulid), time,
                                   std::move(options));
}

void Sweeper::Run(const StopSignal& stop) {
  const config::Duration interval = cfg_.EffectiveInterval();
  if (interval <= 0) {
    log_.Info("blob sweeper disabled (interval 0)");
    return;
  }
  std::unique_ptr<Ticker> ticker = ticker_(std::chrono::nanoseconds(interval));
  while (ticker->Wait(stop)) RunOnce(&stop);
}

void Sweeper::RunOnce(const StopSignal* stop) {
  MutexLock l(cycle_mu_);
  const blobstore::ReclaimResult reclaimed = blobs_.ReclaimAbandonedTemp(time_.SystemNow());
  // A failure here is only logged: the sweep below does not depend on the reclaim.
  if (!reclaimed.status.ok()) {
    log_.Error("reclaiming abandoned uploads failed", {{"err", reclaimed.status.error()}});
  } else if (reclaimed.removed > 0) {
    log_.Info(
        "abandoned uploads reclaimed: unfinished blobs left by a process that died mid-transfer",
        {{"files", reclaimed.removed}});
  }

  // The cycle must end if this scan fails: going on with an empty live set would make every blob
  // past its grace period a candidate.
  auto records = eng_.ScanContractAll("_Resource");
  if (!records.ok()) {
    log_.Error("resource scan failed — sweep skipped this cycle", {{"err", records.error()}});
    return;
  }
  const std::set<std::string> live = uns::LiveBlobDigests(*records);
  auto listed = blobs_.List();
  if (!listed.ok()) {
    log_.Error("blob list failed — sweep skipped this cycle", {{"err", listed.error()}});
    return;
  }

  const std::chrono::nanoseconds grace(cfg_.EffectiveGrace());
  // Read once, so the whole cycle judges ages against the same instant. A blob renewed after this
  // point has a negative age and is not due under a positive grace period.
  const blobstore::TimePoint now = time_.SystemNow();
  // The limit itself counts as due: with a grace of one hour, a blob modified at 10:00 can go in a
  // cycle that reads 11:00, but not in one that reads 10:59.
  auto due = [&](blobstore::TimePoint modified) { return now - modified >= grace; };
  for (const blobstore::Info& blob : *listed) {
    if (live.count(blob.sha256) > 0 || !due(blob.modified)) continue;
    // Checked before the blob is touched, so a stop leaves the remaining candidates to a later
    // cycle, which works out the live set afresh.
    if (stop != nullptr && stop->stopped()) return;
    // An upload or claim since the listing renewed it: it keeps its grace period.
    auto fresh = blobs_.Stat(blob.sha256);
    // Already gone. Delete also answers OK for a missing blob, so without this check it would be
    // counted and logged as swept.
    if (!fresh.ok() && Is(fresh.error(), blobstore::ErrNoSuchBlob)) continue;
    if (fresh.ok() && !due(fresh->modified)) continue;
    Status deleted = blobs_.Delete(blob.sha256);
    if (!deleted.ok()) {
      log_.Error("blob delete failed", {{"sha256", blob.sha256}, {"err", deleted.error()}});
      // The blob stays listed, so a later cycle tries it again if it is still unreferenced and
      // due.
      continue;
    }
    m_.BlobSwept();
    log_.Info("blob swept: unreferenced past its grace period",
              {{"sha256", blob.sha256}, {"grace", log::Duration{grace.count()}}});
  }
}

}  // namespace nerra::blobgc
