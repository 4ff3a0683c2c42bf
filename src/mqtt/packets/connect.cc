// CONNECT, CONNACK, DISCONNECT, AUTH, PINGREQ and PINGRESP.
#include "mqtt/packets/encode_util.h"

namespace nerra::mqtt::packets {

using internal::Finish;

// Converts the packets that open, authenticate, keep alive and end a connection to wire bytes and
// back. Except for the pings, an encoder sets the packet type, builds the body in a scratch buffer
// and passes it to Finish, which appends to the output only once the length is known, so an
// earlier error leaves the output untouched. Decoders walk the body with a running offset in the
// same field order, because the fields carry no tags. Decoding accepts values that break protocol
// rules, so ConnectValidate and AuthValidate are separate steps to run after it.
Status Packet::ConnectEncode(ByteBuffer& out) {
  fixed_header.type = Connect;
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  NERRA_RETURN_IF_ERROR(EncodeField(b, connect->protocol_name, "protocol name"));
  b.AppendByte(protocol_version);
  // A clean session with a QoS 1 will and a username gives 0x02 | 0x04 | 0x08 | 0x80 = 0x8E.
  // will_qos is shifted without a mask and must stay within 0 to 2: a 4 would already land on the
  // will retain bit 0x20.
  uint8_t flags = static_cast<uint8_t>(
      (connect->clean ? 0x02 : 0) | (connect->will_flag ? 0x04 : 0) | (connect->will_qos << 3) |
      (connect->will_retain ? 0x20 : 0) | (connect->password_flag ? 0x40 : 0) |
      (connect->username_flag ? 0x80 : 0));
  b.AppendByte(flags);
  EncodeUint16(b, connect->keepalive);
  if (protocol_version == 5) NERRA_RETURN_IF_ERROR(properties.Encode(Connect, mods, b, 0));
  NERRA_RETURN_IF_ERROR(EncodeField(b, connect->client_identifier, "client identifier"));
  if (connect->will_flag) {
    if (protocol_version == 5) {
      NERRA_RETURN_IF_ERROR(connect->will_properties.Encode(WillProperties, mods, b, 0));
    }
    NERRA_RETURN_IF_ERROR(EncodeField(b, connect->will_topic, "will topic"));
    // Written even when empty, since the decoder expects a payload field whenever the will flag is
    // set.
    NERRA_RETURN_IF_ERROR(EncodeField(b, connect->will_payload, "will payload"));
  }
  if (connect->username_flag) NERRA_RETURN_IF_ERROR(EncodeField(b, connect->username, "username"));
  if (connect->password_flag) NERRA_RETURN_IF_ERROR(EncodeField(b, connect->password, "password"));
  return Finish(fixed_header, out, b);
}

Status Packet::ConnectDecode(std::string_view body) {
  size_t off = 0;
  // The decoded name is a view into the body; assign copies it, so the packet outlives the buffer.
  // The later fields follow the same pattern.
  NERRA_MQTT_PLAIN(std::string_view name, DecodeBytes(body, &off), MalformedProtocolNameCode);
  connect->protocol_name.assign(name);
  // Replaces whatever version the caller had set, and must be read before the property branches
  // below that depend on it.
  NERRA_MQTT_PLAIN(protocol_version, DecodeByte(body, &off), MalformedProtocolVersionCode);
  NERRA_MQTT_PLAIN(uint8_t flags, DecodeByte(body, &off), MalformedFlagsCode);
  // Stored rather than refused here; ConnectValidate reports a nonzero value.
  reserved_bit = flags & 0x01;
  connect->clean = (flags & 0x02) != 0;
  connect->will_flag = (flags & 0x04) != 0;
  // With flags 0x8E, 0x8E >> 3 is 17 and 17 & 3 leaves QoS 1. Two bits can also hold 3, which
  // passes here and is refused in validation when a will is present.
  connect->will_qos = (flags >> 3) & 0x03;
  connect->will_retain = (flags & 0x20) != 0;
  connect->password_flag = (flags & 0x40) != 0;
  connect->username_flag = (flags & 0x80) != 0;
  NERRA_MQTT_PLAIN(connect->keepalive, DecodeUint16(body, &off), MalformedKeepaliveCode);
  if (protocol_version == 5) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(Connect, body.substr(off)),
                    MalformedPropertiesCode);
    // The property decoder counts from the start of the substring it was given, so its result is
    // added to the offset instead of replacing it.
    off += n;
  }
  NERRA_MQTT_PLAIN(std::string_view id, DecodeString(body, &off), ClientIdentifierNotValidCode);
  connect->client_identifier.assign(id);
  if (connect->will_flag) {
    if (protocol_version == 5) {
      NERRA_MQTT_PLAIN(size_t n, connect->will_properties.Decode(WillProperties, body.substr(off)),
                       MalformedWillPropertiesCode);
      off += n;
    }
    NERRA_MQTT_PLAIN(std::string_view topic, DecodeString(body, &off), MalformedWillTopicCode);
    connect->will_topic.assign(topic);
    NERRA_MQTT_PLAIN(std::string_view msg, DecodeBytes(body, &off), MalformedWillMessageCode);
    connect->will_payload.assign(msg);
  }
  if (connect->username_flag) {
    // A username flag with nothing left in the body gets its own violation code; a username that
    // starts but cannot be read gets MalformedUsernameCode.
    if (off >= body.size()) return ViolationUsernameFlagNoValueCode.Err();
    NERRA_MQTT_PLAIN(std::string_view user, DecodeBytes(body, &off), MalformedUsernameCode);
    connect->username.assign(user);
  }
  if (connect->password_flag) {
    NERRA_MQTT_PLAIN(std::string_view pass, DecodeBytes(body, &off), MalformedPasswordCode);
    connect->password.assign(pass);
  }
  return OkStatus();
}

