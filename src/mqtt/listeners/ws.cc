// WebSocket listener (binary messages carry the MQTT stream; subprotocol "mqtt"), the HTTP
// health check and the HTTP statistics page.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "mqtt/listeners/listeners.h"
#include "mqtt/listeners/stream.h"
#include "mqtt/system/info.h"
#include "net/tls.h"

namespace nerra::mqtt::listeners {
namespace {

using namespace internal;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The error of a WebSocket message that is not binary.
class WsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mqtt.ws"; }
  std::string message(int) const override { return "message type not binary"; }
};
const WsCategory& WsErrors() {
  // An error_code keeps a pointer to its category, so there must be one instance that outlives the
  // codes made from it.
  static const WsCategory c;
  return c;
}

// A Conn over a WebSocket: each Read reads from one binary message; each Write sends one.
template <typename Next>
class WsConn : public Conn, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  WsConn(websocket::stream<Next> ws, std::string remote, std::optional<std::string> cert)
      : ws_(std::move(ws)), remote_(std::move(remote)), cert_(std::move(cert)) {}

  asio::any_io_executor executor() const override {
    return const_cast<websocket::stream<Next>&>(ws_).get_executor();
  }

  // Presents a run of binary messages as one byte stream. A message larger than buf is spread over
  // several calls: 10 bytes with n = 4 come back as 4, 4 and 2. in_message_ and first_ carry the
  // position between calls, which is why only one read may be outstanding.
  asio::awaitable<size_t> ReadSome(char* buf, size_t n, boost::system::error_code& ec) override {
    for (;;) {
      if (!in_message_) {
        in_message_ = true;
        first_ = true;
      }
      size_t got = co_await ws_.async_read_some(asio::buffer(buf, n),
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        in_message_ = false;
        co_return got;
      }
      // The type is known once part of the message has been read, and it holds for the whole
      // message, so one check per message is enough. For a text message the count is 0 and the
      // bytes already in buf are to be ignored.
      if (first_) {
        first_ = false;
        if (!ws_.got_binary()) {
          ec = boost::system::error_code(1, WsErrors());
          co_return 0;
        }
      }
      if (ws_.is_message_done()) in_message_ = false;
      // An empty message or frame yields 0 bytes without an error. The loop reads on, since
      // callers are promised at least one byte on success.
      if (got > 0) co_return got;
      if (!in_message_) continue;
    }
  }

  asio::awaitable<void> Write(const char* data, size_t n, boost::system::error_code& ec) override {
    // The stream would otherwise send text messages, which is its default.
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  }

  void Close() override {
    // Runs on the strand because the stream is not thread-safe, with self keeping it alive until
    // then. The TCP socket is shut directly, without a WebSocket close frame, so closing does not
    // wait for the peer.
    asio::post(executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      auto& s = beast::get_lowest_layer(self->ws_);
      s.socket().shutdown(asio::socket_base::shutdown_both, ec);
      s.close();
    });
  }

  std::string Remote() const override { return remote_; }
  std::optional<std::string> PeerCertificate() const override { return cert_; }

 private:
  websocket::stream<Next> ws_;
  std::string remote_;
  std::optional<std::string> cert_;
  // True while a message has been started and not read to its end.
  bool in_message_ = false;
  bool first_ = false;
};

// Common accept loop of the HTTP-based listeners.
class HttpListenerBase : public Listener {
 public:
  explicit HttpListenerBase(Config config) : config_(std::move(config)) {}
  std::string ID() const override { return config_.ID; }
  std::string Address() const override {
    MutexLock l(mu_);
    return BoundAddress(acceptor_.get(), config_.Address);
  }

  Status Init(log::Logger logger, asio::io_context& io) override {
    log_ = logger;
    io_ = &io;
    // Listeners that bind later report success here; a bind error then shows up in Serve.
    if (!bind_in_init_) return OkStatus();
    return Bind();
  }

  void Serve(EstablishFn establish) override {
    // Stored before the accept loop is spawned, as the connection coroutines read it without a
    // lock.
    establish_ = std::move(establish);
    if (!bind_in_init_) {
      Status st = Bind();
      if (!st.ok()) return;
    }
    tcp::acceptor* acc;
    {
      MutexLock l(mu_);
      acc = acceptor_.get();
    }
    if (acc == nullptr) {
      log_->Error("failed to serve.",
                  {{"error", "listener was not bound"}, {"listener", config_.ID}});
      return;
    }
    Spawn(acc->get_executor(), AcceptLoop(acc), *log_);
  }

