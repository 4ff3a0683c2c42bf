// Record reads and scans of a stream.
#include <limits>

#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"

namespace nerra::store {

using internal::GetBE64;

namespace {

std::string StreamQ(std::string_view s) { return Quote(s); }

}  // namespace

// ---- Reads ----------------------------------------------------------------------------------

ReadResult Store::ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                              const RecordPredicate& pred) const {
  // Collects up to limit accepted records from offset from on. An unknown stream or a limit of 0
  // or less gives an empty result without an error.
  ReadResult res;
  res.next = from;
  if (limit <= 0 || StreamIndex(stream) < 0) return res;
  const std::string prefix = internal::RecordPrefix(stream);
  RangeIter it(impl_->db, RecordKey(stream, from),
               RecordKey(stream, std::numeric_limits<uint64_t>::max()), /*fill_cache=*/false);
  uint64_t bytes = 0;  // stored bytes of the records kept
  for (; it.Valid() && static_cast<int64_t>(res.records.size()) < limit; it->Next()) {
    rocksdb::Slice k = it->key();
    // An exact length makes the eight-byte offset read below stay within the key.
    if (k.size() != prefix.size() + 8) {
      // An error returns no partial page, but next keeps the advance it had made.
      res.records.clear();
      res.status = Errorf("corrupt stream key {} in {}",
                          Quote(std::string_view(k.data(), k.size())), StreamQ(stream));
      return res;
    }
    uint64_t off = GetBE64(std::string_view(k.data() + prefix.size(), 8));
    auto rec =
        internal::DecodeRecord(std::string_view(it->value().data(), it->value().size()), off);
    if (!rec.ok()) {
      res.records.clear();
      res.status = std::move(rec).error();
      return res;
    }
    // Moves past rejected records too: if the predicate turns down 5, 6 and 7, the next read
    // starts at 8 instead of testing them again.
    res.next = off + 1;
    if (!pred || pred(*rec)) {
      res.records.push_back(std::move(rec).value());
      bytes += it->value().size();
      // Tested after the record was added, so one larger than the bound is still returned and a
      // reader gets past it.
      if (bytes >= kMaxReadBytes) break;
    }
  }
  // An iterator also turns invalid on a read failure; without this check that would look like the
  // end of the stream.
  if (!it->status().ok()) {
    res.records.clear();
    res.status = DBError(it->status());
  }
  return res;
}

ReadResult Store::Read(std::string_view stream, uint64_t from, int64_t limit,
                       const TopicPredicate& topic_filter) const {
  if (!topic_filter) return ReadRecords(stream, from, limit, nullptr);
  return ReadRecords(stream, from, limit,
                     [&](const StoredRecord& r) { return topic_filter(r.topic); });
}

// Visits [from, to) in offset order. An unknown stream or an empty range succeeds without a visit.
Status Store::ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                          const ScanVisitor& visit) const {
  if (from >= to || StreamIndex(stream) < 0) return OkStatus();
  const size_t plen = internal::RecordPrefix(stream).size();
  RangeIter it(impl_->db, RecordKey(stream, from), RecordKey(stream, to),
               /*fill_cache=*/false);
  for (; it.Valid(); it->Next()) {
    rocksdb::Slice k = it->key();
    std::string_view key(k.data(), k.size());
    if (key.size() != plen + 8) {
      return Errorf("corrupt stream key {} during scan of {}", Quote(key), StreamQ(stream));
    }
    uint64_t off = GetBE64(key.substr(plen));
    auto rec =
        internal::DecodeRecord(std::string_view(it->value().data(), it->value().size()), off);
    if (!rec.ok()) {
      return Error::Wrapping(
          fmt::format("decode record {} during scan: {}", Quote(key), rec.error().message()),
          rec.error());
    }
    // A visitor that answers false ends the scan early, which counts as success; PolicyPruneTarget
    // stops this way.
    if (!visit(off, rec->ts, key.size() + it->value().size())) return OkStatus();
  }
  if (!it->status().ok()) return DBError(it->status());
  return OkStatus();
}

}  // namespace nerra::store
