// The move-drain: a draining child is revoked once no command under its mount is still waiting
// for it and live. Every failure keeps the child draining.
#include "repl/door_checks.h"
#include "repl/server.h"
#include "uns/payload.h"
#include "uns/topic.h"

namespace nerra::repl {

// The first pass runs before any wait. Each tick also flushes folded denials, so the refusals of a
// caller that has stopped trying still get written without another Admit call.
void Server::RunDrainTicker(const StopSignal& stop) {
  while (true) {
    EvaluateAllDrains();
    for (Denial& d : folder_.Flush(SteadyNow())) d_.engine->RecordDenial(d);
    if (stop.WaitFor(t_.drain_every)) return;
  }
}

void Server::EvaluateAllDrains() {
  for (const EntryPtr& e : d_.registry->List()) {
    if (e != nullptr && e->IsDraining()) EvaluateDrain(e->ulid);
  }
}

// Scans from the child's acknowledged cursor to the head and counts matching commands. A failure
// to resolve, read the cursor or scan returns a live count of at least 1, which makes
// EvaluateDrain stop before Revoke.
Server::Scan Server::DrainPendingCommands(const uns::Entry& entry) {
  Scan scan;
  std::optional<std::string> mount = d_.elements->PathOf(entry.element);
  if (!mount.has_value() || mount->empty()) {
    log_.Error(
        "move-drain: the draining child's element does not resolve \xE2\x80\x94 treating as still "
        "pending",
        {{"child", entry.ulid}, {"element", entry.element}});
    return {1, 1, false};
  }
  Result<uint64_t> at = d_.store->CursorGet("downlink:" + entry.ulid, uns::kStreamCommands);
  if (!at.ok()) {
    log_.Error(
        "move-drain: the child's command cursor is unreadable \xE2\x80\x94 treating as still "
        "pending",
        {{"child", entry.ulid}, {"err", at.error()}});
    return {1, 1, false};
  }
  uint64_t pos = *at;
  // Records below the low-water mark can't be read, so the scan resumes there and remembers the
  // loss: with the cursor at 40 and the mark at 100, it starts at 100 with gapped set.
  if (d_.store->Gap(uns::kStreamCommands, pos).has_value()) {
    scan.gapped = true;
    pos = std::max(pos, d_.store->LWM(uns::kStreamCommands));
  }
  // The head is taken once, so commands appended during the scan don't prolong it.
  const uint64_t head = d_.store->NextOffset(uns::kStreamCommands);
  const int64_t now_ms = d_.engine->AuthoritativeNowMillis();
  // Commands addressed to other children mounted deeper inside this mount must not hold up this
  // child's drain.
  const std::vector<std::string> inner =
      InnerMounts(*d_.registry, *d_.elements, entry.ulid, *mount);
  while (pos < head) {
    store::ReadResult read = d_.store->Read(uns::kStreamCommands, pos, 500,
                                            [this, &mount, &inner](std::string_view topic) {
                                              return IsCommandUnder(topic, *mount, inner);
                                            });
    if (!read.status.ok()) {
      log_.Error(
          "move-drain completion scan failed \xE2\x80\x94 treating as still pending (never falsely "
          "completes a drain)",
          {{"child", entry.ulid}, {"err", read.status.error()}});
      return {scan.seen + 1, scan.live + 1, true};
    }
    for (const store::StoredRecord& r : read.records) {
      ++scan.seen;
      // An expired command counts as seen but not live: with 3 seen and 1 live the child keeps
      // draining, and once that last one expires the drain can finish.
      if (uns::CommandStillLive(r.payload, now_ms)) ++scan.live;
    }
    // A read that doesn't advance would repeat the same range forever.
    if (read.next <= pos) break;
    pos = read.next;
  }
  return scan;
}

// Runs from the ticker and from HandleDownlink after the cursor move, possibly at the same time,
// so it fetches the entry afresh by ULID.
void Server::EvaluateDrain(std::string_view child_ulid) {
  EntryPtr e = d_.registry->Get(child_ulid);
  if (e == nullptr || !e->IsDraining()) return;
  const Scan scan = DrainPendingCommands(*e);
  d_.metrics->DrainPending(e->ulid, scan.live);
  if (scan.live > 0) return;
  // A gap outranks the counts: gapped with 2 seen is still "gapped". Without a gap, 2 seen and
  // none live is "expired", and none seen is "delivered".
  const std::string_view outcome = scan.gapped ? "gapped" : scan.seen > 0 ? "expired" : "delivered";
  Result<RevokeOutcome> r = d_.registry->Revoke(e->ulid);
  if (!r.ok()) {
    log_.Error("move-drain auto-revoke failed", {{"child", e->ulid}, {"err", r.error()}});
    return;
  }
  // Returning here keeps a drain that two evaluations finish together from being counted twice.
  if (*r == RevokeOutcome::kNotEnrolled) return;  // revoked meanwhile by someone else
  d_.metrics->DrainCompleted(e->ulid, outcome);
  if (scan.gapped) {
    log_.Warn(
        "move-drain complete, auto-revoked: retention pruned undelivered commands under this mount "
        "before this child fetched or they expired \xE2\x80\x94 outcome recorded as gapped, never "
        "delivered",
        {{"child", e->ulid}, {"commands_seen_in_surviving_range", scan.seen}});
    return;
  }
  log_.Info("move-drain complete, auto-revoked",
            {{"child", e->ulid}, {"outcome", outcome}, {"commands_seen", scan.seen}});
}

}  // namespace nerra::repl
