/*
 * Runs the blob store against a real temporary directory and checks both its answers and what it
 * leaves on disk. Content goes in through a source callback (Put) or chunk by chunk (Begin, Write,
 * Commit) and comes back through the reader that Get returns; the directory helpers then show
 * whether shards, blobs and upload files are as expected. The fixture gives each test its own
 * store, opened without a size limit. Fault hooks and the stored observer stay on that store until
 * replaced or cleared, and several capture a test's locals by reference, so they must not be
 * called once those locals are gone.
 */
#include "blobstore/blobstore.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "blobstore/blob_test_util.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::blobstore {
namespace {

using ::testing::ElementsAre;
using testing::Entries;
using ::testing::IsEmpty;
using testing::PutString;
using testing::StringSource;
using testing::TempFiles;
namespace fs = std::filesystem;

// SHA-256 of "hello". Its first two characters, 2c, name the shard directory the blob lies in.
constexpr std::string_view kHello =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// SHA-256 of zero bytes.
constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(0); }
  // May be called again within a test to change the limit: the new store opens the same root, so
  // blobs already stored stay there. A failed ASSERT leaves only this function, not the test that
  // called it.
  void Open(uint64_t max_bytes) {
    auto s = Store::Open(root_.string(), max_bytes);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(s).value();
  }
  Store& st() { return *store_; }
  // Reads a blob to its end in pieces of at most `chunk` bytes. The default of 3 makes even
  // "hello" take more than one read. It returns a value, so it can only use EXPECT; a failed Get
  // is recorded and answered with an empty string.
  std::string ReadAll(std::string_view digest, size_t chunk = 3) {
    auto r = st().Get(digest);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return "";
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = r->Read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok());
      // A read of zero bytes marks the end of the content.
      if (!n.ok() || *n == 0) break;
      out.append(buf.data(), *n);
    }
    // The size the reader announces must equal the bytes it delivered, which also exposes a read
    // that stopped early.
    EXPECT_EQ(static_cast<int64_t>(out.size()), r->size());
    return out;
  }

  // Declared first because root_ is built from it; members are destroyed in reverse, so the store
  // goes before the temporary directory.
  test::TempDir tmp_{"nerra-blobs"};
  const fs::path root_ = tmp_.path() / "data" / "blobs";
  std::unique_ptr<Store> store_;
};

TEST_F(BlobStoreTest, OpenCreatesThePrivateRootAndRefusesAnEmptyDirectory) {
  // The mask keeps just the nine permission bits; what remains must be 0700.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(Entries(root_), IsEmpty());
  auto empty = Store::Open("", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "blobstore: empty directory");
  // A path that exists but is a regular file must be refused, not taken for an already created
  // root.
  test::WriteFileText(tmp_.path() / "file", "x");
  auto on_file = Store::Open((tmp_.path() / "file").string(), 0);
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().message(),
            "blobstore: mkdir " + (tmp_.path() / "file").string() + ": not a directory");
}

TEST_F(BlobStoreTest, PutStoresStreamsBackAndNamesTheFileByItsDigest) {
  // Pieces of two bytes arrive as "he", "ll" and "o", so the digest has to run across several
  // reads.
  StringSource src{"hello", 2};
  auto put = st().Put(src.Fn(), kHello);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put->sha256, kHello);
  EXPECT_EQ(put->size, 5);
  EXPECT_THAT(Entries(root_), ElementsAre("2c", "2c/" + std::string(kHello)));
  EXPECT_EQ(fs::status(root_ / "2c").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "2c" / kHello).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadAll(kHello), "hello");
  EXPECT_EQ(st().Has(kHello), std::optional<int64_t>(5));
  auto info = st().Stat(kHello);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->modified, testing::ModTimeOf(root_ / "2c" / kHello));

  // Large chunks are hashed beside their write: the digest is still that of every byte in order.
  const std::string big = testing::RandomContent(9 << 20, 3);
  // The source gives up to 5 MiB a call, so the 9 MiB need at least two calls, and Put's own
  // buffer sets the piece length wherever it is smaller than that.
  StringSource big_src{big, 5 << 20};
  auto big_put = st().Put(big_src.Fn(), Sha256Hex(big));
  ASSERT_TRUE(big_put.ok()) << big_put.error().message();
  EXPECT_EQ(ReadAll(big_put->sha256, 1 << 20), big);

  // Empty content has a digest like any other; without an expected digest none is checked.
  auto empty = PutString(st(), "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sha256, kEmpty);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(ReadAll(kEmpty), "");
}

