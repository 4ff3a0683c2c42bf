// Decoding failures and validation of every packet type, with their reason codes.
#include <gtest/gtest.h>

#include "mqtt/packets/packets.h"
#include "test_util.h"

namespace nerra::mqtt::packets {
namespace {

using testing::CodeText;
using testing::Hex;

// One packet that must not decode, with the protocol version handed to the decoder and the code
// the error has to carry.
struct FailCase {
  const char* name;
  uint8_t version;
  std::string bytes;  // the whole packet
  Code want;
  // When set, the error must be exactly the code; otherwise the message is `message`
  // (when not empty).
  bool plain;
  // Compared with the full error text whenever it isn't empty. Rows that are neither plain nor
  // have a message check the code alone.
  std::string message;
};

TEST(Decode, FailuresCarryTheirCodes) {
  // Copied into a std::string because the rows below join it with a literal by +, which a
  // string_view doesn't support. The decoder gives this text for a NUL inside a string as well as
  // for bad UTF-8.
  const std::string kUtf8 = std::string(MalformedUTF8Code.reason);
  // Quoted parts of the hex are literal characters. The first byte holds the packet type in its
  // high four bits and flags in the low four: 0x36 is a PUBLISH with flags 0110, so QoS 3, and
  // 0x38 sets the duplicate flag at QoS 0. Most later rows have a fitting remaining length and
  // break one field inside the body. In "property runs past its block" the four bytes of property
  // 2 are present, but the block length of 2 ends after the first of them, so the decoder must
  // respect the block, not just the body.
  const FailCase cases[] = {
      // Fixed header and remaining length.
      {"remaining length of five bytes", 4, Hex("30 ff ff ff ff 01"),
       MalformedVariableByteIntegerCode, true, ""},
      {"publish qos 3", 4, Hex("36 03 00 01 'a'"), ViolationQosOutOfRangeCode, true, ""},
      {"dup at qos 0", 4, Hex("38 03 00 01 'a'"), ViolationDupNoQosCode, true, ""},
      {"pubrel flags 0000", 4, Hex("60 02 00 01"), MalformedFlagsCode, true, ""},
      {"subscribe flags 0011", 4, Hex("83 06 00 01 00 01 'a' 00"), MalformedFlagsCode, true, ""},
      {"puback flags 0001", 4, Hex("41 02 00 01"), MalformedFlagsCode, true, ""},
      {"connect flags 0010", 4, Hex("12 00"), MalformedFlagsCode, true, ""},
      {"body shorter than its length", 4, Hex("30 05 00 01 'a'"), MalformedOffsetBytesCode, true,
       ""},
      {"reserved type 0", 4, Hex("00 00"), ProtocolViolationCode, true, ""},

      // CONNECT.
      {"connect empty", 4, Hex("10 00"), MalformedProtocolNameCode, true, ""},
      {"connect truncated protocol name", 4, Hex("10 03 00 04 'M'"), MalformedProtocolNameCode,
       true, ""},
      {"connect no version", 4, Hex("10 06 00 04 'MQTT'"), MalformedProtocolVersionCode, true, ""},
      {"connect no flags", 4, Hex("10 07 00 04 'MQTT' 04"), MalformedFlagsCode, true, ""},
      {"connect no keepalive", 4, Hex("10 09 00 04 'MQTT' 04 02 00"), MalformedKeepaliveCode, true,
       ""},
      {"connect client id with nul", 4, Hex("10 0f 00 04 'MQTT' 04 02 00 3c 00 03 61 00 62"),
       ClientIdentifierNotValidCode, true, ""},
      {"connect client id missing", 4, Hex("10 0a 00 04 'MQTT' 04 02 00 3c"),
       ClientIdentifierNotValidCode, true, ""},
      {"connect v5 property not valid in connect", 5,
       Hex("10 10 00 04 'MQTT' 05 02 00 3c 03 23 00 01 00 00"), MalformedPropertiesCode, false,
       "property type 35 not valid for packet type 1: protocol violation: unsupported property: "
       "malformed packet: properties"},
      {"connect v5 property block past the body", 5, Hex("10 0d 00 04 'MQTT' 05 02 00 3c 09 00 00"),
       MalformedPropertiesCode, false,
       "malformed packet: offset bytes out of range: malformed packet: properties"},
      {"connect v5 bad will properties", 5,
       Hex("10 16 00 04 'MQTT' 05 06 00 3c 00 00 01 'c' 02 11 00 00 01 't' 00 00"),
       MalformedWillPropertiesCode, true, ""},
      {"connect will topic invalid utf-8", 4,
       Hex("10 13 00 04 'MQTT' 04 06 00 3c 00 01 'c' 00 02 c0 80 00 00"), MalformedWillTopicCode,
       true, ""},
      {"connect will message missing", 4, Hex("10 10 00 04 'MQTT' 04 06 00 3c 00 01 'c' 00 01 't'"),
       MalformedWillMessageCode, true, ""},
      {"connect username flag, nothing left", 4, Hex("10 0d 00 04 'MQTT' 04 82 00 3c 00 01 'c'"),
       ViolationUsernameFlagNoValueCode, true, ""},
      {"connect username truncated", 4, Hex("10 0f 00 04 'MQTT' 04 82 00 3c 00 01 'c' 00 05"),
       MalformedUsernameCode, true, ""},
      {"connect password flag, nothing left", 4, Hex("10 0d 00 04 'MQTT' 04 42 00 3c 00 01 'c'"),
       MalformedPasswordCode, true, ""},

      // CONNACK.
      {"connack empty", 4, Hex("20 00"), MalformedSessionPresentCode, false,
       "malformed packet: offset boolean out of range: malformed packet: session present"},
      {"connack one byte", 4, Hex("20 01 00"), MalformedReasonCodeCode, false,
       "malformed packet: offset byte out of range: malformed packet: reason code"},
      {"connack v5 without property length", 5, Hex("20 02 00 00"), MalformedPropertiesCode, false,
       ""},

      // PUBLISH.
      {"publish topic truncated", 4, Hex("30 03 00 05 'a'"), MalformedTopicCode, false,
       "malformed packet: offset bytes out of range: malformed packet: topic"},
      {"publish topic invalid utf-8", 4, Hex("30 04 00 02 c0 80"), MalformedTopicCode, false,
       kUtf8 + ": malformed packet: topic"},
      {"publish topic with nul", 4, Hex("30 05 00 03 61 00 62"), MalformedTopicCode, false,
       kUtf8 + ": malformed packet: topic"},
      {"publish no topic length", 4, Hex("30 01 00"), MalformedTopicCode, false,
       "malformed packet: offset uint out of range: malformed packet: topic"},
      {"publish packet id cut short", 4, Hex("32 04 00 01 'a' 00"), MalformedPacketIDCode, false,
       "malformed packet: offset uint out of range: malformed packet: packet identifier"},
      {"publish v5 session expiry", 5, Hex("30 09 00 01 'a' 05 11 00 00 00 01"),
       MalformedPropertiesCode, false,
       "property type 17 not valid for packet type 3: protocol violation: unsupported property: "
       "malformed packet: properties"},
      {"publish v5 duplicate payload format", 5, Hex("30 08 00 01 'a' 04 01 00 01 01"),
       MalformedPropertiesCode, false, ""},
      {"publish v5 property runs past its block", 5, Hex("30 09 00 01 'a' 02 02 00 00 00 01"),
       MalformedPropertiesCode, false, ""},
      {"publish v5 no property length", 5, Hex("30 03 00 01 'a'"), MalformedPropertiesCode, false,
       ""},

      // Acknowledgements.
      {"puback empty", 4, Hex("40 00"), MalformedPacketIDCode, false,
       "malformed packet: offset uint out of range: malformed packet: packet identifier"},
      {"pubrec one byte", 5, Hex("50 01 00"), MalformedPacketIDCode, false, ""},
      {"pubcomp v5 bad property", 5, Hex("70 06 00 01 00 02 01 00"), MalformedPropertiesCode, false,
       ""},
      {"pubrel v5 property block past the body", 5, Hex("62 04 00 01 00 05"),
       MalformedPropertiesCode, false, ""},

      // SUBSCRIBE.
      {"subscribe empty", 4, Hex("82 00"), MalformedPacketIDCode, true, ""},
      {"subscribe one byte", 4, Hex("82 01 00"), MalformedPacketIDCode, true, ""},
      {"subscribe v4 qos 4", 4, Hex("82 06 00 01 00 01 'a' 04"), ViolationQosOutOfRangeCode, true,
       ""},
      {"subscribe v4 qos 3", 4, Hex("82 06 00 01 00 01 'a' 03"), ViolationQosOutOfRangeCode, true,
       ""},
      {"subscribe v5 qos 3", 5, Hex("82 07 00 01 00 00 01 'a' 03"), ViolationQosOutOfRangeCode,
       true, ""},
      {"subscribe v5 retain handling 3", 5, Hex("82 07 00 01 00 00 01 'a' 31"),
       ProtocolViolationCode, true, ""},
      {"subscribe v4 filter without qos", 4, Hex("82 05 00 01 00 01 'a'"), MalformedQosCode, true,
       ""},
      {"subscribe v5 filter without options", 5, Hex("82 06 00 01 00 00 01 'a'"), MalformedQosCode,
       true, ""},
      {"subscribe filter with nul", 4, Hex("82 08 00 01 00 03 61 00 62 00"), MalformedTopicCode,
       true, ""},
      {"subscribe filter truncated", 4, Hex("82 05 00 01 00 09 'a'"), MalformedTopicCode, true, ""},
      {"subscribe v5 two subscription identifiers", 5,
       Hex("82 0b 00 01 04 0b 01 0b 02 00 01 'a' 00"), MalformedPropertiesCode, false, ""},
      {"subscribe v5 property not valid", 5, Hex("82 09 00 01 02 01 01 00 01 'a' 00"),
       MalformedPropertiesCode, false, ""},

      // SUBACK, UNSUBSCRIBE, UNSUBACK.
      {"suback one byte", 4, Hex("90 01 00"), MalformedPacketIDCode, false,
       "malformed packet: offset uint out of range: malformed packet: packet identifier"},
      {"suback v5 no property length", 5, Hex("90 02 00 01"), MalformedPropertiesCode, false, ""},
      {"unsubscribe one byte", 4, Hex("a2 01 00"), MalformedPacketIDCode, false, ""},
      {"unsubscribe filter with nul", 4, Hex("a2 07 00 01 00 03 61 00 62"), MalformedTopicCode,
       false, kUtf8 + ": malformed packet: topic"},
      {"unsubscribe filter truncated", 4, Hex("a2 05 00 01 00 04 'a'"), MalformedTopicCode, false,
       "malformed packet: offset bytes out of range: malformed packet: topic"},
      {"unsuback empty", 5, Hex("b0 00"), MalformedPacketIDCode, false, ""},
      {"unsuback v5 bad property", 5, Hex("b0 05 00 01 02 0b 01"), MalformedPropertiesCode, false,
       ""},

      // DISCONNECT, AUTH.
      {"disconnect v5 bad property", 5, Hex("e0 03 00 01 01"), MalformedPropertiesCode, false, ""},
      {"disconnect v5 session expiry cut short", 5, Hex("e0 05 00 03 11 00 00"),
       MalformedPropertiesCode, false, ""},
      {"auth v5 topic alias", 5, Hex("f0 05 00 03 23 00 01"), MalformedPropertiesCode, false, ""},
  };
  for (const FailCase& c : cases) {
    testing::WriteSeed(std::string("bad ") + c.name, c.version, c.bytes);
    auto r = DecodePacket(c.bytes, c.version);
    // The assertion leaves the test on an unexpected success, because error() below needs a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.name;
    const Error& e = r.error();
    // IsCode looks through the whole error, so this holds for a bare code and for one wrapped
    // around a lower message.
    EXPECT_TRUE(IsCode(e, c.want)) << c.name << ": " << e.message();
    // A bare code has just its own reason as message. Any added context would make the texts
    // differ, so this pins that the decoder returned the code unwrapped.
    if (c.plain) EXPECT_EQ(e.message(), c.want.reason) << c.name;
    if (!c.message.empty()) EXPECT_EQ(e.message(), c.message) << c.name;
    // A decoder's own code hides the code of the step below it.
    if (!c.plain && c.want == MalformedPropertiesCode) {
      // The text may still name the lower cause. For CONNECT with property 35 the message contains
      // "unsupported property", but the code found in the error is the one for malformed
      // properties, so callers can't branch on the lower one.
      EXPECT_FALSE(IsCode(e, ViolationUnsupportedPropertyCode)) << c.name;
    }
  }
}

TEST(Decode, AcceptedEdgeForms) {
  // Bytes after the last field are ignored.
  auto unsuback = DecodePacket(Hex("b0 04 00 05 00 11"), 4);
  ASSERT_TRUE(unsuback.ok());
  EXPECT_EQ(unsuback->packet_id, 5);
  // The remaining length is 4: two bytes for packet id 5, then 00 11. Version 4 has no reason
  // codes in UNSUBACK, so those two bytes are left over and must not show up here.
  EXPECT_TRUE(unsuback->reason_codes.empty());

  // Version 5 acknowledgements: two bytes mean success, a third byte is the reason.
  auto pubrec2 = DecodePacket(Hex("50 02 00 07"), 5);
  ASSERT_TRUE(pubrec2.ok());
  EXPECT_EQ(pubrec2->reason_code, 0);
  auto pubrec3 = DecodePacket(Hex("50 03 00 07 10"), 5);
  ASSERT_TRUE(pubrec3.ok());
  EXPECT_EQ(pubrec3->reason_code, 0x10);
  // With a remaining length of 3 the packet ends right after the reason, without a property
  // length. That is accepted and leaves the properties at their defaults, whereas a SUBACK without
  // a property length fails in the table above.
  EXPECT_EQ(pubrec3->properties, Properties{});
  // Version 4 acknowledgements read only the id.
  auto puback4 = DecodePacket(Hex("40 03 00 07 87"), 4);
  ASSERT_TRUE(puback4.ok());
  // The third byte, 0x87, would be a failure in version 5. Here it is skipped and the reason stays
  // 0.
  EXPECT_EQ(puback4->reason_code, 0);

  // DISCONNECT and AUTH bodies by their length.
  auto d0 = DecodePacket(Hex("e0 00"), 5);
  ASSERT_TRUE(d0.ok());
  // A version 5 DISCONNECT with an empty body is valid and counts as reason 0.
  EXPECT_EQ(d0->reason_code, 0);
  auto d1 = DecodePacket(Hex("e0 01 04"), 5);
  ASSERT_TRUE(d1.ok());
  EXPECT_EQ(d1->reason_code, DisconnectWithWillCode.code);
  auto d4 = DecodePacket(Hex("e0 01 8e"), 4);  // version 4 reads nothing
  ASSERT_TRUE(d4.ok());
  // The same one-byte form that gave 0x04 in version 5 is ignored here, so 0x8e doesn't reach the
  // packet.
  EXPECT_EQ(d4->reason_code, 0);
  auto a0 = DecodePacket(Hex("f0 00"), 5);
  ASSERT_TRUE(a0.ok());
  // An empty AUTH body leaves reason 0, which AuthValidate accepts as success.
  EXPECT_EQ(a0->AuthValidate(), SuccessCode);
  auto a1 = DecodePacket(Hex("f0 01 18"), 5);
  ASSERT_TRUE(a1.ok());
  EXPECT_EQ(a1->reason_code, 0x18);
  EXPECT_EQ(a1->AuthValidate(), SuccessCode);

  // Version 5 subscription options: bits 6 and 7 are ignored.
  auto sub = DecodePacket(Hex("82 07 00 01 00 00 01 'a' c1"), 5);
  ASSERT_TRUE(sub.ok());
  // The options byte 0xc1 is 1100 0001 in binary. The two low bits give QoS 1, and the two top
  // bits are dropped instead of causing an error.
  EXPECT_EQ(sub->filters.at(0).qos, 1);
  // One subscription identifier applies to every filter.
  auto sub2 = DecodePacket(Hex("82 0d 00 01 02 0b 05 00 01 'a' 00 00 01 'b' 01"), 5);
  ASSERT_TRUE(sub2.ok());
  // The property block 02 0b 05 comes once, before both filters, and the decoder copies its value
  // 5 into each of them. Two identifiers in one SUBSCRIBE are an error, as a row of the table
  // above shows.
  ASSERT_EQ(sub2->filters.size(), 2u);
  EXPECT_EQ(sub2->filters[0].identifier, 5);
  EXPECT_EQ(sub2->filters[1].identifier, 5);

  // A CONNECT sets its own version; the reserved bit is kept for validation.
  auto con = DecodePacket(Hex("10 0d 00 04 'MQTT' 04 03 00 3c 00 01 'c'"), 0);
  ASSERT_TRUE(con.ok());
  // The caller passes version 0 because it isn't known before CONNECT. The decoder takes 4 from
  // the byte after the protocol name.
  EXPECT_EQ(con->protocol_version, 4);
  // The connect flags are 03: bit 0 is the reserved bit and bit 1 asks for a clean session.
  // Decoding succeeds, so a caller that skips ConnectValidate would miss the violation.
  EXPECT_EQ(con->reserved_bit, 1);
  EXPECT_EQ(con->ConnectValidate(), ViolationReservedBitCode);

  // A PUBLISH may carry several subscription identifiers.
  auto pub = DecodePacket(Hex("30 08 00 01 'a' 04 0b 01 0b 02"), 5);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  // The property block is four bytes long and holds identifier 0x0b twice, with values 1 and 2.
  // Their order on the wire is kept.
  EXPECT_EQ(pub->properties.subscription_identifier, (std::vector<int64_t>{1, 2}));
}

TEST(Validate, Connect) {
  // Builds a version 4 CONNECT that passes validation, so that a case below needs to change just
  // the fields it is about.
  auto base = [] {
    Packet pk;
    pk.fixed_header.type = Connect;
    pk.protocol_version = 4;
    pk.connect->protocol_name = "MQTT";
    pk.connect->client_identifier = "c";
    return pk;
  };
  // The edit is a plain function pointer, which a lambda converts to as long as it captures
  // nothing.
  struct Case {
    const char* name;
    void (*edit)(Packet&);
    Code want;
  } cases[] = {
      {"sound v4", [](Packet&) {}, SuccessCode},
      {"sound v5", [](Packet& p) { p.protocol_version = 5; }, SuccessCode},
      {"sound v3",
       [](Packet& p) {
         // Name and version are checked as a pair: "MQIsdp" goes with 3, and "MQTT" with 4 or 5.
         // The two mixed pairs below fail on the version, not on the name.
         p.connect->protocol_name = "MQIsdp";
         p.protocol_version = 3;
       },
       SuccessCode},
      {"empty client id", [](Packet& p) { p.connect->client_identifier.clear(); }, SuccessCode},
      {"protocol name with a space", [](Packet& p) { p.connect->protocol_name = "MQTT "; },
       ViolationProtocolNameCode},
      {"MQTT version 3", [](Packet& p) { p.protocol_version = 3; }, ViolationProtocolVersionCode},
      {"MQIsdp version 4", [](Packet& p) { p.connect->protocol_name = "MQIsdp"; },
       ViolationProtocolVersionCode},
      {"reserved bit", [](Packet& p) { p.reserved_bit = 1; }, ViolationReservedBitCode},
      {"password too long",
       [](Packet& p) {
         // 65536 is one more than a two-byte length prefix can express. The flag is set too, so
         // that the length is what fails and not a missing flag.
         p.connect->password.assign(65536, 'p');
         p.connect->password_flag = true;
       },
       ViolationPasswordTooLongCode},
      {"username too long",
       [](Packet& p) {
         // As with the password, the flag is set to keep the "no flag" check out of the way.
         p.connect->username.assign(65536, 'u');
         p.connect->username_flag = true;
       },
       ViolationUsernameTooLongCode},
      {"username without flag", [](Packet& p) { p.connect->username = "u"; },
       ViolationUsernameNoFlagCode},
      {"empty username with flag", [](Packet& p) { p.connect->username_flag = true; }, SuccessCode},
      {"password flag, empty password", [](Packet& p) { p.connect->password_flag = true; },
       ViolationPasswordFlagNoValueCode},
      {"password without flag", [](Packet& p) { p.connect->password = "p"; },
       ViolationPasswordNoFlagCode},
      {"client id too long", [](Packet& p) { p.connect->client_identifier.assign(65536, 'c'); },
       ClientIdentifierNotValidCode},
      {"will with topic and empty message",
       [](Packet& p) {
         // A will needs its topic, but its message may be empty. The next case is the reverse: a
         // payload is there, the topic is missing, and validation fails.
         p.connect->will_flag = true;
         p.connect->will_topic = "a";
       },
       SuccessCode},
      {"will without topic",
       [](Packet& p) {
         p.connect->will_flag = true;
         p.connect->will_payload = "m";
       },
       ViolationWillFlagNoPayloadCode},
      {"will qos 3",
       [](Packet& p) {
         // The topic is filled in so that the missing-topic check passes and the QoS range decides
         // the result.
         p.connect->will_flag = true;
         p.connect->will_topic = "a";
         p.connect->will_qos = 3;
       },
       ViolationQosOutOfRangeCode},
      {"will retain without will", [](Packet& p) { p.connect->will_retain = true; },
       ViolationWillFlagSurplusRetainCode},
  };
  for (const Case& c : cases) {
    // Each case starts from a new packet, so one edit can't leak into the next.
    Packet pk = base();
    c.edit(pk);
    EXPECT_EQ(pk.ConnectValidate(), c.want) << c.name;
  }
}

TEST(Validate, ConnectDecodedCredentials) {
  // A zero-length password with its flag decodes, then fails validation; a zero-length user
  // name with its flag passes.
  auto pass = DecodePacket(Hex("10 0f 00 04 'MQTT' 04 42 00 3c 00 01 'c' 00 00"), 0);
  ASSERT_TRUE(pass.ok());
  // The connect flags 42 announce a password and a clean session, and the final 00 00 is a
  // password of length zero. The decoder accepts it because the length field is present. In the
  // table above the same flag with nothing left in the body already fails while decoding.
  EXPECT_EQ(pass->ConnectValidate(), ViolationPasswordFlagNoValueCode);
  auto user = DecodePacket(Hex("10 0f 00 04 'MQTT' 04 82 00 3c 00 01 'c' 00 00"), 0);
  ASSERT_TRUE(user.ok());
  // The flags 82 announce a user name instead. An empty user name is allowed, so the same final 00
  // 00 passes here.
  EXPECT_EQ(user->ConnectValidate(), SuccessCode);
}

TEST(Validate, Publish) {
  // The alias and its flag are separate so that a row can tell "alias 0 was sent", which is
  // invalid, from "no alias at all", which is fine.
  struct Case {
    const char* name;
    std::string topic;
    uint8_t qos;
    uint16_t id;
    uint16_t alias;
    bool alias_flag;
    std::vector<int64_t> sub_ids;
    Code want;
  } cases[] = {
      {"sound", "a/b", 1, 1, 0, false, {}, SuccessCode},
      {"qos 1 without id", "a", 1, 0, 0, false, {}, ViolationMissingPacketIDCode},
      {"qos 0 with id", "a", 0, 3, 0, false, {}, ViolationSurplusPacketIDCode},
      {"plus in topic", "a/+/c", 0, 0, 0, false, {}, ViolationTopicWildcardsCode},
      {"hash in topic before alias check", "a/#", 0, 0, 11, true, {}, ViolationTopicWildcardsCode},
      {"alias above maximum", "a", 0, 0, 11, true, {}, TopicAliasInvalidCode},
      {"alias at maximum", "a", 0, 0, 10, true, {}, SuccessCode},
      {"empty topic without alias", "", 0, 0, 0, false, {}, ViolationNoTopicOrAliasCode},
      {"empty topic with alias", "", 0, 0, 3, true, {}, SuccessCode},
      {"alias flag with alias 0", "a", 0, 0, 0, true, {}, TopicAliasInvalidCode},
      {"subscription identifier", "a", 0, 0, 0, false, {1}, ViolationContainedSubscriptionIDCode},
  };
  for (const Case& c : cases) {
    Packet pk;
    // The whole header is replaced, so the fields not named here take their defaults.
    pk.fixed_header = {.type = Publish, .qos = c.qos};
    pk.topic_name = c.topic;
    pk.packet_id = c.id;
    pk.properties.topic_alias = c.alias;
    pk.properties.topic_alias_flag = c.alias_flag;
    pk.properties.subscription_identifier = c.sub_ids;
    // The argument is the highest topic alias allowed: 10 passes and 11 fails. The row with both
    // "a/#" and alias 11 fixes the order of the checks, since the wildcard has to be reported
    // first.
    EXPECT_EQ(pk.PublishValidate(10), c.want) << c.name;
  }
  Packet pk;
  pk.fixed_header = {.type = Publish};
  pk.topic_name = "a";
  pk.properties.topic_alias = 1;
  // A maximum of 0 allows no alias. This packet doesn't set topic_alias_flag, so a nonzero alias
  // above the maximum is refused on its value alone.
  EXPECT_EQ(pk.PublishValidate(0), TopicAliasInvalidCode);
}

TEST(Validate, SubscribeUnsubscribeAuth) {
  Packet sub;
  sub.fixed_header = {.type = Subscribe, .qos = 1};
  sub.packet_id = 1;
  // The packet id is valid here, so the empty filter list is what fails.
  EXPECT_EQ(sub.SubscribeValidate(), ViolationNoFiltersCode);
  // 268435455 is 2^28 - 1, the largest value that four bytes of seven bits each can hold in MQTT's
  // variable byte integer.
  sub.filters = {{.filter = "a", .identifier = 268435455}};
  EXPECT_EQ(sub.SubscribeValidate(), SuccessCode);
  sub.filters[0].identifier = 268435456;
  EXPECT_EQ(sub.SubscribeValidate(), ViolationOversizeSubscriptionIDCode);
  sub.packet_id = 0;
  // The identifier from the step above is still too large, so this also fixes the order: a missing
  // packet id is reported before an oversize identifier.
  EXPECT_EQ(sub.SubscribeValidate(), ViolationMissingPacketIDCode);

  // A decoded SUBSCRIBE and UNSUBSCRIBE with packet id 0 fail validation.
  auto s0 = DecodePacket(Hex("82 06 00 00 00 01 'a' 00"), 4);
  ASSERT_TRUE(s0.ok());
  // Decoding reads the two id bytes without judging them, so rejecting 0 is left to the validator.
  EXPECT_EQ(s0->SubscribeValidate(), ViolationMissingPacketIDCode);
  auto u0 = DecodePacket(Hex("a2 05 00 00 00 01 'a'"), 4);
  ASSERT_TRUE(u0.ok());
  EXPECT_EQ(u0->UnsubscribeValidate(), ViolationMissingPacketIDCode);
  auto u1 = DecodePacket(Hex("a2 02 00 01"), 4);
  ASSERT_TRUE(u1.ok());
  // The body ends after the packet id. That decodes to an empty filter list, and the validator
  // turns it down.
  EXPECT_EQ(u1->UnsubscribeValidate(), ViolationNoFiltersCode);

  for (uint8_t rc : {0x00, 0x18, 0x19}) {
    // Just the reason code is set and the packet type keeps its default, so the type can't be what
    // decides the result.
    Packet a{.reason_code = rc};
    EXPECT_EQ(a.AuthValidate(), SuccessCode) << int(rc);
  }
  for (uint8_t rc : {0x01, 0x04, 0x87, 0x80}) {
    Packet a{.reason_code = rc};
    // Codes that are valid in other packets, such as 0x04 in DISCONNECT, are still refused for
    // AUTH. The cast to int makes a failure print a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(a.AuthValidate(), ViolationInvalidReasonCode) << int(rc);
  }
}

TEST(Validate, ReasonCodeValid) {
  // Whether a code is valid depends on the packet type: 0x92 is accepted in PUBREL and refused in
  // PUBREC, and 0x10 the other way round. For PUBACK even 0xff passes.
  struct Case {
    uint8_t type;
    uint8_t code;
    bool ok;
  } cases[] = {
      {Pubrel, 0x92, true},   {Pubrel, 0x10, false},   {Pubcomp, 0x00, true},
      {Pubcomp, 0x80, false}, {Pubrec, 0x10, true},    {Pubrec, 0x99, true},
      {Pubrec, 0x92, false},  {Puback, 0x10, true},    {Puback, 0xff, true},
      {Suback, 0x01, true},   {Suback, 0xA2, true},    {Suback, 0x11, false},
      {Unsuback, 0x11, true}, {Unsuback, 0x10, false},
  };
  for (const Case& c : cases) {
    Packet pk;
    pk.fixed_header.type = c.type;
    pk.reason_code = c.code;
    // ReasonCodeValid picks its rule from the header type, so both fields have to be set before
    // the call.
    EXPECT_EQ(pk.ReasonCodeValid(), c.ok) << int(c.type) << " " << int(c.code);
  }
}

}  // namespace
}  // namespace nerra::mqtt::packets
