/*
 * Reads, writes and syncs files through system calls, and turns a failed call into an Error whose
 * FileError payload keeps the errno. Both whole-file writers fill and sync a temporary file beside
 * the target before giving it its final name, then sync the directory so that the name lasts too.
 * They differ in the naming step: one replaces the target, the other refuses to. An error from the
 * directory sync comes when the file is already in place.
 */
#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "base/crypto.h"
#include "base/encoding.h"

namespace nerra {
namespace {

// Go-style system error text: "no such file or directory".
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers the first letter unless a second capital follows, so an acronym at the start keeps its
  // case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0 and substr would return an empty name instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes, syncs and closes a freshly created file; unlinks it on any failure.
Status FillAndSync(int fd, const std::string& tmp, std::string_view data, mode_t mode) {
  Status st = WriteFully(fd, data, tmp);
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here.
  if (st.ok() && ::fchmod(fd, mode) != 0) st = SysError("chmod", tmp, errno);
  if (st.ok() && ::fsync(fd) != 0) st = SysError("sync", tmp, errno);
  // The descriptor is closed even after a failure, but the first error is the one returned.
  if (::close(fd) != 0 && st.ok()) st = SysError("close", tmp, errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Status WriteFully(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

bool FileError::Matches(const Sentinel& s) const {
  if (&s == &ErrNotExist) return err == ENOENT;
  if (&s == &ErrExist) return err == EEXIST;
  return false;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::WithPayload(FileError{err}, std::move(msg));
}

Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  struct stat st;
  // A regular file's size allows refusing it before any read. The loop checks the limit again,
  // because the file may grow meanwhile and other kinds of file skip this test.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return Errorf("read {}: file is larger than {} bytes", path, max_bytes);
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Errorf("read {}: file is larger than {} bytes", path, max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The name is the same each time: O_TRUNC clears what an interrupted write left, and two writes
  // to one path must not overlap.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  NERRA_RETURN_IF_ERROR(FillAndSync(fd, tmp, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, err);
  }
  return SyncDir(DirOf(path));
}

Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // Saves the work when the file is already there; the link below decides, as the file can still
  // appear after this check.
  if (FileExists(path)) return SysError("create", path, EEXIST);
  const std::string tmp = path + ".tmp-" + HexEncode(RandomBytes(8));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  NERRA_RETURN_IF_ERROR(FillAndSync(fd, tmp, data, mode));
  // link(2) fails with EEXIST when the target appeared meanwhile: an existing file is never
  // replaced.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return SyncDir(DirOf(path));
  }
  int err = errno;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // A file system without hard links: a rename that refuses to replace does the same.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      // The rename used up the temporary name, so there is nothing to unlink.
      return SyncDir(DirOf(path));
    }
    err = errno;
  }
  ::unlink(tmp.c_str());
  return SysError("create", path, err);
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  Status st;
  // EINVAL means that this kind of descriptor cannot be synced, which is not counted as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) st = SysError("sync", dir, errno);
  ::close(fd);
  return st;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return OkStatus();
  size_t pos = 0;
  for (;;) {
    // Starting at pos + 1 skips a leading slash: "/a/b" makes "/a", then find returns npos and
    // substr takes the whole path.
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return SysError("mkdir", prefix, errno);
    }
    if (pos == std::string::npos) break;
  }
  struct stat st;
  // EEXIST above may also come from a plain file, so the full path must prove to be a directory.
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return OkStatus();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing. A failure of
  // another kind than ENOENT also reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace nerra
