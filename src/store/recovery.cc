// Writability: the stop of writes after a disk error, the recovery task that resumes them and
// the reload of the stream counters once the database is writable again.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/time_source.h"
#include "log/log.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/rocks.h"

namespace nerra::store {

// ---- Writability ----------------------------------------------------------------------------

namespace {

// How often a store whose writes stopped tries to resume them.
constexpr auto kRecoveryPoll = std::chrono::seconds(1);
// How often a store whose writes stopped looks whether its disk has room again.
constexpr auto kRoomPoll = std::chrono::milliseconds(100);
// How long a close waits at most for a recovery attempt under way (which RocksDB may hold up).
constexpr auto kRecoveryStopWait = std::chrono::seconds(20);
// How long a recovery attempt waits at most for the readers of a database it replaced.
constexpr auto kRetiredWait = std::chrono::milliseconds(2000);

}  // namespace

Error Store::Impl::NotWritable() const {
  MutexLock l(health_mu_);
  return NotWritableError(stopped_by_);
}

void Store::Impl::StopWrites(const rocksdb::Status& why) {
  {
    MutexLock l(health_mu_);
    if (!writable_.load()) return;
    stopped_by_ = why;
    writable_.store(false, std::memory_order_release);
  }
  log::Default().Error("store stopped taking writes; retrying every second",
                       {{"err", why.ToString()}, {"dir", dir}});
  recovery_cv_.notify_all();
}

void Store::Impl::StartRecovery() {
  recovery_ = std::thread([this] { RecoveryLoop(); });
}

bool Store::Impl::StopRecovery() {
  if (!recovery_.joinable()) return true;
  bool ended = false;
  {
    MutexLock l(health_mu_);
    recovery_done_ = true;
    recovery_cv_.notify_all();
    const auto end = TimeSource::Real().MonotonicNow() + kRecoveryStopWait;
    while (!recovery_ended_ && TimeSource::Real().MonotonicNow() < end) {
      recovery_cv_.wait_for(health_mu_, std::chrono::milliseconds(100));
    }
    ended = recovery_ended_;
  }
  if (!ended) {
    recovery_.detach();
    return false;
  }
  recovery_.join();
  return true;
}

void Store::Impl::RecoveryLoop() {
  NameThisThread("store-recovery");
  health_mu_.lock();
  // The first attempt after writes stopped comes at once (it moves the readers off the database
  // that failed), the next ones a poll interval apart; while only the room is missing, the room
  // is looked at more often.
  std::optional<Resumed> last;
  while (!recovery_done_) {
    if (writable_.load()) {
      last.reset();
      recovery_cv_.wait(health_mu_);
      continue;
    }
    if (last) {
      recovery_cv_.wait_for(health_mu_, *last == Resumed::kNoRoom ? kRoomPoll : kRecoveryPoll);
      if (recovery_done_ || writable_.load()) continue;
    }
    health_mu_.unlock();
    last = TryResume();
    const bool resumed = *last == Resumed::kYes;
    if (resumed) log::Default().Info("store takes writes again", {{"dir", dir}});
    health_mu_.lock();
    if (resumed) {
      stopped_by_ = rocksdb::Status::OK();
      writable_.store(true, std::memory_order_release);
    }
  }
  recovery_ended_ = true;
  health_mu_.unlock();
  recovery_cv_.notify_all();
}

Store::Impl::Resumed Store::Impl::TryResume() {
  // RocksDB's own resume of a database whose writes failed is never used: when the write that
  // failed was the first in a log file just begun (the log's zeros ahead of its writes could not
  // be written on the full disk), the resume keeps that failed log, and the next write to it
  // aborts the process; and when a flush was scheduled at the moment of the failure, the resume
  // waits for a flush that never runs, for ever, and a close then waits for the resume. Instead
  // the readers move to the database opened read-only, the database that failed is closed, and
  // once there is room it is opened for writing again, which begins a new log after replaying
  // the old ones. Each change of database is made leading alone: no write is staged against the
  // one replaced meanwhile.
  if (!read_only.load()) {
    bool moved = false;
    const Status step = Exclusive([&]() -> Status {
      std::unique_ptr<rocksdb::DB> reader = TryOpenForReading(options, dir);
      if (!reader) return OkStatus();
      db.Replace(WithFaults(std::move(reader)));
      read_only.store(true);
      moved = true;
      return OkStatus();
    });
    if (!step.ok() || !moved) return Resumed::kNo;  // tried again at the next poll
  }
  // Outside the write queue: writes are refused without waiting for the close, which waits for
  // RocksDB's background work. A reader still on the failed database holds it only for a read.
  if (!db.CloseRetired(kRetiredWait)) return Resumed::kNo;
  if (!HasRoomToResume(dir, options)) return Resumed::kNoRoom;
  bool reopened = false;
  // What the step achieved is `reopened`; a store that could not reopen stays refusing writes
  // until the next attempt.
  const Status step = Exclusive([&]() -> Status {
    std::unique_ptr<rocksdb::DB> writable = TryOpenForWriting(options, dir);
    if (!writable) return OkStatus();
    db.Replace(WithFaults(std::move(writable)));
    read_only.store(false);
    ReloadCounters();
    reopened = true;
    return OkStatus();
  });
  // The read-only database goes once its readers have.
  if (!step.ok() || !reopened) return Resumed::kNo;
  if (!db.CloseRetired(kRetiredWait)) {
    // A reader still holds it: it is closed by the next change of database or the store's close.
    log::Default().Debug("read-only store database left open for a reader", {{"dir", dir}});
  }
  return Resumed::kYes;
}

bool Store::Writable() const { return impl_->Writable(); }

std::optional<Error> Store::WriteRefusal() const {
  if (impl_->Writable()) return std::nullopt;
  return impl_->NotWritable();
}

std::optional<Corruption> Store::ReadCorruption() const { return CorruptionOf(impl_->options); }

void Store::Impl::ReloadCounters() {
  const Counters mem = Snapshot();
  Counters disk;
  for (size_t i = 0; i < kNumStreams; ++i) {
    std::string_view stream = uns::kStreamNames[i];
    auto next = ReadCounter(*this, internal::MetaKey(stream), "meta", stream, 1);
    auto lwm = ReadCounter(*this, internal::LWMKey(stream), "low-water mark", stream, 1);
    auto bytes = ReadCounter(*this, internal::BytesKey(stream), "byte counter", stream, 0);
    if (!next.ok() || !lwm.ok() || !bytes.ok()) return;  // the counters held stand
    disk.next[i] = *next;
    disk.lwm[i] = *lwm;
    disk.bytes[i] = *bytes;
  }
  // A write refused for the disk may still have reached the log whole: its records are stored
  // now, and the offsets go on after them rather than over them. An offset once answered is
  // never given again, whatever the disk says.
  Counters out = mem;
  bool ahead = false;
  for (size_t i = 0; i < kNumStreams; ++i) {
    if (disk.next[i] > mem.next[i]) {
      out.next[i] = disk.next[i];
      out.bytes[i] = disk.bytes[i];
      ahead = true;
    }
    out.lwm[i] = std::max(mem.lwm[i], disk.lwm[i]);
  }
  if (ahead) {
    log::Default().Warn("store reopened holding records of a write it had refused", {{"dir", dir}});
  }
  Publish(out);
}

}  // namespace nerra::store
