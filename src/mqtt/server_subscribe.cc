// Subscriptions: SUBSCRIBE (with the retained messages it sends) and UNSUBSCRIBE, and a
// session's subscriptions removed.
#include <algorithm>

#include "base/time_source.h"
#include "mqtt/client_io.h"
#include "mqtt/server.h"

namespace nerra::mqtt {

using packets::Code;
using packets::Packet;

// Answers one reason code for each filter, in the order of the filters, and sends retained
// messages only after the SUBACK is written. The hook may rewrite the packet first, so the checks
// and the answer work on what it returned.
Status Server::ProcessSubscribe(Client& cl, Packet& pk) {
  pk = hooks_.OnSubscribe(cl, std::move(pk));
  const Capabilities& caps = *options_.Capabilities;
  Code whole = packets::SuccessCode;
  // Only the inbound space is asked, since the ids the broker gives its own outbound messages are
  // numbered apart. A clash refuses the whole packet: each filter gets the same code and none is
  // subscribed.
  if (cl.InflightStore().Has(pk.packet_id, Inflight::Space::kInbound))
    whole = packets::PacketIDInUseCode;
  std::string codes;
  std::vector<bool> existed(pk.filters.size(), false);
  for (size_t i = 0; i < pk.filters.size(); ++i) {
    const packets::Subscription& sub = pk.filters[i];
    uint8_t code;
    if (whole != packets::SuccessCode) {
      code = whole.code;
    } else if (!IsValidFilter(sub.filter, false)) {
      code = packets::TopicFilterInvalidCode.code;
    } else if (sub.no_local && IsSharedFilter(sub.filter)) {
      code = packets::ViolationSharedNoLocalCode.code;
    } else if (!hooks_.OnACLCheck(cl, sub.filter, false)) {
      code = packets::NotAuthorizedCode.code;
    } else {
      bool is_new = topics_.Subscribe(cl.ID(), sub);
      if (is_new) info_.Subscriptions.fetch_add(1);
      // Remembered by position for the retained pass below. If one packet names a filter twice,
      // the second entry counts as existing.
      existed[i] = !is_new;
      cl.OwnSubscriptions().Add(sub.filter, sub);
      // The client is told the QoS granted: asking for 2 where the maximum is 1 answers 1. The
      // stored subscription keeps the QoS asked for.
      code = std::min(sub.qos, caps.MaximumQos);
    }
    // Before version 5 a SUBACK knows only 0, 1, 2 and 0x80, so a refusal such as 0x87 (not
    // authorized) becomes 0x80.
    if (cl.ProtocolVersion() < 5 && code > 0x02) code = 0x80;
    codes.push_back(static_cast<char>(code));
  }
  Packet ack;
  ack.fixed_header.type = packets::Suback;
  ack.packet_id = pk.packet_id;
  ack.reason_codes = codes;
  ack.properties.user = pk.properties.user;
  if (whole != packets::SuccessCode) ack.properties.reason_string = std::string(whole.reason);
  // The hooks learn of the subscriptions before the write, which may fail and return early
  // although the index already holds them.
  hooks_.OnSubscribed(cl, pk, codes);
  NERRA_RETURN_IF_ERROR(cl.WritePacket(std::move(ack)));
  for (size_t i = 0; i < pk.filters.size(); ++i) {
    // The cast matters where char is signed: 0x80 would read as -128 and pass for a granted
    // filter.
    if (static_cast<uint8_t>(codes[i]) >= 0x80) continue;
    PublishRetainedToClient(cl, pk.filters[i], existed[i]);
  }
  return OkStatus();
}

void Server::PublishRetainedToClient(Client& cl, const packets::Subscription& sub, bool existed) {
  // Shared subscriptions get no retained messages. For the others, retain handling 0 sends them
  // each time, 1 only for a new subscription and 2 not at all.
  if (IsSharedFilter(sub.filter)) return;
  if (sub.retain_handling == 1 && existed) return;
  if (sub.retain_handling == 2) return;
  // The flag is set on a copy, so it marks this delivery and not the stored subscription.
  packets::Subscription fwd = sub;
  fwd.fwd_retained_flag = true;
  // On the blocking pool the subscriber's own task waits for room in its queue rather than drop
  // what the subscription asked for, as long as its keep-alive allows; a copy that still finds
  // no room is dropped, counted and reported like any other.
  const bool may_wait = options_.ProcessOnBlockingPool && cl.HasConnection();
  const uint16_t k = cl.Keepalive();
  const TimeSource& time = *options_.Time;
  // One deadline covers all the messages of this filter, not each in turn. A keep-alive of 60
  // gives 60 + 30 = 90 seconds, and 0, which means no keep-alive, gives 10. The sum is computed as
  // int, so 65535 does not wrap.
  const auto deadline =
      time.MonotonicNow() + (k == 0 ? std::chrono::seconds(10) : std::chrono::seconds(k + k / 2));
  for (const TopicsIndex::Message& pk : topics_.Messages(sub.filter)) {
    const size_t bytes = pk->payload.size() + pk->topic_name.size();
    if (may_wait && !cl.HasRoomFor(bytes)) {
      // The writer starts held back for this read (the SUBACK's among them) start now.
      if (WakeBatch* b = WakeBatch::Current()) b->Flush();
      // A copy that still finds no room is dropped by PublishToClient, counted and reported.
      cl.WaitForRoom(bytes, time, deadline);
    }
    Status r = PublishToClient(cl, fwd, pk);
    if (!r.ok()) {
      log_.Debug("failed to publish retained message", {{"error", r.error()},
                                                        {"client", cl.ID()},
                                                        {"listener", cl.Listener()},
                                                        {"packet", pk->topic_name}});
      // A failed copy does not stop the others, but the hook below is not told of it.
      continue;
    }
    hooks_.OnRetainPublished(cl, *pk);
  }
}

Status Server::ProcessUnsubscribe(Client& cl, Packet& pk) {
  Code whole = packets::SuccessCode;
  if (cl.InflightStore().Has(pk.packet_id, Inflight::Space::kInbound))
    whole = packets::PacketIDInUseCode;
  pk = hooks_.OnUnsubscribe(cl, std::move(pk));
  std::string codes;
  for (const auto& sub : pk.filters) {
    if (whole != packets::SuccessCode) {
      codes.push_back(static_cast<char>(whole.code));
      continue;
    }
    bool existed = false;
    // The index decides the answer and the counter, so a filter that was not subscribed lowers
    // nothing. The client's own entry is deleted in either case.
    topics_.UnsubscribeExisting(sub.filter, cl.ID(), &existed);
    if (existed) {
      info_.Subscriptions.fetch_sub(1);
      codes.push_back(0);
    } else {
      codes.push_back(static_cast<char>(packets::NoSubscriptionExistedCode.code));
    }
    cl.OwnSubscriptions().Delete(sub.filter);
  }
  Packet ack;
  ack.fixed_header.type = packets::Unsuback;
  ack.packet_id = pk.packet_id;
  ack.reason_codes = codes;
  ack.properties.user = pk.properties.user;
  if (whole != packets::SuccessCode) ack.properties.reason_string = std::string(whole.reason);
  hooks_.OnUnsubscribed(cl, pk);
  return cl.WritePacket(std::move(ack));
}

// Empties the client's own set first, then the index. After a take-over the index entries belong
// to the new connection under the same id, so they stay and no hook is called.
// InheritClientSession therefore marks the old client before this call when the session is handed
// on, and after it when the session is discarded.
void Server::UnsubscribeClient(Client& cl) {
  auto subs = cl.OwnSubscriptions().GetAll();
  // GetAll returned a copy, so deleting from the set does not disturb this loop or the one below.
  for (const auto& [filter, sub] : subs) cl.OwnSubscriptions().Delete(filter);
  if (cl.IsTakenOver()) return;
  Packet pk;
  pk.fixed_header.type = packets::Unsubscribe;
  for (const auto& [filter, sub] : subs) {
    bool existed = false;
    topics_.UnsubscribeExisting(filter, cl.ID(), &existed);
    if (existed) info_.Subscriptions.fetch_sub(1);
    pk.filters.push_back(sub);
  }
  hooks_.OnUnsubscribed(cl, pk);
}

}  // namespace nerra::mqtt
