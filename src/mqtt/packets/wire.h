// Wire primitives of the MQTT codec: big-endian integers, flags, length-prefixed byte fields and
// UTF-8 strings. Internal to the codec (and its tests).
//
// Decoders read from `b` at `*offset` and move `*offset` behind the value; on failure the value
// is left empty and the offset unchanged. Failures are errors carrying the Code named below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/mempool/mempool.h"
#include "mqtt/packets/codes.h"

namespace nerra::mqtt::packets {

inline void EncodeUint16(mempool::ByteBuffer& out, uint16_t v) {
  out.AppendByte(static_cast<uint8_t>(v >> 8));
  out.AppendByte(static_cast<uint8_t>(v));
}
inline void EncodeUint32(mempool::ByteBuffer& out, uint32_t v) {
  out.AppendByte(static_cast<uint8_t>(v >> 24));
  out.AppendByte(static_cast<uint8_t>(v >> 16));
  out.AppendByte(static_cast<uint8_t>(v >> 8));
  out.AppendByte(static_cast<uint8_t>(v));
}
inline void EncodeBool(mempool::ByteBuffer& out, bool v) { out.AppendByte(v ? 1 : 0); }
// The length as a two-byte integer, then the bytes. The caller keeps `v` within 65,535 bytes
// (EncodeField checks).
inline void EncodeBytes(mempool::ByteBuffer& out, std::string_view v) {
  EncodeUint16(out, static_cast<uint16_t>(v.size()));
  out.Append(v);
}
inline void EncodeString(mempool::ByteBuffer& out, std::string_view v) { EncodeBytes(out, v); }
// EncodeBytes for a field that may be too long: fails with PacketTooLargeCode (naming `what`)
// instead of writing a field over 65,535 bytes.
Status EncodeField(mempool::ByteBuffer& out, std::string_view v, std::string_view what);
// A variable byte integer. The caller keeps `v` within 0 to 268,435,455.
void EncodeLength(mempool::ByteBuffer& out, int64_t v);

// MalformedOffsetByteCode.
Result<uint8_t> DecodeByte(std::string_view b, size_t* offset);
// Bit 0 of the byte; MalformedOffsetBoolCode.
Result<bool> DecodeByteBool(std::string_view b, size_t* offset);
// MalformedOffsetUintCode.
Result<uint16_t> DecodeUint16(std::string_view b, size_t* offset);
Result<uint32_t> DecodeUint32(std::string_view b, size_t* offset);
// A view of the field's bytes inside `b`: MalformedOffsetUintCode for a missing length,
// MalformedOffsetBytesCode when the field runs past `b`.
Result<std::string_view> DecodeBytes(std::string_view b, size_t* offset);
// As DecodeBytes, then MalformedUTF8Code unless ValidUTF8.
Result<std::string_view> DecodeString(std::string_view b, size_t* offset);
// A variable byte integer read from `b` (at most four bytes): MalformedVariableByteIntegerCode,
// or MalformedOffsetByteCode when `b` ends inside it.
Result<uint32_t> DecodeVariableInt(std::string_view b, size_t* offset);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF) without a 0x00.
bool ValidUTF8(std::string_view s);

}  // namespace nerra::mqtt::packets
