// Hook: the broker's one extension interface, and Hooks, the dispatcher that fans each event out
// to the hooks that provide it, in the order they were added.
//
// Packets and wills travel by value: a hook sees the broker's change only through its answer.
// Clients and Subscribers are passed by reference to the live object. Fan-outs run on whatever
// task raises the event, without a lock: hooks protect their own state.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "mqtt/packets/packets.h"
#include "mqtt/stored.h"
#include "mqtt/subscriptions.h"
#include "mqtt/system/info.h"

namespace nerra::mqtt {

class Client;
struct Capabilities;
struct Will;

// Event identifiers, asked of Provides.
enum HookEvent : uint8_t {
  OnSysInfoTick = 1,
  OnStarted,
  OnStopped,
  OnConnectAuthenticate,
  OnACLCheck,
  OnConnect,
  OnSessionEstablish,
  OnSessionEstablished,
  OnDisconnect,
  OnAuthPacket,
  OnPacketRead,
  OnPacketEncode,
  OnPacketSent,
  OnPacketProcessed,
  OnSubscribe,
  OnSubscribed,
  OnSelectSubscribers,
  OnUnsubscribe,
  OnUnsubscribed,
  OnPublish,
  OnPublished,
  OnPublishDropped,
  OnRetainMessage,
  OnRetainPublished,
  OnQosPublish,
  OnQosComplete,
  OnQosDropped,
  OnPacketIDExhausted,
  OnWill,
  OnWillPublish,
  OnWillSent,
  OnClientExpired,
  OnRetainedExpired,
  StoredClients,
  StoredSubscriptions,
  StoredInflightMessages,
  StoredRetainedMessages,
  StoredSysInfo,
  // Asked together with OnPublish: the hook judges the publishes of one read together.
  OnPublishBatch,
  // Asked together with OnPublish: the hook judges network clients' publishes only; the
  // in-process client's go by it as they are (it is not asked about them at all).
  OnPublishNetworkOnly,
  // Asked together with OnPublishBatch: the hook may take a read's publishes without blocking
  // (TryPublishBatchAsync), answering them once its work for them is done.
  OnPublishBatchAsync,
};

struct HookOptions {
  Capabilities* capabilities = nullptr;  // the broker's live record
};

// The interface of every hook. HookBase gives the neutral answer of each operation.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string ID() const = 0;
  virtual Status Init(const std::any& config) = 0;
  virtual bool Provides(uint8_t event) const = 0;
  virtual void SetOpts(log::Logger logger, HookOptions opts) = 0;
  virtual Status Stop() = 0;

