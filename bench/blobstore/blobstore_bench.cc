// Upload throughput of the blob store beside the plain copy it must keep up with: `Put` of a
// blob read from a file, and `cat SRC > DST && sync` of the same file, alternately in one run.
// Each Put runs in a child process, so its peak resident set is that of the upload alone.
//
//   blobstore_bench [--dir DIR] [--mib N] [--rounds N]
//
// DIR (default: the system temporary directory) should lie on the disk under test; N MiB
// (default 1024) is the blob size.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "blobstore/blobstore.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "blobstore_bench: %s\n", what.c_str());
  std::exit(1);
}

// A file of `bytes` pseudo-random bytes (xorshift), synced.
void MakeSource(const fs::path& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("create " + path.string());
  std::vector<uint64_t> buf((1 << 20) / sizeof(uint64_t));
  uint64_t x = 88172645463325252ull;
  for (uint64_t done = 0; done < bytes;) {
    for (uint64_t& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, buf.size() * 8));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("write source");
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Figures {
  double seconds;
  double cpu_seconds;  // user and system time of the process and its children
  long max_rss_kib;
};

double CPUSeconds(const struct rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

Figures CatAndSync(const fs::path& src, const fs::path& dst) {
  const std::string cmd = "cat '" + src.string() + "' > '" + dst.string() + "' && sync";
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const double s = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("cat failed");
  fs::remove(dst);
  return Figures{s, CPUSeconds(ru), ru.ru_maxrss};
}

// Put in a child process; the child reports its time through a pipe, the parent reads the
// child's peak resident set from wait4.
Figures PutInChild(const fs::path& src, const fs::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto st = nerra::blobstore::Store::Open(root.string(), 0);
    if (!st.ok()) _exit(2);
    const int in = ::open(src.c_str(), O_RDONLY);
    if (in < 0) _exit(3);
    const auto start = Clock::now();
    auto put = (*st)->Put([in](char* buf, size_t len) -> nerra::Result<size_t> {
      const ssize_t n = ::read(in, buf, len);
      if (n < 0) return nerra::Error::New("read source");
      return static_cast<size_t>(n);
    });
    const double s = Seconds(start);
    if (!put.ok()) {
      std::fprintf(stderr, "put: %s\n", put.error().message().c_str());
      _exit(4);
    }
    (void)!::write(fds[1], &s, sizeof s);
    (void)(*st)->Delete(put->sha256);
    _exit(0);
  }
  ::close(fds[1]);
  double s = 0;
  if (::read(fds[0], &s, sizeof s) != sizeof s) Die("put child failed");
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("put child failed");
  return Figures{s, CPUSeconds(ru), ru.ru_maxrss};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  uint64_t mib = 1024;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--mib") {
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      Die("unknown flag " + a);
    }
  }
  const fs::path base = dir / "nerra-blobstore-bench";
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path src = base / "source";
  const uint64_t bytes = mib << 20;
  MakeSource(src, bytes);

  // The hash alone, for the profile of Put.
  {
    std::string block(1 << 20, 'x');
    nerra::Sha256 h;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < mib; ++i) h.Update(block);
    h.Finish();
    std::printf("sha256 alone:        %8.1f MB/s\n", bytes / 1e6 / Seconds(start));
  }

  // One unmeasured round of each first: the first writes of a run on a fresh directory are slow
  // for both, in no stable proportion.
  CatAndSync(src, base / "copy");
  PutInChild(src, base / "blobs");
  std::vector<double> cat_s, put_s, cat_cpu, put_cpu;
  long rss = 0;
  for (int r = 0; r < rounds; ++r) {
    const Figures c = CatAndSync(src, base / "copy");
    const Figures p = PutInChild(src, base / "blobs");
    cat_s.push_back(c.seconds);
    put_s.push_back(p.seconds);
    cat_cpu.push_back(c.cpu_seconds);
    put_cpu.push_back(p.cpu_seconds);
    rss = std::max(rss, p.max_rss_kib);
    std::printf(
        "round %d: cat+sync %6.2fs (%7.1f MB/s, cpu %.2fs)   Put %6.2fs (%7.1f MB/s, cpu %.2fs)\n",
        r + 1, c.seconds, bytes / 1e6 / c.seconds, c.cpu_seconds, p.seconds,
        bytes / 1e6 / p.seconds, p.cpu_seconds);
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  const double cat_mbs = bytes / 1e6 / Median(cat_s);
  const double put_mbs = bytes / 1e6 / Median(put_s);
  std::printf("blob of %llu MiB, median of %d rounds (load average %.1f on %ld CPUs):\n",
              static_cast<unsigned long long>(mib), rounds, load[0],
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  cat > file && sync  %8.1f MB/s  cpu %.2fs\n", cat_mbs, Median(cat_cpu));
  std::printf("  Put                 %8.1f MB/s  cpu %.2fs  (%.0f%% of cat+sync)\n", put_mbs,
              Median(put_cpu), 100 * put_mbs / cat_mbs);
  std::printf("  Put peak RSS        %8.1f MiB\n", rss / 1024.0);
  fs::remove_all(base);
  return 0;
}
