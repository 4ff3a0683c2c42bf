// Deliveries: a publish's copies for its subscribers, queued on each session.
#include <algorithm>

#include "base/time_source.h"
#include "mqtt/server.h"

namespace nerra::mqtt {

using packets::Packet;

// Builds the immutable copy that deliveries share by pointer. Timestamps already set on the
// publish are kept; a zero means unset and is filled in here.
TopicsIndex::Message Server::MessageOf(const Packet& in) const {
  auto shared = std::make_shared<Packet>(in.Copy(false));
  shared->created = in.created != 0 ? in.created : NowUnix(*options_.Time);
  // Expiry counts from the created time settled just above, so that line must run first.
  shared->expiry = in.expiry != 0
                       ? in.expiry
                       : ExpiryFor(shared->created, shared->properties.message_expiry_interval);
  return shared;
}

// Returns how many subscribers lost the message to a full queue or an exhausted quota, and adds
// their ids to `missed` when given. `message` is in and out: a copy made for the retained value is
// reused, and a null one is filled only once a subscriber is found.
int64_t Server::PublishToSubscribers(const Packet& in, std::vector<std::string>* missed,
                                     TopicsIndex::Message* message) {
  if (in.ignore) return 0;
  mqtt::Subscribers subs = topics_.Subscribers(in.topic_name);
  if (subs.Subscriptions.empty() && subs.Shared.empty() && subs.InlineSubscriptions.empty()) {
    return 0;
  }
  // One copy of the message for every subscriber, its payload shared with the publish.
  TopicsIndex::Message made;
  if (message == nullptr) message = &made;
  if (*message == nullptr) *message = MessageOf(in);
  const std::shared_ptr<const Packet>& pk = *message;
  if (!subs.Shared.empty()) {
    // A hook may choose the shared subscribers; the default selection runs only if it chose none.
    // The merge must precede the client loop, which reads Subscriptions alone.
    subs = hooks_.OnSelectSubscribers(std::move(subs), *pk);
    if (subs.SharedSelected.empty()) subs.SelectShared();
    subs.MergeSharedSelected();
  }
  if (!subs.InlineSubscriptions.empty() && inline_client_) {
    for (const auto& [id, isub] : subs.InlineSubscriptions) {
      if (isub.handler) isub.handler(*inline_client_, isub.sub, *pk);
    }
  }
  int64_t dropped = 0;
  for (const auto& [id, sub] : subs.Subscriptions) {
    auto cl = clients_.Get(id);
    if (!cl) continue;
    Status r = PublishToClient(*cl, sub, pk);
    if (r.ok()) continue;
    // Only these two codes count as dropped. Other failures, such as a disconnected client or a
    // refused ACL check, are just logged at debug level.
    if (packets::IsCode(r, packets::TooManyPendingWritesCode) ||
        packets::IsCode(r, packets::QuotaExceededCode)) {
      ++dropped;
      if (missed != nullptr) missed->push_back(id);
    }
    if (log_.Enabled(log::Level::kDebug)) {
      log_.Debug("failed publishing packet",
                 {{"error", r.error()}, {"client", id}, {"packet", pk->topic_name}});
    }
  }
  return dropped;
}

// Checks come first, then QoS 1 and 2 messages are stored in flight, then the delivery is queued.
// An OK result can also mean skipped by no_local or held for quota.
Status Server::PublishToClient(Client& cl, const packets::Subscription& sub,
                               const std::shared_ptr<const Packet>& pk) {
  if (sub.no_local && pk->origin == cl.ID()) return OkStatus();
  const Capabilities& caps = *options_.Capabilities;
  if (!hooks_.OnACLCheck(cl, pk->topic_name, false)) {
    info_.DeliveriesRefused.fetch_add(1, std::memory_order_relaxed);
    return packets::NotAuthorizedCode.Err();
  }
  Delivery d;
  d.message = pk;
  d.retain = pk->fixed_header.retain &&
             (sub.fwd_retained_flag || (cl.ProtocolVersion() == 5 && sub.retain_as_published));
  // Zero identifiers are left out, and sorting makes the order independent of how the map
  // iterates.
  if (sub.identifiers && !sub.identifiers->empty()) {
    for (const auto& [f, id] : *sub.identifiers) {
      if (id > 0) d.subscription_ids.push_back(id);
    }
    std::sort(d.subscription_ids.begin(), d.subscription_ids.end());
  } else if (sub.identifier > 0) {
    d.subscription_ids = {sub.identifier};
  }
  // The lowest of the three wins: a QoS 2 publish to a QoS 1 subscription goes out at QoS 1.
  d.qos = std::min({pk->fixed_header.qos, sub.qos, caps.MaximumQos});
  // What cannot fit the client's maximum packet size whatever its properties is dropped here,
  // before it takes a packet id or a place in the in-flight store.
  const uint32_t max = cl.ConnectProperties().maximum_packet_size;
  // Zero means no limit. With a limit of 100, a 90-byte payload on a 7-byte topic gives 101 and is
  // dropped.
  if (max != 0 && pk->payload.size() + pk->topic_name.size() + 4 > max) {
    cl.DropUnsendable(*pk);
    return packets::PacketTooLargeCode.Err();
  }
  Inflight& inf = cl.InflightStore();
  if (d.qos > 0) {
    if (inf.Len() >= caps.MaximumInflight) {
      info_.InflightDropped.fetch_add(1);
      if (int64_t dropped = cl.CountQuotaDrop(); dropped > 0) {
        log_.Warn("client store quota reached",
                  {{"client", cl.ID()}, {"listener", cl.Listener()}, {"dropped", dropped}});
      }
      return packets::QuotaExceededCode.Err();
    }
    auto id = cl.NextPacketID();
    if (!id.ok()) {
      hooks_.OnPacketIDExhausted(cl, *pk);
      info_.InflightDropped.fetch_add(1);
      log_.Warn("packet ids exhausted",
                {{"error", id.error()}, {"client", cl.ID()}, {"listener", cl.Listener()}});
      return packets::QuotaExceededCode.Err();
    }
    d.packet_id = *id;
    Packet out = d.Materialize();
    // Held for send quota when none was left before it was stored (and the client announced a
    // receive maximum): it is sent by a later release or the resend of a resumed session.
    const bool held = inf.SendQuota() == 0 && inf.MaximumSendQuota() > 0;
    // ReleaseHeld computes a real expiry from the created time when it sends the message.
    if (held) out.expiry = -1;
    const bool fires = hooks_.Handles(HookEvent::OnQosPublish);
    std::optional<Packet> reported;
    // Copied before the store takes `out` by move, since the hook runs afterwards.
    if (fires) reported = out;
    if (inf.Set(std::move(out))) {
      info_.Inflight.fetch_add(1);
      if (fires) hooks_.OnQosPublish(cl, *reported, reported->created, 0);
      inf.DecreaseSendQuota();
    }
    if (held) return OkStatus();
  }
  // Checked after storing, so a QoS 1 or 2 message stays in flight for an offline client, while
  // QoS 0 is lost.
  if (!cl.HasConnection() || cl.Closed()) return packets::DisconnectedCode.Err();
  // Saved now because `d` is moved into Deliver, and the failure path still needs both.
  const uint8_t qos = d.qos;
  const uint16_t packet_id = d.packet_id;
  if (!cl.Deliver(std::move(d))) {
    info_.MessagesDropped.fetch_add(1);
    hooks_.OnPublishDropped(cl, *pk);
    if (qos > 0) {
      // A message that was never queued must not keep its in-flight entry or its send quota.
      if (inf.Delete(packet_id)) info_.Inflight.fetch_sub(1);
      inf.IncreaseSendQuota();
    }
    return packets::TooManyPendingWritesCode.Err();
  }
  return OkStatus();
}

}  // namespace nerra::mqtt
