/*
 * Serves the engine, the registry, the metrics and the token verifier through the narrow
 * interfaces they declare, on top of the node's store, registry and metrics objects. Stream,
 * cursor and key-value calls go to the store, while ancestry, standalone state, registry entries
 * and key sets go through a store::Documents built over that same store. Adapters made over one
 * store therefore share it as their common state. Most methods forward as they are; the
 * conditional appends, the metrics queries and the verifier's standalone read also translate
 * options, units or results.
 */
#include "node/store_adapters.h"

#include "metrics/metrics.h"
#include "registry/registry.h"
#include "store/documents.h"
#include "store/store.h"

namespace nerra::node {
namespace {

// ---- The engine -------------------------------------------------------------------------------

class EngineStore final : public engine::RecordStore {
 public:
  explicit EngineStore(store::Store& st) : st_(st), docs_(st) {}

  Result<store::AppendResult> Append(std::string_view stream,
                                     const std::vector<store::Record>& records) override {
    return st_.Append(stream, records);
  }
  // The records and the callback are moved on, so the caller keeps no claim on them. The method
  // returns nothing: the outcome, failure included, arrives through done.
  void AppendAsync(std::string_view stream, std::vector<store::Record> records,
                   std::function<void(Result<store::AppendResult>)> done) override {
    st_.AppendAsync(stream, std::move(records), std::move(done));
  }
  // Gives a list of results instead of a single one, so a record that failed can be told from
  // others that were stored.
  std::vector<Result<uint64_t>> AppendEach(
      const std::vector<store::StreamRecord>& records) override {
    return st_.AppendEach(records);
  }
  void AppendEachAsync(std::vector<store::StreamRecord> records,
                       std::function<void(std::vector<Result<uint64_t>>)> done,
                       store::Linger linger) override {
    st_.AppendEachAsync(std::move(records), std::move(done), linger);
  }
  // The result has two layers. An error means the append failed; an ok result holding an empty
  // optional means the store did not append and did not count that as a failure. Callers have to
  // test both before using the range.
  Result<std::optional<store::AppendResult>> AppendWithCursor(
      std::string_view stream, const std::vector<store::Record>& records,
      const store::CursorMove& cursor) override {
    NERRA_ASSIGN_OR_RETURN(store::AppendOutcome out,
                           st_.Append(stream, records, {.cursor = cursor}));
    if (!out.appended) return std::optional<store::AppendResult>();
    return std::optional<store::AppendResult>(out.range);
  }
  // Makes the append depend on the expected key values. A batch that was not appended is still an
  // ok result, with appended false, so checking for an error alone is not enough.
  Result<store::GuardedBatchResult> AppendIfKVsUnchanged(
      std::string_view stream, const std::vector<store::Record>& records,
      const std::vector<store::KVExpectation>& expected) override {
    NERRA_ASSIGN_OR_RETURN(store::AppendOutcome out,
                           st_.Append(stream, records, {.expected = expected}));
    // Filled by position and passed on whatever the outcome, so a caller should look at appended
    // before relying on the range.
    return store::GuardedBatchResult{out.range, out.appended, out.changed};
  }
  Result<store::GuardedAppendResult> AppendIfKVUnchanged(std::string_view stream,
                                                         store::Record record,
                                                         uint64_t expected_offset) override {
    // The record travels as a list of one, which makes the first offset of the range its own
    // offset: a record stored at 42 is reported as 42. The expected offset goes in as
    // own_value_from, the option that makes this append conditional.
    NERRA_ASSIGN_OR_RETURN(
        store::AppendOutcome out,
        st_.Append(stream, {std::move(record)}, {.own_value_from = expected_offset}));
    return store::GuardedAppendResult{out.range.first, out.appended};
  }
  Result<store::ApplyResult> ApplyReplicated(
      std::string_view child, std::string_view stream,
      const std::vector<store::ReplRecord>& records) override {
    return st_.ApplyReplicated(child, stream, records);
  }
  Result<uint64_t> HWMGet(std::string_view child, std::string_view stream) const override {
    return st_.HWMGet(child, stream);
  }
  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  store::ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                                const store::RecordPredicate& pred) const override {
    return st_.ReadRecords(stream, from, limit, pred);
  }
  Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const override {
    return st_.CursorGet(name, stream);
  }
  Result<bool> CursorAck(std::string_view name, std::string_view stream,
                         uint64_t position) override {
    return st_.CursorAck(name, stream, position);
  }
  Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const override {
    return st_.KVScan(prefix);
  }
  Result<std::optional<store::KVEntry>> KVGet(std::string_view path, std::string_view node,
                                              std::string_view topic) const override {
    return st_.KVGet(path, node, topic);
  }
  // The ancestry document crosses as raw text in both directions; nothing is parsed or checked
  // here.
  std::optional<std::string> AncestryGet() const override { return docs_.AncestryGet(); }
  Status AncestryPut(std::string_view doc) override { return docs_.AncestryPut(doc); }
  Result<std::optional<store::StandaloneState>> StandaloneGet() const override {
    return docs_.StandaloneGet();
  }

