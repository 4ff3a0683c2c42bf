/*
 * Fans broker events out to the registered hooks, in the order they were added, and reduces their
 * answers to one. Add publishes a new copy of the hook list under the lock, and every dispatch
 * walks one snapshot of it without taking that lock, so a hook added meanwhile is first seen by
 * the next event. Notifications simply reach each hook providing the event. The others combine
 * answers: access checks stop at the first yes, packet and will hooks each work on what the
 * previous one returned, and storage queries take the first non-empty result. A refused publish is
 * handed back as it was received, whatever earlier hooks made of it.
 */
#include "mqtt/hooks.h"

#include <optional>

#include "mqtt/client.h"

namespace nerra::mqtt {

using packets::Packet;

// The default answer: the will passes through unchanged.
Result<Will> HookBase::OnWill(Client&, const Will& will) { return will; }

// Publishes an empty list at once, so a snapshot taken before the first Add has a list to walk.
Hooks::Hooks(log::Logger logger) : Log(std::move(logger)) {
  MutexLock l(mu_);
  lists_.push_back(std::make_unique<const List>());
  current_.store(lists_.back().get(), std::memory_order_release);
}

// Adds a hook once its Init has succeeded; on a failure the list stays as it was and the hook's
// error comes back wrapped with its ID. Init runs with mu_ held, so Adds are serialised.
Status Hooks::Add(std::shared_ptr<Hook> hook, const std::any& config) {
  MutexLock l(mu_);
  Status st = hook->Init(config);
  if (!st.ok()) {
    return Error::Wrapping(
        fmt::format("failed initialising {} hook: {}", hook->ID(), st.error().message()),
        st.error());
  }
  // The published list is never changed in place, since a dispatch may be walking it. The copy is
  // made under mu_, otherwise two concurrent Adds could start from the same list and one hook
  // would be lost.
  auto next = std::make_unique<List>(*Snapshot());
  next->push_back(std::move(hook));
  // The previous lists stay in lists_: dispatches hold plain pointers to them, which would dangle
  // if a replaced list were freed here.
  lists_.push_back(std::move(next));
  current_.store(lists_.back().get(), std::memory_order_release);
  qty_.fetch_add(1);
  return OkStatus();
}

// A copy of the current list sharing ownership of the hooks; later Adds do not show in it.
std::vector<std::shared_ptr<Hook>> Hooks::GetAll() const { return *Snapshot(); }

// True when at least one hook provides at least one of the events; they need not all come from the
// same hook.
bool Hooks::Provides(std::initializer_list<uint8_t> events) const {
  for (const auto& h : *Snapshot()) {
    for (uint8_t e : events) {
      if (h->Provides(e)) return true;
    }
  }
  return false;
}

// Whether OnPublish would ask a hook about this client's packets. The test must match the skip in
// OnPublish and TryPublishBatchAsync: on false, OnPublish returns the packet unchanged with an OK
// status.
bool Hooks::JudgesPublishOf(const Client& cl) const {
  const bool inline_client = cl.Inline();
  for (const auto& h : *Snapshot()) {
    if (h->Provides(HookEvent::OnPublish) &&
        !(inline_client && h->Provides(HookEvent::OnPublishNetworkOnly))) {
      return true;
    }
  }
  return false;
}

void Hooks::Stop() {
  // One after the other, on the caller's thread: every hook has stopped when this returns.
  for (const auto& h : *Snapshot()) {
    Log.Info("stopping hook", {{"hook", h->ID()}});
    Status st = h->Stop();
    // A hook that fails to stop is only logged, so the hooks after it are still stopped.
    if (!st.ok()) Log.Debug("problem stopping hook", {{"error", st.error()}, {"hook", h->ID()}});
  }
}

// Expands to a declaration and a loop ending in an if, so the statement after it is the body, and
// break or continue there act on the hook loop. It declares list_, so it fits once per scope and
// cannot be the unbraced body of another statement.
#define NERRA_FOR_HOOKS(event)    \
  const List* list_ = Snapshot(); \
  for (const auto& h : *list_)    \
    if (h->Provides(HookEvent::event))

void Hooks::OnSysInfoTick(const system::Info& info) {
  NERRA_FOR_HOOKS(OnSysInfoTick) h->OnSysInfoTick(info);
}
void Hooks::OnStarted() { NERRA_FOR_HOOKS(OnStarted) h->OnStarted(); }
void Hooks::OnStopped() { NERRA_FOR_HOOKS(OnStopped) h->OnStopped(); }

// One hook accepting is enough, and those after it are not asked. With no hook providing the event
// the answer is false, so the connection is refused by default.
bool Hooks::OnConnectAuthenticate(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnConnectAuthenticate) {
    if (h->OnConnectAuthenticate(cl, pk)) return true;
  }
  return false;
}

