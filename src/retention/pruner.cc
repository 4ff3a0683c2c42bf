/*
 * Runs the retention cycle over the record store, either on each tick in Run or directly through
 * RunOnce, with one mutex held for the whole cycle. For each policy stream it reads the cursors,
 * asks the store how far the policy wants to prune, and passes that target to the store with a
 * callback. Inside the prune, the callback builds the gap marker and, for entities, the range to
 * refresh. That range stays pending in the store until a refresh pass finishes without failure, so
 * work cut short by a stop or an error is picked up by a later pass.
 */
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "retention/retention.h"

namespace nerra::retention {
namespace {

// The streams pruned by policy, in the order of a cycle; `definitions` is compacted instead.
constexpr std::string_view kPrunedStreams[] = {"metrics", "entities",    "commands", "audit",
                                               "alarms",  "annotations", "logs"};
// Records one eviction sweep examines per node-private stream and cycle.
constexpr uint64_t kEvictScan = 100000;
// Topics named in the summary of an entity refresh.
constexpr size_t kRefreshTopicsNoted = 32;

// A null signal counts as not stopped, which lets RunOnce be called without one.
bool Stopped(const StopSignal* stop) { return stop != nullptr && stop->stopped(); }

}  // namespace

// The logger is built from ulid_, not from the parameter, which has been moved from by then. This
// depends on ulid_ being declared before log_ in the class.
Pruner::Pruner(std::unique_ptr<RecordStore> st, Engine& eng, config::Retention cfg,
               metrics::Metrics& m, std::string node_ulid, const TimeSource& time, Options options)
    : st_(std::move(st)),
      eng_(eng),
      cfg_(std::move(cfg)),
      m_(m),
      ulid_(std::move(node_ulid)),
      log_((options.log_handler ? log::Logger(options.log_handler) : log::Default())
               .With({{"node", ulid_}, {"comp", "retention"}})),
      time_(time),
      ticker_(options.ticker ? std::move(options.ticker) : TickerFactory(NewTicker)) {}

void Pruner::Run(const StopSignal& stop) {
  const config::Duration interval = cfg_.EffectiveInterval();
  // Returning here also skips the pending refresh below, so a disabled pruner leaves such a range
  // untouched.
  if (interval <= 0) {
    log_.Info("retention pruner disabled (interval 0)");
    return;
  }
  {
    // The lock gets its own scope because RunOnce takes the same mutex, which must be free again
    // before the loop starts.
    MutexLock l(cycle_mu_);
    // A refresh left over from before a restart is finished now rather than after the first tick,
    // which is a whole interval away.
    CompletePendingRefresh(&stop);
  }
  std::unique_ptr<Ticker> ticker = ticker_(std::chrono::nanoseconds(interval));
  while (ticker->Wait(stop)) RunOnce(&stop);
}

void Pruner::RunOnce(const StopSignal* stop) {
  MutexLock l(cycle_mu_);
  // The result is not checked: if the refresh fails, its range stays pending and the rest of the
  // cycle still runs.
  CompletePendingRefresh(stop);
  for (std::string_view stream : kPrunedStreams) {
    if (Stopped(stop)) return;
    PruneStream(stream, stop);
  }
  if (Stopped(stop)) return;
  CompactDefinitions();
  if (Stopped(stop)) return;
  EvictForeignPrivateState();
}

void Pruner::PruneStream(std::string_view stream, const StopSignal* stop) {
  const config::StreamRetention policy = cfg_.EffectiveStream(stream);
  // Either limit alone is enough to prune by; the stream is left alone only when both are off.
  if (policy.max_age <= 0 && policy.max_bytes == 0) return;

  // One reading of the clock serves the cursor ages, the policy's age limit and the marker's
  // timestamp, so they all agree.
  const SystemTime now = time_.SystemNow();
  const std::chrono::nanoseconds ignore_after(policy.ignore_cursors_after);
  const uint64_t lwm = st_->LWM(stream);
  const uint64_t next = st_->NextOffset(stream);
  const uint64_t bytes = st_->StreamBytes(stream);
  CursorFloor cursors = CursorsOf(stream, now, ignore_after, next);
  const std::optional<uint64_t> policy_target =
      PolicyTarget(stream, policy, now, {lwm, next, bytes}, cursors);
  if (!policy_target.has_value()) return;
  const uint64_t target = *policy_target;
  // The target is exclusive and the low-water mark is the first offset kept, so a target equal to
  // it leaves nothing to remove.
  if (target <= lwm) return;

  std::vector<Overridden> candidates;
  std::vector<std::string> ignored;
  // Only stale cursors below the target are named to the store as ignorable. With a target of 500,
  // a cursor at 499 would lose a record, while one at 500 loses none and needs no override.
  for (Overridden& c : cursors.stale) {
    if (c.pos < target) {
      // The name is copied before the next line moves the whole entry away.
      ignored.push_back(c.name);
      candidates.push_back(std::move(c));
    }
  }

  // Filled by the gap outcome, which the store calls under its write exclusion with the final
  // span (the prune may stop below `target` at a cursor that advanced meanwhile).
  uint64_t shed = 0;
  uint64_t new_lwm = lwm;
  std::vector<Overridden> overridden;
  // Works from the span really removed, not from the target. With candidates at 300 and 450 and a
  // span ending at 449, the new low-water mark is 450, only the cursor at 300 is overridden, and
  // on entities the refresh range is [300, 450). The list is cleared first so that a repeated call
  // would not add the same cursors twice.
  auto outcome = [&](const store::PruneSpan& span) -> store::PruneOutcome {
    shed = span.shed;
    new_lwm = span.to + 1;
    overridden.clear();
    for (const Overridden& c : candidates) {
      if (c.pos <= span.to) overridden.push_back(c);
    }
    store::PruneOutcome out;
    if (overridden.empty()) return out;
    out.gap_records.push_back(GapMarker(stream, span, overridden, now));
    if (stream == uns::kStreamEntities) {
      uint64_t from = overridden.front().pos;
      // Starting at the lowest passed position makes one range cover what every overridden cursor
      // missed.
      for (const Overridden& c : overridden) from = std::min(from, c.pos);
      out.refresh = store::RefreshRange{from, span.to + 1};
    }
    return out;
  };
  auto removed = st_->Prune(stream, target, ignored, outcome);
  if (!removed.ok()) {
    log_.Error("prune failed", {{"stream", stream}, {"up_to", target}, {"err", removed.error()}});
    return;
  }
  if (*removed == 0) return;
  ReportPruned(stream, *removed, shed, new_lwm, overridden, ignore_after);
  // The range was handed over with the prune, so it is refreshed at once instead of waiting for
  // the next cycle.
  if (stream == uns::kStreamEntities && !overridden.empty()) CompletePendingRefresh(stop);
}

Pruner::CursorFloor Pruner::CursorsOf(std::string_view stream, SystemTime now,
                                      std::chrono::nanoseconds ignore_after, uint64_t next) {
  const store::ProtectedCursorsResult cursors = st_->ProtectedCursors(stream, now, ignore_after);
  // A cursor that never advanced is protected; its staleness is measured from this sighting.
  CursorFloor out;
  // With no protected cursor behind the end of the stream, the floor stays at `next` and holds
  // nothing back.
  out.floor = next;
  for (const store::CursorInfo& c : cursors.protected_cursors) {
    if (!c.last_advance.has_value()) st_->CursorMarkSeen(c.name, stream, now);
    // The comparison is strict, so the first of several cursors at the same lowest position is the
    // one named in the clamp warning.
    if (c.position < out.floor) {
      out.floor = c.position;
      out.clamping_cursor = c.name;
    }
  }
  for (const store::CursorInfo& c : cursors.stale_cursors) {
    // The store stamps cursors in whole Unix milliseconds; one never stamped counts from the epoch.
    const int64_t last_ms = c.last_advance.has_value() ? UnixMillis(*c.last_advance) : 0;
    out.stale.push_back({c.name, c.position, std::chrono::milliseconds(UnixMillis(now) - last_ms)});
  }
  return out;
}

std::optional<uint64_t> Pruner::PolicyTarget(std::string_view stream,
                                             const config::StreamRetention& policy, SystemTime now,
                                             StreamSpan span, const CursorFloor& cursors) {
  const auto [lwm, next, bytes] = span;
  auto policy_target =
      st_->PolicyPruneTarget(stream, lwm, next, now, std::chrono::nanoseconds(policy.max_age),
                             policy.max_bytes, bytes, cursors.floor, store::kDefaultPolicyScanCap);
  if (!policy_target.ok()) {
    log_.Error("retention policy scan failed",
               {{"stream", stream}, {"err", policy_target.error()}});
    return std::nullopt;
  }
  const uint64_t target = policy_target->target;
  // A clamped or capped target is still valid for this cycle; both cases are only logged and the
  // target is returned as it is.
  if (policy_target->clamped) {
    log_.Warn(
        "retention policy cursor-clamped: policy wants to prune further but a live cursor "
        "forbids it",
        {{"stream", stream},
         {"cursor", cursors.clamping_cursor},
         {"clamp", cursors.floor},
         {"lwm", lwm}});
  }
  if (policy_target->capped) {
    log_.Info(
        "retention policy scan hit the per-cycle record cap: pruning this cycle's floor now, "
        "continuing next cycle",
        {{"stream", stream},
         {"scan_cap", store::kDefaultPolicyScanCap},
         {"lwm", lwm},
         {"target", target}});
  }
  return target;
}

void Pruner::ReportPruned(std::string_view stream, uint64_t removed, uint64_t shed,
                          uint64_t new_lwm, const std::vector<Overridden>& overridden,
                          std::chrono::nanoseconds ignore_after) {
  m_.RetentionPruneRun(stream);
  m_.RetentionPruned(stream, removed, shed);
  // The gap is counted once per prune, however many cursors it passed, because they share a single
  // marker.
  if (!overridden.empty()) m_.RetentionGapRecorded(stream);
  for (const Overridden& c : overridden) {
    log_.Error(
        "retention staleness override: pruned past a stale cursor; the consumer will see a gap",
        {{"stream", stream},
         {"cursor", c.name},
         {"position", c.pos},
         {"stale_for", log::Duration{c.stale_for.count()}},
         {"window", log::Duration{ignore_after.count()}}});
  }
  log_.Info("pruned", {{"stream", stream},
                       {"records", removed},
                       {"lwm", new_lwm},
                       {"overridden_cursors", overridden.size()}});
}

// Both offsets in the payload are inclusive: `to_offset` is the last offset removed, one below the
// new low-water mark. The topic carries this node's id and the stream name.
store::Record Pruner::GapMarker(std::string_view stream, const store::PruneSpan& span,
                                const std::vector<Overridden>& overridden, SystemTime now) const {
  std::string payload;
  json::Writer w(payload);
  w.BeginObject()
      .Member("stream", stream)
      .Member("from_offset", span.from)
      .Member("to_offset", span.to)
      .Member("first_ts", span.first_ts)
      .Member("last_ts", span.last_ts)
      .Key("overridden_cursors")
      .BeginArray();
  for (const Overridden& c : overridden) w.String(c.name);
  w.EndArray().EndObject();

  store::Record r;
  r.topic = std::string(uns::Prefix()) + "_StreamGap/" + ulid_ + "/" + std::string(stream);
  // The writer fills `payload` by reference, so the string may be moved only after the JSON object
  // is closed.
  r.payload = std::move(payload);
  r.ts = UnixMillis(now);
  return r;
}

// The pending range is cleared only after a complete pass. A stop or a failed append leaves it
// whole, and the next pass starts again from the same bounds.
void Pruner::CompletePendingRefresh(const StopSignal* stop) {
  const std::optional<store::RefreshRange> pending = st_->RefreshPending(uns::kStreamEntities);
  if (!pending) return;
  if (!RefreshEntities(pending->from, pending->to, stop)) return;
  // If clearing fails, the repeated pass finds little to do: values already refreshed were set by
  // newer records, at or beyond the range's end, and are filtered out.
  Status cleared = st_->ClearRefreshPending(uns::kStreamEntities);
  if (!cleared.ok()) {
    log_.Error("clearing completed refresh obligation failed (will re-run, refresh is idempotent)",
               {{"err", cleared.error()}});
  }
}

bool Pruner::RefreshEntities(uint64_t from, uint64_t to, const StopSignal* stop) {
  auto values = st_->KVScan("");
  if (!values.ok()) {
    log_.Error("entities state refresh KV scan failed (range stays pending, retried next cycle)",
               {{"err", values.error()}});
    return false;
  }
  uint64_t refreshed = 0, skipped = 0, failed = 0;
  std::string topics;
  size_t noted = 0;
  bool cut_short = false;
  for (const store::KVEntry& v : *values) {
    // The range is half-open. A value set below `from` lies before the lowest passed cursor, and
    // one set at or after `to` still has its record in the stream.
    if (v.offset < from || v.offset >= to) continue;
    auto parsed = uns::Parse(v.topic);
    // The scan also returns values of other classes. Offsets count per stream, so such a value
    // could fall inside the range by coincidence and must not be re-published.
    if (!parsed.ok() || eng_.ClassOf(parsed->contract) != uns::ClassEntity) continue;
    // The stop is tested after the filters, so a pass counts as cut short only when a matching
    // value was really left undone.
    if (Stopped(stop)) {
      cut_short = true;
      break;
    }
    // The snapshot offset guards the append: a value changed since the scan is left alone, so an
    // old payload cannot overwrite a newer one.
    auto appended = eng_.IngestRefresh(v.topic, v.payload, v.offset);
    if (!appended.ok()) {
      log_.Error("entities state refresh append failed (range stays pending, retried next cycle)",
                 {{"topic", v.topic}, {"err", appended.error()}});
      m_.StateRefreshFailed();
      // The loop goes on after a failure so that the other values are still refreshed; the count
      // alone keeps the range pending.
      ++failed;
    } else if (*appended) {
      m_.StateRefreshApplied();
      ++refreshed;
      // The list is capped to keep the log record short. With 40 values refreshed, 32 are named
      // and `topics_truncated` is true because 32 < 40.
      if (noted < kRefreshTopicsNoted) {
        if (noted++ > 0) topics += ' ';
        topics += v.topic;
      }
    } else {
      log_.Warn("entities state refresh skipped: path retired or superseded since the snapshot",
                {{"topic", v.topic}, {"snapshot_offset", v.offset}});
      m_.StateRefreshSkipped();
      ++skipped;
    }
  }
  if (refreshed + skipped + failed > 0) {
    log_.Info("entities state refresh", {{"paths", refreshed},
                                         {"skipped", skipped},
                                         {"failed", failed},
                                         {"offset_range_from", from},
                                         {"offset_range_to", to - 1},
                                         {"topics", topics},
                                         {"topics_truncated", noted < refreshed}});
  }
  // Skipped values do not hold the range back, since their paths were removed or already have a
  // newer value.
  return failed == 0 && !cut_short;
}

void Pruner::CompactDefinitions() {
  auto stats = st_->Compact(uns::kStreamDefinitions);
  if (!stats.ok()) {
    log_.Error("compacting the definitions stream failed — it keeps growing until this clears",
               {{"stream", uns::kStreamDefinitions}, {"err", stats.error()}});
    return;
  }
  if (stats->superseded > 0 || stats->tombstones > 0) {
    log_.Info("definitions compacted", {{"stream", uns::kStreamDefinitions},
                                        {"superseded", stats->superseded},
                                        {"tombstones", stats->tombstones},
                                        {"bytes", stats->bytes}});
  }
}

// A topic that does not parse is not stranded, so eviction keeps what it cannot attribute to
// another node.
bool Pruner::StrandedHere(std::string_view topic) const {
  auto parsed = uns::Parse(topic);
  return parsed.ok() && uns::IsNodePrivate(parsed->contract) && parsed->node_id != ulid_;
}

void Pruner::EvictForeignPrivateState() {
  // The same predicate picks KV entries and stream records, so both evictions agree on what is
  // foreign.
  const store::TopicPredicate stranded = [this](std::string_view t) { return StrandedHere(t); };
  uint64_t kv_removed = 0, records = 0, bytes = 0;
  auto kv = st_->EvictKV(stranded);
  if (!kv.ok()) {
    log_.Error(
        "evicting foreign node-private KV entries failed — they stay in every /kv listing until "
        "this clears",
        {{"err", kv.error()}});
  } else {
    kv_removed = *kv;
  }
  for (std::string_view stream : uns::NodePrivateStreams()) {
    // This is a reference into the map, so the assignments below store the next start. A stream
    // seen for the first time starts at 0.
    uint64_t& from = evict_from_[std::string(stream)];
    auto ev = st_->EvictRecords(stream, from, kEvictScan, stranded);
    if (!ev.ok()) {
      log_.Error("evicting foreign node-private records failed — the sweep restarts next cycle",
                 {{"stream", stream}, {"err", ev.error()}});
      from = 0;
      continue;
    }
    // A sweep that used up its scan budget resumes where it stopped. A stream of 250000 records is
    // covered in three cycles of at most 100000 each, and the next sweep then starts over at 0.
    from = ev->done ? 0 : ev->resume;
    records += ev->removed;
    bytes += ev->bytes;
  }
  if (kv_removed > 0 || records > 0) {
    log_.Info("evicted node-private state authored by other nodes",
              {{"kv_entries", kv_removed}, {"records", records}, {"bytes", bytes}});
  }
}

}  // namespace nerra::retention
