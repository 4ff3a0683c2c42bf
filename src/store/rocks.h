// RocksDB as the node's stores open it: its diagnostics go to the node's log (never to a LOG file
// in the database's directory, which a full disk cannot take), its own recovery after a write
// error is off (the stores take writes again themselves, on a timer or at the next write), and
// a database that cannot be opened for writing for want of disk space opens read-only.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/file_system.h>
#include <rocksdb/options.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "log/log.h"
#include "store/store.h"

namespace nerra::store {

// Sets RocksDB's logger (over `log`: its warnings and errors at WARN and ERROR, the rest at DEBUG
// and only when `log` writes DEBUG) and turns its automatic recovery off, the retries of its
// error handler after a failed write included.
void UseNodeDiagnostics(rocksdb::Options& options, log::Logger log);

// The default file system, but for its log files (the write-ahead log), which are written over
// zeros written ahead of them: a synced write of a few records then waits for its data alone.
// The files' contents are what RocksDB writes, followed by zeros, which its recovery passes over.
// And the files it deletes a chunk at a time (UseGradualDeletion) wait after each chunk twenty
// times as long as the chunk took, while the file system has a GiB and a sixteenth of its space
// free.
std::shared_ptr<rocksdb::FileSystem> NewStoreFileSystem(
    const std::shared_ptr<rocksdb::FileSystem>& base, const TimeSource& time);

// The default environment over NewStoreFileSystem, on the system's clocks.
rocksdb::Env* StoreEnv();

// Obsolete log and table files are deleted a little at a time, in the background: on a file
// system that discards the blocks it frees (ext4 mounted with `discard`), one unlink of a log file
// of tens of MiB holds the disk for tens of milliseconds, and every synced commit waits behind
// it. With StoreEnv each chunk is followed by a pause twenty times as long as it took. Needs
// `options.env` and `options.info_log` set first.
void UseGradualDeletion(rocksdb::Options& options);

// Whether a failed write leaves the database refusing every later write until it is resumed.
bool StopsWrites(const rocksdb::Status& s);

// The refusal answered for every write while the database does not take them: "store not
// writable: no space left on device", or "store not writable: " and RocksDB's status.
Error NotWritableError(const rocksdb::Status& why);

// A store's database. A read-only database that becomes writable again is replaced by one
// opened for writing, and a database whose writes stopped by one opened read-only; the one before
// stays open, for the readers that may still use it, until CloseRetired closes it once no reader
// holds it (or until reset).
class DBHandle {
 private:
  struct Entry {
    std::unique_ptr<rocksdb::DB> db;
    std::atomic<int64_t> holds{0};
  };

 public:
  // A reader's hold on the database current when it was taken: that database stays open until
  // the hold is dropped. Empty when there is no database.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Drop();
        e_ = std::exchange(o.e_, nullptr);
      }
      return *this;
    }
    ~Hold() { Drop(); }
    rocksdb::DB* get() const { return e_ != nullptr ? e_->db.get() : nullptr; }
    rocksdb::DB* operator->() const { return get(); }

   private:
    friend class DBHandle;
    explicit Hold(Entry* e) : e_(e) {}
    void Drop() {
      if (e_ != nullptr) e_->holds.fetch_sub(1, std::memory_order_release);
      e_ = nullptr;
    }
    Entry* e_ = nullptr;
  };

  // The current database, without a hold: for writers under the store's write exclusion, which
  // no replacement runs beside.
  rocksdb::DB* get() const {
    Entry* e = cur_.load(std::memory_order_acquire);
    return e != nullptr ? e->db.get() : nullptr;
  }
  rocksdb::DB* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  // A hold on the current database, for a reader that may run beside a replacement.
  Hold Use() const;
  // Makes `db` the database; owned from now on. The one before is retired.
  void Replace(std::unique_ptr<rocksdb::DB> db);
  // Closes and deletes the retired databases as soon as no reader holds them, waiting up to
  // `wait` for that; true when none is left open.
  bool CloseRetired(std::chrono::milliseconds wait);
  // Gives up the ownership of the current database, which stays in use.
  rocksdb::DB* release();
  // Deletes every database owned, then makes `db` (owned) the database.
  void reset(rocksdb::DB* db = nullptr);

 private:
  std::atomic<Entry*> cur_{nullptr};
  // Changed only by one thread at a time (the one replacing the database, or closing the store).
  // Entries stay allocated until reset: a reader may still count a hold on one it loaded before a
  // replacement (and drop it at once when it sees the replacement).
  std::vector<std::unique_ptr<Entry>> entries_;
};

struct OpenedDB {
  std::unique_ptr<rocksdb::DB> db;
  // Open read-only because the database could not be opened for writing: `why` says why.
  bool read_only = false;
  rocksdb::Status why;
};

// One attempt to resume the writes of `db` (opened with `options`); its warnings are not logged,
// as the attempt repeats while the disk is full.
bool TryResume(rocksdb::DB& db, const rocksdb::Options& options);

// Whether the file system of `dir` has room for the memtables of a database opened with
// `options` to be flushed: before that, taking writes again would only meet a full disk again.
bool HasRoomToResume(const std::string& dir, const rocksdb::Options& options);

// Opens `dir` read-only beside the database open for writing there, for its readers: null when
// that failed (logged only from errors on).
std::unique_ptr<rocksdb::DB> TryOpenForReading(const rocksdb::Options& options,
                                               const std::string& dir);

// One attempt to open `dir` for writing, after it opened read-only: null when it failed (which
// is not logged, short of an error).
std::unique_ptr<rocksdb::DB> TryOpenForWriting(const rocksdb::Options& options,
                                               const std::string& dir);

// Opens `dir` for writing; when that fails for want of disk space, opens the database read-only.
// A directory that holds any of a database's files is never made a new database: without
// CURRENT (the name of the MANIFEST to use) the open is refused and nothing is written there.
// Nor is a database opened whose newest write-ahead log is missing, or shorter than at its clean
// close: RocksDB keeps no account of the log it writes (only of those it closed, when the options
// set `track_and_verify_wals_in_manifest`), so the log each open for writing starts and the one
// CloseDB leaves are noted beside the database (kLogNote).
Result<OpenedDB> OpenDB(const rocksdb::Options& options, const std::string& dir);

// Closes `db`, the database in `dir`; when it was `writable` and closed cleanly, notes the name
// and length of the write-ahead log it leaves, for the next open to require.
rocksdb::Status CloseDB(rocksdb::DB& db, const std::string& dir, bool writable);
inline constexpr std::string_view kLogNote = "NERRA-LOG";

// Watches the reads of the databases OpenDB and TryOpenForWriting open with `options`: the first
// one that answers Status::Corruption is logged at ERROR over `log` (once) and kept.
void UseReadWatch(rocksdb::Options& options, log::Logger log);

// What the read watch of `options` met; nullopt while nothing (or without a watch).
std::optional<Corruption> CorruptionOf(const rocksdb::Options& options);

}  // namespace nerra::store
