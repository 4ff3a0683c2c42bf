// SuppressionWindow: the one way to log something a client, a peer or a fault can make happen
// over and over. The first record of a key passes; repeats within the window (60 seconds by
// default) are dropped; the first repeat after it passes with the integer attribute
// "repeats_suppressed" (how many were dropped) and opens the next window. Counters, not logs,
// keep the exact numbers.
//
//   log::SuppressionWindow window;  // one per component, shared by its threads
//   window.Log(lg, log::Level::kWarn, "downlink fetch failed (will retry)", {{"error", err}},
//              "downlink");
//
// A key names one kind of event for one party (a message and the identity, say); the table of
// keys is pruned of closed windows, so it stays bounded by the kinds seen in one window. A time
// before a window's start (the wall clock stepped back) ends that window, so a clock step cannot
// silence a key for longer than the window. Thread-safe; no lock is held while logging.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"

namespace nerra::log {

class SuppressionWindow {
 public:
  static constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::seconds(60);
  // Closed windows are pruned when a record passes while this many keys are held.
  static constexpr size_t kPruneAt = 1024;

  // `time` gives the time of the records decided without one (Admit without a time, Log); it
  // must outlive the window.
  SuppressionWindow(std::chrono::nanoseconds window, const TimeSource& time);
  SuppressionWindow(const SuppressionWindow&) = delete;
  SuppressionWindow& operator=(const SuppressionWindow&) = delete;

  // Decides one record of `key` at `time_unix_nanos`: false when it is dropped; true when it
  // passes, with `suppressed` set to the number of its key's records dropped in the window it
  // closes (0 for none).
  bool Admit(const std::string& key, int64_t time_unix_nanos, int64_t& suppressed) EXCLUDES(mu_);
  // The same at the time source's wall-clock time.
  bool Admit(const std::string& key, int64_t& suppressed) EXCLUDES(mu_);

  // Logs `message` through `lg` when `key` is admitted, adding "repeats_suppressed" when the
  // record closes a window that dropped some. Returns whether it was logged. Debug records that
  // the logger would not write are not counted. The record names the caller's place in the
  // source.
  bool Log(const Logger& lg, Level level, std::string_view message, std::vector<Attr> attrs,
           const std::string& key, std::source_location loc = std::source_location::current())
      EXCLUDES(mu_);

  size_t Keys() const EXCLUDES(mu_);

 private:
  struct State {
    int64_t window_start = 0;  // Unix nanoseconds of the record that opened the window
    int64_t suppressed = 0;    // records dropped in this window
  };
  bool Open(int64_t start, int64_t t) const;

  const int64_t window_nanos_;
  const TimeSource& time_;
  mutable Mutex mu_;
  std::map<std::string, State, std::less<>> seen_ GUARDED_BY(mu_);
};

}  // namespace nerra::log
