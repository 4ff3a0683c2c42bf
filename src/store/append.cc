// Appends: the checks and encoding done before a writer joins the queue, and every append
// form staged in its group.
#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"

namespace nerra::store {

namespace {

std::string StreamQ(std::string_view s) { return Quote(s); }

}  // namespace

// ---- Appends --------------------------------------------------------------------------------

PreparedRecord::PreparedRecord(const Record& r) : record(&r), text(r) {
  // An empty `kv_key` is how `AddPrepared` knows that a record has no last value. The struct keeps
  // a pointer to `r`, so the record must stay in place until its write is over.
  if (!r.kv_path.empty()) kv_key = internal::KVKey(r.kv_path, r.kv_node, r.topic);
}

// Stages one record at an offset chosen by the caller, plus the change to its last value, and
// answers the bytes of the record's key and value. The last-value entry is not in that sum, and
// the stream's counters are left for the caller to advance.
uint64_t Store::Impl::AddPrepared(Txn& txn, std::string_view prefix, uint64_t offset,
                                  const PreparedRecord& p, bool source_local_only,
                                  uint64_t origin_offset) const {
  // An origin offset of 0 means the record has none and is its own origin: at offset 7, an origin
  // of 0 is written as 7 and an origin of 3 as 3.
  const uint64_t oo = origin_offset != 0 ? origin_offset : offset;
  std::string be64;
  internal::PutBE64(be64, offset);
  // The largest 64-bit number, 18446744073709551615, has 20 digits. The buffer has no room for a
  // terminator, so the length `n` has to travel with it.
  char digits[20];
  const size_t n = internal::DecimalDigits(oo, digits);
  const std::string_view open = internal::RecordText::Open(source_local_only);
  const std::string_view head = p.text.Head(), tail = p.text.Tail();
  // The offset is stored big-endian so that byte order of the keys is offset order within a
  // stream. `be64` must be filled before this line, since the slice points into it.
  const rocksdb::Slice key[] = {{prefix.data(), prefix.size()}, be64};
  // Only the opening and the digits depend on what is known inside the write. Head and tail were
  // encoded before the queue, which keeps the work of the group's leader small.
  const rocksdb::Slice value[] = {{open.data(), open.size()},
                                  {head.data(), head.size()},
                                  {digits, n},
                                  {tail.data(), tail.size()}};
  txn.PutRecord(rocksdb::SliceParts(key, 2), rocksdb::SliceParts(value, 4));
  ++txn.records;
  // Goes into the same transaction as the record. The stored value carries both offsets, which the
  // guarded appends below read back as `kv.o` and `kv.oo`.
  if (!p.kv_key.empty()) {
    if (p.record->kv_delete) {
      txn.DeleteLastValue(p.kv_key);
    } else {
      txn.PutLastValue(p.kv_key, p.text.KVJSON(offset, oo));
    }
  }
  return prefix.size() + be64.size() + open.size() + head.size() + n + tail.size();
}

// For a caller without a prepared record: the encoding happens here, within the transaction. As
// with `AddPrepared`, advancing the counters by the result is up to the caller.
uint64_t Store::Impl::AddRecord(Txn& txn, std::string_view stream, uint64_t offset, const Record& r,
                                bool source_local_only, uint64_t origin_offset) const {
  return AddPrepared(txn, internal::RecordPrefix(stream), offset, PreparedRecord(r),
                     source_local_only, origin_offset);
}

Status Store::Impl::CheckAppend(std::string_view stream,
                                const std::vector<const Record*>& records) const {
  // Read once, so that all records of an append are held to the same limit even if it changes
  // meanwhile. 0 means no limit. Only the payload counts: with a limit of 1024, 1024 bytes pass
  // and 1025 fail.
  const uint64_t limit = max_record_bytes.load();
  if (limit != 0) {
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = *records[i];
      if (r.payload.size() > limit) {
        return Error::Wrapping(
            fmt::format("stream {} record {} ({}): {} bytes > {}: {}", StreamQ(stream), i, r.topic,
                        r.payload.size(), limit, ErrRecordTooLarge.message()),
            ErrRecordTooLarge);
      }
    }
  }
  // Names come after all the sizes, so an oversized record anywhere in the batch is reported ahead
  // of a bad topic in an earlier one.
  for (const Record* r : records) {
    NERRA_RETURN_IF_ERROR(internal::CheckName("topic", r->topic));
    // A node without a path is not checked, because without a path no last-value key is built from
    // it.
    if (!r->kv_path.empty()) {
      NERRA_RETURN_IF_ERROR(internal::CheckName("last-value path", r->kv_path));
      NERRA_RETURN_IF_ERROR(internal::CheckName("last-value node", r->kv_node));
    }
  }
  return OkStatus();
}

