/*
 * Keeps the state of each key's latest window in a mutex-guarded map and decides whether a record
 * passes or is only counted. Log checks the level first, then asks Admit, which has released the
 * mutex by the time the logger is called.
 */
#include "log/suppress.h"

#include <utility>

namespace nerra::log {

SuppressionWindow::SuppressionWindow(std::chrono::nanoseconds window, const TimeSource& time)
    : window_nanos_(window.count()), time_(time) {}

// The end is exclusive: with a 60-second window, a record exactly 60 seconds after the start opens
// a new one.
bool SuppressionWindow::Open(int64_t start, int64_t t) const {
  return t >= start && t - start < window_nanos_;
}

bool SuppressionWindow::Admit(const std::string& key, int64_t time_unix_nanos,
                              int64_t& suppressed) {
  MutexLock l(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end() && Open(it->second.window_start, time_unix_nanos)) {
    ++it->second.suppressed;
    return false;
  }
  suppressed = it == seen_.end() ? 0 : it->second.suppressed;
  // The dropped count is copied out above because this prune can erase the key's own closed entry,
  // which leaves `it` dangling.
  if (seen_.size() >= kPruneAt) {
    std::erase_if(seen_,
                  [&](const auto& kv) { return !Open(kv.second.window_start, time_unix_nanos); });
  }
  seen_[key] = State{.window_start = time_unix_nanos, .suppressed = 0};
  return true;
}

bool SuppressionWindow::Admit(const std::string& key, int64_t& suppressed) {
  return Admit(key, UnixNanos(time_.SystemNow()), suppressed);
}

bool SuppressionWindow::Log(const Logger& lg, Level level, std::string_view message,
                            std::vector<Attr> attrs, const std::string& key,
                            std::source_location loc) {
  if (!lg.Enabled(level)) return false;
  int64_t suppressed = 0;
  if (!Admit(key, suppressed)) return false;
  if (suppressed > 0) attrs.emplace_back("repeats_suppressed", suppressed);
  lg.Log(level, message, std::move(attrs), loc);
  return true;
}

size_t SuppressionWindow::Keys() const {
  MutexLock l(mu_);
  return seen_.size();
}

}  // namespace nerra::log