// The order of the checks decides which code a packet with several faults gets. Reading through
// the const box makes no ConnectParams: a packet without CONNECT fields reads as defaults and
// fails on its empty protocol name.
Code Packet::ConnectValidate() const {
  const Bytes& name = connect->protocol_name;
  if (name != "MQIsdp" && name != "MQTT") return ViolationProtocolNameCode;
  // The name and version must match as a pair: "MQIsdp" goes with 3, "MQTT" with 4 or 5, so "MQTT"
  // with version 3 is refused.
  if ((name == "MQIsdp" && protocol_version != 3) ||
      (name == "MQTT" && protocol_version != 4 && protocol_version != 5)) {
    return ViolationProtocolVersionCode;
  }
  if (reserved_bit != 0) return ViolationReservedBitCode;
  // A field read from the wire has a two-byte length and cannot exceed this limit; the size checks
  // matter for packets filled in by code.
  if (connect->password.size() > kMaxFieldLength) return ViolationPasswordTooLongCode;
  if (connect->username.size() > kMaxFieldLength) return ViolationUsernameTooLongCode;
  if (!connect->username.empty() && !connect->username_flag) return ViolationUsernameNoFlagCode;
  // Stricter than for the username: an empty username under its flag passes, an empty password
  // does not.
  if (connect->password_flag && connect->password.empty()) return ViolationPasswordFlagNoValueCode;
  if (!connect->password.empty() && !connect->password_flag) return ViolationPasswordNoFlagCode;
  if (connect->client_identifier.size() > kMaxFieldLength) return ClientIdentifierNotValidCode;
  if (connect->will_flag) {
    // An empty will message is a valid will; a will needs its topic.
    if (connect->will_topic.empty()) return ViolationWillFlagNoPayloadCode;
    if (connect->will_qos > 2) return ViolationQosOutOfRangeCode;
  } else if (connect->will_retain) {
    return ViolationWillFlagSurplusRetainCode;
  }
  return SuccessCode;
}

