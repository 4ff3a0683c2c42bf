// The writes and reads of the record store that the identity registry needs: its entries with
// their `_EnrolledIdentity` records, and the command cursors it seats and removes. The node
// serves it over the store itself (node::RegistryStoreOf).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "store/types.h"

namespace nerra::registry {

// Implementations are thread-safe; each write is one synced batch.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Stores the entry JSON under `name` together with `record` (and its last value) in one batch;
  // answers the record's offset.
  virtual Result<uint64_t> RegistryPut(std::string_view name, std::string_view entry,
                                       std::string_view stream, const store::Record& record) = 0;
  // Logs `record` without a last-value change, deleting its last value and the entry.
  virtual Result<uint64_t> RegistryDelete(std::string_view name, std::string_view stream,
                                          const store::Record& record) = 0;
  virtual store::RegistryScanResult RegistryScan() const = 0;
  // The offset the stream assigns next; 0 for a name the store does not hold.
  virtual uint64_t NextOffset(std::string_view stream) const = 0;
  // Creates the cursor at `position`; false when it exists.
  virtual Result<bool> CursorSetIfAbsent(std::string_view name, std::string_view stream,
                                         uint64_t position) = 0;
  virtual Status CursorDelete(std::string_view name, std::string_view stream) = 0;
};

}  // namespace nerra::registry
