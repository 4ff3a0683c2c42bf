// The ten gauges computed from the record store at every scrape: stream heads, low-water marks and
// live bytes; cursor positions, lags and ages; retention pressure and the cursors that hold it
// back; and children's high-water marks. Nothing is kept between scrapes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/time_source.h"
#include "config/config.h"
#include "metrics/store_view.h"
#include "prom/registry.h"

namespace nerra::metrics {

class StoreCollector final : public prom::Collector {
 public:
  // `time`'s wall clock is the local one, read once per scrape; `time` must outlive the collector.
  StoreCollector(std::shared_ptr<const StoreView> store, config::Retention retention,
                 uint64_t scan_cap, const TimeSource& time);

  // The ten descriptors, in a fixed order.
  std::vector<const prom::Desc*> Describe() const override;
  // A failed read of the record a cursor waits for is a collection error; every other read
  // failure leaves the value at what was read.
  void Collect(prom::Emitter& out) const override;

 private:
  double Pressure(std::string_view stream, int64_t now_ns) const;
  double BlockedByCursor(std::string_view stream, int64_t now_ns) const;

  std::shared_ptr<const StoreView> st_;
  const config::Retention cfg_;
  const uint64_t scan_cap_;
  const TimeSource& time_;
};

}  // namespace nerra::metrics
