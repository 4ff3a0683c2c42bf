/*
 * Turns a JWK set into OpenSSL public keys and checks signatures with them. ParseJWKS has
 * ReadDocument copy the members of each key as text, skips the keys that are not for signatures or
 * not of a supported kind, and builds the others through RSAKey or ECKey, which decode the
 * base64url numbers for the PublicKey factories. Both factories import their numbers through
 * FromParams. Failed OpenSSL steps clear the thread's error queue, so that no stale entry is left
 * for later OpenSSL code on that thread.
 */
#include "tokenauth/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "json/json.h"

namespace nerra::tokenauth {
namespace {

// Stateless deleters for the smart pointers, so that the OpenSSL objects are released on the early
// error returns as well.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Builds a public key of `type` ("RSA", "EC") from parameters; nullptr on failure.
std::shared_ptr<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(raw, PkeyFree());
}

std::string_view StripLeadingZeros(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  return s;
}

// SHA-256, fetched once.
const EVP_MD* Sha256() {
  // Initialized once, even with concurrent first calls, and kept for the life of the process; a
  // fetch per signature would repeat the provider lookup.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Appends the DER INTEGER of an unsigned big-endian number of at most 32 bytes.
void AppendDERInteger(std::string_view be, unsigned char* out, size_t* len) {
  be = StripLeadingZeros(be);
  // DER integers are signed, so a first byte of 0x80 or more needs a zero before it to stay
  // positive: 00 80 is stripped to 80 and written as 02 02 00 80. Zero itself is written as 02 01
  // 00. A one-byte length is enough, as n is at most 33.
  const bool pad = !be.empty() && (static_cast<unsigned char>(be.front()) & 0x80) != 0;
  const size_t n = be.empty() ? 1 : be.size() + (pad ? 1 : 0);
  out[(*len)++] = 0x02;
  out[(*len)++] = static_cast<unsigned char>(n);
  if (be.empty()) {
    out[(*len)++] = 0;
    return;
  }
  if (pad) out[(*len)++] = 0;
  for (char c : be) out[(*len)++] = static_cast<unsigned char>(c);
}

// One key object of the document, its string members as read.
struct RawKey {
  std::string kty, use, kid, n, e, crv, x, y;
};

Result<std::vector<RawKey>> ReadDocument(std::string_view document) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value doc, json::Parse(document));
  std::vector<RawKey> out;
  // A null document gives an empty list, not an error here; ParseJWKS then fails because it has no
  // usable key.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error::New("document: want object");
  NERRA_ASSIGN_OR_RETURN(const boost::json::array* keys, json::GetArray(doc.get_object(), "keys"));
  if (keys == nullptr) return out;
  out.reserve(keys->size());
  for (const boost::json::value& k : *keys) {
    RawKey raw;
    // A null entry is kept as an empty RawKey, whose empty kty makes ParseJWKS skip it, whereas
    // another non-object fails the document.
    if (k.is_null()) {
      out.push_back(std::move(raw));
      continue;
    }
    if (!k.is_object()) return Error::New("keys: want array of objects");
    const boost::json::object& o = k.get_object();
    for (auto [key, field] : {std::pair{"kty", &raw.kty},
                              {"use", &raw.use},
                              {"kid", &raw.kid},
                              {"n", &raw.n},
                              {"e", &raw.e},
                              {"crv", &raw.crv},
                              {"x", &raw.x},
                              {"y", &raw.y}}) {
      // This runs before the keys are filtered, so a member that GetString refuses fails the whole
      // document even in a key that would have been skipped.
      NERRA_ASSIGN_OR_RETURN(std::optional<std::string> v, json::GetString(o, key));
      if (v) *field = std::move(*v);
    }
    out.push_back(std::move(raw));
  }
  return out;
}

Result<PublicKey> RSAKey(const RawKey& k) {
  Result<std::string> n = Base64RawURLDecode(k.n);
  if (!n.ok()) return Wrap(std::move(n).error(), "bad n");
  Result<std::string> e = Base64RawURLDecode(k.e);
  if (!e.ok()) return Wrap(std::move(e).error(), "bad e");
  return PublicKey::RSA(*n, *e);
}

Result<PublicKey> ECKey(const RawKey& k) {
  Result<std::string> x = Base64RawURLDecode(k.x);
  if (!x.ok()) return Wrap(std::move(x).error(), "bad x");
  Result<std::string> y = Base64RawURLDecode(k.y);
  if (!y.ok()) return Wrap(std::move(y).error(), "bad y");
  return PublicKey::P256(*x, *y);
}

}  // namespace

