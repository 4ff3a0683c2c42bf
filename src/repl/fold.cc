/*
 * Keeps one map entry per refusal key, holding when an event was last written and what has been
 * folded since. Admit either hands a denial back for writing or folds it, and Flush later releases
 * what no further Admit picked up.
 */
#include "repl/fold.h"

namespace nerra::repl {

namespace {
// The shared entry of callers beyond the followed ones.
constexpr std::string_view kOverflowKey = "";
}  // namespace

DenialFolder::DenialFolder(std::chrono::nanoseconds window, size_t max_keys)
    : window_(window), max_keys_(max_keys < 1 ? 1 : max_keys) {}

void DenialFolder::PruneLocked(SteadyTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry with a pending count stays, however old, or its refusals would be lost.
    if (it->second.folded == 0 && now - it->second.last_written >= window_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Denial> DenialFolder::Admit(std::string_view key, Denial denial, SteadyTime now) {
  MutexLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) PruneLocked(now);
    if (entries_.size() >= max_keys_) {
      // The shared entry is added on top of the limit, so the map can reach max_keys_ + 1.
      key = kOverflowKey;
      it = entries_.find(key);
    }
  }
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{now, 0, {}});
    denial.folded = 0;
    return denial;
  }
  Entry& e = it->second;
  // With a one-minute window, refusals at 0, 10, 20 and 70 seconds write events at 0 and 70, the
  // second with folded 2.
  if (now - e.last_written >= window_) {
    denial.folded = e.folded;
    e.last_written = now;
    e.folded = 0;
    e.last = {};
    return denial;
  }
  ++e.folded;
  e.last = std::move(denial);
  return std::nullopt;
}

std::vector<Denial> DenialFolder::Flush(SteadyTime now) {
  MutexLock l(mu_);
  std::vector<Denial> out;
  for (auto& [key, e] : entries_) {
    if (e.folded > 0 && now - e.last_written >= window_) {
      // The event stands for the last refusal folded; the count for the others.
      Denial d = std::move(e.last);
      d.folded = e.folded - 1;
      out.push_back(std::move(d));
      e.last_written = now;
      e.folded = 0;
      e.last = {};
    }
  }
  PruneLocked(now);
  return out;
}

}  // namespace nerra::repl
