// The persistence step every accepted record passes: append, count, log, index, deliver.
#include "engine/engine.h"
#include "engine/internal.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace nerra::engine {

Result<IngestResult> Engine::Persist(uns::Class cls, std::string_view topic,
                                     std::string_view payload, const uns::Parsed& parsed,
                                     const Attribution& who) {
  // Stamps the record with the wall clock of this call and gives no cursor, so the "taken before"
  // answer of PersistTS does not arise on this path.
  return PersistTS(cls, topic, payload, WallMillis(), parsed, who);
}

Result<IngestResult> Engine::PersistTS(uns::Class cls, std::string_view topic,
                                       std::string_view payload, int64_t ts,
                                       const uns::Parsed& parsed, const Attribution& who,
                                       const store::CursorMove* cursor) {
  const std::string_view stream = uns::StreamFor(cls);
  const bool state = uns::IsState(cls);
  std::vector<store::Record> recs;
  // The parsed topic goes along for state only. For the other classes the store record carries no
  // last-value key, so a command or a measurement leaves the last values as they are.
  recs.push_back(internal::StoreRecord(topic, payload, ts, who, state ? &parsed : nullptr));
  using Appended = Result<std::optional<store::AppendResult>>;
  // The two appends answer with different types: with a cursor there may be no append result at
  // all, without one there is. The lambda wraps the second into an optional, so that both share
  // the error handling below.
  Appended appended = [&]() -> Appended {
    if (cursor != nullptr) return store_->AppendWithCursor(stream, recs, *cursor);
    NERRA_ASSIGN_OR_RETURN(store::AppendResult r, store_->Append(stream, recs));
    return std::optional<store::AppendResult>(r);
  }();
  if (!appended.ok()) {
    // Only an oversized record counts as rejected. Other store failures are not the record's
    // fault, and either way the error goes back unchanged.
    if (Is(appended.error(), store::ErrRecordTooLarge)) {
      metrics_.RecordRejected("too_large");
    }
    return std::move(appended).error();
  }
  // This is a success with `persisted` false, not an error. Returning here keeps a repeated record
  // from being counted, indexed and delivered a second time.
  if (!appended->has_value()) return IngestResult{};  // taken before: the cursor had passed it
  // `recs` holds exactly one record, so the first offset of the append is this record's offset.
  return Stored(cls, topic, payload, parsed, (*appended)->first);
}

// Everything that follows a successful append. It must not run before the record is in the store,
// because it needs the offset and tells others about the record. `command` stays empty in the
// answer; the road fills it in when the command runs.
IngestResult Engine::Stored(uns::Class cls, std::string_view topic, std::string_view payload,
                            const uns::Parsed& parsed, uint64_t offset) {
  const std::string_view stream = uns::StreamFor(cls);
  const bool state = uns::IsState(cls);
  metrics_.IngestRecord(stream);
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debug("ingest", {{"stream", stream}, {"offset", offset}, {"topic", topic}});
  }
  // Indexing comes before delivery, so whoever reacts to the delivered record finds the lookups
  // already updated.
  Index(parsed, topic, parsed.node_id, payload, offset, state);
  // A command is not published directly but handed over with its offset. For the rest, `state`
  // doubles as the retained flag, so late subscribers get the last state but no old events.
  if (cls == uns::ClassCmd) {
    HandOffCommand(topic, payload, offset, parsed);
  } else {
    Publish(topic, payload, state);
  }
  IngestResult res;
  res.persisted = true;
  res.stream = std::string(stream);
  res.offset = offset;
  res.topic = std::string(topic);
  return res;
}

void Engine::Publish(std::string_view topic, std::string_view payload, bool retain) {
  // The delivery logs its own failure; the record is stored either way.
  if (deliver_) (void)deliver_(topic, payload, retain);
}

void Engine::Index(const uns::Parsed& parsed, std::string_view topic, std::string_view node,
                   std::string_view payload, uint64_t offset, bool state) {
  // A signal stored (or removed) may bind or unbind any metric's path.
  if (parsed.contract == "_Signal") bindings_.Forget();
  elements_.Observe(parsed.contract, topic, payload);
  if (state) ids_index_.Observe(parsed.contract, topic, node, payload, offset);
}

// Node id and path joined by a slash: node "n1" with path "a/b" gives "n1/a/b". The cache and the
// per-batch map both use this key.
std::string Engine::MetricBindingKey(const uns::Parsed& topic) {
  return std::string(topic.node_id) + "/" + std::string(topic.path);
}

bool Engine::MetricBound(const uns::Parsed& topic, const std::string& key) {
  if (std::optional<bool> known = bindings_.Get(key)) return *known;
  // Must be read before the store is. If a signal is stored during the read, the generation handed
  // to Put is the older one, which lets the cache tell that the answer may be stale.
  const uint64_t generation = bindings_.Generation();
  auto signal = KVGet(uns::SignalTopicForMetric(topic.node_id, topic.path));
  if (!signal.ok()) return false;  // a failed read counts as absent, and is not kept
  const bool bound = signal->has_value();
  bindings_.Put(key, bound, generation);
  return bound;
}

// An unbound metric is counted and perhaps logged, but not refused. A caller with many records
// passes `bound` to have each key looked up once per map; nullptr asks every time.
void Engine::CheckMetricBinding(const uns::Parsed& topic, std::map<std::string, bool>* bound) {
  if (!uns::IsMetric(topic.contract)) return;
  const std::string key = MetricBindingKey(topic);
  if (bound == nullptr) {
    if (MetricBound(topic, key)) return;
  } else {
    auto it = bound->find(key);
    // The map also keeps the false of a failed read, which the shared cache does not, so it should
    // live no longer than one batch.
    if (it == bound->end()) it = bound->emplace(key, MetricBound(topic, key)).first;
    if (it->second) return;
  }
  metrics_.MetricUnbound();
  if (unbound_.ShouldLog(topic.path, WallMillis())) {
    log_.Warn(
        "_Metric accepted on a path with no _Signal — it will not appear as a signal until "
        "something binds it",
        {{"path", topic.path}});
  }
}

bool UnboundMetricLog::ShouldLog(std::string_view path, int64_t now_ms) {
  MutexLock lock(mu_);
  auto it = seen_.find(path);
  if (it != seen_.end()) {
    // A suppressed call leaves the stored time alone, so the interval runs from the last line
    // logged. Were it renewed here, a path that is written often would fall silent for good.
    if (now_ms - it->second < kIntervalMs) return false;
    it->second = now_ms;
    return true;
  }
  // With the table full, new paths are no longer remembered and share the single time in
  // `overflow_`, which bounds the memory. Paths already in the table keep their own interval.
  if (seen_.size() >= kMaxPaths) {
    if (overflow_.has_value() && now_ms - *overflow_ < kIntervalMs) return false;
    overflow_ = now_ms;
    return true;
  }
  seen_.emplace(std::string(path), now_ms);
  return true;
}

Mutex* ReplayLocks::For(std::string_view ulid) {
  MutexLock lock(mu_);
  auto it = locks_.find(ulid);
  // Lookup and insertion happen under one hold of the table lock, so two first callers for the
  // same ULID get the same mutex. Growth of the map does not move it.
  if (it == locks_.end()) it = locks_.emplace(std::string(ulid), std::make_unique<Mutex>()).first;
  return it->second.get();
}

}  // namespace nerra::engine
