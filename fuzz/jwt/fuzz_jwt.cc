// Fuzzes the token verifier's parsers: key-set documents, compact JWS tokens and the claim
// checks. Two keys (RSA 2048 and P-256) are made when the target starts; their private halves
// sign the tokens of mode 2. The first input byte picks what the rest is:
//   0 jwks   a key-set document. Reading it never crashes and fails only with a "jwks: " error.
//            With this process's own test key appended to its "keys", a document that read
//            still reads, holds every key it held plus the test key, and the test key verifies
//            what it signed; no key read from the document verifies the test key's signature.
//   1 token  a token text, verified against the RFC 7515 example keys. Since the fuzzer holds
//            no private key, a token that verifies carries the signing input of one of the RFC
//            examples. ParseJWT agrees with VerifyJWS and its claim refusals
//            name what failed.
//   2 signed a key choice, up to eight mutations, then a header and claims text (split at the
//            first line feed). The harness signs header and claims with the chosen key: the
//            token verifies exactly when the claims are a JSON object, its accepted claims meet
//            the rules, and the mutated token never verifies unless it carries the same signing
//            input and decodes to the same signature (base64url lets the last character of a
//            segment carry unused bits, as Go's decoder does).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "common/check.h"
#include "json/json.h"
#include "tokenauth/jwt.h"
#include "tokenauth/keys.h"

namespace bj = boost::json;
using nerra::fuzz::Check;
using namespace nerra;
using namespace nerra::tokenauth;

namespace {

// RFC 7515 appendix A.2 (RS256) and A.3 (ES256): public keys and signed examples.
constexpr std::string_view kA2Modulus =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4"
    "d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5re"
    "xMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxX"
    "FvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ";
constexpr std::string_view kA2Exponent = "AQAB";
constexpr std::string_view kA2SigningInput =
    "eyJhbGciOiJSUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
    "fQ";
constexpr std::string_view kA3X = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr std::string_view kA3Y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr std::string_view kA3SigningInput =
    "eyJhbGciOiJFUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
    "fQ";

constexpr std::string_view kTestKid = "fuzz-test";
constexpr std::string_view kIssuer = "https://issuer.test";
constexpr std::string_view kAudience = "nerra";
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kNow = 1'800'000'000 * kSecond;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string Raw(std::string_view b64) { return *Base64RawURLDecode(b64); }

// A big-number parameter of a key as `pad` big-endian bytes (0: as short as it goes).
std::string BNParam(EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "the test key exports its numbers");
  std::string out(pad > 0 ? pad : BN_num_bytes(bn), '\0');
  if (pad > 0) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  BN_free(bn);
  return out;
}

// One private key with its public half as a JWK and as the verifier reads it.
struct TestKey {
  Pkey pkey;
  bool rsa;
  std::string jwk;  // a key-set member, kid "fuzz-test"
  std::optional<PublicKey> pub;

  // A JWS signature over `input`: PKCS#1 v1.5 for RSA, r‖s of 32 bytes each for P-256.
  std::string Sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    Check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) == 1,
          "the test key signs");
    std::string sig(len, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sig.data());
    Check(EVP_DigestSign(ctx.get(), out, &len, data, input.size()) == 1, "the test key signs");
    sig.resize(len);
    if (rsa) return sig;
    const unsigned char* der = out;
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    Check(es != nullptr, "an ECDSA signature decodes");
    std::string rs(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(rs.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
    ECDSA_SIG_free(es);
    return rs;
  }
};

TestKey MakeKey(bool rsa) {
  TestKey k{Pkey(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
            rsa, "", std::nullopt};
  Check(k.pkey != nullptr, "a test key is made");
  if (rsa) {
    const std::string n = BNParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N, 0);
    const std::string e = BNParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E, 0);
    k.jwk = R"({"kty":"RSA","use":"sig","kid":")" + std::string(kTestKid) + R"(","n":")" +
            Base64URLEncode(n) + R"(","e":")" + Base64URLEncode(e) + R"("})";
    auto pub = PublicKey::RSA(n, e);
    Check(pub.ok(), "the RSA test key reads");
    k.pub = *pub;
  } else {
    const std::string x = BNParam(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
    const std::string y = BNParam(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    k.jwk = R"({"kty":"EC","crv":"P-256","kid":")" + std::string(kTestKid) + R"(","x":")" +
            Base64URLEncode(x) + R"(","y":")" + Base64URLEncode(y) + R"("})";
    auto pub = PublicKey::P256(x, y);
    Check(pub.ok(), "the P-256 test key reads");
    k.pub = *pub;
  }
  return k;
}

struct Keys {
  TestKey rsa = MakeKey(true);
  TestKey ec = MakeKey(false);
  PublicKey a2 = *PublicKey::RSA(Raw(kA2Modulus), Raw(kA2Exponent));
  PublicKey a3 = *PublicKey::P256(Raw(kA3X), Raw(kA3Y));
  // What each test key signed once: verifies with its own key only.
  std::string rsa_input = "rsa.test", rsa_sig = rsa.Sign(rsa_input);
  std::string ec_input = "ec.test", ec_sig = ec.Sign(ec_input);
};

