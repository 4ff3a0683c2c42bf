/*
 * Translates between the wire form of an MQTT 5 property block and the Properties record, driven
 * by tables keyed on the property identifier. Decoding reads the length prefix, then passes each
 * identifier through Admit before its entry in kReaders parses the value. Encoding walks kFields
 * in order, skips what the packet type does not allow, and lets each writer decide from the record
 * and the receiver's mods whether to emit anything. Both directions share the permission table
 * behind CanEncode, so a new property needs an entry in that table, in kReaders and in kFields.
 */
#include "mqtt/packets/properties.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <type_traits>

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
// Folds the bits of several packet types into one mask. With PUBLISH as type 3 and SUBSCRIBE as
// type 8, Types(Publish, Subscribe) is 0x8 | 0x100 = 0x108.
template <typename... T>
constexpr uint32_t Types(T... types) {
  return (Bit(types) | ...);
}

// The packet types in which each property identifier may appear.
constexpr std::array<uint32_t, 43> kPropertyTable = [] {
  // The zero fill matters: an identifier that gets no entry below keeps an empty mask, so
  // CanEncode refuses it for every packet type. The size of 43 is the highest identifier, 0x2A,
  // plus one.
  std::array<uint32_t, 43> t{};
  t[kPayloadFormat] = Types(Publish, WillProperties);
  t[kMessageExpiryInterval] = Types(Publish, WillProperties);
  t[kContentType] = Types(Publish, WillProperties);
  t[kResponseTopic] = Types(Publish, WillProperties);
  t[kCorrelationData] = Types(Publish, WillProperties);
  // Allowed in a PUBLISH at this level for both directions; PublishValidate is where a packet
  // carrying one is refused.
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

// Whether `size` more bytes on top of the `n` already counted stay under the receiver's limit,
// with one byte added for an identifier. The comparison is strict: with max_size 100 and n 60, a
// size of 38 gives 99 and fits, while 39 gives 100 and does not.
bool Fits(const Mods& mods, int64_t n, size_t size) {
  if (mods.max_size == 0) return true;
  return static_cast<uint32_t>(n + static_cast<int64_t>(size) + 1) < mods.max_size;
}

// Reads one property's value (after its identifier) from the block `b` at `*off` into `p`.
using Reader = Status (*)(Properties& p, std::string_view b, size_t* off);

// A fixed-size integer into member `M`, setting the presence flag `F` when one is given.
template <auto M, auto F = nullptr>
Status ReadNumber(Properties& p, std::string_view b, size_t* off) {
  using T = std::remove_reference_t<decltype(p.*M)>;
  // The member's own type picks the wire width, so changing a field's type in Properties changes
  // how many bytes are read here and written in WriteNumber. A type other than these three stops
  // the build at the static_assert.
  if constexpr (std::is_same_v<T, uint8_t>) {
    NERRA_ASSIGN_OR_RETURN(p.*M, DecodeByte(b, off));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    NERRA_ASSIGN_OR_RETURN(p.*M, DecodeUint16(b, off));
  } else {
    static_assert(std::is_same_v<T, uint32_t>);
    NERRA_ASSIGN_OR_RETURN(p.*M, DecodeUint32(b, off));
  }
  // Reached only after the value decoded, since the macro returns early on an error; a set flag
  // therefore means a value was really read, even when that value is 0.
  if constexpr (F != nullptr) p.*F = true;
  return OkStatus();
}

// A UTF-8 string into member `M`.
template <std::string Properties::*M>
Status ReadString(Properties& p, std::string_view b, size_t* off) {
  // The decoder yields a view, and the assign copies it, so the record owns its text and does not
  // depend on the input buffer staying alive.
  NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, off));
  (p.*M).assign(v);
  return OkStatus();
}

// Binary data into member `M`.
template <std::string Properties::*M>
Status ReadBytes(Properties& p, std::string_view b, size_t* off) {
  NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeBytes(b, off));
  (p.*M).assign(v);
  return OkStatus();
}

// Appends instead of overwriting, so the several identifiers a PUBLISH may carry are kept in wire
// order. In a SUBSCRIBE, Admit has already refused a second one before this runs.
Status ReadSubscriptionID(Properties& p, std::string_view b, size_t* off) {
  NERRA_ASSIGN_OR_RETURN(uint32_t v, DecodeVariableInt(b, off));
  p.subscription_identifier.push_back(static_cast<int64_t>(v));
  return OkStatus();
}

