// Edit receipts: the retained `_EditOperation` record each successful edit leaves, which makes a
// repeated operation id recognisable after a restart, and the node's bounded set of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "edit/envelope.h"
#include "uns/ports.h"

namespace nerra::edit {

// At most this many receipts stay per node.
inline constexpr size_t kMaxReceipts = 1024;

// One remembered outcome.
struct Replay {
  Digest digest{};
  int code = 0;
  std::string message;
  std::string result;
  std::vector<uns::StateWrite> writes;
};

// The receipt topic of an operation id on this node.
std::string ReceiptTopic(std::string_view node_id, std::string_view operation_id);

// The receipt payload: id, digest, message, result, topics and (when any) writes.
std::string EncodeReceipt(std::string_view operation_id, const Digest& digest,
                          std::string_view message, std::string_view result,
                          const std::vector<std::string>& topics,
                          const std::vector<uns::StateWrite>& writes);

// The outcome a stored receipt stands for. `record` is the receipt's retained value. Errors are
// a damaged receipt.
Result<Replay> ReplayFromReceipt(std::string_view operation_id, const uns::KVRecord& record);

// This node's receipts by offset. Receipts are written only by the edit executor, one edit at
// a time, so the set is read from the store once and then kept as edits commit. Not
// thread-safe: the executor's mutex guards it.
class ReceiptIndex {
 public:
  // Reads the receipts from the store unless they are known.
  Status Load(uns::EntityStore& store);
  // Forgets what is known, so the next Load reads the store again.
  void Invalidate() { loaded_ = false; }
  // Tombstones of the oldest receipts, so that one more leaves exactly kMaxReceipts.
  std::vector<uns::StateRecord> Retirements() const;
  // Takes a committed batch into account: `retired` receipts went, one came at `receipt`.
  void Committed(size_t retired, const uns::StateWrite& receipt);
  size_t size() const { return by_offset_.size(); }

 private:
  bool loaded_ = false;
  std::set<std::pair<uint64_t, std::string>> by_offset_;
};

// The batch of a successful edit: the receipt tombstones, the records, then the receipt.
struct ReceiptBatch {
  std::vector<uns::StateRecord> records;
  size_t tombstones = 0;
};
Result<ReceiptBatch> WithDurableReceipt(const ReceiptIndex& index, std::string_view node_id,
                                        std::string_view operation_id, std::string_view message,
                                        std::string_view result, const Digest& digest,
                                        const std::vector<uns::StateRecord>& records);

// Commits a receipt of its own for a change committed before (an annotation event, a node
// attachment).
Status PersistStandaloneReceipt(uns::EntityStore& store, ReceiptIndex& index,
                                std::string_view operation_id, std::string_view message,
                                std::string_view result, const Digest& digest,
                                const std::vector<uns::StateWrite>& writes);

}  // namespace nerra::edit
