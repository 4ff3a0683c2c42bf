// Registry entries and the singleton documents (ancestry, key set, standalone state).
#include "store/documents.h"

#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/store.h"

namespace nerra::store {
namespace {

// The common batch of RegistryPut and RegistryDelete: `record` at the stream's next offset plus
// the caller's extra changes.
Result<uint64_t> RegistryBatch(Store::Impl& impl, std::string_view name, std::string_view stream,
                               const Record& record, const std::function<void(Txn&)>& extra) {
  // All names are checked before anything is queued, so a malformed one never joins a group. An
  // empty kv_path means the record has no last value, and kv_node is then not looked at.
  NERRA_RETURN_IF_ERROR(internal::CheckName("registry name", name));
  NERRA_RETURN_IF_ERROR(internal::CheckName("topic", record.topic));
  if (!record.kv_path.empty()) {
    NERRA_RETURN_IF_ERROR(internal::CheckName("last-value path", record.kv_path));
    NERRA_RETURN_IF_ERROR(internal::CheckName("last-value node", record.kv_node));
  }
  const int idx = StreamIndex(stream);
  uint64_t offset = 0;
  // Write blocks until the group is answered, and the callback may run on another thread that
  // leads the group. Capturing locals by reference works only because this frame stays alive until
  // then.
  Status st = impl.Write(record.payload.size(), [&](Txn& txn) -> Status {
    // This test must precede the indexing below. Failing here fails only this writer; the rest of
    // its group still commits.
    if (idx < 0) return Errorf("unknown stream {}", Quote(stream));
    // The counters belong to the whole group's transaction, so offsets are taken while staging.
    // With next at 7, this record gets offset 7 and next becomes 8, which is what a later writer
    // in the same group starts from.
    const uint64_t n = txn.counters.next[idx];
    uint64_t c = txn.counters.bytes[idx];
    c += impl.AddRecord(txn, stream, n, record, record.source_local_only, record.origin_offset);
    extra(txn);
    txn.counters.next[idx] = n + 1;
    txn.counters.bytes[idx] = c;
    offset = n;
    return OkStatus();
  });
  // The offset is set during staging, before the commit, so it means nothing unless the status is
  // OK.
  if (!st.ok()) return std::move(st).error();
  return offset;
}

}  // namespace

Documents::Documents(Store& store) : impl_(*store.impl_) {}

Result<uint64_t> Documents::RegistryPut(std::string_view name, std::string_view entry,
                                        std::string_view stream, const Record& record) {
  return RegistryBatch(impl_, name, stream, record,
                       [&](Txn& txn) { txn.Put(internal::RegistryKey(name), entry); });
}

Result<uint64_t> Documents::RegistryDelete(std::string_view name, std::string_view stream,
                                           const Record& record) {
  // The logged copy loses its last-value fields so that appending it writes no last value, while
  // the original still supplies the key to delete.
  Record logged = record;
  logged.kv_path.clear();
  logged.kv_node.clear();
  return RegistryBatch(impl_, name, stream, logged, [&](Txn& txn) {
    if (!record.kv_path.empty()) {
      txn.Delete(internal::KVKey(record.kv_path, record.kv_node, record.topic));
    }
    txn.Delete(internal::RegistryKey(name));
  });
}

RegistryScanResult Documents::RegistryScan() const {
  RegistryScanResult res;
  // The explicit length 2 keeps the NUL byte, which a plain C string would end at. A key "r\0abc"
  // falls in this range and yields the name "abc" once its two prefix bytes are cut.
  RangeIter it(impl_.db, std::string("r\0", 2), std::string("r\x01", 2));
  for (; it.Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    res.entries.insert_or_assign(std::string(key.substr(2)),
                                 std::string(it->value().data(), it->value().size()));
  }
  // The loop also ends on a read error, so the status has to be checked afterwards. Entries read
  // before the failure stay in the result.
  if (!it->status().ok()) res.status = DBError(it->status());
  return res;
}

Status Documents::AncestryPut(std::string_view doc) {
  // PutSynced writes straight to the database instead of joining the write queue, so this has no
  // set order relative to queued groups.
  return impl_.PutSynced(internal::kAncestryKey, doc);
}

std::optional<std::string> Documents::AncestryGet() const {
  auto v = impl_.Get(internal::kAncestryKey);
  // A failed read and a missing document give the same answer here, unlike in JWKSGet.
  if (!v.ok() || !v->has_value()) return std::nullopt;
  return std::move(v).value();
}

Status Documents::JWKSPut(std::string_view doc) { return impl_.PutSynced(internal::kJWKSKey, doc); }

Result<std::optional<std::string>> Documents::JWKSGet() const {
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> v, impl_.Get(internal::kJWKSKey));
  if (v.has_value() && v->empty()) return std::optional<std::string>();
  return v;
}

Result<std::optional<StandaloneState>> Documents::StandaloneGet() const {
  NERRA_ASSIGN_OR_RETURN(auto v, impl_.Get(internal::kStandaloneKey));
  if (!v.has_value()) return std::optional<StandaloneState>();
  bool pats = false;
  NERRA_ASSIGN_OR_RETURN(StandaloneState s, internal::DecodeStandalone(*v, &pats));
  // A document that decodes but has no positive since, or leaves the flag unset, is an error and
  // not an absent state.
  if (s.since <= 0 || !pats) return Errorf("invalid standalone journal");
  return std::optional<StandaloneState>(std::move(s));
}

Status Documents::StandalonePut(const StandaloneState& state) {
  return impl_.PutSynced(internal::kStandaloneKey, internal::EncodeStandalone(state));
}

Result<StandaloneState> Documents::CompleteStandalone() {
  // Held across the read and the write, so of two concurrent calls one stamps the time and the
  // other finds ready set and returns that same stamp.
  MutexLock l(impl_.standalone_mu);
  NERRA_ASSIGN_OR_RETURN(auto state, StandaloneGet());
  if (!state.has_value() || state->pending) {
    return Errorf("standalone retirement is not prepared");
  }
  if (!state->ready) {
    // Whole seconds, rounded down, plus one: 5400 ms gives 6, and so does 5000 ms, so the stamp is
    // later than the current time.
    state->since = impl_.NowMs() / 1000 + 1;
    state->ready = true;
    NERRA_RETURN_IF_ERROR(StandalonePut(*state));
  }
  return std::move(*state);
}

}  // namespace nerra::store