 private:
  store::Store& st_;
  store::Documents docs_;
};

// The reading side of the registry for the engine. It holds a const manager, so mount lookups
// cannot enrol or revoke; those changes go through RegistryAdmin.
class RegistryMounts final : public engine::Mounts {
 public:
  explicit RegistryMounts(const registry::Manager& m) : m_(m) {}
  bool DrainingMount(std::string_view path) const override { return m_.DrainingMount(path); }
  // The caller shares ownership of the entry, so it stays valid for as long as the pointer is
  // held, even if the registry lets go of it. It is const, so it cannot be altered this way.
  std::shared_ptr<const uns::Entry> Get(std::string_view ulid) const override {
    return m_.Get(ulid);
  }
  bool RoutesUnder(std::string_view path) const override { return m_.RoutesUnder(path); }

 private:
  const registry::Manager& m_;
};

class RegistryAdmin final : public engine::AdminExec {
 public:
  explicit RegistryAdmin(registry::Manager& m) : m_(m) {}
  Result<registry::Enrolled> Enroll(std::string_view entry_json) override {
    return m_.Enroll(entry_json);
  }
  // The registry's result and error pass through untouched, so an identity that is not enrolled
  // remains an error here, unlike in the adapter that serves the replication door.
  Result<registry::Revoked> Revoke(std::string_view ulid) override { return m_.Revoke(ulid); }

 private:
  registry::Manager& m_;
};

// ---- The registry -----------------------------------------------------------------------------

class RegistryStore final : public registry::RecordStore {
 public:
  explicit RegistryStore(store::Store& st) : st_(st), docs_(st) {}

  // The entry and the record for the stream are handed over in one call. Splitting them into two
  // writes would allow one to be stored without the other.
  Result<uint64_t> RegistryPut(std::string_view name, std::string_view entry,
                               std::string_view stream, const store::Record& record) override {
    return docs_.RegistryPut(name, entry, stream, record);
  }
  // Like RegistryPut, this passes the removal and its record together, so the stream cannot miss a
  // removal because a second call failed.
  Result<uint64_t> RegistryDelete(std::string_view name, std::string_view stream,
                                  const store::Record& record) override {
    return docs_.RegistryDelete(name, stream, record);
  }
  store::RegistryScanResult RegistryScan() const override { return docs_.RegistryScan(); }
  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  Result<bool> CursorSetIfAbsent(std::string_view name, std::string_view stream,
                                 uint64_t position) override {
    return st_.CursorSetIfAbsent(name, stream, position);
  }
  Status CursorDelete(std::string_view name, std::string_view stream) override {
    return st_.CursorDelete(name, stream);
  }

