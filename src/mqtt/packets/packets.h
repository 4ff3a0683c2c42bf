// The MQTT 3.1, 3.1.1 and 5 packet codec.
//
// Reading a packet from a connection:
//   FixedHeader fh;                                   // or ScanFixedHeader() over buffered bytes
//   NERRA_RETURN_IF_ERROR(fh.Decode(first_byte));
//   NERRA_RETURN_IF_ERROR(DecodeLength(read_byte, &fh.remaining, &count));
//   Packet pk;  pk.fixed_header = fh;  pk.protocol_version = client_version;
//   NERRA_RETURN_IF_ERROR(pk.Decode(body));           // body: exactly fh.remaining bytes
// Writing one:
//   pk.protocol_version = client_version;  pk.mods = ...;
//   NERRA_RETURN_IF_ERROR(pk.Encode(out));            // appends header and body
//
// Every failure is an error carrying a Code (codes.h). A decoded packet owns all its bytes: no
// field refers into the body it was decoded from. Fields use C++ spelling (fixed_header for
// FixedHeader, packet_id for PacketID, ...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "mqtt/mempool/mempool.h"
#include "mqtt/packets/codes.h"
#include "mqtt/packets/payload.h"
#include "mqtt/packets/properties.h"

namespace nerra::mqtt::packets {

using mempool::ByteBuffer;

// Packet types, numbered as in the MQTT standard.
inline constexpr uint8_t Reserved = 0;
inline constexpr uint8_t Connect = 1;
inline constexpr uint8_t Connack = 2;
inline constexpr uint8_t Publish = 3;
inline constexpr uint8_t Puback = 4;
inline constexpr uint8_t Pubrec = 5;
inline constexpr uint8_t Pubrel = 6;
inline constexpr uint8_t Pubcomp = 7;
inline constexpr uint8_t Subscribe = 8;
inline constexpr uint8_t Suback = 9;
inline constexpr uint8_t Unsubscribe = 10;
inline constexpr uint8_t Unsuback = 11;
inline constexpr uint8_t Pingreq = 12;
inline constexpr uint8_t Pingresp = 13;
inline constexpr uint8_t Disconnect = 14;
inline constexpr uint8_t Auth = 15;

// "Connect", "Publish", ... ("Unknown" outside 0 to 15).
std::string_view PacketName(uint8_t type);

// Limits of the wire.
inline constexpr size_t kMaxFieldLength = 65535;           // a string or byte field
inline constexpr int64_t kMaxVariableByteInt = 268435455;  // a variable byte integer
inline constexpr int64_t kMaxRemaining = kMaxVariableByteInt;

// The fixed header that opens every packet. JSON keys "remaining", "type", "qos", "dup",
// "retain".
struct FixedHeader {
  int32_t remaining = 0;  // the number of bytes after the fixed header
  uint8_t type = 0;       // the packet type
  uint8_t qos = 0;        // QoS of a PUBLISH; 1 for PUBREL, SUBSCRIBE and UNSUBSCRIBE
  bool dup = false;
  bool retain = false;
  bool operator==(const FixedHeader&) const = default;

