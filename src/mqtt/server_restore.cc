// Restoring what the storage hooks kept: sessions, subscriptions, in-flight and retained
// messages, statistics.
#include "mqtt/server.h"

namespace nerra::mqtt {

// Clients come first because the subscription and in-flight steps look sessions up in clients_,
// which RestoreClients fills. The statistics come last. The first step that fails ends the restore
// with its error, and what earlier steps loaded stays in place.
Status Server::ReadStoreStatus() {
  NERRA_RETURN_IF_ERROR(RestoreClients());
  NERRA_RETURN_IF_ERROR(RestoreSubscriptions());
  NERRA_RETURN_IF_ERROR(RestoreInflights());
  NERRA_RETURN_IF_ERROR(RestoreRetained());
  return RestoreSysInfo();
}

// Rebuilds each stored session as a client without a connection and keeps those that outlive their
// connection. A later CONNECT under the same id finds such a client in clients_ and inherits from
// it.
Status Server::RestoreClients() {
  // A store that does not offer this kind of record is no error: the step is skipped and the
  // restore goes on.
  if (!hooks_.Provides({HookEvent::StoredClients})) return OkStatus();
  auto r = hooks_.StoredClients();
  if (!r.ok()) return Error::Wrapping("failed to load clients; " + r.error().message(), r.error());
  for (const auto& rec : *r) {
    auto cl = NewClient(nullptr, rec.Listener, rec.ID, false);
    cl->Restore(ClientProperties{rec.Username, rec.ProtocolVersion, rec.Clean},
                mqtt::Will{rec.Will.Payload, rec.Will.User, rec.Will.TopicName, rec.Will.Flag,
                           rec.Will.WillDelayInterval, rec.Will.Qos, rec.Will.Retain});
    auto& p = cl->MutableConnectProperties();
    p.session_expiry_interval = rec.Properties.SessionExpiryInterval;
    p.session_expiry_interval_flag = rec.Properties.SessionExpiryIntervalFlag;
    p.authentication_method = rec.Properties.AuthenticationMethod;
    p.authentication_data = rec.Properties.AuthenticationData;
    p.request_problem_info_flag = rec.Properties.RequestProblemInfoFlag;
    p.request_problem_info = rec.Properties.RequestProblemInfo;
    p.request_response_info = rec.Properties.RequestResponseInfo;
    p.receive_maximum = rec.Properties.ReceiveMaximum;
    p.topic_alias_maximum = rec.Properties.TopicAliasMaximum;
    p.user = rec.Properties.User;
    p.maximum_packet_size = rec.Properties.MaximumPacketSize;
    // The flag tells an interval the client sent from a plain 0, so the session expiry stays unset
    // when none was given.
    if (p.session_expiry_interval_flag) cl->SetSessionExpiry(p.session_expiry_interval);
    // No connection stands behind a restored client, so it is stopped before the hooks hear of its
    // disconnect.
    cl->Stop(packets::ServerShuttingDownCode.Err());
    // Version 5 goes by the expiry interval alone: 0 ends the session, 3600 keeps it, whatever
    // Clean says. Version 4 goes by Clean alone.
    bool expire = (cl->ProtocolVersion() == 5 && p.session_expiry_interval == 0) ||
                  (cl->ProtocolVersion() < 5 && cl->Properties().Clean);
    hooks_.OnDisconnect(*cl, packets::ServerShuttingDownCode.Err(), expire);
    if (expire) {
      cl->ClearInflights();
      UnsubscribeClient(*cl);
    } else {
      clients_.Add(cl);
    }
  }
  log_.Debug("loaded clients from store", {{"len", static_cast<int64_t>(r->size())}});
  return OkStatus();
}

Status Server::RestoreSubscriptions() {
  if (!hooks_.Provides({HookEvent::StoredSubscriptions})) return OkStatus();
  auto r = hooks_.StoredSubscriptions();
  if (!r.ok()) return Error::Wrapping("load subscriptions; " + r.error().message(), r.error());
  for (const auto& rec : *r) {
    packets::Subscription sub;
    sub.filter = rec.Filter;
    sub.retain_handling = rec.RetainHandling;
    sub.qos = rec.Qos;
    sub.retain_as_published = rec.RetainAsPublished;
    sub.no_local = rec.NoLocal;
    sub.identifier = rec.Identifier;
    // The index routes messages, while the client's own set is what take-over and
    // UnsubscribeClient walk, so a restored session needs both. The subscription counter is not
    // raised here: RestoreSysInfo sets it from the stored figure.
    if (topics_.Subscribe(rec.Client, sub)) {
      if (auto cl = clients_.Get(rec.Client)) cl->OwnSubscriptions().Add(sub.filter, sub);
    }
  }
  log_.Debug("loaded subscriptions from store", {{"len", static_cast<int64_t>(r->size())}});
  return OkStatus();
}

Status Server::RestoreInflights() {
  if (!hooks_.Provides({HookEvent::StoredInflightMessages})) return OkStatus();
  auto r = hooks_.StoredInflightMessages();
  if (!r.ok()) return Error::Wrapping("load inflight; " + r.error().message(), r.error());
  for (const auto& rec : *r) {
    // Messages of a session that RestoreClients did not keep find no client and are left out, yet
    // the length logged below counts them.
    if (auto cl = clients_.Get(rec.Client)) cl->InflightStore().Set(rec.ToPacket());
  }
  log_.Debug("loaded inflights from store", {{"len", static_cast<int64_t>(r->size())}});
  return OkStatus();
}

Status Server::RestoreRetained() {
  if (!hooks_.Provides({HookEvent::StoredRetainedMessages})) return OkStatus();
  auto r = hooks_.StoredRetainedMessages();
  if (!r.ok()) return Error::Wrapping("load retained; " + r.error().message(), r.error());
  // Retained messages belong to topics, not sessions, so no client is looked up.
  for (const auto& rec : *r) topics_.RetainMessage(rec.ToPacket());
  log_.Debug("loaded retained messages from store", {{"len", static_cast<int64_t>(r->size())}});
  return OkStatus();
}

Status Server::RestoreSysInfo() {
  if (!hooks_.Provides({HookEvent::StoredSysInfo})) return OkStatus();
  auto r = hooks_.StoredSysInfo();
  if (!r.ok()) return Error::Wrapping("load server info; " + r.error().message(), r.error());
  const system::Info& in = r->Info;
  // These three counters are overwritten, not added to, so this runs after the other steps. The
  // remaining statistics keep their present values.
  info_.Retained.store(in.Retained.load());
  info_.Inflight.store(in.Inflight.load());
  info_.Subscriptions.store(in.Subscriptions.load());
  log_.Debug("loaded $SYS info from store");
  return OkStatus();
}

}  // namespace nerra::mqtt
