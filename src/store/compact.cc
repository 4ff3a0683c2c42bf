// Compaction and eviction: removing records and last values from inside a stream.
#include <unordered_map>

#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/store.h"

namespace nerra::store {

using internal::BE64Value;
using internal::GetBE64;

namespace {

// Visits the decoded records of [from, to). `key_error` and `decode_error` name the operation in
// the messages of a corrupt key and an undecodable value. The visitor answers whether to go on.
Status VisitRecords(const DBHandle& db, std::string_view stream, uint64_t from, uint64_t to,
                    const std::function<Error(std::string_view key)>& key_error,
                    const std::function<Error(std::string_view key, const Error&)>& decode_error,
                    const std::function<bool(uint64_t off, std::string_view key,
                                             const StoredRecord&, size_t)>& visit) {
  // Ends here for an empty or inverted range, before an iterator gets bounds in the wrong order.
  if (from >= to) return OkStatus();
  const size_t plen = internal::RecordPrefix(stream).size();
  // A pass over a long stream would otherwise push blocks in frequent use out of the block cache.
  RangeIter it(db, RecordKey(stream, from), RecordKey(stream, to), /*fill_cache=*/false);
  for (; it.Valid(); it->Next()) {
    // Points into the iterator and holds only until Next, so a visitor that keeps the key must
    // copy it, as EvictRecords does.
    std::string_view key(it->key().data(), it->key().size());
    // GetBE64 needs its 8 bytes, so a key of another length is reported rather than read.
    if (key.size() != plen + 8) return key_error(key);
    uint64_t off = GetBE64(key.substr(plen));
    auto rec =
        internal::DecodeRecord(std::string_view(it->value().data(), it->value().size()), off);
    if (!rec.ok()) return decode_error(key, rec.error());
    if (!visit(off, key, *rec, it->value().size())) return OkStatus();
  }
  // Valid() turns false at the end of the range and also on a failed read; only the status tells a
  // full scan from a broken one.
  if (!it->status().ok()) return DBError(it->status());
  return OkStatus();
}

// Runs both passes of Compact: VisitRecords with compaction's messages and a visitor that never
// stops early.
Status ScanCompaction(
    const DBHandle& db, std::string_view stream, uint64_t from, uint64_t to,
    const std::function<void(uint64_t, std::string_view, const StoredRecord&, size_t)>& visit) {
  return VisitRecords(
      db, stream, from, to,
      [&](std::string_view key) {
        return Errorf("corrupt stream key {} during compaction of {}", Quote(key), Quote(stream));
      },
      [&](std::string_view key, const Error& e) {
        return Error::Wrapping(
            fmt::format("decode record {} during compaction: {}", Quote(key), e.message()), e);
      },
      [&](uint64_t off, std::string_view key, const StoredRecord& r, size_t vlen) {
        visit(off, key, r, vlen);
        return true;
      });
}

// What the first pass of Compact remembers for a topic, to be compared with each record in the
// second.
struct Latest {
  uint64_t offset = 0;
  bool empty = false;
};

}  // namespace

// Keeps the newest record of each topic and deletes the older ones, and also a newest record with
// an empty payload (a tombstone) once all cursors of the stream are past it. The first scan runs
// outside Exclusive and finds the newest offsets; the second runs inside and deletes. With topic
// "a" at 5 and 9, both with payloads, 5 goes and 9 stays.
Result<CompactStats> Store::Compact(std::string_view stream) {
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", Quote(stream));
  const Counters before = impl_->Snapshot();
  const uint64_t next = before.next[idx];
  const uint64_t lwm = before.lwm[idx];

  std::unordered_map<std::string, Latest> latest;
  NERRA_RETURN_IF_ERROR(
      ScanCompaction(impl_->db, stream, lwm, next,
                     [&](uint64_t off, std::string_view, const StoredRecord& r, size_t) {
                       // Keys are visited in ascending offset order, so plain overwriting leaves
                       // the newest record.
                       latest[r.topic] = Latest{off, r.payload.empty()};
                     }));
  if (latest.empty()) return CompactStats{};
  impl_->AfterScan("compact");

  CompactStats stats;
  Status st = impl_->Exclusive([&]() -> Status {
    Counters c = impl_->Snapshot();
    // An append may have superseded a record the map calls newest, and a prune may have moved the
    // lower bound. The map is then out of date, so the call fails before anything is deleted.
    if (c.lwm[idx] != lwm || c.next[idx] != next) {
      return Errorf("concurrent write on stream {} during compaction", Quote(stream));
    }
    // Becomes the lowest cursor position on the stream, or stays at `next` without cursors. With
    // cursors at 40 and 70 a tombstone at 39 may go, but one at 40 must stay for the reader that
    // has not passed it.
    uint64_t floor = next;
    NERRA_RETURN_IF_ERROR(
        impl_->ScanU64Pairs('c', [&](std::string_view, std::string_view cstream, uint64_t pos) {
          if (cstream == stream && pos < floor) floor = pos;
        }));
    Txn txn(impl_->db.get(), c);
    CompactStats s;
    NERRA_RETURN_IF_ERROR(
        ScanCompaction(impl_->db, stream, lwm, next,
                       [&](uint64_t off, std::string_view key, const StoredRecord& r, size_t vlen) {
                         auto it = latest.find(r.topic);
                         if (it == latest.end())
                           return;  // cannot happen: the stream did not change
                         // Any older record counts as superseded, even one with an empty payload.
                         if (off < it->second.offset) {
                           ++s.superseded;
                         } else if (r.payload.empty() && off < floor) {
                           ++s.tombstones;
                         } else {
                           // The newest record with a payload, or a tombstone that a cursor still
                           // has to pass, is kept.
                           return;
                         }
                         txn.Delete(key);
                         s.bytes += key.size() + vlen;
                       }));
    if (s.superseded == 0 && s.tombstones == 0) return OkStatus();
    // Clamped so that the unsigned counter cannot wrap: with 500 counted and 620 found, the
    // counter goes to 0 and 500 is reported.
    s.bytes = std::min(s.bytes, c.bytes[idx]);
    c.bytes[idx] -= s.bytes;
    txn.Put(internal::BytesKey(stream), BE64Value(c.bytes[idx]));
    NERRA_RETURN_IF_ERROR(impl_->Commit(&txn.batch));
    // Published only after the commit succeeded, so a failed commit leaves the counters in memory
    // as they were.
    impl_->Publish(c);
    stats = s;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return stats;
}

// Deletes the records whose topic `pick` accepts, examining at most `max_scan` per call; pass
// `resume` as the next `from` until `done`. For records 1 to 10 with a limit of 4, the first call
// examines 1 to 4 and resumes at 5.
Result<EvictStats> Store::EvictRecords(std::string_view stream, uint64_t from, uint64_t max_scan,
                                       const TopicPredicate& pick) {
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", Quote(stream));
  if (max_scan == 0) return Errorf("evict {}: maxScan must be positive", Quote(stream));
  const Counters before = impl_->Snapshot();
  const uint64_t next = before.next[idx];
  const uint64_t lwm = before.lwm[idx];
  const uint64_t start = std::max(from, lwm);
  if (start >= next) return EvictStats{0, 0, next, true};

  std::vector<std::string> picked;
  uint64_t found = 0;
  uint64_t examined = 0;
  EvictStats res;
  // Assumes the scan reaches the end; the visitor corrects both fields when the limit stops it.
  res.resume = next;
  res.done = true;
  NERRA_RETURN_IF_ERROR(VisitRecords(
      impl_->db, stream, start, next,
      [&](std::string_view key) {
        return Errorf("corrupt stream key {} during eviction from {}", Quote(key), Quote(stream));
      },
      [&](std::string_view key, const Error& e) {
        return Error::Wrapping(
            fmt::format("decode record {} during eviction: {}", Quote(key), e.message()), e);
      },
      [&](uint64_t off, std::string_view key, const StoredRecord& r, size_t vlen) {
        // Tested before counting, so a range with exactly `max_scan` records still ends as done.
        if (examined >= max_scan) {
          res.done = false;
          res.resume = off;
          return false;
        }
        ++examined;
        if (pick && pick(r.topic)) {
          picked.emplace_back(key);
          found += key.size() + vlen;
        }
        return true;
      }));
  if (picked.empty()) return res;
  impl_->AfterScan("evict");

  Status st = impl_->Exclusive([&]() -> Status {
    Counters c = impl_->Snapshot();
    // Appends do not matter, since they land beyond the scanned range. A prune may already have
    // deleted picked records and taken off their bytes, which would then be subtracted twice.
    if (c.lwm[idx] != lwm) {
      return Errorf("concurrent prune on stream {} during eviction", Quote(stream));
    }
    Txn txn(impl_->db.get(), c);
    for (const std::string& k : picked) txn.Delete(k);
    found = std::min(found, c.bytes[idx]);
    c.bytes[idx] -= found;
    txn.Put(internal::BytesKey(stream), BE64Value(c.bytes[idx]));
    NERRA_RETURN_IF_ERROR(impl_->Commit(&txn.batch));
    impl_->Publish(c);
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  res.removed = picked.size();
  res.bytes = found;
  return res;
}

// Covers the last values of all paths and nodes, and answers how many keys it picked and deleted.
Result<uint64_t> Store::EvictKV(const TopicPredicate& pick) {
  std::vector<std::string> picked;
  {
    // The lengths are given because the literals contain a zero byte, at which a plain C string
    // would end. No UTF-8 name holds the byte \xff, so the upper bound lies behind the whole
    // family.
    RangeIter it(impl_->db, std::string("k\0", 2), std::string("k\0\xff", 3));
    for (; it.Valid(); it->Next()) {
      std::string_view key(it->key().data(), it->key().size());
      std::string_view rest = key.substr(2);
      size_t a = rest.find('\0');
      if (a == std::string_view::npos) continue;
      // For path "p", node "n" and topic "t", `rest` has its zero bytes at 1 and 3, and the topic
      // starts at 4.
      size_t b = rest.find('\0', a + 1);
      if (b == std::string_view::npos) continue;
      if (pick && pick(rest.substr(b + 1))) picked.emplace_back(key);
    }
    if (!it->status().ok()) {
      Error cause = DBError(it->status());
      return Error::Wrapping(fmt::format("store: kv eviction: {}", cause.message()), cause);
    }
  }
  if (picked.empty()) return uint64_t{0};
  Status st = impl_->Exclusive([&]() -> Status {
    // No counter changes here, so a bare batch is enough and nothing is published.
    rocksdb::WriteBatch batch;
    for (const std::string& k : picked) batch.Delete(k);
    return impl_->Commit(&batch);
  });
  if (!st.ok()) return std::move(st).error();
  return static_cast<uint64_t>(picked.size());
}

}  // namespace nerra::store
