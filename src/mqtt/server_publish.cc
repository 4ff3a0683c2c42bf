// Inbound publishes: their checks, the batches of one read judged together, the answers, the
// retained messages, and the QoS 1 and 2 flows.
#include <algorithm>

#include "base/time_source.h"
#include "mqtt/client_io.h"
#include "mqtt/server.h"

namespace nerra::mqtt {

using packets::Code;
using packets::Packet;

namespace {

// The publishes a batch that starts with `first` is likely to take: what is left of the read
// in packets of its size, within the batch's bounds. A read of a busy publisher holds packets of
// one size, and a vector grown one publish at a time would move each of them several times.
size_t ExpectedPublishes(Client& cl, const Packet& first) {
  const size_t unread = cl.io() != nullptr ? cl.io()->rb.Unread().size() : 0;
  const size_t size = first.topic_name.size() + first.payload.size() + 4;
  size_t n = 1 + unread / size;
  if (first.fixed_header.qos > 0) {
    n = std::min<size_t>(n, std::max<int64_t>(cl.InflightStore().ReceiveQuota(), 1));
  }
  return std::min(n, kMaxBatchPublishes);
}

}  // namespace

Status Server::BatchPublish(Client& cl, Packet pk, PublishBatch& batch) {
  Code c = pk.PublishValidate(options_.Capabilities->TopicAliasMaximum);
  if (c != packets::SuccessCode) {
    NERRA_RETURN_IF_ERROR(FlushPublishes(cl, batch));
    return PacketFailed(cl, packets::Publish, c.Err());
  }
  // A packet id already waiting in the batch (a resent QoS 2 publish) is judged against the
  // answered first one, as it would be one at a time.
  if (pk.fixed_header.qos > 0 && batch.ids.test(pk.packet_id)) {
    NERRA_RETURN_IF_ERROR(FlushPublishes(cl, batch));
  }
  Result<bool> checked = CheckPublish(cl, pk, &batch);
  if (!checked.ok() || !*checked) {
    Status st = checked.ok() ? OkStatus() : Status(std::move(checked).error());
    hooks_.OnPacketProcessed(cl, pk, st);
    if (!st.ok()) return PacketFailed(cl, packets::Publish, std::move(st));
    ReleaseHeld(cl);
    return OkStatus();
  }
  if (pk.fixed_header.qos > 0) {
    ++batch.acked;
    batch.ids.set(pk.packet_id);
  }
  batch.bytes += pk.payload.size();
  if (batch.pks.empty()) batch.pks.reserve(ExpectedPublishes(cl, pk));
  batch.pks.push_back(std::move(pk));
  // Full: judged now, so that no more than the receive quota of acknowledged publishes (nor the
  // bounds of the batch) wait.
  if (batch.pks.size() >= kMaxBatchPublishes || batch.bytes >= kMaxBatchBytes ||
      batch.acked >= static_cast<size_t>(std::max<int64_t>(cl.InflightStore().ReceiveQuota(), 1))) {
    return FlushPublishes(cl, batch);
  }
  return OkStatus();
}

Status Server::FlushPublishes(Client& cl, PublishBatch& batch) {
  if (batch.pks.empty()) return OkStatus();
  std::vector<Packet> pks = std::move(batch.pks);
  batch.pks.clear();
  for (const Packet& pk : pks) batch.ids.reset(pk.packet_id);
  batch.acked = 0;
  batch.bytes = 0;
  std::vector<Status> answers(pks.size());
  hooks_.OnPublishBatch(cl, pks, answers);
  return AnswerPublishes(cl, pks, std::move(answers));
}

Status Server::AnswerPublishes(Client& cl, std::span<Packet> pks, std::vector<Status> answers) {
  std::vector<Status> results(pks.size());
  const Packet* unanswered = nullptr;
  for (size_t i = 0; i < pks.size(); ++i) {
    bool refused = false;
    results[i] = FinishPublish(cl, pks[i], std::move(answers[i]), &refused);
    if (refused && unanswered == nullptr) unanswered = &pks[i];
  }
  // Every answer of the batch is queued before any of its publishes counts as processed, and
  // before a refusal that cannot be answered closes the connection: the publishes of the batch
  // that were taken are acknowledged, and only the refused ones come again.
  Status first;
  for (size_t i = 0; i < pks.size(); ++i) {
    hooks_.OnPacketProcessed(cl, pks[i], results[i]);
    if (results[i].ok()) {
      ReleaseHeld(cl);
    } else if (first.ok()) {
      first = PacketFailed(cl, packets::Publish, std::move(results[i]));
    }
  }
  if (unanswered != nullptr && first.ok()) EndUnanswered(cl, *unanswered);
  return first;
}

void Server::EndUnanswered(Client& cl, const Packet& pk) {
  // A store that takes no writes has its hook end the connection at once.
  if (cl.Closed()) return;
  log_.Debug("mqtt connection closed: a refused publish cannot be answered before MQTT 5",
             {{"client", cl.ID()},
              {"listener", cl.Listener()},
              {"topic", pk.topic_name},
              {"qos", static_cast<int>(pk.fixed_header.qos)}});
  // The code is the stop's cause only: a client before version 5 is told nothing but the close.
  // A disconnect that fails finds the connection ended already: the close it asked for is done.
  if (Status st = DisconnectClient(cl, packets::RejectPacketCode); !st.ok()) {
    log_.Debug("mqtt connection already ended", {{"client", cl.ID()}, {"err", st.error()}});
  }
}

int64_t Server::ExpiryFor(int64_t created, uint32_t own) const {
  return ExpiryTime(*options_.Capabilities, created, own);
}

void Server::ReleaseHeld(Client& cl) {
  Inflight& inf = cl.InflightStore();
  if (inf.Len() == 0 || inf.SendQuota() <= 0) return;
  auto held = inf.NextImmediate();
  if (!held) return;
  Packet next = std::move(*held);
  next.expiry = ExpiryFor(next.created, next.properties.message_expiry_interval);
  inf.Set(next);
  Status w = cl.WritePacket(next);
  if (!w.ok() && packets::IsCode(w.error(), packets::PacketTooLargeCode)) {
    cl.DropUnsendable(next);
    return;
  }
  inf.DecreaseSendQuota();
}

Packet Server::BuildAck(uint16_t id, uint8_t type, uint8_t qos, const packets::Properties& props,
                        const Code& code) {
  Packet pk;
  pk.properties.user = props.user;
  pk.properties.reason_string = props.reason_string;
  if (code.Failed()) pk.properties.reason_string = std::string(code.reason);
  pk.fixed_header.type = type;
  pk.fixed_header.qos = qos;
  pk.packet_id = id;
  pk.reason_code = code.code;
  pk.created = NowUnix(*options_.Time);
  pk.expiry = pk.created + options_.Capabilities->MaximumMessageExpiryInterval;
  return pk;
}

Status Server::ProcessPublish(Client& cl, Packet& pk) {
  NERRA_ASSIGN_OR_RETURN(bool to_hooks, CheckPublish(cl, pk, nullptr));
  if (!to_hooks) return OkStatus();
  Status herr;
  if (hooks_.JudgesPublishOf(cl)) {
    // The packet as the hooks changed it, or as received when one refused it.
    auto [hooked, err] = hooks_.OnPublish(cl, std::move(pk));
    herr = std::move(err);
    pk = std::move(hooked);
  }
  bool unanswered = false;
  Status st = FinishPublish(cl, pk, std::move(herr), &unanswered);
  if (unanswered && st.ok()) EndUnanswered(cl, pk);
  return st;
}

Result<bool> Server::CheckPublish(Client& cl, Packet& pk, PublishBatch* batch) {
  const bool network = !cl.Inline();
  const Capabilities& caps = *options_.Capabilities;
  // Whatever this publish answers goes out after the answers of those before it.
  auto flush = [&] { return batch != nullptr ? FlushPublishes(cl, *batch) : OkStatus(); };
  auto answered = [](Status st) -> Result<bool> {
    NERRA_RETURN_IF_ERROR(st);
    return false;
  };
  // A publish refused here: dropped at QoS 0; at QoS 1 or 2 answered with the code (version 5)
  // or, as a client before version 5 cannot be told, ended with its connection.
  auto refuse = [&](const Code& code) -> Result<bool> {
    if (pk.fixed_header.qos == 0) return false;
    NERRA_RETURN_IF_ERROR(flush());
    if (cl.ProtocolVersion() == 5) {
      uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
      return answered(cl.WritePacket(BuildAck(pk.packet_id, type, 0, pk.properties, code)));
    }
    return answered(DisconnectClient(cl, code));
  };
  // The topic alias is resolved first: every check below judges the topic the message goes to.
  const bool aliased = pk.properties.topic_alias_flag && pk.properties.topic_alias > 0;
  if (aliased && pk.topic_name.empty()) {
    auto bound = cl.inbound_aliases().Set(pk.properties.topic_alias, "");
    if (!bound) {
      NERRA_RETURN_IF_ERROR(flush());
      return packets::TopicAliasInvalidCode.Err();
    }
    pk.topic_name = std::move(*bound);
  } else if (aliased) {
    if (network && !IsValidFilter(pk.topic_name, true)) {
      return refuse(packets::TopicNameInvalidCode);
    }
    cl.inbound_aliases().Set(pk.properties.topic_alias, pk.topic_name);
  }
  if (network && !IsValidFilter(pk.topic_name, true)) return refuse(packets::TopicNameInvalidCode);
  Inflight& inf = cl.InflightStore();
  if (inf.ReceiveQuota() == 0) {
    NERRA_RETURN_IF_ERROR(flush());
    return answered(DisconnectClient(cl, packets::ReceiveMaximumExceededCode));
  }
  if (network && !hooks_.OnACLCheck(cl, pk.topic_name, true)) {
    return refuse(packets::NotAuthorizedCode);
  }
  StampPublish(cl, pk);
  if (network && pk.fixed_header.qos > 0 && inf.Has(pk.packet_id, Inflight::Space::kInbound)) {
    if (inf.HasType(pk.packet_id, packets::Pubrec, Inflight::Space::kInbound)) {
      NERRA_RETURN_IF_ERROR(flush());
      return answered(cl.WritePacket(
          BuildAck(pk.packet_id, packets::Pubrec, 0, pk.properties, packets::PacketIDInUseCode)));
    }
    if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) info_.Inflight.fetch_sub(1);
  }
  if (pk.fixed_header.qos > caps.MaximumQos) pk.fixed_header.qos = caps.MaximumQos;
  return true;
}

