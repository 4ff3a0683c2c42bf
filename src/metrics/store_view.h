// The reads of the record store that the node's metrics need: stream counters, cursors, marks,
// record time stamps, the retention policy target and the registry entries. The node serves it
// over the store itself (node::MetricsViewOf).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/types.h"

namespace nerra::metrics {

// Implementations are thread-safe; every read may run concurrently with the store's writers.
class StoreView {
 public:
  virtual ~StoreView() = default;

  // Each 0 for a stream name the store does not hold.
  virtual uint64_t NextOffset(std::string_view stream) const = 0;
  virtual uint64_t LWM(std::string_view stream) const = 0;
  virtual uint64_t StreamBytes(std::string_view stream) const = 0;
  // Every cursor of every stream (a failed listing returns what it read).
  virtual std::vector<store::CursorInfo> Cursors() const = 0;
  // The cursors of `stream` that still hold retention back at `now_ms`.
  virtual std::vector<store::CursorInfo> ProtectedCursors(std::string_view stream, int64_t now_ms,
                                                          int64_t stale_after_ns) const = 0;
  // Every child high-water mark (a failed listing returns what it read).
  virtual std::vector<store::HWMInfo> HWMs() const = 0;
  // Visits the stored records of [from, to) in offset order until `visit` answers false.
  virtual Status ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                             const store::ScanVisitor& visit) const = 0;
  // How far an age and size policy would prune [from, to); a failed walk answers the target it
  // reached together with its failure.
  virtual store::PolicyTarget PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                                int64_t now_ms, int64_t max_age_ns,
                                                uint64_t max_bytes, uint64_t stream_bytes,
                                                uint64_t floor, uint64_t scan_cap) const = 0;
  // The stored registry entries (JSON by ULID); on a failed scan, what was read and the failure.
  virtual store::RegistryScanResult RegistryScan() const = 0;
};

}  // namespace nerra::metrics
