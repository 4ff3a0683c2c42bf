// Verification keys of the token issuer and the key-set document (RFC 7517) they come from.
//
// A key is an RSA public key (RS256) or a NIST P-256 public key (ES256), immutable once made and
// cheap to copy (a shared OpenSSL key). `Verify` checks one JWS signature with the algorithm of
// the key's kind; the caller has already matched the token's `alg` to that kind, so an RSA key
// never checks an ES256 signature or the other way round.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace nerra::tokenauth {

class PublicKey {
 public:
  enum class Kind { kRSA, kP256 };

  // The least RSA modulus accepted, in bits; smaller keys are refused.
  static constexpr int kMinRSABits = 2048;

  // An RSA key from its modulus and exponent as unsigned big-endian bytes. Only the lowest 64
  // bits of the exponent count. Refused: an empty modulus or exponent, a modulus under 2048 bits,
  // an exponent below 3.
  static Result<PublicKey> RSA(std::string_view modulus, std::string_view exponent);
  // A P-256 key from its coordinates as unsigned big-endian bytes (leading zero bytes allowed);
  // "point not on P-256" for a coordinate over 32 bytes or a point off the curve.
  static Result<PublicKey> P256(std::string_view x, std::string_view y);

  Kind kind() const { return kind_; }
  // The JWS algorithm this key verifies: "RS256" or "ES256".
  std::string_view Algorithm() const { return kind_ == Kind::kRSA ? "RS256" : "ES256"; }

  // Checks `signature` over `signing_input`: RSASSA-PKCS1-v1_5 with SHA-256 for an RSA key;
  // for a P-256 key ECDSA with SHA-256, the signature being the raw 64 bytes r‖s of JWS.
  // Thread-safe.
  bool Verify(std::string_view signing_input, std::string_view signature) const;

 private:
  PublicKey(Kind kind, std::shared_ptr<EVP_PKEY> key) : kind_(kind), key_(std::move(key)) {}

  Kind kind_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Keys by key id ("" is a valid id).
using KeyMap = std::map<std::string, PublicKey, std::less<>>;

// Reads a key-set document. Keys whose `use` is neither absent, "" nor "sig", whose `kty` is
// neither "RSA" nor "EC", and EC keys on another curve than "P-256" are skipped; a later key with
// the same `kid` replaces an earlier one. A key that is not skipped but does not decode fails the
// whole document ("jwks: key %q: %w"); so does a member of the wrong JSON type ("jwks: not valid
// JSON: %w") and a document without a usable key.
Result<KeyMap> ParseJWKS(std::string_view document);

}  // namespace nerra::tokenauth