  void Close(const CloseFn& close) override {
    MutexLock l(mu_);
    end_.store(1);
    if (acceptor_) {
      // Posted to the acceptor's strand, where it cancels the pending accept and so ends the loop.
      // The acceptor must still exist when this runs.
      asio::post(acceptor_->get_executor(), [acc = acceptor_.get()] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
    // Not limited to the first call: closing twice runs the callback twice. mu_ is held, so the
    // callback must not ask for Address().
    if (close) close(config_.ID);
  }

 protected:
  Status Bind() {
    // Uses io_, so Init has to have run. The lock is taken only to publish the finished acceptor.
    NERRA_ASSIGN_OR_RETURN(auto acc, ListenTCP(*io_, config_.Address, "listen"));
    MutexLock l(mu_);
    acceptor_ = std::move(acc);
    return OkStatus();
  }

  // Takes over one accepted socket, on that socket's own strand. Returning without passing the
  // socket on destroys it and so closes the connection.
  virtual asio::awaitable<void> Handle(tcp::socket sock, std::string remote) = 0;

  asio::awaitable<void> AcceptLoop(tcp::acceptor* acc) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acc->async_accept(asio::make_strand(*io_),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (end_.load() == 0 && TransientAcceptError(ec)) continue;
        co_return;
      }
      if (end_.load() != 0) {
        sock.close(ec);
        continue;
      }
      std::string remote;
      auto rep = sock.remote_endpoint(ec);
      if (!ec) remote = EndpointText(rep);
      // Taken first because the order in which call arguments are evaluated is unspecified, and
      // the next line moves sock.
      auto ex = sock.get_executor();
      Spawn(ex, Handle(std::move(sock), std::move(remote)), *log_);
    }
  }

  Config config_;
  // Chooses where the port is bound: true in Init, so that its error reaches the caller, false in
  // Serve.
  bool bind_in_init_ = true;
  std::atomic<int> end_{0};
  mutable Mutex mu_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  asio::io_context* io_ = nullptr;
  std::optional<log::Logger> log_;
  EstablishFn establish_;
};

class WebsocketListener : public HttpListenerBase {
 public:
  using HttpListenerBase::HttpListenerBase;
  std::string Protocol() const override { return config_.TLSConfig ? "wss" : "ws"; }

 private:
  // Reads the HTTP request itself instead of leaving that to the WebSocket stream, so that it can
  // answer a plain request and look at the offered subprotocols. It then runs the connection to
  // its end within this coroutine.
  template <typename Next>
  asio::awaitable<void> Upgrade(websocket::stream<Next> ws, std::string remote,
                                std::optional<std::string> cert) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    // One deadline covers reading the request and sending the answer. It is set anew here, so
    // under TLS the handshake and the upgrade each get the full time: with the default of 10, up
    // to 20 s together.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(config_.HandshakeTimeout));
    co_await http::async_read(ws.next_layer(), buffer, req,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::bad_request, req.version()};
      res.body() = "Bad Request";
      // Sets Content-Length from the body, 11 here, so that the client knows where the response
      // ends.
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res,
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    bool offered_mqtt = false;
    std::string_view protos = req[http::field::sec_websocket_protocol];
    // Walks the comma-separated list. For "mqttv3.1, mqtt" the comma is at 8, so the first piece
    // does not match; pos becomes 9 and " mqtt", once trimmed, does. A missing header gives one
    // empty piece and ends the loop, and "<=" lets a trailing comma yield a last empty piece.
    for (size_t pos = 0; pos <= protos.size();) {
      size_t comma = protos.find(',', pos);
      std::string_view p =
          protos.substr(pos, comma == std::string_view::npos ? protos.npos : comma - pos);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      if (p == "mqtt") offered_mqtt = true;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    // Must be set before async_accept, which builds the response. A client has to fail the
    // connection if the server names a subprotocol it did not offer, so the header is added only
    // on a match; without one the upgrade still goes ahead.
    ws.set_option(websocket::stream_base::decorator([offered_mqtt](websocket::response_type& res) {
      if (offered_mqtt) res.set(http::field::sec_websocket_protocol, "mqtt");
    }));
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The deadline set above would otherwise stay in force and cut off the running MQTT
    // connection.
    beast::get_lowest_layer(ws).expires_never();
    ws.binary(true);
    auto conn = std::make_shared<WsConn<Next>>(std::move(ws), remote, std::move(cert));
    Status st = co_await establish_(config_.ID, conn);
    if (!st.ok()) log_->Warn("", {{"error", st.error()}});
    conn->Close();
  }

