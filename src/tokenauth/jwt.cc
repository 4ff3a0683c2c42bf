/*
 * Turns a compact token into checked claims in two stages. VerifyJWS splits and decodes the text,
 * obtains the key through the caller's lookup and checks the signature over the encoded bytes;
 * ParseJWT goes on to the claims only when that succeeded. The claim checks do not stop at the
 * first failure: a failed check sets a flag in ClaimFailures and adds a text, and one error
 * carries them together. Times are compared as Unix nanoseconds that saturate instead of
 * overflowing.
 */
#include "tokenauth/jwt.h"

#include <boost/json.hpp>
#include <cmath>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "json/json.h"

namespace nerra::tokenauth {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

Result<boost::json::object> DecodeSegment(std::string_view segment, std::string_view what) {
  Result<std::string> raw = Base64RawURLDecode(segment);
  if (!raw.ok())
    return Wrapf(std::move(raw).error(), "token is malformed: could not decode {}", what);
  Result<boost::json::value> v = json::Parse(*raw);
  if (!v.ok()) return Wrapf(std::move(v).error(), "token is malformed: could not parse {}", what);
  if (!v->is_object()) return Errorf("token is malformed: {} is not a JSON object", what);
  return std::move(v->get_object());
}

// Seconds as Unix nanoseconds, truncated to whole seconds and held inside the int64 range.
int64_t SecondsToNanos(double seconds) {
  // The bounds are tested on the double because casting an out-of-range double to an integer is
  // undefined. 9.2e9 s is 9.2e18 ns, just under the int64 limit of about 9.22e18. An exp of 1e12
  // becomes INT64_MAX, and 1000.9 becomes 1000 s.
  const double whole = std::floor(seconds);
  if (whole >= 9.2e9) return INT64_MAX;
  if (whole <= -9.2e9) return INT64_MIN;
  return static_cast<int64_t>(whole) * kSecond;
}

// Needed because SecondsToNanos can return either limit: INT64_MAX plus a 60 s leeway stays
// INT64_MAX instead of wrapping to a negative time, which would make a far-future exp look
// expired.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// A claim that must be a string; nullopt when absent.
Result<std::optional<std::string>> StringClaim(const boost::json::object& claims,
                                               std::string_view key) {
  const boost::json::value* v = claims.if_contains(key);
  // A JSON null counts as absent, so ParseJWT reports a null iss as missing, not as invalid.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Errorf("{} is invalid", key);
  return std::optional<std::string>(std::string(v->get_string()));
}

// `aud` as a list of strings (a single string is a list of one).
Result<std::vector<std::string>> AudienceClaim(const boost::json::object& claims) {
  std::vector<std::string> out;
  const boost::json::value* v = claims.if_contains("aud");
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    out.emplace_back(v->get_string());
    return out;
  }
  if (!v->is_array()) return Error::New("aud is invalid");
  for (const boost::json::value& a : v->get_array()) {
    if (!a.is_string()) return Error::New("aud is invalid");
    out.emplace_back(a.get_string());
  }
  return out;
}

}  // namespace

Result<std::optional<double>> NumericClaim(const boost::json::object& claims,
                                           std::string_view key) {
  const boost::json::value* v = claims.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  // Boost.JSON keeps these number kinds apart: 1700000000 parses as int64 and 1.7e9 as double.
  if (v->is_int64()) return std::optional<double>(static_cast<double>(v->get_int64()));
  if (v->is_uint64()) return std::optional<double>(static_cast<double>(v->get_uint64()));
  if (v->is_double()) return std::optional<double>(v->get_double());
  return Errorf("{} is invalid", key);
}