  // Appends the first byte and `remaining` as a variable byte integer. Callers keep qos within
  // 0 to 2, type within 0 to 15 and remaining within kMaxRemaining (the packet encoders do).
  void Encode(ByteBuffer& out) const;
  // Fills the header from the first byte of a packet; fails on flag bits wrong for the type,
  // a PUBLISH with QoS 3 or dup set at QoS 0. `remaining` is left alone.
  Status Decode(uint8_t first_byte);
};

// Reads a variable byte integer one byte at a time: `read` is any callable returning
// Result<uint8_t>. On return *count holds the number of bytes read (also on failure). A read
// failure is returned as it came; more than four bytes fail with
// MalformedVariableByteIntegerCode (the fourth byte's continuation bit is refused without
// reading a fifth).
template <typename ReadByte>
Status DecodeLength(ReadByte&& read, int32_t* value, int* count) {
  uint32_t v = 0;
  *value = 0;
  for (int n = 1;; ++n) {
    *count = n;
    Result<uint8_t> b = read();
    if (!b.ok()) return std::move(b).error();
    v |= static_cast<uint32_t>(*b & 0x7F) << (7 * (n - 1));
    if ((*b & 0x80) == 0) break;
    if (n == 4) return MalformedVariableByteIntegerCode.Err();
  }
  *value = static_cast<int32_t>(v);
  return OkStatus();
}
// The same over the unread bytes of a buffer (advancing its read position).
Status DecodeLength(ByteBuffer& in, int32_t* value, int* count);

// A fixed header found at the start of a byte stream, and its size in bytes (2 to 5).
struct HeaderScan {
  FixedHeader header;
  size_t size = 0;
};
// Parses the fixed header at the start of `data`: nothing when `data` holds only part of it
// (read more and call again), else the header with `remaining` set. Fails as FixedHeader::Decode
// and DecodeLength do. `remaining` can be up to 268,435,455: a reader compares it with its own
// maximum packet size before it reads (or allocates) the body.
Result<std::optional<HeaderScan>> ScanFixedHeader(std::string_view data);

// The fields of a CONNECT. JSON names in the comments.
struct ConnectParams {
  Properties will_properties;     // willProperties (version 5)
  Bytes password;                 // password
  Bytes username;                 // username
  Bytes protocol_name;            // protocolName: "MQIsdp" or "MQTT" as sent
  Bytes will_payload;             // willPayload
  std::string client_identifier;  // clientId
  std::string will_topic;         // willTopic
  uint16_t keepalive = 0;         // keepalive, seconds
  bool password_flag = false;     // passwordFlag: flag bit 6
  bool username_flag = false;     // usernameFlag: flag bit 7
  uint8_t will_qos = 0;           // willQos: flag bits 3 and 4
  bool will_flag = false;         // willFlag: flag bit 2
  bool will_retain = false;       // willRetain: flag bit 5
  bool clean = false;             // clean: flag bit 1 (clean start / clean session)
  bool operator==(const ConnectParams&) const = default;
};

// A value kept on the heap and made at its first write, so that the packets that never have
// one (all but a CONNECT) carry a pointer instead of its bytes and copy, move and destroy
// nothing of it. It reads like the value itself: an absent one reads as a default value, copies
// are deep, and two compare equal when their values do. Reaching it through a non-const
// reference makes it: read a packet's absent value through a const one.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: a box is its value
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  const T& operator*() const { return p_ ? *p_ : Absent(); }
  const T* operator->() const { return &**this; }
  T& operator*() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  T* operator->() { return &**this; }
  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

 private:
  static const T& Absent() {
    static const T* const absent = new T();  // never destroyed
    return *absent;
  }
  std::unique_ptr<T> p_;
};

// One filter of a SUBSCRIBE or UNSUBSCRIBE, or a subscription held by the broker.
struct Subscription {
  std::vector<std::string> share_name;  // left empty by the codec
  std::string filter;                   // as the client sent it, share prefix included
  int64_t identifier = 0;               // subscription identifier, 0 for none
  // Identifiers gathered by Merge, by filter; absent until a merge makes it.
  std::optional<std::map<std::string, int64_t>> identifiers;
  uint8_t retain_handling = 0;  // options bits 4 and 5
  uint8_t qos = 0;              // maximum QoS asked for
  bool retain_as_published = false;
  bool no_local = false;
  bool fwd_retained_flag = false;  // set by the broker
  bool operator==(const Subscription&) const = default;

  // This subscription merged with `other` (several subscriptions of one subscriber that match
  // one topic): an identifiers table made when absent (holding this filter and identifier), the
  // other's filter and identifier added when that is above 0, the higher QoS, no_local when
  // either has it, every other field this one's. Works on a copy: this subscription is unchanged.
  Subscription Merge(const Subscription& other) const;
};
using Subscriptions = std::vector<Subscription>;

// True when `filter` is a valid topic filter: not empty, "#" only as the whole last level, "+"
// only as a whole level, and a "$share/<group>/<filter>" with a non-empty group free of
// wildcards and a valid filter behind it.
bool ValidFilter(std::string_view filter);
// True when `topic` is a valid topic name: not empty and free of "+" and "#".
bool ValidTopicName(std::string_view topic);

// Any MQTT packet. A plain value: copying it copies every byte it holds but the payload, which
// is immutable and shared between copies.
struct Packet {
  Boxed<ConnectParams> connect;  // CONNECT fields; absent in other packets
  Properties properties;         // version 5 properties
  Payload payload;               // application message of a PUBLISH
  Bytes reason_codes;            // one per filter of a SUBACK or UNSUBACK
  Subscriptions filters;         // filters of a SUBSCRIBE or UNSUBSCRIBE
  std::string topic_name;        // topic of a PUBLISH
  std::string origin;            // client id of the publisher (set by the broker)
  FixedHeader fixed_header;
  int64_t created = 0;  // Unix seconds the broker first handled the message
  int64_t expiry = 0;   // Unix seconds it expires; 0 none; -1 held for send quota
  Mods mods;            // modifiers of one write
  uint16_t packet_id = 0;
  uint8_t protocol_version = 0;  // 3, 4 or 5
  bool session_present = false;  // CONNACK
  uint8_t reason_code = 0;       // CONNACK, PUBACK..PUBCOMP, DISCONNECT, AUTH
  uint8_t reserved_bit = 0;      // bit 0 of a received CONNECT's flags
  bool ignore = false;           // acknowledge, but neither retain nor deliver

  bool operator==(const Packet&) const = default;

