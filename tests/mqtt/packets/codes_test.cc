/*
 * Checks the table of MQTT reason codes and the errors built from them. A code is a byte plus a
 * text, and both take part in equality, so the first test goes through AllCodes to prove the pairs
 * distinct. Later tests turn codes into errors with Err, wrap them, and find them again through
 * AsCode and IsCode. The last two map QoS levels to grant codes and failure codes to the small
 * CONNACK bytes of version 3.
 */
#include "mqtt/packets/codes.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "mqtt/packets/wire.h"

namespace nerra::mqtt::packets {
namespace {

TEST(Codes, EqualityNeedsByteAndText) {
  EXPECT_NE(SuccessCode, IgnorePacketCode);
  EXPECT_NE(ImplementationSpecificErrorCode, RejectPacketCode);
  EXPECT_NE(QuotaExceededCode, TooManyPendingWritesCode);
  // These two share byte 0x00 and differ in text alone, so comparing bytes can't tell them apart.
  EXPECT_EQ(SuccessCode.code, IgnorePacketCode.code);
  EXPECT_EQ((Code{"success", 0x00}), SuccessCode);
  EXPECT_NE((Code{"success", 0x01}), SuccessCode);

  // Every text but the empty version 3 ones is unique, so no two codes are equal by accident.
  std::set<std::pair<std::string_view, uint8_t>> seen;
  std::set<std::string_view> texts;
  for (const Code& c : AllCodes) {
    EXPECT_TRUE(seen.insert({c.reason, c.code}).second) << c.reason;
    if (!c.reason.empty()) EXPECT_TRUE(texts.insert(c.reason).second) << c.reason;
  }
  EXPECT_EQ(ServerBusyCode.Err().message(), "server busy");
  EXPECT_TRUE(InlineHandlerInvalidCode.reason.ends_with("."));
  EXPECT_TRUE(ViolationPasswordNoFlagCode.reason.starts_with("protocol violation: "));
}

TEST(Codes, FailureRangeStartsAt0x80) {
  EXPECT_FALSE(ReauthenticateCode.Failed());
  EXPECT_TRUE(UnspecifiedErrorCode.Failed());
  for (const Code& c : AllCodes) {
    // The text prefix fixes the byte: a code added with a "malformed packet" text must carry 0x81,
    // and one with "protocol violation" must carry 0x82.
    if (c.reason.starts_with("malformed packet")) EXPECT_EQ(c.code, 0x81) << c.reason;
    if (c.reason.starts_with("protocol violation")) EXPECT_EQ(c.code, 0x82) << c.reason;
  }
}

TEST(Codes, ErrorsCarryAndWrapCodes) {
  Error e = ViolationUnsupportedPropertyCode.Err();
  EXPECT_EQ(*AsCode(e), ViolationUnsupportedPropertyCode);
  EXPECT_TRUE(IsCode(e, ViolationUnsupportedPropertyCode));
  EXPECT_FALSE(IsCode(e, ProtocolViolationCode));

  // Context around a code keeps it findable.
  Error outer = Wrap(e, "reading client x");
  EXPECT_TRUE(IsCode(outer, ViolationUnsupportedPropertyCode));

  // A decoder's own code replaces the lower one.
  Error w = WrapCode(MalformedOffsetByteCode.Err(), MalformedReasonCodeCode);
  // WrapCode keeps the lower text in front and appends its own, so the log still shows the cause
  // although the lower code can no longer be found.
  EXPECT_EQ(w.message(),
            "malformed packet: offset byte out of range: malformed packet: reason code");
  EXPECT_TRUE(IsCode(w, MalformedReasonCodeCode));
  EXPECT_FALSE(IsCode(w, MalformedOffsetByteCode));

  // A chain of two code-carrying links matches both.
  Error two = Error::WithPayload(MalformedPropertiesCode, "outer", e);
  EXPECT_TRUE(IsCode(two, MalformedPropertiesCode));
  // Unlike WrapCode above, WithPayload leaves the inner error's code in the chain, so IsCode finds
  // both.
  EXPECT_TRUE(IsCode(two, ViolationUnsupportedPropertyCode));
  EXPECT_FALSE(IsCode(Error::New("plain"), SuccessCode));
}

TEST(Codes, QosGrants) {
  EXPECT_EQ(QosGrantCode(0), GrantedQos0Code);
  EXPECT_EQ(QosGrantCode(1), GrantedQos1Code);
  EXPECT_EQ(QosGrantCode(2), GrantedQos2Code);
  EXPECT_FALSE(QosGrantCode(3).has_value());
}

TEST(Codes, Version3ConnackCodes) {
  struct Case {
    Code in;
    uint8_t v3;
  } cases[] = {
      {UnsupportedProtocolVersionCode, 1},
      {ClientIdentifierNotValidCode, 2},
      {ServerUnavailableCode, 3},
      {MalformedUsernameCode, 4},
      {MalformedPasswordCode, 4},
      {BadUsernameOrPasswordCode, 4},
      {NotAuthorizedCode, 5},
      // Anything else that fails becomes "server unavailable".
      {ViolationProtocolNameCode, 3},
      {ServerBusyCode, 3},
      {MalformedPacketIDCode, 3},
      {RejectPacketCode, 3},
      {SuccessCode, 0},
  };
  for (const Case& c : cases) {
    Code v3 = V3ConnackCode(c.in);
    EXPECT_EQ(v3.code, c.v3) << c.in.reason;
    EXPECT_LE(v3.code, 5) << c.in.reason;
  }
  // The table is keyed by whole codes: same byte, other text, no entry.
  EXPECT_EQ(V5ToV3ConnackCode(Code{"malformed packet: username", 0x81}),
            V3BadUsernameOrPasswordCode);
  // The lookup has no entry here, yet V3ConnackCode turned the same code into 3 above: the
  // fallback lives in V3ConnackCode, not in the table.
  EXPECT_FALSE(V5ToV3ConnackCode(ViolationProtocolNameCode).has_value());
  EXPECT_FALSE(V5ToV3ConnackCode(MalformedTopicCode).has_value());
}

}  // namespace
}  // namespace nerra::mqtt::packets
