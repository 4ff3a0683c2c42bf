#include "store/rocks.h"

#include <fcntl.h>
#include <rocksdb/file_system.h>
#include <rocksdb/listener.h>
#include <rocksdb/sst_file_manager.h>
#include <rocksdb/utilities/stackable_db.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"

namespace nerra::store {

namespace {

class NodeLogger final : public rocksdb::Logger {
 public:
  explicit NodeLogger(log::Logger log)
      : rocksdb::Logger(log.Enabled(log::Level::kDebug) ? rocksdb::INFO_LEVEL
                                                        : rocksdb::WARN_LEVEL),
        log_(std::move(log)) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel()) return;
    if (quiet_.load(std::memory_order_relaxed) > 0 && level < rocksdb::ERROR_LEVEL) return;
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) return;
    std::string_view text(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // A database about to be created first finds its directory missing: not a failure.
    const bool creating = text.find("Error when reading") != std::string_view::npos &&
                          text.find("dir NotFound") != std::string_view::npos;
    // A database opened again in the same process (after its writes stopped) schedules the
    // deletion of the trash its predecessor was deleting already: one of the two finds it gone.
    const bool trash_gone = text.find("from trash") != std::string_view::npos &&
                            text.find("No such file") != std::string_view::npos;
    log_.Log(creating || trash_gone ? log::Level::kDebug : Map(level), "rocksdb",
             {{"rocksdb", text}});
  }

 private:
  static log::Level Map(rocksdb::InfoLogLevel level) {
    switch (level) {
      case rocksdb::WARN_LEVEL:
        return log::Level::kWarn;
      case rocksdb::ERROR_LEVEL:
      case rocksdb::FATAL_LEVEL:
        return log::Level::kError;
      default:
        return log::Level::kDebug;
    }
  }

  const log::Logger log_;

 public:
  std::atomic<int> quiet_{0};  // > 0: warnings are not logged
};

// Forwards to another logger from its own level on: a reopen attempt that fails once a second
// is not logged each time. The level is lowered once the open succeeded, while the database's
// background threads already log through it: it is an atomic, not the base class's plain field.
class ForwardingLogger final : public rocksdb::Logger {
 public:
  explicit ForwardingLogger(std::shared_ptr<rocksdb::Logger> to)
      : rocksdb::Logger(rocksdb::ERROR_LEVEL), to_(std::move(to)) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level >= GetInfoLogLevel() && level >= to_->GetInfoLogLevel()) to_->Logv(level, format, ap);
  }
  rocksdb::InfoLogLevel GetInfoLogLevel() const override {
    return level_.load(std::memory_order_relaxed);
  }
  void SetInfoLogLevel(const rocksdb::InfoLogLevel level) override {
    level_.store(level, std::memory_order_relaxed);
  }

 private:
  const std::shared_ptr<rocksdb::Logger> to_;
  std::atomic<rocksdb::InfoLogLevel> level_{rocksdb::ERROR_LEVEL};
};

// RocksDB's own recovery from a full disk waits for as much free space as a whole memtable
// takes, which a small disk may never have; the stores resume the database themselves.
class NoAutoRecovery final : public rocksdb::EventListener {
 public:
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status,
                            bool* auto_recovery) override {
    *auto_recovery = false;
  }
};