  asio::awaitable<void> Handle(tcp::socket sock, std::string remote) override {
    // This overload throws on failure; the exception ends the coroutine and is logged by Spawn.
    sock.set_option(tcp::no_delay(true));
    if (config_.TLSConfig) {
      auto* ctx = static_cast<asio::ssl::context*>(config_.TLSConfig->native());
      // Three layers: WebSocket over TLS over tcp_stream. next_layer() is the TLS stream, and the
      // lowest layer is the one that holds the timer.
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)),
                                                                 *ctx);
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(config_.HandshakeTimeout));
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Read while ws still owns the TLS session; the next line moves it away.
      auto cert = PeerCertDer(ws.next_layer().native_handle());
      co_await Upgrade(std::move(ws), std::move(remote), std::move(cert));
    } else {
      websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(sock)));
      co_await Upgrade(std::move(ws), std::move(remote), std::nullopt);
    }
  }
};

// One HTTP request at a time per connection, answered by `respond`.
class SimpleHttpListener : public HttpListenerBase {
 public:
  using Responder = std::function<void(const http::request<http::string_body>&,
                                       http::response<http::string_body>&)>;
  SimpleHttpListener(Config config, Responder respond)
      : HttpListenerBase(std::move(config)), respond_(std::move(respond)) {
    // Leaves binding to Serve, so a port already in use does not make Init fail.
    bind_in_init_ = false;
  }
  std::string Protocol() const override { return config_.TLSConfig ? "https" : "http"; }

 private:
  // Takes the stream by reference: it lives in the frame of Handle, which awaits this loop and
  // closes the connection by returning.
  template <typename S>
  asio::awaitable<void> Loop(S& stream) {
    // Kept across requests, because a read may also take in the start of the next request, and
    // those bytes must not be lost.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> req;
      // Renewed for each round, so the 5 s cover waiting for a request, reading it and writing its
      // response. An idle kept-alive connection is dropped after that time.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      respond_(req, res);
      // The response repeats the client's choice: an HTTP/1.1 request stays open by default, while
      // one with "Connection: close" gets its answer and the loop ends.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> Handle(tcp::socket sock, std::string) override {
    if (config_.TLSConfig) {
      auto* ctx = static_cast<asio::ssl::context*>(config_.TLSConfig->native());
      beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *ctx);
      boost::system::error_code ec;
      // Bounds the TLS handshake alone; Loop sets its own deadline for the first request.
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
      co_await s.async_handshake(asio::ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await Loop(s);
    } else {
      beast::tcp_stream s(std::move(sock));
      co_await Loop(s);
    }
  }

  Responder respond_;
};

}  // namespace

std::shared_ptr<Listener> NewWebsocket(Config config) {
  return std::make_shared<WebsocketListener>(std::move(config));
}

std::shared_ptr<Listener> NewHTTPHealthCheck(Config config) {
  return std::make_shared<SimpleHttpListener>(std::move(config), [](const auto& req, auto& res) {
    // target() includes the query, so "/healthcheck?x=1" gets 404. The path is checked before the
    // method, so POST gets 405 only on the exact path.
    if (req.target() != "/healthcheck") {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
      return;
    }
    if (req.method() != http::verb::get) {
      res.result(http::status::method_not_allowed);
      return;
    }
    res.result(http::status::ok);
  });
}

std::shared_ptr<Listener> NewHTTPStats(Config config, const system::Info* info) {
  // Captures the pointer, not the record, so each request reports the values of that moment.
  return std::make_shared<SimpleHttpListener>(std::move(config), [info](const auto&, auto& res) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = info->Clone().ToJSON(true);
  });
}

}  // namespace nerra::mqtt::listeners