TEST_F(BlobStoreTest, InvalidAndAbsentDigests) {
  const std::string upper = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
  const std::string absent(64, 'a');
  // In turn: upper-case digits, 63 digits, 65 digits, a letter that is not hexadecimal, and
  // nothing at all.
  for (const std::string& bad :
       {upper, std::string(kHello.substr(0, 63)), std::string(kHello) + "0",
        std::string(kHello.substr(0, 63)) + "g", std::string()}) {
    SCOPED_TRACE(bad);
    // To Put and Begin an empty digest means that none is expected, so it is an error only for the
    // calls that look a blob up.
    if (!bad.empty()) {
      auto put = PutString(st(), "hello", bad);
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().message(), "not a sha-256 hex digest");  // the sentinel itself
      EXPECT_TRUE(Is(put.error(), ErrNotSHA256));
      EXPECT_FALSE(st().Begin(bad).ok());
    }
    EXPECT_TRUE(Is(st().Get(bad).error(), ErrNotSHA256));
    EXPECT_TRUE(Is(st().Stat(bad).error(), ErrNotSHA256));
    EXPECT_TRUE(Is(st().Touch(bad).error(), ErrNotSHA256));
    EXPECT_TRUE(Is(st().Delete(bad).error(), ErrNotSHA256));
    EXPECT_EQ(st().Has(bad), std::nullopt);
  }
  EXPECT_THAT(Entries(root_), IsEmpty());  // nothing was created

  EXPECT_EQ(st().Get(absent).error().message(), "no such blob");
  EXPECT_TRUE(Is(st().Stat(absent).error(), ErrNoSuchBlob));
  EXPECT_TRUE(Is(st().Touch(absent).error(), ErrNoSuchBlob));
  // Deleting what is not there succeeds. The fault test below relies on this when it deletes after
  // a Put that stored nothing.
  EXPECT_TRUE(st().Delete(absent).ok());
  EXPECT_EQ(st().Has(absent), std::nullopt);
  // A directory in a blob's place is no blob.
  fs::create_directories(root_ / "aa" / absent);
  EXPECT_TRUE(Is(st().Get(absent).error(), ErrNoSuchBlob));
  EXPECT_EQ(st().Has(absent), std::nullopt);
}

TEST_F(BlobStoreTest, SizeLimitAtNAndNPlusOneReadsAtMostOneByteMore) {
  // 3,145,733 bytes.
  constexpr uint64_t kLimit = 3 * (1 << 20) + 5;  // more than one copy buffer
  Open(kLimit);
  struct Case {
    uint64_t size;
    bool stored;
  };
  for (const Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{kLimit + 4096, false},
                       Case{4 * kLimit, false}}) {
    SCOPED_TRACE(c.size);
    StringSource src{std::string(c.size, 'x'), 1 << 16};
    auto put = st().Put(src.Fn());
    // `pos` is what the source handed out. One byte past the limit is enough to know the content
    // is too large, so even the source of four times the limit is left after at most 3,145,734
    // bytes. That is also why the message below names kLimit + 1 for every oversized case.
    EXPECT_LE(src.pos, kLimit + 1);
    if (c.stored) {
      ASSERT_TRUE(put.ok()) << put.error().message();
      EXPECT_EQ(put->size, static_cast<int64_t>(kLimit));
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_TRUE(Is(put.error(), ErrBlobTooLarge));
      EXPECT_EQ(put.error().message(), "blobstore: " + std::to_string(kLimit + 1) + " bytes > " +
                                           std::to_string(kLimit) +
                                           ": blob exceeds the configured limit");
    }
  }
  EXPECT_THAT(TempFiles(root_), IsEmpty());
  // Of the four cases only the one of exactly kLimit bytes was stored.
  EXPECT_EQ(st().List()->size(), 1u);

  // Pushed chunk by chunk: the chunk that crosses the limit is refused and nothing stays.
  auto up = st().Begin();
  ASSERT_TRUE(up.ok());
  // Leaves room for one byte, so the two bytes that follow end at kLimit + 1.
  ASSERT_TRUE(up->Write(std::string(kLimit - 1, 'y')).ok());
  Status over = up->Write("zz");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "blobstore: " + std::to_string(kLimit + 1) + " bytes > " +
                                        std::to_string(kLimit) +
                                        ": blob exceeds the configured limit");
  // The upload file is gone as soon as the Write is refused, while `up` is still alive.
  EXPECT_THAT(TempFiles(root_), IsEmpty());
  // Commit repeats the refusal instead of storing the kLimit - 1 bytes that were accepted.
  EXPECT_TRUE(Is(up->Commit().error(), ErrBlobTooLarge));

  // No limit: any size.
  Open(0);
  auto big = PutString(st(), std::string(5 * (1 << 20), 'q'));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size, 5 * (1 << 20));
}

