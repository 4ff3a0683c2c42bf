/*
 * Serves the metrics' reads straight from a store::Store. ViewOf wraps the store in a
 * RecordStoreView and returns it as a shared StoreView, so callers depend on the interface alone.
 * The view keeps no cache and takes no lock: each answer is what the store returns at that call,
 * and two calls in a row may see different states.
 */
#include "metrics/store_view.h"

namespace nerra::metrics {

namespace {

class RecordStoreView final : public StoreView {
 public:
  explicit RecordStoreView(const store::Store& st) : st_(st) {}

  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  uint64_t LWM(std::string_view stream) const override { return st_.LWM(stream); }
  uint64_t StreamBytes(std::string_view stream) const override { return st_.StreamBytes(stream); }
  std::vector<store::CursorInfo> Cursors() const override { return st_.Cursors(); }
  std::vector<store::CursorInfo> ProtectedCursors(std::string_view stream, int64_t now_ms,
                                                  int64_t stale_after_ns) const override {
    // Only the list of cursors is passed on; the rest of the store's result is dropped.
    return st_.ProtectedCursors(stream, now_ms, stale_after_ns).protected_cursors;
  }
  std::vector<store::HWMInfo> HWMs() const override { return st_.HWMs(); }
  Status ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                     const store::ScanVisitor& visit) const override {
    return st_.ScanRecords(stream, from, to, visit);
  }
  store::PolicyTarget PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                        int64_t now_ms, int64_t max_age_ns, uint64_t max_bytes,
                                        uint64_t stream_bytes, uint64_t floor,
                                        uint64_t scan_cap) const override {
    return st_.PolicyPruneTarget(stream, from, to, now_ms, max_age_ns, max_bytes, stream_bytes,
                                 floor, scan_cap);
  }
  store::RegistryScanResult RegistryScan() const override { return st_.RegistryScan(); }

 private:
  const store::Store& st_;
};

}  // namespace

// The view holds a plain reference: sharing its pointer does not keep `st` alive, so the store
// must outlive every copy.
std::shared_ptr<const StoreView> ViewOf(const store::Store& st) {
  return std::make_shared<RecordStoreView>(st);
}

}  // namespace nerra::metrics
