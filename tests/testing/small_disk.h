// A small file system of the test's own: a tmpfs mounted on a directory (the test runs as root),
// unmounted when the object goes, with a filler file that takes its last byte.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace nerra::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (as mount(8) writes it, e.g. "64m") on `at`, created when needed.
  explicit SmallDisk(const std::filesystem::path& at, const std::string& size = "64m") : at_(at) {
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills the file system to its last byte with the filler file; false when it cannot be
  // written at all.
  bool Fill() {
    FILE* f = std::fopen((at_ / "filler").c_str(), "a");
    if (f == nullptr) return false;
    const std::string chunk(1 << 20, 'f');
    for (size_t size : {chunk.size(), size_t{4096}, size_t{1}}) {
      while (std::fwrite(chunk.data(), 1, size, f) == size && std::fflush(f) == 0) {
      }
      std::clearerr(f);
    }
    std::fclose(f);
    return true;
  }
  // Gives the filler's room back.
  void Free() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace nerra::test