TEST_F(BlobStoreTest, AMismatchOrAFailingSourceKeepsNothing) {
  // Same length as "hello" with one letter changed, so the digest alone can tell them apart.
  auto bad = PutString(st(), "hellO", kHello);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrDigestMismatch));
  EXPECT_EQ(bad.error().message(), "blobstore: computed " + Sha256Hex("hellO") + ", expected " +
                                       std::string(kHello) +
                                       ": blob content does not match its digest");

  int calls = 0;
  // Delivers two single bytes and fails on the third call. The empty directory afterwards shows
  // that no shard was created either.
  auto failing = st().Put([&](char* buf, size_t len) -> Result<size_t> {
    if (++calls == 3) return Error::New("connection reset");
    buf[0] = 'a';
    return size_t{1};
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "blobstore: connection reset");
  EXPECT_THAT(Entries(root_), IsEmpty());

  // Failing after large chunks, while the one before may still be hashed from Put's buffer.
  calls = 0;
  failing = st().Put([&](char* buf, size_t len) -> Result<size_t> {
    if (++calls == 4) return Error::New("connection reset");
    std::memset(buf, 'b', len);
    return len;
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "blobstore: connection reset");
  EXPECT_THAT(Entries(root_), IsEmpty());
}

TEST_F(BlobStoreTest, StoringKnownContentAgainRenewsItsModificationTime) {
  ASSERT_TRUE(PutString(st(), "hello").ok());
  const fs::path p = root_ / "2c" / kHello;
  // Backdated by 48 hours and then required to be later than 47 hours after that: the new time
  // must lie within about the last hour, which leaves ample slack for a slow run or a coarse file
  // clock.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  testing::SetModTime(p, old);
  auto again = PutString(st(), "hello", kHello);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size, 5);
  EXPECT_GT(testing::ModTimeOf(p), old + std::chrono::hours(47));
  // Backdated again, so that the renewal seen next can come only from Touch.
  testing::SetModTime(p, old);
  ASSERT_TRUE(st().Touch(kHello).ok());
  EXPECT_GT(st().Stat(kHello)->modified, old + std::chrono::hours(47));
  EXPECT_THAT(Entries(root_), ElementsAre("2c", "2c/" + std::string(kHello)));
}

TEST_F(BlobStoreTest, UploadPushedInChunksAndAbandonedUploads) {
  {
    auto up = st().Begin(kHello);
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up->Write("hel").ok());
    // An empty chunk is accepted and does not end the upload; the count goes 3, 3, 5.
    ASSERT_TRUE(up->Write("").ok());
    ASSERT_TRUE(up->Write("lo").ok());
    EXPECT_EQ(up->written(), 5u);
    EXPECT_EQ(TempFiles(root_).size(), 1u);
    auto done = up->Commit();
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(done->sha256, kHello);
    // A committed upload is finished: neither a second Commit nor another Write is accepted.
    EXPECT_FALSE(up->Commit().ok());
    EXPECT_FALSE(up->Write("x").ok());
  }
  EXPECT_EQ(ReadAll(kHello), "hello");
  {
    auto up = st().Begin();
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up->Write("never finished").ok());
    // The move hands the upload file over: it must still exist once, and destroying both `moved`
    // and the emptied `up` at the end of the block must leave none.
    Upload moved = std::move(up).value();
    EXPECT_EQ(TempFiles(root_).size(), 1u);
  }  // dropped without Commit
  EXPECT_THAT(TempFiles(root_), IsEmpty());
  EXPECT_EQ(st().List()->size(), 1u);
}

