// Appends no thread waits for (AppendAsync): they share group commits with each other and with
// waiting writers (a commit led for them lingers for more), keep their submission order, answer
// each submission with its own outcome, fail together when their commit fails, and are all
// answered, and stored, before Close returns.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "store_fixture.h"

namespace nerra::store::testing {
namespace {

// Holds the first synced write in the commit hook until released, so that everything submitted
// meanwhile queues behind it.
class CommitGate {
 public:
  explicit CommitGate(ScriptedFaults& faults) {
    faults.commit = [this]() -> Status {
      std::unique_lock<std::mutex> l(mu_);
      if (!held_) {
        held_ = true;
        entered_.notify_all();
        opened_.wait(l, [this] { return open_; });
      }
      return fail_ ? Status(Error::New("injected sync failure")) : OkStatus();
    };
  }
  ~CommitGate() { Release(); }
  void AwaitHeld() {
    std::unique_lock<std::mutex> l(mu_);
    entered_.wait(l, [this] { return held_; });
  }
  void Release(bool fail_all = false) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = fail_all;
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_, opened_;
  bool held_ = false, open_ = false, fail_ = false;
};

// The answers of async appends, in the order they arrived.
class Answers {
 public:
  std::function<void(Result<AppendResult>)> Slot(size_t i) {
    return [this, i](Result<AppendResult> r) {
      std::lock_guard<std::mutex> l(mu_);
      got_.emplace_back(i, std::move(r));
      cv_.notify_all();
    };
  }
  std::vector<std::pair<size_t, Result<AppendResult>>> Await(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return got_.size() >= n; }));
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<size_t, Result<AppendResult>>> got_;
};

TEST_F(StoreTest, AsyncAppendsShareOneCommitAndKeepTheirOrder) {
  CommitGate gate(faults_);
  Answers answers;
  constexpr size_t kAsync = 64;
  // A waiting writer leads the first commit, held at the gate; async appends and more waiting
  // writers queue behind it and must all go into the one commit that follows.
  auto first = std::async(std::launch::async, [&] { return st().Append("logs", {Rec("w0", "")}); });
  gate.AwaitHeld();
  const WriteQueueStats before = st().WriteQueueStats();
  std::future<Result<AppendResult>> second;
  for (size_t i = 0; i < kAsync; ++i) {
    st().AppendAsync("logs", {Rec("a" + std::to_string(i), "x"), Rec("b", "y")}, answers.Slot(i));
    if (i == kAsync / 2) {
      second = std::async(std::launch::async, [&] { return st().Append("logs", {Rec("w1", "")}); });
    }
  }
  EXPECT_EQ(answers.Count(), 0u) << "answered before its commit";
  gate.Release();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  auto got = answers.Await(kAsync);
  ASSERT_EQ(got.size(), kAsync);
  uint64_t prev = 1;
  std::vector<uint64_t> firsts(kAsync);
  for (auto& [i, r] : got) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->last, r->first + 1);
    firsts[i] = r->first;
  }
  // The offsets follow the order of submission.
  for (size_t i = 0; i < kAsync; ++i) {
    EXPECT_GT(firsts[i], prev) << "submission " << i;
    prev = firsts[i];
  }
  // The held commit, the one that carried every queued append, and the second waiting writer's
  // when it queued only after the gate opened.
  const WriteQueueStats after = st().WriteQueueStats();
  EXPECT_LE(after.syncs - before.syncs, 3u) << "queued appends were not committed together";
  const std::vector<StoredRecord> all = All("logs");
  ASSERT_EQ(all.size(), 2 * kAsync + 2);
  for (size_t i = 0; i < kAsync; ++i) {
    EXPECT_EQ(all[firsts[i] - 1].topic, "a" + std::to_string(i));
    EXPECT_EQ(all[firsts[i]].topic, "b");
  }
}

TEST_F(StoreTest, AsyncAppendAnswersEachSubmissionWithItsOwnOutcome) {
  st().SetMaxRecordBytes(16);
  CommitGate gate(faults_);
  auto first = std::async(std::launch::async, [&] { return st().Append("logs", {Rec("w", "")}); });
  gate.AwaitHeld();
  Answers answers;
  struct Case {
    std::string stream;
    Record rec;
    std::string error;  // empty: stored
  } cases[] = {
      {"logs", Rec("ok1", "x"), ""},
      {"logs", Rec("big", std::string(17, 'x')), "record payload exceeds the configured limit"},
      {"nope", Rec("t", "x"), "unknown stream \"nope\""},
      {"logs", Rec(std::string("zero\0byte", 9), "x"), "topic"},
      {"logs", Rec("ok2", "x"), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    st().AppendAsync(cases[i].stream, {cases[i].rec}, answers.Slot(i));
  }
  // The refusals were answered at once, on this thread; the others wait for their commit.
  EXPECT_EQ(answers.Count(), 3u);
  gate.Release();
  ASSERT_TRUE(first.get().ok());
  auto got = answers.Await(std::size(cases));
  for (auto& [i, r] : got) {
    const Case& c = cases[i];
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.rec.topic << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.rec.topic;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  const std::vector<StoredRecord> all = All("logs");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].topic, "ok1");
  EXPECT_EQ(all[2].topic, "ok2");
}

