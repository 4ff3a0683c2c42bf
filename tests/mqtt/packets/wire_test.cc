/*
 * Checks the byte level under the packets: fixed-width integers, length-prefixed strings, variable
 * byte integers, the fixed header, the buffer pool and topic filter syntax. The primitive decoders
 * take the input and an offset that moves forward on success, so a run of reads walks through one
 * string, and an error must leave the offset where it was. Expected bytes are written as hex text,
 * and most decoding failures are compared by the reason text of their code.
 */
#include "mqtt/packets/wire.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mqtt/mempool/mempool.h"
#include "mqtt/packets/packets.h"
#include "test_util.h"

namespace nerra::mqtt::packets {
namespace {

using testing::CodeText;
using testing::Hex;
using testing::ToHex;

TEST(Primitives, DecodersStopAtTheEndWithTheirCodes) {
  size_t off = 0;
  EXPECT_EQ(CodeText(DecodeByte("", &off).error()), MalformedOffsetByteCode.reason);
  EXPECT_EQ(CodeText(DecodeByteBool("", &off).error()), MalformedOffsetBoolCode.reason);
  EXPECT_EQ(CodeText(DecodeUint16(Hex("01"), &off).error()), MalformedOffsetUintCode.reason);
  EXPECT_EQ(CodeText(DecodeUint32(Hex("01 02 03"), &off).error()), MalformedOffsetUintCode.reason);
  EXPECT_EQ(CodeText(DecodeBytes(Hex("00"), &off).error()), MalformedOffsetUintCode.reason);
  // The two length bytes read fine and ask for 5, but four follow. The offset must still end at 0
  // and not at 2, behind the length.
  EXPECT_EQ(CodeText(DecodeBytes(Hex("00 05 'abcd'"), &off).error()),
            MalformedOffsetBytesCode.reason);
  EXPECT_EQ(off, 0u) << "a failed read leaves the offset alone";
  // An offset beyond the end never reads out of bounds.
  off = 10;
  EXPECT_FALSE(DecodeUint16(Hex("00 01"), &off).ok());
  EXPECT_FALSE(DecodeBytes(Hex("00 01"), &off).ok());
}

TEST(Primitives, DecodeValues) {
  std::string b = Hex("02 03 12 34 de ad be ef 00 00 00 02 'hi' 00 03 'a/b'");
  size_t off = 0;
  // 02 reads as false and 03 as true, so being non-zero is not enough; the two differ in the
  // lowest bit.
  EXPECT_FALSE(*DecodeByteBool(b, &off));
  EXPECT_TRUE(*DecodeByteBool(b, &off));
  EXPECT_EQ(*DecodeUint16(b, &off), 0x1234);
  EXPECT_EQ(*DecodeUint32(b, &off), 0xdeadbeefu);
  EXPECT_EQ(*DecodeString(b, &off), "");
  EXPECT_EQ(off, 10u);
  EXPECT_EQ(*DecodeBytes(b, &off), "hi");
  EXPECT_EQ(*DecodeString(b, &off), "a/b");
  EXPECT_EQ(off, b.size());
}

TEST(Primitives, StringsMustBeUtf8WithoutNul) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9", true},  // été
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {Hex("61 00 62"), false},     // U+0000
      {Hex("c0 80"), false},        // overlong NUL
      {Hex("e0 80 af"), false},     // overlong '/'
      {Hex("ed a0 80"), false},     // surrogate
      {Hex("f4 90 80 80"), false},  // above U+10FFFF
      {Hex("e2 82"), false},        // cut short
      {Hex("80"), false},           // lone continuation
      {Hex("ff"), false},
  };
  for (const Case& c : cases) {
    mempool::ByteBuffer b;
    // EncodeString writes the bytes without refusing bad text, so it reaches DecodeString, which
    // does the check. The input holding a zero byte comes from Hex because a string built from a
    // plain literal would end there.
    EncodeString(b, c.bytes);
    size_t off = 0;
    auto r = DecodeString(b.Bytes(), &off);
    EXPECT_EQ(r.ok(), c.ok) << ToHex(c.bytes);
    if (!c.ok) EXPECT_EQ(CodeText(r.error()), MalformedUTF8Code.reason) << ToHex(c.bytes);
  }
}

TEST(Primitives, EncodersWriteBigEndianAndLengthPrefixes) {
  mempool::ByteBuffer b;
  EncodeUint16(b, 0x1234);
  EncodeUint32(b, 0xdeadbeef);
  EncodeBool(b, true);
  EncodeBool(b, false);
  EncodeString(b, "a/b");
  EXPECT_EQ(ToHex(b.Bytes()), "12 34 de ad be ef 01 00 00 03 61 2f 62");
  std::string big(65536, 'x');
  mempool::ByteBuffer c;
  Status st = EncodeField(c, big, "topic name");
  EXPECT_TRUE(IsCode(st, PacketTooLargeCode));
  EXPECT_EQ(c.Len(), 0u);
  // 65535 is the largest length two bytes can hold; with the prefix that makes 65537. The buffer
  // was still empty after the refusal, so the count is this field alone.
  EXPECT_TRUE(EncodeField(c, std::string(65535, 'x'), "topic name").ok());
  EXPECT_EQ(c.Len(), 65537u);
}

