/*
 * Exercises the secret store on a real directory: identity rules, revision checks, persistence,
 * corrupt records, paging, racing writers, failed opens and a full disk. The fixture opens a store
 * for each of its tests, and its helpers either write through that store or close it and put raw
 * bytes into the RocksDB database underneath. Only one holder may have the directory open, so the
 * store is closed before each switch. Times are passed in as constants, which lets whole records
 * and their JSON be compared exactly.
 */
#include "secretstore/secretstore.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "store/store.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace nerra::secretstore {
namespace {

// Prints as 2027-01-15T08:00:00.123456Z; kT2 is 100 seconds later with no fraction, so the JSON
// check covers both forms of a timestamp.
const Timestamp kT1{1'800'000'000, 123'456'000};
const Timestamp kT2{1'800'000'100, 0};

// The fill character changes only the ciphertext, so tests can tell which write a stored envelope
// came from.
secrets::Envelope Env(char fill = 'x', std::string key_id = "k1") {
  return secrets::Envelope{1, std::string(secrets::kAlgorithm), std::move(key_id),
                           Base64Encode(std::string(48, fill))};
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    // Closes the old store before opening the new one: RocksDB locks its directory, and assigning
    // over store_ alone would attempt the open while the lock is still held.
    store_.reset();
    auto s = Store::Open(dir_.str());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  // Writes a raw value under a secret's key, behind the store's back.
  void Plant(std::string_view owner, std::string_view name, std::string_view value) {
    store_.reset();
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dir_.str(), &raw).ok());
    // The NUL bytes are appended as single characters because a literal holding them would be cut
    // at the first one. Owner "svc" and name "junk" give the ten bytes s, NUL, svc, NUL, junk.
    std::string key = std::string("s") + '\0' + std::string(owner) + '\0' + std::string(name);
    ASSERT_TRUE(
        raw->Put(rocksdb::WriteOptions(), key, rocksdb::Slice(value.data(), value.size())).ok());
    // Deleting the handle closes the database and frees its lock, which Reopen needs.
    delete raw;
    Reopen();
  }
  // Takes the expected revision before the expiry, the reverse of Store::Put. With no expected
  // revision the write is unconditional, while 0 demands that the name doesn't exist yet.
  Result<Record> Put(std::string_view owner, std::string_view name,
                     std::optional<uint64_t> expected = std::nullopt,
                     std::optional<Timestamp> expires = std::nullopt) {
    return store_->Put(owner, name, Env(), expires, expected, kT1);
  }

  // Declared before store_, so it is destroyed after it and the store closes while its directory
  // object is still alive.
  test::TempDir dir_{"secretstore"};
  std::unique_ptr<Store> store_;
};

TEST_F(SecretStoreTest, OwnerAndNameRules) {
  struct Case {
    std::string owner, name;
    const char* want;  // "" when accepted
  };
  // Length and outer slashes are judged before the segments, so "/a" gets the length message but
  // "a//b" the segment one. A multi-byte character such as é is quoted whole, and a byte that
  // isn't UTF-8 appears as U+FFFD. Names may contain slashes between segments; an owner is a
  // single segment.
  const Case cases[] = {
      {"svc", std::string(256, 'n'), ""},
      {"svc", "a-1/B.c/d_9", ""},
      {std::string(128, 'o'), "x", ""},
      {"svc", std::string(257, 'n'), "invalid secret record: secret name must be 1-256 characters"},
      {"svc", "", "invalid secret record: secret name must be 1-256 characters"},
      {"svc", "/a", "invalid secret record: secret name must be 1-256 characters"},
      {"svc", "a/", "invalid secret record: secret name must be 1-256 characters"},
      {"svc", "a//b", "invalid secret record: invalid secret name: segment is empty or reserved"},
      {"svc", ".", "invalid secret record: invalid secret name: segment is empty or reserved"},
      {"svc", "a/../b", "invalid secret record: invalid secret name: segment is empty or reserved"},
      {"svc", "a b", "invalid secret record: invalid secret name: segment contains ' '"},
      {"svc", "caf\xC3\xA9", "invalid secret record: invalid secret name: segment contains 'é'"},
      {"svc", "x\xFFy",
       "invalid secret record: invalid secret name: segment contains '\xEF\xBF\xBD'"},
      {"svc", std::string("a\0b", 3),
       R"(invalid secret record: invalid secret name: segment contains '\x00')"},
      {"svc", "it's", R"(invalid secret record: invalid secret name: segment contains '\'')"},
      {std::string(129, 'o'), "x", "invalid secret record: owner exceeds 128 characters"},
      {"a/b", "x", "invalid secret record: invalid owner: segment contains '/'"},
      {"..", "x", "invalid secret record: invalid owner: segment is empty or reserved"},
      {"", "x", "invalid secret record: invalid owner: segment is empty or reserved"},
  };
  for (const Case& c : cases) {
    Status s = ValidateIdentity(c.owner, c.name);
    if (*c.want == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      // Accepted identities are also written, which shows that the store's own check agrees with
      // ValidateIdentity at the limits, such as a 256-character name.
      EXPECT_TRUE(Put(c.owner, c.name).ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.owner << " " << c.name;
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_TRUE(Is(s.error(), ErrInvalidSecretRecord));
    // Every operation refuses the same way and writes nothing.
    auto put = Put(c.owner, c.name);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message(), c.want);
    EXPECT_TRUE(Is(store_->Get(c.owner, c.name).error(), ErrInvalidSecretRecord));
    EXPECT_TRUE(Is(store_->Delete(c.owner, c.name, std::nullopt).error(), ErrInvalidSecretRecord));
  }
  // An envelope refused by its own validation comes back with the same text behind the store's
  // prefix, and as the same error kind as a bad name.
  auto bad_env = store_->Put("svc", "x", secrets::Envelope{}, std::nullopt, std::nullopt, kT1);
  ASSERT_FALSE(bad_env.ok());
  EXPECT_TRUE(Is(bad_env.error(), ErrInvalidSecretRecord));
  EXPECT_EQ(bad_env.error().message(),
            "invalid secret record: unsupported or incomplete sealed secret envelope");
  EXPECT_TRUE(Is(store_->ListPage("a/b", "", 10).error(), ErrInvalidSecretRecord));
}

TEST_F(SecretStoreTest, RevisionsAndExpectedRevisions) {
  auto r1 = Put("svc", "db", 0);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->revision, 1u);
  // The record is now at revision 1, so the demand that it be absent fails.
  EXPECT_TRUE(Is(Put("svc", "db", 0).error(), ErrSecretRevisionConflict));
  for (uint64_t want = 2; want <= 4; ++want) EXPECT_EQ(Put("svc", "db")->revision, want);
  EXPECT_EQ(Put("svc", "db")->revision, 5u);  // unconditional over 4

  EXPECT_TRUE(Is(Put("svc", "db", 3).error(), ErrSecretRevisionConflict));
  EXPECT_EQ(store_->Get("svc", "db")->revision, 5u);
  EXPECT_EQ(Put("svc", "db", 5)->revision, 6u);
  // An expected revision on an absent name is a conflict for Put, whereas Delete below answers not
  // found.
  EXPECT_TRUE(Is(Put("svc", "none", 7).error(), ErrSecretRevisionConflict));
  EXPECT_TRUE(Is(store_->Get("svc", "none").error(), ErrSecretNotFound));

  // A replacement without an expiry drops the earlier one.
  ASSERT_TRUE(Put("svc", "db", std::nullopt, kT2).ok());
  // This put made revision 7 and the next one makes 8, which is the revision the successful delete
  // has to name.
  EXPECT_EQ(store_->Get("svc", "db")->expires_at, kT2);
  ASSERT_TRUE(Put("svc", "db").ok());
  EXPECT_FALSE(store_->Get("svc", "db")->expires_at.has_value());

  EXPECT_TRUE(Is(store_->Delete("svc", "none", 1).error(), ErrSecretNotFound));
  // For Delete, 0 is an ordinary revision that no stored record has, so it conflicts and doesn't
  // mean "any".
  EXPECT_TRUE(Is(store_->Delete("svc", "db", 0).error(), ErrSecretRevisionConflict));
  EXPECT_TRUE(Is(store_->Delete("svc", "db", 3).error(), ErrSecretRevisionConflict));
  EXPECT_TRUE(store_->Delete("svc", "db", 8).ok());
  EXPECT_TRUE(Is(store_->Get("svc", "db").error(), ErrSecretNotFound));
  EXPECT_TRUE(Is(store_->Delete("svc", "db", std::nullopt).error(), ErrSecretNotFound));
  // After a delete the name starts over.
  EXPECT_EQ(Put("svc", "db", 0)->revision, 1u);
}

TEST_F(SecretStoreTest, StoredRecordSurvivesReopenByteForByte) {
  auto put = store_->Put("svc", "db/password", Env('z', "recipient"), kT2, std::nullopt, kT1);
  ASSERT_TRUE(put.ok());
  Reopen();
  auto got = store_->Get("svc", "db/password");
  ASSERT_TRUE(got.ok());
  // Put returns the record as stored, so comparing it with the one read after the reopen covers
  // every field at once.
  EXPECT_EQ(*got, *put);
  EXPECT_EQ(got->ToJSON(),
            R"({"owner":"svc","name":"db/password","envelope":{"version":1,)"
            R"("algorithm":"nacl-box-seal-x25519-xsalsa20-poly1305","key_id":"recipient",)"
            R"("ciphertext":")" +
                Env('z').ciphertext +
                R"("},"revision":1,"expires_at":"2027-01-15T08:01:40Z",)"
                R"("updated_at":"2027-01-15T08:00:00.123456Z"})");
  Metadata m = got->ToMetadata();
  EXPECT_EQ(m.key_id, "recipient");
  EXPECT_EQ(m.algorithm, secrets::kAlgorithm);
  EXPECT_EQ(m.expires_at, kT2);
  EXPECT_EQ(m.updated_at, kT1);
}

