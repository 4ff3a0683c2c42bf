// Internal: WebSocket connections of the stream listener, the upgrade request read and answered
// and the binary messages read and written as one byte stream. Templates over the layer below
// the WebSocket (TCP, TLS over TCP, or any stream that behaves like one).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "net/internal.h"
#include "net/stream.h"
#include "net/tls_internal.h"

namespace nerra::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto kWsTuple = asio::as_tuple(asio::use_awaitable);

inline bool ClosedError(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed;
}

inline Error StreamError(std::string_view op, const boost::system::error_code& ec) {
  if (ClosedError(ec)) return ErrStreamClosed;
  return Error::Wrapping(fmt::format("{}: {}", op, ec.message()), ErrStreamClosed);
}

// Cuts the connection under a stream: shut down both ways first when `shutdown` (and the layer
// can), then closed.
template <typename Layer>
void CutLowest(Layer& s, bool shutdown) {
  auto& sock = beast::get_lowest_layer(s);
  if constexpr (requires(boost::system::error_code& ec) { sock.close(ec); }) {
    boost::system::error_code ec;
    if (shutdown) sock.shutdown(asio::socket_base::shutdown_both, ec);
    sock.close(ec);
  } else {
    sock.close();
  }
}

// An upgraded WebSocket connection read and written as a byte stream of binary messages.
template <typename Next>
class WsStream final : public Stream, public std::enable_shared_from_this<WsStream<Next>> {
 public:
  WsStream(websocket::stream<Next> ws, ConnInfo info) : ws_(std::move(ws)), info_(std::move(info)) {
    ws_.binary(true);
  }

  asio::any_io_executor executor() const override {
    return const_cast<WsStream*>(this)->ws_.get_executor();
  }
  awaitable<Status> Handshake() override { co_return OkStatus(); }

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_ || broken_) co_return ErrStreamClosed;
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kWsTuple);
      if (ec) {
        in_message_ = false;
        if (n > 0) co_return n;
        co_return StreamError("read", ec);
      }
      if (!ws_.got_binary()) {
        broken_ = true;
        Close();
        co_return ErrNotBinary;
      }
      in_message_ = !ws_.is_message_done();
      if (n > 0) co_return n;
      // An empty message or frame: read on.
    }
  }

  awaitable<Status> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return ErrStreamClosed;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kWsTuple);
    if (ec) co_return StreamError("write", ec);
    co_return OkStatus();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this()] { CutLowest(self->ws_, true); });
  }

  const ConnInfo& info() const override { return info_; }

 private:
  websocket::stream<Next> ws_;
  ConnInfo info_;
  bool in_message_ = false;
  bool broken_ = false;
  std::atomic<bool> closed_{false};
};

// True when the comma-separated token list `offered` holds `want`.
inline bool OffersToken(std::string_view offered, std::string_view want) {
  while (!offered.empty()) {
    size_t comma = offered.find(',');
    std::string_view tok = offered.substr(0, comma);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
    if (tok == want) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

// The subprotocol named in the upgrade answer for the client's offer `offered`: "mqtt" when
// offered, else "mqttv3.1" (the only one some clients offer for MQTT 3.1) when offered, else
// none. A client offering neither is still upgraded, with no subprotocol named.
inline std::string_view ChooseSubprotocol(std::string_view offered) {
  for (std::string_view p : {std::string_view("mqtt"), std::string_view("mqttv3.1")}) {
    if (OffersToken(offered, p)) return p;
  }
  return {};
}

// The handler's own coroutine is the connection's task: no coroutine of the listener stays on
// the path of a long-lived connection. The function that starts it (not a coroutine) keeps a
// copy of the handler alive while it runs, for handlers that are lambdas with captures.
inline void RunHandler(const StreamHandler& handler, std::shared_ptr<Stream> stream) {
  auto ex = stream->executor();
  auto start = [handler, stream]() { return handler(stream); };
  asio::co_spawn(ex, std::move(start), [stream](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        internal::LogWarn("", "error", ex.what());
      }
    }
    stream->Close();
  });
}

// Reads the upgrade request on `next` (TCP or TLS), upgrades and hands the WebSocket over.
template <typename Next>
awaitable<void> UpgradeAndServe(Next next, ConnInfo info, StreamHandler handler, int timeout_s,
                                std::function<void()> on_abandon) {
  auto ex = co_await asio::this_coro::executor;
  // Until the WebSocket is handed over, every way out reports the connection abandoned.
  struct Abandon {
    std::function<void()> fn;
    ~Abandon() {
      if (fn) fn();
    }
  } abandon{std::move(on_abandon)};
  asio::steady_timer timer(ex);
  // The socket to cut when the upgrade takes too long; it moves into the WebSocket below. Shared
  // with the timer's handler, which may run after this coroutine has finished.
  using LowestLayer = std::remove_reference_t<decltype(beast::get_lowest_layer(next))>;
  auto target = std::make_shared<LowestLayer*>(&beast::get_lowest_layer(next));
  struct Forget {
    std::shared_ptr<LowestLayer*> t;
    ~Forget() { *t = nullptr; }
  } forget{target};
  timer.expires_after(std::chrono::seconds(timeout_s));
  timer.async_wait([target](boost::system::error_code ec) {
    if (!ec && *target != nullptr) CutLowest(**target, false);
  });
  if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
    auto [ec] = co_await next.async_handshake(asio::ssl::stream_base::server, kWsTuple);
    if (ec) co_return;
    internal::FillPeer(next.native_handle(), info);
  }
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(65536);
  parser.body_limit(65536);
  auto [rec, rn] = co_await http::async_read(next, buffer, parser, kWsTuple);
  if (rec) co_return;
  auto req = parser.release();
  if (!websocket::is_upgrade(req)) {
    http::response<http::string_body> res{http::status::upgrade_required, req.version()};
    res.set(http::field::connection, "close");
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Bad Request\n";
    res.prepare_payload();
    co_await http::async_write(next, res, kWsTuple);
    co_return;
  }
  // The offer may come in several header lines: one list.
  std::string offered;
  auto [first, last] = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = first; it != last; ++it) {
    if (!offered.empty()) offered += ',';
    offered += it->value();
  }
  std::string_view chosen = ChooseSubprotocol(offered);
  websocket::stream<Next> ws(std::move(next));
  *target = &beast::get_lowest_layer(ws);
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));
  ws.read_message_max(64u << 20);
  auto [aec] = co_await ws.async_accept(req, kWsTuple);
  *target = nullptr;
  timer.cancel();
  if (aec) co_return;
  info.ws_subprotocol = std::string(chosen);
  auto stream = std::make_shared<WsStream<Next>>(std::move(ws), std::move(info));
  abandon.fn = nullptr;
  RunHandler(handler, std::move(stream));
}

}  // namespace nerra::net::internal
