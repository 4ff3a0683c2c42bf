// Test doubles of the pruner's ports: an engine that re-publishes through the real store as the
// ingest engine's refresh road does, and a record store that forwards to the real one but can
// fail, stop or watch chosen operations.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/thread_annotations.h"
#include "node/adapters.h"
#include "retention/retention.h"
#include "store/store.h"
#include "uns/topic.h"

namespace nerra::retention::testing {

// The engine's refresh road over the real store: the topic must lie under the root, parse and
// name a data or entity contract, the payload must not be empty; the record (written by
// "nerra-retention", last value from the topic) is appended only while the last value still
// carries the snapshot offset.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(store::Store& st) : st_(st) {}

  Result<bool> IngestRefresh(std::string_view topic, std::string_view payload,
                             uint64_t snapshot_offset) override EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      calls_.push_back(std::string(topic));
      if (fail_.count(std::string(topic))) return Error::New("store: io error");
    }
    if (before_append) before_append(topic);
    if (!topic.starts_with(std::string(uns::Root()) + "/")) {
      return Errorf("refresh publish must be {}/#", uns::Root());
    }
    NERRA_ASSIGN_OR_RETURN(uns::Parsed p, uns::Parse(topic));
    const uns::Class c = ClassOf(p.contract);
    if (c != uns::ClassData && c != uns::ClassEntity) {
      return Errorf("refresh publish requires a KV-projecting contract, got {}", p.contract);
    }
    if (payload.empty()) {
      return Error::New("refresh publish must not be empty (a refresh cannot tombstone)");
    }
    store::Record r;
    r.topic = std::string(topic);
    r.payload = std::string(payload);
    r.ts = NowUnixMillis();
    r.attribution.written_by = "nerra-retention";
    r.kv_path = std::string(p.path);
    r.kv_node = std::string(p.node_id);
    NERRA_ASSIGN_OR_RETURN(
        store::AppendOutcome res,
        st_.Append(uns::StreamFor(c), {std::move(r)}, {.own_value_from = snapshot_offset}));
    return res.appended;
  }

  uns::Class ClassOf(std::string_view contract) const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = classes_.find(std::string(contract));
    return it != classes_.end() ? it->second : uns::ClassOf(contract);
  }

  // The class a contracts bundle would give a contract.
  void SetClass(std::string contract, uns::Class c) EXCLUDES(mu_) {
    MutexLock l(mu_);
    classes_[std::move(contract)] = c;
  }
  // Makes refreshes of this topic fail (true) or succeed again (false).
  void FailTopic(const std::string& topic, bool fail) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (fail) {
      fail_.insert(topic);
    } else {
      fail_.erase(topic);
    }
  }
  std::vector<std::string> calls() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return calls_;
  }

  // Runs before each append (after the failure check): lets a test race a newer value in.
  std::function<void(std::string_view topic)> before_append;

 private:
  store::Store& st_;
  mutable Mutex mu_;
  std::map<std::string, uns::Class> classes_ GUARDED_BY(mu_);
  std::set<std::string> fail_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// The real store's port with failures and watches. Set the fields before the pruner runs.
class FaultyStore final : public RecordStore {
 public:
  explicit FaultyStore(store::Store& st) : real_(node::RetentionStoreOf(st)) {}

  // Operations to fail, by name ("PolicyPruneTarget", "Prune", "KVScan", "ClearRefreshPending",
  // "Compact", "EvictRecords", "EvictKV").
  std::set<std::string> failing;
  // Runs at the start of each operation with its name and stream ("" when it has none).
  std::function<void(std::string_view op, std::string_view stream)> on_call;
  // Cursors added to every ProtectedCursors answer as protected, without a time stamp.
  std::vector<store::CursorInfo> unstamped;
  std::vector<std::pair<std::string, int64_t>> marked_seen;  // CursorMarkSeen calls
  std::vector<uint64_t> evict_from;                          // EvictRecords' from, in order
  std::optional<store::EvictStats> evict_answer;             // replaces EvictRecords' answer
  std::optional<store::PolicyTarget> policy_answer;  // replaces PolicyPruneTarget's on "audit"

  uint64_t NextOffset(std::string_view s) const override { return real_->NextOffset(s); }
  uint64_t LWM(std::string_view s) const override { return real_->LWM(s); }
  uint64_t StreamBytes(std::string_view s) const override { return real_->StreamBytes(s); }
  store::ProtectedCursorsResult ProtectedCursors(std::string_view s, SystemTime now,
                                                 std::chrono::nanoseconds stale) const override {
    Call("ProtectedCursors", s);
    store::ProtectedCursorsResult r = real_->ProtectedCursors(s, now, stale);
    for (const store::CursorInfo& c : unstamped) {
      if (c.stream == s) r.protected_cursors.push_back(c);
    }
    return r;
  }
  void CursorMarkSeen(std::string_view name, std::string_view s, SystemTime seen) override {
    marked_seen.emplace_back(std::string(name) + "@" + std::string(s), UnixMillis(seen));
    real_->CursorMarkSeen(name, s, seen);
  }
  Result<store::PolicyTarget> PolicyPruneTarget(std::string_view s, uint64_t from, uint64_t to,
                                                SystemTime now, std::chrono::nanoseconds max_age,
                                                uint64_t max_bytes, uint64_t bytes, uint64_t floor,
                                                uint64_t cap) const override {
    if (Call("PolicyPruneTarget", s)) return Error::New("iterator: io error");
    if (policy_answer && s == "audit") return *policy_answer;
    return real_->PolicyPruneTarget(s, from, to, now, max_age, max_bytes, bytes, floor, cap);
  }
  Result<uint64_t> Prune(std::string_view s, uint64_t up_to, const std::vector<std::string>& ign,
                         const store::PruneOutcomeFn& outcome) override {
    if (Call("Prune", s)) return Errorf("concurrent prune on stream {}", Quote(s));
    return real_->Prune(s, up_to, ign, outcome);
  }
  std::optional<store::RefreshRange> RefreshPending(std::string_view s) const override {
    return real_->RefreshPending(s);
  }
  Status ClearRefreshPending(std::string_view s) override {
    if (Call("ClearRefreshPending", s)) return Error::New("write: io error");
    return real_->ClearRefreshPending(s);
  }
  Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const override {
    if (Call("KVScan", "")) return Error::New("kv scan: io error");
    return real_->KVScan(prefix);
  }
  Result<store::CompactStats> Compact(std::string_view s) override {
    if (Call("Compact", s))
      return Errorf("concurrent write on stream {} during compaction", Quote(s));
    return real_->Compact(s);
  }
  Result<store::EvictStats> EvictRecords(std::string_view s, uint64_t from, uint64_t max_scan,
                                         const store::TopicPredicate& pick) override {
    evict_from.push_back(from);
    if (Call("EvictRecords", s)) return Error::New("evict: io error");
    auto r = real_->EvictRecords(s, from, max_scan, pick);
    if (r.ok() && evict_answer) return *evict_answer;
    return r;
  }
  Result<uint64_t> EvictKV(const store::TopicPredicate& pick) override {
    if (Call("EvictKV", "")) return Error::New("store: kv eviction: io error");
    return real_->EvictKV(pick);
  }

 private:
  // Runs the watch; answers whether the operation is to fail.
  bool Call(std::string_view op, std::string_view stream) const {
    if (on_call) on_call(op, stream);
    return failing.count(std::string(op)) > 0;
  }

  std::unique_ptr<RecordStore> real_;
};

}  // namespace nerra::retention::testing
