// MQTT reason codes: every outcome that the codec and the broker report, success or failure.
//
// A Code is a reason-code byte (what goes on the wire) and a text (what goes into errors and logs,
// and into the reason string sent to a version 5 client). Two codes are equal only when both the
// byte and the text are equal: many codes share a byte ("implementation specific error" and
// "packet rejected" are both 0x83) and are told apart by their text. A byte of 0x80 or above is
// a failure.
//
// Codec failures are errors that carry a Code: AsCode(err) gives it back, IsCode(err, c) tests
// for it anywhere in the chain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace nerra::mqtt::packets {

struct Code {
  std::string_view reason;  // the text; static storage
  uint8_t code = 0;         // the reason-code byte

  constexpr bool operator==(const Code& other) const {
    return code == other.code && reason == other.reason;
  }
  // The text.
  constexpr std::string_view String() const { return reason; }
  // True for 0x80 and above.
  constexpr bool Failed() const { return code >= 0x80; }
  // This code as an error: its message is the text, AsCode() finds the code again.
  nerra::Error Err() const;
};

// The code carried by the error itself or the first link of its chain that carries one.
const Code* AsCode(const nerra::Error& err);
inline const Code* AsCode(const Status& s) { return s.ok() ? nullptr : AsCode(s.error()); }
// True when some link of the error's chain carries a code equal to `code`.
bool IsCode(const nerra::Error& err, const Code& code);
inline bool IsCode(const Status& s, const Code& code) { return !s.ok() && IsCode(s.error(), code); }
// The failure of a decoding step whose lower step failed: the message is the lower error's text,
// ": " and this code's text; the error carries `own` only (the lower code is not matched).
nerra::Error WrapCode(const nerra::Error& lower, const Code& own);

