/*
 * Puts a store::Store behind the RecordStore interface: PortOf hands out a StorePort that passes
 * each call on with its arguments and answer unchanged, so offsets, errors and batching are the
 * store's own.
 */
#include "registry/store_port.h"

namespace nerra::registry {
namespace {

class StorePort final : public RecordStore {
 public:
  explicit StorePort(store::Store& st) : st_(st) {}

  Result<uint64_t> RegistryPut(std::string_view name, std::string_view entry,
                               std::string_view stream, const store::Record& record) override {
    return st_.RegistryPut(name, entry, stream, record);
  }
  Result<uint64_t> RegistryDelete(std::string_view name, std::string_view stream,
                                  const store::Record& record) override {
    return st_.RegistryDelete(name, stream, record);
  }
  store::RegistryScanResult RegistryScan() const override { return st_.RegistryScan(); }
  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  Result<bool> CursorSetIfAbsent(std::string_view name, std::string_view stream,
                                 uint64_t position) override {
    return st_.CursorSetIfAbsent(name, stream, position);
  }
  Status CursorDelete(std::string_view name, std::string_view stream) override {
    return st_.CursorDelete(name, stream);
  }

 private:
  // Borrowed, not owned: the store must outlive the port, and whoever holds what PortOf returned
  // has to keep to that order at shutdown.
  store::Store& st_;
};

}  // namespace

std::unique_ptr<RecordStore> PortOf(store::Store& st) { return std::make_unique<StorePort>(st); }

}  // namespace nerra::registry