// Key and value are both decoded before the pair is stored, so a pair cut short after its key
// leaves no half-filled entry in the list.
Status ReadUser(Properties& p, std::string_view b, size_t* off) {
  NERRA_ASSIGN_OR_RETURN(std::string_view k, DecodeString(b, off));
  NERRA_ASSIGN_OR_RETURN(std::string_view v, DecodeString(b, off));
  p.user.push_back(UserProperty{std::string(k), std::string(v)});
  return OkStatus();
}

// The reader of each property identifier; null for identifiers no packet carries.
using P = Properties;
// Sized from kPropertyTable so that both tables cover the same identifiers. Slots not assigned
// here stay null, and Decode tests for that before calling.
constexpr std::array<Reader, kPropertyTable.size()> kReaders = [] {
  std::array<Reader, kPropertyTable.size()> t{};
  t[kPayloadFormat] = ReadNumber<&P::payload_format, &P::payload_format_flag>;
  t[kMessageExpiryInterval] = ReadNumber<&P::message_expiry_interval>;
  t[kContentType] = ReadString<&P::content_type>;
  t[kResponseTopic] = ReadString<&P::response_topic>;
  t[kCorrelationData] = ReadBytes<&P::correlation_data>;
  t[kSubscriptionIdentifier] = ReadSubscriptionID;
  t[kSessionExpiryInterval] =
      ReadNumber<&P::session_expiry_interval, &P::session_expiry_interval_flag>;
  t[kAssignedClientID] = ReadString<&P::assigned_client_id>;
  t[kServerKeepAlive] = ReadNumber<&P::server_keep_alive, &P::server_keep_alive_flag>;
  t[kAuthenticationMethod] = ReadString<&P::authentication_method>;
  t[kAuthenticationData] = ReadBytes<&P::authentication_data>;
  t[kRequestProblemInfo] = ReadNumber<&P::request_problem_info, &P::request_problem_info_flag>;
  t[kWillDelayInterval] = ReadNumber<&P::will_delay_interval>;
  t[kRequestResponseInfo] = ReadNumber<&P::request_response_info>;
  t[kResponseInfo] = ReadString<&P::response_info>;
  t[kServerReference] = ReadString<&P::server_reference>;
  t[kReasonString] = ReadString<&P::reason_string>;
  t[kReceiveMaximum] = ReadNumber<&P::receive_maximum>;
  t[kTopicAliasMaximum] = ReadNumber<&P::topic_alias_maximum>;
  t[kTopicAlias] = ReadNumber<&P::topic_alias, &P::topic_alias_flag>;
  t[kMaximumQos] = ReadNumber<&P::maximum_qos, &P::maximum_qos_flag>;
  t[kRetainAvailable] = ReadNumber<&P::retain_available, &P::retain_available_flag>;
  t[kUser] = ReadUser;
  t[kMaximumPacketSize] = ReadNumber<&P::maximum_packet_size>;
  t[kWildcardSubAvailable] =
      ReadNumber<&P::wildcard_sub_available, &P::wildcard_sub_available_flag>;
  t[kSubIDAvailable] = ReadNumber<&P::sub_id_available, &P::sub_id_available_flag>;
  t[kSharedSubAvailable] = ReadNumber<&P::shared_sub_available, &P::shared_sub_available_flag>;
  return t;
}();

}  // namespace

// Both range checks must come before the lookup. The first keeps the index inside the table; the
// second keeps the shift in Bit defined and stops type 16 from landing on the bit reserved for the
// will properties. For example, the topic alias has only the PUBLISH bit, so the test succeeds for
// PUBLISH and gives 0 for SUBSCRIBE.
bool CanEncode(uint8_t id, uint8_t packet_type) {
  if (id >= kPropertyTable.size()) return false;
  if (packet_type > 15 && packet_type != WillProperties) return false;
  return (kPropertyTable[id] & Bit(packet_type)) != 0;
}

namespace {

// Refuses property `id` in a packet of type `pt` when the type does not allow it, or when it
// repeats (`seen`, the identifiers read so far, gains it) and may not: only user properties and
// the subscription identifiers of a PUBLISH (one per matching subscription) repeat.
Status Admit(uint8_t id, uint8_t pt, uint64_t& seen) {
  // This check has to stay first: it also bounds `id` to 42 at most, which keeps the shift into
  // the 64-bit `seen` mask valid.
  if (!CanEncode(id, pt)) {
    return nerra::Error::WithPayload(
        ViolationUnsupportedPropertyCode,
        fmt::format("property type {} not valid for packet type {}: {}", id, pt,
                    ViolationUnsupportedPropertyCode.reason));
  }
  // The one is widened before the shift because identifiers run up to 42, past the width of a
  // 32-bit integer.
  const uint64_t bit = uint64_t{1} << id;
  const bool repeatable = id == kUser || (id == kSubscriptionIdentifier && pt == Publish);
  if ((seen & bit) != 0 && !repeatable) {
    return nerra::Error::WithPayload(
        ProtocolViolationCode, fmt::format("property type {} repeated in packet type {}: {}", id,
                                           pt, ProtocolViolationCode.reason));
  }
  seen |= bit;
  return OkStatus();
}

}  // namespace

