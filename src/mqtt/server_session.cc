// Sessions: the CONNECT (checks, authentication, take-over, CONNACK), the DISCONNECT, the end
// of a session, and wills.
#include <boost/asio/post.hpp>

#include "base/time_source.h"
#include "mqtt/client_io.h"
#include "mqtt/server.h"

namespace nerra::mqtt {

namespace asio = boost::asio;
using packets::Code;
using packets::Packet;

Status Server::Admit(const std::shared_ptr<Client>& cl, const Packet& pk, bool* authenticated) {
  *authenticated = false;
  if (pk.fixed_header.type != packets::Connect) {
    return Wrap(packets::ViolationFirstPacketNotConnectCode.Err(), "read connection");
  }
  cl->ParseConnect(cl->Listener(), pk);

  if (info_.ClientsConnected.load() >= options_.Capabilities->MaximumClients) {
    // Refused either way: the CONNACK only tells the client why.
    LogUnwritten(*cl, "server busy",
                 SendConnack(*cl,
                             cl->ProtocolVersion() < 5 ? packets::ServerUnavailableCode
                                                       : packets::ServerBusyCode,
                             false, std::nullopt));
    return Error::New("server busy");
  }
  if (const int64_t fit = options_.AuthenticatedInMemoryBudget();
      info_.ClientsConnected.load() >= fit) {
    // Each connection held is part of the node's memory: one more would take the connections
    // past their share of it.
    log_.Warn("mqtt connection refused: connections hold their share of the memory budget",
              {{"listener", cl->Listener()},
               {"clients", info_.ClientsConnected.load()},
               {"clients_max", fit},
               {"bytes_per_client", options_.ClientMemoryBytes},
               {"budget_bytes", options_.ClientsMemoryBudget}});
    LogUnwritten(*cl, "memory budget",
                 SendConnack(*cl,
                             cl->ProtocolVersion() < 5 ? packets::ServerUnavailableCode
                                                       : packets::QuotaExceededCode,
                             false, std::nullopt));
    return Error::New("connections hold their share of the memory budget");
  }
  Code code = ValidateConnect(*cl, pk);
  if (code != packets::SuccessCode) {
    Status ws = SendConnack(*cl, code, false, std::nullopt);
    if (!ws.ok()) return Wrap(std::move(ws).error(), "invalid connection send ack");
    return code.Err();
  }
  NERRA_RETURN_IF_ERROR(hooks_.OnConnect(*cl, pk));

  // The deadline and its timer belong to the connection's strand; a CONNECT admitted on the
  // blocking pool moves them there.
  if (options_.ProcessOnBlockingPool) {
    asio::post(cl->io()->timer.get_executor(), [this, cl] { RefreshDeadline(cl); });
  } else {
    RefreshDeadline(cl);
  }

  auto refuse = [&](const Code& c) -> Status {
    Status ws = SendConnack(*cl, c, false, std::nullopt);
    if (!ws.ok()) return Wrap(std::move(ws).error(), "invalid connection send ack");
    return c.Err();
  };
  if (!hooks_.OnConnectAuthenticate(*cl, pk)) {
    return refuse(cl->ConnectRefusal().value_or(packets::BadUsernameOrPasswordCode));
  }
  *authenticated = true;
  info_.ClientsConnected.fetch_add(1);

  // A session held under another user name (or the in-process client's) is not taken over.
  auto existing = clients_.Get(cl->ID());
  if (existing &&
      (existing->Inline() || existing->Properties().Username != cl->Properties().Username)) {
    return refuse(packets::ClientIdentifierNotValidCode);
  }
  hooks_.OnSessionEstablish(*cl, pk);
  bool session_present = InheritClientSession(pk, cl, existing);
  if (!clients_.Register(cl, existing)) return refuse(packets::ClientIdentifierNotValidCode);
  Status ack = SendConnack(*cl, packets::SuccessCode, session_present, std::nullopt);
  if (!ack.ok()) return Wrap(std::move(ack).error(), "ack connection packet");
  if (closing_.load()) {
    // Registered while the broker closed: the close may have missed this session. It stops
    // whatever its last write answers.
    EndClient(*cl, packets::ServerShuttingDownCode, "registered while closing");
  }
  CancelDelayedWill(cl->ID());
  if (session_present) {
    Status rs = cl->ResendInflightMessages(true);
    if (!rs.ok()) return Wrap(std::move(rs).error(), "resend inflight");
  }
  hooks_.OnSessionEstablished(*cl, pk);
  return OkStatus();
}

Code Server::ValidateConnect(Client& cl, const Packet& pk) {
  Code code = pk.ConnectValidate();
  // A protocol level this broker does not speak (MQTT 6 and above, MQIsdp but 3) is the
  // unacceptable protocol version of every MQTT version (return code 1 before version 5).
  if (code == packets::ViolationProtocolVersionCode) return packets::UnsupportedProtocolVersionCode;
  if (code != packets::SuccessCode) return code;
  const Capabilities& caps = *options_.Capabilities;
  if (cl.ProtocolVersion() < 5 && !pk.connect->clean && pk.connect->client_identifier.empty()) {
    // Version 3 has no "unspecified error": this becomes "identifier rejected" (2).
    return packets::ClientIdentifierNotValidCode;
  }
  if (cl.ProtocolVersion() < caps.MinimumProtocolVersion) {
    return packets::UnsupportedProtocolVersionCode;
  }
  mqtt::Will will = cl.PendingWill();
  if (will.Flag && will.Qos > caps.MaximumQos) return packets::QosNotSupportedCode;
  if (will.Flag && will.Retain && caps.RetainAvailable == 0) {
    return packets::RetainNotSupportedCode;
  }
  return packets::SuccessCode;
}

bool Server::InheritClientSession(const Packet& pk, const std::shared_ptr<Client>& cl,
                                  const std::shared_ptr<Client>& existing) {
  if (!existing) {
    int64_t connected = info_.ClientsConnected.load();
    if (connected > info_.ClientsMaximum.load()) info_.ClientsMaximum.fetch_add(1);
    return false;
  }
  // The older connection stops whatever its last write answers.
  EndClient(*existing, packets::SessionTakeoverCode, "session taken over");
  // The older connection's will goes out now, on this task: a delayed one is then cancelled by
  // this connection like any that waits under the id, and the older task finds none left.
  SendLWT(*existing);
  // A session that ends with its connection is neither handed on nor taken.
  if (pk.connect->clean || (existing->ProtocolVersion() < 5 && existing->Properties().Clean) ||
      cl->SessionEndsWithConnection() || existing->SessionEndsWithConnection()) {
    UnsubscribeClient(*existing);
    existing->ClearInflights();
    existing->MarkTakenOver();
    return false;
  }
  existing->MarkTakenOver();
  if (existing->InflightStore().Len() > 0)
    cl->InflightStore().CopyEntriesFrom(existing->InflightStore());
  for (auto& [filter, sub] : existing->OwnSubscriptions().GetAll()) {
    if (topics_.Subscribe(cl->ID(), sub)) info_.Subscriptions.fetch_add(1);
    cl->OwnSubscriptions().Add(filter, sub);
  }
  UnsubscribeClient(*existing);
  existing->ClearInflights();
  log_.Debug(
      "session taken over",
      {{"client", cl->ID()}, {"old_remote", existing->Remote()}, {"new_remote", cl->Remote()}});
  return true;
}

void Server::EndClient(Client& cl, const Code& code, std::string_view why) {
  LogUnwritten(cl, why, DisconnectClient(cl, code));
}

void Server::LogUnwritten(const Client& cl, std::string_view why, const Status& st) {
  if (st.ok()) return;
  log_.Debug("answer not written; the connection ends anyway",
             {{"client", cl.ID()}, {"why", std::string(why)}, {"error", st.error().message()}});
}

Status Server::SendConnack(Client& cl, const Code& code, bool session_present,
                           std::optional<packets::Properties> props) {
  packets::Properties p = props ? std::move(*props) : packets::Properties{};
  const Capabilities& caps = *options_.Capabilities;
  p.receive_maximum = caps.ReceiveMaximum;
  Packet ack;
  ack.fixed_header.type = packets::Connack;
  Code c = code;
  if (!code.Failed()) {
    if (caps.MaximumQos < 2) {
      p.maximum_qos = caps.MaximumQos;
      p.maximum_qos_flag = true;
    }
    const packets::Properties& own = cl.ConnectProperties();
    if (!own.assigned_client_id.empty()) p.assigned_client_id = own.assigned_client_id;
    if (cl.SessionEndsWithConnection() && own.session_expiry_interval > 0) {
      // The client learns that its session ends with this connection.
      p.session_expiry_interval = 0;
      p.session_expiry_interval_flag = true;
    } else if (own.session_expiry_interval > caps.MaximumSessionExpiryInterval) {
      p.session_expiry_interval = caps.MaximumSessionExpiryInterval;
      p.session_expiry_interval_flag = true;
      cl.MutableConnectProperties().session_expiry_interval = caps.MaximumSessionExpiryInterval;
      if (cl.SessionExpiry()) cl.SetSessionExpiry(caps.MaximumSessionExpiryInterval);
    }
    ack.session_present = session_present;
  } else {
    // Every version but 5 answers with a version 3 return code (a client of an unknown version
    // included: the CONNACK it gets has the version 3 form).
    if (cl.ProtocolVersion() != 5) c = packets::V3ConnackCode(code);
    p.reason_string = std::string(c.reason);
  }
  ack.reason_code = c.code;
  ack.properties = std::move(p);
  return cl.WritePacket(std::move(ack));
}

Status Server::DisconnectClient(Client& cl, const Code& code) {
  Packet pk;
  pk.fixed_header.type = packets::Disconnect;
  pk.reason_code = code.code;
  if (code.Failed()) pk.properties.reason_string = std::string(code.reason);
  Status ws = cl.WritePacket(std::move(pk));
  cl.Stop(code.Err());
  if (code.Failed()) return code.Err();
  return ws;
}

void Server::EndSession(const std::shared_ptr<Client>& cl, const Code& code) {
  cl->EndSessionWithConnection();
  if (cl->HasConnection() && !cl->Closed()) {
    // The session ends whatever the client's last write answers.
    EndClient(*cl, code, "session ended");
    return;
  }
  if (cl->IsTakenOver()) return;
  cl->ClearInflights();
  UnsubscribeClient(*cl);
  clients_.DeleteIf(cl);
}

Status Server::ProcessDisconnect(Client& cl, const Packet& pk) {
  if (pk.properties.session_expiry_interval_flag) {
    if (pk.properties.session_expiry_interval > 0 && cl.SessionExpiry().value_or(0) == 0) {
      return packets::ViolationNonZeroExpiryCode.Err();
    }
    cl.SetSessionExpiry(pk.properties.session_expiry_interval);
  }
  if (pk.reason_code == packets::DisconnectWithWillCode.code) {
    return packets::DisconnectWithWillCode.Err();
  }
  // A normal disconnection: the will is discarded, a delayed one too.
  cl.MarkDisconnectedCleanly();
  cl.ClearWill();
  CancelDelayedWill(cl.ID());
  cl.Stop(packets::DisconnectedCode.Err());
  return OkStatus();
}

void Server::SendLWT(Client& cl) {
  mqtt::Will taken = cl.TakeWill();
  if (taken.Flag == 0) return;
  const uint32_t delay = taken.WillDelayInterval;
  mqtt::Will will = hooks_.OnWill(cl, std::move(taken));
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.qos = will.Qos;
  pk.fixed_header.retain = will.Retain;
  pk.topic_name = will.TopicName;
  pk.payload = will.Payload;
  pk.properties.user = will.User;
  pk.origin = cl.ID();
  pk.created = NowUnix(*options_.Time);
  if (delay > 0) {
    pk.connect->will_properties.will_delay_interval = delay;
    pk.expiry = pk.created + delay;
    MutexLock l(will_mu_);
    will_delayed_[cl.ID()] = DelayedWill{cl.ID(), cl.shared_from_this(), std::move(pk)};
    return;
  }
  PublishWill(cl, std::move(pk));
}

void Server::PublishWill(Client& cl, Packet pk) {
  // A will is a publish of the connection that left it, judged as one when it goes out: the
  // access check first, then the hooks, which may take it over (the node stores it and delivers
  // what it stored) or refuse it. Either way the broker retains and forwards nothing.
  if (!cl.Inline() && !hooks_.OnACLCheck(cl, pk.topic_name, true)) return;
  if (hooks_.Handles(HookEvent::OnWillPublish)) {
    Result<Packet> judged = hooks_.OnWillPublish(cl, std::move(pk));
    if (!judged.ok()) return;
    pk = std::move(*judged);
  }
  if (pk.fixed_header.retain) RetainMessage(cl, pk, nullptr);
  PublishToSubscribers(pk);
  hooks_.OnWillSent(cl, pk);
}

void Server::CancelDelayedWill(const std::string& id) {
  MutexLock l(will_mu_);
  will_delayed_.erase(id);
}

void Server::SendDelayedLWT(int64_t now) {
  std::vector<DelayedWill> due;
  {
    MutexLock l(will_mu_);
    for (auto it = will_delayed_.begin(); it != will_delayed_.end();) {
      if (now <= it->second.packet.expiry) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = will_delayed_.erase(it);
    }
  }
  // Judged as the publish of the connection that left it. Its own will is not touched: a
  // session that reconnected under the id meanwhile cancelled this one and keeps the will it
  // came with.
  for (DelayedWill& d : due) PublishWill(*d.client, std::move(d.packet));
}

}  // namespace nerra::mqtt
