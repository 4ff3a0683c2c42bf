#include "mqtt/packets/properties.h"

#include <fmt/format.h>

#include <array>
#include <bitset>

#include "mqtt/packets/packets.h"
#include "mqtt/packets/wire.h"

namespace nerra::mqtt::packets {

namespace {

// Property identifiers.
enum : uint8_t {
  kPayloadFormat = 0x01,
  kMessageExpiryInterval = 0x02,
  kContentType = 0x03,
  kResponseTopic = 0x08,
  kCorrelationData = 0x09,
  kSubscriptionIdentifier = 0x0B,
  kSessionExpiryInterval = 0x11,
  kAssignedClientID = 0x12,
  kServerKeepAlive = 0x13,
  kAuthenticationMethod = 0x15,
  kAuthenticationData = 0x16,
  kRequestProblemInfo = 0x17,
  kWillDelayInterval = 0x18,
  kRequestResponseInfo = 0x19,
  kResponseInfo = 0x1A,
  kServerReference = 0x1C,
  kReasonString = 0x1F,
  kReceiveMaximum = 0x21,
  kTopicAliasMaximum = 0x22,
  kTopicAlias = 0x23,
  kMaximumQos = 0x24,
  kRetainAvailable = 0x25,
  kUser = 0x26,
  kMaximumPacketSize = 0x27,
  kWildcardSubAvailable = 0x28,
  kSubIDAvailable = 0x29,
  kSharedSubAvailable = 0x2A,
};

// Packet types as bit positions; bit 16 stands for the will properties.
constexpr uint32_t Bit(uint8_t type) { return type == WillProperties ? 1u << 16 : 1u << type; }
template <typename... T>
constexpr uint32_t Types(T... types) {
  return (Bit(types) | ...);
}

// The packet types in which each property identifier may appear.
constexpr std::array<uint32_t, 43> kPropertyTable = [] {
  std::array<uint32_t, 43> t{};
  t[kPayloadFormat] = Types(Publish, WillProperties);
  t[kMessageExpiryInterval] = Types(Publish, WillProperties);
  t[kContentType] = Types(Publish, WillProperties);
  t[kResponseTopic] = Types(Publish, WillProperties);
  t[kCorrelationData] = Types(Publish, WillProperties);
  t[kSubscriptionIdentifier] = Types(Publish, Subscribe);
  t[kSessionExpiryInterval] = Types(Connect, Connack, Disconnect);
  t[kAssignedClientID] = Types(Connack);
  t[kServerKeepAlive] = Types(Connack);
  t[kAuthenticationMethod] = Types(Connect, Connack, Auth);
  t[kAuthenticationData] = Types(Connect, Connack, Auth);
  t[kRequestProblemInfo] = Types(Connect);
  t[kWillDelayInterval] = Types(WillProperties);
  t[kRequestResponseInfo] = Types(Connect);
  t[kResponseInfo] = Types(Connack);
  t[kServerReference] = Types(Connack, Disconnect);
  t[kReasonString] =
      Types(Connack, Puback, Pubrec, Pubrel, Pubcomp, Suback, Unsuback, Disconnect, Auth);
  t[kReceiveMaximum] = Types(Connect, Connack);
  t[kTopicAliasMaximum] = Types(Connect, Connack);
  t[kTopicAlias] = Types(Publish);
  t[kMaximumQos] = Types(Connack);
  t[kRetainAvailable] = Types(Connack);
  t[kUser] = Types(Connect, Connack, Publish, WillProperties, Puback, Pubrec, Pubrel, Pubcomp,
                   Subscribe, Suback, Unsubscribe, Unsuback, Disconnect, Auth);
  t[kMaximumPacketSize] = Types(Connect, Connack);
  t[kWildcardSubAvailable] = Types(Connack);
  t[kSubIDAvailable] = Types(Connack);
  t[kSharedSubAvailable] = Types(Connack);
  return t;
}();

bool Fits(const Mods& mods, int64_t n, size_t size) {
  if (mods.max_size == 0) return true;
  return static_cast<uint32_t>(n + static_cast<int64_t>(size) + 1) < mods.max_size;
}

}  // namespace

bool CanEncode(uint8_t id, uint8_t packet_type) {
  if (id >= kPropertyTable.size()) return false;
  if (packet_type > 15 && packet_type != WillProperties) return false;
  return (kPropertyTable[id] & Bit(packet_type)) != 0;
}

Status Properties::Encode(uint8_t pt, const Mods& mods, mempool::ByteBuffer& out, int64_t n) const {
  mempool::ScopedBuffer scratch;
  mempool::ByteBuffer& b = *scratch;
  auto can = [pt](uint8_t id) { return CanEncode(id, pt); };
  auto put_string = [&b](uint8_t id, std::string_view v, std::string_view what) -> Status {
    b.AppendByte(id);
    return EncodeField(b, v, what);
  };

  if (can(kPayloadFormat) && payload_format_flag) {
    b.AppendByte(kPayloadFormat);
    b.AppendByte(payload_format);
  }
  if (can(kMessageExpiryInterval) && message_expiry_interval > 0) {
    b.AppendByte(kMessageExpiryInterval);
    EncodeUint32(b, message_expiry_interval);
  }
  if (can(kContentType) && !content_type.empty()) {
    NERRA_RETURN_IF_ERROR(put_string(kContentType, content_type, "content type"));
  }
  if (can(kResponseTopic) && mods.allow_response_info && !response_topic.empty() &&
      response_topic.find_first_of("+#") == std::string::npos) {
    NERRA_RETURN_IF_ERROR(put_string(kResponseTopic, response_topic, "response topic"));
  }
  if (can(kCorrelationData) && mods.allow_response_info && !correlation_data.empty()) {
    NERRA_RETURN_IF_ERROR(put_string(kCorrelationData, correlation_data, "correlation data"));
  }
  if (can(kSubscriptionIdentifier)) {
    for (int64_t id : subscription_identifier) {
      if (id <= 0) continue;
      if (id > kMaxVariableByteInt) {
        return nerra::Error::WithPayload(ViolationOversizeSubscriptionIDCode,
                                         fmt::format("subscription identifier {}: {}", id,
                                                     ViolationOversizeSubscriptionIDCode.reason));
      }
      b.AppendByte(kSubscriptionIdentifier);
      EncodeLength(b, id);
    }
  }
  if (can(kSessionExpiryInterval) && session_expiry_interval_flag) {
    b.AppendByte(kSessionExpiryInterval);
    EncodeUint32(b, session_expiry_interval);
  }
  if (can(kAssignedClientID) && !assigned_client_id.empty()) {
    NERRA_RETURN_IF_ERROR(put_string(kAssignedClientID, assigned_client_id, "assigned client id"));
  }
  if (can(kServerKeepAlive) && server_keep_alive_flag) {
    b.AppendByte(kServerKeepAlive);
    EncodeUint16(b, server_keep_alive);
  }
  if (can(kAuthenticationMethod) && !authentication_method.empty()) {
    NERRA_RETURN_IF_ERROR(
        put_string(kAuthenticationMethod, authentication_method, "authentication method"));
  }
  if (can(kAuthenticationData) && !authentication_data.empty()) {
    NERRA_RETURN_IF_ERROR(
        put_string(kAuthenticationData, authentication_data, "authentication data"));
  }
  if (can(kRequestProblemInfo) && request_problem_info_flag) {
    b.AppendByte(kRequestProblemInfo);
    b.AppendByte(request_problem_info);
  }
  if (can(kWillDelayInterval) && will_delay_interval > 0) {
    b.AppendByte(kWillDelayInterval);
    EncodeUint32(b, will_delay_interval);
  }
  if (can(kRequestResponseInfo) && request_response_info > 0) {
    b.AppendByte(kRequestResponseInfo);
    b.AppendByte(request_response_info);
  }
  if (can(kResponseInfo) && mods.allow_response_info && !response_info.empty()) {
    NERRA_RETURN_IF_ERROR(put_string(kResponseInfo, response_info, "response information"));
  }
  if (can(kServerReference) && !server_reference.empty()) {
    NERRA_RETURN_IF_ERROR(put_string(kServerReference, server_reference, "server reference"));
  }
  if (can(kReasonString) && !mods.disallow_problem_info && !reason_string.empty() &&
      Fits(mods, n, 2 + reason_string.size())) {
    NERRA_RETURN_IF_ERROR(put_string(kReasonString, reason_string, "reason string"));
  }
  if (can(kReceiveMaximum) && receive_maximum > 0) {
    b.AppendByte(kReceiveMaximum);
    EncodeUint16(b, receive_maximum);
  }
  if (can(kTopicAliasMaximum) && topic_alias_maximum > 0) {
    b.AppendByte(kTopicAliasMaximum);
    EncodeUint16(b, topic_alias_maximum);
  }
  if (can(kTopicAlias) && topic_alias_flag && topic_alias > 0) {
    b.AppendByte(kTopicAlias);
    EncodeUint16(b, topic_alias);
  }
  if (can(kMaximumQos) && maximum_qos_flag && maximum_qos < 2) {
    b.AppendByte(kMaximumQos);
    b.AppendByte(maximum_qos);
  }
  if (can(kRetainAvailable) && retain_available_flag) {
    b.AppendByte(kRetainAvailable);
    b.AppendByte(retain_available);
  }
  if (can(kUser) && !mods.disallow_problem_info && !user.empty()) {
    mempool::ScopedBuffer users;
    for (const UserProperty& u : user) {
      users->AppendByte(kUser);
      NERRA_RETURN_IF_ERROR(EncodeField(*users, u.key, "user property key"));
      NERRA_RETURN_IF_ERROR(EncodeField(*users, u.val, "user property value"));
    }
    if (Fits(mods, n, users->Len())) b.Append(users->Bytes());
  }
  if (can(kMaximumPacketSize) && maximum_packet_size > 0) {
    b.AppendByte(kMaximumPacketSize);
    EncodeUint32(b, maximum_packet_size);
  }
  if (can(kWildcardSubAvailable) && wildcard_sub_available_flag) {
    b.AppendByte(kWildcardSubAvailable);
    b.AppendByte(wildcard_sub_available);
  }
  if (can(kSubIDAvailable) && sub_id_available_flag) {
    b.AppendByte(kSubIDAvailable);
    b.AppendByte(sub_id_available);
  }
  if (can(kSharedSubAvailable) && shared_sub_available_flag) {
    b.AppendByte(kSharedSubAvailable);
    b.AppendByte(shared_sub_available);
  }

  if (static_cast<int64_t>(b.Len()) > kMaxVariableByteInt) {
    return nerra::Error::WithPayload(
        PacketTooLargeCode,
        fmt::format("property block of {} bytes: {}", b.Len(), PacketTooLargeCode.reason));
  }
  EncodeLength(out, static_cast<int64_t>(b.Len()));
  out.Append(b.Bytes());
  return OkStatus();
}

Result<size_t> Properties::Decode(uint8_t pt, std::string_view in) {
  size_t at = 0;
  int32_t length = 0;
  int count = 0;
  NERRA_RETURN_IF_ERROR(DecodeLength(
      [&]() -> Result<uint8_t> {
        if (at >= in.size()) return MalformedOffsetByteCode.Err();
        return static_cast<uint8_t>(in[at++]);
      },
      &length, &count));
  if (length == 0) return static_cast<size_t>(count);
  if (in.size() - at < static_cast<size_t>(length)) return MalformedOffsetBytesCode.Err();
  // Every value must lie inside the block: read from the block alone.
  std::string_view b = in.substr(at, static_cast<size_t>(length));
  size_t off = 0;
  uint64_t seen = 0;
  while (off < b.size()) {
    NERRA_ASSIGN_OR_RETURN(uint8_t id, DecodeByte(b, &off));
    if (!CanEncode(id, pt)) {
      return nerra::Error::WithPayload(
          ViolationUnsupportedPropertyCode,
          fmt::format("property type {} not valid for packet type {}: {}", id, pt,
                      ViolationUnsupportedPropertyCode.reason));
    }
    // A property may appear once, but for user properties and the subscription identifiers of
    // a PUBLISH (one per matching subscription).
    uint64_t bit = uint64_t{1} << id;
    bool repeatable = id == kUser || (id == kSubscriptionIdentifier && pt == Publish);
    if ((seen & bit) != 0 && !repeatable) {
      return nerra::Error::WithPayload(
          ProtocolViolationCode, fmt::format("property type {} repeated in packet type {}: {}", id,
                                             pt, ProtocolViolationCode.reason));
    }
    seen |= bit;
    switch (id) {
      case kPayloadFormat: {
        NERRA_ASSIGN_OR_RETURN(payload_format, DecodeByte(b, &off));
        payload_format_flag = true;
        break;
      }
      case kMessageExpiryInterval: {
        NERRA_ASSIGN_OR_RETURN(message_expiry_interval, DecodeUint32(b, &off));
        break;
      }
      case kContentType: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        content_type.assign(v);
        break;
      }
      case kResponseTopic: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        response_topic.assign(v);
        break;
      }
      case kCorrelationData: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeBytes(b, &off));
        correlation_data.assign(v);
        break;
      }
      case kSubscriptionIdentifier: {
        NERRA_ASSIGN_OR_RETURN(uint32_t v, DecodeVariableInt(b, &off));
        subscription_identifier.push_back(static_cast<int64_t>(v));
        break;
      }
      case kSessionExpiryInterval: {
        NERRA_ASSIGN_OR_RETURN(session_expiry_interval, DecodeUint32(b, &off));
        session_expiry_interval_flag = true;
        break;
      }
      case kAssignedClientID: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        assigned_client_id.assign(v);
        break;
      }
      case kServerKeepAlive: {
        NERRA_ASSIGN_OR_RETURN(server_keep_alive, DecodeUint16(b, &off));
        server_keep_alive_flag = true;
        break;
      }
      case kAuthenticationMethod: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        authentication_method.assign(v);
        break;
      }
      case kAuthenticationData: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeBytes(b, &off));
        authentication_data.assign(v);
        break;
      }
      case kRequestProblemInfo: {
        NERRA_ASSIGN_OR_RETURN(request_problem_info, DecodeByte(b, &off));
        request_problem_info_flag = true;
        break;
      }
      case kWillDelayInterval: {
        NERRA_ASSIGN_OR_RETURN(will_delay_interval, DecodeUint32(b, &off));
        break;
      }
      case kRequestResponseInfo: {
        NERRA_ASSIGN_OR_RETURN(request_response_info, DecodeByte(b, &off));
        break;
      }
      case kResponseInfo: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        response_info.assign(v);
        break;
      }
      case kServerReference: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        server_reference.assign(v);
        break;
      }
      case kReasonString: {
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        reason_string.assign(v);
        break;
      }
      case kReceiveMaximum: {
        NERRA_ASSIGN_OR_RETURN(receive_maximum, DecodeUint16(b, &off));
        break;
      }
      case kTopicAliasMaximum: {
        NERRA_ASSIGN_OR_RETURN(topic_alias_maximum, DecodeUint16(b, &off));
        break;
      }
      case kTopicAlias: {
        NERRA_ASSIGN_OR_RETURN(topic_alias, DecodeUint16(b, &off));
        topic_alias_flag = true;
        break;
      }
      case kMaximumQos: {
        NERRA_ASSIGN_OR_RETURN(maximum_qos, DecodeByte(b, &off));
        maximum_qos_flag = true;
        break;
      }
      case kRetainAvailable: {
        NERRA_ASSIGN_OR_RETURN(retain_available, DecodeByte(b, &off));
        retain_available_flag = true;
        break;
      }
      case kUser: {
        NERRA_ASSIGN_OR_RETURN(std::string_view k, DecodeString(b, &off));
        NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, &off));
        user.push_back(UserProperty{std::string(k), std::string(v)});
        break;
      }
      case kMaximumPacketSize: {
        NERRA_ASSIGN_OR_RETURN(maximum_packet_size, DecodeUint32(b, &off));
        break;
      }
      case kWildcardSubAvailable: {
        NERRA_ASSIGN_OR_RETURN(wildcard_sub_available, DecodeByte(b, &off));
        wildcard_sub_available_flag = true;
        break;
      }
      case kSubIDAvailable: {
        NERRA_ASSIGN_OR_RETURN(sub_id_available, DecodeByte(b, &off));
        sub_id_available_flag = true;
        break;
      }
      case kSharedSubAvailable: {
        NERRA_ASSIGN_OR_RETURN(shared_sub_available, DecodeByte(b, &off));
        shared_sub_available_flag = true;
        break;
      }
      default:  // unreachable: CanEncode knows only the identifiers above
        return ViolationUnsupportedPropertyCode.Err();
    }
  }
  return at + static_cast<size_t>(length);
}

Properties Properties::Copy(bool allow_transfer) const {
  Properties p = *this;
  if (!allow_transfer) {
    p.topic_alias = 0;
    p.topic_alias_flag = false;
  }
  return p;
}

}  // namespace nerra::mqtt::packets
