// Opening a data directory whose database files are damaged or incomplete: a directory that holds
// a database is never made a new one, a missing newest log refuses the open, a store written
// without log tracking still opens, and a corrupt table is reported by the first read that meets
// it while other reads go on.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "store/rocks.h"
#include "store/store.h"
#include "store/store_fixture.h"
#include "testing/files.h"
#include "uns/stream.h"

namespace nerra::store::testing {
namespace {

namespace fs = std::filesystem;

class StoreOpenTest : public StoreTest {
 protected:
  // Appends `n` records to "metrics" in batches of 100 and returns the last offset.
  uint64_t Fill(int n, std::string_view tag) {
    uint64_t last = 0;
    for (int i = 0; i < n; i += 100) {
      std::vector<Record> batch;
      for (int j = i; j < std::min(n, i + 100); ++j) {
        batch.push_back(Rec(fmt::format("t/{}/{}", tag, j % 7), std::string(200, 'a' + j % 26)));
      }
      last = MustAppend("metrics", std::move(batch)).last;
    }
    return last;
  }

  // Moves what the log holds into table files, as the next open does.
  void FlushToTables() {
    WithRawDB([](rocksdb::DB& db) { ASSERT_TRUE(db.Flush(rocksdb::FlushOptions()).ok()); });
  }

  Result<std::unique_ptr<Store>> Open() { return Store::Open(dir_, {.time = &TimeSource::Real()}); }

  test::TempDir aside_{"nerra-store-aside"};  // files taken out of the store's directory
};

TEST_F(StoreOpenTest, MissingCurrentIsRefusedWithoutWritingAndTheStoreComesBack) {
  Fill(3000, "a");
  FlushToTables();
  Reopen();
  const uint64_t last = Fill(300, "b");
  store_.reset();
  const std::string current = dir_ + "/CURRENT";
  const std::string saved = aside_.str() + "/CURRENT";
  fs::rename(current, saved);

  const auto before = test::Listing(dir_);
  for (int start = 0; start < 2; ++start) {
    auto s = Open();
    ASSERT_FALSE(s.ok()) << "start " << start;
    EXPECT_TRUE(s.error().message().starts_with(
        "CURRENT is missing while the directory holds the database's files ("))
        << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with(
        "): refusing to open it as a new database; put CURRENT back (one line: the name of "
        "the MANIFEST to use)"))
        << s.error().message();
    EXPECT_EQ(test::Listing(dir_), before) << "start " << start;
  }

  fs::rename(saved, current);
  Reopen();
  EXPECT_EQ(All("metrics").size(), 3300u);
  EXPECT_EQ(st().NextOffset("metrics"), last + 1);
}

TEST_F(StoreOpenTest, EmptyOrAbsentDirectoryMakesANewStore) {
  store_.reset();
  for (const std::string& dir : {dir_ + "/absent", dir_ + "/empty"}) {
    if (dir.ends_with("empty")) fs::create_directories(dir);
    auto s = Store::Open(dir, {.time = &TimeSource::Real()});
    ASSERT_TRUE(s.ok()) << dir << ": " << s.error().message();
    EXPECT_EQ((*s)->NextOffset("metrics"), 1u);
  }
}

// The files one at a time: each alone keeps a directory from being made a new database.
TEST_F(StoreOpenTest, AnyDatabaseFileAloneKeepsTheDirectoryFromBecomingANewStore) {
  store_.reset();
  for (const char* name :
       {"000009.sst", "000010.log", "MANIFEST-000005", "OPTIONS-000007", "IDENTITY", "LOCK"}) {
    const std::string dir = dir_ + "/" + name + ".d";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name) << "x";
    auto s = Store::Open(dir, {.time = &TimeSource::Real()});
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_NE(s.error().message().find(std::string("holds the database's files (") + name + ")"),
              std::string::npos)
        << s.error().message();
    EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), name);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(StoreOpenTest, MissingOrCutNewestLogIsRefusedAndItsOffsetsAreNotGivenAgain) {
  Fill(3000, "a");
  FlushToTables();
  Reopen();
  const uint64_t last = Fill(300, "b");
  store_.reset();
  std::vector<fs::path> logs = test::FilesNamed(dir_, ".log");
  ASSERT_FALSE(logs.empty());
  const std::string newest = logs.back();
  const std::string name = fs::path(newest).filename().string();
  const uintmax_t bytes = fs::file_size(newest);
  ASSERT_GT(bytes, 300u * 200);
  const std::string note = test::ReadFileText(dir_ + "/" + std::string(kLogNote));
  EXPECT_TRUE(note.starts_with(fmt::format("stop {} {} MANIFEST-", name, bytes))) << note;
  const std::string saved = aside_.str() + "/newest.log";
  fs::copy_file(newest, saved);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"missing", [&] { fs::remove(newest); }, "is missing"},
      {"cut", [&] { fs::resize_file(newest, bytes / 2); },
       fmt::format("holds {} bytes", bytes / 2)},
  };
  for (const Case& c : cases) {
    c.arrange();
    const auto before = test::Listing(dir_);
    for (int start = 0; start < 2; ++start) {
      auto s = Open();
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(),
                fmt::format("write-ahead log {} {} ({} bytes when the database was stopped): "
                            "refusing to open without the records it holds; put it back",
                            name, c.want, bytes));
      EXPECT_EQ(test::Listing(dir_), before) << c.name;
    }
    fs::remove(newest);
    fs::copy_file(saved, newest);
  }

  Reopen();
  EXPECT_TRUE(test::ReadFileText(dir_ + "/" + std::string(kLogNote)).starts_with("open "));
  EXPECT_EQ(All("metrics").size(), 3300u);
  EXPECT_EQ(st().NextOffset("metrics"), last + 1);
}