// The same rule as for authentication: the first hook to allow decides, a hook's false only passes
// the question on, and without a yes access is denied.
bool Hooks::OnACLCheck(Client& cl, const std::string& topic, bool write) {
  NERRA_FOR_HOOKS(OnACLCheck) {
    if (h->OnACLCheck(cl, topic, write)) return true;
  }
  return false;
}

// The first error ends the walk and is returned, so later hooks do not hear of this CONNECT.
Status Hooks::OnConnect(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnConnect) {
    Status st = h->OnConnect(cl, pk);
    if (!st.ok()) return st;
  }
  return OkStatus();
}

void Hooks::OnSessionEstablish(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnSessionEstablish) h->OnSessionEstablish(cl, pk);
}
void Hooks::OnSessionEstablished(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnSessionEstablished) h->OnSessionEstablished(cl, pk);
}
void Hooks::OnDisconnect(Client& cl, const Status& err, bool expire) {
  NERRA_FOR_HOOKS(OnDisconnect) h->OnDisconnect(cl, err, expire);
}

Result<Packet> Hooks::OnAuthPacket(Client& cl, Packet pk) {
  Packet in = pk;
  NERRA_FOR_HOOKS(OnAuthPacket) {
    auto r = h->OnAuthPacket(cl, pk);
    // Any error ends the chain here, whereas OnPacketRead stops only for a rejection.
    if (!r.ok()) return std::move(r).error();
    pk = std::move(*r);
  }
  return pk;
}

Result<Packet> Hooks::OnPacketRead(Client& cl, Packet pk) {
  NERRA_FOR_HOOKS(OnPacketRead) {
    auto r = h->OnPacketRead(cl, pk);
    if (r.ok()) {
      pk = std::move(*r);
      continue;
    }
    // Only a rejection stops the packet. After any other error it goes on to the next hook as it
    // was before this one, and the error is not reported.
    if (packets::IsCode(r.error(), packets::RejectPacketCode)) {
      Log.Debug(
          "packet rejected",
          {{"hook", h->ID()}, {"packet", std::string(packets::PacketName(pk.fixed_header.type))}});
      return std::move(r).error();
    }
  }
  return pk;
}

// Each hook receives the packet as the previous one left it, so the order of adding decides who
// has the last word on what is encoded.
Packet Hooks::OnPacketEncode(Client& cl, Packet pk) {
  NERRA_FOR_HOOKS(OnPacketEncode) pk = h->OnPacketEncode(cl, std::move(pk));
  return pk;
}

void Hooks::OnPacketSent(Client& cl, const Packet& pk, std::string_view bytes) {
  NERRA_FOR_HOOKS(OnPacketSent) h->OnPacketSent(cl, pk, bytes);
}
void Hooks::OnPacketProcessed(Client& cl, const Packet& pk, const Status& err) {
  NERRA_FOR_HOOKS(OnPacketProcessed) h->OnPacketProcessed(cl, pk, err);
}

Packet Hooks::OnSubscribe(Client& cl, Packet pk) {
  NERRA_FOR_HOOKS(OnSubscribe) pk = h->OnSubscribe(cl, std::move(pk));
  return pk;
}
void Hooks::OnSubscribed(Client& cl, const Packet& pk, const std::string& codes) {
  NERRA_FOR_HOOKS(OnSubscribed) h->OnSubscribed(cl, pk, codes);
}
Subscribers Hooks::OnSelectSubscribers(Subscribers subs, const Packet& pk) {
  NERRA_FOR_HOOKS(OnSelectSubscribers) subs = h->OnSelectSubscribers(std::move(subs), pk);
  return subs;
}
Packet Hooks::OnUnsubscribe(Client& cl, Packet pk) {
  NERRA_FOR_HOOKS(OnUnsubscribe) pk = h->OnUnsubscribe(cl, std::move(pk));
  return pk;
}
void Hooks::OnUnsubscribed(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnUnsubscribed) h->OnUnsubscribed(cl, pk);
}

