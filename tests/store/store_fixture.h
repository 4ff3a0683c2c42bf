// Shared helpers of the store tests: a temporary data directory, opening and reopening the
// store (with the engine's local-only policy and the fixture's faults), and raw access to the
// database for checking key bytes and planting corrupt values.
#pragma once

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time_source.h"
#include "engine/signal_policy.h"
#include "store/documents.h"
#include "store/scripted_faults.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace nerra::store::testing {

inline std::string BE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i) {
    s[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return s;
}

// Builds key bytes from parts joined by one zero byte each.
inline std::string K(std::initializer_list<std::string_view> parts) {
  std::string k;
  bool first = true;
  for (auto p : parts) {
    if (!first) k.push_back('\0');
    k.append(p);
    first = false;
  }
  return k;
}

// A wall-clock time `ms` milliseconds after the Unix epoch.
inline SystemTime Ms(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

inline Record Rec(std::string topic, std::string payload, int64_t ts = 1000) {
  Record r;
  r.topic = std::move(topic);
  r.payload = std::move(payload);
  r.ts = ts;
  return r;
}

inline Record KVRec(std::string path, std::string node, std::string topic, std::string payload,
                    int64_t ts = 1000) {
  Record r = Rec(std::move(topic), std::move(payload), ts);
  r.kv_path = std::move(path);
  r.kv_node = std::move(node);
  return r;
}

// Fails every read of the given keys with "disk read error" while it lives.
class FailReadsOf {
 public:
  FailReadsOf(ScriptedFaults& faults, std::set<std::string> keys) : faults_(faults) {
    faults_.read = [keys = std::move(keys)](std::string_view k) -> Status {
      if (keys.contains(std::string(k))) return Error::New("disk read error");
      return OkStatus();
    };
  }
  ~FailReadsOf() { faults_.read = nullptr; }
  FailReadsOf(const FailReadsOf&) = delete;
  FailReadsOf& operator=(const FailReadsOf&) = delete;

 private:
  ScriptedFaults& faults_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override { store_.reset(); }

  // Opens the store again, with the fixture's faults unless `options` names others.
  void Reopen(Options options = {}) {
    store_.reset();
    if (options.time == nullptr) options.time = &TimeSource::Real();
    if (options.faults == nullptr) options.faults = &faults_;
    if (options.local_only == nullptr) options.local_only = &engine::SignalLocalOnlyPolicy();
    auto s = Store::Open(dir_, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(s).value();
  }

  Store& st() { return *store_; }
  Documents docs() { return Documents(*store_); }

  // Closes the store and runs `fn` on the raw database; the store is not reopened.
  template <typename Fn>
  void WithRawDB(Fn fn) {
    store_.reset();
    rocksdb::Options opts;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(opts, dir_, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    fn(*db);
    ASSERT_TRUE(db->Close().ok());
  }

  std::string RawGet(rocksdb::DB& db, const std::string& key) {
    std::string v;
    auto s = db.Get(rocksdb::ReadOptions(), key, &v);
    return s.ok() ? v : std::string("<absent>");
  }

  void RawPut(const std::string& key, const std::string& value) {
    WithRawDB([&](rocksdb::DB& db) {
      rocksdb::WriteOptions wo;
      wo.sync = true;
      ASSERT_TRUE(db.Put(wo, key, value).ok());
    });
  }

  // Store::Append under each guard, answering what the guard's own form answers.
  Result<std::optional<AppendResult>> AppendWithCursor(std::string_view stream,
                                                       const std::vector<Record>& records,
                                                       const CursorMove& cursor) {
    NERRA_ASSIGN_OR_RETURN(AppendOutcome out, st().Append(stream, records, {.cursor = cursor}));
    if (!out.appended) return std::optional<AppendResult>();
    return std::optional<AppendResult>(out.range);
  }
  Result<GuardedAppendResult> AppendIfKVUnchanged(std::string_view stream, Record record,
                                                  uint64_t expected_offset) {
    NERRA_ASSIGN_OR_RETURN(AppendOutcome out, st().Append(stream, {std::move(record)},
                                                          {.own_value_from = expected_offset}));
    return GuardedAppendResult{out.range.first, out.appended};
  }
  Result<GuardedBatchResult> AppendIfKVsUnchanged(std::string_view stream,
                                                  const std::vector<Record>& records,
                                                  const std::vector<KVExpectation>& expected) {
    NERRA_ASSIGN_OR_RETURN(AppendOutcome out, st().Append(stream, records, {.expected = expected}));
    return GuardedBatchResult{out.range, out.appended, out.changed};
  }

  // Appends and expects success.
  AppendResult MustAppend(std::string_view stream, std::vector<Record> recs) {
    auto r = st().Append(stream, recs);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : AppendResult{};
  }

  std::vector<StoredRecord> All(std::string_view stream) {
    auto r = st().ReadRecords(stream, 1, 1 << 30, nullptr);
    EXPECT_TRUE(r.status.ok()) << r.status.error().message();
    return r.records;
  }

  test::TempDir tmp_{"nerra-store"};
  const std::string dir_ = tmp_.str();
  // A time source a test hands the store (Reopen with it) and moves; it outlives the store.
  ManualTimeSource time_;
  // The store's injected failures; they outlive the store.
  ScriptedFaults faults_;
  std::unique_ptr<Store> store_;
};

}  // namespace nerra::store::testing