TEST_F(SecretStoreTest, CorruptRecordsAreReportedNotServed) {
  ASSERT_TRUE(Put("svc", "good").ok());
  // Fails in the parser, whose own detail ends the message; that is why only the prefix is
  // compared below.
  Plant("svc", "junk", "{not json");
  // Well-formed, but the name inside differs from the one in the key, so a record copied to
  // another key isn't taken for that key's secret.
  Plant("svc", "moved", Record{"svc", "elsewhere", Env(), 1, std::nullopt, kT1}.ToJSON());
  // The identity matches here and only the revision is wrong: stored revisions start at 1, so 0
  // marks a corrupt record.
  Plant("svc", "zero", Record{"svc", "zero", Env(), 0, std::nullopt, kT1}.ToJSON());

  auto junk = store_->Get("svc", "junk");
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().message().starts_with("secretstore: corrupt record svc/junk: "));
  EXPECT_EQ(store_->Get("svc", "moved").error().message(),
            "secretstore: corrupt record identity svc/moved");
  EXPECT_EQ(store_->Get("svc", "zero").error().message(),
            "secretstore: corrupt record identity svc/zero");
  // Writers refuse to build on a corrupt record, and the listing fails for the owner.
  EXPECT_FALSE(Put("svc", "junk").ok());
  // Even a delete without an expected revision reads the record first, so it can't be used to
  // clear a corrupt one.
  EXPECT_FALSE(store_->Delete("svc", "zero", std::nullopt).ok());
  auto list = store_->ListPage("svc", "", 10);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().message().starts_with("secretstore: corrupt record in svc: "));
  EXPECT_TRUE(store_->Get("svc", "good").ok());
}

