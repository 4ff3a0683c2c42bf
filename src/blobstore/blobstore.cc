#include "blobstore/blobstore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/thread_annotations.h"

namespace nerra::blobstore {
namespace {

constexpr std::string_view kTempPrefix = ".incoming-";
constexpr std::string_view kTempSuffix = ".tmp";
// Upload files younger than this belong to an upload that may still be running.
constexpr auto kAbandonedAfter = std::chrono::hours(1);
// Put moves the bytes through one buffer of this size.
constexpr size_t kCopyBuffer = 1 << 20;
// Writeback of an upload's bytes is started every this many bytes, so that the disk works while
// the rest arrives and is hashed, and the final fsync has little left to do.
constexpr uint64_t kWritebackWindow = 8 << 20;
// Chunks at least this large are hashed on a helper thread while they are written.
constexpr size_t kParallelHashMin = 256 << 10;
// An upload file is created under a fresh random name; a clash is retried this often.
constexpr int kCreateAttempts = 16;

Error Wrapped(Error cause) { return Wrap(std::move(cause), "blobstore"); }
Error SysFailure(std::string_view op, const std::string& path, int err) {
  return Wrapped(SysError(op, path, err));
}

TimePoint ModTime(const struct stat& st) {
  const auto ns =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ns));
}

// A directory opened for listing: its entry names in byte order, and a descriptor for status
// reads relative to it.
class Listing {
 public:
  ~Listing() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listing(Listing&& o) noexcept : fd_(std::exchange(o.fd_, -1)), names_(std::move(o.names_)) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  Listing& operator=(Listing&&) = delete;

  static Result<Listing> Open(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open", dir, errno);
    Listing l(fd);
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
      const int err = errno;
      if (dup >= 0) ::close(dup);
      return SysError("open", dir, err);
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(d);
        if (err != 0) return SysError("readdir", dir, err);
        break;
      }
      std::string_view name(e->d_name);
      if (name != "." && name != "..") l.names_.emplace_back(name);
    }
    std::sort(l.names_.begin(), l.names_.end());
    return l;
  }

  const std::vector<std::string>& names() const { return names_; }
  // The entry's own status (a symbolic link is not followed); false when it cannot be read.
  bool Stat(const std::string& name, struct stat* st) const {
    return ::fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  explicit Listing(int fd) : fd_(fd) {}
  int fd_;
  std::vector<std::string> names_;
};

}  // namespace

// Hashes one chunk at a time on its own thread, so that a large upload's hashing overlaps its
// writes. The owner hands a chunk over with Start and must call Wait before it touches the hash
// or the chunk's memory again.
class HashWorker {
 public:
  explicit HashWorker(Sha256* hash) : hash_(hash), thread_([this] { Loop(); }) {}
  ~HashWorker() {
    {
      MutexLock l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  void Start(std::string_view chunk) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      chunk_ = chunk;
      busy_ = true;
    }
    cv_.notify_all();
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (busy_) cv_.wait(mu_);
  }

