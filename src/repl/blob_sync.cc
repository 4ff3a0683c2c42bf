// The uplink's blob pass: every local blob the parent lacks is pushed once; what the parent holds
// or refused is remembered for the life of the uplink task.
#include "base/text.h"
#include "base/time_source.h"
#include "repl/client.h"

namespace nerra::repl {

int SyncBlobs(Client& c, const BlobStore* blobs, metrics::Metrics& m, BlobPass& pass,
              const StopSignal& stop) {
  if (blobs == nullptr) return 0;
  const SteadyTime now = c.time().MonotonicNow();
  if (now < pass.not_before) return 0;
  const log::Logger& lg = c.logger();
  pass.last_listing = now;
  pass.broken_off = false;
  Result<std::vector<BlobInfo>> list = blobs->List();
  if (!list.ok()) {
    lg.Warn("cannot enumerate blobs", {{"err", list.error()}});
    pass.broken_off = true;
    return 0;
  }
  int pushed = 0;
  for (const BlobInfo& b : *list) {
    if (stop.stopped()) break;
    if (pass.rejected.contains(b.sha256)) continue;
    if (auto it = pass.synced.find(b.sha256);
        it != pass.synced.end() && it->second >= b.modified_unix_nanos) {
      continue;
    }
    Result<bool> has = c.BlobHas(b.sha256, &stop);
    if (!has.ok()) {
      const BlobHeadError* he = As<BlobHeadError>(has.error());
      if (he != nullptr && (he->status == 401 || he->status == 403)) {
        pass.not_before = c.time().MonotonicNow() + pass.backoff.Next();
      }
      lg.Debug("blob head failed", {{"sha", ShortDigest(b.sha256)}, {"err", has.error()}});
      pass.broken_off = true;
      return pushed;
    }
    pass.backoff.Reset();
    if (*has) {
      pass.synced[b.sha256] = b.modified_unix_nanos;
      continue;
    }
    Result<std::unique_ptr<BlobReader>> r = blobs->Get(b.sha256);
    if (!r.ok()) continue;
    BlobReader* reader = r->get();
    nerra::Status put = c.BlobPut(
        b.sha256, [reader](char* buf, size_t n) { return reader->Read(buf, n); }, reader->size(),
        &stop);
    r->reset();
    if (put.ok()) {
      pass.synced[b.sha256] = b.modified_unix_nanos;
      m.BlobTransfer("push", "ok");
      ++pushed;
      continue;
    }
    m.BlobTransfer("push", "error");
    const BlobPutError* pe = As<BlobPutError>(put.error());
    // A refusal of the key (401, 403) or of the rate (429) is not a refusal of the blob: the pass
    // ends and the blob is offered again later.
    const bool transient =
        pe != nullptr && (pe->status == 401 || pe->status == 403 || pe->status == 429);
    if (pe != nullptr && (pe->status == 401 || pe->status == 403)) {
      pass.not_before = c.time().MonotonicNow() + pass.backoff.Next();
    }
    if (pe != nullptr && !transient && pe->status >= 400 && pe->status <= 499) {
      lg.Warn("blob rejected by parent, skipping",
              {{"sha", ShortDigest(b.sha256)}, {"err", put.error()}});
      pass.rejected.insert(b.sha256);
      continue;
    }
    // Retried at every pass while the parent is down or asks this node to wait.
    c.window().Log(lg, log::Level::kWarn, "blob push failed",
                   {{"sha", ShortDigest(b.sha256)}, {"err", put.error()}},
                   "blob push failed " + std::to_string(pe != nullptr ? pe->status : 0));
    pass.broken_off = true;
    return pushed;
  }
  return pushed;
}

}  // namespace nerra::repl
