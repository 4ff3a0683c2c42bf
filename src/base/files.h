// Files: whole reads, atomic replacement with fsync, directory sync.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra {

// Identities of the common file errors; Is(err, ErrNotExist) holds for any error of this file's
// functions caused by ENOENT.
inline const Sentinel ErrNotExist{"file does not exist"};
inline const Sentinel ErrExist{"file already exists"};

// The payload of a failed system call on a file: its errno.
struct FileError {
  int err = 0;
  bool Matches(const Sentinel& s) const;
};

// "op path: no such file or directory" carrying a FileError.
Error SysError(std::string_view op, std::string_view path, int err);

// Reads a whole file; refuses files larger than `max_bytes`.
Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes = 64ull << 20);

// Writes `data` to `path + ".tmp"` (mode `mode`), fsyncs it, renames it over `path` and fsyncs
// the directory. Readers see the old or the new content, never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` exclusively (O_EXCL) under a temporary name, writes, fsyncs, links it into
// place only if `path` does not exist, and fsyncs the directory. Fails when `path` exists.
Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes all of `data` to `fd`, retrying short writes and EINTR; errors name `path`.
Status WriteFully(int fd, std::string_view data, const std::string& path);

// fsync of a directory.
Status SyncDir(const std::string& dir);

// mkdir -p with this mode for the directories it creates.
Status MakeDirs(const std::string& dir, mode_t mode = 0750);

bool FileExists(const std::string& path);

}  // namespace nerra