void Server::StampPublish(Client& cl, Packet& pk) {
  pk.origin = cl.ID();
  pk.created = NowUnix(*options_.Time);
  pk.expiry = ExpiryFor(pk.created, pk.properties.message_expiry_interval);
}

Status Server::FinishPublish(Client& cl, Packet& pk, Status herr, bool* unanswered) {
  const bool network = !cl.Inline();
  Inflight& inf = cl.InflightStore();
  if (!herr.ok()) {
    if (packets::IsCode(herr, packets::RejectPacketCode)) {
      if (!network || pk.fixed_header.qos == 0) return OkStatus();
      // A refused QoS 1 or 2 publish is never acknowledged as if it were taken. A version 5
      // client learns the refusal from its acknowledgement; one before version 5 has no way to
      // be told, and a publish left unanswered would hold its in-flight window for good: its
      // connection is closed, as MQTT 3.1.1 leaves a server that refuses a publish to do.
      if (cl.ProtocolVersion() == 5) {
        uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
        return cl.WritePacket(
            BuildAck(pk.packet_id, type, 0, pk.properties, packets::RejectPacketCode));
      }
      if (unanswered != nullptr) *unanswered = true;
      return OkStatus();
    }
    if (packets::IsCode(herr, packets::IgnorePacketCode)) {
      pk.ignore = true;
    } else if (const Code* c = packets::AsCode(herr);
               c != nullptr && cl.ProtocolVersion() == 5 && pk.fixed_header.qos > 0) {
      uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
      return cl.WritePacket(BuildAck(pk.packet_id, type, 0, pk.properties, *c));
    }
  }

  // One copy of the message serves the retained value and the subscribers.
  TopicsIndex::Message message;
  if (pk.fixed_header.retain) RetainMessage(cl, pk, &message);
  if (pk.fixed_header.qos == 0 || !network) {
    MissedSubscribers missed;
    const int64_t dropped = PublishToSubscribers(pk, &missed.client_ids, &message);
    hooks_.OnPublished(cl, pk);
    // The in-process publisher learns which subscribers missed its message (a command it
    // delivers stays owed when its machine is among them).
    if (!network && dropped > 0) {
      std::string text = fmt::format("{} subscribers missed {}: {}", dropped, pk.topic_name,
                                     packets::TooManyPendingWritesCode.Err().message());
      return Error::WithPayload(std::move(missed), std::move(text),
                                packets::TooManyPendingWritesCode.Err());
    }
    return OkStatus();
  }
  uint8_t type = pk.fixed_header.qos == 1 ? packets::Puback : packets::Pubrec;
  Packet ack = BuildAck(pk.packet_id, type, 0, pk.properties, packets::SuccessCode);
  if (pk.fixed_header.qos == 1 && !hooks_.Handles(HookEvent::OnQosPublish) &&
      !hooks_.Handles(HookEvent::OnQosComplete)) {
    // The exchange ends with its PUBACK: with no hook to tell, nothing is held in flight and no
    // receive quota is taken to be given back at once.
    NERRA_RETURN_IF_ERROR(cl.WritePacket(std::move(ack)));
    PublishToSubscribers(pk, nullptr, &message);
    hooks_.OnPublished(cl, pk);
    return OkStatus();
  }
  inf.DecreaseReceiveQuota();
  if (inf.Set(ack)) {
    info_.Inflight.fetch_add(1);
    hooks_.OnQosPublish(cl, ack, ack.created, 0);
  }
  NERRA_RETURN_IF_ERROR(cl.WritePacket(ack));
  if (pk.fixed_header.qos == 1) {
    if (inf.DeleteEntry(ack)) info_.Inflight.fetch_sub(1);
    inf.IncreaseReceiveQuota();
    hooks_.OnQosComplete(cl, ack);
  }
  PublishToSubscribers(pk, nullptr, &message);
  hooks_.OnPublished(cl, pk);
  return OkStatus();
}