// A log file written over zeros: once its writes pass a point less than half a chunk before the
// end of the zeros written so far, another chunk of zeros is written after them. A synced write
// then lands on blocks the file system holds already, inside the file's length, and waits for
// its data alone, not for the journal to take the file's new length and blocks. The zeros are
// written only while the writes are small: for a large one the journal's share of the sync is
// small, and zeroing its space first would double what the disk writes.
//
// The sync after a chunk was written carries it and the journal's commit: a chunk is small
// enough that this sync stays within a few ordinary ones (a whole MiB made one commit in about a
// hundred take several milliseconds at a steady rate), large enough that the journal's commit
// comes once in dozens of small commits.
//
// The zeros after the last record are the end of the log to recovery (RocksDB's log reader passes
// over zeroed blocks: its memory-mapped writes leave them too), and the file is cut to its records
// when RocksDB closes it.
class ZeroedLogFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  static constexpr uint64_t kChunk = 256 << 10;
  static constexpr uint64_t kMaxZeroedWrite = 64 << 10;

  ZeroedLogFile(std::unique_ptr<rocksdb::FSWritableFile> file, int fd)
      : FSWritableFileOwnerWrapper(std::move(file)), fd_(fd) {}
  ~ZeroedLogFile() override { CloseFD(); }

  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->Append(data, options, dbg);
    if (s.ok()) Appended(data.size());
    return s;
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                           const rocksdb::DataVerificationInfo& info,
                           rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->Append(data, options, info, dbg);
    if (s.ok()) Appended(data.size());
    return s;
  }
  rocksdb::IOStatus Close(const rocksdb::IOOptions& options,
                          rocksdb::IODebugContext* dbg) override {
    CloseFD();
    return target()->Close(options, dbg);
  }

 private:
  void Appended(uint64_t bytes) {
    end_ += bytes;
    if (fd_ < 0 || bytes > kMaxZeroedWrite || zeroed_ >= end_ + kChunk / 2) return;
    static constexpr size_t kZeros = 64 << 10;
    static const char zeros[kZeros] = {};
    uint64_t at = std::max(zeroed_, end_);
    for (const uint64_t until = at + kChunk; at < until;) {
      const ssize_t n = ::pwrite(fd_, zeros, std::min<uint64_t>(kZeros, until - at), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // a full disk, say: the file grows as it would have without zeros
        CloseFD();
        return;
      }
      at += static_cast<uint64_t>(n);
    }
    zeroed_ = at;
  }
  void CloseFD() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;               // the file, opened a second time for the zeros; -1 once they stopped
  uint64_t end_ = 0;     // the bytes appended
  uint64_t zeroed_ = 0;  // the file's zeros end here
};

// The space of the file system that holds `path`, in bytes: what an unprivileged writer may
// still take of it, and its size. Nothing when it cannot be read.
struct Space {
  uint64_t free = 0;
  uint64_t total = 0;
};
std::optional<Space> SpaceOf(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return Space{static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize,
               static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize};
}

// A file deleted a chunk at a time (RocksDB's "<name>.trash", reopened to cut its end), whose
// cuts are paced by what they cost the disk: after each (a truncate and its sync), the next
// waits kPace times as long as it took. Where the file system discards the blocks it frees
// (ext4 mounted with `discard`), a cut holds the disk until they are discarded, and every synced
// commit queued meanwhile waits behind it: some 0.3 ms a 256 KiB chunk on a quiet disk, 100 to
// 200 ms on a busy shared one. A rate alone lets the cuts follow each other back to back whenever
// they take longer than it allows, and the commits of a node that had just taken a burst (and
// then had a GiB of log and table files to delete) waited whole seconds behind them. Paced, the
// cuts hold the disk a twenty-first of the time at the most while each takes up to 50 ms; after a
// slower one the pause is a second (the deletion's thread is joined when the database closes).
class PacedTrashFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  static constexpr int kPace = 20;
  static constexpr std::chrono::nanoseconds kMaxPause = std::chrono::seconds(1);

  PacedTrashFile(std::unique_ptr<rocksdb::FSWritableFile> file, const TimeSource& time)
      : FSWritableFileOwnerWrapper(std::move(file)), time_(time) {}

  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
    cut_at_ = time_.MonotonicNow();
    return target()->Truncate(size, options, dbg);
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                          rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->Fsync(options, dbg);
    if (cut_at_.has_value()) {
      const std::chrono::nanoseconds took = time_.MonotonicNow() - *cut_at_;
      cut_at_.reset();
      time_.SleepFor(std::min(took * kPace, kMaxPause));
    }
    return s;
  }

 private:
  const TimeSource& time_;
  std::optional<MonotonicTime> cut_at_;  // the cut whose sync comes next began here
};

