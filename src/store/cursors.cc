// Cursors, children's high-water marks and the replicated apply.
#include "base/text.h"
#include "log/log.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/store.h"

namespace nerra::store {

using internal::BE64Value;
using internal::GetBE64;

namespace {

// Point read of a BE64 value; `absent` when there is none. A failed read or a value of another
// width is an error naming `what`.
Result<uint64_t> ReadU64(const Store::Impl& impl, const std::string& key, uint64_t absent,
                         std::string_view what) {
  NERRA_ASSIGN_OR_RETURN(auto v, impl.Get(key));
  if (!v.has_value()) return absent;
  if (v->size() != 8) return Errorf("corrupt {}: {} bytes", what, v->size());
  return GetBE64(*v);
}

// Both names become parts of the same key, so one bad name would spoil the split between them.
Status CheckCursorNames(std::string_view name, std::string_view stream) {
  NERRA_RETURN_IF_ERROR(internal::CheckName("cursor name", name));
  return internal::CheckName("cursor stream", stream);
}

}  // namespace

// Visits the keys made of a family letter and two names that have a BE64 value. The names are
// views into the iterator's key and hold only during the call, so visitors copy what they keep.
Status Store::Impl::ScanU64Pairs(
    char family,
    const std::function<void(std::string_view, std::string_view, uint64_t)>& visit) const {
  // Two-byte bounds, the upper one exclusive: family 'c' stops before the time stamps under ct\0.
  std::string lower{family, '\0'};
  std::string upper{family, '\x01'};
  RangeIter it(db, lower, upper);
  for (; it.Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    std::string_view rest = key.substr(2);
    size_t z = rest.find('\0');
    // An entry without a second separator or with a value of another width is passed over, so it
    // does not end the scan for the others.
    if (z == std::string_view::npos || it->value().size() != 8) continue;
    visit(rest.substr(0, z), rest.substr(z + 1), GetBE64(std::string_view(it->value().data(), 8)));
  }
  if (!it->status().ok()) return DBError(it->status());
  return OkStatus();
}

// A cursor that does not exist reads as position 1, the same start AdvanceCursor assumes.
Result<uint64_t> Store::CursorGet(std::string_view name, std::string_view stream) const {
  NERRA_RETURN_IF_ERROR(CheckCursorNames(name, stream));
  return ReadU64(*impl_, internal::CursorKey(name, stream), 1,
                 fmt::format("cursor {} on stream {}", Quote(name), Quote(stream)));
}

// Moves a cursor forward only, and answers whether it moved. With 10 stored, positions 7 and 10
// change nothing and answer false, while 11 is written.
Result<bool> Store::Impl::AdvanceCursor(Txn& txn, std::string_view name, std::string_view stream,
                                        uint64_t position) const {
  const std::string key = internal::CursorKey(name, stream);
  NERRA_ASSIGN_OR_RETURN(auto cur, txn.Get(key));
  uint64_t stored = 1;
  if (cur.has_value()) {
    // A damaged position is reported and not overwritten, since it cannot be told whether the new
    // one lies ahead of it.
    if (cur->size() != 8) {
      return Errorf("corrupt cursor {} on stream {}: {} bytes", Quote(name), Quote(stream),
                    cur->size());
    }
    stored = GetBE64(*cur);
  }
  // An absent cursor counts as 1, so acknowledging position 1 creates no key; CursorSetIfAbsent
  // does create one.
  if (stored >= position) return false;
  txn.Put(key, BE64Value(position));
  // Written in the same transaction as the position, so the age used by ProtectedCursors restarts
  // with each advance.
  txn.Put(internal::CursorTSKey(name, stream), BE64Value(NowMs()));
  return true;
}

// The comparison with the stored position happens inside the write, not before it. `sync` is
// handed to Write and is the only difference between the two public acknowledge calls.
Result<bool> Store::Impl::AckCursor(std::string_view name, std::string_view stream,
                                    uint64_t position, bool sync) {
  NERRA_RETURN_IF_ERROR(CheckCursorNames(name, stream));
  bool moved = false;
  Status st = Write(
      0,
      [&](Txn& txn) -> Status {
        NERRA_ASSIGN_OR_RETURN(moved, AdvanceCursor(txn, name, stream, position));
        return OkStatus();
      },
      sync);
  if (!st.ok()) return std::move(st).error();
  return moved;
}

Result<bool> Store::CursorAck(std::string_view name, std::string_view stream, uint64_t position) {
  return impl_->AckCursor(name, stream, position, /*sync=*/true);
}

Result<bool> Store::CursorAckUnsynced(std::string_view name, std::string_view stream,
                                      uint64_t position) {
  return impl_->AckCursor(name, stream, position, /*sync=*/false);
}

// Seats a new cursor at exactly `position`, and never moves an existing one, not even forward.
// Answers whether it was created.
Result<bool> Store::CursorSetIfAbsent(std::string_view name, std::string_view stream,
                                      uint64_t position) {
  NERRA_RETURN_IF_ERROR(CheckCursorNames(name, stream));
  bool created = false;
  Status st = impl_->Write(0, [&](Txn& txn) -> Status {
    // Reset inside the function, so the answer would not carry over if it were run more than once.
    created = false;
    const std::string key = internal::CursorKey(name, stream);
    // Only absence re-seats a cursor: a failed read must not move an existing one.
    NERRA_ASSIGN_OR_RETURN(auto cur, txn.Get(key));
    if (cur.has_value()) return OkStatus();
    txn.Put(key, BE64Value(position));
    txn.Put(internal::CursorTSKey(name, stream), BE64Value(impl_->NowMs()));
    created = true;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return created;
}

// Removes the time stamp too: left behind, it would be kept by CursorMarkSeen and make a later
// cursor of the same name look old. Deleting a cursor that does not exist is no error, and
// CursorGet reads 1 afterwards.
Status Store::CursorDelete(std::string_view name, std::string_view stream) {
  NERRA_RETURN_IF_ERROR(CheckCursorNames(name, stream));
  return impl_->Write(0, [&](Txn& txn) -> Status {
    txn.Delete(internal::CursorKey(name, stream));
    txn.Delete(internal::CursorTSKey(name, stream));
    return OkStatus();
  });
}

// Gives a cursor its first time stamp, from which its age counts until it advances. There is no
// result, so a failure only shows in the log.
void Store::CursorMarkSeen(std::string_view name, std::string_view stream, SystemTime seen) {
  Status st = CheckCursorNames(name, stream);
  if (st.ok()) {
    st = impl_->Write(0, [&](Txn& txn) -> Status {
      const std::string key = internal::CursorTSKey(name, stream);
      auto cur = txn.Get(key);
      // An existing nonzero stamp stays, so repeated calls do not make the cursor look younger.
      if (cur.ok() && cur->has_value() && (*cur)->size() == 8 && GetBE64(**cur) != 0) {
        return OkStatus();
      }
      txn.Put(key, BE64Value(static_cast<uint64_t>(UnixMillis(seen))));
      return OkStatus();
    });
  }
  if (!st.ok()) {
    log::Default().Warn("store: persisting cursor first-sighting timestamp failed",
                        {{"cursor", name}, {"stream", stream}, {"err", st.error()}});
  }
}

// Does one extra point read for each cursor to fetch its time stamp. If the scan fails, the
// cursors read so far are returned and a warning is logged.
std::vector<CursorInfo> Store::Cursors() const {
  std::vector<CursorInfo> out;
  Status st = impl_->ScanU64Pairs('c', [&](std::string_view name, std::string_view stream,
                                           uint64_t pos) {
    CursorInfo ci;
    ci.name = std::string(name);
    ci.stream = std::string(stream);
    ci.position = pos;
    // The time stamp only ages the cursor: an unreadable one counts as never seen.
    const auto stamp = static_cast<int64_t>(
        ReadU64(*impl_, internal::CursorTSKey(name, stream), 0, "cursor time stamp").value_or(0));
    // Zero stands for no stamp and leaves `last_advance` unset.
    if (stamp != 0) ci.last_advance = SystemTime(std::chrono::milliseconds(stamp));
    out.push_back(std::move(ci));
  });
  if (!st.ok()) log::Default().Warn("store: cursor scan stopped early", {{"err", st.error()}});
  return out;
}

// Splits the stream's cursors by the time since their last advance. With a limit of one hour, a
// cursor that moved two hours ago is stale and one that moved ten minutes ago is protected.
ProtectedCursorsResult Store::ProtectedCursors(std::string_view stream, SystemTime now,
                                               std::chrono::nanoseconds stale_after) const {
  ProtectedCursorsResult res;
  const int64_t now_ms = UnixMillis(now);
  const int64_t stale_after_ns = stale_after.count();
  for (CursorInfo& c : Cursors()) {
    if (c.stream != stream) continue;
    // A cursor without a time stamp gets age 0 and therefore counts as protected.
    const int64_t last = c.last_advance.has_value() ? UnixMillis(*c.last_advance) : now_ms;
    // Computed in 128 bits because milliseconds times 1000000 can leave the int64 range: 10^13 ms
    // would be 10^19 ns, above the maximum of about 9.22 * 10^18.
    const __int128 age_ns = (static_cast<__int128>(now_ms) - last) * 1000000;
    // A limit of zero or less turns staleness off. An age equal to the limit, or a stamp in the
    // future, still protects the cursor.
    if (stale_after_ns > 0 && age_ns > stale_after_ns) {
      res.stale_cursors.push_back(std::move(c));
    } else {
      res.protected_cursors.push_back(std::move(c));
    }
  }
  return res;
}

// Without a stored mark the answer is 0, not 1 as for a cursor: the mark is the last child offset
// applied, and 0 means none yet.
Result<uint64_t> Store::HWMGet(std::string_view child, std::string_view stream) const {
  NERRA_RETURN_IF_ERROR(internal::CheckName("child", child));
  NERRA_RETURN_IF_ERROR(internal::CheckName("stream", stream));
  return ReadU64(*impl_, internal::HWMKey(child, stream), 0,
                 fmt::format("high-water mark of {} on stream {}", Quote(child), Quote(stream)));
}

// Like Cursors, returns what was read before a failed scan and logs the failure.
std::vector<HWMInfo> Store::HWMs() const {
  std::vector<HWMInfo> out;
  Status st =
      impl_->ScanU64Pairs('h', [&](std::string_view child, std::string_view stream, uint64_t hwm) {
        out.push_back(HWMInfo{std::string(child), std::string(stream), hwm});
      });
  if (!st.ok()) {
    log::Default().Warn("store: high-water mark scan stopped early", {{"err", st.error()}});
  }
  return out;
}

// Appends a child's batch so that a batch sent again has no second effect: only records above the
// stored mark are added, at this store's own next offsets. With mark 5, next offset 100 and child
// offsets 4 to 7, the records 6 and 7 land at 100 and 101, `first` is 100 and the mark becomes 7.
Result<ApplyResult> Store::ApplyReplicated(std::string_view child, std::string_view stream,
                                           const std::vector<ReplRecord>& records) {
  NERRA_RETURN_IF_ERROR(internal::CheckName("child", child));
  size_t weight = 0;
  for (const ReplRecord& r : records) weight += r.payload.size() + r.topic.size();
  const int idx = StreamIndex(stream);
  // Every record is encoded before the write joins the queue; which of them land is decided in
  // it, against the stored mark.
  std::vector<Record> recs(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const ReplRecord& r = records[i];
    // A skip entry leaves an empty Record in its place, so that `prepared[i]` still belongs to
    // `records[i]`.
    if (r.skip_from != 0) continue;
    Record& rec = recs[i];
    rec.topic = r.topic;
    rec.payload = r.payload;
    rec.ts = r.ts;
    rec.attribution = r.attribution;
    rec.kv_path = r.kv_path;
    rec.kv_node = r.kv_node;
    rec.kv_delete = r.kv_delete;
  }
  std::vector<PreparedRecord> prepared;
  prepared.reserve(recs.size());
  for (const Record& rec : recs) prepared.emplace_back(rec);
  const std::string prefix = internal::RecordPrefix(stream);
  ApplyResult out;
  Status st = impl_->Write(weight, [&](Txn& txn) -> Status {
    out = ApplyResult{};
    const std::string hkey = internal::HWMKey(child, stream);
    // Only absence reads as mark 0: an unreadable mark must not re-apply a batch.
    NERRA_ASSIGN_OR_RETURN(auto stored, txn.Get(hkey));
    uint64_t m0 = 0;
    if (stored.has_value()) {
      if (stored->size() != 8) {
        return Errorf("corrupt high-water mark of child {} on stream {}: {} bytes", Quote(child),
                      Quote(stream), stored->size());
      }
      m0 = GetBE64(*stored);
    }
    // Set early, so a batch with nothing new still answers the current mark.
    out.hwm = m0;
    if (idx < 0) return Errorf("unknown stream {}", Quote(stream));
    // The loop works on local copies of the next offset, the byte count and the mark; the
    // transaction's counters change only after the whole batch has passed.
    uint64_t o = txn.counters.next[idx];
    uint64_t c = txn.counters.bytes[idx];
    uint64_t m = m0;
    std::vector<ReplRecord> applied;
    for (size_t i = 0; i < records.size(); ++i) {
      const ReplRecord& r = records[i];
      if (r.skip_from != 0) {
        // A skip range runs from `skip_from` to `child_offset`, is allowed only where
        // IsMetricsIndex holds and carries no topic or payload. It is checked before the mark, so
        // a malformed one fails even if its offset was already applied.
        if (!IsMetricsIndex(idx) || r.child_offset < r.skip_from || !r.topic.empty() ||
            !r.payload.empty()) {
          return Errorf("invalid metric skip range");
        }
      }
      // The mark rises within the loop, so a repeated or lower offset in the same batch is dropped
      // too: 6, 6, 7 adds two records.
      if (r.child_offset <= m) continue;  // applied before
      if (r.skip_from != 0) {
        // Moves the mark without using a local offset: from mark 5, a skip of 6 to 9 gives mark 9
        // and the next record still lands at `o`.
        m = r.child_offset;
        applied.push_back(r);
        continue;
      }
      NERRA_RETURN_IF_ERROR(internal::CheckName("topic", r.topic));
      if (!r.kv_path.empty()) {
        NERRA_RETURN_IF_ERROR(internal::CheckName("last-value path", r.kv_path));
        NERRA_RETURN_IF_ERROR(internal::CheckName("last-value node", r.kv_node));
      }
      // A record without an origin offset takes the child's offset as its origin; the stored
      // record and the copy in `applied` both get this value.
      const uint64_t oo = r.origin_offset != 0 ? r.origin_offset : r.child_offset;
      c += impl_->AddPrepared(txn, prefix, o, prepared[i], false, oo);
      ++o;
      m = r.child_offset;
      applied.push_back(r);
      applied.back().origin_offset = oo;
    }
    if (applied.empty()) return OkStatus();
    // Set only when a record landed; a batch of skips alone moves the mark and leaves `first` at
    // its default.
    if (o > txn.counters.next[idx]) out.first = txn.counters.next[idx];
    // The mark shares the transaction with the records. Written separately, a crash in between
    // could apply records twice or lose them.
    txn.Put(hkey, BE64Value(m));
    txn.counters.next[idx] = o;
    txn.counters.bytes[idx] = c;
    out.applied = std::move(applied);
    out.hwm = m;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

}  // namespace nerra::store