 private:
  void Loop() EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (;;) {
      while (!busy_ && !stop_) cv_.wait(mu_);
      if (stop_) return;
      const std::string_view chunk = chunk_;
      mu_.unlock();
      hash_->Update(chunk);  // the owner waits for busy_ to clear before it uses the hash
      mu_.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  Sha256* const hash_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::string_view chunk_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

bool ValidDigest(std::string_view digest) { return IsLowerHex(digest, 64); }

// ---- Reader ----------------------------------------------------------------------------------

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Reader::~Reader() { Release(); }

void Reader::Release() noexcept {
  // The descriptor is read-only: there is nothing a failed close could lose, and Linux frees the
  // descriptor whatever close answers.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<size_t> Reader::Read(char* buf, size_t len) {
  if (fd_ < 0) return SysFailure("read", path_, EBADF);
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysFailure("read", path_, errno);
  }
}

Status Reader::Close() {
  if (fd_ < 0) return OkStatus();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SysFailure("close", path_, errno);
  return OkStatus();
}

// ---- Upload ----------------------------------------------------------------------------------

Upload::Upload(const Store* store, int fd, std::string temp_path, std::string expected)
    : store_(store),
      fd_(fd),
      temp_path_(std::move(temp_path)),
      expected_(std::move(expected)),
      hash_(std::make_unique<Sha256>()) {}

Upload::Upload(Upload&& other) noexcept
    : store_(other.store_),
      fd_(std::exchange(other.fd_, -1)),
      temp_path_(std::move(other.temp_path_)),
      expected_(std::move(other.expected_)),
      hash_(std::move(other.hash_)),
      hasher_(std::move(other.hasher_)),
      written_(other.written_),
      writeback_from_(other.writeback_from_),
      failed_(std::move(other.failed_)),
      done_(std::exchange(other.done_, true)) {}

Upload& Upload::operator=(Upload&& other) noexcept {
  if (this != &other) {
    Abandon();
    store_ = other.store_;
    fd_ = std::exchange(other.fd_, -1);
    temp_path_ = std::move(other.temp_path_);
    expected_ = std::move(other.expected_);
    hasher_ = std::move(other.hasher_);
    hash_ = std::move(other.hash_);
    written_ = other.written_;
    writeback_from_ = other.writeback_from_;
    failed_ = std::move(other.failed_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Upload::~Upload() { Abandon(); }

void Upload::Abandon() {
  if (hasher_) hasher_->Wait();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!done_) {
    // Removed by its upload name: the file is never visible as a blob.
    ::unlink(temp_path_.c_str());
    done_ = true;
  }
}

Error Upload::Fail(Error err) {
  Abandon();
  failed_ = err;
  return err;
}

Status Upload::Write(std::string_view chunk) { return Append(chunk, false); }

Status Upload::Append(std::string_view chunk, bool leave_hashing) {
  if (hasher_) hasher_->Wait();  // the chunk handed over by the call before
  if (failed_) return *failed_;
  if (done_) return Errorf("blobstore: upload already finished");
  const uint64_t max = store_->max_bytes_;
  if (max != 0 && chunk.size() > max - std::min(max, written_)) {
    // Refused before a byte of it is written; the count names at most one byte past the limit.
    const uint64_t seen = std::min<uint64_t>(written_ + chunk.size(), store_->ReadLimit());
    return Fail(Error::Wrapping(
        fmt::format("blobstore: {} bytes > {}: {}", seen, max, ErrBlobTooLarge.message()),
        ErrBlobTooLarge));
  }
  if (chunk.empty()) return OkStatus();
  if (int err = store_->Fault("write", temp_path_)) {
    return Fail(SysFailure("write", temp_path_, err));
  }
  Status st;
  if (chunk.size() >= kParallelHashMin) {
    if (!hasher_) hasher_ = std::make_unique<HashWorker>(hash_.get());
    hasher_->Start(chunk);
    st = WriteFully(fd_, chunk, temp_path_);
    if (!leave_hashing || !st.ok()) hasher_->Wait();
  } else {
    st = WriteFully(fd_, chunk, temp_path_);
    hash_->Update(chunk);
  }
  if (!st.ok()) return Fail(Wrapped(std::move(st).error()));
  written_ += chunk.size();
  if (written_ - writeback_from_ >= kWritebackWindow) {
    // Only starts the writeback; durability still comes from the fsync of Commit.
    ::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                      static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }
  return OkStatus();
}

Result<PutResult> Upload::Commit() {
  if (hasher_) hasher_->Wait();
  if (failed_) return *failed_;
  if (done_) return Errorf("blobstore: upload already finished");
  std::string digest = hash_->FinishHex();
  if (!expected_.empty() && digest != expected_) {
    return Fail(Error::Wrapping(fmt::format("blobstore: computed {}, expected {}: {}", digest,
                                            expected_, ErrDigestMismatch.message()),
                                ErrDigestMismatch));
  }
  const Store& s = *store_;
  if (int err = s.Fault("fsync", temp_path_)) return Fail(SysFailure("sync", temp_path_, err));
  if (::fsync(fd_) != 0) return Fail(SysFailure("sync", temp_path_, errno));
  const int fd = std::exchange(fd_, -1);
  if (int err = s.Fault("close", temp_path_)) {
    ::close(fd);
    return Fail(SysFailure("close", temp_path_, err));
  }
  if (::close(fd) != 0) return Fail(SysFailure("close", temp_path_, errno));

  const std::string shard = s.dir_ + "/" + digest.substr(0, 2);
  int err = s.Fault("mkdir", shard);
  if (err == 0 && ::mkdir(shard.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
  if (err != 0) return Fail(SysFailure("mkdir", shard, err));
  // The shard's entry in the root is durable before a blob is moved into the shard.
  if (Status st = s.SyncDirectory(s.dir_); !st.ok()) return Fail(std::move(st).error());
  const std::string path = shard + "/" + digest;
  err = s.Fault("rename", path);
  if (err == 0 && ::rename(temp_path_.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) return Fail(SysFailure("rename", path, err));
  done_ = true;  // the upload name is gone; the blob is in place
  if (Status st = s.SyncDirectory(shard); !st.ok()) {
    failed_ = st.error();
    return std::move(st).error();
  }
  s.NotifyStored();
  return PutResult{std::move(digest), static_cast<int64_t>(written_)};
}

// ---- Store -----------------------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::Open(std::string dir, uint64_t max_bytes) {
  if (dir.empty()) return Error::New("blobstore: empty directory");
  Status made = MakeDirs(dir, 0700);
  if (!made.ok()) return Wrapped(std::move(made).error());
  return std::unique_ptr<Store>(new Store(std::move(dir), max_bytes));
}

uint64_t Store::ReadLimit() const {
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  if (max_bytes_ == 0 || max_bytes_ >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return kUnlimited;
  }
  return max_bytes_ + 1;
}

std::string Store::BlobPath(std::string_view digest) const {
  std::string p = dir_;
  p.append("/").append(digest.substr(0, 2)).append("/").append(digest);
  return p;
}

Status Store::SyncDirectory(const std::string& dir) const {
  if (int err = Fault("syncdir", dir)) return SysFailure("sync", dir, err);
  Status st = SyncDir(dir);
  if (!st.ok()) return Wrapped(std::move(st).error());
  return OkStatus();
}

Result<Upload> Store::Begin(std::string_view expected) const {
  if (!expected.empty() && !ValidDigest(expected)) return ErrNotSHA256;
  for (int attempt = 0;; ++attempt) {
    std::string path = dir_;
    path.append("/").append(kTempPrefix).append(HexEncode(RandomBytes(8))).append(kTempSuffix);
    int err = Fault("create", path);
    int fd = -1;
    if (err == 0) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) err = errno;
    }
    if (fd >= 0) return Upload(this, fd, std::move(path), std::string(expected));
    if (err != EEXIST || attempt + 1 >= kCreateAttempts) return SysFailure("create", path, err);
  }
}

void Store::SetStoredObserver(std::function<void()> observer) {
  MutexLock l(observer_mu_);
  observer_ = std::move(observer);
}

void Store::NotifyStored() const {
  MutexLock l(observer_mu_);
  if (observer_) observer_();
}

Result<PutResult> Store::Put(const Source& source, std::string_view expected) const {
  // Two buffers: the source fills one while the other is still being hashed. They are made
  // before the upload, so the upload (which waits for its hash) goes first when Put returns.
  std::unique_ptr<char[]> bufs[2] = {std::make_unique<char[]>(kCopyBuffer),
                                     std::make_unique<char[]>(kCopyBuffer)};
  NERRA_ASSIGN_OR_RETURN(Upload up, Begin(expected));
  const uint64_t limit = ReadLimit();
  for (int turn = 0;; turn ^= 1) {
    // Never more than one byte past the limit is asked of the source.
    const uint64_t room = limit - up.written();
    if (room == 0) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, room));
    char* buf = bufs[turn].get();
    Result<size_t> n = source(buf, want);
    if (!n.ok()) return Wrapped(std::move(n).error());
    if (*n > want) return Error::New("blobstore: the source answered more bytes than asked for");
    if (*n == 0) break;
    NERRA_RETURN_IF_ERROR(up.Append(std::string_view(buf, *n), true));
  }
  return up.Commit();
}

Result<Reader> Store::Get(std::string_view digest) const {
  if (!ValidDigest(digest)) return ErrNotSHA256;
  std::string path = BlobPath(digest);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ErrNoSuchBlob;
    return SysFailure("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysFailure("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ErrNoSuchBlob;
  }
  return Reader(fd, static_cast<int64_t>(st.st_size), std::move(path));
}

std::optional<int64_t> Store::Has(std::string_view digest) const {
  if (!ValidDigest(digest)) return std::nullopt;
  const std::string path = BlobPath(digest);
  struct stat st;
  if (Fault("stat", path) != 0 || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

Result<Info> Store::Stat(std::string_view digest) const {
  if (!ValidDigest(digest)) return ErrNotSHA256;
  const std::string path = BlobPath(digest);
  struct stat st;
  int err = Fault("stat", path);
  if (err == 0 && ::stat(path.c_str(), &st) != 0) err = errno;
  if (err == ENOENT || (err == 0 && S_ISDIR(st.st_mode))) return ErrNoSuchBlob;
  if (err != 0) return SysFailure("stat", path, err);
  return Info{std::string(digest), static_cast<int64_t>(st.st_size), ModTime(st)};
}

Status Store::Touch(std::string_view digest) const {
  if (!ValidDigest(digest)) return ErrNotSHA256;
  const std::string path = BlobPath(digest);
  int err = Fault("utimes", path);
  if (err == 0 && ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) err = errno;
  if (err == ENOENT) return ErrNoSuchBlob;
  if (err != 0) return SysFailure("utimes", path, err);
  return OkStatus();
}

Status Store::Delete(std::string_view digest) const {
  if (!ValidDigest(digest)) return ErrNotSHA256;
  const std::string path = BlobPath(digest);
  int err = Fault("unlink", path);
  if (err == 0 && ::unlink(path.c_str()) != 0) err = errno;
  if (err != 0 && err != ENOENT) return SysFailure("remove", path, err);
  return OkStatus();
}

ReclaimResult Store::ReclaimAbandonedTemp(TimePoint now) const {
  ReclaimResult res;
  int err = Fault("list", dir_);
  if (err != 0) {
    res.status = SysFailure("open", dir_, err);
    return res;
  }
  Result<Listing> root = Listing::Open(dir_);
  if (!root.ok()) {
    res.status = Wrapped(std::move(root).error());
    return res;
  }
  for (const std::string& name : root->names()) {
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    struct stat st;
    if (!root->Stat(name, &st) || S_ISDIR(st.st_mode)) continue;
    if (now - ModTime(st) < kAbandonedAfter) continue;
    const std::string path = dir_ + "/" + name;
    err = Fault("unlink", path);
    if (err == 0 && ::unlink(path.c_str()) != 0) err = errno;
    if (err != 0 && err != ENOENT) {
      res.status = SysFailure("remove", path, err);
      return res;
    }
    ++res.removed;
  }
  return res;
}

Result<std::vector<Info>> Store::List() const {
  if (int err = Fault("list", dir_)) return SysFailure("open", dir_, err);
  Result<Listing> root = Listing::Open(dir_);
  if (!root.ok()) return Wrapped(std::move(root).error());
  std::vector<Info> out;
  for (const std::string& shard_name : root->names()) {
    struct stat st;
    if (shard_name.size() != 2 || !root->Stat(shard_name, &st) || !S_ISDIR(st.st_mode)) continue;
    const std::string shard_dir = dir_ + "/" + shard_name;
    if (int err = Fault("list", shard_dir)) return SysFailure("open", shard_dir, err);
    Result<Listing> shard = Listing::Open(shard_dir);
    if (!shard.ok()) return Wrapped(std::move(shard).error());
    for (const std::string& name : shard->names()) {
      if (!ValidDigest(name) || !name.starts_with(shard_name)) continue;
      if (!shard->Stat(name, &st) || S_ISDIR(st.st_mode)) continue;
      out.push_back(Info{name, static_cast<int64_t>(st.st_size), ModTime(st)});
    }
  }
  return out;
}

}  // namespace nerra::blobstore