// Writes the database's log files as ZeroedLogFile, and paces the cuts of the files it deletes
// (PacedTrashFile) while the file system has room to spare: a disk short of room gets its space
// back at the deletion's rate alone.
class StoreFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  StoreFileSystem(const std::shared_ptr<rocksdb::FileSystem>& base, const TimeSource& time)
      : FileSystemWrapper(base), time_(time) {}
  const char* Name() const override { return "nerra.StoreFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* file,
                                    rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->NewWritableFile(name, options, file, dbg);
    if (!s.ok() || !std::string_view(name).ends_with(".log") || options.use_mmap_writes ||
        options.use_direct_writes) {
      return s;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) *file = std::make_unique<ZeroedLogFile>(std::move(*file), fd);
    return s;
  }

  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* file,
                                       rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->ReopenWritableFile(name, options, file, dbg);
    if (s.ok() && std::string_view(name).ends_with(".trash") && HasRoomToSpare(name)) {
      *file = std::make_unique<PacedTrashFile>(std::move(*file), time_);
    }
    return s;
  }

 private:
  // At least a GiB free, and a sixteenth of the file system.
  static bool HasRoomToSpare(const std::string& name) {
    const std::optional<Space> space = SpaceOf(name);
    return space.has_value() && space->free >= (uint64_t{1} << 30) &&
           space->free >= space->total / 16;
  }

  const TimeSource& time_;
};

}  // namespace

std::shared_ptr<rocksdb::FileSystem> NewStoreFileSystem(
    const std::shared_ptr<rocksdb::FileSystem>& base, const TimeSource& time) {
  return std::make_shared<StoreFileSystem>(base, time);
}

rocksdb::Env* StoreEnv() {
  // As Env::Default(), never destroyed: databases may be closed from static destructors.
  static rocksdb::Env* const env =
      rocksdb::NewCompositeEnv(
          NewStoreFileSystem(rocksdb::FileSystem::Default(), TimeSource::Real()))
          .release();
  return env;
}

void UseNodeDiagnostics(rocksdb::Options& options, log::Logger log) {
  options.info_log = std::make_shared<NodeLogger>(std::move(log));
  options.listeners.push_back(std::make_shared<NoAutoRecovery>());
  // The error handler also resumes by itself after retryable I/O errors of other kinds than a
  // full disk, on its own thread, whatever the listener says; a resume beside the stores' own
  // recovery leaves RocksDB in states it cannot come out of.
  options.max_bgerror_resume_count = 0;
}

void UseGradualDeletion(rocksdb::Options& options) {
  // A file is renamed to "<name>.trash" at once and then cut from its end, a chunk at a time, at
  // most this many bytes a second: a chunk's discard is short enough that a commit waiting behind
  // it still takes well under a millisecond more. Measured here (a 5 KB write and fdatasync beside
  // the deletion of 15 MiB files): unlinked whole, the syncs' p99.9 8.5-9.7 ms and their worst
  // 18-34 ms; cut in 256 KiB chunks, p99.9 0.9-1.6 ms.
  constexpr int64_t kDeleteBytesPerSec = 64 << 20;
  constexpr uint64_t kDeleteChunk = 256 << 10;
  // While deletions come faster than that rate, what waits may grow to the size of the table files
  // themselves; beyond it files are deleted at once, as without this.
  constexpr double kMaxTrashShare = 1.0;
  rocksdb::Status s;
  options.sst_file_manager.reset(rocksdb::NewSstFileManager(
      options.env, options.info_log, /*trash_dir=*/"", kDeleteBytesPerSec,
      /*delete_existing_trash=*/true, &s, kMaxTrashShare, kDeleteChunk));
  // Fails only for a trash directory, which is not used: files are then deleted at once.
  if (!s.ok()) options.sst_file_manager.reset();
}

bool StopsWrites(const rocksdb::Status& s) { return s.IsIOError() || s.IsNoSpace(); }

namespace {

// The payload of a refusal: it matches ErrNotWritable, and ErrNoSpace when the disk is full.
struct Refusal {
  bool no_space = false;
  bool Matches(const Sentinel& s) const {
    return &s == &ErrNotWritable || (no_space && &s == &ErrNoSpace);
  }
};

}  // namespace

Error NotWritableError(const rocksdb::Status& why) {
  if (why.IsNoSpace()) {
    return Error::WithPayload(
        Refusal{true}, fmt::format("{}: {}", ErrNotWritable.message(), ErrNoSpace.message()));
  }
  return Error::WithPayload(Refusal{false},
                            fmt::format("{}: {}", ErrNotWritable.message(), why.ToString()));
}

