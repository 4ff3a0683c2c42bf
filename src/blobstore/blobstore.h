// The blob store: content-addressed files named by the lower-case hex SHA-256 of their bytes.
//
// Layout under the store's directory (its root):
//   root/HH/D             a blob: exactly the uploaded bytes, D its 64-digit digest, HH = D[0:2];
//                         its modification time is that of its last write or claim (Touch)
//   root/.incoming-R.tmp  an upload in progress (R random), created exclusively with mode 0600
// Nothing else is written, and entries that do not fit the layout are ignored.
//
// A blob is either whole and verified or absent. An upload streams into its own temporary file
// while its bytes are hashed; only when the digest is known (and matches the expected one) is the
// file synced and renamed into place, so readers see no blob or a complete one. A process that
// dies mid-upload leaves its temporary file, which ReclaimAbandonedTemp removes an hour later.
//
// Thread safety: the store takes no lock and holds no state beyond its directory and limit; every
// operation may run on any thread, concurrently with any other. Two uploads of the same content
// both succeed and leave one file. An open Reader keeps reading its blob even when the blob is
// deleted meanwhile. Operations block on disk I/O: run them on a blocking pool.
//
// Errors: invalid digests and missing blobs are the sentinels themselves (ErrNotSHA256,
// ErrNoSuchBlob); an oversized upload and a digest mismatch wrap ErrBlobTooLarge and
// ErrDigestMismatch; every failure of the file system or of the byte source reads
// "blobstore: <cause>" and wraps the cause, so a full disk is found with
// `As<FileError>(err)->err == ENOSPC` (base/files.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace nerra::blobstore {

inline const Sentinel ErrNotSHA256{"not a sha-256 hex digest"};
inline const Sentinel ErrNoSuchBlob{"no such blob"};
inline const Sentinel ErrBlobTooLarge{"blob exceeds the configured limit"};
inline const Sentinel ErrDigestMismatch{"blob content does not match its digest"};

using TimePoint = std::chrono::system_clock::time_point;

// Exactly 64 characters of "0"-"9" and "a"-"f" (upper-case hex is not a digest).
bool ValidDigest(std::string_view digest);

// One blob as List and Stat report it.
struct Info {
  std::string sha256;
  int64_t size = 0;
  TimePoint modified;
};

// What a finished upload stored.
struct PutResult {
  std::string sha256;
  int64_t size = 0;
};

// The result of ReclaimAbandonedTemp: the files removed, and the failure that ended the walk
// early (the count is then the files removed before it).
struct ReclaimResult {
  uint64_t removed = 0;
  Status status;
};

// A byte source for Put: fills at most `len` bytes of `buf` and answers how many it placed;
// 0 means the end of the content. It is called until it answers 0 or fails, or until the upload
// is refused for its size.
using Source = std::function<Result<size_t>(char* buf, size_t len)>;

// A failure injected into the store's file-system calls (tests only): called before each call
// with its name ("create", "write", "fsync", "close", "mkdir", "syncdir", "rename", "list",
// "stat", "unlink", "utimes") and the path it works on; a non-zero errno fails that call as the
// system would.
using FaultFn = std::function<int(std::string_view op, const std::string& path)>;

class Store;
class HashWorker;

// A blob opened for reading in chunks. Movable; closes its file when destroyed.
class Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The blob's size in bytes, read when it was opened.
  int64_t size() const { return size_; }
  // Reads at most `len` bytes from the current position; 0 at the end of the blob.
  Result<size_t> Read(char* buf, size_t len);
  // Closes the file; later reads fail. Idempotent.
  Status Close();

 private:
  friend class Store;
  Reader(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  // Closes the descriptor without an answer (destruction, move).
  void Release() noexcept;
  int fd_ = -1;
  int64_t size_ = 0;
  std::string path_;
};

