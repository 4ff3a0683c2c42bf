// The replication door of a parent: one HTTPS endpoint (TLS 1.3, a client certificate required
// and judged only by its Ed25519 key) through which enrolled child nodes push their upward streams
// ("POST /replicate"), long-poll the commands under their mount and every definition
// ("GET /downlink"), and move blobs ("HEAD", "PUT", "GET" of "/blobs/{sha}", with pull-through to
// this node's own parent). Beside it runs the move-drain, which retires draining children once
// nothing live is owed to them.
//
// Every request passes, in order: the node's in-flight gate (when set), admission of class "auth"
// keyed by its source host, the router, the child's authentication, admission of its route's class
// keyed by the child's ULID. Handlers run on the runtime's blocking pool; a long poll holds no
// thread while it waits (it answers later, and each tick is a short step on the pool), and keeps
// its admission places until it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "config/config.h"
#include "identity/identity.h"
#include "log/log.h"
#include "log/suppress.h"
#include "metrics/metrics.h"
#include "net/http.h"
#include "repl/fold.h"
#include "repl/ports.h"
#include "repl/wire.h"
#include "store/store.h"
#include "uns/caller.h"
#include "uns/ports.h"

namespace nerra::net {
class Runtime;
class Server;
}  // namespace nerra::net

namespace nerra::repl {

class Client;

// The fixed admission policies of the door.
inline constexpr LimitPolicy kReplAuthPolicy{100, 200, 64, 512};
inline constexpr LimitPolicy kReplReplicationPolicy{100, 200, 2, 128};
inline constexpr LimitPolicy kReplTransferPolicy{10, 20, 2, 32};

// What the door is built over. Every pointer must outlive the door; `blobs` and `metrics` may be
// null (no blob routes beyond 404 and 500; nothing counted).
struct ServerDeps {
  net::Runtime* runtime = nullptr;
  const config::Config* cfg = nullptr;
  RecordStore* store = nullptr;
  DoorEngine* engine = nullptr;
  const identity::Identity* id = nullptr;
  Registry* registry = nullptr;
  const uns::Namespace* elements = nullptr;     // element id -> namespace path (child mounts)
  const uns::Placements* placements = nullptr;  // namespace path -> element id (ancestries)
  const BlobStore* blobs = nullptr;
  metrics::Metrics* metrics = &metrics::NullMetrics();
  // The door's own limiter.
  std::unique_ptr<RequestLimiter> limiter;
  // Log records carry `node` and `comp` = "repl-server" on top of this logger's attributes.
  std::optional<log::Logger> logger;
};

// Timings, fixed in production; tests shorten them.
struct ServerTimings {
  std::chrono::nanoseconds poll_hold = std::chrono::seconds(20);
  std::chrono::nanoseconds poll_tick = std::chrono::milliseconds(200);
  std::chrono::nanoseconds drain_every = std::chrono::seconds(30);
  std::chrono::nanoseconds audit_fold_window = std::chrono::minutes(1);
  // The clock of the audit folding and the warnings' window. Required (RequiredTime); must
  // outlive the server.
  const TimeSource* time = nullptr;
};

class Server {
 public:
  // Builds the door; it does not listen. Never fails.
  static std::unique_ptr<Server> NewServer(ServerDeps deps, ServerTimings timings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The node's in-flight gate around every request (503 "node is stopping" once stopping). Takes
  // effect at the next Start.
  void SetInflightTracker(std::function<net::Handler(net::Handler)> wrap) EXCLUDES(mu_);
  // This node's own link to its parent, for blob pull-through. Null on a root.
  void SetUpstream(Client* client) EXCLUDES(mu_);

  // Listens on `repl.addr` and serves; answers the bound address. "repl server already started"
  // while serving.
  Result<std::string> Start() EXCLUDES(mu_);
  // Closes the listener and every connection (long polls end) and waits for the requests still
  // inside a handler. Does nothing when not serving.
  void Stop() EXCLUDES(mu_);

  // The move-drain task: evaluates every draining child at once, then every 30 seconds, until
  // `stop` closes. Also writes the audit events of refusals folded for a whole minute.
  void RunDrainTicker(const StopSignal& stop);
  void EvaluateAllDrains();
  void EvaluateDrain(std::string_view child_ulid);

  // The whole chain as one handler, without the in-flight gate: for tests without sockets.
  net::Handler HandlerForTesting() const;

  struct Scan {
    int64_t seen = 0;
    int64_t live = 0;
    bool gapped = false;
  };
  Scan DrainPendingCommands(const uns::Entry& entry);

 private:
  explicit Server(ServerDeps deps, ServerTimings timings);

  void BuildRouter();
  void LimitBeforeAuth(net::Request& req, net::Response& res) const;
  // Authenticates the child; on refusal counts, audits and answers the message.
  std::optional<uns::Caller> ChildFromReq(const net::Request& req, std::string* refusal);
  // Admits one request; on refusal answers 429 and answers nullopt.
  std::optional<std::function<void()>> AcquireRequest(net::Response& res,
                                                      std::string_view route_class,
                                                      std::string_view key,
                                                      const LimitPolicy& policy) const;
  void AuditDenied(std::string_view who, std::string_view operation, std::string_view reason,
                   const uns::Entry* entry, std::map<std::string, std::string> metadata);

  void HandleReplicate(net::Request& req, net::Response& res);
  void HandleDownlink(net::Request& req, net::Response& res);
  // A long poll in progress: what it asked and until when it is held.
  struct Poll;
  // One look at the commands for a poll: answers when due, else answers later after a tick.
  void PollDownlink(net::Request& req, net::Response& res, const std::shared_ptr<const Poll>& poll);
  void HandleBlobHead(net::Request& req, net::Response& res);
  void HandleBlobPut(net::Request& req, net::Response& res);
  void HandleBlobGet(net::Request& req, net::Response& res);
  // Admission for the blob routes; nullopt when the answer is already written.
  std::optional<std::function<void()>> BlobAdmit(net::Request& req, net::Response& res,
                                                 uns::Caller* child);
  void ServeBlob(std::unique_ptr<BlobReader> blob, net::Response& res);

  void AddDefinitions(DownlinkReply& reply, std::string_view child, uint64_t def_after,
                      int64_t max);
  std::optional<uns::Ancestry> AncestryFor(std::string_view mount) const;
  // Whether the stored record at `topic` is a command addressed to the child at `mount` (see
  // AddressedTo; `inner` are the mounts of other children inside it).
  bool IsCommandUnder(std::string_view topic, std::string_view mount,
                      const std::vector<std::string>& inner) const;

  Client* upstream() const EXCLUDES(mu_);
  SteadyTime SteadyNow() const;

  // Requests inside the door's handlers. The server's connections may outlive the door; each
  // request enters here first, so that destroying the door waits for those inside and turns the
  // late ones away.
  struct Inside {
    Mutex mu;
    std::condition_variable_any cv;
    int64_t active GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    bool Enter() EXCLUDES(mu);
    void Leave() EXCLUDES(mu);
    // Waits until no request is inside; with `close`, none enters afterwards.
    void Drain(bool close) EXCLUDES(mu);
  };

  ServerDeps d_;
  const ServerTimings t_;
  const std::shared_ptr<Inside> inside_ = std::make_shared<Inside>();
  log::Logger log_;
  const uint64_t replicate_bound_;
  const uint64_t max_blob_bytes_;
  DenialFolder folder_;
  log::SuppressionWindow warnings_;  // what a child's pushes or polls can make happen again
  net::Router router_;
  net::Handler chain_;  // limitBeforeAuth around the router

  mutable Mutex mu_;
  std::unique_ptr<net::Server> http_ GUARDED_BY(mu_);
  Client* upstream_client_ GUARDED_BY(mu_) = nullptr;
  std::function<net::Handler(net::Handler)> inflight_ GUARDED_BY(mu_);
};

// The host part of a remote address, else the whole address, else "unknown".
std::string SourceKey(std::string_view remote_addr);

}  // namespace nerra::repl
