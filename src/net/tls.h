// TLS 1.3 contexts and peer keys.
//
// Server contexts speak TLS 1.3 only and never verify a client certificate's chain: a client
// certificate is not asked for, requested (optional) or required, and the handler judges it by
// its Ed25519 public key (`PeerPubHex`). Client contexts present the node's certificate and
// accept a server only through a `PeerCheck`, run after the handshake and before any request
// byte is written; `PinKey` builds the usual check against one pinned key.
//
// NewServerTls and NewClientTls are the one way the node builds a context for its own links (the
// HTTPS API, the MQTT listeners, the replication server and client): one policy, set in one
// place. What each door asks of a client certificate:
//   HTTPS API                          kRequest (the authenticator judges the key when sent)
//   MQTT machines' listener            kRequire
//   MQTT people's listeners (TCP, WS)  kNone
//   replication server                 kRequire (the child is known by its key)
// NewVerifyingClientTls is the other policy, for public HTTPS only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace nerra::net {

// A certificate chain and its private key, both PEM.
struct CertificatePem {
  std::string cert_pem;  // leaf first; further certificates form the chain
  std::string key_pem;
};

// Reads a certificate file and a key file.
Result<CertificatePem> LoadPemFiles(const std::string& cert_file, const std::string& key_file);

enum class ClientCertMode {
  kNone,     // not asked for
  kRequest,  // asked for, optional
  kRequire,  // the handshake fails without one
};

// An immutable server context; share it between listeners.
class ServerTls {
 public:
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  // The underlying boost::asio::ssl::context (for this package's own use).
  void* native() const;

 private:
  struct Impl;
  explicit ServerTls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<std::shared_ptr<const ServerTls>> NewServerTls(const CertificatePem&,
                                                               ClientCertMode);
};

// A TLS 1.3-only server context with this certificate. Fails on an unreadable certificate or
// key, or a key that does not match the certificate.
Result<std::shared_ptr<const ServerTls>> NewServerTls(const CertificatePem& cert,
                                                      ClientCertMode mode);

// No certificate at all from the peer (see PeerCheck).
inline const Sentinel ErrNoPeerCertificate{"no peer certificate"};

// The lower-case hex (64 characters) of the Ed25519 public key of a DER X.509 certificate;
// "peer key is not ed25519" for another key type, an error for an unreadable certificate.
Result<std::string> PeerPubHex(std::string_view cert_der);

// Judges a server after the handshake. `peer_key` is the server's key hex, ErrNoPeerCertificate
// when it sent none, or PeerPubHex's error. Any error refuses the connection.
using PeerCheck = std::function<Status(const Result<std::string>& peer_key)>;

// Accepts exactly `want_hex`. Refusals read "<who> presented no certificate" and
// "<who> key mismatch: got 1234abcd… want 5678ef01…" (PeerPubHex's error passes unchanged).
PeerCheck PinKey(std::string want_hex, std::string who = "server");

// An immutable client context: TLS 1.3 only, presents `cert` when given, never verifies the
// server's chain or name (the PeerCheck of each client decides).
class ClientTls {
 public:
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;
  void* native() const;
  // True for NewVerifyingClientTls contexts (chain and host name checked).
  bool verifying() const;

 private:
  struct Impl;
  explicit ClientTls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<std::shared_ptr<const ClientTls>> NewClientTls(
      const std::optional<CertificatePem>&);
  friend Result<std::shared_ptr<const ClientTls>> NewVerifyingClientTls();
};

Result<std::shared_ptr<const ClientTls>> NewClientTls(const std::optional<CertificatePem>& cert);

// A client context for ordinary public HTTPS (the token key-set fetch): TLS 1.2 or later, the
// server's chain checked against the system's trust store and its name against the URL host.
Result<std::shared_ptr<const ClientTls>> NewVerifyingClientTls();

}  // namespace nerra::net
