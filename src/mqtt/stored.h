// The records a storage hook hands back at start (StoredClients, StoredSubscriptions,
// StoredInflightMessages, StoredRetainedMessages, StoredSysInfo): sessions, subscriptions,
// in-flight and retained messages and the statistics. Plain values; the broker's restore reads
// them. How a hook keeps them is the hook's own (the broker's tests give them a JSON form,
// tests/mqtt/storage.h): the core knows nothing of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/packets/packets.h"
#include "mqtt/system/info.h"

namespace nerra::mqtt {

struct StoredClientWill {
  packets::Bytes Payload;
  std::vector<packets::UserProperty> User;
  std::string TopicName;
  uint32_t Flag = 0;
  uint32_t WillDelayInterval = 0;
  uint8_t Qos = 0;
  bool Retain = false;
};

struct StoredClientProperties {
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
struct StoredClient {
  StoredClientWill Will;
  StoredClientProperties Properties;
  packets::Bytes Username;
  std::string ID;
  std::string T;
  std::string Remote;
  std::string Listener;
  uint8_t ProtocolVersion = 0;
  bool Clean = false;
};

struct StoredMessageProperties {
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
struct StoredMessage {
  StoredMessageProperties Properties;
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

  // The message as a broker packet, sharing no storage with the record. Its expiry and protocol
  // version are 0: a restored message expires only by the broker's maximum, from Created.
  packets::Packet ToPacket() const;
};

struct StoredSubscription {
  std::string T;
  std::string ID;
  std::string Client;
  std::string Filter;
  int64_t Identifier = 0;
  uint8_t RetainHandling = 0;
  uint8_t Qos = 0;
  bool RetainAsPublished = false;
  bool NoLocal = false;
};

struct StoredSystemInfo {
  system::Info Info;
  std::string T;
  std::string ID;
};

}  // namespace nerra::mqtt
