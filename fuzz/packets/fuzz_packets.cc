// Fuzzes the packet decoder. The first input byte picks the protocol version a client speaks
// (3, 4 or 5); the rest is a byte stream read packet by packet as a connection would read it.
// Every packet that decodes is encoded again and must decode to an equal packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/packets/packets.h"

using namespace nerra::mqtt::packets;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the encoders leave out by design, removed from a decoded packet.
void Normalize(Properties& p) {
  if (p.response_topic.find_first_of("+#") != std::string::npos) p.response_topic.clear();
  if (p.maximum_qos_flag && p.maximum_qos >= 2) p.maximum_qos = 0, p.maximum_qos_flag = false;
  if (p.topic_alias_flag && p.topic_alias == 0) p.topic_alias_flag = false;
  std::erase_if(p.subscription_identifier, [](int64_t id) { return id <= 0; });
}

// decode(encode(p)) must give p back, less what the encoder leaves out on purpose.
void RoundTrip(const Packet& pk) {
  Packet want = pk;
  want.mods.allow_response_info = true;
  ByteBuffer out;
  if (!want.Encode(out).ok()) return;  // e.g. a QoS 1 PUBLISH or a SUBSCRIBE with id 0
  auto again = DecodePacket(out.Bytes(), want.protocol_version);
  Check(again.ok());
  Packet& got = *again;
  got.mods = want.mods;
  want.reserved_bit = 0;  // never written
  Normalize(want.properties);
  Normalize(want.connect->will_properties);
  Check(got == want);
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
