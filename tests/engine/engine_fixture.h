// Shared set-up of the engine tests: a record store in a temporary directory behind a port that
// can be made to fail, a fake registry, a settable wall clock, recorded deliveries, a scripted
// executor, real metrics and captured log records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "clock/clock.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/shorthands.h"
#include "engine/signal_policy.h"
#include "metrics/metrics.h"
#include "node/store_adapters.h"
#include "store/documents.h"
#include "store/scripted_faults.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/metric_value.h"
#include "testing/temp_dir.h"

namespace nerra::engine::testing {

// Builds an engine over a real store in a temporary directory and lets tests break, steer and
// observe what surrounds it. The engine reaches the store through store_, which can inject
// failures, while tests seed and inspect the same data through raw_, which those switches do not
// touch. Published records enter the Deliver() callback, which logs them and copies them to
// matching subscribers; Probe() answers from the same subscriptions. Make() may be called again to
// start a new engine over the state that is already there. now_ms_ drives the clock handed to the
// engine and time_ its time source, so advancing one leaves the other where it was.
inline constexpr const char* kNode = "01HN0DE0000000000000000000";
inline constexpr const char* kMachine = "01HA0000000000000000000000";
inline constexpr const char* kPerson = "alice";

// Forwards to the real store's port; single operations can be made to fail.
class FaultyStore final : public RecordStore {
 public:
  explicit FaultyStore(std::unique_ptr<RecordStore> inner) : inner_(std::move(inner)) {}

  // Appends to `stream` ("*": every stream) fail with `message` until cleared with "".
  void FailAppends(std::string stream, std::string message = "disk gone") EXCLUDES(mu_) {
    // Stream and message change under one lock, so an append on another thread sees a matching
    // pair.
    MutexLock l(mu_);
    fail_stream_ = std::move(stream);
    fail_message_ = std::move(message);
  }
  // Scans and point reads of last values fail.
  void FailKVScans(bool fail) { fail_scans_ = fail; }
  // Only the write fails; AncestryGet keeps answering from the inner store.
  void FailAncestryPut(bool fail) { fail_ancestry_ = fail; }
  void FailStandaloneGet(bool fail) { fail_standalone_ = fail; }
  // Reads of cursors and high-water marks fail.
  void FailCursorReads(bool fail) { fail_cursor_reads_ = fail; }
  // Counts calls, not records, and counts them before the inner store answers. The conditional
  // appends and ApplyReplicated do not add to it.
  int appends() const { return appends_.load(); }