// A stop without a close (a killed node, here the copy of a running store's directory) leaves the
// note of the open: the log it started, or a later one, must be there.
TEST_F(StoreOpenTest, MissingLogAfterAStopWithoutCloseIsRefused) {
  Fill(300, "a");
  Reopen();
  const uint64_t last = Fill(300, "b");
  const std::string copy = aside_.str() + "/killed";
  fs::copy(dir_, copy);
  store_.reset();
  const std::vector<fs::path> logs = test::FilesNamed(copy, ".log");
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = fs::path(logs[0]).filename().string();
  EXPECT_TRUE(test::ReadFileText(copy + "/" + std::string(kLogNote))
                  .starts_with(fmt::format("open {} 0 MANIFEST-", name)));
  fs::rename(logs[0], aside_.str() + "/" + name);

  const auto before = test::Listing(copy);
  auto s = Store::Open(copy, {.time = &TimeSource::Real()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write-ahead log missing: the log started at the last open, " +
                                     name +
                                     ", and every later one are gone: refusing to open without "
                                     "the records they hold; put it back");
  EXPECT_EQ(test::Listing(copy), before);

  fs::rename(aside_.str() + "/" + name, logs[0]);
  s = Store::Open(copy, {.time = &TimeSource::Real()});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->NextOffset("metrics"), last + 1);
}

// A store the previous build wrote (its logs untracked in the MANIFEST) opens, and what this
// build writes still opens there.
TEST_F(StoreOpenTest, StoreWrittenWithoutLogTrackingOpens) {
  Fill(500, "a");
  WithRawDB([](rocksdb::DB& db) {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db.Put(wo, fmt::format("zz{}", i), "v").ok());
    ASSERT_TRUE(db.Flush(rocksdb::FlushOptions()).ok());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db.Put(wo, fmt::format("zy{}", i), "v").ok());
  });
  Reopen();
  EXPECT_EQ(All("metrics").size(), 500u);
  const uint64_t last = Fill(100, "b");
  WithRawDB([&](rocksdb::DB& db) { EXPECT_EQ(RawGet(db, "zy199"), "v"); });
  Reopen();
  EXPECT_EQ(st().NextOffset("metrics"), last + 1);
}

TEST_F(StoreOpenTest, CorruptTableIsReportedByTheFirstReadThatMeetsIt) {
  Fill(3000, "a");
  FlushToTables();
  std::vector<fs::path> tables = test::FilesNamed(dir_, ".sst");
  ASSERT_EQ(tables.size(), 1u);
  Reopen();
  MustAppend("logs", {Rec("e/1", "still here")});
  EXPECT_FALSE(st().ReadCorruption().has_value());
  {
    // Bytes in the middle of the table, inside its data blocks.
    std::fstream f(tables[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(tables[0]) / 3));
    f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
  }
  Reopen();  // with nothing cached

  auto r = st().ReadRecords("metrics", 1, 1 << 30, nullptr);
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.error().message().find("Corruption: block checksum mismatch"),
            std::string::npos)
      << r.status.error().message();
  std::optional<Corruption> c = st().ReadCorruption();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->file, tables[0]);
  EXPECT_EQ(c->error, r.status.error().message());

  // Other data still reads; the first corruption is the one kept.
  auto events = st().ReadRecords("logs", 1, 10, nullptr);
  ASSERT_TRUE(events.status.ok()) << events.status.error().message();
  ASSERT_EQ(events.records.size(), 1u);
  EXPECT_EQ(events.records[0].payload, "still here");
  (void)st().ReadRecords("metrics", 1, 1 << 30, nullptr);
  EXPECT_EQ(st().ReadCorruption()->error, c->error);
}

}  // namespace
}  // namespace nerra::store::testing