TEST_F(SecretStoreTest, PagedListing) {
  // Inserted out of order, since the listing has to return names in key order: a, b/x, c.
  for (const char* name : {"c", "a", "b/x"}) ASSERT_TRUE(Put("svc", name).ok());
  // The NUL after the owner in the key keeps "svc2" out of the listing for "svc".
  ASSERT_TRUE(Put("svc2", "other").ok());  // a longer owner sharing the prefix
  ASSERT_TRUE(Put("sv", "short").ok());

  auto p1 = store_->ListPage("svc", "", 2);
  ASSERT_TRUE(p1.ok());
  ASSERT_EQ(p1->rows.size(), 2u);
  EXPECT_EQ(p1->rows[0].name, "a");
  EXPECT_EQ(p1->rows[1].name, "b/x");
  ASSERT_FALSE(p1->next.empty());
  auto p2 = store_->ListPage("svc", p1->next, 2);
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->rows.size(), 1u);
  EXPECT_EQ(p2->rows[0].name, "c");
  EXPECT_EQ(p2->next, "");
  // Exactly three rows fill a page of three, yet the token is empty: a token is given only when
  // another row follows.
  auto all = store_->ListPage("svc", "", 3);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->next, "");
  EXPECT_EQ(store_->ListPage("nobody", "", 5)->rows.size(), 0u);

  // A token whose key was deleted resumes at the next name.
  ASSERT_TRUE(store_->Delete("svc", "b/x", std::nullopt).ok());
  auto resumed = store_->ListPage("svc", p1->next, 10);
  ASSERT_TRUE(resumed.ok());
  ASSERT_EQ(resumed->rows.size(), 1u);
  EXPECT_EQ(resumed->rows[0].name, "c");

  // A token is bound to the owner it was issued for, and an owner that is a prefix of that one,
  // like "sv", is refused too.
  EXPECT_TRUE(Is(store_->ListPage("svc2", p1->next, 2).error(), ErrInvalidSecretPageToken));
  EXPECT_TRUE(Is(store_->ListPage("sv", p1->next, 2).error(), ErrInvalidSecretPageToken));
  EXPECT_TRUE(Is(store_->ListPage("svc", "***", 2).error(), ErrInvalidSecretPageToken));
  // One added character is enough to make a valid token invalid.
  EXPECT_TRUE(Is(store_->ListPage("svc", p1->next + "=", 2).error(), ErrInvalidSecretPageToken));
  EXPECT_EQ(store_->ListPage("svc", "", 0).error().message(),
            "secretstore: page size must be positive");
}