  // Encoders append the whole packet (fixed header and body) to `out` as protocol_version and
  // mods ask, and set fixed_header.remaining. They fail, leaving `out` unchanged, when a string
  // or byte field exceeds 65,535 bytes or the packet exceeds the MQTT maximum (PacketTooLargeCode
  // in the chain), or as told at each encoder.
  // Decoders fill the packet from the body (the bytes after the fixed header); fixed_header and,
  // but for CONNECT, protocol_version must be set. Bytes behind the last field are ignored.
  // Validators answer SuccessCode or the first failed check.

  Status ConnectEncode(ByteBuffer& out);
  Status ConnectDecode(std::string_view body);
  Code ConnectValidate() const;
  Status ConnackEncode(ByteBuffer& out);
  Status ConnackDecode(std::string_view body);
  Status DisconnectEncode(ByteBuffer& out);
  Status DisconnectDecode(std::string_view body);
  Status AuthEncode(ByteBuffer& out);
  Status AuthDecode(std::string_view body);
  Code AuthValidate() const;
  Status PingreqEncode(ByteBuffer& out);
  Status PingreqDecode(std::string_view body);
  Status PingrespEncode(ByteBuffer& out);
  Status PingrespDecode(std::string_view body);

  // Fails with ViolationMissingPacketIDCode for QoS 1 or 2 without a packet id.
  Status PublishEncode(ByteBuffer& out);
  Status PublishDecode(std::string_view body);
  Code PublishValidate(uint16_t topic_alias_maximum) const;
  // PUBACK, PUBREC, PUBREL and PUBCOMP, by fixed_header.type (QoS 1 for PUBREL).
  Status EncodePubAckRelRecComp(ByteBuffer& out);
  Status DecodePubAckRelRecComp(std::string_view body);
  Status PubackEncode(ByteBuffer& out) { return EncodePubAckRelRecComp(out); }
  Status PubackDecode(std::string_view body) { return DecodePubAckRelRecComp(body); }
  Status PubrecEncode(ByteBuffer& out) { return EncodePubAckRelRecComp(out); }
  Status PubrecDecode(std::string_view body) { return DecodePubAckRelRecComp(body); }
  Status PubrelEncode(ByteBuffer& out) { return EncodePubAckRelRecComp(out); }
  Status PubrelDecode(std::string_view body) { return DecodePubAckRelRecComp(body); }
  Status PubcompEncode(ByteBuffer& out) { return EncodePubAckRelRecComp(out); }
  Status PubcompDecode(std::string_view body) { return DecodePubAckRelRecComp(body); }
  // Whether reason_code is one the packet's type may carry (PUBREC, PUBREL, PUBCOMP, SUBACK,
  // UNSUBACK have lists; other types accept any code).
  bool ReasonCodeValid() const;

  // SUBSCRIBE and UNSUBSCRIBE fail with ViolationMissingPacketIDCode for packet id 0.
  Status SubscribeEncode(ByteBuffer& out);
  Status SubscribeDecode(std::string_view body);
  Code SubscribeValidate() const;
  Status SubackEncode(ByteBuffer& out);
  Status SubackDecode(std::string_view body);
  Status UnsubscribeEncode(ByteBuffer& out);
  Status UnsubscribeDecode(std::string_view body);
  Code UnsubscribeValidate() const;
  Status UnsubackEncode(ByteBuffer& out);
  Status UnsubackDecode(std::string_view body);

  // The encoder or decoder of fixed_header.type; a type outside 1 to 15 fails with
  // ProtocolViolationCode.
  Status Encode(ByteBuffer& out);
  Status Decode(std::string_view body);

  // A deep copy. The packet id and the topic alias pass only when `allow_transfer` is set; dup,
  // ignore and the mods but max_size are cleared; a user name or password flag follows from
  // whether the value is empty.
  Packet Copy(bool allow_transfer) const;

  // The packet id as decimal text.
  std::string FormatID() const;
};

// Decodes one whole packet (fixed header and exactly its body) of a client speaking
// `protocol_version` (a CONNECT sets its own). Fails as the fixed header or the decoder does,
// or with MalformedOffsetBytesCode when `data` is shorter or longer than the header says.
Result<Packet> DecodePacket(std::string_view data, uint8_t protocol_version);

// Packets by key under a read-write lock (retained messages by topic, delayed wills by client).
class Packets {
 public:
  // Stores the packet under the key, replacing any stored there.
  void Add(const std::string& key, Packet packet) EXCLUDES(mu_);
  // A copy of every stored packet.
  std::map<std::string, Packet> GetAll() const EXCLUDES(mu_);
  // The packet under the key, or nothing.
  std::optional<Packet> Get(const std::string& key) const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  void Delete(const std::string& key) EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, Packet> internal_ GUARDED_BY(mu_);
};

}  // namespace nerra::mqtt::packets
