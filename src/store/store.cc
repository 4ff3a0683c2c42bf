// Opening, the write queue with group commit, appends and record reads.
#include "store/store.h"

#include <rocksdb/options.h>
#include <rocksdb/statistics.h>

#include <chrono>
#include <limits>

#include "base/text.h"
#include "json/json.h"
#include "store/codec.h"
#include "store/impl.h"
#include "uns/topic.h"

namespace nerra::store {

using internal::BE64Value;
using internal::GetBE64;

namespace {

// A group stops growing past this many payload bytes (it always holds at least one writer).
constexpr size_t kMaxGroupWeight = 16u << 20;

std::string StreamQ(std::string_view s) { return Quote(s); }

}  // namespace

int StreamIndex(std::string_view stream) {
  for (size_t i = 0; i < kNumStreams; ++i) {
    if (kStreams[i] == stream) return static_cast<int>(i);
  }
  return -1;
}

Error DBError(const rocksdb::Status& s) { return Error::New(s.ToString()); }

std::string RecordKey(std::string_view stream, uint64_t offset) {
  std::string k = internal::RecordPrefix(stream);
  internal::PutBE64(k, offset);
  return k;
}

std::string GapSpan::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("stream", stream);
  w.Member("from_offset", from_offset);
  w.Member("to_offset", to_offset);
  w.Member("first_ts", first_ts);
  w.Member("last_ts", last_ts);
  w.Member("approx", approx);
  w.EndObject();
  return out;
}

// ---- RangeIter, Txn -------------------------------------------------------------------------

RangeIter::RangeIter(rocksdb::DB* db, std::string lower, std::string upper)
    : lower_(std::move(lower)), upper_(std::move(upper)), upper_slice_(upper_) {
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &upper_slice_;
  it_.reset(db->NewIterator(ro));
  it_->Seek(lower_);
}

Result<std::optional<std::string>> Txn::Get(std::string_view key) {
  if (auto it = writer_.find(key); it != writer_.end()) return it->second;
  if (auto it = group_.find(key); it != group_.end()) return it->second;
  std::string value;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return DBError(s);
  return std::optional<std::string>(std::move(value));
}

void Txn::Put(std::string_view key, std::string_view value) {
  batch.Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  writer_.insert_or_assign(std::string(key), std::optional<std::string>(std::string(value)));
}

void Txn::Delete(std::string_view key) {
  batch.Delete(rocksdb::Slice(key.data(), key.size()));
  writer_.insert_or_assign(std::string(key), std::optional<std::string>());
}

void Txn::PutRecord(std::string_view key, std::string_view value) {
  batch.Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
}

void Txn::DeleteRange(std::string_view begin, std::string_view end) {
  batch.DeleteRange(rocksdb::Slice(begin.data(), begin.size()),
                    rocksdb::Slice(end.data(), end.size()));
}

void Txn::BeginWriter() {
  batch.SetSavePoint();
  saved_ = counters;
  saved_records_ = records;
  writer_.clear();
}

void Txn::CommitWriter() {
  (void)batch.PopSavePoint();
  for (auto& [k, v] : writer_) group_.insert_or_assign(k, std::move(v));
  writer_.clear();
}

void Txn::RollbackWriter() {
  (void)batch.RollbackToSavePoint();
  counters = saved_;
  records = saved_records_;
  writer_.clear();
}

// ---- The write queue ------------------------------------------------------------------------

Status Store::Impl::Write(size_t weight, const BuildFn& build) {
  Writer w;
  w.build = &build;
  w.weight = weight;
  return Enqueue(w);
}

Status Store::Impl::Exclusive(const std::function<Status()>& fn) {
  Writer w;
  w.exclusive = true;
  w.run = &fn;
  return Enqueue(w);
}