TEST_F(SecretStoreTest, ConcurrentPutsWithOneExpectedRevisionHaveOneWinner) {
  // Each round leaves the revision one higher, which is what the next round expects: 0 creates the
  // record, then 1 and 2 replace it.
  for (uint64_t expected : {0, 1, 2}) {
    std::atomic<int> wins{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      // t is captured by value because the loop changes it while threads run; the rest is captured
      // by reference and outlives them through the joins below.
      threads.emplace_back([&, t] {
        auto r = store_->Put("svc", "race", Env(static_cast<char>('a' + t)), std::nullopt, expected,
                             kT1);
        if (r.ok()) {
          ++wins;
        } else if (Is(r.error(), ErrSecretRevisionConflict)) {
          ++conflicts;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << "expected revision " << expected;
    // With one win out of 12, the other 11 must all be conflicts; a put failing for another reason
    // would leave this count short.
    EXPECT_EQ(conflicts.load(), 11);
    EXPECT_EQ(store_->Get("svc", "race")->revision, expected + 1);
  }
}

TEST(SecretStoreOpenTest, Failures) {
  EXPECT_EQ(Store::Open("").error().message(), "secretstore: empty directory");
  // Nothing can be created under /proc, even by root, so the open fails whatever user runs the
  // test.
  auto bad = Store::Open("/proc/no-such-dir/secrets");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("secretstore: open: ")) << bad.error().message();
}

// A secret store missing CURRENT or the log it was stopped with is refused, and the refusal
// writes nothing; with the file back, the secret is there.
TEST_F(SecretStoreTest, MissingStoreFileIsRefusedUntilItIsBack) {
  ASSERT_TRUE(Put("svc", "db/password").ok());
  store_.reset();
  namespace fs = std::filesystem;
  std::string log;
  for (const auto& e : fs::directory_iterator(dir_.str())) {
    // Matches RocksDB's numbered write-ahead logs; its info file LOG has no extension and is
    // passed over.
    if (e.path().extension() == ".log") log = e.path().filename().string();
  }
  ASSERT_FALSE(log.empty());
  test::TempDir aside{"secretstore-aside"};
  for (const std::string& name : {std::string("CURRENT"), log}) {
    // Moved aside and not deleted, so the same file can be put back at the end of the round and
    // the next round lacks only its own file.
    fs::rename(dir_.str() + "/" + name, aside.str() + "/" + name);
    // Name plus modification time shows files that the refused open created, removed or rewrote.
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(dir_.str())) {
      before.insert(e.path().filename().string() + " " +
                    std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()));
    }
    auto s = Store::Open(dir_.str());
    ASSERT_FALSE(s.ok()) << name;
    const std::string want = name == "CURRENT"
                                 ? "secretstore: open: CURRENT is missing while the directory "
                                   "holds the database's files ("
                                 : "secretstore: open: write-ahead log " + log + " is missing (";
    EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir_.str())) {
      after.insert(e.path().filename().string() + " " +
                   std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()));
    }
    EXPECT_EQ(after, before) << name;
    fs::rename(aside.str() + "/" + name, dir_.str() + "/" + name);
  }
  Reopen();
  EXPECT_TRUE(store_->Get("svc", "db/password").ok());
}