// Passes one publish through the deciding hooks, each seeing the previous one's result. The first
// error ends the walk and is returned with the packet as received: if one hook changes the topic
// from "a" to "b" and the next refuses, the caller gets "a" and the error.
std::pair<Packet, Status> Hooks::OnPublish(Client& cl, Packet pk) {
  // The packet as received, kept once a hook changed it: a later hook may refuse it. A hook gets
  // a copy of its own, so `pk` is as received until the first hook answers.
  std::optional<Packet> in;
  const bool inline_client = cl.Inline();
  NERRA_FOR_HOOKS(OnPublish) {
    if (inline_client && h->Provides(HookEvent::OnPublishNetworkOnly)) continue;
    auto r = h->OnPublish(cl, pk);
    if (r.ok()) {
      // Only the first change saves the packet; on later rounds pk already holds a hook's version.
      if (!in) in.emplace(std::move(pk));
      pk = std::move(*r);
      continue;
    }
    const Error& err = r.error();
    // A reason code is the hook's answer to the client (the hook logs why, if it will); only
    // an error of another kind is the broker's to report.
    if (packets::AsCode(err) != nullptr) {
      // A hook answering with the ignore code drops the packet silently, with no log line.
      if (!packets::IsCode(err, packets::IgnorePacketCode)) {
        Log.Debug("publish packet rejected",
                  {{"error", err}, {"hook", h->ID()}, {"packet", pk.topic_name}});
      }
    } else {
      Log.Error("publish packet error",
                {{"error", err}, {"hook", h->ID()}, {"packet", pk.topic_name}});
    }
    return {in ? std::move(*in) : std::move(pk), err};
  }
  return {std::move(pk), OkStatus()};
}

// Hands the batch to the one hook that judges this client's publishes. Returns 0, with `done` not
// called, when no hook does, when more than one does, or when that hook has no asynchronous form.
size_t Hooks::TryPublishBatchAsync(Client& cl, std::span<const Packet> pks,
                                   std::function<void(Hook::PublishAnswers)> done) {
  Hook* judge = nullptr;
  const bool inline_client = cl.Inline();
  NERRA_FOR_HOOKS(OnPublish) {
    if (inline_client && h->Provides(HookEvent::OnPublishNetworkOnly)) continue;
    if (judge != nullptr) return 0;
    judge = h.get();
  }
  if (judge == nullptr || !judge->Provides(HookEvent::OnPublishBatchAsync)) return 0;
  // The refusals are logged as OnPublishBatch logs them (the packets are in place until then).
  return judge->TryPublishBatchAsync(
      cl, pks, [this, id = judge->ID(), pks, done = std::move(done)](Hook::PublishAnswers answer) {
        // `done` gets a function, not the answers: the refusals are collected and logged when that
        // function is called. Since it reads `pks` by index then, the packets must stay alive and
        // in order until it has run.
        done([this, id, pks, answer = std::move(answer)] {
          std::vector<Status> answers = answer();
          for (size_t i = 0; i < answers.size(); ++i) {
            if (answers[i].ok()) continue;
            const Error& err = answers[i].error();
            if (packets::AsCode(err) == nullptr) {
              Log.Error("publish packet error",
                        {{"error", err}, {"hook", id}, {"packet", pks[i].topic_name}});
            } else if (!packets::IsCode(err, packets::IgnorePacketCode)) {
              Log.Debug("publish packet rejected",
                        {{"error", err}, {"hook", id}, {"packet", pks[i].topic_name}});
            }
          }
          return answers;
        });
      });
}

