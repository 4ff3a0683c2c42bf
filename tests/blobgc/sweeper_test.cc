/*
 * Runs the blob sweeper against a real store in a temporary directory, with a fake engine
 * supplying the resource records that keep blobs alive. Each test stores blobs with chosen ages,
 * builds a sweeper through Make, runs a cycle, and then compares the files left, the log lines and
 * the swept counter. Errors and races come from the store's fault hook, which sees an operation
 * and a path and answers an errno, or zero to let the operation go on. Clock and ticker are
 * scripted, so ages and cycles don't depend on real waiting.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "blobgc/blobgc.h"
#include "blobstore/blob_test_util.h"
#include "metrics/metrics.h"
#include "metrics/testing.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/manual_ticker.h"
#include "testing/temp_dir.h"

namespace nerra::blobgc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kNode = "01HNODE0000000000000000000";

class FakeEngine final : public Engine {
 public:
  // The contract is noted before the failure check, so failed scans count too; the tests use the
  // list's size as a count of cycles.
  Result<std::vector<uns::KVRecord>> ScanContractAll(std::string_view contract) override {
    contracts.emplace_back(contract);
    if (fail) return Error::New("kv scan: io error");
    return records;
  }
  std::vector<uns::KVRecord> records;
  std::vector<std::string> contracts;
  bool fail = false;
};

// The defaults make a valid resource, and tests spoil one field at a time. Values are pasted in
// without JSON escaping, so arguments must not contain quotes or backslashes.
std::string Resource(std::string_view sha, int64_t size = 5, std::string_view filename = "a.pdf") {
  return "{\"id\":\"r1\",\"system_element_id\":\"e1\",\"filename\":\"" + std::string(filename) +
         "\",\"content_type\":\"application/pdf\",\"size_bytes\":" + std::to_string(size) +
         ",\"sha256\":\"" + std::string(sha) + "\"}";
}

class SweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = blobstore::Store::Open(root_.string(), 0);
    ASSERT_TRUE(s.ok());
    blobs_ = std::move(s).value();
  }

  // Metrics are built anew on each call, so Swept() counts from the latest Make. The sweeper is
  // handed a reference to them, so a sweeper from an earlier call should not be run after another
  // Make. The default configuration has a grace of one hour and an interval of 15 minutes, as the
  // tests below show.
  std::unique_ptr<Sweeper> Make(config::BlobGC cfg = {}) {
    metrics_ = metrics::Metrics::New(nullptr, {}, nullptr);
    Options o;
    o.log_handler = log_.handler();
    o.ticker = ticker_.Factory();
    return std::make_unique<Sweeper>(*blobs_, engine_, cfg, *metrics_, kNode, time_, o);
  }

  // Stores `content` and sets its modification time `age` before now; answers its digest.
  std::string Blob(const std::string& content, std::chrono::nanoseconds age) {
    auto put = blobstore::testing::PutString(*blobs_, content);
    EXPECT_TRUE(put.ok());
    const std::string d = put.ok() ? put->sha256 : "";
    // A blob lives at root, then the first two characters of its digest, then the full digest. The
    // sweeper judges age by this file time.
    blobstore::testing::SetModTime(root_ / d.substr(0, 2) / d,
                                   now_ - std::chrono::duration_cast<seconds>(age));
    return d;
  }

  std::vector<std::string> Present() {
    std::vector<std::string> out;
    auto listed = blobs_->List();
    EXPECT_TRUE(listed.ok());
    for (const auto& i : listed.value_or(std::vector<blobstore::Info>{})) out.push_back(i.sha256);
    return out;
  }

  double Swept() {
    auto f = metrics_->registry().Gather();
    return prom::testing::Series(*f)["nerra_blobs_swept_total{}"];
  }

  test::TempDir tmp_{"nerra-blobgc"};
  const fs::path root_ = tmp_.path() / "blobs";
  std::unique_ptr<blobstore::Store> blobs_;
  FakeEngine engine_;
  std::unique_ptr<metrics::Metrics> metrics_;
  test::LogCapture log_;
  test::ManualTicker ticker_;
  // Whole seconds: file times are set to the second.
  const blobstore::TimePoint now_ =
      std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
  // Answers the readings of `script` first, then now_.
  struct ScriptedTime final : TimeSource {
    explicit ScriptedTime(blobstore::TimePoint now) : now(now) {}
    // Reading the clock consumes a scripted entry although the method is const, hence the mutable
    // members and the lock.
    SystemTime SystemNow() const override {
      MutexLock l(mu);
      if (script.empty()) return now;
      const SystemTime t = script.front();
      script.erase(script.begin());
      return t;
    }
    MonotonicTime MonotonicNow() const override { return TimeSource::Real().MonotonicNow(); }
    const blobstore::TimePoint now;
    mutable Mutex mu;
    mutable std::vector<SystemTime> script GUARDED_BY(mu);
  } time_{now_};
};

// Seven blobs, four swept. An age of exactly one hour is enough, while 59 minutes is not. A record
// from another node protects its blob just as well as a local one. Records with an upper-case
// digest, a negative size or an empty filename protect nothing, so their two-hour-old blobs go.
TEST_F(SweeperTest, UnreferencedBlobsGoOnceTheirGraceHasPassed) {
  const std::string at_grace = Blob("at-grace", hours(1));
  const std::string young = Blob("young", minutes(59));
  const std::string old_live = Blob("old-live", hours(1000));
  const std::string other_node = Blob("other-node", hours(1000));
  const std::string bad_upper = Blob("bad-upper", hours(2));
  const std::string bad_size = Blob("bad-size", hours(2));
  const std::string bad_name = Blob("bad-name", hours(2));
  auto upper = bad_upper;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  engine_.records = {
      {"t1", "p1", kNode, Resource(old_live), 1, 1},
      {"t2", "p2", "01HOTHER000000000000000000", Resource(other_node), 2, 2},
      {"t3", "p3", kNode, Resource(upper), 3, 3},
      {"t4", "p4", kNode, Resource(bad_size, -1), 4, 4},
      {"t5", "p5", kNode, Resource(bad_name, 5, ""), 5, 5},
  };
  // The grace is measured against the second clock reading, taken after the listing.
  {
    MutexLock l(time_.mu);
    // Were the first reading used, the at-grace blob would be only 30 minutes old and would stay,
    // failing the test.
    time_.script = {now_ - minutes(30), now_};
  }
  Make()->RunOnce();

  // The store lists blobs in digest order, which depends on the hashes and not on the order of
  // creation, so the expected names are sorted as well.
  std::vector<std::string> kept = {young, old_live, other_node};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Present(), kept);
  EXPECT_THAT(engine_.contracts, ElementsAre("_Resource"));
  EXPECT_EQ(Swept(), 4);
  auto lines = log_.With("blob swept: unreferenced past its grace period");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  EXPECT_THAT(lines[0].Keys(), ElementsAre("node", "comp", "sha256", "grace"));
  EXPECT_EQ(lines[0].Attr("comp"), "blobgc");
  EXPECT_EQ(lines[0].Attr("grace"), "1h0m0s");
  std::vector<std::string> swept;
  for (const auto& l : lines) swept.push_back(*l.Attr("sha256"));
  std::vector<std::string> want = {at_grace, bad_upper, bad_size, bad_name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(swept, want);  // in list order
}

// With no grace even a blob of age zero is old enough, which leaves the reference as the sole
// protection.
TEST_F(SweeperTest, GraceZeroSweepsEveryUnreferencedBlob) {
  const std::string fresh = Blob("fresh", seconds(0));
  const std::string live = Blob("live", seconds(0));
  engine_.records = {{"t", "p", kNode, Resource(live), 1, 1}};
  config::BlobGC cfg;
  cfg.grace = 0;
  Make(cfg)->RunOnce();
  EXPECT_THAT(Present(), ElementsAre(live));
  EXPECT_EQ(log_.With("blob swept: unreferenced past its grace period")[0].Attr("grace"), "0s");
}

// Without a full set of references or a full listing, the sweeper cannot tell what is unused, so
// it must delete no blob. Unfinished uploads have no references to consult and are reclaimed by
// age alone: the two-hour-old one goes, the ten-minute-old one stays.
TEST_F(SweeperTest, AFailedScanOrListingDeletesNothingButOldUploadsStillGo) {
  const std::string old = Blob("old", hours(5));
  test::WriteFileText(root_ / ".incoming-1.tmp", "partial");
  test::WriteFileText(root_ / ".incoming-2.tmp", "partial");
  blobstore::testing::SetModTime(root_ / ".incoming-1.tmp", now_ - hours(2));
  blobstore::testing::SetModTime(root_ / ".incoming-2.tmp", now_ - minutes(10));
  engine_.fail = true;
  auto sweeper = Make();
  sweeper->RunOnce();
  EXPECT_THAT(Present(), ElementsAre(old));
  EXPECT_THAT(blobstore::testing::TempFiles(root_), ElementsAre(".incoming-2.tmp"));
  auto reclaimed = log_.With(
      "abandoned uploads reclaimed: unfinished blobs left by a process that died mid-transfer");
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].Attr("files"), "1");
  auto failed = log_.With("resource scan failed — sweep skipped this cycle");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].Attr("err"), "kv scan: io error");

  // A shard that cannot be listed: nothing is deleted either.
  engine_.fail = false;
  // Only this one shard fails, so the listing is partial rather than empty, and it must still
  // cancel the sweep.
  const std::string shard = (root_ / old.substr(0, 2)).string();
  blobs_->SetFaultForTesting([&](std::string_view op, const std::string& path) {
    return op == "list" && path == shard ? EIO : 0;
  });
  log_.Clear();
  sweeper->RunOnce();
  blobs_->SetFaultForTesting(nullptr);
  EXPECT_THAT(Present(), ElementsAre(old));
  auto list_failed = log_.With("blob list failed — sweep skipped this cycle");
  ASSERT_EQ(list_failed.size(), 1u);
  EXPECT_EQ(list_failed[0].Attr("err"), "blobstore: open " + shard + ": input/output error");

  // The top directory cannot be listed: the reclaim failure is logged and the cycle goes on.
  blobs_->SetFaultForTesting(
      [&](std::string_view op, const std::string& path) { return op == "list" ? EIO : 0; });
  // Cleared so that the counts below belong to the third cycle alone.
  log_.Clear();
  sweeper->RunOnce();
  EXPECT_EQ(log_.With("reclaiming abandoned uploads failed").size(), 1u);
  EXPECT_EQ(log_.With("blob list failed — sweep skipped this cycle").size(), 1u);
  // One scan for each of the three cycles, including the two whose listing failed.
  EXPECT_EQ(engine_.contracts.size(), 3u);
}

TEST_F(SweeperTest, AFailedDeleteSkipsOnlyThatBlob) {
  const std::string a = Blob("a", hours(2));
  const std::string b = Blob("b", hours(2));
  // The smaller digest comes first in list order, so the failure happens before the other blob is
  // reached and shows that the sweep goes on after it.
  const std::string stuck = a < b ? a : b;
  const std::string other = a < b ? b : a;
  blobs_->SetFaultForTesting([&](std::string_view op, const std::string& path) {
    return op == "unlink" && path.ends_with(stuck) ? EACCES : 0;
  });
  Make()->RunOnce();
  EXPECT_THAT(Present(), ElementsAre(stuck));
  auto failed = log_.With("blob delete failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_THAT(failed[0].Keys(), ElementsAre("node", "comp", "sha256", "err"));
  EXPECT_EQ(failed[0].Attr("sha256"), stuck);
  EXPECT_EQ(
      failed[0].Attr("err"),
      "blobstore: remove " + (root_ / stuck.substr(0, 2) / stuck).string() + ": permission denied");
  EXPECT_EQ(Swept(), 1);
  EXPECT_EQ(log_.With("blob swept: unreferenced past its grace period")[0].Attr("sha256"), other);
}

// A blob claimed (touched) or uploaded again after the listing keeps its grace period.
TEST_F(SweeperTest, ARenewalAfterTheListingKeepsTheBlob) {
  const std::string claimed = Blob("claimed", hours(3));
  blobs_->SetFaultForTesting([&](std::string_view op, const std::string& path) {
    // The hook fires when the sweeper looks at the file again after listing it. It renews the file
    // time and returns zero, so the real stat then reads an age of zero instead of the three hours
    // seen in the listing.
    if (op == "stat" && path.ends_with(claimed)) {
      blobstore::testing::SetModTime(path, now_);  // a claim lands just now
    }
    return 0;
  });
  Make()->RunOnce();
  EXPECT_THAT(Present(), ElementsAre(claimed));
  EXPECT_EQ(Swept(), 0);
}

// One stop signal serves the three runs and is raised only in the last, so the order of the parts
// matters.
TEST_F(SweeperTest, RunIsOffAtIntervalZeroTicksEveryIntervalAndStopsBetweenDeletions) {
  config::BlobGC off;
  off.interval = 0;
  StopSignal stop;
  Make(off)->Run(stop);
  EXPECT_THAT(ticker_.intervals, IsEmpty());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "blob sweeper disabled (interval 0)");
  EXPECT_THAT(lines[0].Keys(), ElementsAre("node", "comp"));

  // Absent: every 15 minutes, nothing at start.
  std::vector<size_t> scans_at_wait;
  // Samples the scan count at each wait. Two ticks give three waits with 0, 1 and 2 scans behind
  // them, so the first scan comes after the first tick and not at start.
  ticker_.on_wait = [&](int) { scans_at_wait.push_back(engine_.contracts.size()); };
  ticker_.ticks = 2;
  Make()->Run(stop);
  EXPECT_THAT(ticker_.intervals, ElementsAre(minutes(15)));
  EXPECT_THAT(scans_at_wait, ElementsAre(0u, 1u, 2u));

  // The stop ends a cycle between two deletions.
  for (int i = 0; i < 5; ++i) Blob("blob" + std::to_string(i), hours(2));
  int unlinks = 0;
  blobs_->SetFaultForTesting([&](std::string_view op, const std::string&) {
    // The second unlink raises the stop but still succeeds, so two of the five blobs go and three
    // remain. Later deletions, and the ticks still left, would remove the rest if the stop were
    // checked only between cycles or not at all.
    if (op == "unlink" && ++unlinks == 2) stop.Stop();
    return 0;
  });
  ticker_.intervals.clear();
  ticker_.ticks = 5;
  config::BlobGC every;
  // The interval is in nanoseconds: 60 * 1,000,000,000 is the one minute expected from the ticker.
  every.interval = 60 * 1'000'000'000LL;
  Make(every)->Run(stop);
  EXPECT_THAT(ticker_.intervals, ElementsAre(minutes(1)));
  EXPECT_EQ(Present().size(), 3u);
}

}  // namespace
}  // namespace nerra::blobgc