// Before version 5 the body is just the session flag and the reason code, so an accepted
// connection with a stored session encodes as 20 02 01 00.
Status Packet::ConnackEncode(ByteBuffer& out) {
  fixed_header.type = Connack;
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  EncodeBool(b, session_present);
  b.AppendByte(reason_code);
  if (protocol_version == 5) NERRA_RETURN_IF_ERROR(properties.Encode(Connack, mods, b, 4));
  return Finish(fixed_header, out, b);
}

Status Packet::ConnackDecode(std::string_view body) {
  size_t off = 0;
  NERRA_MQTT_WRAP(session_present, DecodeByteBool(body, &off), MalformedSessionPresentCode);
  NERRA_MQTT_WRAP(reason_code, DecodeByte(body, &off), MalformedReasonCodeCode);
  if (protocol_version == 5) {
    NERRA_MQTT_WRAP(size_t n, properties.Decode(Connack, body.substr(off)),
                    MalformedPropertiesCode);
    (void)n;
  }
  return OkStatus();
}

Status Packet::DisconnectEncode(ByteBuffer& out) {
  fixed_header.type = Disconnect;
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  // Earlier versions have no reason code on the wire: the body stays empty and reason_code is
  // silently left out.
  if (protocol_version == 5) {
    b.AppendByte(reason_code);
    NERRA_RETURN_IF_ERROR(properties.Encode(Disconnect, mods, b, 1));
  }
  return Finish(fixed_header, out, b);
}

namespace {

// The reason code and properties of a version 5 DISCONNECT or AUTH, by the remaining length.
Status DecodeReasonAndProperties(Packet& pk, uint8_t type, std::string_view body) {
  // The header's length decides, not the size of the body, so fixed_header must be filled in
  // first. With length 0, reason_code keeps its earlier value, which is 0 (success) in a fresh
  // packet.
  if (pk.fixed_header.remaining == 0) return OkStatus();
  size_t off = 0;
  NERRA_MQTT_WRAP(pk.reason_code, DecodeByte(body, &off), MalformedReasonCodeCode);
  // A length of 1 holds the reason code alone; the properties start at the second byte.
  if (pk.fixed_header.remaining >= 2) {
    NERRA_MQTT_WRAP(size_t n, pk.properties.Decode(type, body.substr(off)),
                    MalformedPropertiesCode);
    (void)n;
  }
  return OkStatus();
}

}  // namespace

Status Packet::DisconnectDecode(std::string_view body) {
  if (protocol_version != 5) return OkStatus();
  return DecodeReasonAndProperties(*this, Disconnect, body);
}

// There is no version branch as in the other encoders, because AUTH exists only in MQTT 5; the
// properties are written whatever protocol_version says.
Status Packet::AuthEncode(ByteBuffer& out) {
  fixed_header.type = Auth;
  mempool::ScopedBuffer scratch;
  ByteBuffer& b = *scratch;
  b.AppendByte(reason_code);
  NERRA_RETURN_IF_ERROR(properties.Encode(Auth, mods, b, 1));
  return Finish(fixed_header, out, b);
}

Status Packet::AuthDecode(std::string_view body) {
  return DecodeReasonAndProperties(*this, Auth, body);
}

Code Packet::AuthValidate() const {
  if (reason_code == SuccessCode.code || reason_code == ContinueAuthenticationCode.code ||
      reason_code == ReauthenticateCode.code) {
    return SuccessCode;
  }
  return ViolationInvalidReasonCode;
}

Status Packet::PingreqEncode(ByteBuffer& out) {
  // Replacing the whole header clears any leftover flags and length, which Finish does for the
  // other packets here. The result is the two bytes C0 00.
  fixed_header = FixedHeader{.type = Pingreq};
  fixed_header.Encode(out);
  return OkStatus();
}
Status Packet::PingreqDecode(std::string_view) { return OkStatus(); }
Status Packet::PingrespEncode(ByteBuffer& out) {
  fixed_header = FixedHeader{.type = Pingresp};
  fixed_header.Encode(out);
  return OkStatus();
}
Status Packet::PingrespDecode(std::string_view) { return OkStatus(); }

}  // namespace nerra::mqtt::packets