// Judges many packets with the result OnPublish gives for one: pks[i] and answers[i] belong
// together, and a packet whose answer is already an error on entry is left alone.
void Hooks::OnPublishBatch(Client& cl, std::span<Packet> pks, std::span<Status> answers) {
  // The packets as received, kept when a later hook may refuse what an earlier one changed (a
  // hook that refuses a packet leaves it as it was).
  std::vector<Packet> in;
  {
    // The braces keep this list_ apart from the one the loop below declares. A single deciding
    // hook needs no copies, as nothing before it can have changed a packet.
    size_t deciding = 0;
    NERRA_FOR_HOOKS(OnPublish) { ++deciding; }
    if (deciding > 1) in.assign(pks.begin(), pks.end());
  }
  std::vector<size_t> live;
  std::vector<Packet> gathered;
  NERRA_FOR_HOOKS(OnPublish) {
    // The packets no hook has answered yet go on, together: in place while none was answered.
    live.clear();
    gathered.clear();
    for (size_t i = 0; i < pks.size(); ++i) {
      if (answers[i].ok()) live.push_back(i);
    }
    // Every packet has been refused, so the remaining hooks have nothing to judge.
    if (live.empty()) break;
    const bool whole = live.size() == pks.size();
    if (!whole) {
      gathered.reserve(live.size());
      // This moves the packets out of `pks`, so each one gathered must be put back below, whether
      // accepted or refused.
      for (size_t i : live) gathered.push_back(std::move(pks[i]));
    }
    std::span<Packet> batch = whole ? pks : std::span<Packet>(gathered);
    // Starts out OK for each packet; the single-packet path below writes only refusals.
    std::vector<Status> got(batch.size());
    if (h->Provides(HookEvent::OnPublishBatch)) {
      h->OnPublishBatch(cl, batch, got);
    } else {
      for (size_t k = 0; k < batch.size(); ++k) {
        auto r = h->OnPublish(cl, batch[k]);
        if (r.ok()) {
          batch[k] = std::move(*r);
        } else {
          got[k] = std::move(r).error();
        }
      }
    }
    // Maps the batch back to its places. With three packets and the second refused earlier, live
    // is {0, 2}, so batch[1] and got[1] belong to pks[2].
    for (size_t k = 0; k < live.size(); ++k) {
      const size_t i = live[k];
      if (got[k].ok()) {
        if (!whole) pks[i] = std::move(batch[k]);
        continue;
      }
      const Error& err = got[k].error();
      if (!in.empty()) {
        // Moving out of `in` is fine, as a packet is refused at most once: its answer then keeps
        // it out of live for later hooks.
        pks[i] = std::move(in[i]);
      } else if (!whole) {
        pks[i] = std::move(batch[k]);
      }
      // As for a single publish: a refusal with a code is the hook's answer, not an error.
      if (packets::AsCode(err) != nullptr) {
        if (!packets::IsCode(err, packets::IgnorePacketCode)) {
          Log.Debug("publish packet rejected",
                    {{"error", err}, {"hook", h->ID()}, {"packet", pks[i].topic_name}});
        }
      } else {
        Log.Error("publish packet error",
                  {{"error", err}, {"hook", h->ID()}, {"packet", pks[i].topic_name}});
      }
      // Comes last because `err` refers into got[k], which this move empties.
      answers[i] = std::move(got[k]);
    }
  }
}

void Hooks::OnPublished(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnPublished) h->OnPublished(cl, pk);
}
void Hooks::OnPublishDropped(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnPublishDropped) h->OnPublishDropped(cl, pk);
}
void Hooks::OnRetainMessage(Client& cl, const Packet& pk, int64_t r) {
  NERRA_FOR_HOOKS(OnRetainMessage) h->OnRetainMessage(cl, pk, r);
}
void Hooks::OnRetainPublished(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnRetainPublished) h->OnRetainPublished(cl, pk);
}
void Hooks::OnQosPublish(Client& cl, const Packet& pk, int64_t sent, int resends) {
  NERRA_FOR_HOOKS(OnQosPublish) h->OnQosPublish(cl, pk, sent, resends);
}
void Hooks::OnQosComplete(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnQosComplete) h->OnQosComplete(cl, pk);
}
void Hooks::OnQosDropped(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnQosDropped) h->OnQosDropped(cl, pk);
}
void Hooks::OnPacketIDExhausted(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnPacketIDExhausted) h->OnPacketIDExhausted(cl, pk);
}

