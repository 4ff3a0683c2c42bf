// The broker's statistics record: counters updated atomically by every connection and published
// as "$SYS" topics, served by the statistics page and saved by storage hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace nerra::mqtt::system {

inline constexpr const char* kVersion = "2.7.9";

// One per broker, shared by reference with every session. Every counter is changed only by
// atomic operations; Version is set at construction and never changes.
struct Info {
  std::string Version = kVersion;
  std::atomic<int64_t> Started{0};
  std::atomic<int64_t> Time{0};
  std::atomic<int64_t> Uptime{0};
  std::atomic<int64_t> BytesReceived{0};
  std::atomic<int64_t> BytesSent{0};
  std::atomic<int64_t> ClientsConnected{0};
  std::atomic<int64_t> ClientsDisconnected{0};
  std::atomic<int64_t> ClientsMaximum{0};
  std::atomic<int64_t> ClientsTotal{0};
  std::atomic<int64_t> MessagesReceived{0};
  std::atomic<int64_t> MessagesSent{0};
  std::atomic<int64_t> MessagesDropped{0};
  std::atomic<int64_t> Retained{0};
  std::atomic<int64_t> Inflight{0};
  std::atomic<int64_t> InflightDropped{0};
  std::atomic<int64_t> Subscriptions{0};
  std::atomic<int64_t> PacketsReceived{0};
  std::atomic<int64_t> PacketsSent{0};
  std::atomic<int64_t> MemoryAlloc{0};
  std::atomic<int64_t> Threads{0};

  Info() = default;
  // A copy reads each counter atomically, one after the other.
  Info(const Info& other) { CopyFrom(other); }
  Info& operator=(const Info& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }

  // A snapshot: consistent counter by counter, not across counters.
  Info Clone() const { return Info(*this); }

  // Appends the JSON members (version ... threads) to an object being written by `w`.
  // `indent` writes the tab-indented form of the statistics page.
  std::string ToJSON(bool indent = false) const;
  // Reads the members present in a JSON object (absent members stay as they are).
  Status FromJSON(std::string_view text);

 private:
  void CopyFrom(const Info& other);
};

}  // namespace nerra::mqtt::system