Result<DecodedJWT> VerifyJWS(std::string_view token, const KeyLookup& lookup) {
  const size_t dot1 = token.find('.');
  // With no first dot, dot2 becomes npos too, so the test below catches both zero dots and one;
  // its second half refuses a third. For a.b.c the dots are at 1 and 3.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error::New("token is malformed: token contains an invalid number of segments");
  }
  DecodedJWT out;
  NERRA_ASSIGN_OR_RETURN(out.header, DecodeSegment(token.substr(0, dot1), "header"));
  NERRA_ASSIGN_OR_RETURN(out.claims,
                         DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims"));
  Result<std::string> signature = Base64RawURLDecode(token.substr(dot2 + 1));
  if (!signature.ok()) {
    return Wrap(std::move(signature).error(), "token is malformed: could not decode signature");
  }

  const boost::json::value* alg = out.header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    return Error::New("token is unverifiable: signing method (alg) is unavailable");
  }
  const std::string_view method = alg->get_string();
  if (method != "RS256" && method != "ES256") {
    return Errorf("token signature is invalid: signing method {} is invalid", method);
  }
  // A kid that is absent or not a string leaves this empty, and the lookup decides what an empty
  // id means. Both kid and method point into out.header, which must stay unchanged until their
  // last use.
  std::string_view kid;
  if (const boost::json::value* k = out.header.if_contains("kid"); k && k->is_string()) {
    kid = k->get_string();
  }
  Result<PublicKey> key = lookup(kid);
  if (!key.ok()) {
    return Wrap(std::move(key).error(), "token is unverifiable: error while looking up the key");
  }
  if (key->Algorithm() != method) {
    return Errorf("token is unverifiable: key {} is not a {} key", Quote(kid), method);
  }
  // The signed input is the encoded header, the dot and the encoded claims as received (a.b of
  // a.b.c); re-encoding the parsed JSON could give other bytes.
  if (!key->Verify(token.substr(0, dot2), *signature)) {
    return Error::New("token signature is invalid: verification error");
  }
  return out;
}

Result<boost::json::object> ParseJWT(std::string_view token, const KeyLookup& lookup,
                                     const ClaimRules& rules) {
  NERRA_ASSIGN_OR_RETURN(DecodedJWT jwt, VerifyJWS(token, lookup));
  const boost::json::object& claims = jwt.claims;
  ClaimFailures f;
  std::vector<std::string> problems;
  auto fail = [&problems](bool& flag, std::string text) {
    flag = true;
    problems.push_back(std::move(text));
  };
  const int64_t now = rules.now_unix_nanos;

  // With exp 1000 and a 60 s leeway the token is refused from second 1060 on; the boundary itself
  // counts as expired.
  if (Result<std::optional<double>> exp = NumericClaim(claims, "exp"); !exp.ok()) {
    fail(f.other, exp.error().message());
  } else if (!exp->has_value()) {
    fail(f.other, "token is missing required claim: exp claim is required");
  } else if (now >= SaturatingAdd(SecondsToNanos(**exp), rules.leeway_ns)) {
    fail(f.expired, "token is expired");
  }
  // nbf is optional; with nbf 1000 and a 60 s leeway the token is accepted from second 940 on.
  if (Result<std::optional<double>> nbf = NumericClaim(claims, "nbf"); !nbf.ok()) {
    fail(f.other, nbf.error().message());
  } else if (nbf->has_value() && now < SaturatingAdd(SecondsToNanos(**nbf), -rules.leeway_ns)) {
    fail(f.not_yet_valid, "token is not valid yet");
  }
  if (Result<std::vector<std::string>> aud = AudienceClaim(claims); !aud.ok()) {
    fail(f.other, aud.error().message());
  } else {
    // The loop has no early exit on a match. `any` tells an empty list, or one of only empty
    // strings, from a wrong audience: it is reported as a missing claim.
    bool found = false, any = false;
    for (const std::string& a : *aud) {
      if (ConstantTimeEqual(a, rules.audience)) found = true;
      if (!a.empty()) any = true;
    }
    if (!any) {
      fail(f.other, "token is missing required claim: aud claim is required");
    } else if (!found) {
      fail(f.audience, "token has invalid audience");
    }
  }
  if (Result<std::optional<std::string>> iss = StringClaim(claims, "iss"); !iss.ok()) {
    fail(f.other, iss.error().message());
  } else if (!iss->has_value() || (*iss)->empty()) {
    fail(f.other, "token is missing required claim: iss claim is required");
  } else if (**iss != rules.issuer) {
    fail(f.issuer, "token has invalid issuer");
  }
  if (problems.empty()) return std::move(jwt.claims);
  std::string message = "token has invalid claims: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) message += ", ";
    message += problems[i];
  }
  return Error::WithPayload(f, std::move(message));
}

}  // namespace nerra::tokenauth