// clang-format off
inline constexpr Code IgnorePacketCode{"ignore packet", 0x00};
inline constexpr Code SuccessCode{"success", 0x00};
inline constexpr Code DisconnectedCode{"disconnected", 0x00};
inline constexpr Code GrantedQos0Code{"granted qos 0", 0x00};
inline constexpr Code GrantedQos1Code{"granted qos 1", 0x01};
inline constexpr Code GrantedQos2Code{"granted qos 2", 0x02};
inline constexpr Code DisconnectWithWillCode{"disconnect with will message", 0x04};
inline constexpr Code NoMatchingSubscribersCode{"no matching subscribers", 0x10};
inline constexpr Code NoSubscriptionExistedCode{"no subscription existed", 0x11};
inline constexpr Code ContinueAuthenticationCode{"continue authentication", 0x18};
inline constexpr Code ReauthenticateCode{"re-authenticate", 0x19};
inline constexpr Code UnspecifiedErrorCode{"unspecified error", 0x80};
inline constexpr Code MalformedProtocolNameCode{"malformed packet: protocol name", 0x81};
inline constexpr Code MalformedProtocolVersionCode{"malformed packet: protocol version", 0x81};
inline constexpr Code MalformedFlagsCode{"malformed packet: flags", 0x81};
inline constexpr Code MalformedKeepaliveCode{"malformed packet: keepalive", 0x81};
inline constexpr Code MalformedPacketIDCode{"malformed packet: packet identifier", 0x81};
inline constexpr Code MalformedTopicCode{"malformed packet: topic", 0x81};
inline constexpr Code MalformedWillTopicCode{"malformed packet: will topic", 0x81};
inline constexpr Code MalformedWillMessageCode{"malformed packet: will message", 0x81};
inline constexpr Code MalformedUsernameCode{"malformed packet: username", 0x81};
inline constexpr Code MalformedPasswordCode{"malformed packet: password", 0x81};
inline constexpr Code MalformedQosCode{"malformed packet: qos", 0x81};
inline constexpr Code MalformedOffsetUintCode{"malformed packet: offset uint out of range", 0x81};
inline constexpr Code MalformedOffsetBytesCode{"malformed packet: offset bytes out of range", 0x81};
inline constexpr Code MalformedOffsetByteCode{"malformed packet: offset byte out of range", 0x81};
inline constexpr Code MalformedOffsetBoolCode{"malformed packet: offset boolean out of range", 0x81};
inline constexpr Code MalformedUTF8Code{"malformed packet: invalid utf-8 string", 0x81};
inline constexpr Code MalformedVariableByteIntegerCode{"malformed packet: variable byte integer out of range", 0x81};
inline constexpr Code MalformedPropertiesCode{"malformed packet: properties", 0x81};
inline constexpr Code MalformedWillPropertiesCode{"malformed packet: will properties", 0x81};
inline constexpr Code MalformedSessionPresentCode{"malformed packet: session present", 0x81};
inline constexpr Code MalformedReasonCodeCode{"malformed packet: reason code", 0x81};
inline constexpr Code ProtocolViolationCode{"protocol violation", 0x82};
inline constexpr Code ViolationProtocolNameCode{"protocol violation: protocol name", 0x82};
inline constexpr Code ViolationProtocolVersionCode{"protocol violation: protocol version", 0x82};
inline constexpr Code ViolationReservedBitCode{"protocol violation: reserved bit not 0", 0x82};
inline constexpr Code ViolationUsernameFlagNoValueCode{"protocol violation: username flag set but no value", 0x82};
inline constexpr Code ViolationPasswordFlagNoValueCode{"protocol violation: password flag set but no value", 0x82};
inline constexpr Code ViolationUsernameNoFlagCode{"protocol violation: username set but no flag", 0x82};
inline constexpr Code ViolationPasswordNoFlagCode{"protocol violation: password set but no flag", 0x82};
inline constexpr Code ViolationPasswordTooLongCode{"protocol violation: password too long", 0x82};
inline constexpr Code ViolationUsernameTooLongCode{"protocol violation: username too long", 0x82};
inline constexpr Code ViolationMissingPacketIDCode{"protocol violation: missing packet id", 0x82};
inline constexpr Code ViolationSurplusPacketIDCode{"protocol violation: surplus packet id", 0x82};
inline constexpr Code ViolationQosOutOfRangeCode{"protocol violation: qos out of range", 0x82};
inline constexpr Code ViolationSecondConnectCode{"protocol violation: second connect packet", 0x82};
inline constexpr Code ViolationNonZeroExpiryCode{"protocol violation: non-zero expiry", 0x82};
inline constexpr Code ViolationFirstPacketNotConnectCode{"protocol violation: first packet must be connect", 0x82};
inline constexpr Code ViolationWillFlagNoPayloadCode{"protocol violation: will flag no payload", 0x82};
inline constexpr Code ViolationWillFlagSurplusRetainCode{"protocol violation: will flag surplus retain", 0x82};
inline constexpr Code ViolationTopicWildcardsCode{"protocol violation: topic contains wildcards", 0x82};
inline constexpr Code ViolationContainedSubscriptionIDCode{"protocol violation: contained subscription identifier", 0x82};
inline constexpr Code ViolationSharedNoLocalCode{"protocol violation: invalid shared no local", 0x82};
inline constexpr Code ViolationNoFiltersCode{"protocol violation: must contain at least one filter", 0x82};
inline constexpr Code ViolationInvalidReasonCode{"protocol violation: invalid reason", 0x82};
inline constexpr Code ViolationOversizeSubscriptionIDCode{"protocol violation: oversize subscription id", 0x82};
inline constexpr Code ViolationDupNoQosCode{"protocol violation: dup true with no qos", 0x82};
inline constexpr Code ViolationUnsupportedPropertyCode{"protocol violation: unsupported property", 0x82};
inline constexpr Code ViolationNoTopicOrAliasCode{"protocol violation: no topic or alias", 0x82};
inline constexpr Code ImplementationSpecificErrorCode{"implementation specific error", 0x83};
inline constexpr Code RejectPacketCode{"packet rejected", 0x83};
inline constexpr Code UnsupportedProtocolVersionCode{"unsupported protocol version", 0x84};
inline constexpr Code ClientIdentifierNotValidCode{"client identifier not valid", 0x85};
inline constexpr Code BadUsernameOrPasswordCode{"bad username or password", 0x86};
inline constexpr Code NotAuthorizedCode{"not authorized", 0x87};
inline constexpr Code ServerUnavailableCode{"server unavailable", 0x88};
inline constexpr Code ServerBusyCode{"server busy", 0x89};
inline constexpr Code ServerShuttingDownCode{"server shutting down", 0x8B};
inline constexpr Code SessionTakeoverCode{"session takeover", 0x8E};
inline constexpr Code TopicFilterInvalidCode{"topic filter invalid", 0x8F};
inline constexpr Code TopicNameInvalidCode{"topic name invalid", 0x90};
inline constexpr Code PacketIDInUseCode{"packet identifier in use", 0x91};
inline constexpr Code PacketIDNotFoundCode{"packet identifier not found", 0x92};
inline constexpr Code ReceiveMaximumExceededCode{"receive maximum exceeded", 0x93};
inline constexpr Code TopicAliasInvalidCode{"topic alias invalid", 0x94};
inline constexpr Code PacketTooLargeCode{"packet too large", 0x95};
inline constexpr Code QuotaExceededCode{"quota exceeded", 0x97};
inline constexpr Code TooManyPendingWritesCode{"too many pending writes", 0x97};
inline constexpr Code PayloadFormatInvalidCode{"payload format invalid", 0x99};
inline constexpr Code RetainNotSupportedCode{"retain not supported", 0x9A};
inline constexpr Code QosNotSupportedCode{"qos not supported", 0x9B};
inline constexpr Code SharedSubscriptionsNotSupportedCode{"shared subscriptions not supported", 0x9E};
inline constexpr Code ConnectionRateExceededCode{"connection rate exceeded", 0x9F};
inline constexpr Code SubscriptionIDsNotSupportedCode{"subscription identifiers not supported", 0xA1};
inline constexpr Code WildcardSubscriptionsNotSupportedCode{"wildcard subscriptions not supported", 0xA2};
inline constexpr Code InlineHandlerInvalidCode{"inline subscription handler not valid.", 0xA3};

