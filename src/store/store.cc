// Opening and closing the store, its counters and settings.
#include "store/store.h"

#include <rocksdb/options.h>
#include <rocksdb/statistics.h>

#include "base/no_block.h"
#include "base/text.h"
#include "json/json.h"
#include "log/log.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/memory.h"
#include "store/rocks.h"

namespace nerra::store {

using internal::GetBE64;

namespace {

std::string StreamQ(std::string_view s) { return Quote(s); }

}  // namespace

int StreamIndex(std::string_view stream) {
  std::optional<uns::Stream> s = uns::ParseStream(stream);
  return s ? static_cast<int>(uns::StreamIndex(*s)) : -1;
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

Counters Store::Impl::Snapshot() const {
  MutexLock l(mu);
  return counters;
}

void Store::Impl::Publish(const Counters& c) {
  MutexLock l(mu);
  counters = c;
}

Result<std::optional<std::string>> Store::Impl::Get(std::string_view key) const {
  MayBlock("store read");
  std::string value;
  const DBHandle::Hold held = db.Use();
  rocksdb::Status s =
      held->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return DBError(s);
  return std::optional<std::string>(std::move(value));
}

// ---- Open, Close ----------------------------------------------------------------------------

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

namespace {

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

Store::~Store() {
  if (Status closed = Close(); !closed.ok()) {
    log::Default().Error("store close failed: unsynced writes may be lost",
                         {{"err", closed.error()}});
  }
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->time = &RequiredTime(opts.time, "store::Options::time");
  impl->faults = opts.faults;
  impl->local_only = opts.local_only;
  impl->linger_ns = std::chrono::nanoseconds(opts.async_linger).count();
  rocksdb::Options options;
  impl->cache = ApplyMemoryBounds(MemoryBoundsFor(opts.memory_budget), options);
  options.create_if_missing = true;  // only where no database's files are (OpenDB)
  // A log closed while the database ran that is missing at the next open fails it, rather than
  // its records (and the offsets they took) being silently gone.
  options.track_and_verify_wals_in_manifest = true;
  UseNodeDiagnostics(options, log::Default().With({{"comp", "store"}}));
  UseReadWatch(options, log::Default().With({{"comp", "store"}}));
  options.statistics = rocksdb::CreateDBStatistics();
  options.statistics->set_stats_level(rocksdb::StatsLevel::kExceptTimers);
  options.env = StoreEnv();  // a synced commit of a few records waits for its data alone
  // Table files written out (flushes, compactions) go to the disk a MiB at a time rather than in
  // one burst at their end, which the log's synced commits would queue behind.
  options.bytes_per_sync = 1 << 20;
  UseGradualDeletion(options);
  NERRA_ASSIGN_OR_RETURN(OpenedDB opened, OpenDB(options, dir));
  impl->db.Replace(impl->WithFaults(std::move(opened.db)));
  impl->dir = dir;
  impl->options = options;
  impl->sync_opts.sync = true;
  if (opened.read_only) {
    impl->read_only.store(true);
    impl->StopWrites(opened.why);
  }

  Counters c;
  for (size_t i = 0; i < kNumStreams; ++i) {
    std::string_view stream = uns::kStreamNames[i];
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
      (void)impl->db->Close();  // the open's own error is the one the caller needs
      return std::move(st).error();
    }
  }
  impl->Publish(c);
  impl->StartRecovery();
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  if (!impl_ || !impl_->db) return OkStatus();
  impl_->StopCommitter();
  if (!impl_->StopRecovery()) {
    // The recovery task still uses the store: it is left to the process's exit, whose stop
    // then goes on. What was acknowledged is on the disk already.
    log::Default().Error("store close: write recovery did not end; the database is left open",
                         {{"dir", impl_->dir}});
    (void)impl_.release();
    return OkStatus();
  }
  // What unsynced writes left in the log reaches the disk before the close; a log that failed
  // (writes stopped) takes nothing more, and a read-only database has none.
  rocksdb::Status s;
  if (impl_->Writable()) s = impl_->db->SyncWAL();
  rocksdb::Status closed = CloseDB(*impl_->db.get(), impl_->dir, s.ok() && impl_->Writable());
  if (s.ok() && impl_->Writable()) s = closed;
  impl_->db.reset();
  if (!s.ok()) return DBError(s);
  return OkStatus();
}

MemoryUsage Store::Memory() const {
  const DBHandle::Hold db = impl_->db.Use();
  return UsageOf(db.get(), impl_->cache.get());
}

store::WriteQueueStats Store::WriteQueueStats() const {
  MutexLock l(impl_->mu);
  return impl_->stats;
}

void Store::SetMaxRecordBytes(uint64_t limit) { impl_->max_record_bytes.store(limit); }

void Store::SetAppendObserver(std::function<void()> observer) {
  WriterLock l(impl_->observer_mu);
  impl_->has_observer.store(static_cast<bool>(observer), std::memory_order_release);
  impl_->observer = std::move(observer);
}

}  // namespace nerra::store
