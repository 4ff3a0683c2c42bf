// Pruning, the prune journal, gaps, the policy walk and the pending refresh.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/store.h"

namespace nerra::store {

using internal::BE64Value;
using internal::GetBE64;

namespace {

// A stream keeps at most this many journal spans; older ones merge into the oldest.
constexpr size_t kMaxJournalSpans = 64;

// The figures of a half-open run of records. While count is 0 the two timestamps are plain zeros,
// not a time range.
struct Doomed {
  uint64_t count = 0;
  uint64_t bytes = 0;
  int64_t min_ts = 0;
  int64_t max_ts = 0;
};

// Figures of the records of [from, to) about to be removed.
Result<Doomed> ScanDoomed(const DBHandle& db, std::string_view stream, uint64_t from, uint64_t to) {
  // One undecodable record fails the whole scan, and with it the prune, before anything is
  // deleted.
  Doomed d;
  RangeIter it(db, RecordKey(stream, from), RecordKey(stream, to), /*fill_cache=*/false);
  for (; it.Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    // Just the timestamp is used from the decoded record, so 0 stands in for its offset.
    auto rec = internal::DecodeRecord(std::string_view(it->value().data(), it->value().size()), 0);
    if (!rec.ok()) {
      return Error::Wrapping(
          fmt::format("decode record {} during prune: {}", Quote(key), rec.error().message()),
          rec.error());
    }
    // The first record seeds both ends; starting from the zero defaults would pin min_ts at 0.
    // Later records widen the range either way, so timestamps need not rise with the offsets.
    if (d.count == 0) {
      d.min_ts = d.max_ts = rec->ts;
    } else {
      d.min_ts = std::min(d.min_ts, rec->ts);
      d.max_ts = std::max(d.max_ts, rec->ts);
    }
    ++d.count;
    // Key and value sizes together, the same measure ScanRecords hands its visitor.
    d.bytes += key.size() + it->value().size();
  }
  if (!it->status().ok()) return DBError(it->status());
  return d;
}

// The value is two big-endian numbers, from and then to, 16 bytes in all. A failed read, an absent
// key and a value of another length all answer nullopt.
std::optional<RefreshRange> ReadRefresh(const Store::Impl& impl, std::string_view stream) {
  auto v = impl.Get(internal::RefreshKey(stream));
  if (!v.ok() || !v->has_value() || (*v)->size() != 16) return std::nullopt;
  std::string_view b = **v;
  return RefreshRange{GetBE64(b), GetBE64(b.substr(8))};
}

}  // namespace

// Returns the committed spans in key order, which for big-endian offsets is ascending from.
// WriteJournal relies on that order to find the oldest two at the front.
Result<std::vector<PruneSpan>> Store::Impl::ReadJournal(std::string_view stream) const {
  std::vector<PruneSpan> out;
  const std::string prefix = internal::JournalPrefix(stream);
  RangeIter it(db, prefix, internal::JournalEnd(stream));
  for (; it.Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    // Keeps the subtraction of 8 below from wrapping on a short key.
    if (key.size() < prefix.size() + 8) {
      return Errorf("corrupt prune-journal key {} for stream {}", Quote(key), Quote(stream));
    }
    auto span = internal::DecodeJournal(std::string_view(it->value().data(), it->value().size()));
    if (!span.ok()) {
      return Error::Wrapping(fmt::format("corrupt prune-journal entry {} for stream {}: {}",
                                         Quote(key), Quote(stream), span.error().message()),
                             span.error());
    }
    // The start offset comes from the key, whatever the decoded value holds.
    span->from = GetBE64(key.substr(key.size() - 8));
    out.push_back(*span);
  }
  if (!it->status().ok()) {
    Error cause = DBError(it->status());
    return Error::Wrapping(
        fmt::format("read prune journal for stream {}: {}", Quote(stream), cause.message()), cause);
  }
  return out;
}

// Stages the new span and merges old ones to stay within the bound. It reads the committed
// journal, not what txn has staged, so Prune calls it once per transaction and under exclusion.
Status Store::Impl::WriteJournal(Txn& txn, std::string_view stream, const PruneSpan& span) const {
  NERRA_ASSIGN_OR_RETURN(std::vector<PruneSpan> spans, ReadJournal(stream));
  spans.push_back(span);
  bool merged = false;
  // With 64 spans stored, the new one makes 65 and one merge follows: [1,9] and [10,19] become
  // [1,19], the key for 10 is deleted and the key for 1 is rewritten below. The new span is last
  // in the list, so a merge of the first two cannot swallow it.
  while (spans.size() > kMaxJournalSpans) {
    txn.Delete(internal::JournalKey(stream, spans[1].from));
    PruneSpan m;
    m.from = spans[0].from;
    m.to = spans[1].to;
    m.first_ts = std::min(spans[0].first_ts, spans[1].first_ts);
    m.last_ts = std::max(spans[0].last_ts, spans[1].last_ts);
    // Marks that the timestamps now cover several prunes; Gap passes this on as approx.
    m.coalesced = true;
    spans.erase(spans.begin(), spans.begin() + 2);
    spans.insert(spans.begin(), m);
    merged = true;
  }
  if (merged)
    txn.Put(internal::JournalKey(stream, spans[0].from), internal::EncodeJournal(spans[0]));
  txn.Put(internal::JournalKey(stream, span.from), internal::EncodeJournal(span));
  return OkStatus();
}

// The low-water mark is the first offset not pruned. An unknown stream answers 0, which Gap tests
// for.
uint64_t Store::LWM(std::string_view stream) const {
  const int idx = StreamIndex(stream);
  if (idx < 0) return 0;
  MutexLock l(impl_->mu);
  return impl_->counters.lwm[idx];
}

uint64_t Store::StreamBytes(std::string_view stream) const {
  const int idx = StreamIndex(stream);
  if (idx < 0) return 0;
  MutexLock l(impl_->mu);
  return impl_->counters.bytes[idx];
}

// Describes what a reader starting at from has missed, or nullopt when nothing was pruned there.
// With a mark of 100 and from 40 the gap is [40,99]; from 0 is treated as 1.
std::optional<GapSpan> Store::Gap(std::string_view stream, uint64_t from) const {
  const uint64_t lwm = LWM(stream);
  const uint64_t f = from == 0 ? 1 : from;
  if (lwm == 0 || f >= lwm) return std::nullopt;
  GapSpan g;
  g.stream = std::string(stream);
  g.from_offset = f;
  g.to_offset = lwm - 1;
  auto journal = impl_->ReadJournal(stream);
  // A journal that cannot be read costs the gap its timestamps, not its offsets.
  if (journal.ok()) {
    for (const PruneSpan& s : *journal) {
      // first_ts is that of the whole span holding f, so it may be earlier than the record at f.
      if (s.from <= f && f <= s.to) {
        g.first_ts = s.first_ts;
        g.approx = s.coalesced;
      }
      if (s.from <= lwm - 1 && lwm - 1 <= s.to) g.last_ts = s.last_ts;
    }
  }
  return g;
}

// A journal that cannot be read gives the same empty list as a stream that was not pruned.
std::vector<PruneSpan> Store::PruneJournal(std::string_view stream) const {
  auto j = impl_->ReadJournal(stream);
  if (!j.ok()) return {};
  return std::move(j).value();
}

// Removes the records from the low-water mark up to, but not including, up_to, or less where a
// cursor holds them, and answers how many went. The scan runs first without exclusion; the
// exclusive step then checks that it still applies, and commits everything as one transaction.
Result<uint64_t> Store::Prune(std::string_view stream, uint64_t up_to,
                              const std::vector<std::string>& ignored_cursors,
                              const PruneOutcomeFn& outcome) {
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", Quote(stream));
  const Counters before = impl_->Snapshot();
  const uint64_t next = before.next[idx];
  const uint64_t lwm = before.lwm[idx];
  if (up_to <= lwm) return uint64_t{0};
  // up_to equal to next is allowed and empties the stream.
  if (up_to > next) {
    return Errorf("prune {} up to {}: beyond next offset {}", Quote(stream), up_to, next);
  }
  // The costly decode of every doomed record runs before writers are held back.
  NERRA_ASSIGN_OR_RETURN(Doomed scanned, ScanDoomed(impl_->db, stream, lwm, up_to));
  const uint64_t scanned_to = up_to;
  impl_->AfterScan("prune");

  uint64_t removed = 0;
  Status st = impl_->Exclusive([&]() -> Status {
    Counters c = impl_->Snapshot();
    // Another prune since the scan would make its figures wrong, so this one gives up with an
    // error.
    if (c.lwm[idx] != lwm) return Errorf("concurrent prune on stream {}", Quote(stream));
    const std::set<std::string, std::less<>> ignored(ignored_cursors.begin(),
                                                     ignored_cursors.end());
    uint64_t target = up_to;
    NERRA_RETURN_IF_ERROR(impl_->ScanU64Pairs(
        'c', [&](std::string_view name, std::string_view cstream, uint64_t pos) {
          // The record at a cursor's position stays: with up_to 101 and a cursor at 61, the prune
          // ends at 60.
          if (cstream == stream && pos < target && ignored.find(name) == ignored.end()) {
            target = pos;
          }
        }));
    if (target <= lwm) return OkStatus();
    Doomed d = scanned;
    // The earlier figures hold for the full range alone. A lowered target, or a count that does
    // not match the number of offsets, means scanning again.
    if (target != scanned_to || d.count != target - lwm) {
      NERRA_ASSIGN_OR_RETURN(d, ScanDoomed(impl_->db, stream, lwm, target));
    }
    // The journal span has an inclusive end, hence target - 1.
    PruneSpan span{lwm, target - 1, d.min_ts, d.max_ts, false, d.bytes};
    PruneOutcome out;
    // Runs before the commit and under exclusion; an error further down leaves nothing stored
    // although the callback has run.
    if (outcome) out = outcome(span);

    Txn txn(impl_->db.get(), c);
    txn.DeleteRange(RecordKey(stream, lwm), RecordKey(stream, target));
    txn.Put(internal::LWMKey(stream), BE64Value(target));
    // Stops at 0, since the unsigned subtraction would otherwise wrap.
    uint64_t bytes = c.bytes[idx] > d.bytes ? c.bytes[idx] - d.bytes : 0;
    uint64_t o = c.next[idx];
    // Gap records go to the end of the same stream: with next at 500, two of them take 500 and 501
    // and next becomes 502.
    for (const Record& r : out.gap_records) {
      NERRA_RETURN_IF_ERROR(internal::CheckName("topic", r.topic));
      if (!r.kv_path.empty()) {
        NERRA_RETURN_IF_ERROR(internal::CheckName("last-value path", r.kv_path));
        NERRA_RETURN_IF_ERROR(internal::CheckName("last-value node", r.kv_node));
      }
      bool slo = r.source_local_only;
      if (IsMetricsIndex(idx)) {
        NERRA_ASSIGN_OR_RETURN(slo, impl_->MetricLocalOnly(txn, r));
      }
      bytes += impl_->AddRecord(txn, stream, o, r, slo, r.origin_offset);
      ++o;
    }
    if (!out.gap_records.empty()) txn.Put(internal::MetaKey(stream), BE64Value(o));
    if (out.refresh.has_value()) {
      RefreshRange merged = *out.refresh;
      // Merges with a range still pending into one that covers both: [10,20] and [50,60] give
      // [10,60].
      if (auto cur = ReadRefresh(*impl_, stream)) {
        merged.from = std::min(merged.from, cur->from);
        merged.to = std::max(merged.to, cur->to);
      }
      std::string v = BE64Value(merged.from);
      internal::PutBE64(v, merged.to);
      txn.Put(internal::RefreshKey(stream), v);
    }
    txn.Put(internal::BytesKey(stream), BE64Value(bytes));
    NERRA_RETURN_IF_ERROR(impl_->WriteJournal(txn, stream, span));
    NERRA_RETURN_IF_ERROR(impl_->Commit(txn.Sealed()));
    // Memory changes after the commit succeeded, so a failed one leaves the counters as they were.
    c.next[idx] = o;
    c.lwm[idx] = target;
    c.bytes[idx] = bytes;
    impl_->Publish(c);
    removed = d.count;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return removed;
}

// Walks from the oldest record and stops at the first that neither limit dooms, so an old record
// behind a young one stays. The target is exclusive. A zero max_age, max_bytes or scan_cap
// switches that limit off.
PolicyTarget Store::PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                      SystemTime now, std::chrono::nanoseconds max_age,
                                      uint64_t max_bytes, uint64_t stream_bytes, uint64_t floor,
                                      uint64_t scan_cap) const {
  const int64_t max_age_ns = max_age.count();
  const int64_t cutoff = UnixMillis(now) - max_age_ns / 1000000;
  PolicyTarget res;
  res.target = from;
  uint64_t visited = 0;
  uint64_t shed = 0;
  res.status = ScanRecords(stream, from, to, [&](uint64_t off, int64_t ts, uint64_t size) {
    if (scan_cap > 0 && visited >= scan_cap) {
      res.capped = true;
      return false;
    }
    ++visited;
    const bool by_age = max_age_ns > 0 && ts < cutoff;
    // With 1000 bytes stored, a limit of 700 and records of 200, two are shed (1000, then 800) and
    // the walk stops at 600. The middle test guards the unsigned subtraction.
    const bool by_size = max_bytes > 0 && stream_bytes > shed && stream_bytes - shed > max_bytes;
    if (!by_age && !by_size) return false;
    if (off < floor) {
      shed += size;
      res.target = off + 1;
      return true;
    }
    // The limits would drop this record, but floor protects it.
    res.clamped = true;
    return false;
  });
  return res;
}

std::optional<RefreshRange> Store::RefreshPending(std::string_view stream) const {
  return ReadRefresh(*impl_, stream);
}

// Drops the stored range whole, with everything Prune merged into it.
Status Store::ClearRefreshPending(std::string_view stream) {
  NERRA_RETURN_IF_ERROR(internal::CheckName("stream", stream));
  return impl_->Write(0, [&](Txn& txn) -> Status {
    txn.Delete(internal::RefreshKey(stream));
    return OkStatus();
  });
}

}  // namespace nerra::store