Result<PublicKey> PublicKey::RSA(std::string_view modulus, std::string_view exponent) {
  if (modulus.empty() || exponent.empty()) return Error::New("empty modulus or exponent");
  uint64_t e = 0;
  // Reads the big-endian bytes into one integer: 01 00 01 gives 65537.
  for (char c : exponent.substr(exponent.size() > 8 ? exponent.size() - 8 : 0)) {
    e = e << 8 | static_cast<unsigned char>(c);
  }
  if (e < 3) return Errorf("rsa exponent {} is below 3", e);
  std::unique_ptr<BIGNUM, BnFree> n(
      BN_bin2bn(Bytes(modulus), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> ebn(BN_new());
  if (n == nullptr || ebn == nullptr || BN_set_word(ebn.get(), e) != 1) {
    ERR_clear_error();
    return Error::New("rsa key: out of memory");
  }
  // BN_num_bits counts from the highest set bit, so leading zero bytes in the modulus do not help
  // it reach the minimum.
  if (const int bits = BN_num_bits(n.get()); bits < kMinRSABits) {
    return Errorf("rsa modulus of {} bits is below the {}-bit minimum", bits, kMinRSABits);
  }
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs inside
  // FromParams, so n and ebn must live past that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, ebn.get()) != 1) {
    ERR_clear_error();
    return Error::New("rsa key: out of memory");
  }
  std::shared_ptr<EVP_PKEY> key = FromParams("RSA", bld.get());
  if (key == nullptr) return Error::New("rsa key: unusable modulus or exponent");
  return PublicKey(Kind::kRSA, std::move(key));
}

Result<PublicKey> PublicKey::P256(std::string_view x, std::string_view y) {
  x = StripLeadingZeros(x);
  y = StripLeadingZeros(y);
  if (x.size() > 32 || y.size() > 32) return Error::New("point not on P-256");
  // An uncompressed point is 0x04, then X and Y as 32 bytes each. Shorter coordinates are
  // right-aligned over the zeroed buffer: a 31-byte x starts at point + 2 and leaves point[1]
  // zero.
  unsigned char point[65] = {0x04};
  std::copy(x.begin(), x.end(), point + 1 + 32 - x.size());
  std::copy(y.begin(), y.end(), point + 33 + 32 - y.size());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) !=
          1) {
    ERR_clear_error();
    return Error::New("ec key: out of memory");
  }
  std::shared_ptr<EVP_PKEY> key = FromParams("EC", bld.get());
  if (key == nullptr) return Error::New("point not on P-256");
  // The import decodes the point; the public check also refuses the point at infinity and any
  // point off the curve, whatever the provider did.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (check == nullptr || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Error::New("point not on P-256");
  }
  return PublicKey(Kind::kP256, std::move(key));
}

bool PublicKey::Verify(std::string_view signing_input, std::string_view signature) const {
  // Room for the largest ES256 signature: two integers of 2 + 33 bytes make 70, and the sequence
  // header adds 2.
  unsigned char der[72];
  const unsigned char* sig = Bytes(signature);
  size_t sig_len = signature.size();
  if (kind_ == Kind::kP256) {
    // A JWS carries an ES256 signature as r and s, 32 bytes each, while OpenSSL expects a DER
    // sequence of two integers, so it is rewritten here. The length check keeps both halves within
    // what AppendDERInteger accepts. An RSA signature is passed on as it is.
    if (signature.size() != 64) return false;
    size_t body = 0;
    unsigned char ints[70];
    AppendDERInteger(signature.substr(0, 32), ints, &body);
    AppendDERInteger(signature.substr(32), ints, &body);
    der[0] = 0x30;
    der[1] = static_cast<unsigned char>(body);
    std::copy(ints, ints + body, der + 2);
    sig = der;
    sig_len = body + 2;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx != nullptr &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, Sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig, sig_len, Bytes(signing_input), signing_input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

Result<KeyMap> ParseJWKS(std::string_view document) {
  Result<std::vector<RawKey>> raw = ReadDocument(document);
  if (!raw.ok()) return Wrap(std::move(raw).error(), "jwks: not valid JSON");
  KeyMap keys;
  for (const RawKey& k : *raw) {
    if (!k.use.empty() && k.use != "sig") continue;
    // This first value is never reported: each branch below assigns a real result or continues.
    Result<PublicKey> key = Error::New("");
    if (k.kty == "EC") {
      if (k.crv != "P-256") continue;
      key = ECKey(k);
    } else if (k.kty == "RSA") {
      key = RSAKey(k);
    } else {
      continue;
    }
    // A signature key of a supported kind that cannot be built fails the whole set, while
    // unsupported kinds and curves are merely skipped.
    if (!key.ok()) return Wrapf(std::move(key).error(), "jwks: key {}", Quote(k.kid));
    // Of two keys with the same kid the later one wins; a key without a kid is stored under the
    // empty string.
    keys.insert_or_assign(k.kid, std::move(*key));
  }
  if (keys.empty()) {
    return Error::New("jwks: document contains no usable RS256/ES256 signature keys");
  }
  return keys;
}

}  // namespace nerra::tokenauth
