// SUBSCRIBE, SUBACK, UNSUBSCRIBE and UNSUBACK.
#include "mqtt/packets/encode_util.h"

namespace nerra::mqtt::packets {

using internal::Finish;

// Writes the filters to a buffer of their own first, because the properties stand before them in
// the packet but their encoder is told how many bytes the rest takes. An error return leaves `out`
// untouched, since Finish is the first step given it.
Status Packet::SubscribeEncode(ByteBuffer& out) {
  if (packet_id == 0) return ViolationMissingPacketIDCode.Err();
  fixed_header.type = Subscribe;
  mempool::ScopedBuffer scratch;
  mempool::ScopedBuffer section;
  ByteBuffer& b = *scratch;
  ByteBuffer& f = *section;
  EncodeUint16(b, packet_id);
  for (const Subscription& s : filters) {
    NERRA_RETURN_IF_ERROR(EncodeField(f, s.filter, "topic filter"));
    if (protocol_version == 5) {
      // Version 5 packs four settings into one byte: QoS 1 with no_local and a retain_handling of
      // 2 gives 0x01 | 0x04 | 0x20 = 0x25.
      f.AppendByte(static_cast<uint8_t>(s.qos | (s.no_local ? 0x04 : 0) |
                                        (s.retain_as_published ? 0x08 : 0) |
                                        (s.retain_handling << 4)));
    } else {
      f.AppendByte(s.qos);
    }
  }
  if (protocol_version == 5) {
    // The size passed is the filter section plus the two-byte packet id. One filter "a/b" takes 2
    // + 3 + 1 = 6 bytes, so 8 is passed.
    NERRA_RETURN_IF_ERROR(properties.Encode(Subscribe, mods, b, static_cast<int64_t>(f.Len()) + 2));
  }
  b.Append(f.Bytes());
  return Finish(fixed_header, out, b);
}

// Replaces `filters` with the ones read from `body`. An empty list is not an error here;
// SubscribeValidate refuses it. On a failure partway, the filters already read stay in the list.
Status Packet::SubscribeDecode(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_PLAIN(packet_id, DecodeUint16(body, &off), MalformedPacketIDCode);
  if (protocol_version == 5) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(Subscribe, body.substr(off)),
                    MalformedPropertiesCode);
    off += n;
  }
  filters.clear();
  // Each round must consume a whole filter and its options byte, so a body that ends between the
  // two fails instead of yielding a half-read entry.
  while (off < body.size()) {
    Subscription s;
    NERRA_MQTT_PLAIN(std::string_view filter, DecodeString(body, &off), MalformedTopicCode);
    s.filter.assign(filter);
    NERRA_MQTT_PLAIN(uint8_t options, DecodeByte(body, &off), MalformedQosCode);
    if (protocol_version == 5) {
      s.qos = options & 0x03;
      s.no_local = (options & 0x04) != 0;
      s.retain_as_published = (options & 0x08) != 0;
      s.retain_handling = (options >> 4) & 0x03;
    } else {
      // The whole byte is taken as the QoS, so a stray high bit fails the range check below: 0x81
      // is read as 129.
      s.qos = options;
    }
    // The identifier belongs to the packet, not to one filter, so each subscription gets the same
    // one.
    if (!properties.subscription_identifier.empty()) {
      s.identifier = properties.subscription_identifier.front();
    }
    // Two bits can still hold 3, so version 5 needs this check as well.
    if (s.qos > 2) return ViolationQosOutOfRangeCode.Err();
    if (s.retain_handling == 3) return ProtocolViolationCode.Err();
    filters.push_back(std::move(s));
  }
  return OkStatus();
}

// The packet id test depends on fixed_header.qos, which FixedHeader::Decode sets to 1 for this
// type. A packet built in code with QoS 0 passes with id 0.
Code Packet::SubscribeValidate() const {
  if (fixed_header.qos > 0 && packet_id == 0) return ViolationMissingPacketIDCode;
  if (filters.empty()) return ViolationNoFiltersCode;
  for (const Subscription& s : filters) {
    if (s.identifier > kMaxVariableByteInt) return ViolationOversizeSubscriptionIDCode;
  }
  return SuccessCode;
}

