// Package-internal helpers: binding, the one accept loop of every listener, error mapping,
// logging.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time_source.h"
#include "net/runtime.h"

namespace nerra::net::internal {

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// A listening TCP acceptor on `addr` as ParseAddress reads it: every interface (dual-stack where
// the system has IPv6) for an empty host, 127.0.0.1 for "localhost", the literal itself, or the
// first address of a resolved name that binds. Binding happens on the caller's thread.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> BindTcp(boost::asio::io_context& io,
                                                                std::string_view addr);
// A listening Unix socket acceptor at `path`, removing any file left there.
Result<std::unique_ptr<boost::asio::local::stream_protocol::acceptor>> BindUnix(
    boost::asio::io_context& io, const std::string& path);

// True for accept errors that pass (descriptor exhaustion, an aborted handshake).
bool TransientAcceptError(const boost::system::error_code& ec);

// The accept loop of every listener of the package, run on the acceptor's strand: accepts until
// the acceptor fails or `closed()` turns true, and hands each socket, on a strand of its own on
// the runtime's loop, to `handoff`. Transient failures pause the loop for 50 ms; any other
// failure ends it and is passed to `on_error` (unless closing). A socket accepted once
// `closed()` holds is closed unserved.
template <typename Acceptor, typename Closed, typename Handoff, typename OnError>
boost::asio::awaitable<void> AcceptLoop(Acceptor& acc, Runtime& rt, Closed closed, Handoff handoff,
                                        OnError on_error) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] =
        co_await acc.async_accept(asio::make_strand(rt.io()), asio::as_tuple(asio::use_awaitable));
    if (closed()) {
      boost::system::error_code ignored;
      sock.close(ignored);
      co_return;
    }
    if (ec) {
      if (TransientAcceptError(ec)) {
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      on_error(ec);
      co_return;
    }
    handoff(std::move(sock));
  }
}

// Ends a socket gracefully, on the socket's executor: its end is sent after what was written
// (FIN), what the peer still sends is read and dropped until the peer ends its side too or a
// couple of seconds pass, and only then is the socket closed. A socket closed with bytes unread
// is reset, and a reset makes the peer's system drop what it has not read yet: the last answers
// written before the close (the acknowledgements of a stopping broker) would be lost. `owner`
// holds the socket until then. Pending waits on the socket end at once. Runtime::Stop waits,
// bounded, for the closes under way on its loop.
void CloseGracefully(boost::asio::ip::tcp::socket& sock, std::shared_ptr<void> owner);
void CloseGracefully(boost::asio::local::stream_protocol::socket& sock,
                     std::shared_ptr<void> owner);
// Waits until no graceful close is under way on `loop` (true), or `deadline` passes (false).
bool AwaitGracefulCloses(boost::asio::io_context& loop, MonotonicTime deadline);

// Warnings of the network layer (no logger of their own yet: the default one).
void LogWarn(std::string_view message, std::string_view key, std::string_view value);

}  // namespace nerra::net::internal