void Server::RetainMessage(Client& cl, const Packet& pk, TopicsIndex::Message* message) {
  if (options_.Capabilities->RetainAvailable == 0 || pk.ignore) return;
  // The in-process client's retained messages (the node's stored state) never age out.
  int64_t r;
  if (message == nullptr || pk.payload.empty()) {
    r = topics_.RetainMessage(pk, !cl.Inline());
  } else {
    if (*message == nullptr) *message = MessageOf(pk);
    r = topics_.RetainMessage(pk, *message, !cl.Inline());
  }
  hooks_.OnRetainMessage(cl, pk, r);
  info_.Retained.store(static_cast<int64_t>(topics_.RetainedLen()));
}

Status Server::ProcessPuback(Client& cl, const Packet& pk) {
  Inflight& inf = cl.InflightStore();
  if (inf.Delete(pk.packet_id)) {
    inf.IncreaseSendQuota();
    info_.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessPubrec(Client& cl, const Packet& pk) {
  Inflight& inf = cl.InflightStore();
  if (!inf.Has(pk.packet_id)) {
    Packet rel =
        BuildAck(pk.packet_id, packets::Pubrel, 1, pk.properties, packets::PacketIDNotFoundCode);
    return cl.WritePacket(std::move(rel));
  }
  if (pk.reason_code >= 0x80 || !pk.ReasonCodeValid()) {
    if (inf.Delete(pk.packet_id)) info_.Inflight.fetch_sub(1);
    hooks_.OnQosDropped(cl, pk);
    return OkStatus();
  }
  Packet rel = BuildAck(pk.packet_id, packets::Pubrel, 1, pk.properties, packets::SuccessCode);
  inf.DecreaseReceiveQuota();
  inf.Set(rel);
  return cl.WritePacket(std::move(rel));
}

Status Server::ProcessPubrel(Client& cl, const Packet& pk) {
  Inflight& inf = cl.InflightStore();
  if (!inf.Has(pk.packet_id, Inflight::Space::kInbound)) {
    return cl.WritePacket(
        BuildAck(pk.packet_id, packets::Pubcomp, 0, pk.properties, packets::PacketIDNotFoundCode));
  }
  if (pk.reason_code >= 0x80 || !pk.ReasonCodeValid()) {
    if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) info_.Inflight.fetch_sub(1);
    hooks_.OnQosDropped(cl, pk);
    return OkStatus();
  }
  Packet comp = BuildAck(pk.packet_id, packets::Pubcomp, 0, pk.properties, packets::SuccessCode);
  inf.Set(comp);
  NERRA_RETURN_IF_ERROR(cl.WritePacket(comp));
  inf.IncreaseReceiveQuota();
  inf.IncreaseSendQuota();
  if (inf.Delete(pk.packet_id, Inflight::Space::kInbound)) {
    info_.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

Status Server::ProcessPubcomp(Client& cl, const Packet& pk) {
  Inflight& inf = cl.InflightStore();
  inf.IncreaseReceiveQuota();
  inf.IncreaseSendQuota();
  if (inf.Delete(pk.packet_id)) {
    info_.Inflight.fetch_sub(1);
    hooks_.OnQosComplete(cl, pk);
  }
  return OkStatus();
}

}  // namespace nerra::mqtt
