// ZolvoLogHandler: the handler the broker writes its own log through. It passes the broker's
// records to the node's handler but drops repeats of one record within 60 seconds, so a client
// that fails over and over does not flood the node's log.
//
//   log::Logger broker_log(NewZolvoLogHandler(log::Default().handler()));
//
// A record's suppression key is its level name, its message and the values of its own "client",
// "listener", "identity", "ulid", "sub", "reason", "remote" and "name" attributes (those added
// through WithAttrs are not part of it); debug records are not suppressed. A key's window
// is fixed from its first record: that record passes, every repeat within the next 60 seconds is
// dropped, and the first repeat after that passes with the integer attribute
// `repeats_suppressed` (how many were dropped) and opens the next window. An empty message is
// written as "mqtt transport error". Every handler derived through WithAttrs and WithGroup shares
// the one suppression table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"
#include "log/suppress.h"

namespace nerra::mqttsrv {

// The suppression table shared by a bridge and every handler derived from it: the node's one
// suppression window, 60 seconds a key. Thread-safe.
class ZolvoLogShared {
 public:
  static constexpr int64_t kWindowNanos = 60'000'000'000;
  static constexpr size_t kPruneAt = log::SuppressionWindow::kPruneAt;

  // `time` must outlive the table.
  explicit ZolvoLogShared(const TimeSource& time)
      : window_(std::chrono::nanoseconds(kWindowNanos), time) {}

  // Decides one record with `key` at `time_unix_nanos`: false when it is dropped; true when it
  // passes, with the number of its key's records dropped in the window it closes (0 for none).
  bool Admit(const std::string& key, int64_t time_unix_nanos, int64_t& suppressed) {
    return window_.Admit(key, time_unix_nanos, suppressed);
  }
  size_t Keys() const { return window_.Keys(); }

 private:
  log::SuppressionWindow window_;
};

class ZolvoLogHandler final : public log::Handler {
 public:
  // `time` gives the time of records that carry none; it must outlive the handler.
  ZolvoLogHandler(std::shared_ptr<log::Handler> inner, std::shared_ptr<ZolvoLogShared> state,
                  const TimeSource& time);

  bool Enabled(log::Level level) const override;
  void Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) override;

  const std::shared_ptr<ZolvoLogShared>& state() const { return state_; }

 private:
  const std::shared_ptr<log::Handler> inner_;
  const std::shared_ptr<ZolvoLogShared> state_;
  const TimeSource& time_;
};

// A bridge over `inner` with a new, empty suppression table.
std::shared_ptr<ZolvoLogHandler> NewZolvoLogHandler(std::shared_ptr<log::Handler> inner,
                                                    const TimeSource& time);

}  // namespace nerra::mqttsrv