TEST_F(StoreTest, AsyncAppendsOfAFailedCommitAllFailAndConsumeNoOffset) {
  CommitGate gate(faults_);
  auto first = std::async(std::launch::async, [&] { return st().Append("logs", {Rec("w", "")}); });
  gate.AwaitHeld();
  Answers answers;
  for (size_t i = 0; i < 8; ++i) st().AppendAsync("logs", {Rec("a", "x")}, answers.Slot(i));
  // The held commit fails, and so does the one after it: the gate fails every write from now.
  gate.Release(/*fail_all=*/true);
  EXPECT_FALSE(first.get().ok());
  for (auto& [i, r] : answers.Await(8)) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "injected sync failure");
  }
  EXPECT_EQ(st().NextOffset("logs"), 1u);
  faults_.commit = nullptr;
  Answers later;
  st().AppendAsync("logs", {Rec("after", "x")}, later.Slot(0));
  auto got = later.Await(1);
  ASSERT_TRUE(got[0].second.ok());
  EXPECT_EQ(got[0].second->first, 1u);
}

TEST_F(StoreTest, CloseAnswersAndStoresEveryPendingAsyncAppend) {
  Answers answers;
  constexpr size_t kAsync = 32;
  {
    CommitGate gate(faults_);
    st().AppendAsync("logs", {Rec("a0", "x")}, answers.Slot(0));
    gate.AwaitHeld();  // the commit thread holds the first group at the gate
    for (size_t i = 1; i < kAsync; ++i) {
      st().AppendAsync("logs", {Rec("a" + std::to_string(i), "x")}, answers.Slot(i));
    }
    auto closed = std::async(std::launch::async, [&] { return st().Close(); });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.Release();
    ASSERT_TRUE(closed.get().ok());
    // Every answer came before Close returned.
    EXPECT_EQ(answers.Count(), kAsync);
    // Once closed, an append is refused at once.
    Answers refused;
    st().AppendAsync("logs", {Rec("late", "x")}, refused.Slot(0));
    ASSERT_EQ(refused.Count(), 1u);
    EXPECT_FALSE(refused.Await(1)[0].second.ok());
  }
  for (auto& [i, r] : answers.Await(kAsync)) EXPECT_TRUE(r.ok()) << r.error().message();
  Reopen();
  const std::vector<StoredRecord> all = All("logs");
  ASSERT_EQ(all.size(), kAsync);
  for (size_t i = 0; i < kAsync; ++i) EXPECT_EQ(all[i].topic, "a" + std::to_string(i));
}

// An AppendEachAsync of one record to "logs" that asks to linger, answered as AppendAsync is; `r`
// lives until then.
void LingeringAppend(Store& st, const Record& r, std::function<void(Result<AppendResult>)> done) {
  st.AppendEachAsync(
      {StreamRecord{"logs", &r}},
      [done = std::move(done)](std::vector<Result<uint64_t>> out) {
        if (!out[0].ok()) return done(std::move(out[0]).error());
        done(AppendResult{*out[0], *out[0]});
      },
      Linger::kForMore);
}

// A commit led for an async append lingers for more of them: a lone one waits (here for as long
// as the test runs), and the next that comes ends the wait at once and shares its commit.
TEST_F(StoreTest, AsyncAppendsThatComeWhileACommitLingersShareIt) {
  Reopen({.async_linger = std::chrono::minutes(1)});
  Answers answers;
  const Record a0 = Rec("a0", "x"), a1 = Rec("a1", "x");
  const WriteQueueStats before = st().WriteQueueStats();
  LingeringAppend(st(), a0, answers.Slot(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.Count(), 0u) << "committed without lingering";
  LingeringAppend(st(), a1, answers.Slot(1));
  auto got = answers.Await(2);
  ASSERT_EQ(got.size(), 2u);
  for (auto& [i, r] : got) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, i + 1);
  }
  EXPECT_EQ(st().WriteQueueStats().syncs - before.syncs, 1u);
  // An append that did not ask to linger is committed at once, however long the while.
  Answers plain;
  st().AppendAsync("logs", {Rec("a2", "x")}, plain.Slot(0));
  ASSERT_TRUE(plain.Await(1)[0].second.ok());
}

// An async writer that waits for each answer before it appends again has nobody to linger for:
// each linger that brought nobody halves the next, so such a writer is not held back the whole
// while every time. Eight in a row linger 1 + 1/2 + ... down to 1/32 of the while, about two
// whiles in all, where lingering in full would take eight.
TEST_F(StoreTest, ALingerThatBringsNobodyShortensTheNext) {
  constexpr auto kLinger = std::chrono::milliseconds(200);
  Reopen({.async_linger = kLinger});
  const WriteQueueStats before = st().WriteQueueStats();
  for (size_t i = 0; i < 8; ++i) {
    Answers answers;
    const Record r = Rec("a" + std::to_string(i), "x");
    LingeringAppend(st(), r, answers.Slot(i));
    ASSERT_TRUE(answers.Await(1)[0].second.ok());
  }
  const uint64_t lingered_ns = st().WriteQueueStats().gather_ns - before.gather_ns;
  EXPECT_GT(lingered_ns, std::chrono::nanoseconds(kLinger).count()) << "the first did not linger";
  EXPECT_LT(lingered_ns, 3 * std::chrono::nanoseconds(kLinger).count());
}

}  // namespace
}  // namespace nerra::store::testing
