// Listeners: the sockets through which clients reach the broker, and their registry.
//
// A listener binds in Init and hands each accepted connection, as a net::Stream, to the broker,
// which runs the whole MQTT connection on the stream's strand. The socket listeners are built on
// net::StreamListener and the HTTP ones on net::Server: one reading of addresses ("localhost" is
// 127.0.0.1) and one accept loop for the whole process. Kinds: TCP (optionally TLS), Unix socket,
// WebSocket (optionally TLS), an HTTP health check, an HTTP page of the broker's statistics, and
// a mock listener for tests.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "log/log.h"

namespace nerra::net {
class Runtime;
class ServerTls;
class Stream;
}  // namespace nerra::net
namespace nerra::mqtt::system {
struct Info;
}

namespace nerra::mqtt::listeners {

struct Config {
  std::string Type;  // "tcp", "ws", "unix", "healthcheck", "sysinfo", "mock" (any case)
  std::string ID;
  std::string Address;  // host:port (net::ParseAddress), or a path for a Unix socket
  std::shared_ptr<const net::ServerTls> TLSConfig;
  // Bounds the WebSocket upgrade (with its TLS handshake) of each accepted connection, in
  // seconds; the broker's own connect deadline covers a TLS handshake over TCP and the CONNECT.
  int HandshakeTimeout = 10;
};

// Runs one admitted connection to its end, logging the error that ended it.
using EstablishFn = std::function<boost::asio::awaitable<void>(std::string listener_id,
                                                               std::shared_ptr<net::Stream>)>;

// How a listener hands over its connections; supplied by the broker when it serves them.
struct Establish {
  // Counts one accepted connection as awaiting authentication, before any TLS handshake or
  // WebSocket upgrade; false refuses it (it is closed at once). Absent: every one is admitted.
  std::function<bool()> admit;
  // An admitted connection that ended before it was handed to `run` (a failed upgrade).
  std::function<void()> abandon;
  EstablishFn run;
};

// Runs when a listener closes, with its id.
using CloseFn = std::function<void(const std::string& listener_id)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address once bound (host:port with the real port), else the configured one.
  virtual std::string Address() const = 0;
  virtual void Close(const CloseFn& close) = 0;
  virtual std::string ID() const = 0;
  // Prepares and, for the socket listeners, binds; `rt` must outlive the listener.
  virtual Status Init(log::Logger logger, net::Runtime& rt) = 0;
  virtual std::string Protocol() const = 0;
  // Starts serving on tasks of its own and returns.
  virtual void Serve(Establish establish) = 0;
};

std::shared_ptr<Listener> NewTCP(Config config);
std::shared_ptr<Listener> NewUnixSock(Config config);
// Offers the WebSocket subprotocols "mqtt" and "mqttv3.1" and accepts every origin.
std::shared_ptr<Listener> NewWebsocket(Config config);
// GET /healthcheck answers 200 with an empty body, other methods 405.
std::shared_ptr<Listener> NewHTTPHealthCheck(Config config);
// Every path answers the statistics record as tab-indented JSON. `info` must outlive it.
std::shared_ptr<Listener> NewHTTPStats(Config config, const system::Info* info);

// Accepts nothing; for tests of the broker.
class MockListener : public Listener {
 public:
  MockListener(std::string id, std::string address)
      : id_(std::move(id)), address_(std::move(address)) {}
  std::string Address() const override { return address_; }
  void Close(const CloseFn& close) override EXCLUDES(mu_);
  std::string ID() const override { return id_; }
  Status Init(log::Logger logger, net::Runtime& rt) override EXCLUDES(mu_);
  std::string Protocol() const override { return "mock"; }
  void Serve(Establish establish) override EXCLUDES(mu_);
  bool IsServing() const EXCLUDES(mu_);
  bool IsListening() const EXCLUDES(mu_);
  std::atomic<bool> ErrListen{false};

 private:
  const std::string id_;
  const std::string address_;
  mutable Mutex mu_;
  bool serving_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The registry of listeners, with the wait group of running client connections.
class Listeners {
 public:
  WaitGroup ClientsWg;

  void Add(std::shared_ptr<Listener> l) EXCLUDES(mu_);
  std::pair<std::shared_ptr<Listener>, bool> Get(const std::string& id) const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  void Delete(const std::string& id) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  void Serve(const std::string& id, const Establish& establish) EXCLUDES(mu_);
  void ServeAll(const Establish& establish) EXCLUDES(mu_);
  void Close(const std::string& id, const CloseFn& close) EXCLUDES(mu_);
  // Closes every listener, then waits until every client connection task has ended.
  void CloseAll(const CloseFn& close) EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Listener>> internal_ GUARDED_BY(mu_);
};

}  // namespace nerra::mqtt::listeners