namespace {

// The writers of the encoder: each writes its property (identifier and value) into `b` when the
// property is set and the receiver's mods let it through. `n` is the size of the packet so far,
// for the properties written only when they fit.
struct Field;
// Built once per Encode call and passed unchanged to every writer, so `n` does not grow as
// properties are written. It holds the mods by reference and must not outlive that call.
struct EncodeContext {
  const Mods& mods;
  int64_t n;
};
using Writer = Status (*)(const Properties& p, const Field& f, const EncodeContext& c,
                          mempool::ByteBuffer& b);
// One row of the encoding table. The row is handed to its own writer, which is how a single writer
// template can serve many properties: it takes the identifier byte and the error label from here.
struct Field {
  uint8_t id;
  Writer write;
  const char* what = nullptr;  // for the errors of a string or binary value
};

// A fixed-size integer from member `M`: present while its flag `F` is set or, without one,
// while it is above 0.
template <auto M, auto F = nullptr>
Status WriteNumber(const Properties& p, const Field& f, const EncodeContext&,
                   mempool::ByteBuffer& b) {
  // The two presence rules treat zero differently. A session expiry of 0 with its flag set is
  // written as identifier 0x11 and four zero bytes, whereas a message expiry of 0 has no flag and
  // is left out.
  if constexpr (F != nullptr) {
    if (!(p.*F)) return OkStatus();
  } else if (p.*M == 0) {
    return OkStatus();
  }
  using T = std::remove_cvref_t<decltype(p.*M)>;
  // Written only once presence is settled, so an absent property leaves no stray identifier in the
  // block.
  b.AppendByte(f.id);
  if constexpr (std::is_same_v<T, uint8_t>) {
    b.AppendByte(p.*M);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    EncodeUint16(b, p.*M);
  } else {
    static_assert(std::is_same_v<T, uint32_t>);
    EncodeUint32(b, p.*M);
  }
  return OkStatus();
}

// Which receivers get a string or binary property.
enum class Gate { kAny, kResponseInfo, kProblemInfo };

// Decides whether a property may go to this receiver; a refusal makes the writer skip it quietly
// and is not an error.
bool Passes(Gate g, const EncodeContext& c, size_t size) {
  switch (g) {
    case Gate::kAny:
      return true;
    case Gate::kResponseInfo:
      return c.mods.allow_response_info;
    case Gate::kProblemInfo:
      // The 2 is the length prefix of the string, and Fits adds the identifier byte. A reason
      // string of 3 bytes thus counts as 6; with n at 10 that makes 16, so max_size must be at
      // least 17.
      return !c.mods.disallow_problem_info && Fits(c.mods, c.n, 2 + size);
  }
  return false;
}

// A string or binary value from member `M`, when not empty and its gate passes.
template <std::string Properties::*M, Gate G = Gate::kAny>
Status WriteText(const Properties& p, const Field& f, const EncodeContext& c,
                 mempool::ByteBuffer& b) {
  const std::string& v = p.*M;
  // An empty value counts as absent, so a property received with an empty string is not written
  // again.
  if (v.empty() || !Passes(G, c, v.size())) return OkStatus();
  b.AppendByte(f.id);
  return EncodeField(b, v, f.what);
}

// Skips an unsuitable topic without failing, so the rest of the packet still goes out; otherwise
// it follows the same response-information gate as the correlation data.
Status WriteResponseTopic(const Properties& p, const Field& f, const EncodeContext& c,
                          mempool::ByteBuffer& b) {
  // A response topic is a topic name: one with wildcards is not sent.
  if (p.response_topic.find_first_of("+#") != std::string::npos) return OkStatus();
  return WriteText<&Properties::response_topic, Gate::kResponseInfo>(p, f, c, b);
}

// Writes a full property, identifier byte included, for each entry in the list. The entries 5 and
// 300 become 0B 05 0B AC 02, since 300 needs two bytes as a variable-length integer.
Status WriteSubscriptionIDs(const Properties& p, const Field& f, const EncodeContext&,
                            mempool::ByteBuffer& b) {
  for (int64_t id : p.subscription_identifier) {
    // Zero and negative entries are skipped; the remaining ones must fit the four-byte limit of a
    // variable-length integer, or the whole encode fails.
    if (id <= 0) continue;
    if (id > kMaxVariableByteInt) {
      return nerra::Error::WithPayload(ViolationOversizeSubscriptionIDCode,
                                       fmt::format("subscription identifier {}: {}", id,
                                                   ViolationOversizeSubscriptionIDCode.reason));
    }
    b.AppendByte(f.id);
    EncodeLength(b, id);
  }
  return OkStatus();
}

// An alias of 0 is not sent even if its flag is set, and a non-zero alias is not sent unless its
// flag is set, so code that assigns an alias must set both.
Status WriteTopicAlias(const Properties& p, const Field& f, const EncodeContext& c,
                       mempool::ByteBuffer& b) {
  if (p.topic_alias == 0) return OkStatus();
  return WriteNumber<&Properties::topic_alias, &Properties::topic_alias_flag>(p, f, c, b);
}

// Values 0 and 1 still need the flag, because 0 is also the field's default and would otherwise
// look like a stated limit.
Status WriteMaximumQos(const Properties& p, const Field& f, const EncodeContext& c,
                       mempool::ByteBuffer& b) {
  if (p.maximum_qos >= 2) return OkStatus();  // 2, the most there is, goes without saying
  return WriteNumber<&Properties::maximum_qos, &Properties::maximum_qos_flag>(p, f, c, b);
}

// The user properties, all of them or, when they do not fit, none.
Status WriteUser(const Properties& p, const Field& f, const EncodeContext& c,
                 mempool::ByteBuffer& b) {
  if (c.mods.disallow_problem_info || p.user.empty()) return OkStatus();
  // Collected apart from the main block because the total size must be known before deciding to
  // keep any of it.
  mempool::ScopedBuffer users;
  for (const UserProperty& u : p.user) {
    users->AppendByte(f.id);
    // Encoding happens before the size test, so a key or value that is too long fails the packet
    // even if the properties would then have been dropped for lack of room.
    NERRA_RETURN_IF_ERROR(EncodeField(*users, u.key, "user property key"));
    NERRA_RETURN_IF_ERROR(EncodeField(*users, u.val, "user property value"));
  }
  // The pair "a" and "b" takes 7 bytes: one for the identifier and three for each string. With
  // max_size 20, it is kept when n is 11 (19 in total) and dropped when n is 12.
  if (Fits(c.mods, c.n, users->Len())) b.Append(users->Bytes());
  return OkStatus();
}

// Every property, in the order they are written.
constexpr Field kFields[] = {
    {kPayloadFormat, WriteNumber<&P::payload_format, &P::payload_format_flag>},
    {kMessageExpiryInterval, WriteNumber<&P::message_expiry_interval>},
    {kContentType, WriteText<&P::content_type>, "content type"},
    {kResponseTopic, WriteResponseTopic, "response topic"},
    {kCorrelationData, WriteText<&P::correlation_data, Gate::kResponseInfo>, "correlation data"},
    {kSubscriptionIdentifier, WriteSubscriptionIDs},
    {kSessionExpiryInterval,
     WriteNumber<&P::session_expiry_interval, &P::session_expiry_interval_flag>},
    {kAssignedClientID, WriteText<&P::assigned_client_id>, "assigned client id"},
    {kServerKeepAlive, WriteNumber<&P::server_keep_alive, &P::server_keep_alive_flag>},
    {kAuthenticationMethod, WriteText<&P::authentication_method>, "authentication method"},
    {kAuthenticationData, WriteText<&P::authentication_data>, "authentication data"},
    {kRequestProblemInfo, WriteNumber<&P::request_problem_info, &P::request_problem_info_flag>},
    {kWillDelayInterval, WriteNumber<&P::will_delay_interval>},
    {kRequestResponseInfo, WriteNumber<&P::request_response_info>},
    {kResponseInfo, WriteText<&P::response_info, Gate::kResponseInfo>, "response information"},
    {kServerReference, WriteText<&P::server_reference>, "server reference"},
    {kReasonString, WriteText<&P::reason_string, Gate::kProblemInfo>, "reason string"},
    {kReceiveMaximum, WriteNumber<&P::receive_maximum>},
    {kTopicAliasMaximum, WriteNumber<&P::topic_alias_maximum>},
    {kTopicAlias, WriteTopicAlias},
    {kMaximumQos, WriteMaximumQos},
    {kRetainAvailable, WriteNumber<&P::retain_available, &P::retain_available_flag>},
    {kUser, WriteUser},
    {kMaximumPacketSize, WriteNumber<&P::maximum_packet_size>},
    {kWildcardSubAvailable,
     WriteNumber<&P::wildcard_sub_available, &P::wildcard_sub_available_flag>},
    {kSubIDAvailable, WriteNumber<&P::sub_id_available, &P::sub_id_available_flag>},
    {kSharedSubAvailable, WriteNumber<&P::shared_sub_available, &P::shared_sub_available_flag>},
};

}  // namespace