  Result<store::AppendResult> Append(std::string_view stream,
                                     const std::vector<store::Record>& records) override {
    NERRA_RETURN_IF_ERROR(Check(stream));
    ++appends_;
    return inner_->Append(stream, records);
  }
  void AppendAsync(std::string_view stream, std::vector<store::Record> records,
                   std::function<void(Result<store::AppendResult>)> done) override {
    // An injected failure runs the callback on the caller's thread before this method returns, so
    // a caller must be ready for its result that early.
    if (Status st = Check(stream); !st.ok()) return done(std::move(st).error());
    ++appends_;
    inner_->AppendAsync(stream, std::move(records), std::move(done));
  }
  // One append, however many records; a record on a failing stream fails alone.
  std::vector<Result<uint64_t>> AppendEach(
      const std::vector<store::StreamRecord>& records) override {
    // Counted once even when every record is then refused, unlike the single-stream appends, which
    // count only after their check.
    ++appends_;
    std::vector<store::StreamRecord> pass;
    std::vector<Result<uint64_t>> out;
    for (const store::StreamRecord& r : records) {
      Status st = Check(r.stream);
      // The zero is a placeholder that marks a slot for the inner store's result; a refused
      // record's slot already holds its final error.
      out.emplace_back(st.ok() ? Result<uint64_t>(uint64_t{0}) : std::move(st).error());
      if (st.ok()) pass.push_back(r);
    }
    std::vector<Result<uint64_t>> got = inner_->AppendEach(pass);
    // Results come back for the passed records only, so k advances on placeholder slots alone.
    // With three records and the second refused, got[0] goes to out[0] and got[1] to out[2], which
    // keeps each answer at its record's index.
    for (size_t i = 0, k = 0; i < out.size(); ++i) {
      if (out[i].ok()) out[i] = std::move(got[k++]);
    }
    return out;
  }
  Result<std::optional<store::AppendResult>> AppendWithCursor(
      std::string_view stream, const std::vector<store::Record>& records,
      const store::CursorMove& cursor) override {
    // Failing here also leaves the cursor where it was, because records and cursor move together
    // in the inner call.
    NERRA_RETURN_IF_ERROR(Check(stream));
    ++appends_;
    return inner_->AppendWithCursor(stream, records, cursor);
  }
  Result<store::GuardedBatchResult> AppendIfKVsUnchanged(
      std::string_view stream, const std::vector<store::Record>& records,
      const std::vector<store::KVExpectation>& expected) override {
    NERRA_RETURN_IF_ERROR(Check(stream));
    return inner_->AppendIfKVsUnchanged(stream, records, expected);
  }
  Result<store::GuardedAppendResult> AppendIfKVUnchanged(std::string_view stream,
                                                         store::Record record,
                                                         uint64_t expected) override {
    NERRA_RETURN_IF_ERROR(Check(stream));
    return inner_->AppendIfKVUnchanged(stream, std::move(record), expected);
  }
  Result<store::ApplyResult> ApplyReplicated(
      std::string_view child, std::string_view stream,
      const std::vector<store::ReplRecord>& records) override {
    // Goes through without the stream check, so FailAppends does not stop records handed up by a
    // child.
    return inner_->ApplyReplicated(child, stream, records);
  }
  Result<uint64_t> HWMGet(std::string_view child, std::string_view stream) const override {
    if (fail_cursor_reads_) return Error::New("mark unreadable");
    return inner_->HWMGet(child, stream);
  }
  uint64_t NextOffset(std::string_view stream) const override { return inner_->NextOffset(stream); }
  store::ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                                const store::RecordPredicate& pred) const override {
    return inner_->ReadRecords(stream, from, limit, pred);
  }
  Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const override {
    if (fail_cursor_reads_) return Error::New("cursor unreadable");
    return inner_->CursorGet(name, stream);
  }
  Result<bool> CursorAck(std::string_view name, std::string_view stream,
                         uint64_t position) override {
    // Acknowledging still works while cursor reads fail, so a test can tell whether the engine
    // moved a cursor it could not read.
    return inner_->CursorAck(name, stream, position);
  }
  Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const override {
    if (fail_scans_) return Error::New("kv iterator failed");
    return inner_->KVScan(prefix);
  }
  Result<std::optional<store::KVEntry>> KVGet(std::string_view path, std::string_view node,
                                              std::string_view topic) const override {
    if (fail_scans_) return Error::New("kv read failed");
    return inner_->KVGet(path, node, topic);
  }
  std::optional<std::string> AncestryGet() const override { return inner_->AncestryGet(); }
  Status AncestryPut(std::string_view doc) override {
    if (fail_ancestry_) return Error::New("ancestry write failed");
    return inner_->AncestryPut(doc);
  }
  Result<std::optional<store::StandaloneState>> StandaloneGet() const override {
    // An error differs from an empty optional, so the engine can tell an unreadable state from one
    // that was never written.
    if (fail_standalone_) return Error::New("standalone journal unreadable");
    return inner_->StandaloneGet();
  }

 private:
  Status Check(std::string_view stream) EXCLUDES(mu_) {
    MutexLock l(mu_);
    // An empty name means no fault is set. Apart from "*", the name must match the whole stream
    // name.
    if (!fail_stream_.empty() && (fail_stream_ == "*" || fail_stream_ == stream)) {
      return Error::New(fail_message_);
    }
    return OkStatus();
  }

  std::unique_ptr<RecordStore> inner_;
  Mutex mu_;
  std::string fail_stream_ GUARDED_BY(mu_);
  std::string fail_message_ GUARDED_BY(mu_);
  // These switches are atomics because const read methods consult them without taking mu_.
  std::atomic<bool> fail_scans_{false};
  std::atomic<bool> fail_ancestry_{false};
  std::atomic<bool> fail_standalone_{false};
  std::atomic<bool> fail_cursor_reads_{false};
  std::atomic<int> appends_{0};
};