DBHandle::Hold DBHandle::Use() const {
  for (;;) {
    Entry* e = cur_.load(std::memory_order_seq_cst);
    if (e == nullptr) return Hold();
    // The hold is counted before the database is checked to be still the current one, and a
    // replacement makes another current before it reads the count: either the replacement sees
    // the hold or the reader sees the replacement.
    e->holds.fetch_add(1, std::memory_order_seq_cst);
    if (cur_.load(std::memory_order_seq_cst) == e) return Hold(e);
    e->holds.fetch_sub(1, std::memory_order_release);
  }
}

void DBHandle::Replace(std::unique_ptr<rocksdb::DB> db) {
  auto e = std::make_unique<Entry>();
  e->db = std::move(db);
  cur_.store(e.get(), std::memory_order_seq_cst);
  entries_.push_back(std::move(e));
}

bool DBHandle::CloseRetired(std::chrono::milliseconds wait) {
  const auto end = TimeSource::Real().MonotonicNow() + wait;
  for (;;) {
    bool open = false;
    Entry* cur = cur_.load(std::memory_order_seq_cst);
    for (auto& e : entries_) {
      if (e.get() == cur || e->db == nullptr) continue;
      if (e->holds.load(std::memory_order_seq_cst) > 0) {
        open = true;
        continue;
      }
      // A retired database: what it reports closing is the failure its writes were refused for.
      if (rocksdb::Status s = e->db->Close(); !s.ok()) {
        log::Default().Debug("retired store database closed with an error",
                             {{"err", s.ToString()}});
      }
      e->db.reset();
    }
    if (!open) return true;
    if (TimeSource::Real().MonotonicNow() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

rocksdb::DB* DBHandle::release() {
  rocksdb::DB* cur = get();
  for (auto& e : entries_) {
    if (e->db.get() == cur) cur = e->db.release();  // handed to the caller
  }
  return cur;
}

void DBHandle::reset(rocksdb::DB* db) {
  cur_.store(nullptr, std::memory_order_seq_cst);
  entries_.clear();
  if (db != nullptr) Replace(std::unique_ptr<rocksdb::DB>(db));
}

bool HasRoomToResume(const std::string& dir, const rocksdb::Options& options) {
  const std::optional<Space> space = SpaceOf(dir);
  if (!space.has_value()) return true;  // unknown: let the database find out
  // Resuming flushes the memtables; a flush that hits a full disk again leaves RocksDB waiting
  // on it, so the attempt is made only once there is room for them.
  const uint64_t needed =
      std::max<uint64_t>(uint64_t{4} << 20, 2 * static_cast<uint64_t>(options.write_buffer_size));
  return space->free >= needed;
}

bool TryResume(rocksdb::DB& db, const rocksdb::Options& options) {
  if (!HasRoomToResume(db.GetName(), options)) return false;
  auto* logger = dynamic_cast<NodeLogger*>(options.info_log.get());
  if (logger != nullptr) logger->quiet_.fetch_add(1);
  const bool resumed = db.Resume().ok();
  if (logger != nullptr) logger->quiet_.fetch_sub(1);
  return resumed;
}

namespace {
// `db`, behind the read watch of `options` when they have one.
std::unique_ptr<rocksdb::DB> Watched(const rocksdb::Options& options, rocksdb::DB* db);
void NoteOpened(rocksdb::DB& db, const std::string& dir);
}  // namespace

std::unique_ptr<rocksdb::DB> TryOpenForWriting(const rocksdb::Options& options,
                                               const std::string& dir) {
  rocksdb::Options quiet = options;
  std::shared_ptr<ForwardingLogger> logger;
  if (options.info_log) {
    logger = std::make_shared<ForwardingLogger>(options.info_log);
    quiet.info_log = logger;
  }
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(quiet, dir, &raw).ok()) return nullptr;
  if (logger) logger->SetInfoLogLevel(rocksdb::DEBUG_LEVEL);
  std::unique_ptr<rocksdb::DB> db = Watched(options, raw);
  NoteOpened(*db, dir);
  return db;
}

namespace {

// Watches reads for corrupt data. A listener of the database's options, so that every database
// opened with them (a reopen included) shares it; it also hears of the corruption a background
// job (a compaction) meets.
class ReadWatch final : public rocksdb::EventListener {
 public:
  explicit ReadWatch(log::Logger log) : log_(std::move(log)) {}
  const char* Name() const override { return "nerra.ReadWatch"; }

  // Notes `s` when it says corruption.
  void Check(const rocksdb::Status& s) {
    if (s.IsCorruption() && !met_.load(std::memory_order_acquire)) Note(s);
  }
  void OnBackgroundError(rocksdb::BackgroundErrorReason, rocksdb::Status* s) override {
    if (s != nullptr) Check(*s);
  }

  std::optional<Corruption> Met() const {
    if (!met_.load(std::memory_order_acquire)) return std::nullopt;
    MutexLock l(mu_);
    return first_;
  }

 private:
  // The table (or other file) RocksDB's message names: "... in /data/000123.sst offset 0 ...".
  static std::string FileNamed(std::string_view msg) {
    for (std::string_view ext : {".sst", ".blob", ".log"}) {
      const size_t at = msg.find(ext);
      if (at == std::string_view::npos) continue;
      const size_t end = at + ext.size();
      const size_t begin = msg.rfind(' ', at);
      const size_t from = begin == std::string_view::npos ? 0 : begin + 1;
      return std::string(msg.substr(from, end - from));
    }
    return "";
  }

  void Note(const rocksdb::Status& s) {
    Corruption c{s.ToString(), FileNamed(s.ToString())};
    {
      MutexLock l(mu_);
      if (first_) return;
      first_ = c;
      met_.store(true, std::memory_order_release);
    }
    log_.Error("store read met corrupt data; reads of other data go on",
               {{"err", c.error}, {"file", c.file}});
  }

  const log::Logger log_;
  std::atomic<bool> met_{false};
  mutable Mutex mu_;
  std::optional<Corruption> first_ GUARDED_BY(mu_);
};

class WatchedIterator final : public rocksdb::Iterator {
 public:
  WatchedIterator(rocksdb::Iterator* it, ReadWatch& watch) : it_(it), watch_(watch) {}

  bool Valid() const override {
    const bool valid = it_->Valid();
    if (!valid) watch_.Check(it_->status());
    return valid;
  }
  void SeekToFirst() override { it_->SeekToFirst(); }
  void SeekToLast() override { it_->SeekToLast(); }
  void Seek(const rocksdb::Slice& target) override { it_->Seek(target); }
  void SeekForPrev(const rocksdb::Slice& target) override { it_->SeekForPrev(target); }
  void Next() override { it_->Next(); }
  void Prev() override { it_->Prev(); }
  rocksdb::Slice key() const override { return it_->key(); }
  rocksdb::Slice value() const override { return it_->value(); }
  rocksdb::Status status() const override {
    rocksdb::Status s = it_->status();
    watch_.Check(s);
    return s;
  }
  rocksdb::Status Refresh() override { return it_->Refresh(); }
  rocksdb::Status GetProperty(std::string name, std::string* prop) override {
    return it_->GetProperty(std::move(name), prop);
  }

 private:
  std::unique_ptr<rocksdb::Iterator> it_;
  ReadWatch& watch_;
};

// A database whose point reads and iterators report to a ReadWatch.
class WatchedDB final : public rocksdb::StackableDB {
 public:
  WatchedDB(rocksdb::DB* db, std::shared_ptr<ReadWatch> watch)
      : StackableDB(db), watch_(std::move(watch)) {}

  using StackableDB::Get;
  rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value) override {
    rocksdb::Status s = StackableDB::Get(options, cf, key, value);
    watch_->Check(s);
    return s;
  }
  using StackableDB::NewIterator;
  rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions& options,
                                 rocksdb::ColumnFamilyHandle* cf) override {
    return new WatchedIterator(StackableDB::NewIterator(options, cf), *watch_);
  }
  rocksdb::Status Resume() override { return db_->Resume(); }

 private:
  const std::shared_ptr<ReadWatch> watch_;
};

std::shared_ptr<ReadWatch> WatchOf(const rocksdb::Options& options) {
  for (const auto& l : options.listeners) {
    if (auto w = std::dynamic_pointer_cast<ReadWatch>(l)) return w;
  }
  return nullptr;
}

std::unique_ptr<rocksdb::DB> Watched(const rocksdb::Options& options, rocksdb::DB* db) {
  if (std::shared_ptr<ReadWatch> w = WatchOf(options)) {
    return std::make_unique<WatchedDB>(db, std::move(w));
  }
  return std::unique_ptr<rocksdb::DB>(db);
}

namespace fs = std::filesystem;

// The number of a log file "000123.log", or nullopt for another name.
std::optional<uint64_t> LogNumber(std::string_view name) {
  if (!name.ends_with(".log") || name.size() == 4) return std::nullopt;
  uint64_t n = 0;
  for (char ch : name.substr(0, name.size() - 4)) {
    if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n;
}

std::string NotePath(const std::string& dir) { return dir + "/" + std::string(kLogNote); }

// The MANIFEST CURRENT names, "" when it cannot be read.
std::string CurrentManifest(const std::string& dir) {
  Result<std::string> current = ReadFile(dir + "/CURRENT", 4096);
  if (!current.ok()) return "";
  std::string_view name = *current;
  while (name.ends_with('\n')) name.remove_suffix(1);
  return std::string(name);
}

// The note of the log the database writes: "<when> <log> <bytes> <MANIFEST>", `when` "open" for
// the log an open started (0 bytes), "stop" for the log a clean close left.
void WriteNote(const std::string& dir, std::string_view when, const std::string& log,
               uint64_t bytes) {
  const std::string manifest = CurrentManifest(dir);
  Status noted =
      manifest.empty()
          ? Error::New("CURRENT cannot be read")
          : WriteFileAtomic(NotePath(dir), fmt::format("{} {} {} {}\n", when, log, bytes, manifest),
                            0600);
  if (noted.ok()) return;
  // A note left from before would be stale; without one the next open goes without the check.
  if (::unlink(NotePath(dir).c_str()) != 0 && errno != ENOENT) {
    log::Default().Error("cannot note the write-ahead log; a later open may refuse the store",
                         {{"err", noted.error()}, {"dir", dir}});
    return;
  }
  log::Default().Warn("cannot note the write-ahead log", {{"err", noted.error()}, {"dir", dir}});
}

// Notes the log a database opened for writing has started.
void NoteOpened(rocksdb::DB& db, const std::string& dir) {
  std::unique_ptr<rocksdb::LogFile> live;
  if (!db.GetCurrentWalFile(&live).ok() || !live) return;
  WriteNote(dir, "open", fs::path(live->PathName()).filename(), 0);
}

// The log noted must be there: the one a clean close left, at least as long as it was then; or,
// after a stop without one, the one the last open started or a later one (a log is deleted only
// once a later one took its place). A note made before the MANIFEST changed is stale: the
// database was opened since by something other than OpenDB (every open for writing starts a
// MANIFEST), and the log may rightly be gone.
Status CheckNote(const std::string& dir, std::optional<uint64_t> newest_log) {
  Result<std::string> note = ReadFile(NotePath(dir), 4096);
  if (!note.ok() && Is(note.error(), ErrNotExist)) return OkStatus();
  if (!note.ok()) return std::move(note).error();
  std::vector<std::string_view> f;
  for (std::string_view rest = *note; !rest.empty();) {
    const size_t end = rest.find_first_of(" \n");
    if (end != 0) f.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  uint64_t bytes = 0;
  bool ok = f.size() == 4 && (f[0] == "open" || f[0] == "stop") && LogNumber(f[1]).has_value() &&
            !f[2].empty() && f[2].size() < 20;
  for (char ch : ok ? f[2] : std::string_view()) {
    ok = ok && ch >= '0' && ch <= '9';
    bytes = bytes * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (!ok) return Errorf("{}: not a note of a write-ahead log", NotePath(dir));
  if (f[3] != CurrentManifest(dir)) return OkStatus();
  const std::string_view log = f[1];
  if (f[0] == "open") {
    if (newest_log && *newest_log >= *LogNumber(log)) return OkStatus();
    return Errorf(
        "write-ahead log missing: the log started at the last open, {}, and every later one are "
        "gone: refusing to open without the records they hold; put it back",
        log);
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(fs::path(dir) / log, ec);
  if (ec || size < bytes) {
    return Errorf(
        "write-ahead log {} {} ({} bytes when the database was stopped): refusing to open "
        "without the records it holds; put it back",
        log, ec ? "is missing" : fmt::format("holds {} bytes", size), bytes);
  }
  return OkStatus();
}

bool IsStoreFile(std::string_view name) {
  for (std::string_view ext : {".sst", ".log", ".blob", ".trash", ".dbtmp"}) {
    if (name.ends_with(ext)) return true;
  }
  return name.starts_with("MANIFEST-") || name.starts_with("OPTIONS-") || name == "IDENTITY" ||
         name == "LOCK" || name == kLogNote;
}

// "a, b, c and 4 more"
std::string Listed(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  constexpr size_t kShown = 4;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += fmt::format(" and {} more", names.size() - kShown);
  return out;
}

// Refuses a directory that holds a database's files but cannot be opened as that database: one
// without CURRENT (RocksDB would make a new, empty database there and then delete the old files),
// or one whose newest write-ahead log is gone (RocksDB would open without its records, and the
// offsets they took would be given again: RocksDB keeps no account of the log it writes, only of
// those it closed, with track_and_verify_wals_in_manifest).
Status CheckFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return OkStatus();  // absent (a new database) or unreadable (the open says so)
  bool current = false;
  std::vector<std::string> found;
  std::optional<uint64_t> newest_log;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "CURRENT") current = true;
    if (IsStoreFile(name)) found.push_back(name);
    if (std::optional<uint64_t> n = LogNumber(name)) {
      newest_log = std::max(newest_log.value_or(0), *n);
    }
  }
  if (ec) return OkStatus();
  if (found.empty() && !current) return OkStatus();
  if (!current) {
    return Errorf(
        "CURRENT is missing while the directory holds the database's files ({}): refusing to "
        "open it as a new database; put CURRENT back (one line: the name of the MANIFEST to use)",
        Listed(std::move(found)));
  }
  return CheckNote(dir, newest_log);
}

}  // namespace

void UseReadWatch(rocksdb::Options& options, log::Logger log) {
  options.listeners.push_back(std::make_shared<ReadWatch>(std::move(log)));
}

std::optional<Corruption> CorruptionOf(const rocksdb::Options& options) {
  std::shared_ptr<ReadWatch> w = WatchOf(options);
  return w ? w->Met() : std::nullopt;
}

std::unique_ptr<rocksdb::DB> TryOpenForReading(const rocksdb::Options& options,
                                               const std::string& dir) {
  rocksdb::Options quiet = options;
  if (options.info_log) quiet.info_log = std::make_shared<ForwardingLogger>(options.info_log);
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::OpenForReadOnly(quiet, dir, &raw).ok()) return nullptr;
  return Watched(options, raw);
}