const Keys& K() {
  static const Keys* keys = new Keys();
  return *keys;
}

// ---- 0: key-set documents

// `doc` with `jwk` appended to its "keys" (made when absent or null); nullopt when the document
// is not an object or its "keys" is not an array.
std::optional<std::string> WithKey(std::string_view doc, std::string_view jwk) {
  auto v = json::Parse(doc);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  bj::object& o = v->get_object();
  bj::value& keys = o["keys"];
  if (keys.is_null()) keys = bj::array();
  if (!keys.is_array()) return std::nullopt;
  keys.get_array().push_back(*json::Parse(jwk));
  return json::Serialize(*v);
}

void FuzzJWKS(std::string_view doc) {
  const Keys& k = K();
  auto keys = ParseJWKS(doc);
  if (!keys.ok()) {
    Check(keys.error().message().starts_with("jwks: "), "a key-set error names the key set");
  } else {
    Check(!keys->empty(), "a key set that reads holds a key");
    for (const auto& [kid, key] : *keys) {
      Check(key.Algorithm() == (key.kind() == PublicKey::Kind::kRSA ? "RS256" : "ES256"),
            "a key verifies the algorithm of its kind");
      Check(!key.Verify(k.rsa_input, k.rsa_sig) && !key.Verify(k.ec_input, k.ec_sig),
            "a key read from a document does not verify the test keys' signatures");
      Check(!key.Verify("", ""), "an empty signature never verifies");
    }
  }
  for (const TestKey* test : {&k.rsa, &k.ec}) {
    auto doc_with = WithKey(doc, test->jwk);
    if (!doc_with) continue;
    auto with = ParseJWKS(*doc_with);
    if (keys.ok()) {
      Check(with.ok(), "a valid key appended to a key set that read still reads");
      for (const auto& [kid, key] : *keys) {
        Check(with->count(kid) == 1, "a key set keeps its keys when one is appended");
      }
      Check(with->size() == keys->size() + (keys->count(kTestKid) == 0 ? 1 : 0),
            "an appended key adds one key or replaces the one of its kid");
    }
    if (!with.ok()) continue;
    auto it = with->find(kTestKid);
    Check(it != with->end(), "the appended key is held under its kid");
    const bool rsa = it->second.kind() == PublicKey::Kind::kRSA;
    Check(rsa == test->rsa, "the appended key has its own kind");
    Check(it->second.Verify(rsa ? k.rsa_input : k.ec_input, rsa ? k.rsa_sig : k.ec_sig),
          "the appended key verifies what its private half signed");
  }
}

// ---- 1: token texts

std::string_view SigningInput(std::string_view token) {
  const size_t dot = token.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : token.substr(0, dot);
}

// The RFC 7515 example keys (mode 1): "a2", "a3", and the one chosen for a token without kid.
// The test keys are not served here: libFuzzer learns compared bytes, so a token signed in mode
// 2 could turn up as an input of mode 1.
KeyLookup ExampleKeys(bool empty_kid_is_rsa) {
  return [empty_kid_is_rsa](std::string_view kid) -> Result<PublicKey> {
    const Keys& k = K();
    if (kid == "a2" || (kid.empty() && empty_kid_is_rsa)) return k.a2;
    if (kid == "a3" || kid.empty()) return k.a3;
    return Errorf("no key for kid {}", json::Quoted(kid));
  };
}

// The test keys (mode 2): "r" and "e".
KeyLookup TestKeys() {
  return [](std::string_view kid) -> Result<PublicKey> {
    const Keys& k = K();
    if (kid == "r") return *k.rsa.pub;
    if (kid == "e") return *k.ec.pub;
    return Errorf("no key for kid {}", json::Quoted(kid));
  };
}

ClaimRules Rules() {
  return ClaimRules{std::string(kIssuer), std::string(kAudience), 60 * kSecond, kNow};
}

// ParseJWT against VerifyJWS of the same token: claims only when the signature holds, and a
// claim refusal says which checks failed.
void CheckParse(std::string_view token, const KeyLookup& lookup, bool verified) {
  auto claims = ParseJWT(token, lookup, Rules());
  if (!verified) {
    Check(!claims.ok(), "ParseJWT refuses what VerifyJWS refuses");
    return;
  }
  if (!claims.ok()) {
    const ClaimFailures* f = As<ClaimFailures>(claims.error());
    Check(f != nullptr, "a verified token is refused for its claims");
    Check(f->expired || f->not_yet_valid || f->issuer || f->audience || f->other,
          "a claim refusal names a failed check");
    Check(claims.error().message().starts_with("token has invalid claims: "),
          "a claim refusal says so");
    return;
  }
  // The accepted claims meet the rules.
  const bj::value* iss = claims->if_contains("iss");
  Check(iss != nullptr && iss->is_string() && iss->get_string() == kIssuer, "iss is the issuer");
  const bj::value* aud = claims->if_contains("aud");
  bool has_aud = false;
  if (aud != nullptr && aud->is_string()) has_aud = aud->get_string() == kAudience;
  if (aud != nullptr && aud->is_array()) {
    for (const bj::value& a : aud->get_array()) {
      has_aud = has_aud || (a.is_string() && a.get_string() == kAudience);
    }
  }
  Check(has_aud, "aud holds the audience");
  auto exp = NumericClaim(*claims, "exp");
  Check(exp.ok() && exp->has_value(), "exp is a number");
  Check(std::floor(**exp) + 60 > static_cast<double>(kNow / kSecond) - 1, "exp lies ahead");
  auto nbf = NumericClaim(*claims, "nbf");
  Check(nbf.ok(), "nbf is a number when present");
  if (nbf->has_value()) {
    Check(std::floor(**nbf) - 60 <= static_cast<double>(kNow / kSecond) + 1, "nbf lies behind");
  }
}

