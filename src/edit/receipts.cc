/*
 * Turns a successful edit into a retained receipt record, and such a record back into the outcome
 * to replay. WithDurableReceipt places the receipt last in the edit's own batch, so
 * ReplayFromReceipt can derive the offsets of the edit's records from the receipt's.
 * PersistStandaloneReceipt publishes a receipt by itself and therefore stores the writes
 * explicitly. Both take the oldest receipts to retire from ReceiptIndex, which must be loaded
 * before Retirements is called and then either told of the batch through Committed or invalidated.
 */
#include "edit/receipts.h"

#include <boost/json/value.hpp>

#include "json/json.h"
#include "uns/topic.h"

namespace nerra::edit {
namespace {

constexpr std::string_view kReceiptContract = "_EditOperation";
// ReceiptTopic writes under this path and contract and ReceiptIndex::Load scans for them, so
// changing either one hides the receipts already stored.
constexpr std::string_view kReceiptPath = "_nerra/edit/operations";

Error ReceiptMismatch() {
  return Error::New("receipt identity or digest does not match its topic");
}

// An absent list gives an empty vector, which sends ReplayFromReceipt to rebuild the writes from
// the topics. Absent members of an entry fall back to "" or 0, but an entry that is not an object
// fails the whole receipt.
Result<std::vector<uns::StateWrite>> DecodeWrites(const boost::json::object& obj) {
  std::vector<uns::StateWrite> out;
  NERRA_ASSIGN_OR_RETURN(const boost::json::array* writes, json::GetArray(obj, "writes"));
  if (writes == nullptr) return out;
  for (const auto& w : *writes) {
    if (!w.is_object()) return Error::New("receipt writes: want objects");
    uns::StateWrite sw;
    NERRA_ASSIGN_OR_RETURN(auto stream, json::GetString(w.get_object(), "stream"));
    NERRA_ASSIGN_OR_RETURN(auto offset, json::GetUint(w.get_object(), "offset"));
    NERRA_ASSIGN_OR_RETURN(auto topic, json::GetString(w.get_object(), "topic"));
    sw.stream = stream.value_or("");
    sw.offset = offset.value_or(0);
    sw.topic = topic.value_or("");
    out.push_back(std::move(sw));
  }
  return out;
}

}  // namespace

std::string ReceiptTopic(std::string_view node_id, std::string_view operation_id) {
  std::string t(uns::Prefix());
  t += kReceiptContract;
  t += '/';
  t += node_id;
  t += '/';
  t += kReceiptPath;
  t += '/';
  t += operation_id;
  return t;
}

std::string EncodeReceipt(std::string_view operation_id, const Digest& digest,
                          std::string_view message, std::string_view result,
                          const std::vector<std::string>& topics,
                          const std::vector<uns::StateWrite>& writes) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Member("id", operation_id)
      .Member("digest", DigestHex(digest))
      .Member("message", message)
      .Member("result", result);
  w.Key("topics").BeginArray();
  for (const std::string& t : topics) w.String(t);
  w.EndArray();
  // WithDurableReceipt passes no writes because offsets are unknown before the commit. Leaving the
  // member out is what tells ReplayFromReceipt to derive them.
  if (!writes.empty()) {
    w.Key("writes").BeginArray();
    for (const uns::StateWrite& sw : writes) {
      w.BeginObject()
          .Member("stream", sw.stream)
          .Member("offset", sw.offset)
          .Member("topic", sw.topic);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Result<Replay> ReplayFromReceipt(std::string_view operation_id, const uns::KVRecord& record) {
  NERRA_ASSIGN_OR_RETURN(auto v, json::Parse(record.payload));
  if (!v.is_object()) return Error::New("receipt is not a JSON object");
  const auto& obj = v.get_object();
  NERRA_ASSIGN_OR_RETURN(auto id, json::GetString(obj, "id"));
  NERRA_ASSIGN_OR_RETURN(auto digest, json::GetString(obj, "digest"));
  NERRA_ASSIGN_OR_RETURN(auto message, json::GetString(obj, "message"));
  NERRA_ASSIGN_OR_RETURN(auto result, json::GetString(obj, "result"));
  NERRA_ASSIGN_OR_RETURN(auto topics, json::GetStringArray(obj, "topics"));
  NERRA_ASSIGN_OR_RETURN(auto writes, DecodeWrites(obj));
  // An absent digest is refused here together with a foreign id, which is also what makes the
  // dereference of `digest` below valid.
  if (id.value_or("") != operation_id || digest.value_or("").empty()) return ReceiptMismatch();
  Replay r;
  NERRA_ASSIGN_OR_RETURN(r.digest, ParseHexDigest(*digest));
  // The payload carries no code. Receipts stand for successful operations, so the code is fixed.
  r.code = 200;
  r.message = message.value_or("");
  r.result = result.value_or("");
  if (!writes.empty()) {
    r.writes = std::move(writes);
    return r;
  }
  const std::vector<std::string> list = topics.value_or(std::vector<std::string>());
  const uint64_t n = list.size();
  // The edit's n records sit directly before the receipt: a receipt at offset 105 with 3 topics
  // gives 102, 103 and 104. With n equal to the offset the first write would land on 0, and with a
  // larger n the unsigned subtraction would wrap, so both are refused.
  if (n >= record.offset) return Error::New("receipt offset cannot reconstruct its state writes");
  for (uint64_t j = 0; j < n; ++j) {
    r.writes.push_back(
        uns::StateWrite{std::string(uns::kStreamEntities), record.offset - n + j, list[j]});
  }
  return r;
}

Status ReceiptIndex::Load(uns::EntityStore& store) {
  if (loaded_) return OkStatus();
  NERRA_ASSIGN_OR_RETURN(auto records, store.KVScanPath(store.NodeID(), kReceiptPath,
                                                        {std::string(kReceiptContract)}));
  // Invalidate leaves the old entries in place, so they are dropped here, after the scan has
  // succeeded. A failed scan returns earlier with loaded_ still false, and the next call tries
  // again.
  by_offset_.clear();
  for (const uns::KVRecord& r : records) by_offset_.emplace(r.offset, r.topic);
  loaded_ = true;
  return OkStatus();
}

std::vector<uns::StateRecord> ReceiptIndex::Retirements() const {
  std::vector<uns::StateRecord> out;
  if (by_offset_.size() < kMaxReceipts) return out;
  // Holding 1024 receipts gives n = 1 and holding 1030 gives n = 7, so 1023 remain and the new one
  // fills the last place. The set is ordered by offset, so the walk from the front meets the
  // oldest first.
  size_t n = by_offset_.size() - (kMaxReceipts - 1);
  for (auto it = by_offset_.begin(); n > 0; ++it, --n)
    out.push_back(uns::StateRecord{it->second, ""});
  return out;
}

void ReceiptIndex::Committed(size_t retired, const uns::StateWrite& receipt) {
  // Retirements also counts from the front, so this drops the same entries, provided the index has
  // not changed between the two calls.
  for (; retired > 0 && !by_offset_.empty(); --retired) by_offset_.erase(by_offset_.begin());
  // A receipt written again to the same topic replaces the retained one, so its old offset must go
  // or the topic would be counted twice. The set is ordered by offset, hence the linear search.
  for (auto it = by_offset_.begin(); it != by_offset_.end(); ++it) {
    if (it->second == receipt.topic) {
      by_offset_.erase(it);
      break;
    }
  }
  by_offset_.emplace(receipt.offset, receipt.topic);
}

Result<ReceiptBatch> WithDurableReceipt(const ReceiptIndex& index, std::string_view node_id,
                                        std::string_view operation_id, std::string_view message,
                                        std::string_view result, const Digest& digest,
                                        const std::vector<uns::StateRecord>& records) {
  if (records.empty()) return Error::New("a successful operation must produce state");
  ReceiptBatch batch;
  // The index is used as it stands; the caller must have loaded it.
  batch.records = index.Retirements();
  // This is the count to hand to Committed as `retired` once the batch is in.
  batch.tombstones = batch.records.size();
  std::vector<std::string> topics;
  topics.reserve(records.size());
  for (const uns::StateRecord& r : records) {
    batch.records.push_back(r);
    topics.push_back(r.topic);
  }
  // Nothing may come between the records and the receipt, because replay counts back from the
  // receipt's offset. The tombstones go first for the same reason.
  batch.records.push_back(
      uns::StateRecord{ReceiptTopic(node_id, operation_id),
                       EncodeReceipt(operation_id, digest, message, result, topics, {})});
  return batch;
}

Status PersistStandaloneReceipt(uns::EntityStore& store, ReceiptIndex& index,
                                std::string_view operation_id, std::string_view message,
                                std::string_view result, const Digest& digest,
                                const std::vector<uns::StateWrite>& writes) {
  NERRA_RETURN_IF_ERROR(index.Load(store));
  std::vector<uns::StateRecord> batch = index.Retirements();
  const size_t tombstones = batch.size();
  std::vector<std::string> topics;
  for (const uns::StateWrite& w : writes) topics.push_back(w.topic);
  const std::string topic = ReceiptTopic(store.NodeID(), operation_id);
  batch.push_back(uns::StateRecord{
      topic, EncodeReceipt(operation_id, digest, message, result, topics, writes)});
  auto committed = store.PublishBatch(batch);
  if (!committed.ok()) {
    // After a failed publish the index can't be assumed to match the store, so the next Load reads
    // it again.
    index.Invalidate();
    return std::move(committed).error();
  }
  // Only with one write per record can the last write be taken as the receipt's. Otherwise the
  // index is reread later, and the call still succeeds because the publish did.
  if (committed->size() == batch.size()) {
    index.Committed(tombstones, committed->back());
  } else {
    index.Invalidate();
  }
  return OkStatus();
}

}  // namespace nerra::edit