Status Packet::SubackEncode(ByteBuffer& out) {
  fixed_header.type = Suback;
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  EncodeUint16(b, packet_id);
  if (protocol_version == 5) {
    // Besides the properties come two bytes of packet id and one byte per reason code.
    NERRA_RETURN_IF_ERROR(
        properties.Encode(Suback, mods, b, 2 + static_cast<int64_t>(reason_codes.size())));
  }
  b.Append(reason_codes);
  return Finish(fixed_header, out, b);
}

Status Packet::SubackDecode(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_WRAP(packet_id, DecodeUint16(body, &off), MalformedPacketIDCode);
  if (protocol_version == 5) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(Suback, body.substr(off)), MalformedPropertiesCode);
    off += n;
  }
  // Whatever follows the properties is reason codes, one byte each; their number is not compared
  // with the filters of a request.
  reason_codes.assign(body.substr(off));
  return OkStatus();
}

Status Packet::UnsubscribeEncode(ByteBuffer& out) {
  if (packet_id == 0) return ViolationMissingPacketIDCode.Err();
  fixed_header.type = Unsubscribe;
  mempool::ScopedBuffer scratch;
  mempool::ScopedBuffer section;
  ByteBuffer& b = *scratch;
  ByteBuffer& f = *section;
  EncodeUint16(b, packet_id);
  // Unlike in SubscribeEncode no options byte follows, so "a/b" takes five bytes here.
  for (const Subscription& s : filters) {
    NERRA_RETURN_IF_ERROR(EncodeField(f, s.filter, "topic filter"));
  }
  if (protocol_version == 5) {
    NERRA_RETURN_IF_ERROR(
        properties.Encode(Unsubscribe, mods, b, static_cast<int64_t>(f.Len()) + 2));
  }
  b.Append(f.Bytes());
  return Finish(fixed_header, out, b);
}

Status Packet::UnsubscribeDecode(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_WRAP(packet_id, DecodeUint16(body, &off), MalformedPacketIDCode);
  if (protocol_version == 5) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(Unsubscribe, body.substr(off)),
                    MalformedPropertiesCode);
    off += n;
  }
  // Clearing first keeps filters of an earlier decode out of the result.
  filters.clear();
  while (off < body.size()) {
    NERRA_MQTT_WRAP(std::string_view filter, DecodeString(body, &off), MalformedTopicCode);
    Subscription s;
    s.filter.assign(filter);
    filters.push_back(std::move(s));
  }
  return OkStatus();
}

Code Packet::UnsubscribeValidate() const {
  if (fixed_header.qos > 0 && packet_id == 0) return ViolationMissingPacketIDCode;
  if (filters.empty()) return ViolationNoFiltersCode;
  return SuccessCode;
}

Status Packet::UnsubackEncode(ByteBuffer& out) {
  fixed_header.type = Unsuback;
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  EncodeUint16(b, packet_id);
  if (protocol_version == 5) {
    NERRA_RETURN_IF_ERROR(properties.Encode(Unsuback, mods, b, 2));
    b.Append(reason_codes);
  }
  return Finish(fixed_header, out, b);
}

Status Packet::UnsubackDecode(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_WRAP(packet_id, DecodeUint16(body, &off), MalformedPacketIDCode);
  // Before version 5 the packet ends with its id, and reason_codes keeps what it held.
  if (protocol_version != 5) return OkStatus();
  NERRA_MQTT_WRAP(size_t n, properties.Decode(Unsuback, body.substr(off)), MalformedPropertiesCode);
  off += n;
  reason_codes.assign(body.substr(off));
  return OkStatus();
}

}  // namespace nerra::mqtt::packets
