// The node's identity: one long-lived Ed25519 key, kept in a PKCS#8 PEM key file that is minted
// once and never replaced, the self-signed certificates the node presents, and the hex form of a
// peer certificate's Ed25519 key, by which every part of the system names and compares keys.
//
// Certificates carry no trust of their own: peers are judged by their public key alone.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

struct x509_st;  // OpenSSL's X509

namespace nerra::identity {

// A certificate pair as a TLS library takes it for its own side of a handshake.
struct CertPair {
  std::string cert_pem;  // the certificate chain, leaf first, as PEM blocks
  std::string cert_der;  // the leaf certificate, DER
  std::string key_pem;   // the matching private key, unencrypted PKCS#8 PEM
};

// The node's key. Immutable once made; safe to share between threads.
class Identity {
 public:
  // `priv` is the 64-byte Ed25519 private key: the 32-byte seed, then the 32-byte public key.
  explicit Identity(std::string priv) : priv_(std::move(priv)) {}

  const std::string& Priv() const { return priv_; }
  std::string_view Seed() const { return std::string_view(priv_).substr(0, 32); }
  std::string_view PublicKey() const { return std::string_view(priv_).substr(32, 32); }
  // The public key as 64 lower-case hex characters.
  std::string PublicHex() const;
  // The private key as an unencrypted PKCS#8 PEM block (the key file's content).
  std::string PrivateKeyPEM() const;

  // A self-signed X.509 v3 certificate for the node's key: subject and issuer are the common name
  // only, serial the current Unix time in nanoseconds, valid from an hour ago for 3650 days, key
  // usage digital signature (critical), extended key usage server then client authentication.
  Result<CertPair> SelfSignedCert(std::string_view common_name) const;

 private:
  std::string priv_;
};

// Mints a new key and writes it as the key file at `path` (mode 0600). The file is written under a
// temporary name, synced, linked into place and the directory synced, so a crash leaves either no
// key file or a whole one; an existing file is never replaced (that is an error).
Result<Identity> Generate(const std::string& path);

// Reads the key file: the first PEM block (label not examined) holding an unencrypted PKCS#8
// Ed25519 key. A read error is returned as the system reports it (Is(err, ErrNotExist) for a
// missing file); "no PEM block in %s"; "key in %s is not ed25519".
Result<Identity> Load(const std::string& path);

struct Loaded {
  Identity identity;
  bool minted = false;
};

// Loads the key file, or mints one when it does not exist (creating missing directories with mode
// 0700). A file that exists but cannot be used is an error and is left untouched.
Result<Loaded> LoadOrGenerate(const std::string& path);

// The certificate pair of a listener that may use an operator-supplied pair: the self-signed one
// when both paths are empty, else the pair loaded from the two PEM files.
Result<CertPair> ServerCert(const Identity& id, std::string_view common_name,
                            const std::string& cert_file, const std::string& key_file);

// The 64 lower-case hex characters of a peer certificate's Ed25519 key; "peer key is not ed25519"
// for another key type. Nothing else of the certificate is examined.
Result<std::string> PeerPubHex(std::string_view cert_der);
Result<std::string> PeerPubHex(const x509_st* cert);
Result<std::string> PeerPubHexFromPEM(std::string_view cert_pem);

}  // namespace nerra::identity
