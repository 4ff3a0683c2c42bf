// JSON Web Tokens in the JWS compact form: our own small layer over OpenSSL, for RS256 and ES256
// only.
//
// `VerifyJWS` decodes the three segments, refuses every `alg` other than RS256 and ES256 (none
// and HS256 included) before it asks for a key, asks for the key by the header's `kid`, requires
// that key to be of the kind the algorithm needs (no key confusion) and checks the signature.
// `ParseJWT` then validates the claims: `exp` required, `nbf` when present, both with a leeway;
// `iss` equal to the issuer; `aud` (a string or a list) containing the audience.
//
// Failures are errors; a failed claim validation carries a `ClaimFailures` payload that says
// which checks failed, so callers classify refusals by type and never by message text.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tokenauth/keys.h"

namespace nerra::tokenauth {

// The key for a key id ("" when the header names none), or an error ("no key for kid %q").
using KeyLookup = std::function<Result<PublicKey>(std::string_view kid)>;

struct DecodedJWT {
  boost::json::object header;
  boost::json::object claims;
};

// Decodes and checks the signature of a compact JWS; claims are not looked at.
Result<DecodedJWT> VerifyJWS(std::string_view token, const KeyLookup& lookup);

// Which claim checks failed (payload of the error of ParseJWT).
struct ClaimFailures {
  bool expired = false;        // exp at or before now minus the leeway
  bool not_yet_valid = false;  // nbf after now plus the leeway
  bool issuer = false;         // iss differs
  bool audience = false;       // aud does not hold the audience
  bool other = false;          // a claim missing or of the wrong type
};

struct ClaimRules {
  std::string issuer;
  std::string audience;
  int64_t leeway_ns = 60'000'000'000;
  int64_t now_unix_nanos = 0;
};

// VerifyJWS, then the claim checks of `rules`; answers the claims.
Result<boost::json::object> ParseJWT(std::string_view token, const KeyLookup& lookup,
                                     const ClaimRules& rules);

// A numeric claim (a JSON number) as seconds; nullopt when absent, an error for another type.
Result<std::optional<double>> NumericClaim(const boost::json::object& claims, std::string_view key);

}  // namespace nerra::tokenauth
