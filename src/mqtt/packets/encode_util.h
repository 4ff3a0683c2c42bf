// Helpers shared by the packet encoders and decoders. Internal to the codec.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "mqtt/packets/packets.h"
#include "mqtt/packets/wire.h"

namespace nerra::mqtt::packets::internal {

// Sets the remaining length to body + tail and the fixed flag bits of the type, then appends the
// fixed header, the body and the tail; fails with PacketTooLargeCode (writing nothing) above the
// MQTT maximum.
inline Status Finish(FixedHeader& fh, ByteBuffer& out, const ByteBuffer& body,
                     std::string_view tail = {}) {
  int64_t remaining = static_cast<int64_t>(body.Len()) + static_cast<int64_t>(tail.size());
  if (remaining > kMaxRemaining) {
    return nerra::Error::WithPayload(PacketTooLargeCode,
                                     fmt::format("remaining length {} exceeds {}: {}", remaining,
                                                 kMaxRemaining, PacketTooLargeCode.reason));
  }
  fh.remaining = static_cast<int32_t>(remaining);
  // Only a PUBLISH carries flags of its own; the others have fixed flag bits.
  if (fh.type == Pubrel || fh.type == Subscribe || fh.type == Unsubscribe) {
    fh.qos = 1, fh.dup = false, fh.retain = false;
  } else if (fh.type != Publish) {
    fh.qos = 0, fh.dup = false, fh.retain = false;
  }
  fh.Encode(out);
  out.Append(body.Bytes());
  out.Append(tail);
  return OkStatus();
}

// Runs a decoding step; on failure returns `own` wrapped around the step's error.
#define NERRA_MQTT_WRAP(lhs, expr, own)                             \
  auto NERRA_CONCAT_(mqtt_r_, __LINE__) = (expr);                   \
  if (!NERRA_CONCAT_(mqtt_r_, __LINE__).ok())                       \
    return WrapCode(NERRA_CONCAT_(mqtt_r_, __LINE__).error(), own); \
  lhs = std::move(NERRA_CONCAT_(mqtt_r_, __LINE__)).value()

// Runs a decoding step; on failure returns exactly `own` (the step's error is dropped).
#define NERRA_MQTT_PLAIN(lhs, expr, own)                          \
  auto NERRA_CONCAT_(mqtt_r_, __LINE__) = (expr);                 \
  if (!NERRA_CONCAT_(mqtt_r_, __LINE__).ok()) return (own).Err(); \
  lhs = std::move(NERRA_CONCAT_(mqtt_r_, __LINE__)).value()

}  // namespace nerra::mqtt::packets::internal
