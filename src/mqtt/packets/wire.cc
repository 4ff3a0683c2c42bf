/*
 * Turns MQTT's basic wire values into bytes and back, and checks the text that travels in them.
 * The decoders build on each other: a string is a byte field with a UTF-8 check, and a byte field
 * starts with a two-byte integer. Those that take several steps work on a local offset and store
 * it at the end, which keeps the caller's offset unchanged on failure. ScanFixedHeader joins the
 * header and length decoders to tell an incomplete packet start from a malformed one. The topic
 * checks at the end are plain text rules and touch no buffer.
 */
#include "mqtt/packets/wire.h"

#include <fmt/format.h>

#include "mqtt/packets/packets.h"

namespace nerra::mqtt::packets {

// The size is checked before the first byte is written, so a refused field leaves `out` as it was.
Status EncodeField(mempool::ByteBuffer& out, std::string_view v, std::string_view what) {
  if (v.size() > kMaxFieldLength) {
    return nerra::Error::WithPayload(
        PacketTooLargeCode, fmt::format("{} of {} bytes exceeds 65535 bytes: {}", what, v.size(),
                                        PacketTooLargeCode.reason));
  }
  EncodeBytes(out, v);
  return OkStatus();
}

// Writes seven bits per byte, lowest group first, with the top bit set while more follow: 321 is
// 65 + 2 * 128 and becomes 0xC1 0x02.
void EncodeLength(mempool::ByteBuffer& out, int64_t v) {
  uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
  // The test comes last so that 0 still writes its one byte.
  do {
    uint8_t digit = u % 128;
    u /= 128;
    if (u > 0) digit |= 0x80;
    out.AppendByte(digit);
  } while (u > 0);
}

Result<uint8_t> DecodeByte(std::string_view b, size_t* offset) {
  if (*offset >= b.size()) return MalformedOffsetByteCode.Err();
  return static_cast<uint8_t>(b[(*offset)++]);
}

Result<bool> DecodeByteBool(std::string_view b, size_t* offset) {
  if (*offset >= b.size()) return MalformedOffsetBoolCode.Err();
  return (static_cast<uint8_t>(b[(*offset)++]) & 0x01) != 0;
}

Result<uint16_t> DecodeUint16(std::string_view b, size_t* offset) {
  // The first comparison keeps the unsigned subtraction from wrapping when the offset is already
  // past the end.
  if (*offset > b.size() || b.size() - *offset < 2) return MalformedOffsetUintCode.Err();
  auto p = reinterpret_cast<const uint8_t*>(b.data()) + *offset;
  *offset += 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

Result<uint32_t> DecodeUint32(std::string_view b, size_t* offset) {
  if (*offset > b.size() || b.size() - *offset < 4) return MalformedOffsetUintCode.Err();
  auto p = reinterpret_cast<const uint8_t*>(b.data()) + *offset;
  *offset += 4;
  // The casts come before the shifts: a byte promotes to int, and shifting 0x80 or more left by 24
  // would not fit in one.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

Result<std::string_view> DecodeBytes(std::string_view b, size_t* offset) {
  // DecodeUint16 moves this copy, so a field cut short after its length still leaves *offset in
  // place.
  size_t at = *offset;
  NERRA_ASSIGN_OR_RETURN(uint16_t n, DecodeUint16(b, &at));
  if (b.size() - at < n) return MalformedOffsetBytesCode.Err();
  *offset = at + n;
  return b.substr(at, n);
}

Result<std::string_view> DecodeString(std::string_view b, size_t* offset) {
  // Local for the same reason: DecodeBytes may succeed and the text still be refused.
  size_t at = *offset;
  NERRA_ASSIGN_OR_RETURN(std::string_view s, DecodeBytes(b, &at));
  if (!ValidUTF8(s)) return MalformedUTF8Code.Err();
  *offset = at;
  return s;
}

Result<uint32_t> DecodeVariableInt(std::string_view b, size_t* offset) {
  size_t at = *offset;
  int32_t value = 0;
  int count = 0;
  NERRA_RETURN_IF_ERROR(DecodeLength(
      [&]() -> Result<uint8_t> {
        if (at >= b.size()) return MalformedOffsetByteCode.Err();
        return static_cast<uint8_t>(b[at++]);
      },
      &value, &count));
  *offset = at;
  return static_cast<uint32_t>(value);
}

// Rebuilds each code point from its lead and continuation bytes, then checks its range. 0xE2 0x82
// 0xAC gives 0x02, 0x82 and finally 0x20AC, which is above the three-byte minimum of 0x800. An
// empty string is valid.
bool ValidUTF8(std::string_view s) {
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The minimum catches overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes
    // must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// ---- fixed header ----

void FixedHeader::Encode(mempool::ByteBuffer& out) const {
  // A Publish (type 3) with QoS 1 and retain gives 0x30 | 0x02 | 0x01 = 0x33. A qos above 3 would
  // spill into the dup bit.
  out.AppendByte(
      static_cast<uint8_t>((type << 4) | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 0x01 : 0)));
  EncodeLength(out, remaining);
}

// Expects a fresh header: fields that a case does not set keep their old values.
Status FixedHeader::Decode(uint8_t first_byte) {
  type = first_byte >> 4;
  uint8_t flags = first_byte & 0x0F;
  switch (type) {
    case Publish:
      if ((flags & 0x06) == 0x06) return ViolationQosOutOfRangeCode.Err();
      dup = (flags & 0x08) != 0;
      qos = (flags >> 1) & 0x03;
      retain = (flags & 0x01) != 0;
      break;
    case Pubrel:
    case Subscribe:
    case Unsubscribe:
      // These types carry the fixed flag bits 0010, which is QoS 1 in the place where Publish
      // keeps its own.
      if (flags != 0x02) return MalformedFlagsCode.Err();
      qos = 1;
      break;
    default:
      if (flags != 0) return MalformedFlagsCode.Err();
      break;
  }
  if (qos == 0 && dup) return ViolationDupNoQosCode.Err();
  return OkStatus();
}

Status DecodeLength(mempool::ByteBuffer& in, int32_t* value, int* count) {
  return DecodeLength([&in]() { return in.ReadByte(); }, value, count);
}

// Has three outcomes: an empty optional when more bytes are needed, an error for a bad header, or
// the header with its size. The bytes 0x30 0x05 give a size of 2 and a remaining length of 5.
Result<std::optional<HeaderScan>> ScanFixedHeader(std::string_view data) {
  if (data.empty()) return std::optional<HeaderScan>();
  HeaderScan scan;
  NERRA_RETURN_IF_ERROR(scan.header.Decode(static_cast<uint8_t>(data[0])));
  size_t at = 1;
  // Running out of data and a malformed length both come back from DecodeLength as errors; this
  // flag tells them apart.
  bool short_read = false;
  int count = 0;
  Status st = DecodeLength(
      [&]() -> Result<uint8_t> {
        if (at >= data.size()) {
          short_read = true;
          return MalformedOffsetByteCode.Err();
        }
        return static_cast<uint8_t>(data[at++]);
      },
      &scan.header.remaining, &count);
  // Must come before the error check, or a length still arriving, such as 0x30 0x80, would count
  // as malformed.
  if (short_read) return std::optional<HeaderScan>();
  NERRA_RETURN_IF_ERROR(st);
  scan.size = at;
  return std::optional<HeaderScan>(scan);
}

// ---- topic names and filters ----

bool ValidTopicName(std::string_view topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos;
}

namespace {

// Walks the levels between slashes. Empty levels are allowed, so "a/" and "/" pass.
bool ValidPlainFilter(std::string_view filter) {
  if (filter.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = filter.find('/', start);
    std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A wildcard must fill its level: "a/+" passes and "a+/b" does not.
    if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
    // "#" must be the last level, so "a/#/b" is refused.
    if (level == "#" && end != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// In "$share/g/a/+" the group is "g" and the filter checked is "a/+". "$share/g" has no filter
// part and "$share//a" no group, so both fail.
bool ValidFilter(std::string_view filter) {
  constexpr std::string_view kShare = "$share/";
  if (filter.substr(0, kShare.size()) == kShare) {
    std::string_view rest = filter.substr(kShare.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    std::string_view group = rest.substr(0, slash);
    if (group.find_first_of("+#") != std::string_view::npos) return false;
    return ValidPlainFilter(rest.substr(slash + 1));
  }
  return ValidPlainFilter(filter);
}

std::string_view PacketName(uint8_t type) {
  // Indexed by packet type, so the order must follow the type numbers.
  static constexpr std::string_view kNames[] = {"Reserved",  "Connect",  "Connack",     "Publish",
                                                "Puback",    "Pubrec",   "Pubrel",      "Pubcomp",
                                                "Subscribe", "Suback",   "Unsubscribe", "Unsuback",
                                                "Pingreq",   "Pingresp", "Disconnect",  "Auth"};
  if (type < 16) return kNames[type];
  return "Unknown";
}

}  // namespace nerra::mqtt::packets
