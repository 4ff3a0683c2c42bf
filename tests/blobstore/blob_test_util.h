// Helpers of the blob store tests: byte sources and a look at the store's directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blobstore/blobstore.h"

namespace nerra::blobstore::testing {

// A source handing out `content` in pieces of at most `piece` bytes; counts what it handed out.
struct StringSource {
  std::string content;
  size_t piece = 1 << 16;
  size_t pos = 0;

  Source Fn() {
    return [this](char* buf, size_t len) -> Result<size_t> {
      const size_t n = std::min({len, piece, content.size() - pos});
      std::memcpy(buf, content.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

// Deterministic pseudo-random bytes.
inline std::string RandomContent(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline Result<PutResult> PutString(const Store& st, const std::string& content,
                                   std::string_view expected = {}) {
  StringSource src{content};
  return st.Put(src.Fn(), expected);
}

// Every entry under `dir`, as paths relative to it, sorted.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The upload files in the top directory.
inline std::vector<std::string> TempFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".incoming-")) out.push_back(name);
  }
  return out;
}

// Sets a file's modification (and access) time.
inline void SetModTime(const std::filesystem::path& p, TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

inline TimePoint ModTimeOf(const std::filesystem::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace nerra::blobstore::testing