// A registry of a few entries and draining mounts.
class FakeMounts final : public Mounts {
 public:
  void Put(uns::Entry e) EXCLUDES(mu_) {
    MutexLock l(mu_);
    // The id is copied first because the next line moves the entry away, and the right side of an
    // assignment is evaluated before the key on the left.
    std::string id = e.ulid;
    // A second Put with the same id replaces the entry; pointers handed out earlier keep the old
    // one alive and unchanged.
    entries_[id] = std::make_shared<const uns::Entry>(std::move(e));
  }
  void Drain(std::string mount) EXCLUDES(mu_) {
    MutexLock l(mu_);
    draining_.insert(std::move(mount));
  }
  bool DrainingMount(std::string_view path) const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (const std::string& m : draining_) {
      if (uns::UnderMount(path, m)) return true;
    }
    return false;
  }
  std::shared_ptr<const uns::Entry> Get(std::string_view ulid) const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = entries_.find(std::string(ulid));
    return it == entries_.end() ? nullptr : it->second;
  }
  // Until called, every path routes under some child's mount.
  void RouteOnly(std::set<std::string> mounts) EXCLUDES(mu_) {
    MutexLock l(mu_);
    routes_ = std::move(mounts);
  }
  bool RoutesUnder(std::string_view path) const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Never having called RouteOnly differs from calling it with an empty set: the first routes
    // every path, the second none.
    if (!routes_.has_value()) return true;
    for (const std::string& m : *routes_) {
      if (uns::UnderMount(path, m)) return true;
    }
    return false;
  }

 private:
  mutable Mutex mu_;
  std::optional<std::set<std::string>> routes_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const uns::Entry>> entries_ GUARDED_BY(mu_);
  std::set<std::string> draining_ GUARDED_BY(mu_);
};

struct Delivery {
  // Owned strings, since the callback receives views that need not outlive the call.
  std::string topic;
  std::string payload;
  bool retain = false;
};

// An executor for a set of contracts that answers a scripted result and records each call.
class ScriptedExecutor final : public CommandExecutor {
 public:
  struct Call {
    // A plain pointer taken from the command context; it may be followed only while that entry is
    // still alive.
    const uns::Entry* acting = nullptr;
    std::string contract;
    std::string verb;
    std::string payload;
  };
  explicit ScriptedExecutor(std::set<std::string> contracts) : contracts_(std::move(contracts)) {}

  // Read without the lock, so set it before the command is sent.
  ExecResult answer{200, "ok", "ok", {}};
  // Runs inside Execute (for commits made while a command runs).
  std::function<void(const uns::CommandContext&)> during;

  ExecResult Execute(const uns::CommandContext& ctx, std::string_view contract,
                     std::string_view verb, std::string_view payload) override {
    {
      // The lock is released before the hook runs. A hook that reads Calls() or sends another
      // command to this executor would otherwise deadlock on mu_.
      MutexLock l(mu_);
      calls_.push_back({ctx.entry, std::string(contract), std::string(verb), std::string(payload)});
    }
    if (during) during(ctx);
    return answer;
  }
  bool Handles(std::string_view contract) const override {
    return contracts_.count(std::string(contract)) > 0;
  }
  std::vector<Call> Calls() {
    MutexLock l(mu_);
    return calls_;
  }

