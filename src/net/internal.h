// Package-internal helpers: address parsing and binding, error mapping, logging.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nerra::net::internal {

// "host:port" into its parts; "[v6]:port" and ":port" (every address) are accepted.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
std::string JoinHostPort(std::string_view host, uint16_t port);
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// A listening TCP acceptor on `addr` (host names are resolved; the first address that binds
// wins). Binding happens on the caller's thread.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> BindTcp(boost::asio::io_context& io,
                                                                std::string_view addr);
// A listening Unix socket acceptor at `path`, removing any file left there.
Result<std::unique_ptr<boost::asio::local::stream_protocol::acceptor>> BindUnix(
    boost::asio::io_context& io, const std::string& path);

// True for accept errors that pass (descriptor exhaustion, an aborted handshake).
bool TransientAcceptError(const boost::system::error_code& ec);

// Warnings of the network layer (no logger of their own yet: the default one).
void LogWarn(std::string_view message, std::string_view key, std::string_view value);

}  // namespace nerra::net::internal
