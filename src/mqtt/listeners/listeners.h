// Listeners: the sockets through which clients reach the broker, and their registry.
//
// A listener binds in Init, accepts in Serve and hands each connection, as a Conn, to the
// broker's establish callback, which runs the whole MQTT connection on the connection's strand.
// Kinds: TCP (optionally TLS), Unix socket, WebSocket (optionally TLS), an HTTP health check, an
// HTTP page of the broker's statistics, and a mock listener for tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "mqtt/listeners/conn.h"

namespace boost::asio {
class io_context;
}
namespace nerra::net {
class ServerTls;
}
namespace nerra::mqtt::system {
struct Info;
}

namespace nerra::mqtt::listeners {

struct Config {
  std::string Type;  // "tcp", "ws", "unix", "healthcheck", "sysinfo", "mock" (any case)
  std::string ID;
  std::string Address;  // host:port, or a path for a Unix socket
  std::shared_ptr<const net::ServerTls> TLSConfig;
  // Bounds the TLS (or WebSocket) handshake of each accepted connection, in seconds.
  int HandshakeTimeout = 10;
};

// Runs one client connection to its end; returns the error that ended it.
using EstablishFn =
    std::function<boost::asio::awaitable<Status>(std::string listener_id, std::shared_ptr<Conn>)>;
// Runs when a listener closes, with its id.
using CloseFn = std::function<void(const std::string& listener_id)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address once bound (host:port with the real port), else the configured one.
  virtual std::string Address() const = 0;
  virtual void Close(const CloseFn& close) = 0;
  virtual std::string ID() const = 0;
  // Prepares and, for the socket listeners, binds.
  virtual Status Init(log::Logger logger, boost::asio::io_context& io) = 0;
  virtual std::string Protocol() const = 0;
  // Starts serving on tasks of its own and returns.
  virtual void Serve(EstablishFn establish) = 0;
};

std::shared_ptr<Listener> NewTCP(Config config);
std::shared_ptr<Listener> NewUnixSock(Config config);
// Offers the WebSocket subprotocol "mqtt" and accepts every origin.
std::shared_ptr<Listener> NewWebsocket(Config config);
// GET /healthcheck answers 200 with an empty body, other methods 405.
std::shared_ptr<Listener> NewHTTPHealthCheck(Config config);
// Every path answers the statistics record as tab-indented JSON. `info` must outlive it.
std::shared_ptr<Listener> NewHTTPStats(Config config, const system::Info* info);

// Accepts nothing; for tests of the broker.
class MockListener : public Listener {
 public:
  MockListener(std::string id, std::string address) : id_(std::move(id)), address_(address) {}
  std::string Address() const override { return address_; }
  void Close(const CloseFn& close) override;
  std::string ID() const override { return id_; }
  Status Init(log::Logger logger, boost::asio::io_context& io) override;
  std::string Protocol() const override { return "mock"; }
  void Serve(EstablishFn establish) override;
  bool IsServing() const;
  bool IsListening() const;
  std::atomic<bool> ErrListen{false};

 private:
  std::string id_;
  std::string address_;
  mutable Mutex mu_;
  bool serving_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The registry of listeners, with the wait group of running client connections.
class Listeners {
 public:
  WaitGroup ClientsWg;

  void Add(std::shared_ptr<Listener> l);
  std::pair<std::shared_ptr<Listener>, bool> Get(const std::string& id) const;
  size_t Len() const;
  void Delete(const std::string& id);
  void Clear();
  void Serve(const std::string& id, EstablishFn establish);
  void ServeAll(EstablishFn establish);
  void Close(const std::string& id, const CloseFn& close);
  // Closes every listener, then waits until every client connection task has ended.
  void CloseAll(const CloseFn& close);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Listener>> internal_ GUARDED_BY(mu_);
};

}  // namespace nerra::mqtt::listeners
