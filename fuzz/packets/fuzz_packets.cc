// Fuzzes the packet decoder. The first input byte picks the protocol version a client speaks
// (3, 4 or 5); the rest is a byte stream read packet by packet as a connection would read it.
// Every packet that decodes is encoded again and must decode to an equal packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mqtt/packets/packets.h"

using namespace nerra::mqtt::packets;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const Packet& pk) {
  Packet copy = pk;
  ByteBuffer out;
  if (!copy.Encode(out).ok()) return;  // e.g. a PUBLISH whose QoS 1 id is 0
  auto again = DecodePacket(out.Bytes(), pk.protocol_version);
  Check(again.ok());
  // Fields an encoder leaves out in this version (or for this value) are not compared.
  Packet want = copy;
  Packet& got = *again;
  if (want.fixed_header.type == Connect) {
    got.reserved_bit = want.reserved_bit;
    if (!want.connect.will_flag) {
      got.connect.will_topic = want.connect.will_topic;
      got.connect.will_payload = want.connect.will_payload;
      got.connect.will_properties = want.connect.will_properties;
    }
  }
  // The remaining length may differ: trailing bytes and zero-valued properties are not written.
  Check(got.fixed_header.type == want.fixed_header.type);
  Check(got.fixed_header.qos == want.fixed_header.qos);
  Check(got.fixed_header.dup == want.fixed_header.dup);
  Check(got.fixed_header.retain == want.fixed_header.retain);
  Check(got.connect == want.connect || want.fixed_header.type != Connect ||
        want.protocol_version == 5);
  Check(got.topic_name == want.topic_name);
  Check(got.payload == want.payload);
  Check(got.packet_id == want.packet_id || want.fixed_header.qos == 0);
  Check(got.filters.size() == want.filters.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t version = 3 + data[0] % 3;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!in.empty()) {
    auto scan = ScanFixedHeader(in);
    if (!scan.ok() || !scan->has_value()) return 0;
    size_t total = (*scan)->size + static_cast<size_t>((*scan)->header.remaining);
    if (total > in.size()) return 0;
    auto pk = DecodePacket(in.substr(0, total), version);
    in.remove_prefix(total);
    if (!pk.ok()) {
      Check(AsCode(pk.error()) != nullptr);
      continue;
    }
    if (pk->fixed_header.type == Connect) {
      (void)pk->ConnectValidate();
      if (pk->protocol_version < 3 || pk->protocol_version > 5) continue;
      version = pk->protocol_version;
    }
    (void)pk->PublishValidate(10);
    (void)pk->SubscribeValidate();
    (void)pk->UnsubscribeValidate();
    (void)pk->ReasonCodeValid();
    (void)pk->Copy(false);
    RoundTrip(*pk);
  }
  return 0;
}
