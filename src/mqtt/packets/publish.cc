// PUBLISH and its acknowledgements PUBACK, PUBREC, PUBREL and PUBCOMP.
#include <algorithm>
#include <array>

#include "mqtt/packets/encode_util.h"

namespace nerra::mqtt::packets {

using internal::Finish;

// Checks the QoS rules, then assembles the variable header in a scratch buffer in wire order:
// topic, packet identifier, properties. Errors up to that point leave `out` unchanged.
Status Packet::PublishEncode(ByteBuffer& out) {
  fixed_header.type = Publish;
  if (fixed_header.qos > 2) return ViolationQosOutOfRangeCode.Err();
  if (fixed_header.qos > 0 && packet_id == 0) return ViolationMissingPacketIDCode.Err();
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  NERRA_RETURN_IF_ERROR(EncodeField(b, topic_name, "topic name"));
  // A QoS 0 packet carries no identifier on the wire, so a non-zero packet_id is simply not
  // written.
  if (fixed_header.qos > 0) EncodeUint16(b, packet_id);
  if (protocol_version == 5) {
    // The size passed on counts what is already in the buffer plus the payload. Topic "a/b" at QoS
    // 1 makes 5 + 2 = 7 bytes, and with a 10-byte payload `n` is 17.
    NERRA_RETURN_IF_ERROR(properties.Encode(
        Publish, mods, b, static_cast<int64_t>(b.Len()) + static_cast<int64_t>(payload.size())));
  }
  // The payload is handed over separately and not appended to the scratch buffer first.
  return Finish(fixed_header, out, b, payload);
}

// The fixed header and protocol_version must be set beforehand, since they decide whether an
// identifier and a property block are expected.
Status Packet::PublishDecode(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_WRAP(std::string_view topic, DecodeString(body, &off), MalformedTopicCode);
  topic_name.assign(topic);
  if (fixed_header.qos > 0) {
    NERRA_MQTT_WRAP(packet_id, DecodeUint16(body, &off), MalformedPacketIDCode);
  }
  if (protocol_version == 5) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(Publish, body.substr(off)),
                    MalformedPropertiesCode);
    off += n;
  }
  // The payload has no length field of its own: it is whatever follows the last parsed field,
  // possibly nothing.
  payload.assign(body.substr(off));
  return OkStatus();
}

// Returns the first rule broken, so the order decides which code is reported.
Code Packet::PublishValidate(uint16_t topic_alias_maximum) const {
  if (fixed_header.qos > 0 && packet_id == 0) return ViolationMissingPacketIDCode;
  if (fixed_header.qos == 0 && packet_id != 0) return ViolationSurplusPacketIDCode;
  if (topic_name.find_first_of("+#") != std::string::npos) return ViolationTopicWildcardsCode;
  // A maximum of 0 refuses every non-zero alias.
  if (properties.topic_alias > topic_alias_maximum) return TopicAliasInvalidCode;
  if (topic_name.empty() && properties.topic_alias == 0) return ViolationNoTopicOrAliasCode;
  // The flag exposes an alias explicitly sent as 0. This is reached only with a topic present, as
  // the check above catches the empty one.
  if (properties.topic_alias_flag && properties.topic_alias == 0) return TopicAliasInvalidCode;
  if (!properties.subscription_identifier.empty()) return ViolationContainedSubscriptionIDCode;
  return SuccessCode;
}

Status Packet::EncodePubAckRelRecComp(ByteBuffer& out) {
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  EncodeUint16(b, packet_id);
  if (protocol_version == 5) {
    // Encoded ahead of the reason code, which comes earlier on the wire, because whether that byte
    // is needed depends on whether any property survives the mods.
    mempool::ScopedBuffer props;
    NERRA_RETURN_IF_ERROR(properties.Encode(fixed_header.type, mods, *props, 2));
    bool has_properties = props->Len() > 1;
    // The two-byte short form stands for success only.
    if (reason_code != SuccessCode.code || has_properties) b.AppendByte(reason_code);
    // Success without properties gives 2 bytes, another code without properties gives 3, and
    // properties always follow a reason code, even success.
    if (has_properties) b.Append(props->Bytes());
  }
  return Finish(fixed_header, out, b);
}

Status Packet::DecodePubAckRelRecComp(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_WRAP(packet_id, DecodeUint16(body, &off), MalformedPacketIDCode);
  // A remaining length of 2 means the reason code was omitted; reason_code then keeps the value it
  // had.
  if (protocol_version != 5 || fixed_header.remaining < 3) return OkStatus();
  NERRA_MQTT_WRAP(reason_code, DecodeByte(body, &off), MalformedReasonCodeCode);
  // At exactly 3 bytes the packet ends after the reason code, without even a property length.
  if (fixed_header.remaining >= 4) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(fixed_header.type, body.substr(off)),
                    MalformedPropertiesCode);
    (void)n;
  }
  return OkStatus();
}

// Looks the code up in the list for the packet type; 0x92, for instance, passes for PUBREL but not
// for PUBREC. Types without a list, PUBACK among them, accept any code.
bool Packet::ReasonCodeValid() const {
  static constexpr std::array<uint8_t, 9> kPubrec{0x00, 0x10, 0x80, 0x83, 0x87,
                                                  0x90, 0x91, 0x97, 0x99};
  static constexpr std::array<uint8_t, 2> kPubrelPubcomp{0x00, 0x92};
  static constexpr std::array<uint8_t, 12> kSuback{0x00, 0x01, 0x02, 0x80, 0x83, 0x87,
                                                   0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2};
  static constexpr std::array<uint8_t, 7> kUnsuback{0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91};
  // Generic because each list is an array type of a different size.
  auto in = [this](const auto& list) {
    return std::find(list.begin(), list.end(), reason_code) != list.end();
  };
  switch (fixed_header.type) {
    case Pubrec:
      return in(kPubrec);
    case Pubrel:
    case Pubcomp:
      return in(kPubrelPubcomp);
    case Suback:
      return in(kSuback);
    case Unsuback:
      return in(kUnsuback);
    default:
      return true;
  }
}

}  // namespace nerra::mqtt::packets
