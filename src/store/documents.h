// The documents the store keeps beside its record log: the registry entries (each written with
// the record that announces it), the ancestry, the key set (JWKS) and the standalone state.
//
// Built over a store's database: it shares the store's write queue and its writability rules (a
// document write is synced before it answers, and refused while the store is not writable).
//
// Thread safety: as the store's; every operation may be called from any thread. Operations block
// on disk I/O: call them from a blocking pool, never from an I/O thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"
#include "store/types.h"

namespace nerra::store {

class Documents {
 public:
  // `store` outlives the documents.
  explicit Documents(Store& store);
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  // Stores the entry under `name` together with `record` (and its last value) in one batch.
  Result<uint64_t> RegistryPut(std::string_view name, std::string_view entry,
                               std::string_view stream, const Record& record);
  // Logs `record` without touching a last value, deletes the record's last value and the entry.
  Result<uint64_t> RegistryDelete(std::string_view name, std::string_view stream,
                                  const Record& record);
  RegistryScanResult RegistryScan() const;

  Status AncestryPut(std::string_view doc);
  std::optional<std::string> AncestryGet() const;
  Status JWKSPut(std::string_view doc);
  // Nothing when missing or empty; a failed read is an error.
  Result<std::optional<std::string>> JWKSGet() const;
  Result<std::optional<StandaloneState>> StandaloneGet() const;
  Status StandalonePut(const StandaloneState& state);
  // Marks the prepared standalone retirement ready (once), stamped with the store's clock.
  Result<StandaloneState> CompleteStandalone();

 private:
  Store::Impl& impl_;
};

}  // namespace nerra::store
