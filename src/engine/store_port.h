// The operations of the record store that the ingest engine needs: appends (plain, guarded and
// replicated), stream reads and heads, command cursors, the last-value table and the ancestry and
// standalone documents. The node serves it over the store itself (node::EngineStoreOf).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/types.h"

namespace nerra::engine {

// Implementations are thread-safe. Writes are synced and go through the store's group commit.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  virtual Result<store::AppendResult> Append(std::string_view stream,
                                             const std::vector<store::Record>& records) = 0;
  // Appends each record to its stream, in order, in one synced batch, with an outcome per record
  // (store::Store::AppendEach). This default appends them one at a time.
  virtual std::vector<Result<uint64_t>> AppendEach(
      const std::vector<store::StreamRecord>& records) {
    std::vector<Result<uint64_t>> out;
    out.reserve(records.size());
    for (const store::StreamRecord& r : records) {
      Result<store::AppendResult> a = Append(r.stream, {*r.record});
      if (a.ok()) {
        out.emplace_back(a->first);
      } else {
        out.emplace_back(std::move(a).error());
      }
    }
    return out;
  }
  // Append without a thread waiting for the commit (store::Store::AppendAsync): `done` gets the
  // outcome, possibly on another thread. This default appends at once and answers before it
  // returns.
  virtual void AppendAsync(std::string_view stream, std::vector<store::Record> records,
                           std::function<void(Result<store::AppendResult>)> done) {
    done(Append(stream, records));
  }
  // AppendEach without a thread waiting for the commit (store::Store::AppendEachAsync, `linger`
  // as there): `done` gets the outcomes, possibly on another thread; the records live until then.
  // This default appends at once and answers before it returns: a commit of its own, with no
  // queue to linger in, so the linger asked for does not apply.
  virtual void AppendEachAsync(std::vector<store::StreamRecord> records,
                               std::function<void(std::vector<Result<uint64_t>>)> done,
                               store::Linger /*linger*/ = store::Linger::kNo) {
    done(AppendEach(records));
  }
  // Appends `records` and moves `cursor` forward in one synced batch; nothing is written (nullopt)
  // when the cursor already stands at or beyond its position.
  virtual Result<std::optional<store::AppendResult>> AppendWithCursor(
      std::string_view stream, const std::vector<store::Record>& records,
      const store::CursorMove& cursor) = 0;
  // Appends `records` only while every expectation holds, checked in the same write.
  virtual Result<store::GuardedBatchResult> AppendIfKVsUnchanged(
      std::string_view stream, const std::vector<store::Record>& records,
      const std::vector<store::KVExpectation>& expected) = 0;
  // Appends `record` only while its last value was set by the record at `expected_offset`.
  virtual Result<store::GuardedAppendResult> AppendIfKVUnchanged(std::string_view stream,
                                                                 store::Record record,
                                                                 uint64_t expected_offset) = 0;
  // Lands a child's batch above its high-water mark.
  virtual Result<store::ApplyResult> ApplyReplicated(
      std::string_view child, std::string_view stream,
      const std::vector<store::ReplRecord>& records) = 0;
  // 0 when the child has no mark on the stream; a failed read is an error.
  virtual Result<uint64_t> HWMGet(std::string_view child, std::string_view stream) const = 0;
  virtual uint64_t NextOffset(std::string_view stream) const = 0;
  virtual store::ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                                        const store::RecordPredicate& pred) const = 0;
  // 1 when the cursor does not exist; a failed read is an error.
  virtual Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const = 0;
  virtual Result<bool> CursorAck(std::string_view name, std::string_view stream,
                                 uint64_t position) = 0;
  // Every last value whose path begins with `prefix`, in key order (path, node, topic).
  virtual Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const = 0;
  // The last value at exactly (path, node, topic); every writer keys a topic's last value by
  // the topic's own path and node id.
  virtual Result<std::optional<store::KVEntry>> KVGet(std::string_view path, std::string_view node,
                                                      std::string_view topic) const = 0;
  virtual std::optional<std::string> AncestryGet() const = 0;
  virtual Status AncestryPut(std::string_view doc) = 0;
  virtual Result<std::optional<store::StandaloneState>> StandaloneGet() const = 0;
};

}  // namespace nerra::engine
