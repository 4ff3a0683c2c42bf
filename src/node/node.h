// The running node: Start builds every subsystem in one fixed order and starts the node's
// background tasks; Stop takes them down in the reverse order, exactly once.
//
// Each subsystem is held by one owner object (owners.h). The node keeps them in a struct whose
// members are declared in the order Start makes them, so that the stop order is the struct's
// structure: Stop closes the in-flight gate and the stop signal, then destroys the owners, the
// last made first. A start that fails on the way is stopped in the same way, undoing exactly what
// it had made.
//
// Between the two, requests of the HTTP listeners and of the replication door pass the in-flight
// gate (Enter/Leave), so the stop can refuse new requests and wait for the admitted ones.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/version.h"
#include "clock/clock.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "identity/identity.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "net/http.h"
#include "nodelog/publisher.h"
#include "nodelog/sink.h"
#include "store/store.h"

namespace nerra::engine {
class Engine;
}
namespace nerra::registry {
class Manager;
}

namespace nerra::node {

// The release's version text, printed by `nerrad --version`.
inline constexpr std::string_view kVersion = nerra::kVersion;

// The listener addresses as the listeners report them ("" for a listener that is off).
struct Addrs {
  std::string api;
  std::string api_local;
  std::string mqtt;
  std::string mqtt_local;
  std::string mqtt_human_tcp;
  std::string mqtt_human_ws;
  std::string repl;
};

struct StartHooks;

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Stops the node when that has not happened yet.
  ~Node();

  // The decoded, validated configuration; read-only once the node runs.
  const config::Config& Cfg() const { return cfg_; }
  const identity::Identity& Identity() const { return identity_; }
  clock::Clock& Clock() { return clock_; }
  // Where the node reads the time; every part of the node reads it here.
  const TimeSource& Time() const { return time_; }
  const Addrs& Addresses() const { return addrs_; }
  // The subsystems below exist from a successful Start until Stop.
  // The record store on `data_dir`; closed last by Stop.
  store::Store& Store();
  // The loaded contracts bundle, or nullptr when the built-in payload rules are in force.
  const std::shared_ptr<const contracts::Table>& Contracts() const;
  // The node's metrics; reads the store and the clock at scrape time.
  metrics::Metrics& Metrics();
  // The ingest engine, with the node's command executors.
  engine::Engine& Engine();
  // The registry of enrolled identities.
  registry::Manager& Registry();
  // Mirrors the node's log into its `_Log` topics once the engine takes records; the process's
  // default logger writes through it.
  nodelog::LogPublisher& LogPublisher() { return *publisher_; }
  // Closed once by Stop; every background task of the node waits on it.
  StopSignal& StopSignalRef() { return stop_; }

  // Admission through the in-flight gate: false once the node is stopping; otherwise the request
  // counts until it calls Leave.
  bool Enter() EXCLUDES(inflight_mu_);
  void Leave();
  // Wraps a handler of the HTTP listeners or of the replication door with the gate: once the
  // node is stopping, requests are answered 503 "node is stopping" (plain text) without running
  // `inner`; an admitted request counts until `inner` has returned.
  net::Handler TrackInflight(net::Handler inner);

  // Takes the node down. Safe to call more than once and from several threads: the body runs
  // once, and a caller that comes while it runs waits until it has finished.
  void Stop();

  // Writes the address file: {"api","api_local","mqtt","mqtt_local","repl"} as one compact JSON
  // object, through a temporary file renamed into place; missing directories are made (0700).
  Status WriteAddrFile(const std::string& path) const;

 private:
  friend Result<std::unique_ptr<Node>> Start(config::Config cfg, const TimeSource& time,
                                             const StartHooks& hooks);
  friend class Starter;  // the steps of Start
  struct Parts;

  Node(config::Config cfg, identity::Identity id, const TimeSource& time,
       std::unique_ptr<nodelog::Sink> sink, std::shared_ptr<nodelog::LogPublisher> publisher);

  void StopBody();

  config::Config cfg_;
  identity::Identity identity_;
  const TimeSource& time_;
  clock::Clock clock_;
  log::Logger log_;  // the node's component logger (node=<ulid>, comp=node)
  Addrs addrs_;
  // The log mirror's sink and publisher; made before every subsystem, they outlive them all.
  std::unique_ptr<nodelog::Sink> sink_;
  std::shared_ptr<nodelog::LogPublisher> publisher_;

  StopSignal stop_;
  std::once_flag stop_once_;
  WaitGroup admitted_;  // requests admitted by the in-flight gate
  SharedMutex inflight_mu_;
  bool stopping_ GUARDED_BY(inflight_mu_) = false;

  // The subsystems; after everything above, which they use. Reset by Stop.
  std::unique_ptr<Parts> parts_;
};

struct StartHooks {
  // The failures the record store injects (tests); none when null. Must outlive the node.
  store::Faults* store_faults = nullptr;
  // Runs once everything is up, right before "nerra node started" is logged. The command line
  // takes over SIGINT, SIGTERM and SIGHUP here, so that a stop requested by someone who saw that
  // line is always a clean one.
  std::function<void()> before_started;
};

// Builds and starts the node from a validated configuration. On failure whatever was started has
// been stopped again, and the error names the node ("node <ulid>: ..."). The node reads the time
// from `time` (TimeSource::Real() in production; a test moves a ManualTimeSource instead of
// waiting) and hands it to every part; it must outlive the node.
Result<std::unique_ptr<Node>> Start(config::Config cfg, const TimeSource& time,
                                    const StartHooks& hooks = {});

}  // namespace nerra::node