TEST_F(BlobStoreTest, TheStoredObserverHearsOfEveryBlobStoredAndOfNothingElse) {
  int stored = 0;
  // The count is read right after each call, so the observer must have run by the time Put or
  // Commit returns.
  st().SetStoredObserver([&] { ++stored; });
  ASSERT_TRUE(PutString(st(), "hello", kHello).ok());
  EXPECT_EQ(stored, 1);
  // Stored again (its time renewed): another blob for whoever pushes them on.
  ASSERT_TRUE(PutString(st(), "hello").ok());
  EXPECT_EQ(stored, 2);
  {
    auto up = st().Begin();
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up->Write("chunked").ok());
    ASSERT_TRUE(up->Commit().ok());
  }
  EXPECT_EQ(stored, 3);
  // A refused or abandoned upload, a touch and a deletion store nothing.
  EXPECT_FALSE(PutString(st(), "hellO", kHello).ok());
  {
    auto up = st().Begin();
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up->Write("never finished").ok());
  }
  ASSERT_TRUE(st().Touch(kHello).ok());
  ASSERT_TRUE(st().Delete(kHello).ok());
  EXPECT_EQ(stored, 3);
  // Removed, it hears of nothing more.
  st().SetStoredObserver(nullptr);
  // The blob was deleted above, so this really stores it anew, and the count still must not move.
  ASSERT_TRUE(PutString(st(), "hello").ok());
  EXPECT_EQ(stored, 3);
}

// Every file-system call of Put can fail: a full disk or an I/O error is a clear error, leaves
// no upload file and no partial blob, and the next Put works.
TEST_F(BlobStoreTest, FailingFileSystemCallsKeepNothingPartial) {
  struct Case {
    std::string op;
    int nth;  // fail the nth call of that operation
    int err;
    std::string message_part;
    bool blob_in_place;  // the failure comes after the rename: the blob is complete
  };
  // The entries differ in how far Put gets. The first syncdir is the root's and comes before the
  // rename, so no blob is visible; the second is the shard's and comes after it, so the blob is
  // complete although Put reports an error. The third write fails with two chunks already written,
  // which leaves a partial file to clean up.
  const std::vector<Case> cases = {
      {"create", 1, ENOSPC, "blobstore: create " + root_.string() + "/.incoming-", false},
      {"write", 3, ENOSPC, ".tmp: no space left on device", false},
      {"write", 1, EIO, ".tmp: input/output error", false},
      {"fsync", 1, ENOSPC, "blobstore: sync " + root_.string() + "/.incoming-", false},
      {"close", 1, EIO, "blobstore: close ", false},
      {"mkdir", 1, ENOSPC, "blobstore: mkdir " + root_.string() + "/", false},
      {"syncdir", 1, EIO, "blobstore: sync " + root_.string() + ": input/output error", false},
      {"rename", 1, ENOSPC, "blobstore: rename ", false},
      {"syncdir", 2, EIO, "blobstore: sync " + root_.string() + "/", true},
  };
  const std::string content = testing::RandomContent(3 << 20, 7);  // several writes
  const std::string digest = Sha256Hex(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " #" + std::to_string(c.nth));
    // Counts only calls of the operation under test, because the && skips the increment for
    // others. For syncdir with nth 2, the first syncdir makes it 1 and passes, the second makes it
    // 2 and gets EIO.
    int seen = 0;
    st().SetFaultForTesting([&](std::string_view op, const std::string&) {
      return op == c.op && ++seen == c.nth ? c.err : 0;
    });
    StringSource src{content, 1 << 20};  // large chunks: hashed beside their write
    auto put = st().Put(src.Fn());
    ASSERT_FALSE(put.ok());
    EXPECT_THAT(put.error().message(), ::testing::HasSubstr(c.message_part));
    // The error number has to stay reachable through the FileError, not just appear in the text.
    ASSERT_NE(As<FileError>(put.error()), nullptr);
    EXPECT_EQ(As<FileError>(put.error())->err, c.err);
    EXPECT_THAT(TempFiles(root_), IsEmpty());
    EXPECT_EQ(st().Has(digest).has_value(), c.blob_in_place);
    if (c.blob_in_place) EXPECT_EQ(Sha256Hex(ReadAll(digest, 1 << 20)), digest);
    // Clears the way for the next Put whether or not the failed one left its blob.
    ASSERT_TRUE(st().Delete(digest).ok());

    // The hook refers to `c` and `seen` of this round, so it is removed before they go out of
    // scope.
    st().SetFaultForTesting(nullptr);
    auto next = PutString(st(), content);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->sha256, digest);
    ASSERT_TRUE(st().Delete(digest).ok());
  }
}

