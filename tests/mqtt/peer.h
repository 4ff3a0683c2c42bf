// A minimal MQTT peer over a loopback socket for tests of the broker: it writes packets built
// with the codec and reads whole packets back, each read bounded by a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/packets/packets.h"

namespace nerra::mqtt::test {

class Peer {
 public:
  // Connects to 127.0.0.1:port; null when that fails.
  static std::unique_ptr<Peer> Dial(int port, uint8_t version) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Peer>(new Peer(fd, version));
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint8_t version() const { return version_; }

  // Encodes the packet in this peer's version and writes it.
  bool Send(packets::Packet pk) {
    pk.protocol_version = version_;
    packets::ByteBuffer out;
    if (!pk.Encode(out).ok()) return false;
    return SendRaw(out.Str());
  }
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next packet, or nothing when none arrives in time or the stream ends.
  std::optional<packets::Packet> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto scan = packets::ScanFixedHeader(buf_);
      if (!scan.ok()) return std::nullopt;
      if (scan->has_value()) {
        size_t total = (*scan)->size + static_cast<size_t>((*scan)->header.remaining);
        if (buf_.size() >= total) {
          auto pk = packets::DecodePacket(std::string_view(buf_).substr(0, total), version_);
          buf_.erase(0, total);
          if (!pk.ok()) return std::nullopt;
          return std::move(*pk);
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // The next packet of this type, skipping others; nothing when none comes in time.
  std::optional<packets::Packet> ReadType(
      uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto pk = Read(left);
      if (!pk || pk->fixed_header.type == type) return pk;
    }
  }

  // True when the broker closes the stream in time (packets still arriving are skipped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      buf_.clear();
      if (!Fill(deadline)) return eof_;
    }
  }

  // True when the broker has closed the stream by now (nothing waited for).
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  // Raw bytes read so far and not yet taken as packets.
  const std::string& pending() const { return buf_; }

 private:
  Peer(int fd, uint8_t version) : fd_(fd), version_(version) {}

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  uint8_t version_;
  std::string buf_;
  bool eof_ = false;
};

// Packets a test sends, in the peer's version.
inline packets::Packet ConnectPacket(const std::string& id, bool clean = true,
                                     uint16_t keepalive = 60) {
  packets::Packet pk;
  pk.fixed_header.type = packets::Connect;
  pk.connect->protocol_name = "MQTT";
  pk.connect->client_identifier = id;
  pk.connect->clean = clean;
  pk.connect->keepalive = keepalive;
  return pk;
}

inline packets::Packet SubscribePacket(uint16_t id, const std::string& filter, uint8_t qos) {
  packets::Packet pk;
  pk.fixed_header.type = packets::Subscribe;
  pk.fixed_header.qos = 1;
  pk.packet_id = id;
  packets::Subscription s;
  s.filter = filter;
  s.qos = qos;
  pk.filters.push_back(s);
  return pk;
}

inline packets::Packet PublishPacket(const std::string& topic, std::string payload, uint8_t qos,
                                     uint16_t id = 0, bool retain = false) {
  packets::Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.qos = qos;
  pk.fixed_header.retain = retain;
  pk.packet_id = id;
  pk.topic_name = topic;
  pk.payload = std::move(payload);
  return pk;
}

inline packets::Packet AckPacket(uint8_t type, uint16_t id) {
  packets::Packet pk;
  pk.fixed_header.type = type;
  pk.packet_id = id;
  return pk;
}

}  // namespace nerra::mqtt::test
