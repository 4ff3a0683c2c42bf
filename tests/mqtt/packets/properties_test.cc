/*
 * Checks the MQTT 5 property block in both directions: Encode turns a Properties value into bytes,
 * and Decode fills one from bytes. The block is a variable-length size followed by identifier and
 * value pairs. What gets written depends on the packet type, the presence flags and the Mods
 * limits, so a table pairs inputs with the exact hex expected. The decoder is fed broken blocks
 * together with the code each must yield. Round trips tie the two sides together and compare whole
 * values, so a lost flag counts as a failure.
 */
#include <gtest/gtest.h>

#include "mqtt/packets/packets.h"
#include "test_util.h"

namespace nerra::mqtt::packets {
namespace {

using testing::CodeText;
using testing::Hex;
using testing::ToHex;

// Gives the block as hex. The default mods allow response information, and n is a size counted in
// addition to the properties when max_size is applied. The streamed error text is evaluated just
// on failure, so error() is not called on a good status.
std::string EncodeProps(const Properties& p, uint8_t type,
                        Mods mods = {.allow_response_info = true}, int64_t n = 0) {
  mempool::ByteBuffer out;
  Status st = p.Encode(type, mods, out, n);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return ToHex(out.Bytes());
}

// A flag separates an intended 0 from an unset field: payload format 0 with its flag gives 02 01
// 00, while a 1 without the flag is left out. A message expiry of 0 is not written. Subscription
// identifiers of 0 and below are skipped, so {0, 5, -1, 300} leaves 5 and 300, the latter as ac 02
// since 300 = 44 + 2 * 128.
TEST(PropertiesEncode, PresenceRules) {
  struct Case {
    const char* name;
    Properties p;
    uint8_t type;
    Mods mods;
    // The whole block with its size in front. In the ascending order case the size is 0x15, or 21:
    // 2 + 5 + 4 + 3 + 7 bytes, sorted by identifier and not by the order of the fields.
    std::string hex;
  } cases[] = {
      {"empty", {}, Publish, {}, "00"},
      {"empty connack", {}, Connack, {}, "00"},
      {"payload format 0 with flag",
       {.payload_format = 0, .payload_format_flag = true},
       Publish,
       {},
       "02 01 00"},
      {"payload format without flag", {.payload_format = 1}, Publish, {}, "00"},
      {"message expiry 0", {.message_expiry_interval = 0}, Publish, {}, "00"},
      {"session expiry 0 with flag",
       {.session_expiry_interval_flag = true},
       Connack,
       {},
       "05 11 00 00 00 00"},
      {"session expiry not in publish",
       {.session_expiry_interval = 9, .session_expiry_interval_flag = true},
       Publish,
       {},
       "00"},
      {"subscription identifiers",
       {.subscription_identifier = {0, 5, -1, 300}},
       Publish,
       {},
       "05 0b 05 0b ac 02"},
      {"response topic with wildcard",
       {.response_topic = "a/+"},
       Publish,
       {.allow_response_info = true},
       "00"},
      {"response topic with hash",
       {.response_topic = "a/#"},
       Publish,
       {.allow_response_info = true},
       "00"},
      {"response topic allowed",
       {.response_topic = "r"},
       Publish,
       {.allow_response_info = true},
       "04 08 00 01 72"},
      {"response topic not allowed", {.response_topic = "r"}, Publish, {}, "00"},
      {"correlation data needs response info", {.correlation_data = "c"}, Publish, {}, "00"},
      {"maximum qos 2", {.maximum_qos = 2, .maximum_qos_flag = true}, Connack, {}, "00"},
      {"maximum qos 1", {.maximum_qos = 1, .maximum_qos_flag = true}, Connack, {}, "02 24 01"},
      {"maximum qos 0", {.maximum_qos = 0, .maximum_qos_flag = true}, Connack, {}, "02 24 00"},
      {"topic alias needs flag and value", {.topic_alias = 3}, Publish, {}, "00"},
      {"topic alias", {.topic_alias = 3, .topic_alias_flag = true}, Publish, {}, "03 23 00 03"},
      {"reason string dropped by max size",
       {.reason_string = "abc"},
       Puback,
       {.max_size = 8},
       "00"},
      {"user properties",
       {.user = {{"k", "v"}, {"k", "w"}}},
       Puback,
       {},
       "0e 26 00 01 6b 00 01 76 26 00 01 6b 00 01 77"},
      {"problem info disallowed",
       {.user = {{"k", "v"}}, .content_type = "t", .reason_string = "r"},
       Publish,
       {.disallow_problem_info = true},
       "04 03 00 01 74"},
      {"ascending order",
       {.user = {{"k", "v"}},
        .content_type = "t",
        .message_expiry_interval = 7,
        .topic_alias = 1,
        .payload_format = 1,
        .payload_format_flag = true,
        .topic_alias_flag = true},
       Publish,
       {},
       "15 01 01 02 00 00 00 07 03 00 01 74 23 00 01 26 00 01 6b 00 01 76"},
  };
  for (const Case& c : cases) {
    mempool::ByteBuffer out;
    // The final 2 matters just where max_size is set: the reason string "abc" takes 6 bytes, and 2
    // + 6 is not below 8, so it is dropped. A max_size of 0 sets no limit.
    ASSERT_TRUE(c.p.Encode(c.type, c.mods, out, 2).ok()) << c.name;
    EXPECT_EQ(ToHex(out.Bytes()), c.hex) << c.name;
  }
}

TEST(PropertiesEncode, SizeLimitsForProblemInformation) {
  Properties rs{.reason_string = "abc"};
  EXPECT_EQ(EncodeProps(rs, Puback, {.max_size = 8}, 2), "00");  // 2 + 5 + 1 is not below 8
  EXPECT_EQ(EncodeProps(rs, Puback, {.max_size = 9}, 2), "06 1f 00 03 61 62 63");
  // Two user properties that fit only one at a time are both dropped.
  Properties up{.user = {{"a", "b"}, {"c", "d"}}};
  // Each pair takes 7 bytes, so one would bring the total to 9 and both to 16. Against 12 neither
  // is written; against 18 both go out, 0x0e bytes in all.
  EXPECT_EQ(EncodeProps(up, Puback, {.max_size = 12}, 2), "00");
  EXPECT_EQ(EncodeProps(up, Puback, {.max_size = 18}, 2),
            "0e 26 00 01 61 00 01 62 26 00 01 63 00 01 64");
}

TEST(PropertiesEncode, RefusesOversizeValues) {
  mempool::ByteBuffer out;
  // 65536 is one more than a two-byte length prefix can hold, and 268435456 below is one more than
  // a four-byte variable integer can hold.
  Properties p{.content_type = std::string(65536, 'x')};
  EXPECT_TRUE(IsCode(p.Encode(Publish, {}, out, 0), PacketTooLargeCode));
  Properties u{.user = {{"k", std::string(70000, 'v')}}};
  EXPECT_TRUE(IsCode(u.Encode(Publish, {}, out, 0), PacketTooLargeCode));
  Properties s{.subscription_identifier = {268435456}};
  EXPECT_TRUE(IsCode(s.Encode(Publish, {}, out, 0), ViolationOversizeSubscriptionIDCode));
  // The same buffer went through the three calls, so this also shows that a refused Encode leaves
  // no partial block behind.
  EXPECT_EQ(out.Len(), 0u);
}

// Reads are bounded by the declared block size, not by the input. In 03 02 00 00 00 00 the size 3
// covers the identifier and two bytes, so the four-byte integer fails although its bytes are
// there. Content type and topic alias must not occur twice; a subscription identifier may repeat
// in Publish but not in Subscribe.
TEST(PropertiesDecode, Failures) {
  struct Case {
    const char* name;
    uint8_t type;
    std::string block;
    Code want;
  } cases[] = {
      {"session expiry in publish", Publish, Hex("05 11 00 00 00 01"),
       ViolationUnsupportedPropertyCode},
      {"unknown identifier 99", Publish, Hex("02 63 00"), ViolationUnsupportedPropertyCode},
      {"identifier 0", Publish, Hex("02 00 00"), ViolationUnsupportedPropertyCode},
      {"will delay in connect", Connect, Hex("05 18 00 00 00 01"),
       ViolationUnsupportedPropertyCode},
      {"length not a varint", Publish, Hex("ff ff ff ff 01"), MalformedVariableByteIntegerCode},
      {"length past the input", Publish, Hex("05 01 01"), MalformedOffsetBytesCode},
      {"byte value missing", Publish, Hex("01 01"), MalformedOffsetByteCode},
      {"uint value runs past the block", Publish, Hex("03 02 00 00 00 00"),
       MalformedOffsetUintCode},
      {"string runs past the block", Publish, Hex("03 03 00 02 'ab'"), MalformedOffsetBytesCode},
      {"string with nul", Publish, Hex("05 03 00 02 61 00"), MalformedUTF8Code},
      {"user property without value", Publish, Hex("04 26 00 01 'k'"), MalformedOffsetUintCode},
      {"subscription identifier of five bytes", Publish, Hex("06 0b ff ff ff ff 01"),
       MalformedVariableByteIntegerCode},
      {"subscription identifier cut short", Publish, Hex("02 0b ff"), MalformedOffsetByteCode},
      {"content type twice", Publish, Hex("08 03 00 01 'a' 03 00 01 'b'"), ProtocolViolationCode},
      {"topic alias twice", Publish, Hex("06 23 00 01 23 00 02"), ProtocolViolationCode},
      {"subscription identifier twice in subscribe", Subscribe, Hex("04 0b 01 0b 02"),
       ProtocolViolationCode},
  };
  for (const Case& c : cases) {
    Properties p;
    auto r = p.Decode(c.type, c.block);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsCode(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
  Properties p;
  // The text gives the identifier in decimal, 0x11 as 17, ahead of the code's own message.
  auto r = p.Decode(Publish, Hex("05 11 00 00 00 01"));
  EXPECT_EQ(r.error().message(),
            "property type 17 not valid for packet type 3: protocol violation: unsupported "
            "property");
}

TEST(PropertiesDecode, Values) {
  Properties p;
  std::string block =
      Hex("2a 01 01 02 00 00 00 3c 03 00 01 'x' 08 00 02 'rt' 09 00 01 'c' "
          "0b 05 0b ac 02 23 00 07 26 00 01 'a' 00 01 'b' 26 00 01 'a' 00 01 'c' ff");
  auto r = p.Decode(Publish, block);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count covers the size byte plus the 0x2a, or 42, bytes it announces. The final ff lies
  // outside the block and is not consumed.
  EXPECT_EQ(*r, 43u);
  EXPECT_TRUE(p.payload_format_flag);
  EXPECT_EQ(p.payload_format, 1);
  EXPECT_EQ(p.message_expiry_interval, 60u);
  EXPECT_EQ(p.content_type, "x");
  EXPECT_EQ(p.response_topic, "rt");
  EXPECT_EQ(p.correlation_data, "c");
  EXPECT_EQ(p.subscription_identifier, (std::vector<int64_t>{5, 300}));
  EXPECT_TRUE(p.topic_alias_flag);
  EXPECT_EQ(p.topic_alias, 7);
  EXPECT_EQ(p.user, (std::vector<UserProperty>{{"a", "b"}, {"a", "c"}}));

  Properties empty;
  EXPECT_EQ(*empty.Decode(Publish, Hex("00 ff")), 1u);
  EXPECT_EQ(empty, Properties{});

  Properties will;
  // WillProperties acts as a packet type of its own here: the will delay, 0x18, is accepted for it
  // and refused for Connect.
  ASSERT_TRUE(will.Decode(WillProperties, Hex("05 18 00 00 00 0a")).ok());
  EXPECT_EQ(will.will_delay_interval, 10u);
}

TEST(PropertiesDecode, RoundTripEveryConnackProperty) {
  // A maximum_qos of 2 could not be used here, since Encode leaves it out and the value would not
  // come back. The zeros for wildcard and shared subscriptions survive because their flags are
  // set.
  Properties p{.authentication_data = "ad",
               .user = {{"k", "v"}},
               .assigned_client_id = "aci",
               .authentication_method = "am",
               .response_info = "ri",
               .server_reference = "sr",
               .reason_string = "rs",
               .session_expiry_interval = 30,
               .maximum_packet_size = 1000,
               .server_keep_alive = 20,
               .receive_maximum = 10,
               .topic_alias_maximum = 5,
               .session_expiry_interval_flag = true,
               .server_keep_alive_flag = true,
               .maximum_qos = 1,
               .maximum_qos_flag = true,
               .retain_available = 1,
               .retain_available_flag = true,
               .wildcard_sub_available = 0,
               .wildcard_sub_available_flag = true,
               .sub_id_available = 1,
               .sub_id_available_flag = true,
               .shared_sub_available = 0,
               .shared_sub_available_flag = true};
  mempool::ByteBuffer out;
  ASSERT_TRUE(p.Encode(Connack, {.allow_response_info = true}, out, 4).ok());
  Properties q;
  auto r = q.Decode(Connack, out.Bytes());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, out.Len());
  EXPECT_EQ(q, p);

  // A 0 for request_problem_info travels by its flag, while request_response_info needs just its
  // value 1.
  Properties c{
      .request_problem_info = 0, .request_problem_info_flag = true, .request_response_info = 1};
  mempool::ByteBuffer out2;
  ASSERT_TRUE(c.Encode(Connect, {}, out2, 0).ok());
  Properties d;
  ASSERT_TRUE(d.Decode(Connect, out2.Bytes()).ok());
  EXPECT_EQ(d, c);
}

TEST(PropertiesCopy, TopicAliasOnlyOnTransfer) {
  Properties p{.user = {{"k", "v"}}, .topic_alias = 4, .topic_alias_flag = true};
  Properties c = p.Copy(false);
  EXPECT_EQ(c.topic_alias, 0);
  EXPECT_FALSE(c.topic_alias_flag);
  EXPECT_EQ(c.user, p.user);
  c.user[0].val = "changed";
  EXPECT_EQ(p.user[0].val, "v");
  EXPECT_EQ(p.Copy(true), p);
}

// Membership depends on the pair of identifier and packet type. Values that belong to no entry,
// such as 0x00, 0x2B or packet type 200, answer false just like a plain mismatch.
TEST(PropertyTable, Membership) {
  EXPECT_TRUE(CanEncode(0x18, WillProperties));
  EXPECT_FALSE(CanEncode(0x18, Connect));
  EXPECT_TRUE(CanEncode(0x26, WillProperties));
  EXPECT_TRUE(CanEncode(0x1F, Puback));
  EXPECT_FALSE(CanEncode(0x1F, Publish));
  EXPECT_FALSE(CanEncode(0x00, Publish));
  EXPECT_FALSE(CanEncode(0x2B, Connack));
  EXPECT_FALSE(CanEncode(0x26, Pingreq));
  EXPECT_FALSE(CanEncode(0x26, 200));
}

}  // namespace
}  // namespace nerra::mqtt::packets
