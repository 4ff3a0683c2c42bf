// MQTT 5 properties: the record that holds them, the per-write modifiers and the table of which
// property may appear in which packet type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mqtt/mempool/mempool.h"

namespace nerra::mqtt::packets {

// Byte lists are held in std::string (binary-safe, owned).
using Bytes = std::string;

// The pseudo packet type under which the will properties of a CONNECT are validated, encoded and
// decoded.
inline constexpr uint8_t WillProperties = 99;

// A user property; order and duplicates are kept as received. JSON keys "k" and "v".
struct UserProperty {
  std::string key;
  std::string val;
  bool operator==(const UserProperty&) const = default;
};

// Modifiers of one write, set by the broker for each receiving client.
struct Mods {
  // The receiver's maximum packet size; 0 for none. When set, the reason string and the user
  // properties are written only when they fit.
  uint32_t max_size = 0;
  // The receiver asked for no problem information: no reason string, no user properties.
  bool disallow_problem_info = false;
  // When clear, the response topic, correlation data and response information are left out.
  bool allow_response_info = false;
  bool operator==(const Mods&) const = default;
};

// The version 5 properties of a packet (or the will properties of a CONNECT). An absent property
// is zero or empty; the *_flag fields tell a received 0 from an absent one. The JSON name of each
// field is given beside it.
struct Properties {
  Bytes correlation_data;                        // cd, 0x09
  std::vector<int64_t> subscription_identifier;  // si, 0x0B (one property per identifier)
  Bytes authentication_data;                     // ad, 0x16
  std::vector<UserProperty> user;                // user, 0x26
  std::string content_type;                      // ct, 0x03
  std::string response_topic;                    // rt, 0x08
  std::string assigned_client_id;                // aci, 0x12
  std::string authentication_method;             // am, 0x15
  std::string response_info;                     // ri, 0x1A
  std::string server_reference;                  // sr, 0x1C
  std::string reason_string;                     // rs, 0x1F
  uint32_t message_expiry_interval = 0;          // me, 0x02
  uint32_t session_expiry_interval = 0;          // sei, 0x11
  uint32_t will_delay_interval = 0;              // wdi, 0x18
  uint32_t maximum_packet_size = 0;              // mps, 0x27
  uint16_t server_keep_alive = 0;                // ska, 0x13
  uint16_t receive_maximum = 0;                  // rm, 0x21
  uint16_t topic_alias_maximum = 0;              // tam, 0x22
  uint16_t topic_alias = 0;                      // ta, 0x23
  uint8_t payload_format = 0;                    // pf, 0x01
  bool payload_format_flag = false;              // fpf
  bool session_expiry_interval_flag = false;     // fsei
  bool server_keep_alive_flag = false;           // fska
  uint8_t request_problem_info = 0;              // rpi, 0x17
  bool request_problem_info_flag = false;        // frpi
  uint8_t request_response_info = 0;             // rri, 0x19
  bool topic_alias_flag = false;                 // fta
  uint8_t maximum_qos = 0;                       // mqos, 0x24
  bool maximum_qos_flag = false;                 // fmqos
  uint8_t retain_available = 0;                  // ra, 0x25
  bool retain_available_flag = false;            // fra
  uint8_t wildcard_sub_available = 0;            // wsa, 0x28
  bool wildcard_sub_available_flag = false;      // fwsa
  uint8_t sub_id_available = 0;                  // sida, 0x29
  bool sub_id_available_flag = false;            // fsida
  uint8_t shared_sub_available = 0;              // ssa, 0x2A
  bool shared_sub_available_flag = false;        // fssa

  bool operator==(const Properties&) const = default;

  // Appends the property length and every property that the packet type allows, `mods` permits
  // and is present. `n` is the number of bytes of the rest of the packet that count against
  // mods.max_size. Fails (appending nothing) when a string or byte field exceeds 65,535 bytes or
  // a subscription identifier exceeds 268,435,455.
  Status Encode(uint8_t packet_type, const Mods& mods, mempool::ByteBuffer& out, int64_t n) const;

  // Decodes a property block from the start of `in` (its property length first) for the packet
  // type into this record, which should be fresh. Returns the number of bytes the block occupies,
  // length prefix included. Fails when a property is not allowed in the packet type, a value is
  // malformed, a property other than a user property (or a PUBLISH's subscription identifier)
  // repeats (ProtocolViolationCode), or a value or the block runs past the block's end or past
  // `in`.
  Result<size_t> Decode(uint8_t packet_type, std::string_view in);

  // A copy; the topic alias and its flag are carried over only when `allow_transfer` is set.
  Properties Copy(bool allow_transfer) const;
};

// Whether the property `id` may appear in packets of `packet_type` (WillProperties for the will
// block). Unknown identifiers are valid nowhere.
bool CanEncode(uint8_t id, uint8_t packet_type);

}  // namespace nerra::mqtt::packets
