// The rate limit of the warning about metric samples on paths where no signal is defined: one
// warning per path every five minutes, over a table of at most 4096 remembered paths. Paths
// beyond the table share one more slot, so a flood of new paths still warns once per interval.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace nerra::engine {

class UnboundMetricLog {
 public:
  static constexpr int64_t kIntervalMs = 300'000;
  static constexpr size_t kMaxPaths = 4096;

  // Whether to warn about `path` at `now_ms`. Once the table is full, the paths it does not
  // hold are warned about together, at most once per interval. Thread-safe.
  bool ShouldLog(std::string_view path, int64_t now_ms) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, int64_t, std::less<>> seen_ GUARDED_BY(mu_);
  std::optional<int64_t> overflow_ GUARDED_BY(mu_);  // the last warning about an unheld path
};

}  // namespace nerra::engine