// One upload in progress: the push side of Put, for callers that receive a blob in chunks (an
// HTTP request body). Write the chunks in order, then Commit. An upload that is destroyed
// without a successful Commit removes its temporary file; so does every failed Write or Commit,
// at once, so a failed upload (a full disk included) keeps nothing. Movable, not thread-safe;
// the store must outlive it.
class Upload {
 public:
  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&& other) noexcept;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // Appends a chunk to the upload and to its digest; chunks of 256 KiB and more are hashed on a
  // helper thread while they are written. A chunk that would take the upload past the
  // store's limit fails with the too-large error and none of it is written. After a failure
  // every call answers the same error.
  Status Write(std::string_view chunk);
  // Ends the upload: checks the expected digest, syncs the file, moves it into place under its
  // digest and syncs the directories. Afterwards the upload is finished; further calls fail.
  // Only a failure of the last step, the sync of the shard directory, leaves the blob in place
  // (whole: it was moved there after its own sync).
  Result<PutResult> Commit();
  // Bytes written so far.
  uint64_t written() const { return written_; }

 private:
  friend class Store;
  Upload(const Store* store, int fd, std::string temp_path, std::string expected);
  // Write; with `leave_hashing` a large chunk may still be hashed when it returns: its memory
  // must stay unchanged until the next Append, Commit or the upload's end (Put's double buffer).
  Status Append(std::string_view chunk, bool leave_hashing);
  // Ends the upload with `err`: its file is removed and every later call answers `err`.
  Error Fail(Error err);
  void Abandon();

  const Store* store_ = nullptr;
  int fd_ = -1;
  std::string temp_path_;
  std::string expected_;
  std::unique_ptr<Sha256> hash_;
  std::unique_ptr<HashWorker> hasher_;  // made for the first large chunk
  uint64_t written_ = 0;
  uint64_t writeback_from_ = 0;  // the first byte whose writeback has not been started
  std::optional<Error> failed_;
  bool done_ = false;
};

class Store {
 public:
  // Opens the store on `dir`, creating it (and its parents) with mode 0700 when missing.
  // `max_bytes` is the largest blob Put accepts; 0 means no limit. Nothing is read at open.
  static Result<std::unique_ptr<Store>> Open(std::string dir, uint64_t max_bytes);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }
  uint64_t max_bytes() const { return max_bytes_; }

  // Stores the bytes of `source` and answers their digest and size. With a non-empty
  // `expected` digest the content must hash to it: an invalid one fails with ErrNotSHA256 before
  // anything is created, a different content with ErrDigestMismatch. Memory stays flat: the
  // bytes pass through two buffers of 1 MiB; each is hashed on a helper thread while it is
  // written and the source fills the other, and the disk's writeback starts while the upload
  // runs. Content already stored is stored again
  // (same bytes; its modification time is renewed).
  Result<PutResult> Put(const Source& source, std::string_view expected = {}) const;
  // Starts an upload fed chunk by chunk (see Upload); `expected` as for Put.
  Result<Upload> Begin(std::string_view expected = {}) const;

  // Opens a blob for reading.
  Result<Reader> Get(std::string_view digest) const;
  // The blob's size when the digest is valid and the blob's status can be read; otherwise
  // nothing. Changes nothing.
  std::optional<int64_t> Has(std::string_view digest) const;
  // The blob's digest, size and modification time.
  Result<Info> Stat(std::string_view digest) const;
  // Sets the blob's access and modification times to now, which restarts its grace period.
  Status Touch(std::string_view digest) const;
  // Removes the blob; a missing blob counts as removed.
  Status Delete(std::string_view digest) const;
  // Removes the upload files of the top directory that were last modified at least an hour
  // before `now`.
  ReclaimResult ReclaimAbandonedTemp(TimePoint now) const;
  // Every blob, in ascending digest order.
  Result<std::vector<Info>> List() const;

  // Calls `observer` after every blob stored (Put or an upload's Commit), on the storing thread.
  // It must be cheap and must not store blobs itself. Empty removes it; once SetStoredObserver
  // returns, no call of the previous observer is still running.
  void SetStoredObserver(std::function<void()> observer) EXCLUDES(observer_mu_);

  // Installs a fault injector (tests only); set it before the store is shared.
  void SetFaultForTesting(FaultFn fault) { fault_ = std::move(fault); }

 private:
  friend class Upload;
  Store(std::string dir, uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}

  // The errno the fault injector wants for this call, or 0.
  int Fault(std::string_view op, const std::string& path) const {
    return fault_ ? fault_(op, path) : 0;
  }
  // The largest number of bytes an upload may take before it is refused: max_bytes_ + 1, or
  // unlimited.
  uint64_t ReadLimit() const;
  std::string BlobPath(std::string_view digest) const;
  Status SyncDirectory(const std::string& dir) const;

  void NotifyStored() const EXCLUDES(observer_mu_);

  const std::string dir_;
  const uint64_t max_bytes_;
  FaultFn fault_;
  mutable Mutex observer_mu_;
  std::function<void()> observer_ GUARDED_BY(observer_mu_);
};

}  // namespace nerra::blobstore
