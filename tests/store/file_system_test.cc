// The store's file system paces the cuts of a file it deletes a chunk at a time by what each cut
// took, and only while the disk has room to spare (a GiB at least); other files it reopens are
// left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/time_source.h"
#include "store/rocks.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace nerra::store::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A disk whose cuts take `cut` each, on a manual clock.
class SlowCuts final : public rocksdb::FileSystemWrapper {
 public:
  SlowCuts(const ManualTimeSource& time, milliseconds cut)
      : FileSystemWrapper(rocksdb::FileSystem::Default()), time_(time), cut_(cut) {}
  const char* Name() const override { return "SlowCuts"; }

  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* file,
                                       rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->ReopenWritableFile(name, options, file, dbg);
    if (s.ok()) *file = std::make_unique<File>(std::move(*file), time_, cut_);
    return s;
  }

 private:
  class File final : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    File(std::unique_ptr<rocksdb::FSWritableFile> f, const ManualTimeSource& time, milliseconds cut)
        : FSWritableFileOwnerWrapper(std::move(f)), time_(time), cut_(cut) {}
    rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override {
      time_.Advance(cut_);
      return target()->Truncate(size, options, dbg);
    }

   private:
    const ManualTimeSource& time_;
    milliseconds cut_;
  };

  const ManualTimeSource& time_;
  milliseconds cut_;
};

// Cuts 256 KiB off the end of `path` (1 MiB, made here) as RocksDB's deletion does: reopened,
// truncated, synced. Returns how far the clock moved.
std::chrono::nanoseconds CutOnce(rocksdb::FileSystem& fs, const fs::path& path,
                                 const ManualTimeSource& time) {
  std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');
  const MonotonicTime before = time.MonotonicNow();
  std::unique_ptr<rocksdb::FSWritableFile> file;
  EXPECT_TRUE(fs.ReopenWritableFile(path.string(), rocksdb::FileOptions(), &file, nullptr).ok());
  if (file == nullptr) return {};
  EXPECT_TRUE(file->Truncate(768 << 10, rocksdb::IOOptions(), nullptr).ok());
  EXPECT_TRUE(file->Fsync(rocksdb::IOOptions(), nullptr).ok());
  EXPECT_TRUE(file->Close(rocksdb::IOOptions(), nullptr).ok());
  EXPECT_EQ(fs::file_size(path), 768u << 10);
  return time.MonotonicNow() - before;
}

TEST(StoreFileSystemTest, ACutOfAFileBeingDeletedIsFollowedByTwentyTimesItsLength) {
  ::nerra::test::TempDir tmp("nerra-store-fs");
  ::nerra::test::SmallDisk disk(tmp.path() / "disk", "4g");  // a bound: it takes what is written
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const fs::path dir = tmp.path() / "disk";
  ManualTimeSource time;
  auto fs = NewStoreFileSystem(std::make_shared<SlowCuts>(time, milliseconds(3)), time);
  EXPECT_EQ(CutOnce(*fs, dir / "000012.log.trash", time), milliseconds(3 + 60));
  EXPECT_EQ(CutOnce(*fs, dir / "000013.sst.trash", time), milliseconds(3 + 60));
  // A slow disk is paused for a second at the most, a file that is not being deleted not at all.
  auto slow = NewStoreFileSystem(std::make_shared<SlowCuts>(time, milliseconds(200)), time);
  EXPECT_EQ(CutOnce(*slow, dir / "000014.sst.trash", time), milliseconds(200 + 1000));
  EXPECT_EQ(CutOnce(*fs, dir / "000015.log", time), milliseconds(3));
}

TEST(StoreFileSystemTest, ADiskShortOfRoomHasItsFilesCutWithoutPause) {
  ::nerra::test::TempDir tmp("nerra-store-fs");
  ::nerra::test::SmallDisk disk(tmp.path() / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  ManualTimeSource time;
  auto fs = NewStoreFileSystem(std::make_shared<SlowCuts>(time, milliseconds(3)), time);
  EXPECT_EQ(CutOnce(*fs, tmp.path() / "disk" / "000020.log.trash", time), milliseconds(3));
}

}  // namespace
}  // namespace nerra::store::testing