void FuzzToken(std::string_view token, bool empty_kid_is_rsa) {
  const KeyLookup lookup = ExampleKeys(empty_kid_is_rsa);
  auto jwt = VerifyJWS(token, lookup);
  if (jwt.ok()) {
    const std::string_view input = SigningInput(token);
    Check(input == kA2SigningInput || input == kA3SigningInput,
          "only a token that a held private key signed verifies");
    const bj::value* alg = jwt->header.if_contains("alg");
    Check(alg != nullptr && alg->is_string() &&
              (alg->get_string() == "RS256" || alg->get_string() == "ES256"),
          "a verified token names RS256 or ES256");
  }
  CheckParse(token, lookup, jwt.ok());
}

// ---- 2: tokens signed here, then mutated

// Applies up to eight 3-byte mutations (position high, position low, operation) from `ops`:
// an operation below 0x80 replaces the character at the position, one below 0xC0 inserts its
// low seven bits there, any other erases the character there.
std::string Mutate(std::string token, std::string_view ops) {
  for (size_t i = 0; i + 3 <= ops.size() && !token.empty(); i += 3) {
    const size_t pos =
        (static_cast<uint8_t>(ops[i]) << 8 | static_cast<uint8_t>(ops[i + 1])) % (token.size() + 1);
    const auto op = static_cast<uint8_t>(ops[i + 2]);
    if (op < 0x80 && pos < token.size()) {
      token[pos] = static_cast<char>(op);
    } else if (op < 0xC0) {
      token.insert(pos, 1, static_cast<char>(op & 0x7F));
    } else if (pos < token.size()) {
      token.erase(pos, 1);
    }
  }
  return token;
}

void FuzzSigned(std::string_view input) {
  if (input.size() < 2) return;
  const auto choice = static_cast<uint8_t>(input[0]);
  const size_t n_ops = std::min<size_t>(static_cast<uint8_t>(input[1]) % 9, (input.size() - 2) / 3);
  const std::string_view ops = input.substr(2, 3 * n_ops);
  const std::string_view rest = input.substr(2 + 3 * n_ops);
  const size_t nl = rest.find('\n');
  const std::string_view header_text = rest.substr(0, nl);
  const std::string_view claims = nl == std::string_view::npos ? "" : rest.substr(nl + 1);

  // RSA signing is slow: one input in four.
  const bool rsa = choice % 4 == 0;
  const Keys& k = K();
  const TestKey& key = rsa ? k.rsa : k.ec;
  // The header: the fuzzer's object with alg and kid set, or just those two.
  bj::object header;
  if (auto h = json::Parse(header_text); h.ok() && h->is_object()) header = h->get_object();
  header["alg"] = rsa ? "RS256" : "ES256";
  header["kid"] = rsa ? "r" : "e";
  const std::string signing_input =
      Base64URLEncode(json::Serialize(header)) + "." + Base64URLEncode(claims);
  const std::string sig = key.Sign(signing_input);
  const std::string token = signing_input + "." + Base64URLEncode(sig);

  const KeyLookup lookup = TestKeys();
  auto jwt = VerifyJWS(token, lookup);
  auto parsed = json::Parse(claims);
  Check(jwt.ok() == (parsed.ok() && parsed->is_object()),
        "a signed token verifies exactly when its claims are an object");
  CheckParse(token, lookup, jwt.ok());

  const std::string mutated = Mutate(token, ops);
  if (mutated == token) return;
  auto m = VerifyJWS(mutated, lookup);
  CheckParse(mutated, lookup, m.ok());
  if (!m.ok()) return;
  const std::string_view m_input = SigningInput(mutated);
  Check(m_input == signing_input, "a mutated token verifies only with its signing input intact");
  auto m_sig = Base64RawURLDecode(std::string_view(mutated).substr(m_input.size() + 1));
  Check(m_sig.ok() && *m_sig == sig, "a mutated token verifies only with its signature intact");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)K();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      FuzzJWKS(rest);
      break;
    case 1:
      FuzzToken(rest, data[0] & 0x80);
      break;
    default:
      FuzzSigned(rest);
  }
  ERR_clear_error();
  return 0;
}
