// RocksDB as the node's stores open it: its diagnostics go to the node's log (never to a LOG file
// in the database's directory, which a full disk cannot take), its own recovery after a write
// error is off (the stores resume the database themselves, on a timer or at the next write), and
// a database that cannot be opened for writing for want of disk space opens read-only.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/log.h"
#include "store/store.h"

namespace nerra::store {

// Sets RocksDB's logger (over `log`: its warnings and errors at WARN and ERROR, the rest at DEBUG
// and only when `log` writes DEBUG) and turns its automatic recovery off.
void UseNodeDiagnostics(rocksdb::Options& options, log::Logger log);

// The default environment, but for its log files (the write-ahead log), which are written over
// zeros written ahead of them: a synced write of a few records then waits for its data alone.
// The files' contents are what RocksDB writes, followed by zeros, which its recovery passes over.
rocksdb::Env* ZeroedLogFilesEnv();

// Obsolete log and table files are deleted a little at a time, in the background: on a file
// system that discards the blocks it frees (ext4 mounted with `discard`), one unlink of a log file
// of tens of MiB holds the disk for tens of milliseconds, and every synced commit waits behind
// it. Needs `options.env` and `options.info_log` set first.
void UseGradualDeletion(rocksdb::Options& options);

// Whether a failed write leaves the database refusing every later write until it is resumed.
bool StopsWrites(const rocksdb::Status& s);

// The refusal answered for every write while the database does not take them: "store not
// writable: no space left on device", or "store not writable: " and RocksDB's status.
Error NotWritableError(const rocksdb::Status& why);

// A store's database. A read-only database that becomes writable again is replaced by one
// opened for writing; the one before stays open, for the readers that may still use it, until
// reset.
class DBHandle {
 public:
  rocksdb::DB* get() const { return db_.load(std::memory_order_acquire); }
  rocksdb::DB* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  // Makes `db` the database; owned from now on.
  void Replace(std::unique_ptr<rocksdb::DB> db);
  // Gives up the ownership of the current database, which stays in use.
  rocksdb::DB* release();
  // Deletes every database owned, then makes `db` (owned) the database.
  void reset(rocksdb::DB* db = nullptr);

 private:
  std::atomic<rocksdb::DB*> db_{nullptr};
  std::vector<std::unique_ptr<rocksdb::DB>> owned_;  // changed only with writes excluded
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