// Gives the records consecutive offsets from the transaction's counters: with `next` at 5, three
// records get 5, 6 and 7, `next` becomes 8 and the range is {5, 7}. `idx` must be a known stream
// and `records` not empty, as the last offset is computed as `o - 1`.
Status Store::Impl::AppendLocked(Txn& txn, int idx, std::string_view stream,
                                 const std::vector<PreparedRecord>& records, AppendResult* out) {
  const bool metrics = IsMetricsIndex(idx);
  const std::string prefix = internal::RecordPrefix(stream);
  uint64_t o = txn.counters.next[idx];
  uint64_t c = txn.counters.bytes[idx];
  const uint64_t first = o;
  for (const PreparedRecord& p : records) {
    bool slo = p.record->source_local_only;
    // For metrics streams the policy, when there is one, replaces the record's own flag. It is
    // looked up through the transaction, so it cannot be settled in `Prepare`, which only builds
    // the key.
    if (metrics && local_only != nullptr) {
      NERRA_ASSIGN_OR_RETURN(slo, LocalOnlyAt(txn, p.policy_key));
    }
    c += AddPrepared(txn, prefix, o, p, slo, p.record->origin_offset);
    ++o;
  }
  // Written back only after the last record. A failed policy lookup, the one error here, leaves
  // the counters alone, but earlier records of the batch are already staged, so a caller with
  // several records must fail its whole write.
  txn.counters.next[idx] = o;
  txn.counters.bytes[idx] = c;
  *out = AppendResult{first, o - 1};
  return OkStatus();
}

namespace {

// What the appending thread does before it joins the write queue: the checks that need no
// stored state and the encoding of every record. Answers the payload weight of the append.
size_t Prepare(const Store::Impl& impl, std::string_view stream,
               const std::vector<const Record*>& records, Status* checked,
               std::vector<PreparedRecord>* prepared) {
  *checked = impl.CheckAppend(stream, records);
  // Computed even when the check failed, because `AppendIfKVUnchanged` and `AppendIfKVsUnchanged`
  // still queue their write then. A payload of 100 bytes with a topic of 5 weighs 105; this is not
  // the encoded size that goes into the byte counter.
  size_t weight = 0;
  for (const Record* r : records) weight += r->payload.size() + r->topic.size();
  // `prepared` stays empty after a failed check, so callers must look at `checked` before they
  // hand it to `AppendLocked`.
  if (!checked->ok()) return weight;
  prepared->reserve(records.size());
  const bool metrics = IsMetricsIndex(StreamIndex(stream));
  for (const Record* r : records) {
    PreparedRecord& p = prepared->emplace_back(*r);
    if (metrics) p.policy_key = impl.PolicyKey(*r);
  }
  return weight;
}

// The pointers lead into `records`, which must neither be resized nor destroyed while prepared
// records refer to it. The returned vector itself may go as soon as `Prepare` is done.
std::vector<const Record*> Pointers(const std::vector<Record>& records) {
  std::vector<const Record*> ptrs;
  ptrs.reserve(records.size());
  for (const Record& r : records) ptrs.push_back(&r);
  return ptrs;
}

}  // namespace

Result<AppendResult> Store::Impl::AppendPlain(std::string_view stream,
                                              const std::vector<Record>& records) {
  // Comes before the stream lookup: an empty batch succeeds with a default range even for an
  // unknown stream.
  if (records.empty()) return AppendResult{};
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(*this, stream, Pointers(records), &checked, &prepared);
  if (!checked.ok()) return std::move(checked).error();
  AppendResult out;
  Status st =
      Write(weight, [&](Txn& txn) { return AppendLocked(txn, idx, stream, prepared, &out); });
  if (!st.ok()) return std::move(st).error();
  return out;
}

