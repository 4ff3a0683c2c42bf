// One sweeper cycle over a large blob directory: 100,000 blobs (small files in their shards, two
// hours old), half of them named by retained `_Resource` records. The first cycle lists them all
// and deletes the unreferenced half; the second finds nothing to delete (the cost of a quiet
// cycle: the resource scan, the live set and the walk).
//
//   blobgc_bench [--dir DIR] [--blobs N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "blobgc/blobgc.h"
#include "metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class Resources final : public nerra::blobgc::Engine {
 public:
  std::vector<nerra::uns::KVRecord> records;
  nerra::Result<std::vector<nerra::uns::KVRecord>> ScanContractAll(std::string_view) override {
    return records;
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  int total = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--blobs") {
      total = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  const fs::path root = dir / "nerra-blobgc-bench";
  fs::remove_all(root);
  auto opened = nerra::blobstore::Store::Open(root.string(), 0);
  if (!opened.ok()) return 1;
  nerra::blobstore::Store& blobs = **opened;

  // The blobs are written as plain files: a Put (with its three syncs) per blob would make the
  // set-up take minutes and measures nothing the sweeper does.
  const auto fill_start = Clock::now();
  Resources engine;
  const auto two_hours_ago = std::chrono::system_clock::now() - std::chrono::hours(2);
  const timespec old_ts{std::chrono::system_clock::to_time_t(two_hours_ago), 0};
  const timespec times[2] = {old_ts, old_ts};
  for (int i = 0; i < total; ++i) {
    const std::string content = "blob content " + std::to_string(i);
    const std::string sha = nerra::Sha256Hex(content);
    const fs::path shard = root / sha.substr(0, 2);
    fs::create_directories(shard);
    const fs::path file = shard / sha;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) return 1;
    ::futimens(fd, times);
    ::close(fd);
    if (i % 2 == 0) {
      engine.records.push_back(
          {"nerra/v1/_Resource/01HBENCH000000000000000000/r" + std::to_string(i), "r", "01HBENCH",
           "{\"id\":\"r" + std::to_string(i) +
               "\",\"system_element_id\":\"e1\",\"filename\":\"f.bin\",\"content_type\":"
               "\"application/octet-stream\",\"size_bytes\":" +
               std::to_string(content.size()) + ",\"sha256\":\"" + sha + "\"}",
           static_cast<uint64_t>(i + 1), static_cast<uint64_t>(i + 1)});
    }
  }
  std::printf("set up %d blobs (%zu referenced) in %.1fs\n", total, engine.records.size(),
              Seconds(fill_start));

  nerra::blobgc::Options opts;
  opts.log_handler = nerra::log::NewDiscardHandler();
  nerra::blobgc::Sweeper sweeper(blobs, engine, {}, nerra::metrics::NullMetrics(),
                                 "01HBENCH000000000000000000", nerra::TimeSource::Real(), opts);
  auto start = Clock::now();
  sweeper.RunOnce();
  const double first = Seconds(start);
  const size_t left = blobs.List()->size();
  start = Clock::now();
  sweeper.RunOnce();
  const double second = Seconds(start);
  std::printf("cycle over %d blobs, %d swept: %.2fs (%.0f blobs/s)\n", total,
              total - static_cast<int>(left), first, total / first);
  std::printf("quiet cycle over %zu blobs, none swept: %.2fs (%.0f blobs/s)\n", left, second,
              left / second);
  fs::remove_all(root);
  return 0;
}