Status Store::Impl::Enqueue(Writer& w) {
  mu.lock();
  queue_.push_back(&w);
  while (!w.done && queue_.front() != &w) w.cv.wait(mu);
  if (w.done) {
    Status st = w.status;
    mu.unlock();
    return st;
  }

  if (w.exclusive) {
    mu.unlock();
    Status st = (*w.run)();
    mu.lock();
    queue_.pop_front();
    if (!queue_.empty()) queue_.front()->cv.notify_one();
    mu.unlock();
    return st;
  }

  // Lead a group: every batchable writer queued now, in arrival order.
  std::vector<Writer*> group;
  size_t weight = 0;
  for (Writer* x : queue_) {
    if (x->exclusive) break;
    if (!group.empty() && weight + x->weight > kMaxGroupWeight) break;
    group.push_back(x);
    weight += x->weight;
  }
  Txn txn(db.get(), counters);
  mu.unlock();

  std::vector<bool> staged(group.size(), false);
  for (size_t i = 0; i < group.size(); ++i) {
    txn.BeginWriter();
    Status st = (*group[i]->build)(txn);
    if (st.ok()) {
      txn.CommitWriter();
      staged[i] = true;
    } else {
      txn.RollbackWriter();
      group[i]->status = std::move(st);
    }
  }
  Status commit;
  if (!txn.empty()) commit = Commit(&txn.batch);

  mu.lock();
  if (commit.ok()) counters = txn.counters;
  if (commit.ok() && !txn.empty()) {
    ++stats.syncs;
    stats.writers += group.size();
    stats.records += txn.records;
    if (group.size() == 1) ++stats.single_writer_syncs;
  }
  for (size_t i = 0; i < group.size(); ++i) {
    if (staged[i]) group[i]->status = commit;
    queue_.pop_front();
  }
  Status mine = w.status;
  for (Writer* x : group) {
    x->done = true;
    if (x != &w) x->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
  mu.unlock();
  return mine;
}

Status Store::Impl::Commit(rocksdb::WriteBatch* batch) {
  if (commit_hook) NERRA_RETURN_IF_ERROR(commit_hook());
  rocksdb::Status s = db->Write(sync_opts, batch);
  if (!s.ok()) return DBError(s);
  return OkStatus();
}

Status Store::Impl::PutSynced(std::string_view key, std::string_view value) {
  if (commit_hook) NERRA_RETURN_IF_ERROR(commit_hook());
  rocksdb::Status s = db->Put(sync_opts, rocksdb::Slice(key.data(), key.size()),
                              rocksdb::Slice(value.data(), value.size()));
  if (!s.ok()) return DBError(s);
  return OkStatus();
}

Counters Store::Impl::Snapshot() const {
  MutexLock l(mu);
  return counters;
}

void Store::Impl::Publish(const Counters& c) {
  MutexLock l(mu);
  counters = c;
}

Result<std::optional<std::string>> Store::Impl::Get(std::string_view key) const {
  std::string value;
  rocksdb::Status s =
      db->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return DBError(s);
  return std::optional<std::string>(std::move(value));
}

int64_t Store::Impl::DefaultNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Open, Close ----------------------------------------------------------------------------

namespace {

// Reads a BE64 counter of a stream at open; absent gives `dflt`.
Result<uint64_t> ReadCounter(const Store::Impl& impl, const std::string& key, std::string_view word,
                             std::string_view stream, uint64_t dflt) {
  auto v = impl.Get(key);
  if (!v.ok()) {
    return Error::Wrapping(
        fmt::format("read {} for stream {}: {}", word, StreamQ(stream), v.error().message()),
        v.error());
  }
  if (!v->has_value()) return dflt;
  if ((*v)->size() != 8) {
    return Errorf("corrupt {} for stream {}: {} bytes", word, StreamQ(stream), (*v)->size());
  }
  return GetBE64(**v);
}

Status ValidateRefreshPending(const Store::Impl& impl, std::string_view stream) {
  auto v = impl.Get(internal::RefreshKey(stream));
  if (!v.ok()) {
    return Error::Wrapping(
        fmt::format("read pending refresh for stream {}: {}", StreamQ(stream), v.error().message()),
        v.error());
  }
  if (!v->has_value()) return OkStatus();
  const std::string& b = **v;
  if (b.size() != 16) {
    return Errorf("corrupt pending refresh for stream {}: {} bytes", StreamQ(stream), b.size());
  }
  uint64_t from = GetBE64(b), to = GetBE64(std::string_view(b).substr(8));
  if (from >= to) {
    return Errorf("corrupt pending refresh for stream {}: empty range [{}, {})", StreamQ(stream),
                  from, to);
  }
  return OkStatus();
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  auto impl = std::make_unique<Impl>();
  rocksdb::Options options;
  options.create_if_missing = true;
  options.keep_log_file_num = 5;  // the database's own diagnostic LOG files
  options.statistics = rocksdb::CreateDBStatistics();
  options.statistics->set_stats_level(rocksdb::StatsLevel::kExceptTimers);
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &raw);
  if (!s.ok()) return DBError(s);
  impl->db.reset(raw);
  impl->sync_opts.sync = true;

  Counters c;
  for (size_t i = 0; i < kNumStreams; ++i) {
    std::string_view stream = kStreams[i];
    Status st = [&]() -> Status {
      NERRA_ASSIGN_OR_RETURN(c.next[i],
                             ReadCounter(*impl, internal::MetaKey(stream), "meta", stream, 1));
      NERRA_ASSIGN_OR_RETURN(
          c.lwm[i], ReadCounter(*impl, internal::LWMKey(stream), "low-water mark", stream, 1));
      NERRA_ASSIGN_OR_RETURN(
          c.bytes[i], ReadCounter(*impl, internal::BytesKey(stream), "byte counter", stream, 0));
      NERRA_RETURN_IF_ERROR(impl->ReadJournal(stream));
      return ValidateRefreshPending(*impl, stream);
    }();
    if (!st.ok()) {
      (void)impl->db->Close();
      return std::move(st).error();
    }
  }
  impl->Publish(c);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  if (!impl_ || !impl_->db) return OkStatus();
  rocksdb::Status s = impl_->db->Close();
  impl_->db.reset();
  if (!s.ok()) return DBError(s);
  return OkStatus();
}

store::WriteQueueStats Store::WriteQueueStats() const {
  MutexLock l(impl_->mu);
  return impl_->stats;
}

void Store::SetMaxRecordBytes(uint64_t limit) { impl_->max_record_bytes.store(limit); }

void Store::SetCommitHookForTesting(std::function<Status()> hook) {
  impl_->commit_hook = std::move(hook);
}

void Store::SetScanHookForTesting(std::function<void(std::string_view op)> hook) {
  impl_->scan_hook = std::move(hook);
}

void Store::SetClockForTesting(std::function<int64_t()> now_ms) {
  impl_->clock = std::move(now_ms);
}

// ---- Appends --------------------------------------------------------------------------------

uint64_t Store::Impl::AddRecord(Txn& txn, std::string_view stream, uint64_t offset, const Record& r,
                                bool source_local_only, uint64_t origin_offset) const {
  uint64_t oo = origin_offset != 0 ? origin_offset : offset;
  std::string key = RecordKey(stream, offset);
  std::string value = internal::EncodeRecord(r, source_local_only, oo);
  uint64_t size = key.size() + value.size();
  txn.PutRecord(key, value);
  ++txn.records;
  if (!r.kv_path.empty()) {
    std::string kv = internal::KVKey(r.kv_path, r.kv_node, r.topic);
    if (r.kv_delete) {
      txn.Delete(kv);
    } else {
      txn.Put(kv, internal::EncodeKV(r.topic, r.payload, r.ts, offset, oo));
    }
  }
  return size;
}

Result<bool> Store::Impl::MetricSourceLocalOnly(Txn& txn, const Record& r) {
  auto parsed = uns::Parse(r.topic);
  if (!parsed.ok() || !uns::IsMetric(parsed->contract)) return false;
  std::string signal = uns::SignalTopicForMetric(parsed->node_id, parsed->path);
  NERRA_ASSIGN_OR_RETURN(auto value,
                         txn.Get(internal::KVKey(parsed->path, parsed->node_id, signal)));
  if (!value.has_value()) return false;
  NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*value));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> policy,
                         internal::SignalReplicationPolicy(kv.payload));
  if (!policy.has_value()) return false;
  if (*policy == "source_local_only") return true;
  if (*policy == "replicate_to_parents") return false;
  return Errorf("invalid signal replication_policy {}", Quote(*policy));
}

