// Every packet type in each protocol version: encode -> exact bytes, decode -> the same packet.
#include <gtest/gtest.h>

#include "mqtt/packets/packets.h"
#include "test_util.h"

namespace nerra::mqtt::packets {
namespace {

using testing::Hex;
using testing::ToHex;

// Builds a table of packets paired with their exact wire bytes and checks the codec against it
// both ways: each packet is encoded and compared byte for byte, then the expected bytes are
// decoded and compared with the packet. The other tests cover what such a table cannot, namely
// encodes that must fail without touching the output and packet fields that must not reach the
// wire. Packets get their type and version from one helper, so the tables spell out only the
// fields that matter.
struct WireCase {
  const char* name;
  Packet packet;
  // Holds the raw bytes, already converted from the notation by Hex, so its size() is the packet
  // length in bytes.
  std::string hex;
};

// Overwrites the QoS for PUBREL, SUBSCRIBE and UNSUBSCRIBE, whose fixed header flags are always
// 0010: QoS sits in bits 1 and 2, so QoS 1 gives first bytes 62, 82 and a2. Other types keep the
// caller's QoS, which the PUBLISH cases rely on.
Packet WithHeader(Packet pk, uint8_t type, uint8_t version) {
  pk.fixed_header.type = type;
  if (type == Pubrel || type == Subscribe || type == Unsubscribe) pk.fixed_header.qos = 1;
  pk.protocol_version = version;
  return pk;
}

// The defaults show up in the expected bytes: keepalive 60 is 00 3c, and clean alone makes the
// connect flags 02.
ConnectParams Params(std::string name, std::string id) {
  ConnectParams c;
  c.protocol_name = std::move(name);
  c.client_identifier = std::move(id);
  c.keepalive = 60;
  c.clean = true;
  return c;
}

std::vector<WireCase> Cases() {
  std::vector<WireCase> v;
  // Takes the packet by value, so a caller can change its own copy and add it again. In the hex
  // notation quoted text stands for its literal characters. The designated initializers in the
  // calls must follow the member order of Packet.
  auto add = [&v](const char* name, uint8_t type, uint8_t version, Packet pk, const char* hex) {
    v.push_back({name, WithHeader(std::move(pk), type, version), Hex(hex)});
  };

  // CONNECT
  add("connect v3", Connect, 3, {.connect = Params("MQIsdp", "c")},
      "10 0f 00 06 'MQIsdp' 03 02 00 3c 00 01 'c'");
  add("connect v4", Connect, 4, {.connect = Params("MQTT", "c")},
      "10 0d 00 04 'MQTT' 04 02 00 3c 00 01 'c'");
  {
    ConnectParams c = Params("MQTT", "c");
    c.keepalive = 30;
    // These flags add up to the ee byte: user name 80, password 40, will retain 20, will QoS 1 08,
    // will flag 04, clean 02.
    c.will_flag = true, c.will_qos = 1, c.will_retain = true;
    c.will_topic = "t", c.will_payload = "wp";
    c.username_flag = true, c.username = "u";
    c.password_flag = true, c.password = "p";
    add("connect v4 will user password", Connect, 4, {.connect = c},
        "10 1a 00 04 'MQTT' 04 ee 00 1e 00 01 'c' 00 01 't' 00 02 'wp' 00 01 'u' 00 01 'p'");
  }
  {
    ConnectParams c = Params("MQTT", "c");
    c.will_flag = true, c.will_topic = "t";  // an empty will message
    c.will_properties.will_delay_interval = 5;
    // Two property blocks are written, each with its own length. The connection's is 08, five
    // bytes for session expiry and three for receive maximum. The will's is 05 and comes after the
    // client id, just before the will topic. The empty will message still takes its length, 00 00.
    add("connect v5 properties and will properties", Connect, 5,
        {.connect = c,
         .properties = {.session_expiry_interval = 120,
                        .receive_maximum = 10,
                        .session_expiry_interval_flag = true}},
        "10 21 00 04 'MQTT' 05 06 00 3c 08 11 00 00 00 78 21 00 0a 00 01 'c' "
        "05 18 00 00 00 05 00 01 't' 00 00");
  }
  // The three trailing zero bytes are an empty property block (00) and an empty client id (00 00).
  add("connect v5 empty", Connect, 5, {.connect = Params("MQTT", "")},
      "10 0d 00 04 'MQTT' 05 02 00 3c 00 00 00");

  // CONNACK
  add("connack v3", Connack, 3, {.reason_code = 5}, "20 02 00 05");
  add("connack v4 session present", Connack, 4, {.session_present = true}, "20 02 01 00");
  add("connack v5 no properties", Connack, 5, {.reason_code = 0x87}, "20 03 00 87 00");
  add("connack v5 properties", Connack, 5,
      {.properties = {.assigned_client_id = "x", .topic_alias_maximum = 3}},
      "20 0a 00 00 07 12 00 01 'x' 22 00 03");

  // DISCONNECT, AUTH, PINGREQ, PINGRESP
  add("disconnect v3", Disconnect, 3, {}, "e0 00");
  add("disconnect v4", Disconnect, 4, {}, "e0 00");
  // Reason 0 and the empty property length are both written here, unlike the version 5 PUBACK
  // below, which leaves them out on success.
  add("disconnect v5", Disconnect, 5, {}, "e0 02 00 00");
  add("disconnect v5 reason string", Disconnect, 5,
      {.properties = {.reason_string = "x"}, .reason_code = 0x8e}, "e0 06 8e 04 1f 00 01 'x'");
  add("auth v5", Auth, 5, {.properties = {.authentication_method = "m"}, .reason_code = 0x18},
      "f0 06 18 04 15 00 01 'm'");
  for (uint8_t version : {3, 4, 5}) {
    add("pingreq", Pingreq, version, {}, "c0 00");
    add("pingresp", Pingresp, version, {}, "d0 00");
  }

  // PUBLISH
  add("publish v4 qos 0", Publish, 4, {.payload = "hi", .topic_name = "a/b"},
      "30 07 00 03 'a/b' 'hi'");
  {
    Packet pk{.payload = "hi", .topic_name = "a/b", .packet_id = 7};
    // The low half of the first byte is dup 8, QoS times 2, retain 1. QoS 1 with retain gives 33;
    // QoS 2 with dup gives 3c.
    pk.fixed_header.qos = 1, pk.fixed_header.retain = true;
    add("publish v4 qos 1 retain", Publish, 4, pk, "33 09 00 03 'a/b' 00 07 'hi'");
    pk.fixed_header.qos = 2, pk.fixed_header.retain = false, pk.fixed_header.dup = true;
    pk.packet_id = 1;
    add("publish v3 qos 2 dup", Publish, 3, pk, "3c 09 00 03 'a/b' 00 01 'hi'");
  }
  // Version 5 writes a property length even when there are no properties, hence the final 00.
  add("publish v5 qos 0 empty", Publish, 5, {.topic_name = "a"}, "30 04 00 01 'a' 00");
  {
    Packet pk{.properties = {.message_expiry_interval = 60,
                             .payload_format = 1,
                             .payload_format_flag = true},
              .payload = "x",
              .topic_name = "a",
              .packet_id = 1};
    pk.fixed_header.qos = 1;
    // The property length 07 counts two bytes for the payload format and five for the expiry. The
    // packet id comes before the properties, and the payload runs to the end without a length of
    // its own.
    add("publish v5 qos 1 properties", Publish, 5, pk,
        "32 0e 00 01 'a' 00 01 07 01 01 02 00 00 00 3c 'x'");
  }

  // PUBACK, PUBREC, PUBREL, PUBCOMP
  add("puback v3", Puback, 3, {.packet_id = 7}, "40 02 00 07");
  add("puback v4", Puback, 4, {.packet_id = 7}, "40 02 00 07");
  // With reason 0 and no properties the acknowledgement stops after the packet id, giving the same
  // bytes as version 4.
  add("puback v5 success", Puback, 5, {.packet_id = 7}, "40 02 00 07");
  // A reason other than 0 is written, but the property length is still left out while there are no
  // properties, so the remaining length is 3.
  add("puback v5 no matching subscribers", Puback, 5, {.packet_id = 7, .reason_code = 0x10},
      "40 03 00 07 10");
  add("puback v5 not authorized", Puback, 5, {.packet_id = 7, .reason_code = 0x87},
      "40 03 00 07 87");
  add("puback v5 reason string", Puback, 5,
      {.properties = {.reason_string = "no"}, .packet_id = 7, .reason_code = 0x87},
      "40 09 00 07 87 05 1f 00 02 'no'");
  // Properties force the reason byte out even when it is 0, because they can only follow it: 00 07
  // is the id, 00 the reason, 07 the property length.
  add("puback v5 success with user property", Puback, 5,
      {.properties = {.user = {{"k", "v"}}}, .packet_id = 7},
      "40 0b 00 07 00 07 26 00 01 'k' 00 01 'v'");
  add("pubrec v3", Pubrec, 3, {.packet_id = 7}, "50 02 00 07");
  add("pubrec v4", Pubrec, 4, {.packet_id = 7}, "50 02 00 07");
  add("pubrec v5", Pubrec, 5, {.packet_id = 7}, "50 02 00 07");
  add("pubrel v3", Pubrel, 3, {.packet_id = 7}, "62 02 00 07");
  add("pubrel v4", Pubrel, 4, {.packet_id = 7}, "62 02 00 07");
  add("pubrel v5", Pubrel, 5, {.packet_id = 7}, "62 02 00 07");
  add("pubcomp v3", Pubcomp, 3, {.packet_id = 7}, "70 02 00 07");
  add("pubcomp v4", Pubcomp, 4, {.packet_id = 7}, "70 02 00 07");
  add("pubcomp v5 not found", Pubcomp, 5, {.packet_id = 7, .reason_code = 0x92}, "70 03 00 07 92");

  // SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK
  add("subscribe v4", Subscribe, 4, {.filters = {{.filter = "a/+", .qos = 1}}, .packet_id = 10},
      "82 08 00 0a 00 03 'a/+' 01");
  add("subscribe v3 two filters", Subscribe, 3,
      {.filters = {{.filter = "a", .qos = 0}, {.filter = "b", .qos = 2}}, .packet_id = 1},
      "82 0a 00 01 00 01 'a' 00 00 01 'b' 02");
  // The options byte 2d is retain handling 2 shifted left by four (20), retain as published (08),
  // no local (04) and QoS 1 (01). The identifier is set in two places but written once, as the
  // property 0b 05.
  add("subscribe v5 options and identifier", Subscribe, 5,
      {.properties = {.subscription_identifier = {5}},
       .filters = {{.filter = "a",
                    .identifier = 5,
                    .retain_handling = 2,
                    .qos = 1,
                    .retain_as_published = true,
                    .no_local = true}},
       .packet_id = 1},
      "82 09 00 01 02 0b 05 00 01 'a' 2d");
  add("suback v3", Suback, 3, {.reason_codes = Hex("02"), .packet_id = 9}, "90 03 00 09 02");
  add("suback v4", Suback, 4, {.reason_codes = Hex("01 80"), .packet_id = 1}, "90 04 00 01 01 80");
  add("suback v5", Suback, 5, {.reason_codes = Hex("00"), .packet_id = 1}, "90 04 00 01 00 00");
  add("unsubscribe v3 two filters", Unsubscribe, 3,
      {.filters = {{.filter = "a"}, {.filter = "b/#"}}, .packet_id = 2},
      "a2 0a 00 02 00 01 'a' 00 03 'b/#'");
  add("unsubscribe v4", Unsubscribe, 4, {.filters = {{.filter = "a/b"}}, .packet_id = 2},
      "a2 07 00 02 00 03 'a/b'");
  add("unsubscribe v5", Unsubscribe, 5, {.filters = {{.filter = "a/b"}}, .packet_id = 2},
      "a2 08 00 02 00 00 03 'a/b'");
  add("unsuback v3", Unsuback, 3, {.packet_id = 5}, "b0 02 00 05");
  add("unsuback v4", Unsuback, 4, {.packet_id = 5}, "b0 02 00 05");
  // Packet id 300 is 01 2c, which checks the byte order. The options are per filter: 12 is retain
  // handling 1 with QoS 2, and 08 is retain as published with QoS 0.
  add("subscribe v5 two filters with options", Subscribe, 5,
      {.filters = {{.filter = "$share/g/a", .retain_handling = 1, .qos = 2},
                   {.filter = "b", .qos = 0, .retain_as_published = true}},
       .packet_id = 300},
      "82 14 01 2c 00 00 0a '$share/g/a' 12 00 01 'b' 08");
  add("unsuback v5", Unsuback, 5, {.reason_codes = Hex("00 11"), .packet_id = 5},
      "b0 05 00 05 00 00 11");
  return v;
}

TEST(Codec, EncodeGivesExactBytesAndDecodeGivesThePacketBack) {
  for (const WireCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    testing::WriteSeed(c.name, c.packet.protocol_version, c.hex);
    // Encode fills in fixed_header.remaining, so it works on a copy, and that copy is what the
    // decoded packet is compared with.
    Packet pk = c.packet;
    ByteBuffer out;
    out.Append("prefix");  // encoders append
    Status st = pk.Encode(out);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Skips the six bytes of "prefix".
    ASSERT_EQ(ToHex(out.Bytes().substr(6)), ToHex(c.hex));
    // The 2 is one type byte and one length byte. This holds only while a case has at most 127
    // remaining bytes; a longer one needs a second length byte.
    EXPECT_EQ(pk.fixed_header.remaining, static_cast<int32_t>(c.hex.size()) - 2);

    // The version is passed in because packets other than CONNECT do not carry it.
    auto got = DecodePacket(c.hex, c.packet.protocol_version);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, pk);
  }
}

// Each packet is otherwise valid, so that only the wanted code can result: the QoS 3 case has a
// packet id, for instance. The 65536 byte strings are one byte more than a two-byte length can
// express.
TEST(Codec, EncodersAppendNothingOnFailure) {
  struct Case {
    const char* name;
    Packet packet;
    Code want;
  } cases[] = {
      {"publish qos 1 without id",
       WithHeader({.topic_name = "a", .fixed_header = {.qos = 1}}, Publish, 4),
       ViolationMissingPacketIDCode},
      {"publish qos 3",
       WithHeader({.topic_name = "a", .fixed_header = {.qos = 3}, .packet_id = 1}, Publish, 4),
       ViolationQosOutOfRangeCode},
      {"subscribe without id", WithHeader({.filters = {{.filter = "a"}}}, Subscribe, 5),
       ViolationMissingPacketIDCode},
      {"unsubscribe without id", WithHeader({.filters = {{.filter = "a"}}}, Unsubscribe, 4),
       ViolationMissingPacketIDCode},
      {"topic over 65535 bytes", WithHeader({.topic_name = std::string(65536, 'a')}, Publish, 4),
       PacketTooLargeCode},
      {"filter over 65535 bytes",
       WithHeader({.filters = {{.filter = std::string(65536, 'a')}}, .packet_id = 1}, Subscribe, 4),
       PacketTooLargeCode},
      {"client id over 65535 bytes",
       WithHeader({.connect = Params("MQTT", std::string(65536, 'c'))}, Connect, 4),
       PacketTooLargeCode},
      {"user property over 65535 bytes",
       WithHeader({.properties = {.user = {{std::string(65536, 'k'), "v"}}}, .packet_id = 1},
                  Puback, 5),
       PacketTooLargeCode},
      {"unknown type", WithHeader({}, 0, 4), ProtocolViolationCode},
  };
  for (Case& c : cases) {
    ByteBuffer out;
    // Existing content tells an untouched buffer from one that was cleared on failure.
    out.Append("keep");
    Status st = c.packet.Encode(out);
    EXPECT_TRUE(IsCode(st, c.want)) << c.name << ": " << testing::CodeText(st);
    EXPECT_EQ(out.Bytes(), "keep") << c.name;
  }
}

TEST(Codec, RefusesPacketsOverTheMqttMaximum) {
  Packet pk = WithHeader({.topic_name = "a"}, Publish, 4);
  // The topic takes 3 bytes, two of length and the 'a', so the total is kMaxRemaining + 1. QoS 0
  // in version 4 adds neither a packet id nor properties.
  pk.payload.assign(kMaxRemaining - 2, 'p');  // with the topic: one byte too many
  ByteBuffer out;
  EXPECT_TRUE(IsCode(pk.Encode(out), PacketTooLargeCode));
  EXPECT_EQ(out.Len(), 0u);
}

TEST(Codec, EncoderDetails) {
  // QoS 0 writes no packet id, whatever the field holds.
  Packet pub = WithHeader({.topic_name = "a", .packet_id = 9}, Publish, 4);
  EXPECT_EQ(ToHex(testing::EncodeOk(pub)), "30 03 00 01 61");
  // The reserved bit of a CONNECT is never written.
  Packet con = WithHeader({.connect = Params("MQTT", "c"), .reserved_bit = 1}, Connect, 4);
  // Copying the reserved bit would turn the flags 02 into 03. The expected text goes through Hex
  // and ToHex because ToHex prints no quoted characters.
  EXPECT_EQ(ToHex(testing::EncodeOk(con)), ToHex(Hex("10 0d 00 04 'MQTT' 04 02 00 3c 00 01 'c'")));
  // A user name without its flag is not written.
  Packet user = con;
  user.connect->username = "u";
  EXPECT_EQ(testing::EncodeOk(user), testing::EncodeOk(con));
  // A version 4 UNSUBACK never writes reason codes.
  Packet unsuback = WithHeader({.reason_codes = Hex("00 11"), .packet_id = 5}, Unsuback, 4);
  EXPECT_EQ(ToHex(testing::EncodeOk(unsuback)), "b0 02 00 05");
  // Fixed flag bits are written as the type needs them, whatever the header held.
  Packet ack = WithHeader({.packet_id = 1}, Puback, 4);
  // Copied into the first byte, these would give 45 instead of 40.
  ack.fixed_header.qos = 2, ack.fixed_header.retain = true;
  EXPECT_EQ(ToHex(testing::EncodeOk(ack)), "40 02 00 01");
  Packet rel = WithHeader({.packet_id = 1}, Pubrel, 4);
  // Undoes the QoS 1 that WithHeader set; the first byte must still be 62.
  rel.fixed_header.qos = 0;
  EXPECT_EQ(ToHex(testing::EncodeOk(rel)), "62 02 00 01");
  // Response information only when the receiver allows it.
  Packet cd = WithHeader({.properties = {.correlation_data = "c"}, .topic_name = "a"}, Publish, 5);
  // The correlation data is dropped without an error, leaving an empty property block.
  EXPECT_EQ(ToHex(testing::EncodeOk(cd)), "30 04 00 01 61 00");
  cd.mods.allow_response_info = true;
  EXPECT_EQ(ToHex(testing::EncodeOk(cd)), "30 08 00 01 61 04 09 00 01 63");
}

}  // namespace
}  // namespace nerra::mqtt::packets