// `done` runs on the calling thread, before this returns, when the batch is empty, the stream
// unknown or a check fails. Otherwise it runs from the write's completion, so callers must be
// ready for both.
void Store::AppendAsync(std::string_view stream, std::vector<Record> records,
                        std::function<void(Result<AppendResult>)> done) {
  if (records.empty()) return done(AppendResult{});
  const int idx = StreamIndex(stream);
  if (idx < 0) return done(Errorf("unknown stream {}", StreamQ(stream)));
  // What the group's leader stages from and answers into; alive until `done` ran.
  struct Pending {
    std::string stream;
    std::vector<Record> records;
    std::vector<PreparedRecord> prepared;
    AppendResult out;
    std::function<void(Result<AppendResult>)> done;
  };
  auto p = std::make_shared<Pending>();
  p->stream = std::string(stream);
  // Moved to their final place before `Prepare`, which stores pointers to the single records. The
  // stream name is copied for a similar reason: the caller's view may be gone when the group is
  // staged.
  p->records = std::move(records);
  p->done = std::move(done);
  Status checked;
  const size_t weight = Prepare(*impl_, stream, Pointers(p->records), &checked, &p->prepared);
  if (!checked.ok()) return p->done(std::move(checked).error());
  // A plain pointer that does not keep the store alive: it must outlive the queued write.
  Impl* impl = impl_.get();
  impl_->WriteAsync(
      weight, Linger::kNo,
      [impl, idx, p](Txn& txn) {
        return impl->AppendLocked(txn, idx, p->stream, p->prepared, &p->out);
      },
      [p](Status st) {
        if (st.ok()) return p->done(p->out);
        p->done(std::move(st).error());
      });
}

// Answers one result per record, in order, with the offset or that record's own error. All
// accepted records share one write: with `next` at 5, a valid record, one for an unknown stream
// and another valid one for the first stream give 5, an error and 6.
std::vector<Result<uint64_t>> Store::AppendEach(const std::vector<StreamRecord>& records) {
  std::vector<Result<uint64_t>> out;
  out.reserve(records.size());
  // Per record: its stream's index (-1 once it failed) and its encoding.
  std::vector<int> idx(records.size(), -1);
  std::vector<std::vector<PreparedRecord>> prepared(records.size());
  size_t weight = 0;
  bool any = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const StreamRecord& r = records[i];
    const int s = StreamIndex(r.stream);
    if (s < 0) {
      out.emplace_back(Errorf("unknown stream {}", StreamQ(r.stream)));
      continue;
    }
    Status checked;
    weight += Prepare(*impl_, r.stream, {r.record}, &checked, &prepared[i]);
    if (!checked.ok()) {
      out.emplace_back(std::move(checked).error());
      continue;
    }
    // A placeholder until the write fills in the offset. Every pass of the loop must add exactly
    // one entry, or `out[i]` would no longer belong to `records[i]`.
    out.emplace_back(uint64_t{0});
    idx[i] = s;
    any = true;
  }
  if (!any) return out;
  Status st = impl_->Write(weight, [&](Txn& txn) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (idx[i] < 0) continue;
      // A single record fails before it stages anything: the others stand.
      AppendResult r;
      Status s = impl_->AppendLocked(txn, idx[i], records[i].stream, prepared[i], &r);
      if (s.ok()) {
        out[i] = r.first;
      } else {
        out[i] = std::move(s).error();
      }
    }
    // Ok even when single records failed, since an error here would fail the others too. A failed
    // record leaves no gap, because `AppendLocked` did not advance the counters for it.
    return OkStatus();
  });
  // When the write as a whole fails, offsets already noted are void and become its error. Records
  // that failed on their own keep their more precise error.
  if (!st.ok()) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (idx[i] >= 0 && out[i].ok()) out[i] = st.error();
    }
  }
  return out;
}