Status Store::Impl::AppendLocked(Txn& txn, int idx, std::string_view stream,
                                 const std::vector<const Record*>& records, AppendResult* out) {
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
  for (const Record* r : records) {
    NERRA_RETURN_IF_ERROR(internal::CheckName("topic", r->topic));
    if (!r->kv_path.empty()) {
      NERRA_RETURN_IF_ERROR(internal::CheckName("last-value path", r->kv_path));
      NERRA_RETURN_IF_ERROR(internal::CheckName("last-value node", r->kv_node));
    }
  }
  const bool metrics = stream == kStreams[0];
  uint64_t o = txn.counters.next[idx];
  uint64_t c = txn.counters.bytes[idx];
  const uint64_t first = o;
  for (const Record* r : records) {
    bool slo = r->source_local_only;
    if (metrics) {
      NERRA_ASSIGN_OR_RETURN(slo, MetricSourceLocalOnly(txn, *r));
    }
    c += AddRecord(txn, stream, o, *r, slo, r->origin_offset);
    ++o;
  }
  txn.Put(internal::MetaKey(stream), BE64Value(o));
  txn.Put(internal::BytesKey(stream), BE64Value(c));
  txn.counters.next[idx] = o;
  txn.counters.bytes[idx] = c;
  *out = AppendResult{first, o - 1};
  return OkStatus();
}