Will Hooks::OnWill(Client& cl, Will will) {
  NERRA_FOR_HOOKS(OnWill) {
    auto r = h->OnWill(cl, will);
    if (!r.ok()) {
      Log.Error("parse will error",
                {{"error", r.error()}, {"hook", h->ID()}, {"will", will.TopicName}});
      // A failing hook does not cost the client its will: the version from before that hook goes
      // on to the next.
      continue;
    }
    will = std::move(*r);
  }
  return will;
}

Result<Packet> Hooks::OnWillPublish(Client& cl, Packet pk) {
  NERRA_FOR_HOOKS(OnWillPublish) {
    auto r = h->OnWillPublish(cl, std::move(pk));
    // Unlike OnWill, an error here ends the chain and goes to the caller, unlogged. The packet was
    // moved into the hook, so there is no earlier version to carry on with.
    if (!r.ok()) return r;
    pk = std::move(*r);
  }
  return pk;
}

void Hooks::OnWillSent(Client& cl, const Packet& pk) {
  NERRA_FOR_HOOKS(OnWillSent) h->OnWillSent(cl, pk);
}
void Hooks::OnClientExpired(Client& cl) { NERRA_FOR_HOOKS(OnClientExpired) h->OnClientExpired(cl); }
void Hooks::OnRetainedExpired(const std::string& topic) {
  NERRA_FOR_HOOKS(OnRetainedExpired) h->OnRetainedExpired(topic);
}

namespace {

// Asks the hooks in turn and returns the first non-empty list; lists are not merged. If the first
// hook has none and the second has three entries, those three are the result and a third hook is
// not asked. An error is logged and returned at once, without trying later hooks, so it cannot
// pass for an empty store.
template <typename T, typename Fn>
Result<std::vector<T>> FirstList(const std::vector<std::shared_ptr<Hook>>& list, uint8_t event,
                                 Fn fn, const log::Logger& lg, std::string_view what) {
  for (const auto& h : list) {
    if (!h->Provides(event)) continue;
    Result<std::vector<T>> r = fn(*h);
    if (!r.ok()) {
      lg.Error(what, {{"error", r.error()}, {"hook", h->ID()}});
      return r;
    }
    if (!r->empty()) return r;
  }
  return std::vector<T>{};
}

}  // namespace

Result<std::vector<StoredClient>> Hooks::StoredClients() {
  return FirstList<StoredClient>(
      *Snapshot(), HookEvent::StoredClients, [](Hook& h) { return h.StoredClients(); }, Log,
      "failed to load clients");
}
Result<std::vector<StoredSubscription>> Hooks::StoredSubscriptions() {
  return FirstList<StoredSubscription>(
      *Snapshot(), HookEvent::StoredSubscriptions, [](Hook& h) { return h.StoredSubscriptions(); },
      Log, "failed to load subscriptions");
}
Result<std::vector<StoredMessage>> Hooks::StoredInflightMessages() {
  return FirstList<StoredMessage>(
      *Snapshot(), HookEvent::StoredInflightMessages,
      [](Hook& h) { return h.StoredInflightMessages(); }, Log, "failed to load inflight messages");
}
Result<std::vector<StoredMessage>> Hooks::StoredRetainedMessages() {
  return FirstList<StoredMessage>(
      *Snapshot(), HookEvent::StoredRetainedMessages,
      [](Hook& h) { return h.StoredRetainedMessages(); }, Log, "failed to load retained messages");
}
// The same first-answer rule for a single record, where an empty Version means the hook has
// nothing stored.
Result<StoredSystemInfo> Hooks::StoredSysInfo() {
  for (const auto& h : *Snapshot()) {
    if (!h->Provides(HookEvent::StoredSysInfo)) continue;
    auto r = h->StoredSysInfo();
    if (!r.ok()) {
      Log.Error("failed to load $SYS info", {{"error", r.error()}, {"hook", h->ID()}});
      return r;
    }
    if (!r->Info.Version.empty()) return r;
  }
  StoredSystemInfo empty;
  // Cleared explicitly so that callers can recognise "nothing stored" by the same empty Version
  // tested above.
  empty.Info.Version.clear();
  return empty;
}

}  // namespace nerra::mqtt