 private:
  store::Store& st_;
  store::Documents docs_;
};

// ---- The metrics ------------------------------------------------------------------------------

class RecordStoreView final : public metrics::StoreView {
 public:
  explicit RecordStoreView(store::Store& st) : st_(st), docs_(st) {}

  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  uint64_t LWM(std::string_view stream) const override { return st_.LWM(stream); }
  uint64_t StreamBytes(std::string_view stream) const override { return st_.StreamBytes(stream); }
  std::vector<store::CursorInfo> Cursors() const override { return st_.Cursors(); }
  // The port uses plain integers in two units: now_ms is a point in time in milliseconds since the
  // epoch, stale_after_ns a length of time in nanoseconds. One minute of staleness is 60000000000.
  std::vector<store::CursorInfo> ProtectedCursors(std::string_view stream, int64_t now_ms,
                                                  int64_t stale_after_ns) const override {
    // Just the protected_cursors part of the store's answer is returned. The answer is a
    // temporary, so the list is moved out of it.
    return st_
        .ProtectedCursors(stream, SystemTime(std::chrono::milliseconds(now_ms)),
                          std::chrono::nanoseconds(stale_after_ns))
        .protected_cursors;
  }
  std::vector<store::HWMInfo> HWMs() const override { return st_.HWMs(); }
  Status ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                     const store::ScanVisitor& visit) const override {
    return st_.ScanRecords(stream, from, to, visit);
  }
  store::PolicyTarget PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                        int64_t now_ms, int64_t max_age_ns, uint64_t max_bytes,
                                        uint64_t stream_bytes, uint64_t floor,
                                        uint64_t scan_cap) const override {
    // Time and age are in different units here as well: an age of one hour is 3600000000000
    // nanoseconds. The offsets, byte counts, floor and scan cap are all uint64_t, so two swapped
    // arguments would compile without complaint; keep them in the order of the signature.
    return st_.PolicyPruneTarget(stream, from, to, SystemTime(std::chrono::milliseconds(now_ms)),
                                 std::chrono::nanoseconds(max_age_ns), max_bytes, stream_bytes,
                                 floor, scan_cap);
  }
  store::RegistryScanResult RegistryScan() const override { return docs_.RegistryScan(); }

 private:
  // Both members are const although the constructor takes a mutable store, so the view can call
  // only const operations when metrics are read.
  const store::Store& st_;
  const store::Documents docs_;
};

// ---- The token verifier -----------------------------------------------------------------------

class VerifierStore final : public tokenauth::RecordStore {
 public:
  explicit VerifierStore(store::Store& st) : docs_(st) {}

  Result<std::optional<std::string>> JWKSGet() const override { return docs_.JWKSGet(); }
  Status JWKSPut(std::string_view document) override { return docs_.JWKSPut(document); }
  // Reduces the stored state to the two fields the verifier's Handover takes, so the retired
  // identities, token paths and former ancestors stay out of its sight.
  Result<std::optional<tokenauth::Handover>> StandaloneGet() const override {
    NERRA_ASSIGN_OR_RETURN(std::optional<store::StandaloneState> state, docs_.StandaloneGet());
    // A missing document is a success with no value, which lets the verifier tell a node without
    // standalone state from one whose state could not be read.
    if (!state) return std::optional<tokenauth::Handover>();
    return std::optional<tokenauth::Handover>(tokenauth::Handover{state->since, state->ready});
  }

 private:
  // The documents are the verifier's sole way in: without a store reference beside them, this
  // adapter offers no streams or cursors.
  store::Documents docs_;
};

// Keeps no figures of its own; each report goes straight to the node's metrics, and the verifier
// depends on these two calls alone.
class VerifierMetrics final : public tokenauth::Metrics {
 public:
  explicit VerifierMetrics(metrics::Metrics& m) : m_(m) {}

  void JWKSRefreshFailed() override { m_.JWKSRefreshFailed(); }
  void SetJWKSKeys(int64_t count) override { m_.SetJWKSKeys(count); }

 private:
  metrics::Metrics& m_;
};

}  // namespace

std::unique_ptr<engine::RecordStore> EngineStoreOf(store::Store& st) {
  return std::make_unique<EngineStore>(st);
}
std::unique_ptr<engine::Mounts> EngineMountsOf(const registry::Manager& m) {
  return std::make_unique<RegistryMounts>(m);
}
std::unique_ptr<engine::AdminExec> EngineAdminOf(registry::Manager& m) {
  return std::make_unique<RegistryAdmin>(m);
}
std::unique_ptr<registry::RecordStore> RegistryStoreOf(store::Store& st) {
  return std::make_unique<RegistryStore>(st);
}
// Returned as a shared pointer to const, unlike the other factories here: several holders can keep
// the view alive, and it lasts until the last of them drops it.
std::shared_ptr<const metrics::StoreView> MetricsViewOf(store::Store& st) {
  return std::make_shared<RecordStoreView>(st);
}
std::unique_ptr<tokenauth::RecordStore> VerifierStoreOf(store::Store& st) {
  return std::make_unique<VerifierStore>(st);
}
std::unique_ptr<tokenauth::Metrics> VerifierMetricsOf(metrics::Metrics& m) {
  return std::make_unique<VerifierMetrics>(m);
}

}  // namespace nerra::node