 private:
  // Never changes after construction, which is why Handles needs no lock.
  const std::set<std::string> contracts_;
  Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

using test::MetricValue;

// One refusal of a road, for the table-driven tests of the roads.
struct RefusalCase {
  // Shown as the trace of a failed check, so the failing row of a table can be found.
  const char* name;
  std::string topic;
  std::string payload;
  std::string reason;   // counted under this reason
  std::string message;  // "": only the reason is checked
  bool reject_error;    // carries a RejectError (else a plain error)
  bool denied;          // a denial, audited
};

// Derived fixtures that override SetUp must call this one first, since the store, metrics and
// engine do not exist before it.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store runs on real time, so moving now_ms_ or time_ does not affect its own timekeeping.
    auto st = store::Store::Open(
        dir_.str(),
        {.time = &TimeSource::Real(), .faults = &faults_, .local_only = &SignalLocalOnlyPolicy()});
    // A fatal failure in SetUp makes the framework skip the test body, so tests need not check for
    // a missing store or engine.
    ASSERT_TRUE(st.ok()) << st.error().message();
    raw_ = std::move(*st);
    store_ = std::make_unique<FaultyStore>(node::EngineStoreOf(*raw_));
    cfg_.ulid = kNode;
    metrics_ = metrics::Metrics::New(nullptr, {}, nullptr);
    Make();
  }

  // (Re)builds the engine over the same store.
  void Make() {
    Options opts;
    opts.log_handler = logs_->handler();
    // The new engine is complete before the assignment destroys the old one. What was set on the
    // old engine, such as a contracts bundle, is not carried over, which is why executor and probe
    // are set again below.
    engine_ = Engine::New(store_.get(), cfg_, &mounts_, Deliver(), *metrics_, time_, &clock_, opts);
    engine_->SetExecutor(&exec_);
    engine_->SetSubscriberCheck(Probe());
  }

  // Records every delivery the broker takes; while `fail_deliveries_` is set, refuses them all.
  LocalDeliver Deliver() {
    return [this](std::string_view topic, std::string_view payload, bool retain) -> Status {
      MutexLock l(mu_);
      // Refused before anything is recorded, so a failed delivery shows up in neither Deliveries()
      // nor Received().
      if (fail_deliveries_) return Error::New("broker refused the publish");
      // Recorded even when nobody subscribes, so Deliveries() shows what was published and
      // Received() what arrived.
      deliveries_.push_back({std::string(topic), std::string(payload), retain});
      std::set<std::string> reached;  // one copy per subscriber, however many filters match
      MissedDelivery missed;
      for (const auto& [who, prefix] : subscriptions_) {
        // The prefix is tested first, so a filter that does not match cannot mark its subscriber
        // as reached and hide a later one that does.
        if (!topic.starts_with(prefix) || !reached.insert(who).second) continue;
        if (full_queues_.contains(who)) {
          missed.users.push_back(who);
          continue;
        }
        received_[who].push_back({std::string(topic), std::string(payload), retain});
      }
      if (!missed.users.empty()) {
        // Other subscribers have their copies by now. The payload names who missed out, so the
        // engine can judge one machine's copy apart from the overall failure.
        return Error::WithPayload(std::move(missed), "subscribers missed the record");
      }
      return OkStatus();
    };
  }
  // A machine that subscribes to the topics beginning with `prefix` ("" every topic).
  void Subscribe(std::string ulid, std::string prefix = "") EXCLUDES(mu_) {
    MutexLock l(mu_);
    subscriptions_.insert({std::move(ulid), std::move(prefix)});
  }
  void Unsubscribe(const std::string& ulid) EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Drops all the subscriber's prefixes at once; what it has already received stays.
    std::erase_if(subscriptions_, [&](const auto& s) { return s.first == ulid; });
  }
  HasSubscriberFor Probe() {
    return [this](std::string_view topic, std::string_view ulid) {
      MutexLock l(mu_);
      for (const auto& [who, prefix] : subscriptions_) {
        // Both must hold: another machine's matching filter does not count. An empty prefix
        // matches every topic.
        if (who == ulid && topic.starts_with(prefix)) return true;
      }
      return false;
    };
  }
  std::vector<Delivery> Deliveries() {
    MutexLock l(mu_);
    return deliveries_;
  }
  void ClearDeliveries() {
    MutexLock l(mu_);
    // Subscriptions, full queues and the failure switch stay as they are.
    deliveries_.clear();
    received_.clear();
  }
  // What reached a subscriber's subscriptions, in the order published.
  std::vector<Delivery> Received(const std::string& ulid) {
    MutexLock l(mu_);
    // Indexing creates an empty list for a subscriber that has received nothing, so unknown ids
    // are fine here.
    return received_[ulid];
  }
  void FailDeliveries(bool fail) {
    MutexLock l(mu_);
    fail_deliveries_ = fail;
  }
  // While set, the subscriber's queue is full: its copies are missed and the broker says so.
  void FullQueue(const std::string& ulid, bool full) {
    MutexLock l(mu_);
    if (full) {
      full_queues_.insert(ulid);
    } else {
      full_queues_.erase(ulid);
    }
  }

  // Runs each case through `ingest` and checks the refusal, its count, and that nothing but an
  // audit event (for a denial) was stored.
  void Check(const std::vector<RefusalCase>& cases,
             const std::function<Result<IngestResult>(const RefusalCase&)>& ingest) {
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken anew for each case, so several cases may share a reason within one table.
      const double before = Rejected(c.reason);
      std::map<std::string, uint64_t> heads;
      for (std::string_view s : uns::AllStreams()) heads[std::string(s)] = raw_->NextOffset(s);
      auto r = ingest(c);
      // A case that is accepted ends the whole check, and the cases after it do not run.
      ASSERT_FALSE(r.ok());
      if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message);
      const RejectError* re = As<RejectError>(r.error());
      EXPECT_EQ(re != nullptr, c.reject_error);
      if (re != nullptr) {
        EXPECT_EQ(re->reason, c.reason);
        EXPECT_EQ(re->denied, c.denied);
      }
      // Checked outside the block above, so a plain error must not pass for a denial either.
      EXPECT_EQ(Is(r.error(), ErrDenied), c.denied);
      EXPECT_TRUE(Is(r.error(), ErrRefused));
      EXPECT_EQ(Rejected(c.reason), before + 1);
      for (const auto& [stream, head] : heads) {
        // For a denial, an audit head of 5 must become 6 while the other streams stay put; for
        // another refusal no head moves.
        EXPECT_EQ(raw_->NextOffset(stream), head + (stream == "audit" && c.denied ? 1 : 0))
            << stream;
      }
    }
  }
  std::string LastAuditPayload() {
    auto audits = Stream("audit");
    return audits.empty() ? "" : audits.back().payload;
  }

  std::vector<store::StoredRecord> Stream(std::string_view stream) {
    // Reads from offset 1, where streams begin, and takes at most 1000 records. In a longer stream
    // the last one returned is not the newest.
    return raw_->ReadRecords(stream, 1, 1000, nullptr).records;
  }
  double Rejected(std::string_view reason) {
    // The count runs on across Make(), since each engine reports to the same metrics.
    return MetricValue(*metrics_, "nerra_rejected_publishes_total", "reason", reason);
  }

  static std::string T(std::string_view contract, std::string_view node, std::string_view path) {
    return "nerra/v1/" + std::string(contract) + "/" + std::string(node) + "/" + std::string(path);
  }
  // A command payload that expires `ms_from_now` after the test clock's time.
  std::string Cmd(int64_t ms_from_now = 60000, std::string_view correlation = "c-1") const {
    // The correlation id is inserted without escaping, so it must not contain quotes or
    // backslashes. With the starting clock and the default, the expiry is 1800000000000 + 60000 =
    // 1800000060000; a negative ms_from_now gives a command that has already expired.
    return R"({"correlation_id":")" + std::string(correlation) + R"(","expires_at":)" +
           std::to_string(now_ms_.load() + ms_from_now) + "}";
  }
  static uns::Entry Person(std::vector<std::string> grants) {
    uns::Entry e;
    // Everyone built here has the same id and group, so two persons differ only in their grants.
    e.ulid = kPerson;
    e.kind = uns::EntryKind::kHuman;
    e.grants = std::move(grants);
    e.groups = {"ops"};
    return e;
  }

  // Declared before the store, so the directory is removed only after the store has been
  // destroyed.
  test::TempDir dir_{"nerra-engine"};
  store::testing::ScriptedFaults faults_;  // the store's injected failures
  std::unique_ptr<store::Store> raw_;
  std::unique_ptr<FaultyStore> store_;
  config::Config cfg_;
  std::atomic<int64_t> now_ms_{1'800'000'000'000};
  clock::Clock clock_{true, [this] {
                        clock::Time t;
                        // Milliseconds to nanoseconds: the starting value becomes 1.8e18, which
                        // still fits a signed 64-bit integer, whose limit is about 9.2e18.
                        t.unix_nanos = now_ms_.load() * 1'000'000;
                        return t;
                      }};
  // The engine's time source: the time of its audit failure lines' window (and of its own
  // clock, for an engine built without one).
  ManualTimeSource time_;
  std::unique_ptr<metrics::Metrics> metrics_;
  FakeMounts mounts_;
  // Commands of other contracts, such as _CmdOperate, find no executor here.
  ScriptedExecutor exec_{{"_CmdAdmin", "_CmdConfigure", "_CmdEdit"}};
  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
  Mutex mu_;
  std::vector<Delivery> deliveries_ GUARDED_BY(mu_);
  bool fail_deliveries_ GUARDED_BY(mu_) = false;
  std::set<std::string> full_queues_ GUARDED_BY(mu_);
  std::set<std::pair<std::string, std::string>> subscriptions_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Delivery>> received_ GUARDED_BY(mu_);
  // Declared last and so destroyed first, while the store, clock, mounts and executor it was given
  // still exist.
  std::unique_ptr<Engine> engine_;
};

}  // namespace nerra::engine::testing
