// Persistence records: how a storage hook saves the broker's sessions, subscriptions, in-flight
// and retained messages and statistics, and hands them back at start. Each record has a JSON
// form (MarshalBinary / UnmarshalBinary).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "mqtt/packets/packets.h"
#include "mqtt/system/info.h"

namespace nerra::mqtt::hooks::storage {

struct ClientWill {
  packets::Bytes Payload;
  std::vector<packets::UserProperty> User;
  std::string TopicName;
  uint32_t Flag = 0;
  uint32_t WillDelayInterval = 0;
  uint8_t Qos = 0;
  bool Retain = false;
};

struct ClientProperties {
  packets::Bytes AuthenticationData;
  std::vector<packets::UserProperty> User;
  std::string AuthenticationMethod;
  uint32_t SessionExpiryInterval = 0;
  uint32_t MaximumPacketSize = 0;
  uint16_t ReceiveMaximum = 0;
  uint16_t TopicAliasMaximum = 0;
  bool SessionExpiryIntervalFlag = false;
  uint8_t RequestProblemInfo = 0;
  bool RequestProblemInfoFlag = false;
  uint8_t RequestResponseInfo = 0;
};

// A session.
struct Client {
  ClientWill Will;
  ClientProperties Properties;
  packets::Bytes Username;
  std::string ID;
  std::string T;
  std::string Remote;
  std::string Listener;
  uint8_t ProtocolVersion = 0;
  bool Clean = false;

  Result<std::string> MarshalBinary() const;
  // Empty input: no error, nothing changed; otherwise the JSON form (absent keys unchanged).
  Status UnmarshalBinary(std::string_view data);
};

struct MessageProperties {
  packets::Bytes CorrelationData;
  std::vector<int64_t> SubscriptionIdentifier;
  std::vector<packets::UserProperty> User;
  std::string ContentType;
  std::string ResponseTopic;
  uint32_t MessageExpiryInterval = 0;
  uint16_t TopicAlias = 0;
  uint8_t PayloadFormat = 0;
  bool PayloadFormatFlag = false;
};

// A retained or in-flight message.
struct Message {
  MessageProperties Properties;
  packets::Bytes Payload;
  std::string T;
  std::string ID;
  std::string Client;
  std::string Origin;
  std::string TopicName;
  packets::FixedHeader FixedHeader;
  int64_t Created = 0;
  int64_t Sent = 0;
  uint16_t PacketID = 0;

  Result<std::string> MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);
  // The message as a broker packet, sharing no storage with the record.
  packets::Packet ToPacket() const;
};

struct Subscription {
  std::string T;
  std::string ID;
  std::string Client;
  std::string Filter;
  int64_t Identifier = 0;
  uint8_t RetainHandling = 0;
  uint8_t Qos = 0;
  bool RetainAsPublished = false;
  bool NoLocal = false;

  Result<std::string> MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);
};

struct SystemInfo {
  system::Info Info;
  std::string T;
  std::string ID;

  Result<std::string> MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);
};

}  // namespace nerra::mqtt::hooks::storage