Result<AppendResult> Store::Append(std::string_view stream, const std::vector<Record>& records) {
  if (records.empty()) return AppendResult{};
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  std::vector<const Record*> ptrs;
  ptrs.reserve(records.size());
  size_t weight = 0;
  for (const Record& r : records) {
    ptrs.push_back(&r);
    weight += r.payload.size() + r.topic.size();
  }
  AppendResult out;
  Status st = impl_->Write(
      weight, [&](Txn& txn) { return impl_->AppendLocked(txn, idx, stream, ptrs, &out); });
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<GuardedAppendResult> Store::AppendIfKVUnchanged(std::string_view stream, Record record,
                                                       uint64_t expected_offset) {
  if (record.kv_path.empty()) return Errorf("guarded append requires a KV projection");
  GuardedAppendResult out;
  const int idx = StreamIndex(stream);
  Status st = impl_->Write(record.payload.size(), [&](Txn& txn) -> Status {
    out = GuardedAppendResult{};
    // An absent value counts as "changed"; a failed read or an undecodable value is an error.
    NERRA_ASSIGN_OR_RETURN(auto cur,
                           txn.Get(internal::KVKey(record.kv_path, record.kv_node, record.topic)));
    if (!cur.has_value()) return OkStatus();
    NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*cur));
    if (kv.o != expected_offset) return OkStatus();
    if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
    record.origin_offset = kv.oo != 0 ? kv.oo : kv.o;
    AppendResult r;
    NERRA_RETURN_IF_ERROR(impl_->AppendLocked(txn, idx, stream, {&record}, &r));
    out = GuardedAppendResult{r.first, true};
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<GuardedBatchResult> Store::AppendIfKVsUnchanged(std::string_view stream,
                                                       const std::vector<Record>& records,
                                                       const std::vector<KVExpectation>& expected) {
  if (records.empty()) return GuardedBatchResult{};
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  std::vector<const Record*> ptrs;
  ptrs.reserve(records.size());
  size_t weight = 0;
  for (const Record& r : records) {
    ptrs.push_back(&r);
    weight += r.payload.size() + r.topic.size();
  }
  GuardedBatchResult out;
  Status st = impl_->Write(weight, [&](Txn& txn) -> Status {
    out = GuardedBatchResult{};
    for (size_t i = 0; i < expected.size(); ++i) {
      const KVExpectation& e = expected[i];
      NERRA_ASSIGN_OR_RETURN(auto cur, txn.Get(internal::KVKey(e.kv_path, e.kv_node, e.topic)));
      uint64_t have = 0;
      if (cur.has_value()) {
        NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*cur));
        have = kv.o;
      }
      if (have != e.offset) {
        out.changed = i;
        return OkStatus();
      }
    }
    NERRA_RETURN_IF_ERROR(impl_->AppendLocked(txn, idx, stream, ptrs, &out.range));
    out.appended = true;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

uint64_t Store::NextOffset(std::string_view stream) const {
  const int idx = StreamIndex(stream);
  if (idx < 0) return 0;
  MutexLock l(impl_->mu);
  return impl_->counters.next[idx];
}

// ---- Reads ----------------------------------------------------------------------------------

ReadResult Store::ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                              const RecordPredicate& pred) const {
  ReadResult res;
  res.next = from;
  if (limit <= 0 || StreamIndex(stream) < 0) return res;
  const std::string prefix = internal::RecordPrefix(stream);
  RangeIter it(impl_->db.get(), RecordKey(stream, from),
               RecordKey(stream, std::numeric_limits<uint64_t>::max()));
  for (; it.Valid() && static_cast<int64_t>(res.records.size()) < limit; it->Next()) {
    rocksdb::Slice k = it->key();
    if (k.size() != prefix.size() + 8) {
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
    res.next = off + 1;
    if (!pred || pred(*rec)) res.records.push_back(std::move(rec).value());
  }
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

Status Store::ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                          const ScanVisitor& visit) const {
  if (from >= to || StreamIndex(stream) < 0) return OkStatus();
  const size_t plen = internal::RecordPrefix(stream).size();
  RangeIter it(impl_->db.get(), RecordKey(stream, from), RecordKey(stream, to));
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
    if (!visit(off, rec->ts, key.size() + it->value().size())) return OkStatus();
  }
  if (!it->status().ok()) return DBError(it->status());
  return OkStatus();
}

}  // namespace nerra::store