TEST_F(BlobStoreTest, ReclaimRemovesOnlyUploadFilesAnHourOld) {
  // One fixed time serves both for setting the ages and as the reference for reclaiming, so a file
  // of exactly one hour stays exactly one hour old however long the test runs.
  const auto now = std::chrono::system_clock::now();
  fs::create_directories(root_ / "ab");
  fs::create_directories(root_ / ".incoming-dir.tmp");
  struct File {
    fs::path path;
    std::chrono::seconds age;
    bool removed;
  };
  // A file goes only if its name starts with ".incoming-" and ends in ".tmp", it lies directly in
  // the root, and it is at least an hour old. Each entry that stays breaks just one of these
  // conditions.
  const std::vector<File> files = {
      {root_ / ".incoming-42.tmp", std::chrono::hours(1), true},
      {root_ / ".incoming-43.tmp", std::chrono::hours(30), true},
      {root_ / ".incoming-44.tmp", std::chrono::minutes(59), false},
      {root_ / "x.tmp", std::chrono::hours(2), false},
      {root_ / ".incoming-1.part", std::chrono::hours(2), false},
      {root_ / "ab" / ".incoming-5.tmp", std::chrono::hours(2), false},
  };
  for (const File& f : files) {
    test::WriteFileText(f.path, "partial");
    testing::SetModTime(f.path, now - f.age);
  }
  // Old enough and rightly named, so being a directory is all that spares it.
  testing::SetModTime(root_ / ".incoming-dir.tmp", now - std::chrono::hours(2));

  ReclaimResult r = st().ReclaimAbandonedTemp(now);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.removed, 2u);
  for (const File& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
  EXPECT_TRUE(fs::is_directory(root_ / ".incoming-dir.tmp"));

  // A failed removal ends the walk with the count so far; one already gone still counts.
  for (const char* name : {".incoming-a.tmp", ".incoming-b.tmp", ".incoming-c.tmp"}) {
    test::WriteFileText(root_ / name, "partial");
    testing::SetModTime(root_ / name, now - std::chrono::hours(2));
  }
  // The hook runs before the real unlink. For "a" it removes the file itself and returns 0, so the
  // unlink finds nothing, yet the file counts; for "b" it reports EACCES and the walk ends. A
  // count of 1 with "c" still there also means the files are taken in name order.
  st().SetFaultForTesting([&](std::string_view op, const std::string& path) {
    if (op != "unlink") return 0;
    if (path.ends_with(".incoming-a.tmp")) fs::remove(path);  // someone else was quicker
    return path.ends_with(".incoming-b.tmp") ? EACCES : 0;
  });
  r = st().ReclaimAbandonedTemp(now);
  EXPECT_EQ(r.removed, 1u);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(),
            "blobstore: remove " + (root_ / ".incoming-b.tmp").string() + ": permission denied");
  EXPECT_TRUE(fs::exists(root_ / ".incoming-c.tmp"));

  st().SetFaultForTesting(
      [](std::string_view op, const std::string&) { return op == "list" ? EIO : 0; });
  r = st().ReclaimAbandonedTemp(now);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_EQ(r.status.error().message(),
            "blobstore: open " + root_.string() + ": input/output error");
}