// The return codes 1 to 5 of an MQTT 3.1 / 3.1.1 CONNACK (empty texts).
inline constexpr Code V3UnacceptableProtocolVersionCode{"", 0x01};
inline constexpr Code V3IdentifierRejectedCode{"", 0x02};
inline constexpr Code V3ServerUnavailableCode{"", 0x03};
inline constexpr Code V3BadUsernameOrPasswordCode{"", 0x04};
inline constexpr Code V3NotAuthorizedCode{"", 0x05};
// clang-format on

// Every code above, in ascending order of their bytes, the version 3 return codes last.
extern const std::array<Code, 92> AllCodes;

// The code that grants each QoS: QosGrantCodes[qos] for qos 0 to 2.
inline constexpr std::array<Code, 3> QosGrantCodes{GrantedQos0Code, GrantedQos1Code,
                                                   GrantedQos2Code};
// The grant of `qos`, or nothing for a QoS above 2.
std::optional<Code> QosGrantCode(uint8_t qos);

// Version 5 CONNACK failures and the version 3 return codes they become, keyed by whole codes.
// Bad credentials become 4 and "not authorized" 5.
inline constexpr std::array<std::pair<Code, Code>, 7> V5ToV3ConnackCodes{{
    {UnsupportedProtocolVersionCode, V3UnacceptableProtocolVersionCode},
    {ClientIdentifierNotValidCode, V3IdentifierRejectedCode},
    {ServerUnavailableCode, V3ServerUnavailableCode},
    {MalformedUsernameCode, V3BadUsernameOrPasswordCode},
    {MalformedPasswordCode, V3BadUsernameOrPasswordCode},
    {BadUsernameOrPasswordCode, V3BadUsernameOrPasswordCode},
    {NotAuthorizedCode, V3NotAuthorizedCode},
}};
// The entry of V5ToV3ConnackCodes keyed by `code`, or nothing.
std::optional<Code> V5ToV3ConnackCode(const Code& code);
// The code to send in a version 3 or 4 CONNACK for the outcome `code`: a success is sent as it
// is (return code 0); a failure becomes its table entry, and any other failure "server
// unavailable" (3), so that a version 3 client only ever sees return codes 0 to 5.
Code V3ConnackCode(const Code& code);

}  // namespace nerra::mqtt::packets