Result<OpenedDB> OpenDB(const rocksdb::Options& options, const std::string& dir) {
  NERRA_RETURN_IF_ERROR(CheckFiles(dir));
  OpenedDB out;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &raw);
  if (s.ok()) {
    out.db = Watched(options, raw);
    NoteOpened(*out.db, dir);
    return out;
  }
  // RocksDB names only its lock file ("While lock file: <dir>/LOCK: Resource temporarily
  // unavailable"): say what it means.
  if (s.IsIOError() && s.ToString().find("While lock file") != std::string::npos) {
    return Errorf(
        "another process holds the data directory {} (its lock file LOCK is taken: is another node "
        "running on it?)",
        dir);
  }
  if (!s.IsNoSpace()) return Error::New(s.ToString());
  rocksdb::Status ro = rocksdb::DB::OpenForReadOnly(options, dir, &raw);
  if (!ro.ok()) return Errorf("{} (read-only: {})", s.ToString(), ro.ToString());
  out.db = Watched(options, raw);
  out.read_only = true;
  out.why = s;
  return out;
}

rocksdb::Status CloseDB(rocksdb::DB& db, const std::string& dir, bool writable) {
  std::string log;
  if (writable) {
    std::unique_ptr<rocksdb::LogFile> live;
    if (db.GetCurrentWalFile(&live).ok() && live) log = fs::path(live->PathName()).filename();
  }
  rocksdb::Status s = db.Close();
  if (!s.ok() || log.empty()) return s;
  // Measured once closed: RocksDB cuts the file to its records then.
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(fs::path(dir) / log, ec);
  if (!ec) WriteNote(dir, "stop", log, bytes);
  return s;
}

}  // namespace nerra::store
