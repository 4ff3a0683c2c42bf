/*
 * Turns a stored message record into the broker packet that the restore of in-flight and retained
 * messages puts back. The record's Client and Sent are not carried over; the in-flight restore
 * reads Client itself to find the session.
 */
#include "mqtt/stored.h"

namespace nerra::mqtt {

packets::Packet StoredMessage::ToPacket() const {
  packets::Packet pk;
  pk.fixed_header = FixedHeader;
  pk.packet_id = PacketID;
  pk.topic_name = TopicName;
  pk.payload = Payload;
  pk.origin = Origin;
  pk.created = Created;
  pk.properties.payload_format = Properties.PayloadFormat;
  pk.properties.payload_format_flag = Properties.PayloadFormatFlag;
  pk.properties.message_expiry_interval = Properties.MessageExpiryInterval;
  pk.properties.content_type = Properties.ContentType;
  pk.properties.response_topic = Properties.ResponseTopic;
  pk.properties.correlation_data = Properties.CorrelationData;
  pk.properties.subscription_identifier = Properties.SubscriptionIdentifier;
  pk.properties.topic_alias = Properties.TopicAlias;
  pk.properties.user = Properties.User;
  packets::Packet out = pk.Copy(true);
  // Set again after the copy, so the stored flag holds whatever Copy does with it.
  out.fixed_header.dup = FixedHeader.dup;
  return out;
}

}  // namespace nerra::mqtt