TEST_F(BlobStoreTest, ListTakesOnlyBlobsInTheirShardsInDigestOrder) {
  for (const char* s : {"zebra", "hello", "abc", "xyz"}) ASSERT_TRUE(PutString(st(), s).ok());
  const std::string d = Sha256Hex("abc");
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Decoys from here on, each of which the listing must pass over: a directory name of three
  // characters, a file in the root, an upper-case shard, a digest starting with ba inside shard
  // 2c, and a directory named like a blob.
  fs::create_directories(root_ / "abc");
  test::WriteFileText(root_ / "abc" / d, "not a shard");
  test::WriteFileText(root_ / "rootfile", "x");
  fs::create_directories(root_ / "BA");
  test::WriteFileText(root_ / "BA" / upper, "upper");
  // Shard 2c already exists because "hello" was stored there.
  test::WriteFileText(root_ / "2c" / d, "wrong shard");
  fs::create_directories(root_ / "2c" / ("2c" + std::string(62, '0')));

  auto list = st().List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> digests;
  for (const Info& i : *list) digests.push_back(i.sha256);
  std::vector<std::string> want = {Sha256Hex("zebra"), Sha256Hex("hello"), d, Sha256Hex("xyz")};
  // Sorting whole digests gives the same order as going shard by shard, since a shard's name is
  // the digest's prefix.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(digests, want);
  for (const Info& i : *list) {
    EXPECT_EQ(i.size, static_cast<int64_t>(ReadAll(i.sha256).size()));
    EXPECT_EQ(i.modified, st().Stat(i.sha256)->modified);
  }

  // Only this one shard fails to open while the root still lists. The whole call must fail, as a
  // list without that shard's blobs would look complete.
  const std::string shard = (root_ / d.substr(0, 2)).string();
  st().SetFaultForTesting([&](std::string_view op, const std::string& path) {
    return op == "list" && path == shard ? EACCES : 0;
  });
  auto failed = st().List();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "blobstore: open " + shard + ": permission denied");
}

TEST_F(BlobStoreTest, AnOpenBlobStaysReadableAfterItsDeletion) {
  ASSERT_TRUE(PutString(st(), "hello").ok());
  auto r = st().Get(kHello);
  ASSERT_TRUE(r.ok());
  // Deleted before the first read. On POSIX systems removing the name leaves the content to those
  // who already have the file open.
  ASSERT_TRUE(st().Delete(kHello).ok());
  EXPECT_EQ(st().Has(kHello), std::nullopt);
  char buf[16];
  auto n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_TRUE(r->Close().ok());
  // Closing twice is fine; reading after the close is an error.
  EXPECT_TRUE(r->Close().ok());
  EXPECT_FALSE(r->Read(buf, sizeof buf).ok());
}

// Uploads of one content from many threads all succeed and leave one file; readers meanwhile see
// no blob or the whole content, never a part.
TEST_F(BlobStoreTest, ConcurrentPutsOfOneDigestAllSucceedWithOneFile) {
  const std::string content = testing::RandomContent(256 << 10, 11);
  const std::string digest = Sha256Hex(content);
  std::atomic<bool> writing{true};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (writing) {
      auto r = st().Get(digest);
      // Until the first rename there is no blob, so a failed Get is expected here and simply tried
      // again.
      if (!r.ok()) continue;
      std::string got(static_cast<size_t>(r->size()), '\0');
      size_t off = 0;
      while (off < got.size()) {
        auto n = r->Read(got.data() + off, got.size() - off);
        if (!n.ok() || *n == 0) break;
        off += *n;
      }
      // A short blob would announce a smaller size and fill `got` completely, so the length is
      // compared with the real content and not just with what the reader promised.
      if (off != content.size() || got != content) ++partial;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Pieces run from 4096 bytes in the first thread to 32768 in the last, so the uploads
        // advance unevenly. Odd rounds state the expected digest, even ones leave it out.
        StringSource src{content, static_cast<size_t>(4096 * (t + 1))};
        auto put = st().Put(src.Fn(), i % 2 ? std::string_view(digest) : std::string_view());
        if (put.ok() && put->sha256 == digest) ++ok;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Cleared only after all writers are joined, so the reader runs alongside every upload. It is
  // joined in turn before `partial` is checked and before the locals it refers to go away.
  writing = false;
  reader.join();
  // Eight threads with four uploads each.
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(partial, 0);
  // The shard and its one blob are all that remains, so no upload file was left behind either.
  EXPECT_THAT(Entries(root_), ElementsAre(digest.substr(0, 2), digest.substr(0, 2) + "/" + digest));
  EXPECT_EQ(ReadAll(digest, 1 << 16), content);
}

}  // namespace
}  // namespace nerra::blobstore