// On a small file system that fills up: every write is refused with the store's refusal and
// writes nothing, reads keep answering, a reopen on the full disk serves reads, and writes resume
// by themselves once space returns.
TEST(SecretStoreFullDiskTest, WritesAreRefusedWhileTheDiskIsFullAndResumeAfter) {
  test::TempDir tmp{"secretstore-disk"};
  test::SmallDisk disk(tmp.path() / "disk", "16m");
  // Mounting needs rights that some environments don't grant, so the test is skipped there.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::string dir = (tmp.path() / "disk" / "secrets").string();
  // Uses EXPECT because ASSERT can't return from a lambda that yields a value; callers check for
  // null instead.
  auto open = [&] {
    auto s = Store::Open(dir);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  };
  std::unique_ptr<Store> st = open();
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->Put("svc", "kept", Env('k'), std::nullopt, std::nullopt, kT1).ok());

  // Small writes may still fit in the log's last page; then they are refused.
  ASSERT_TRUE(disk.Fill());
  // Collects the names of accepted writes, so that reads can later be checked against exactly
  // these.
  std::vector<std::string> stored = {"kept"};
  Result<Record> refused = Error::New("no write tried");
  // The bound only ends the loop if no write is ever refused, in which case the assertion after it
  // fails.
  for (int i = 0; i < 100000; ++i) {
    refused = st->Put("svc", "s" + std::to_string(i), Env('s'), std::nullopt, std::nullopt, kT1);
    if (!refused.ok()) break;
    stored.push_back("s" + std::to_string(i));
  }
  ASSERT_FALSE(refused.ok());
  auto check_refused = [&](const Error& e) {
    // The error must match both kinds: the general refusal to write and its cause, the lack of
    // space.
    EXPECT_TRUE(Is(e, store::ErrNotWritable) && Is(e, store::ErrNoSpace)) << e.message();
    EXPECT_EQ(e.message(), "secretstore: store not writable: no space left on device");
  };
  check_refused(refused.error());
  auto check_reads = [&](Store& s) {
    for (const std::string& name : stored) EXPECT_TRUE(s.Get("svc", name).ok()) << name;
    // The page size, 1048576, exceeds the 100001 names there can be at most, so one page holds
    // them all and the row count exposes a refused write that left a record behind.
    auto page = s.ListPage("svc", "", 1 << 20);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->rows.size(), stored.size());
  };
  // Every later write is refused the same way, a replacement and a delete included.
  check_refused(st->Put("svc", "kept", Env('z'), std::nullopt, std::nullopt, kT2).error());
  check_refused(st->Delete("svc", "kept", std::nullopt).error());
  check_reads(*st);
  // Still 1, so the refused replacement changed nothing and the refused delete left the record in
  // place.
  EXPECT_EQ(st->Get("svc", "kept")->revision, 1u);
  EXPECT_TRUE(st->Close().ok());

  // Opened again on the full disk (the closed store gave back the room it had reserved for its
  // log): reads answer, writes are refused.
  ASSERT_TRUE(disk.Fill());
  // The old object is replaced only after open() returns, so the explicit Close above is what
  // frees the directory for the new one.
  st = open();
  ASSERT_NE(st, nullptr);
  check_reads(*st);
  auto again = st->Put("svc", "kept", Env('z'), std::nullopt, std::nullopt, kT2);
  ASSERT_FALSE(again.ok());
  // Only the general refusal is required after the reopen; neither the cause nor the exact text is
  // checked.
  EXPECT_TRUE(Is(again.error(), store::ErrNotWritable)) << again.error().message();

  // Space returns: the next write is taken, and stays after a reopen.
  disk.Free();
  // Goes through the same open store, which shows that it recovers without a reopen.
  auto resumed = st->Put("svc", "kept", Env('z'), std::nullopt, std::nullopt, kT2);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  // The refused attempts used up no revision numbers, so the first accepted replacement goes from
  // 1 to 2.
  EXPECT_EQ(resumed->revision, 2u);
  ASSERT_TRUE(st->Put("svc", "later", Env(), std::nullopt, std::nullopt, kT2).ok());
  // Removing "later" again keeps the rows equal to the names in stored, which check_reads relies
  // on after the reopen.
  ASSERT_TRUE(st->Delete("svc", "later", std::nullopt).ok());
  EXPECT_TRUE(st->Close().ok());
  st = open();
  ASSERT_NE(st, nullptr);
  check_reads(*st);
  EXPECT_EQ(st->Get("svc", "kept")->envelope, Env('z'));
}

}  // namespace
}  // namespace nerra::secretstore