// Each byte carries seven bits, lowest group first, and its top bit says that another follows: 128
// becomes 80, a zero group with that bit set, then 01. The values lie on both sides of each step
// in length, up to the four-byte maximum.
TEST(VariableByteInteger, EncodeExamples) {
  struct Case {
    int64_t value;
    std::string hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "80 01"},
               {16383, "ff 7f"},
               {16384, "80 80 01"},
               {2097151, "ff ff 7f"},
               {2097152, "80 80 80 01"},
               {268435455, "ff ff ff 7f"}};
  for (const Case& c : cases) {
    mempool::ByteBuffer b;
    EncodeLength(b, c.value);
    EXPECT_EQ(ToHex(b.Bytes()), c.hex) << c.value;
  }
}

TEST(VariableByteInteger, DecodeLength) {
  struct Case {
    std::string bytes;
    int32_t value;
    // Number of reads tried, including the one that failed: 80 alone gives 2 because the second
    // read hits the end, and an empty input gives 1.
    int count;
    std::string failure;  // empty: success
  } cases[] = {
      {Hex("7f"), 127, 1, ""},
      {Hex("80 01"), 128, 2, ""},
      {Hex("ff 7f"), 16383, 2, ""},
      {Hex("ff ff ff 7f"), 268435455, 4, ""},
      {Hex("80 80 80 01"), 2097152, 4, ""},
      // At most four bytes: the fourth byte may not ask for a fifth.
      {Hex("ff ff ff ff 01"), 0, 4, std::string(MalformedVariableByteIntegerCode.reason)},
      {Hex("80 80 80 80 00"), 0, 4, std::string(MalformedVariableByteIntegerCode.reason)},
      {Hex("80"), 0, 2, "EOF"},
      {"", 0, 1, "EOF"},
  };
  for (const Case& c : cases) {
    mempool::ByteBuffer in(c.bytes);
    // Starts at -1 so that the 0 expected after a failure must have been written by DecodeLength.
    int32_t value = -1;
    int count = 0;
    Status st = DecodeLength(in, &value, &count);
    EXPECT_EQ(count, c.count) << ToHex(c.bytes);
    if (c.failure.empty()) {
      ASSERT_TRUE(st.ok()) << ToHex(c.bytes);
      EXPECT_EQ(value, c.value);
    } else {
      ASSERT_FALSE(st.ok()) << ToHex(c.bytes);
      EXPECT_EQ(st.error().message(), c.failure);
      EXPECT_EQ(value, 0);
    }
  }
  // The reader's own failure comes back as it is.
  mempool::ByteBuffer in(Hex("80"));
  int32_t v;
  int n;
  Status st = DecodeLength(in, &v, &n);
  EXPECT_TRUE(Is(st.error(), mempool::ErrEOF));
}

// The high four bits are the type, then come dup, two bits of qos, and retain. 0x3B is 0011 1011:
// type 3, dup, qos 1, retain. For Publish, 0x36 has qos 3 and 0x38 has dup with qos 0, and both
// are refused. Pubrel, Subscribe and Unsubscribe need the low bits 0010; the other types tried
// here need 0000.
TEST(FixedHeader, DecodeFirstByte) {
  struct Case {
    uint8_t first;
    std::string failure;
    FixedHeader want;
  } cases[] = {
      {0x30, "", {.type = Publish}},
      {0x3B, "", {.type = Publish, .qos = 1, .dup = true, .retain = true}},
      {0x35, "", {.type = Publish, .qos = 2, .retain = true}},
      {0x62, "", {.type = Pubrel, .qos = 1}},
      {0x82, "", {.type = Subscribe, .qos = 1}},
      {0xA2, "", {.type = Unsubscribe, .qos = 1}},
      {0xC0, "", {.type = Pingreq}},
      {0xF0, "", {.type = Auth}},
      {0x10, "", {.type = Connect}},
      {0x36, std::string(ViolationQosOutOfRangeCode.reason), {}},
      {0x3E, std::string(ViolationQosOutOfRangeCode.reason), {}},
      {0x38, std::string(ViolationDupNoQosCode.reason), {}},
      {0x60, std::string(MalformedFlagsCode.reason), {}},
      {0x63, std::string(MalformedFlagsCode.reason), {}},
      {0x80, std::string(MalformedFlagsCode.reason), {}},
      {0xC1, std::string(MalformedFlagsCode.reason), {}},
      {0x12, std::string(MalformedFlagsCode.reason), {}},
      {0xE8, std::string(MalformedFlagsCode.reason), {}},
  };
  for (const Case& c : cases) {
    FixedHeader fh;
    Status st = fh.Decode(c.first);
    EXPECT_EQ(CodeText(st), c.failure.empty() ? "<ok>" : c.failure) << int(c.first);
    if (c.failure.empty()) EXPECT_EQ(fh, c.want) << int(c.first);
  }
}