void Store::AppendEachAsync(std::vector<StreamRecord> records,
                            std::function<void(std::vector<Result<uint64_t>>)> done,
                            Linger linger) {
  // What the group's leader stages from and answers into; alive until `done` ran.
  struct Pending {
    std::vector<StreamRecord> records;
    std::vector<int> idx;  // per record: its stream's index, -1 once it failed
    std::vector<std::vector<PreparedRecord>> prepared;
    std::vector<Result<uint64_t>> out;
    std::function<void(std::vector<Result<uint64_t>>)> done;
  };
  auto p = std::make_shared<Pending>();
  // Moves only the list: each entry holds a pointer to its record, so the caller must keep the
  // records themselves alive and unchanged until `done` ran.
  p->records = std::move(records);
  p->done = std::move(done);
  const size_t n = p->records.size();
  p->idx.assign(n, -1);
  p->prepared.resize(n);
  p->out.reserve(n);
  size_t weight = 0;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const StreamRecord& r = p->records[i];
    const int s = StreamIndex(r.stream);
    if (s < 0) {
      p->out.emplace_back(Errorf("unknown stream {}", StreamQ(r.stream)));
      continue;
    }
    Status checked;
    weight += Prepare(*impl_, r.stream, {r.record}, &checked, &p->prepared[i]);
    if (!checked.ok()) {
      p->out.emplace_back(std::move(checked).error());
      continue;
    }
    p->out.emplace_back(uint64_t{0});
    p->idx[i] = s;
    any = true;
  }
  // With nothing to write, either because every record was refused or the list was empty, `done`
  // runs at once on the calling thread.
  if (!any) return p->done(std::move(p->out));
  Impl* impl = impl_.get();
  impl_->WriteAsync(
      weight, linger,
      [impl, p](Txn& txn) {
        for (size_t i = 0; i < p->records.size(); ++i) {
          if (p->idx[i] < 0) continue;
          // A single record fails before it stages anything: the others stand.
          AppendResult r;
          Status s = impl->AppendLocked(txn, p->idx[i], p->records[i].stream, p->prepared[i], &r);
          if (s.ok()) {
            p->out[i] = r.first;
          } else {
            p->out[i] = std::move(s).error();
          }
        }
        return OkStatus();
      },
      [p](Status st) {
        if (!st.ok()) {
          for (size_t i = 0; i < p->records.size(); ++i) {
            if (p->idx[i] >= 0 && p->out[i].ok()) p->out[i] = st.error();
          }
        }
        p->done(std::move(p->out));
      });
}