  virtual bool OnACLCheck(Client& cl, const std::string& topic, bool write) = 0;
  virtual Result<packets::Packet> OnAuthPacket(Client& cl, packets::Packet pk) = 0;
  virtual void OnClientExpired(Client& cl) = 0;
  virtual Status OnConnect(Client& cl, const packets::Packet& pk) = 0;
  virtual bool OnConnectAuthenticate(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnDisconnect(Client& cl, const Status& err, bool expire) = 0;
  virtual packets::Packet OnPacketEncode(Client& cl, packets::Packet pk) = 0;
  virtual void OnPacketIDExhausted(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnPacketProcessed(Client& cl, const packets::Packet& pk, const Status& err) = 0;
  virtual Result<packets::Packet> OnPacketRead(Client& cl, packets::Packet pk) = 0;
  virtual void OnPacketSent(Client& cl, const packets::Packet& pk, std::string_view bytes) = 0;
  virtual Result<packets::Packet> OnPublish(Client& cl, packets::Packet pk) = 0;
  // The publishes of one read of a network client, in its packet order, judged together: each
  // answer is what OnPublish would answer for that packet alone (on success the packet as the
  // hook changed it, in place; a packet it refuses it leaves as it was). This default asks
  // OnPublish of each.
  virtual void OnPublishBatch(Client& cl, std::span<packets::Packet> pks,
                              std::span<Status> answers) {
    for (size_t i = 0; i < pks.size(); ++i) {
      auto r = OnPublish(cl, pks[i]);
      if (r.ok()) {
        pks[i] = std::move(*r);
      } else {
        answers[i] = std::move(r).error();
      }
    }
  }
  // What answers the publishes a hook took: run once, on a thread of the caller's choice; never
  // blocks. answers[i] is for pks[i], as OnPublishBatch would give it, the packets left as they
  // are (a hook that changes packets takes none).
  using PublishAnswers = std::function<std::vector<Status>()>;
  // OnPublishBatch for a caller that must not block (an I/O thread): the hook takes the front
  // publishes (in packet order) whose answers need nothing that blocks, and answers how many it
  // took; 0 means none, with nothing done. Once their work is done it calls `done` once, from any
  // thread, with what answers them. The packets stay in place until then. This default takes
  // none.
  virtual size_t TryPublishBatchAsync(Client&, std::span<const packets::Packet>,
                                      std::function<void(PublishAnswers)>) {
    return 0;
  }
  virtual void OnPublishDropped(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnPublished(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnQosComplete(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnQosDropped(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnQosPublish(Client& cl, const packets::Packet& pk, int64_t sent, int resends) = 0;
  virtual void OnRetainMessage(Client& cl, const packets::Packet& pk, int64_t r) = 0;
  virtual void OnRetainPublished(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnRetainedExpired(const std::string& topic) = 0;
  virtual Subscribers OnSelectSubscribers(Subscribers subs, const packets::Packet& pk) = 0;
  virtual void OnSessionEstablish(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnSessionEstablished(Client& cl, const packets::Packet& pk) = 0;
  virtual void OnStarted() = 0;
  virtual void OnStopped() = 0;
  virtual packets::Packet OnSubscribe(Client& cl, packets::Packet pk) = 0;
  virtual void OnSubscribed(Client& cl, const packets::Packet& pk,
                            const std::string& reason_codes) = 0;
  virtual void OnSysInfoTick(const system::Info& info) = 0;
  virtual packets::Packet OnUnsubscribe(Client& cl, packets::Packet pk) = 0;
  virtual void OnUnsubscribed(Client& cl, const packets::Packet& pk) = 0;
  virtual Result<Will> OnWill(Client& cl, const Will& will) = 0;
  // The will about to be sent, as the publish of the connection that left it: the packet to
  // retain and forward, or an error that leaves the broker nothing to send (IgnorePacketCode:
  // the hook took it over; any other: refused).
  virtual Result<packets::Packet> OnWillPublish(Client& cl, packets::Packet pk) = 0;
  virtual void OnWillSent(Client& cl, const packets::Packet& pk) = 0;
  virtual Result<std::vector<StoredClient>> StoredClients() = 0;
  virtual Result<std::vector<StoredMessage>> StoredInflightMessages() = 0;
  virtual Result<std::vector<StoredMessage>> StoredRetainedMessages() = 0;
  virtual Result<std::vector<StoredSubscription>> StoredSubscriptions() = 0;
  virtual Result<StoredSystemInfo> StoredSysInfo() = 0;
};

// The neutral hook: provides nothing, refuses authentication and access, passes packets through.
class HookBase : public Hook {
 public:
  std::string ID() const override { return "base"; }
  Status Init(const std::any&) override { return OkStatus(); }
  bool Provides(uint8_t) const override { return false; }
  void SetOpts(log::Logger logger, HookOptions opts) override {
    Log = std::move(logger);
    Opts = opts;
  }
  Status Stop() override { return OkStatus(); }

  bool OnACLCheck(Client&, const std::string&, bool) override { return false; }
  Result<packets::Packet> OnAuthPacket(Client&, packets::Packet pk) override { return pk; }
  void OnClientExpired(Client&) override {}
  Status OnConnect(Client&, const packets::Packet&) override { return OkStatus(); }
  bool OnConnectAuthenticate(Client&, const packets::Packet&) override { return false; }
  void OnDisconnect(Client&, const Status&, bool) override {}
  packets::Packet OnPacketEncode(Client&, packets::Packet pk) override { return pk; }
  void OnPacketIDExhausted(Client&, const packets::Packet&) override {}
  void OnPacketProcessed(Client&, const packets::Packet&, const Status&) override {}
  Result<packets::Packet> OnPacketRead(Client&, packets::Packet pk) override { return pk; }
  void OnPacketSent(Client&, const packets::Packet&, std::string_view) override {}
  Result<packets::Packet> OnPublish(Client&, packets::Packet pk) override { return pk; }
  void OnPublishDropped(Client&, const packets::Packet&) override {}
  void OnPublished(Client&, const packets::Packet&) override {}
  void OnQosComplete(Client&, const packets::Packet&) override {}
  void OnQosDropped(Client&, const packets::Packet&) override {}
  void OnQosPublish(Client&, const packets::Packet&, int64_t, int) override {}
  void OnRetainMessage(Client&, const packets::Packet&, int64_t) override {}
  void OnRetainPublished(Client&, const packets::Packet&) override {}
  void OnRetainedExpired(const std::string&) override {}
  Subscribers OnSelectSubscribers(Subscribers subs, const packets::Packet&) override {
    return subs;
  }
  void OnSessionEstablish(Client&, const packets::Packet&) override {}
  void OnSessionEstablished(Client&, const packets::Packet&) override {}
  void OnStarted() override {}
  void OnStopped() override {}
  packets::Packet OnSubscribe(Client&, packets::Packet pk) override { return pk; }
  void OnSubscribed(Client&, const packets::Packet&, const std::string&) override {}
  void OnSysInfoTick(const system::Info&) override {}
  packets::Packet OnUnsubscribe(Client&, packets::Packet pk) override { return pk; }
  void OnUnsubscribed(Client&, const packets::Packet&) override {}
  Result<Will> OnWill(Client&, const Will& will) override;
  Result<packets::Packet> OnWillPublish(Client&, packets::Packet pk) override { return pk; }
  void OnWillSent(Client&, const packets::Packet&) override {}
  Result<std::vector<StoredClient>> StoredClients() override { return std::vector<StoredClient>{}; }
  Result<std::vector<StoredMessage>> StoredInflightMessages() override {
    return std::vector<StoredMessage>{};
  }
  Result<std::vector<StoredMessage>> StoredRetainedMessages() override {
    return std::vector<StoredMessage>{};
  }
  Result<std::vector<StoredSubscription>> StoredSubscriptions() override {
    return std::vector<StoredSubscription>{};
  }
  Result<StoredSystemInfo> StoredSysInfo() override {
    StoredSystemInfo none;
    none.Info.Version.clear();
    return none;
  }

  log::Logger Log{log::Default()};
  HookOptions Opts;
};

struct HookLoadConfig {
  std::shared_ptr<Hook> hook;
  std::any config;
};

// The dispatcher. Add serializes under a mutex and publishes a new list; fan-outs read the
// current list through one atomic pointer, without a lock or a reference count (every event of
// every message passes here, on every I/O thread). Hooks are only ever added, so a list stays
// valid for the dispatcher's lifetime once published.
class Hooks {
 public:
  explicit Hooks(log::Logger logger);

  Status Add(std::shared_ptr<Hook> hook, const std::any& config);
  int64_t Len() const { return qty_.load(); }
  std::vector<std::shared_ptr<Hook>> GetAll() const;
  bool Provides(std::initializer_list<uint8_t> events) const;
  // Whether any hook provides the event: lets the delivery path skip the events that take and
  // return a packet by value when nobody listens.
  bool Handles(uint8_t event) const { return Provides({event}); }
  // Whether OnPublish asks any hook about a publish of this client.
  bool JudgesPublishOf(const Client& cl) const;
  // Stops every hook, in the order they were added, on the caller's thread.
  void Stop();

  void OnSysInfoTick(const system::Info& info);
  void OnStarted();
  void OnStopped();
  bool OnConnectAuthenticate(Client& cl, const packets::Packet& pk);
  bool OnACLCheck(Client& cl, const std::string& topic, bool write);
  Status OnConnect(Client& cl, const packets::Packet& pk);
  void OnSessionEstablish(Client& cl, const packets::Packet& pk);
  void OnSessionEstablished(Client& cl, const packets::Packet& pk);
  void OnDisconnect(Client& cl, const Status& err, bool expire);
  Result<packets::Packet> OnAuthPacket(Client& cl, packets::Packet pk);
  // The packet to process; an error (the reject) ends the read loop.
  Result<packets::Packet> OnPacketRead(Client& cl, packets::Packet pk);
  packets::Packet OnPacketEncode(Client& cl, packets::Packet pk);
  void OnPacketSent(Client& cl, const packets::Packet& pk, std::string_view bytes);
  void OnPacketProcessed(Client& cl, const packets::Packet& pk, const Status& err);
  packets::Packet OnSubscribe(Client& cl, packets::Packet pk);
  void OnSubscribed(Client& cl, const packets::Packet& pk, const std::string& reason_codes);
  Subscribers OnSelectSubscribers(Subscribers subs, const packets::Packet& pk);
  packets::Packet OnUnsubscribe(Client& cl, packets::Packet pk);
  void OnUnsubscribed(Client& cl, const packets::Packet& pk);
  // On an error, the packet as received and that error. The in-process client's publishes are
  // not shown to hooks that provide OnPublishNetworkOnly.
  std::pair<packets::Packet, Status> OnPublish(Client& cl, packets::Packet pk);
  // OnPublish for each of the publishes (of one client, in its order), handed to the hooks that
  // provide OnPublishBatch together: answers[i] is the error OnPublish would give for pks[i]
  // (which is then the packet as received), or success with the packet as the hooks changed it.
  void OnPublishBatch(Client& cl, std::span<packets::Packet> pks, std::span<Status> answers);
  // Hook::TryPublishBatchAsync of the one hook that judges this client's publishes, when it
  // provides OnPublishBatchAsync; 0 (none taken, nothing done) otherwise, or when several judge
  // them (they go one after the other, where they may block).
  size_t TryPublishBatchAsync(Client& cl, std::span<const packets::Packet> pks,
                              std::function<void(Hook::PublishAnswers)> done);
  void OnPublished(Client& cl, const packets::Packet& pk);
  void OnPublishDropped(Client& cl, const packets::Packet& pk);
  void OnRetainMessage(Client& cl, const packets::Packet& pk, int64_t r);
  void OnRetainPublished(Client& cl, const packets::Packet& pk);
  void OnQosPublish(Client& cl, const packets::Packet& pk, int64_t sent, int resends);
  void OnQosComplete(Client& cl, const packets::Packet& pk);
  void OnQosDropped(Client& cl, const packets::Packet& pk);
  void OnPacketIDExhausted(Client& cl, const packets::Packet& pk);
  Will OnWill(Client& cl, Will will);
  // The will to send, or the first hook's error: the will is then not sent at all.
  Result<packets::Packet> OnWillPublish(Client& cl, packets::Packet pk);
  void OnWillSent(Client& cl, const packets::Packet& pk);
  void OnClientExpired(Client& cl);
  void OnRetainedExpired(const std::string& topic);
  Result<std::vector<StoredClient>> StoredClients();
  Result<std::vector<StoredSubscription>> StoredSubscriptions();
  Result<std::vector<StoredMessage>> StoredInflightMessages();
  Result<std::vector<StoredMessage>> StoredRetainedMessages();
  Result<StoredSystemInfo> StoredSysInfo();

  log::Logger Log;

 private:
  using List = std::vector<std::shared_ptr<Hook>>;
  const List* Snapshot() const { return current_.load(std::memory_order_acquire); }

  // Every list published so far, the current one last; kept so that a fan-out that read an
  // older list can finish with it.
  std::vector<std::unique_ptr<const List>> lists_ GUARDED_BY(mu_);
  std::atomic<const List*> current_{nullptr};
  std::atomic<int64_t> qty_{0};
  Mutex mu_;
};

}  // namespace nerra::mqtt
