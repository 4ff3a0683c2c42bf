/*
 * Adapts a store::Store to the RecordStore interface by forwarding calls with the arguments they
 * came with and handing back the store's own results and errors. PortOf is the way in: the class
 * sits in an unnamed namespace, so callers hold it only through the interface. The port keeps
 * nothing but a reference to the store and adds no lock, queue or retry, so thread safety,
 * ordering and durability are those of the store behind it.
 */
#include "engine/store_port.h"

namespace nerra::engine {
namespace {

class StorePort final : public RecordStore {
 public:
  explicit StorePort(store::Store& st) : st_(st) {}

  Result<store::AppendResult> Append(std::string_view stream,
                                     const std::vector<store::Record>& records) override {
    return st_.Append(stream, records);
  }
  // Replaces the interface's default, which would append on the calling thread before it returns.
  // The records and the callback are moved on, so neither is copied here.
  void AppendAsync(std::string_view stream, std::vector<store::Record> records,
                   std::function<void(Result<store::AppendResult>)> done) override {
    st_.AppendAsync(stream, std::move(records), std::move(done));
  }
  // Hands the whole list to the store in one call, where the default would make one Append per
  // record. The inherited AppendEachAsync calls this virtual method, so its records take the same
  // path.
  std::vector<Result<uint64_t>> AppendEach(
      const std::vector<store::StreamRecord>& records) override {
    return st_.AppendEach(records);
  }
  Result<std::optional<store::AppendResult>> AppendWithCursor(
      std::string_view stream, const std::vector<store::Record>& records,
      const store::CursorMove& cursor) override {
    return st_.AppendWithCursor(stream, records, cursor);
  }
  Result<store::GuardedBatchResult> AppendIfKVsUnchanged(
      std::string_view stream, const std::vector<store::Record>& records,
      const std::vector<store::KVExpectation>& expected) override {
    return st_.AppendIfKVsUnchanged(stream, records, expected);
  }
  Result<store::GuardedAppendResult> AppendIfKVUnchanged(std::string_view stream,
                                                         store::Record record,
                                                         uint64_t expected_offset) override {
    return st_.AppendIfKVUnchanged(stream, std::move(record), expected_offset);
  }
  Result<store::ApplyResult> ApplyReplicated(
      std::string_view child, std::string_view stream,
      const std::vector<store::ReplRecord>& records) override {
    return st_.ApplyReplicated(child, stream, records);
  }
  Result<uint64_t> HWMGet(std::string_view child, std::string_view stream) const override {
    return st_.HWMGet(child, stream);
  }
  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  store::ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                                const store::RecordPredicate& pred) const override {
    return st_.ReadRecords(stream, from, limit, pred);
  }
  Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const override {
    return st_.CursorGet(name, stream);
  }
  Result<bool> CursorAck(std::string_view name, std::string_view stream,
                         uint64_t position) override {
    return st_.CursorAck(name, stream, position);
  }
  Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const override {
    return st_.KVScan(prefix);
  }
  Result<std::optional<store::KVEntry>> KVGet(std::string_view path, std::string_view node,
                                              std::string_view topic) const override {
    return st_.KVGet(path, node, topic);
  }
  std::optional<std::string> AncestryGet() const override { return st_.AncestryGet(); }
  Status AncestryPut(std::string_view doc) override { return st_.AncestryPut(doc); }
  Result<std::optional<store::StandaloneState>> StandaloneGet() const override {
    return st_.StandaloneGet();
  }

 private:
  // Not owned: the store must outlive the port.
  store::Store& st_;
};

}  // namespace

// The caller owns the returned port, but not the store under it.
std::unique_ptr<RecordStore> PortOf(store::Store& st) { return std::make_unique<StorePort>(st); }

}  // namespace nerra::engine