namespace {

// The append a cursor guards: nullopt when the cursor already stood at or beyond its position.
Result<std::optional<AppendResult>> AppendWithCursor(Store::Impl& impl, std::string_view stream,
                                                     const std::vector<Record>& records,
                                                     const CursorMove& cursor) {
  using Out = std::optional<AppendResult>;
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  NERRA_RETURN_IF_ERROR(internal::CheckName("cursor name", cursor.name));
  NERRA_RETURN_IF_ERROR(internal::CheckName("cursor stream", cursor.stream));
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(impl, stream, Pointers(records), &checked, &prepared);
  if (!checked.ok()) return std::move(checked).error();
  Out out;
  Status st = impl.Write(weight, [&](Txn& txn) -> Status {
    out.reset();
    // The cursor first: a record taken before is neither appended nor counted again.
    NERRA_ASSIGN_OR_RETURN(bool moved,
                           impl.AdvanceCursor(txn, cursor.name, cursor.stream, cursor.position));
    // Ok with an empty `out` tells the caller that the position was already taken, which is not an
    // error.
    if (!moved) return OkStatus();
    AppendResult r;
    // An empty batch just moves the cursor. `out` is still set, so `Store::Append` then reports
    // `appended` with a default range.
    if (!prepared.empty()) {
      NERRA_RETURN_IF_ERROR(impl.AppendLocked(txn, idx, stream, prepared, &r));
    }
    out = r;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

// The append of one record its own last value guards (AppendGuard::own_value_from).
Result<GuardedAppendResult> AppendIfKVUnchanged(Store::Impl& impl, std::string_view stream,
                                                Record record, uint64_t expected_offset) {
  if (record.kv_path.empty()) return Errorf("guarded append requires a KV projection");
  GuardedAppendResult out;
  const int idx = StreamIndex(stream);
  // The origin offset is known only inside the write; it is filled in at AddPrepared.
  Status checked;
  std::vector<PreparedRecord> prepared;
  // `record` is a copy owned by this function, and the prepared record points at it. That is why
  // the origin offset assigned inside the write still reaches `AddPrepared` without encoding the
  // record again.
  const size_t weight = Prepare(impl, stream, {&record}, &checked, &prepared);
  Status st = impl.Write(weight, [&](Txn& txn) -> Status {
    out = GuardedAppendResult{};
    // An absent value counts as "changed"; a failed read or an undecodable value is an error.
    NERRA_ASSIGN_OR_RETURN(auto cur,
                           txn.Get(internal::KVKey(record.kv_path, record.kv_node, record.topic)));
    if (!cur.has_value()) return OkStatus();
    NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*cur));
    if (kv.o != expected_offset) return OkStatus();
    // An unknown stream and a failed check are reported only once the guard holds. If the value
    // has changed, the caller gets "not appended" instead.
    if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
    NERRA_RETURN_IF_ERROR(checked);
    // Carries the first origin along a chain of rewrites: a value at offset 12 without an origin
    // gives 12, and one at offset 20 with origin 12 gives 12 again.
    record.origin_offset = kv.oo != 0 ? kv.oo : kv.o;
    AppendResult r;
    NERRA_RETURN_IF_ERROR(impl.AppendLocked(txn, idx, stream, prepared, &r));
    out = GuardedAppendResult{r.first, true};
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

// The append last values guard (AppendGuard::expected).
Result<GuardedBatchResult> AppendIfKVsUnchanged(Store::Impl& impl, std::string_view stream,
                                                const std::vector<Record>& records,
                                                const std::vector<KVExpectation>& expected) {
  // With no records the expectations are not looked at, and the result says not appended.
  if (records.empty()) return GuardedBatchResult{};
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(impl, stream, Pointers(records), &checked, &prepared);
  GuardedBatchResult out;
  Status st = impl.Write(weight, [&](Txn& txn) -> Status {
    out = GuardedBatchResult{};
    for (size_t i = 0; i < expected.size(); ++i) {
      const KVExpectation& e = expected[i];
      NERRA_ASSIGN_OR_RETURN(auto cur, txn.Get(internal::KVKey(e.kv_path, e.kv_node, e.topic)));
      // An absent value reads as offset 0, so expecting 0 can demand that there is none yet.
      // `AppendIfKVUnchanged` differs: there an absent value never matches.
      uint64_t have = 0;
      if (cur.has_value()) {
        NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*cur));
        have = kv.o;
      }
      if (have != e.offset) {
        // The index of the first expectation that failed; later ones are not read. It has meaning
        // only while `appended` is false.
        out.changed = i;
        return OkStatus();
      }
    }
    // Held back until all expectations hold, so a lost race is reported ahead of a record that
    // would be refused anyway.
    NERRA_RETURN_IF_ERROR(checked);
    NERRA_RETURN_IF_ERROR(impl.AppendLocked(txn, idx, stream, prepared, &out.range));
    out.appended = true;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

}  // namespace

Result<AppendOutcome> Store::Append(std::string_view stream, const std::vector<Record>& records,
                                    const AppendGuard& guard) {
  // An empty `expected` list counts as no guard, so such a call ends up as a plain append.
  const int guards = (guard.cursor.has_value() ? 1 : 0) + (!guard.expected.empty() ? 1 : 0) +
                     (guard.own_value_from.has_value() ? 1 : 0);
  if (guards > 1) return Errorf("store: an append takes one guard at most");
  AppendOutcome out;
  if (guard.cursor.has_value()) {
    NERRA_ASSIGN_OR_RETURN(std::optional<AppendResult> r,
                           AppendWithCursor(*impl_, stream, records, *guard.cursor));
    if (r.has_value()) {
      out.range = *r;
      out.appended = true;
    }
    return out;
  }
  if (guard.own_value_from.has_value()) {
    if (records.size() != 1) {
      return Errorf("store: an append guarded by its own last value takes one record");
    }
    NERRA_ASSIGN_OR_RETURN(GuardedAppendResult r,
                           AppendIfKVUnchanged(*impl_, stream, records[0], *guard.own_value_from));
    // The range stays at its default when the value had changed, so callers must test `appended`
    // before using it.
    if (r.appended) out.range = AppendResult{r.offset, r.offset};
    out.appended = r.appended;
    return out;
  }
  if (!guard.expected.empty()) {
    NERRA_ASSIGN_OR_RETURN(GuardedBatchResult r,
                           AppendIfKVsUnchanged(*impl_, stream, records, guard.expected));
    out.range = r.range;
    out.appended = r.appended;
    out.changed = r.changed;
    return out;
  }
  NERRA_ASSIGN_OR_RETURN(out.range, impl_->AppendPlain(stream, records));
  // An empty plain append succeeds but reports false here, unlike an empty one guarded by a cursor
  // that moved.
  out.appended = !records.empty();
  return out;
}

Result<AppendResult> Store::Append(std::string_view stream, const std::vector<Record>& records) {
  return impl_->AppendPlain(stream, records);
}

// The answer may be outdated once the lock is released, so it reserves nothing. An unknown stream
// gives 0 rather than an error.
uint64_t Store::NextOffset(std::string_view stream) const {
  const int idx = StreamIndex(stream);
  if (idx < 0) return 0;
  MutexLock l(impl_->mu);
  return impl_->counters.next[idx];
}

}  // namespace nerra::store
