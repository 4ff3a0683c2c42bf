// The pruner's port over the record store itself.
#include "retention/retention.h"

namespace nerra::retention {
namespace {

// Passes calls straight to the store and returns its results and errors unchanged. It adds no
// locking, caching or retries, so a change in the store's behaviour reaches the pruner directly.
class StoreAdapter final : public RecordStore {
 public:
  explicit StoreAdapter(store::Store& st) : st_(st) {}

  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  uint64_t LWM(std::string_view stream) const override { return st_.LWM(stream); }
  uint64_t StreamBytes(std::string_view stream) const override { return st_.StreamBytes(stream); }
  store::ProtectedCursorsResult ProtectedCursors(std::string_view stream, int64_t now_ms,
                                                 int64_t stale_after_ns) const override {
    return st_.ProtectedCursors(stream, now_ms, stale_after_ns);
  }
  void CursorMarkSeen(std::string_view name, std::string_view stream, int64_t unix_ms) override {
    st_.CursorMarkSeen(name, stream, unix_ms);
  }
  Result<store::PolicyTarget> PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                                int64_t now_ms, int64_t max_age_ns,
                                                uint64_t max_bytes, uint64_t stream_bytes,
                                                uint64_t floor, uint64_t scan_cap) const override {
    return st_.PolicyPruneTarget(stream, from, to, now_ms, max_age_ns, max_bytes, stream_bytes,
                                 floor, scan_cap);
  }
  // The pruner's callback captures local variables by reference, so it may be called only before
  // this call returns.
  Result<uint64_t> Prune(std::string_view stream, uint64_t up_to,
                         const std::vector<std::string>& ignored_cursors,
                         const store::PruneOutcomeFn& outcome) override {
    return st_.Prune(stream, up_to, ignored_cursors, outcome);
  }
  // The pending range is kept by the store, not by this adapter, so a new adapter over the same
  // store sees it too.
  std::optional<store::RefreshRange> RefreshPending(std::string_view stream) const override {
    return st_.RefreshPending(stream);
  }
  Status ClearRefreshPending(std::string_view stream) override {
    return st_.ClearRefreshPending(stream);
  }
  Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const override {
    return st_.KVScan(prefix);
  }
  Result<store::CompactStats> Compact(std::string_view stream) override {
    return st_.Compact(stream);
  }
  // The adapter does not remember where a sweep ended; the caller passes the start offset in and
  // keeps the resume point from the result.
  Result<store::EvictStats> EvictRecords(std::string_view stream, uint64_t from, uint64_t max_scan,
                                         const store::TopicPredicate& pick) override {
    return st_.EvictRecords(stream, from, max_scan, pick);
  }
  Result<uint64_t> EvictKV(const store::TopicPredicate& pick) override { return st_.EvictKV(pick); }

 private:
  // Not owned: the store must outlive this adapter, and so also the pruner that holds it.
  store::Store& st_;
};

}  // namespace

// The caller owns the adapter but not the store behind it. The class is local to this file, so
// callers see only the RecordStore interface.
std::unique_ptr<RecordStore> RecordStoreOf(store::Store& st) {
  return std::make_unique<StoreAdapter>(st);
}

}  // namespace nerra::retention
