// Server: the MQTT broker core. It owns the client registry, the topic index with the retained
// messages, the listener registry, the hook dispatcher, the statistics and the event loop that
// publishes "$SYS" topics and runs the expiry sweeps and delayed wills.
//
//   mqtt::Options opts;  opts.InlineClient = true;
//   mqtt::Server srv(std::move(opts));
//   srv.AddHook(std::make_shared<MyHook>(), {});
//   srv.AddListener(mqtt::listeners::NewTCP({.ID = "t1", .Address = "127.0.0.1:1883"}));
//   srv.Serve();   // returns once started
//   ...
//   srv.Close();   // once
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "mqtt/client.h"
#include "mqtt/hooks.h"
#include "mqtt/listeners/listeners.h"
#include "mqtt/options.h"
#include "mqtt/packets/packets.h"
#include "mqtt/system/info.h"
#include "mqtt/topics.h"

namespace nerra::net {
class Runtime;
}

namespace nerra::mqtt {

class Server {
 public:
  explicit Server(mqtt::Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  mqtt::Options Options;
  listeners::Listeners Listeners;
  mqtt::Clients Clients;
  TopicsIndex Topics;
  system::Info Info;
  log::Logger Log;

  std::shared_ptr<Client> NewClient(std::shared_ptr<listeners::Conn> conn,
                                    const std::string& listener, const std::string& id,
                                    bool inline_client);
  Status AddHook(std::shared_ptr<Hook> hook, const std::any& config);
  Status AddHooksFromConfig(const std::vector<HookLoadConfig>& hooks);
  Status AddListener(std::shared_ptr<listeners::Listener> l);
  Status AddListenersFromConfig(const std::vector<listeners::Config>& configs);
  // Starts the event loop and every listener; returns once started.
  Status Serve();
  // Stops listeners, disconnects clients, waits for their connection tasks, stops the hooks.
  // Called at most once, and never from an I/O thread of the broker (it waits for them).
  Status Close();

  // Runs one accepted connection to its end (the listeners' establish callback).
  boost::asio::awaitable<Status> EstablishConnection(std::string listener,
                                                     std::shared_ptr<listeners::Conn> conn);

  // Writes a DISCONNECT with the code and stops the client.
  Status DisconnectClient(Client& cl, const packets::Code& code);
  Status SendConnack(Client& cl, const packets::Code& code, bool session_present,
                     std::optional<packets::Properties> props);

  // The in-process client's operations (require InlineClient).
  Status Publish(const std::string& topic, std::string payload, bool retain, uint8_t qos);
  Status Subscribe(const std::string& filter, int64_t id, InlineSubFn handler);
  Status Unsubscribe(const std::string& filter, int64_t id);
  // Processes a packet as though the client had sent it.
  Status InjectPacket(Client& cl, packets::Packet pk);
  // Removes every subscription of the client (unless it was taken over).
  void UnsubscribeClient(Client& cl);

  Hooks& hooks() { return hooks_; }
  std::shared_ptr<Client> inline_client() const { return inline_client_; }
  boost::asio::io_context& io() { return *io_; }

  // Housekeeping steps, run by the event loop (public for tests).
  void PublishSysTopics();
  void ClearExpiredClients(int64_t now);
  void ClearExpiredRetainedMessages(int64_t now);
  void ClearExpiredInflights(int64_t now);
  void SendDelayedLWT(int64_t now);

 private:
  boost::asio::awaitable<Status> AttachClient(std::shared_ptr<Client> cl, std::string listener);
  boost::asio::awaitable<Status> RunClient(std::shared_ptr<Client> cl, std::string listener);
  boost::asio::awaitable<Result<packets::Packet>> ReadPacket(Client& cl, struct ReadBuffer& rb);
  packets::Code ValidateConnect(Client& cl, const packets::Packet& pk);
  bool InheritClientSession(const packets::Packet& pk, const std::shared_ptr<Client>& cl);
  // Both may change the packet as they process it (hooks, aliases, the publisher's id).
  Status ReceivePacket(Client& cl, packets::Packet& pk);
  Status ProcessPacket(Client& cl, packets::Packet& pk);
  Status ProcessPublish(Client& cl, packets::Packet& pk);
  Status ProcessPuback(Client& cl, const packets::Packet& pk);
  Status ProcessPubrec(Client& cl, const packets::Packet& pk);
  Status ProcessPubrel(Client& cl, const packets::Packet& pk);
  Status ProcessPubcomp(Client& cl, const packets::Packet& pk);
  Status ProcessSubscribe(Client& cl, packets::Packet& pk);
  Status ProcessUnsubscribe(Client& cl, packets::Packet& pk);
  Status ProcessDisconnect(Client& cl, const packets::Packet& pk);
  void RetainMessage(Client& cl, const packets::Packet& pk);
  void PublishToSubscribers(const packets::Packet& pk);
  Status PublishToClient(Client& cl, const packets::Subscription& sub, const packets::Packet& pk);
  void PublishRetainedToClient(Client& cl, const packets::Subscription& sub, bool existed);
  packets::Packet BuildAck(uint16_t id, uint8_t type, uint8_t qos, const packets::Properties& props,
                           const packets::Code& code);
  void SendLWT(Client& cl);
  Status ReadStoreStatus();
  void CloseListenerClients(const std::string& listener);
  void EventLoop();
  int64_t ExpiryFor(int64_t created, uint32_t own) const;

  Hooks hooks_;
  std::shared_ptr<Client> inline_client_;
  packets::Packets will_delayed_;
  std::unique_ptr<net::Runtime> runtime_;
  boost::asio::io_context* io_ = nullptr;
  std::atomic<int64_t> unauthenticated_{0};
  std::atomic<bool> closing_{false};

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool done_ = false;
  std::thread loop_;
};

}  // namespace nerra::mqtt
