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
  // Deliveries dropped for one subscriber because the message, as encoded for it, exceeds the
  // maximum packet size it announced (QoS 1 and 2 ones leave its in-flight store). No "$SYS"
  // topic; JSON key "messages_too_large".
  std::atomic<int64_t> MessagesTooLarge{0};
  // Deliveries the access check refused (OnACLCheck with write false). No "$SYS" topic; JSON key
  // "deliveries_refused".
  std::atomic<int64_t> DeliveriesRefused{0};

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

// Traffic counted by one reader or writer and added to Info in one go, once per socket read or
// write rather than per packet: Info's counters sit on cache lines that every thread writes.
struct Traffic {
  int64_t bytes = 0;
  int64_t packets = 0;
  int64_t messages = 0;

  void Count(size_t size, bool message) {
    bytes += static_cast<int64_t>(size);
    ++packets;
    if (message) ++messages;
  }
  // Add the counts to Info's received or sent counters and start again from zero.
  void AddReceived(Info& info) {
    AddTo(info.BytesReceived, info.PacketsReceived, info.MessagesReceived);
  }
  void AddSent(Info& info) { AddTo(info.BytesSent, info.PacketsSent, info.MessagesSent); }

 private:
  void AddTo(std::atomic<int64_t>& b, std::atomic<int64_t>& p, std::atomic<int64_t>& m) {
    if (packets == 0) return;
    b.fetch_add(bytes, std::memory_order_relaxed);
    p.fetch_add(packets, std::memory_order_relaxed);
    if (messages != 0) m.fetch_add(messages, std::memory_order_relaxed);
    *this = Traffic{};
  }
};

}  // namespace nerra::mqtt::system