// Builds the block in a scratch buffer first, because its length comes before it on the wire and
// takes a varying number of bytes. It also means a writer that fails halfway, perhaps after its
// identifier byte, leaves `out` untouched.
Status Properties::Encode(uint8_t pt, const Mods& mods, mempool::ByteBuffer& out, int64_t n) const {
  mempool::ScopedBuffer scratch;
  mempool::ByteBuffer& b = *scratch;
  const EncodeContext c{mods, n};
  for (const Field& f : kFields) {
    // A property that is set but not allowed in this packet type is passed over silently, so a
    // record filled for one type can be encoded for another.
    if (CanEncode(f.id, pt)) NERRA_RETURN_IF_ERROR(f.write(*this, f, c, b));
  }
  if (static_cast<int64_t>(b.Len()) > kMaxVariableByteInt) {
    return nerra::Error::WithPayload(
        PacketTooLargeCode,
        fmt::format("property block of {} bytes: {}", b.Len(), PacketTooLargeCode.reason));
  }
  // Written even when nothing was emitted: an empty block is the single byte 0, which
  // EncodePubAckRelRecComp relies on to tell whether any property came out.
  EncodeLength(out, static_cast<int64_t>(b.Len()));
  out.Append(b.Bytes());
  return OkStatus();
}

// Parses in two stages: the length prefix from `in`, then the properties from a view cut to that
// length. For 05 11 00 00 00 3C, the prefix gives 5, identifier 0x11 reads a session expiry of 60,
// and the result is 6. On failure, values read before the error remain in the record, so the
// caller should discard it.
Result<size_t> Properties::Decode(uint8_t pt, std::string_view in) {
  size_t at = 0;
  int32_t length = 0;
  int count = 0;
  NERRA_RETURN_IF_ERROR(DecodeLength(
      [&]() -> Result<uint8_t> {
        // The length may be cut off at the end of the input, so each byte is checked before it is
        // taken. Afterwards `at` stands on the first byte of the block.
        if (at >= in.size()) return MalformedOffsetByteCode.Err();
        return static_cast<uint8_t>(in[at++]);
      },
      &length, &count));
  // An empty block still occupies its prefix, and the caller needs that count to step over it.
  if (length == 0) return static_cast<size_t>(count);
  // Compared by subtraction, which cannot wrap because `at` never passes the end of `in`. Five
  // input bytes starting with a prefix of 10 leave 4 and are refused.
  if (in.size() - at < static_cast<size_t>(length)) return MalformedOffsetBytesCode.Err();
  // Every value must lie inside the block: read from the block alone.
  std::string_view b = in.substr(at, static_cast<size_t>(length));
  size_t off = 0;
  // One bit per identifier, kept for this block only, so repeats are judged within a single
  // packet.
  uint64_t seen = 0;
  // Each pass consumes at least the identifier byte, so the loop ends. Admit must run before the
  // reader, or a forbidden or repeated property would already have changed the record.
  while (off < b.size()) {
    NERRA_ASSIGN_OR_RETURN(uint8_t id, DecodeByte(b, &off));
    NERRA_RETURN_IF_ERROR(Admit(id, pt, seen));
    const Reader read = id < kReaders.size() ? kReaders[id] : nullptr;
    if (read == nullptr) return ViolationUnsupportedPropertyCode.Err();  // unreachable: Admit
    NERRA_RETURN_IF_ERROR(read(*this, b, &off));
  }
  return at + static_cast<size_t>(length);
}

// A topic alias has meaning only on the connection where it was set up, so a packet passed on to
// another client must normally lose it. The strings and lists are copied in full, so the result
// can be changed independently.
Properties Properties::Copy(bool allow_transfer) const {
  Properties p = *this;
  if (!allow_transfer) {
    // Value and flag are cleared together, so the copy equals a record that never had an alias.
    p.topic_alias = 0;
    p.topic_alias_flag = false;
  }
  return p;
}

}  // namespace nerra::mqtt::packets
