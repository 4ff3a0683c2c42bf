// Package-internal TLS helpers shared by the listener, server and client sources.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "base/result.h"
#include "net/stream.h"
#include "net/tls.h"

namespace nerra::net::internal {

inline boost::asio::ssl::context& Native(const ServerTls& tls) {
  return *static_cast<boost::asio::ssl::context*>(tls.native());
}
inline boost::asio::ssl::context& Native(const ClientTls& tls) {
  return *static_cast<boost::asio::ssl::context*>(tls.native());
}

// Fills has_peer_cert, peer_key_hex and peer_key_error from a finished handshake.
void FillPeer(SSL* ssl, ConnInfo& info);

// The peer's key as a PeerCheck sees it: hex, ErrNoPeerCertificate or PeerPubHex's error.
Result<std::string> PeerKey(SSL* ssl);

// The text of an OpenSSL or system error code, as "tls: <reason>".
std::string TlsErrorText(const boost::system::error_code& ec);

}  // namespace nerra::net::internal
