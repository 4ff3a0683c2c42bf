// Server: the MQTT broker core. It owns the client registry, the topic index with the retained
// messages, the listener registry, the hook dispatcher, the statistics and the event loop that
// publishes "$SYS" topics and runs the expiry sweeps and delayed wills.
//
//   mqtt::Options opts;  opts.InlineClient = true;  opts.Runtime = &runtime;
//   mqtt::Server srv(std::move(opts));
//   srv.AddHook(std::make_shared<MyHook>(), {});
//   srv.AddListener(mqtt::listeners::NewTCP({.ID = "t1", .Address = "127.0.0.1:1883"}));
//   srv.Serve();   // returns once started
//   ...
//   srv.Close();   // once
//
// Its state is its own: the registry, the index and the statistics are handed out read-only,
// and every change goes through the operations below, which keep the counters, the index and
// the sessions in step.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <map>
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
class Stream;
}  // namespace nerra::net

namespace nerra::mqtt {

class WakeBatch;

// The payload of the error an in-process publish answers when some subscribers' copies could
// not be queued: the ids of their clients.
struct MissedSubscribers {
  std::vector<std::string> client_ids;
};

// The most publishes of one read, and of their payload bytes, judged together: a batch reaching
// either is judged before more are read. QoS 1 and 2 ones are also bounded by the client's
// receive quota.
constexpr size_t kMaxBatchPublishes = 1024;
constexpr size_t kMaxBatchBytes = 1u << 20;

class Server {
 public:
  explicit Server(mqtt::Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const mqtt::Options& options() const { return options_; }
  // The live capabilities, shared with every hook: change them before Serve only.
  mqtt::Capabilities& capabilities() { return *options_.Capabilities; }
  const system::Info& info() const { return info_; }
  const mqtt::Clients& clients() const { return clients_; }
  const TopicsIndex& topics() const { return topics_; }
  const listeners::Listeners& listeners() const { return listeners_; }
  const log::Logger& log() const { return log_; }
  Hooks& hooks() { return hooks_; }
  std::shared_ptr<Client> inline_client() const { return inline_client_; }
  net::Runtime& runtime() { return *runtime_; }

  std::shared_ptr<Client> NewClient(std::shared_ptr<net::Stream> stream,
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

  // Runs one accepted connection to its end, counting it against MaximumUnauthenticated (the
  // listeners count theirs at accept, before any handshake).
  boost::asio::awaitable<Status> EstablishConnection(std::string listener,
                                                     std::shared_ptr<net::Stream> stream);

  // Writes a DISCONNECT with the code and stops the client; the connection then sends its will.
  Status DisconnectClient(Client& cl, const packets::Code& code);
  // A client stopped whatever its last write answers: a failed DISCONNECT (or refusing CONNACK)
  // is only logged, as the connection ends either way. `why` names the occasion.
  void EndClient(Client& cl, const packets::Code& code, std::string_view why);
  void LogUnwritten(const Client& cl, std::string_view why, const Status& st);
  // Ends the session for good: a live connection is disconnected with the code and its session is
  // not kept when the connection ends; a session kept without a connection is dropped now (its
  // subscriptions and in-flight messages with it).
  void EndSession(const std::shared_ptr<Client>& cl, const packets::Code& code);
  Status SendConnack(Client& cl, const packets::Code& code, bool session_present,
                     std::optional<packets::Properties> props);

  // The in-process client's operations (require InlineClient). Retained messages it publishes
  // never age out. Publish fails with "too many pending writes" when the copy for some subscriber
  // could not be queued (its outbound queue or its in-flight store full).
  Status Publish(std::string topic, packets::Payload payload, bool retain, uint8_t qos);
  Status Subscribe(const std::string& filter, int64_t id, InlineSubFn handler);
  Status Unsubscribe(const std::string& filter, int64_t id);
  // Processes a packet as though the client had sent it.
  Status InjectPacket(Client& cl, packets::Packet pk);
  // Removes every subscription of the client (unless it was taken over).
  void UnsubscribeClient(Client& cl);

  // Housekeeping steps, run by the event loop (public for tests).
  void PublishSysTopics();
  void ClearExpiredClients(int64_t now);
  void ClearExpiredRetainedMessages(int64_t now);
  void ClearExpiredInflights(int64_t now);
  void SendDelayedLWT(int64_t now) EXCLUDES(will_mu_);
  // Has the event loop run its expiry sweeps once more, at the time source's present time, and
  // waits until it has (a test that moved the broker's time source on). Only after Serve; a
  // broker that is closing is not waited for.
  void SweepNow() EXCLUDES(loop_mu_);
  // Connections ended since the start.
  uint64_t EndedConnections() const { return ended_.load(); }

 private:
  // Connections accepted and not yet authenticated, and all connections accepted and not yet
  // ended (within the memory budget's count, `open_maximum`). Shared with the listeners'
  // callbacks, which may run after the broker is gone.
  struct Admission {
    std::atomic<int64_t> waiting{0};
    int64_t maximum = 0;
    std::atomic<int64_t> open{0};
    int64_t open_maximum = INT64_MAX;
    std::optional<log::Logger> log;  // for a refusal by the memory budget
    bool Admit();
    // The connection is authenticated (or ended before it was).
    void Release();
    // The connection admitted has ended.
    void Ended();
    // The bytes of large CONNECTs being read, within maximum_bytes.
    std::atomic<int64_t> held{0};
    int64_t maximum_bytes = 0;
    bool Hold(int64_t bytes);
    void Unhold(int64_t bytes);
  };
  // A will waiting for its delay, under the client id of the session that left it.
  struct DelayedWill {
    std::string id;
    std::shared_ptr<Client> client;  // the connection that left it, which it is judged as
    packets::Packet packet;
  };
  // What processing the buffered bytes of a connection came to.
  enum class Step { kMore, kDrain, kStopped };
  // The publishes of one read that passed their checks and wait, in packet order, for the hooks
  // to judge them together (OnPublishBatch): a hook that stores them does so in one go.
  struct PublishBatch {
    std::vector<packets::Packet> pks;
    std::bitset<65536> ids;  // the packet ids of those at QoS 1 or 2
    size_t acked = 0;        // of them at QoS 1 or 2: each holds a receive quota slot once answered
    size_t bytes = 0;        // their payloads
  };

  // One connection's bookkeeping for its task, kept in that task's frame.
  struct Connection {
    Connection(Server* s, std::shared_ptr<Client> c) : srv(s), cl(std::move(c)) {
      srv->listeners_.ClientsWg.Add(1);
    }
    // Releases the admission while unauthenticated, uncounts the connected client.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Server* srv;
    std::shared_ptr<Client> cl;
    bool unauthenticated = true;  // counted by Admission
    bool authenticated = false;   // counted in Info.ClientsConnected
    bool established = false;     // CONNACK sent: the read loop runs
    bool admit_failed = false;
    int64_t held = 0;  // the CONNECT's bytes held in Admission
  };

  listeners::Establish EstablishForListeners();
  // The connection's task: from the first byte to the end of the session's connection. The
  // connection was counted by Admission, which it releases once authenticated or ended. The
  // error that ended it goes to *out, or is logged when `out` is null.
  boost::asio::awaitable<void> RunConnection(std::string listener,
                                             std::shared_ptr<net::Stream> stream, Status* out);
  // The end of RunConnection's read loop: a connection that never got its CONNACK stops with its
  // error (wrapped "read connection" unless its admission failed), an established one ends its
  // session (EndConnection); `st` becomes the error that ended the connection.
  void StopConnection(Connection& conn, Status& st, bool read_failed);
  // Logs the end of a connection whose error nobody takes: a missing client certificate as an
  // authentication refusal, a peer that left or a refused CONNECT at debug, anything else as a
  // warning.
  void LogConnectionEnd(const Connection& conn, const Status& st, bool peer_left,
                        bool no_certificate);
  void RefreshDeadline(const std::shared_ptr<Client>& cl);
  // Takes the CONNECT from the buffer, once whole, and admits it (Admit); then processes what
  // followed it in the same read.
  Status AdmitBuffered(Connection& conn, Step* step);
  // Bounds the CONNECT being read: refused beyond MaximumConnectSize, its bytes held in
  // Admission while larger than a read chunk.
  Status HoldConnect(Connection& conn);
  // Waits until the writer has taken the queued answers below `limit` bytes, or is gone.
  boost::asio::awaitable<void> WaitDrained(const std::shared_ptr<Client>& cl, size_t limit);
  // The CONNECT: checks, authentication, take-over, registration, CONNACK, resend. Fails with the
  // error that ends the connection; `authenticated` tells whether it got that far.
  Status Admit(const std::shared_ptr<Client>& cl, const packets::Packet& pk, bool* authenticated);
  // Decodes and processes every whole packet buffered, one at a time; *step tells why it
  // stopped. A processing error is returned. The writers to start are started before it
  // returns, or left in `held` when given.
  Status ProcessBuffered(Client& cl, Step* step, WakeBatch* held = nullptr);
  // ProcessBuffered on the runtime's blocking pool, after PublishInline.
  boost::asio::awaitable<Status> ProcessOnPool(std::shared_ptr<Client> cl, Step* step);
  // The publishes at the front of what was read that the hook takes without blocking
  // (Hooks::TryPublishBatchAsync), checked on the connection's own thread and answered there once
  // the hook answered them: no round through the blocking pool for them. Answers whether it took
  // any; what it did not take is left buffered, untouched, for ProcessBuffered.
  boost::asio::awaitable<Result<bool>> PublishInline(std::shared_ptr<Client> cl, Step* step);
  // The complete PUBLISH at `at` of the buffered bytes, decoded without taking it, with its size;
  // nullopt for anything else (another packet, an incomplete or malformed one).
  std::optional<std::pair<packets::Packet, size_t>> PeekPublish(Client& cl, size_t at);
  Result<std::optional<packets::Packet>> NextBuffered(Client& cl);
  // The session's end: will, OnDisconnect, and its state when the session ends with it.
  void EndConnection(const std::shared_ptr<Client>& cl, const Status& err);

  packets::Code ValidateConnect(Client& cl, const packets::Packet& pk);
  bool InheritClientSession(const packets::Packet& pk, const std::shared_ptr<Client>& cl,
                            const std::shared_ptr<Client>& existing);
  // Both may change the packet as they process it (hooks, aliases, the publisher's id).
  Status ReceivePacket(Client& cl, packets::Packet& pk);
  Status ProcessPacket(Client& cl, packets::Packet& pk);
  Status ProcessPublish(Client& cl, packets::Packet& pk);
  // A publish's checks, up to the hooks: answers whether it goes on to them; otherwise it was
  // answered (or dropped) here. Anything written here is written after the answers of the
  // publishes waiting in `batch` (when given), which are flushed first.
  Result<bool> CheckPublish(Client& cl, packets::Packet& pk, PublishBatch* batch);
  // What follows the hooks' answer `herr`: the refusal, or the retained message, the answer and
  // the deliveries. `*unanswered` is set for a refusal the client cannot be told of (a QoS 1 or 2
  // publish before version 5), whose connection must then close (see EndUnanswered).
  Status FinishPublish(Client& cl, packets::Packet& pk, Status herr, bool* unanswered);
  // Closes the connection of a client whose QoS 1 or 2 publish was refused before version 5:
  // such a client has no negative acknowledgement to learn it from, and an acknowledgement
  // would say the message was taken. Called once the answers queued before it are written.
  void EndUnanswered(Client& cl, const packets::Packet& pk);
  // Validates a network client's PUBLISH and checks it into the batch, or answers it (after the
  // batch) when its checks answered it.
  Status BatchPublish(Client& cl, packets::Packet pk, PublishBatch& batch);
  // Has the hooks judge the batch and finishes each publish of it in order; empties it. The
  // first processing error is returned once every publish of the batch was finished.
  Status FlushPublishes(Client& cl, PublishBatch& batch);
  // FlushPublishes once the hooks answered: each publish finished in order with its answer.
  Status AnswerPublishes(Client& cl, std::span<packets::Packet> pks, std::vector<Status> answers);
  // What CheckPublish sets on a publish that goes on to the hooks.
  void StampPublish(Client& cl, packets::Packet& pk);
  // The connection's answer to a packet that failed processing.
  Status PacketFailed(Client& cl, uint8_t type, Status st);
  Status ProcessPuback(Client& cl, const packets::Packet& pk);
  Status ProcessPubrec(Client& cl, const packets::Packet& pk);
  Status ProcessPubrel(Client& cl, const packets::Packet& pk);
  Status ProcessPubcomp(Client& cl, const packets::Packet& pk);
  Status ProcessSubscribe(Client& cl, packets::Packet& pk);
  Status ProcessUnsubscribe(Client& cl, packets::Packet& pk);
  Status ProcessDisconnect(Client& cl, const packets::Packet& pk) EXCLUDES(will_mu_);
  void ReleaseHeld(Client& cl);
  // `message`, when given, holds the copy of the publish that is retained and delivered: made
  // by the first that needs it (MessageOf), shared by the other.
  void RetainMessage(Client& cl, const packets::Packet& pk, TopicsIndex::Message* message);
  // Answers how many subscribers' copies could not be queued; their client ids join `missed`.
  int64_t PublishToSubscribers(const packets::Packet& pk,
                               std::vector<std::string>* missed = nullptr,
                               TopicsIndex::Message* message = nullptr);
  // The copy of a publish its subscribers share (its payload shared with the publish): without
  // packet id and topic alias, with its creation and expiry times.
  TopicsIndex::Message MessageOf(const packets::Packet& pk) const;
  Status PublishToClient(Client& cl, const packets::Subscription& sub,
                         const std::shared_ptr<const packets::Packet>& pk);
  void PublishRetainedToClient(Client& cl, const packets::Subscription& sub, bool existed);
  packets::Packet BuildAck(uint16_t id, uint8_t type, uint8_t qos, const packets::Properties& props,
                           const packets::Code& code);
  // Sends (or, with a will delay, schedules) the client's will, once.
  void SendLWT(Client& cl) EXCLUDES(will_mu_);
  void PublishWill(Client& cl, packets::Packet pk);
  void CancelDelayedWill(const std::string& id) EXCLUDES(will_mu_);
  // What the storage hooks kept, restored at Serve: each kind in its own step.
  Status ReadStoreStatus();
  // The sessions kept without a connection, and the ones that ended meanwhile.
  Status RestoreClients();
  // The subscriptions, into the index and their sessions.
  Status RestoreSubscriptions();
  // The in-flight messages of the sessions restored.
  Status RestoreInflights();
  // The retained messages.
  Status RestoreRetained();
  // The statistics.
  Status RestoreSysInfo();
  void CloseListenerClients(const std::string& listener);
  void EventLoop() EXCLUDES(loop_mu_);
  // On the event loop: hands the memory of the connections that ended back to the system once a
  // burst of them is over (see Options::ReleaseMemoryAfterEnded).
  void ReleaseEndedMemory(MonotonicTime now);
  int64_t ExpiryFor(int64_t created, uint32_t own) const;

  mqtt::Options options_;
  // Set when the broker runs a runtime of its own; else the options' one.
  std::unique_ptr<net::Runtime> own_runtime_;
  net::Runtime* runtime_ = nullptr;
  log::Logger log_;
  system::Info info_;
  Hooks hooks_;
  listeners::Listeners listeners_;
  mqtt::Clients clients_;
  TopicsIndex topics_;
  std::shared_ptr<Client> inline_client_;
  const std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
  std::atomic<bool> closing_{false};
  // Connections ended since the start, and the event loop's own marks for the memory they held.
  std::atomic<uint64_t> ended_{0};
  uint64_t ended_seen_ = 0;      // at the last pass
  uint64_t ended_released_ = 0;  // at the last hand-back
  MonotonicTime released_at_{};

  Mutex will_mu_;
  std::map<std::string, DelayedWill> will_delayed_ GUARDED_BY(will_mu_);

  Mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  bool done_ GUARDED_BY(loop_mu_) = false;
  bool sweep_asked_ GUARDED_BY(loop_mu_) = false;  // SweepNow waits for a pass
  uint64_t passes_started_ GUARDED_BY(loop_mu_) = 0;
  uint64_t passes_done_ GUARDED_BY(loop_mu_) = 0;
  std::thread loop_;
};

}  // namespace nerra::mqtt
