/*
 * Turns reason codes into errors and finds them again in error chains, and translates codes for
 * QoS grants and older CONNACKs. Err and WrapCode attach a Code as the payload of an error; AsCode
 * and IsCode look it up by type, so callers compare codes instead of message texts. The lookups at
 * the end match whole codes, byte and text together. The only state that changes is a small
 * per-thread cache of errors inside Err.
 */
#include "mqtt/packets/codes.h"

#include <vector>

namespace nerra::mqtt::packets {

nerra::Error Code::Err() const {
  // A thread answers with few codes, over and over (every publish a hook stored is answered
  // "ignore"): it keeps the errors of the first few it made, an error being an immutable value
  // that is cheap to copy, where making one takes three allocations.
  struct Made {
    Code code;
    nerra::Error err;
  };
  // Bounds both the memory per thread and the linear scan below. Nothing is evicted: once eight
  // distinct codes are kept, a ninth gets a fresh error on every call.
  static constexpr size_t kKept = 8;
  // Being thread_local, the list needs no lock. Kept entries hold the code's string_view, not its
  // text, so the text must outlive the thread, as static storage does.
  thread_local std::vector<Made> made;
  for (const Made& m : made) {
    if (m.code == *this) return m.err;
  }
  nerra::Error err = nerra::Error::WithPayload(*this, std::string(reason));
  if (made.size() < kKept) made.push_back(Made{*this, err});
  return err;
}

const Code* AsCode(const nerra::Error& err) { return nerra::As<Code>(err); }

bool IsCode(const nerra::Error& err, const Code& code) {
  const nerra::Error* e = &err;
  // Each round tests one carried code, then moves past the link that holds it, so a code deeper in
  // the chain is still found after an outer one differs.
  while (e != nullptr) {
    const Code* c = nerra::As<Code>(*e);  // the first code at or below `e`
    if (c == nullptr) return false;
    if (*c == code) return true;
    while (e != nullptr && nerra::As<Code>(*e) == c) e = e->cause();
  }
  return false;
}

nerra::Error WrapCode(const nerra::Error& lower, const Code& own) {
  std::string message;
  // The 2 is the length of ": ".
  message.reserve(lower.message().size() + 2 + own.reason.size());
  message.append(lower.message()).append(": ").append(own.reason);
  return nerra::Error::WithPayload(own, std::move(message));
}

// The size is fixed by hand: with too few entries the array would still compile, ending in default
// codes with an empty text and byte 0.
const std::array<Code, 92> AllCodes{
    IgnorePacketCode,
    SuccessCode,
    DisconnectedCode,
    GrantedQos0Code,
    GrantedQos1Code,
    GrantedQos2Code,
    DisconnectWithWillCode,
    NoMatchingSubscribersCode,
    NoSubscriptionExistedCode,
    ContinueAuthenticationCode,
    ReauthenticateCode,
    UnspecifiedErrorCode,
    MalformedProtocolNameCode,
    MalformedProtocolVersionCode,
    MalformedFlagsCode,
    MalformedKeepaliveCode,
    MalformedPacketIDCode,
    MalformedTopicCode,
    MalformedWillTopicCode,
    MalformedWillMessageCode,
    MalformedUsernameCode,
    MalformedPasswordCode,
    MalformedQosCode,
    MalformedOffsetUintCode,
    MalformedOffsetBytesCode,
    MalformedOffsetByteCode,
    MalformedOffsetBoolCode,
    MalformedUTF8Code,
    MalformedVariableByteIntegerCode,
    MalformedPropertiesCode,
    MalformedWillPropertiesCode,
    MalformedSessionPresentCode,
    MalformedReasonCodeCode,
    ProtocolViolationCode,
    ViolationProtocolNameCode,
    ViolationProtocolVersionCode,
    ViolationReservedBitCode,
    ViolationUsernameFlagNoValueCode,
    ViolationPasswordFlagNoValueCode,
    ViolationUsernameNoFlagCode,
    ViolationPasswordNoFlagCode,
    ViolationPasswordTooLongCode,
    ViolationUsernameTooLongCode,
    ViolationMissingPacketIDCode,
    ViolationSurplusPacketIDCode,
    ViolationQosOutOfRangeCode,
    ViolationSecondConnectCode,
    ViolationNonZeroExpiryCode,
    ViolationFirstPacketNotConnectCode,
    ViolationWillFlagNoPayloadCode,
    ViolationWillFlagSurplusRetainCode,
    ViolationTopicWildcardsCode,
    ViolationContainedSubscriptionIDCode,
    ViolationSharedNoLocalCode,
    ViolationNoFiltersCode,
    ViolationInvalidReasonCode,
    ViolationOversizeSubscriptionIDCode,
    ViolationDupNoQosCode,
    ViolationUnsupportedPropertyCode,
    ViolationNoTopicOrAliasCode,
    ImplementationSpecificErrorCode,
    RejectPacketCode,
    UnsupportedProtocolVersionCode,
    ClientIdentifierNotValidCode,
    BadUsernameOrPasswordCode,
    NotAuthorizedCode,
    ServerUnavailableCode,
    ServerBusyCode,
    ServerShuttingDownCode,
    SessionTakeoverCode,
    TopicFilterInvalidCode,
    TopicNameInvalidCode,
    PacketIDInUseCode,
    PacketIDNotFoundCode,
    ReceiveMaximumExceededCode,
    TopicAliasInvalidCode,
    PacketTooLargeCode,
    QuotaExceededCode,
    TooManyPendingWritesCode,
    PayloadFormatInvalidCode,
    RetainNotSupportedCode,
    QosNotSupportedCode,
    SharedSubscriptionsNotSupportedCode,
    ConnectionRateExceededCode,
    SubscriptionIDsNotSupportedCode,
    WildcardSubscriptionsNotSupportedCode,
    InlineHandlerInvalidCode,
    V3UnacceptableProtocolVersionCode,
    V3IdentifierRejectedCode,
    V3ServerUnavailableCode,
    V3BadUsernameOrPasswordCode,
    V3NotAuthorizedCode,
};

std::optional<Code> QosGrantCode(uint8_t qos) {
  // Must precede the indexing: qos 3 would read past the three entries.
  if (qos >= QosGrantCodes.size()) return std::nullopt;
  return QosGrantCodes[qos];
}

std::optional<Code> V5ToV3ConnackCode(const Code& code) {
  for (const auto& [key, result] : V5ToV3ConnackCodes) {
    // Comparing the byte alone would not do: malformed username and malformed topic are both 0x81,
    // but only the former has an entry.
    if (key == code) return result;
  }
  return std::nullopt;
}

Code V3ConnackCode(const Code& code) {
  if (std::optional<Code> v3 = V5ToV3ConnackCode(code)) return *v3;
  // Version 3 return codes lie below 0x80, so a code already translated passes through unchanged.
  if (!code.Failed()) return code;
  // For example, "server busy" (0x89) has no entry and is sent as 3.
  return V3ServerUnavailableCode;
}

}  // namespace nerra::mqtt::packets
