/*
 * Holds the packet code that is not tied to one packet type: dispatch to the encoders and
 * decoders, copying, merging subscriptions, decoding a whole buffer and a locked packet store.
 * Encode and Decode choose by fixed_header.type, so the header must be set before either is
 * called. DecodePacket does this itself: it scans the header, checks the total size, presets
 * header and version, then decodes the body. The store returns copies, so callers use the results
 * without holding its lock.
 */
#include <fmt/format.h>

#include "mqtt/packets/packets.h"
#include "mqtt/packets/wire.h"

namespace nerra::mqtt::packets {

// Fields are copied one by one into a fresh packet, so a field added to Packet keeps its default
// in copies until it is added here too. That is also how dup, ignore and the other modifiers get
// cleared.
Packet Packet::Copy(bool allow_transfer) const {
  Packet p;
  p.properties = properties.Copy(allow_transfer);
  p.fixed_header.remaining = fixed_header.remaining;
  p.fixed_header.type = fixed_header.type;
  p.fixed_header.qos = fixed_header.qos;
  p.fixed_header.retain = fixed_header.retain;
  p.mods.max_size = mods.max_size;
  p.reserved_bit = reserved_bit;
  p.protocol_version = protocol_version;
  p.topic_name = topic_name;
  p.session_present = session_present;
  p.reason_code = reason_code;
  p.created = created;
  p.expiry = expiry;
  p.origin = origin;
  // A packet id is meaningful on one connection only, so without a transfer the copy keeps 0 and
  // needs an id of its own before it is sent at QoS 1 or 2.
  if (allow_transfer) p.packet_id = packet_id;
  p.payload = payload;
  p.reason_codes = reason_codes;
  p.filters = filters;
  // Only a CONNECT (or a will) has connect fields; every delivery copies a packet without them.
  if (!connect.has_value() || *connect == ConnectParams()) return p;
  // The first access through the non-const p allocates its ConnectParams, which the early return
  // above spares other packets.
  p.connect->will_properties = connect->will_properties.Copy(allow_transfer);
  p.connect->client_identifier = connect->client_identifier;
  p.connect->keepalive = connect->keepalive;
  p.connect->will_qos = connect->will_qos;
  p.connect->will_topic = connect->will_topic;
  p.connect->will_flag = connect->will_flag;
  p.connect->will_retain = connect->will_retain;
  p.connect->clean = connect->clean;
  p.connect->protocol_name = connect->protocol_name;
  p.connect->will_payload = connect->will_payload;
  p.connect->password = connect->password;
  // Derived from the value, not copied: a set flag with an empty password becomes false in the
  // copy. The username flag below works alike, while will_flag is copied as it is.
  p.connect->password_flag = !connect->password.empty();
  p.connect->username = connect->username;
  p.connect->username_flag = !connect->username.empty();
  return p;
}

std::string Packet::FormatID() const { return std::to_string(packet_id); }

// Merging "a/#" (identifier 3, QoS 0) with "a/b" (identifier 7, QoS 1) gives QoS 1 and the table
// {"a/#": 3, "a/b": 7}, while identifier stays 3. A table already in `other` is not read, so chain
// several merges by calling Merge on the accumulated result.
Subscription Subscription::Merge(const Subscription& other) const {
  Subscription s = *this;
  // The first emplace creates the map, the second inserts this subscription's own entry, even when
  // its identifier is 0.
  if (!s.identifiers) s.identifiers.emplace().emplace(s.filter, s.identifier);
  if (other.identifier > 0) (*s.identifiers)[other.filter] = other.identifier;
  if (other.qos > s.qos) s.qos = other.qos;
  if (other.no_local) s.no_local = true;
  return s;
}

Status Packet::Encode(ByteBuffer& out) {
  switch (fixed_header.type) {
    case Connect:
      return ConnectEncode(out);
    case Connack:
      return ConnackEncode(out);
    case Publish:
      return PublishEncode(out);
    // These four share one encoder, which tells them apart by fixed_header.type.
    case Puback:
    case Pubrec:
    case Pubrel:
    case Pubcomp:
      return EncodePubAckRelRecComp(out);
    case Subscribe:
      return SubscribeEncode(out);
    case Suback:
      return SubackEncode(out);
    case Unsubscribe:
      return UnsubscribeEncode(out);
    case Unsuback:
      return UnsubackEncode(out);
    case Pingreq:
      return PingreqEncode(out);
    case Pingresp:
      return PingrespEncode(out);
    case Disconnect:
      return DisconnectEncode(out);
    case Auth:
      return AuthEncode(out);
    default:
      return ProtocolViolationCode.Err();
  }
}

Status Packet::Decode(std::string_view body) {
  switch (fixed_header.type) {
    case Connect:
      return ConnectDecode(body);
    case Connack:
      return ConnackDecode(body);
    case Publish:
      return PublishDecode(body);
    case Puback:
    case Pubrec:
    case Pubrel:
    case Pubcomp:
      return DecodePubAckRelRecComp(body);
    case Subscribe:
      return SubscribeDecode(body);
    case Suback:
      return SubackDecode(body);
    case Unsubscribe:
      return UnsubscribeDecode(body);
    case Unsuback:
      return UnsubackDecode(body);
    case Pingreq:
      return PingreqDecode(body);
    case Pingresp:
      return PingrespDecode(body);
    case Disconnect:
      return DisconnectDecode(body);
    case Auth:
      return AuthDecode(body);
    default:
      return ProtocolViolationCode.Err();
  }
}

Result<Packet> DecodePacket(std::string_view data, uint8_t protocol_version) {
  NERRA_ASSIGN_OR_RETURN(std::optional<HeaderScan> scan, ScanFixedHeader(data));
  // An incomplete header and a wrong body size give the same error. C0 00 passes with 2 - 2 = 0
  // body bytes; a third byte leaves 1 against a remaining length of 0 and fails.
  if (!scan || data.size() - scan->size != static_cast<size_t>(scan->header.remaining)) {
    return MalformedOffsetBytesCode.Err();
  }
  Packet pk;
  // Both must be set before Decode, which dispatches on the type and whose decoders read the
  // version and remaining length.
  pk.fixed_header = scan->header;
  pk.protocol_version = protocol_version;
  NERRA_RETURN_IF_ERROR(pk.Decode(data.substr(scan->size)));
  return pk;
}

void Packets::Add(const std::string& key, Packet packet) {
  WriterLock lock(mu_);
  internal_.insert_or_assign(key, std::move(packet));
}

// Copies the whole map under the reader lock, so writers wait for a time that grows with the
// number of packets.
std::map<std::string, Packet> Packets::GetAll() const {
  ReaderLock lock(mu_);
  return internal_;
}

std::optional<Packet> Packets::Get(const std::string& key) const {
  ReaderLock lock(mu_);
  auto it = internal_.find(key);
  if (it == internal_.end()) return std::nullopt;
  // Uses the plain copy constructor, not Packet::Copy, so the packet id, dup and all modifiers are
  // kept. The result stays valid after a later Delete or Add.
  return it->second;
}

size_t Packets::Len() const {
  ReaderLock lock(mu_);
  return internal_.size();
}

void Packets::Delete(const std::string& key) {
  WriterLock lock(mu_);
  // Erasing a key that is not stored does nothing.
  internal_.erase(key);
}

}  // namespace nerra::mqtt::packets
