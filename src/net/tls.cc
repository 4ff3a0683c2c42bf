/*
 * Builds the OpenSSL contexts behind the node's TLS endpoints and turns a peer's certificate into
 * a hex Ed25519 key that can be compared. PEM text, read from disk by LoadPemFiles or supplied by
 * the caller, goes through ApplyNodePolicy into a context, which is then wrapped as a shared const
 * ServerTls or ClientTls. Node links accept a peer's chain without judging it, so identity rests
 * on the key: after the handshake PeerKey or FillPeer extracts it through PeerPubHex, and a
 * PeerCheck such as the one from PinKey can decide on it. NewVerifyingClientTls takes the other
 * route and relies on the system trust store.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/text.h"
#include "net/tls_internal.h"

namespace nerra::net {

namespace ssl = boost::asio::ssl;

namespace {

// Reports the oldest queued error, usually the root cause, and drops the rest so they can't be
// blamed on a later call. Call it once per failure: a second call finds the queue empty and
// answers "unknown error".
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// An empty file is not an error here: it yields an empty string, which UseCertificate later
// rejects for having no PEM block.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// Loads the chain and key into ctx and checks that they match.
Status UseCertificate(SSL_CTX* ctx, const CertificatePem& cert) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  if (bio == nullptr) return Error::New("tls: out of memory");
  // Reading consumes just the first PEM block, so the leaf must come first in the file; the loop
  // below continues from the same position and takes the rest as the chain.
  X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    BIO_free(bio);
    return Error::New("tls: certificate: no PEM certificate found");
  }
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference after a successful call, so ours is released whether or
  // not it succeeded.
  X509_free(leaf);
  if (ok != 1) {
    BIO_free(bio);
    return Errorf("tls: certificate: {}", OpenSslError());
  }
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // On success ownership of `extra` moves to the context, so it is freed only on the failure
    // path; freeing it after success would leave a dangling chain entry.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      BIO_free(bio);
      return Errorf("tls: certificate chain: {}", OpenSslError());
    }
  }
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(bio);

  bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  if (bio == nullptr) return Error::New("tls: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Error::New("tls: private key: no PEM private key found");
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1) return Errorf("tls: private key: {}", OpenSslError());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match the certificate");
  }
  return OkStatus();
}

// The return value replaces OpenSSL's own verdict, so a self-signed certificate doesn't end the
// handshake.
int AcceptAnyChain(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) { return 1; }

// Selects the branch of ApplyNodePolicy. A server must pass a non-null `cert`, which is
// dereferenced unchecked; a client may pass null.
enum class Side { kServer, kClient };

// The node's TLS policy for the ends of its own links, in one place (public HTTPS clients have
// NewVerifyingClientTls instead):
//  - TLS 1.3 only, at both ends;
//  - a server refuses renegotiation, prefers its own cipher order, keeps no record buffers for a
//    connection with nothing in flight, and names its session id context, without which a
//    resumed session with a client certificate fails;
//  - a server asks for a client certificate as `mode` says and takes any chain: the handler
//    judges the certificate by its Ed25519 key (PeerPubHex);
//  - a client never judges the server's chain or name: its PeerCheck judges the key;
//  - `cert` (the server's always, the client's when given) is presented.
Status ApplyNodePolicy(SSL_CTX* ctx, Side side, ClientCertMode mode, const CertificatePem* cert) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Errorf("tls: {}", OpenSslError());
  }
  // The client branch returns early, so `mode` and the server options below have no effect on it.
  if (side == Side::kClient) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (cert != nullptr) NERRA_RETURN_IF_ERROR(UseCertificate(ctx, *cert));
    return OkStatus();
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  NERRA_RETURN_IF_ERROR(UseCertificate(ctx, *cert));
  static const unsigned char kSessionContext[] = "nerra";
  // The length leaves out the terminating NUL: the array is 6 bytes, the context id 5.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  switch (mode) {
    case ClientCertMode::kNone:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientCertMode::kRequest:
      // Without the fail flag, a client that sends no certificate still completes the handshake,
      // and FillPeer then leaves has_peer_cert false.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyChain);
      break;
    case ClientCertMode::kRequire:
      // The added flag makes the handshake itself fail when the client sends no certificate.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyChain);
      break;
  }
  return OkStatus();
}

}  // namespace

Result<CertificatePem> LoadPemFiles(const std::string& cert_file, const std::string& key_file) {
  CertificatePem out;
  NERRA_ASSIGN_OR_RETURN(out.cert_pem, ReadFile(cert_file));
  NERRA_ASSIGN_OR_RETURN(out.key_pem, ReadFile(key_file));
  return out;
}

struct ServerTls::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

ServerTls::ServerTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTls::~ServerTls() = default;
// Points to the Boost ssl::context, not to the raw SSL_CTX, so a caller must cast back to that
// type. The pointer is valid only while this object lives.
void* ServerTls::native() const { return &impl_->ctx; }

Result<std::shared_ptr<const ServerTls>> NewServerTls(const CertificatePem& cert,
                                                      ClientCertMode mode) {
  auto impl = std::make_unique<ServerTls::Impl>();
  NERRA_RETURN_IF_ERROR(ApplyNodePolicy(impl->ctx.native_handle(), Side::kServer, mode, &cert));
  return std::shared_ptr<const ServerTls>(new ServerTls(std::move(impl)));
}

// Succeeds only for an Ed25519 key, giving its 32 raw bytes as 64 hex digits. A certificate with
// an RSA key parses but ends in "peer key is not ed25519".
Result<std::string> PeerPubHex(std::string_view cert_der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return Error::New("parse peer certificate: malformed certificate");
  }
  // `key` is borrowed from `cert`, so the raw bytes must be copied out before X509_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    X509_free(cert);
    ERR_clear_error();
    return Error::New("peer key is not ed25519");
  }
  unsigned char raw[32];
  size_t len = sizeof raw;
  int ok = EVP_PKEY_get_raw_public_key(key, raw, &len);
  X509_free(cert);
  if (ok != 1 || len != sizeof raw) {
    ERR_clear_error();
    return Error::New("peer key is not ed25519");
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

// The returned check owns copies of both strings and can outlive the caller's. Keys are compared
// as plain text, so `want_hex` must be spelled exactly as PeerPubHex writes it, letter case
// included.
PeerCheck PinKey(std::string want_hex, std::string who) {
  return [want = std::move(want_hex), who = std::move(who)](const Result<std::string>& key) {
    if (!key.ok()) {
      // Only the missing certificate is reworded to name the peer; other key errors pass through
      // unchanged.
      if (Is(key.error(), ErrNoPeerCertificate)) {
        return Status(Errorf("{} presented no certificate", who));
      }
      return Status(key.error());
    }
    if (*key != want) {
      return Status(Errorf("{} key mismatch: got {} want {}", who, ShortKey(*key), ShortKey(want)));
    }
    return OkStatus();
  };
}

struct ClientTls::Impl {
  // As in ServerTls, native() hands out the address of this Boost context.
  ssl::context ctx{ssl::context::tls_client};
  // Stays false for NewClientTls, where the peer's key still has to be checked after the
  // handshake; NewVerifyingClientTls sets it.
  bool verifying = false;
};

ClientTls::ClientTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTls::~ClientTls() = default;
void* ClientTls::native() const { return &impl_->ctx; }
bool ClientTls::verifying() const { return impl_->verifying; }

// With no `cert` the client presents nothing, which a server in kRequire mode refuses.
Result<std::shared_ptr<const ClientTls>> NewClientTls(const std::optional<CertificatePem>& cert) {
  auto impl = std::make_unique<ClientTls::Impl>();
  NERRA_RETURN_IF_ERROR(ApplyNodePolicy(impl->ctx.native_handle(), Side::kClient,
                                        ClientCertMode::kNone, cert ? &*cert : nullptr));
  return std::shared_ptr<const ClientTls>(new ClientTls(std::move(impl)));
}

Result<std::shared_ptr<const ClientTls>> NewVerifyingClientTls() {
  auto impl = std::make_unique<ClientTls::Impl>();
  impl->verifying = true;
  SSL_CTX* ctx = impl->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Errorf("tls: {}", OpenSslError());
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Errorf("tls: system trust store: {}", OpenSslError());
  }
  // The null callback leaves OpenSSL's chain verdict in force, so an untrusted chain fails the
  // handshake, unlike with AcceptAnyChain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<const ClientTls>(new ClientTls(std::move(impl)));
}

namespace internal {

// Returns ErrNoPeerCertificate unwrapped when the peer sent none, which lets FillPeer and PinKey
// tell that case from an unusable key.
Result<std::string> PeerKey(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return ErrNoPeerCertificate;
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer, hence the OPENSSL_free once the bytes are
  // copied.
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    ERR_clear_error();
    return Error::New("parse peer certificate: cannot encode certificate");
  }
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return PeerPubHex(bytes);
}

// Expects a fresh `info`, since without a certificate the peer fields are left untouched. An
// Ed25519 certificate sets the flag, the DER and the hex key; an RSA one sets the flag, the DER
// and peer_key_error, with peer_key_hex left empty.
void FillPeer(SSL* ssl, ConnInfo& info) {
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) {
      info.peer_cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
    }
    ERR_clear_error();
  }
  auto key = PeerKey(ssl);
  if (key.ok()) {
    info.has_peer_cert = true;
    info.peer_key_hex = *key;
  } else if (!Is(key.error(), ErrNoPeerCertificate)) {
    info.has_peer_cert = true;
    info.peer_key_error = key.error().message();
  }
}

std::string TlsErrorText(const boost::system::error_code& ec) { return "tls: " + ec.message(); }

}  // namespace internal

}  // namespace nerra::net