TEST(FixedHeader, EncodeAndScan) {
  mempool::ByteBuffer b;
  FixedHeader{.remaining = 321, .type = Publish, .qos = 1, .dup = true, .retain = true}.Encode(b);
  // 321 = 65 + 2 * 128, so the first length byte is 65 with the top bit set, c1, and the second is
  // 02.
  EXPECT_EQ(ToHex(b.Bytes()), "3b c1 02");

  // Partial headers ask for more; a complete one reports its size.
  std::string stream = Hex("3b c1 02 ff");
  // After 3b c1 the top bit still announces another byte. Such a short header is a success without
  // a value, which keeps it apart from a malformed one.
  for (size_t n = 0; n < 3; ++n) {
    auto r = ScanFixedHeader(std::string_view(stream).substr(0, n));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << n;
  }
  auto r = ScanFixedHeader(stream);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->size, 3u);
  EXPECT_EQ((*r)->header.remaining, 321);
  EXPECT_TRUE((*r)->header.dup);
  // Four length bytes with the top bit set can no longer become valid, so this is an error and not
  // a request for more input.
  EXPECT_TRUE(
      IsCode(ScanFixedHeader(Hex("30 ff ff ff ff")).error(), MalformedVariableByteIntegerCode));
  EXPECT_TRUE(IsCode(ScanFixedHeader(Hex("61 00")).error(), MalformedFlagsCode));
}

TEST(BufferPool, ReusesBuffersWithTheirCapacity) {
  auto pool = mempool::NewBuffer();
  mempool::ByteBuffer b = pool->Get();
  EXPECT_EQ(b.Len(), 0u);
  b.Append(std::string(4 << 20, 'x'));
  size_t cap = b.Capacity();
  (void)b.ReadByte();
  // One byte was read, so the buffer goes back with a moved read position and almost 4 MiB unread.
  // Get must hand it out empty but with its capacity kept.
  pool->Put(std::move(b));
  mempool::ByteBuffer again = pool->Get();
  EXPECT_EQ(again.Len(), 0u);
  EXPECT_GE(again.Capacity(), cap);
  EXPECT_EQ(pool->FreeCount(), 0u);

  mempool::ByteBuffer r(Hex("01 02"));
  EXPECT_EQ(*r.ReadByte(), 1);
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(*r.ReadByte(), 2);
  EXPECT_TRUE(Is(r.ReadByte().error(), mempool::ErrEOF));
}

TEST(BufferPool, ConcurrentGetAndPut) {
  auto pool = mempool::NewBuffer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        mempool::ByteBuffer b = pool->Get();
        ASSERT_EQ(b.Len(), 0u);
        b.AppendByte(static_cast<uint8_t>(t));
        pool->Put(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A thread holds one buffer at a time, so four are enough as long as free ones are reused.
  EXPECT_LE(pool->FreeCount(), 4u);
}

// A wildcard must fill a whole level, and # must be the last one. Empty levels are fine, as in /
// and a//b. After $share come a non-empty group without wildcards and then a non-empty filter
// under the same rules. Topic names take no wildcard.
TEST(TopicNames, FiltersAndNames) {
  struct Case {
    std::string filter;
    bool ok;
  } cases[] = {
      {"a/b", true},
      {"#", true},
      {"+", true},
      {"a/+/c", true},
      {"a/#", true},
      {"+/+", true},
      {"/", true},
      {"a//b", true},
      {"$share/g/a/+", true},
      {"$share/g/#", true},
      {"", false},
      {"a/#/b", false},
      {"a#", false},
      {"a/b#", false},
      {"a+/b", false},
      {"a/+b", false},
      {"##", false},
      {"$share/g", false},
      {"$share//a", false},
      {"$share/g+/a", false},
      {"$share/g/", false},
      {"$share/g/a#", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidFilter(c.filter), c.ok) << c.filter;
  EXPECT_TRUE(ValidTopicName("a/b/c"));
  EXPECT_FALSE(ValidTopicName(""));
  EXPECT_FALSE(ValidTopicName("a/+/c"));
  EXPECT_FALSE(ValidTopicName("a/#"));
}

}  // namespace
}  // namespace nerra::mqtt::packets
