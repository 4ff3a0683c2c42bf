/*
 * Converts between raw 32-byte seeds, OpenSSL keys, PEM files and X.509 certificates. Generate and
 * Load both end in FromKey, which reads the seed and the public key out of one OpenSSL key, so the
 * two halves of the resulting Identity match. LoadOrGenerate tries Load first and turns to
 * Generate only when the file is missing. ServerCert chooses between a newly built self-signed
 * certificate and a pair read from disk, while the PeerPubHex functions go from a certificate to
 * the hex key. SSLError turns an OpenSSL failure into an Error and empties the calling thread's
 * error queue.
 */
#include "identity/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace nerra::identity {
namespace {

// Key files and certificate files are small; anything bigger is not one.
constexpr uint64_t kMaxPEMFileBytes = 1 << 20;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 87600 hours are 315,360,000 seconds, or 3650 days of 24 hours. It is counted from now, not from
// the earlier start of validity.
constexpr int64_t kValidity = 87600LL * 3600;  // seconds

// Deleters for the OpenSSL types, so that an early return through an error macro frees what was
// made so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The reason of the last OpenSSL failure, and an empty error queue afterwards.
Error SSLError(std::string_view what) {
  // ERR_get_error takes the oldest entry of the thread's queue; a code of 0 means the queue was
  // empty and leaves the message as `what` alone.
  unsigned long code = ERR_get_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    msg += ": ";
    msg += reason != nullptr ? reason : buf;
  }
  // Entries left behind would be taken for the cause of a later, unrelated failure on this thread.
  ERR_clear_error();
  return Error::New(std::move(msg));
}

// The BIO reads the caller's bytes in place and copies nothing, so `data` must outlive it.
Bio MemBio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer leads into the BIO's own buffer, which goes away with the BIO, so the text is copied
// out.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// OpenSSL derives the public key from the seed and refuses a length other than 32 bytes.
Result<PKey> KeyFromSeed(std::string_view seed) {
  PKey k(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!k) return SSLError("ed25519 key");
  return k;
}

// Works on a key without its private half, which is how the key of a peer certificate arrives.
// `len` goes in as the buffer size and comes back as the bytes written.
Result<std::string> RawPublic(const EVP_PKEY* k) {
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k, pub, &len) != 1 || len != 32) {
    return SSLError("ed25519 public key");
  }
  return std::string(reinterpret_cast<char*>(pub), len);
}

// Builds the 64-byte form that Identity expects. For Ed25519 the raw private key is the seed
// itself; the public half comes from the same key object.
Result<Identity> FromKey(const EVP_PKEY* k) {
  unsigned char seed[32];
  size_t len = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(k, seed, &len) != 1 || len != 32) {
    return SSLError("ed25519 private key");
  }
  NERRA_ASSIGN_OR_RETURN(std::string pub, RawPublic(k));
  std::string priv(reinterpret_cast<char*>(seed), len);
  OPENSSL_cleanse(seed, sizeof seed);
  return Identity(priv + pub);
}

// The null cipher and pass phrase make this an unencrypted PKCS#8 block, the form that Load
// parses.
Result<std::string> KeyPEM(EVP_PKEY* k) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SSLError("encode private key");
  }
  return BioText(out.get());
}

Result<std::string> CertPEM(X509* x) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), x) != 1) return SSLError("encode certificate");
  return BioText(out.get());
}

Result<std::string> CertDER(X509* x) {
  // The first call only measures. The second writes and moves its pointer past the end, so it gets
  // a separate `p`.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return SSLError("encode certificate");
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

Result<Cert> ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return SSLError("x509: malformed certificate");
  // d2i_X509 leaves `p` behind the last byte it read. A 500-byte certificate in a 501-byte input
  // stops one byte short of the end and is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("x509: trailing data after the certificate");
  }
  return x;
}

// "/etc/n/id.pem" gives "/etc/n", "id.pem" gives "." and "/id.pem" gives "/", so MakeDirs gets a
// usable path in each case.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate is its own issuer, so `x` fills both roles in the context. X509_add_ext
// stores a copy, and `ext` is still freed here.
Status AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return SSLError("certificate extension");
  return OkStatus();
}

Result<CertPair> BuildSelfSigned(const Identity& id, std::string_view cn) {
  NERRA_ASSIGN_OR_RETURN(PKey key, KeyFromSeed(id.Seed()));
  Cert x(X509_new());
  if (!x) return SSLError("x509: create certificate");
  // The field counts from zero, so 2 means version 3, which extensions require.
  if (X509_set_version(x.get(), 2) != 1) return SSLError("x509: version");

  int64_t now_ns = NowUnixNanos();
  int64_t now_s = now_ns / kNanosPerSecond;
  // The clock in nanoseconds gives certificates made at different moments different serials, with
  // no counter to store.
  std::unique_ptr<BIGNUM, BNFree> serial(BN_new());
  if (!serial || BN_set_word(serial.get(), static_cast<BN_ULONG>(now_ns)) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return SSLError("x509: serial number");
  }

  // Subject and issuer are the same name because the certificate signs itself. Both setters copy
  // it, so `name` keeps its ownership. OpenSSL limits a common name to 64 characters, and a longer
  // one fails here.
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_subject_name(x.get(), name.get()) != 1 ||
      X509_set_issuer_name(x.get(), name.get()) != 1) {
    return SSLError("x509: subject");
  }
  // Starting an hour back lets a peer whose clock is up to an hour slow accept a new certificate.
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(now_s - 3600)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(now_s + kValidity)) ==
          nullptr) {
    return SSLError("x509: validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return SSLError("x509: public key");
  NERRA_RETURN_IF_ERROR(AddExt(x.get(), NID_key_usage, "critical,digitalSignature"));
  NERRA_RETURN_IF_ERROR(AddExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  // Signing comes last because the signature covers every field set above. The digest is null
  // since Ed25519 does its own hashing, and success is a positive signature length.
  if (X509_sign(x.get(), key.get(), nullptr) <= 0) return SSLError("x509: sign");

  CertPair pair;
  NERRA_ASSIGN_OR_RETURN(pair.cert_der, CertDER(x.get()));
  NERRA_ASSIGN_OR_RETURN(pair.cert_pem, CertPEM(x.get()));
  NERRA_ASSIGN_OR_RETURN(pair.key_pem, KeyPEM(key.get()));
  return pair;
}

// Reads an operator's pair and writes it out again through CertPEM and KeyPEM, so text between the
// PEM blocks is dropped and the key comes out unencrypted.
Result<CertPair> LoadPair(const std::string& cert_file, const std::string& key_file) {
  NERRA_ASSIGN_OR_RETURN(std::string cert_text, ReadFile(cert_file, kMaxPEMFileBytes));
  NERRA_ASSIGN_OR_RETURN(std::string key_text, ReadFile(key_file, kMaxPEMFileBytes));

  std::vector<Cert> chain;
  Bio in = MemBio(cert_text);
  for (;;) {
    Cert x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    chain.push_back(std::move(x));
  }
  // The read at the end of the input fails by design and queues an error, which must not show up
  // in a later SSLError.
  ERR_clear_error();
  if (chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");

  Bio kin = MemBio(key_text);
  // An empty pass phrase: an encrypted key fails instead of prompting on the terminal.
  PKey key(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return SSLError("tls: failed to parse private key");
  // The leaf has to be the first certificate of the file, since that is the one compared with the
  // key. EVP_PKEY_eq is negative for keys of different types, so anything but 1 counts as a
  // mismatch.
  if (EVP_PKEY_eq(X509_get0_pubkey(chain[0].get()), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }

  CertPair pair;
  NERRA_ASSIGN_OR_RETURN(pair.cert_der, CertDER(chain[0].get()));
  for (const Cert& x : chain) {
    NERRA_ASSIGN_OR_RETURN(std::string pem, CertPEM(x.get()));
    pair.cert_pem += pem;
  }
  NERRA_ASSIGN_OR_RETURN(pair.key_pem, KeyPEM(key.get()));
  return pair;
}

}  // namespace

std::string Identity::PublicHex() const { return HexEncode(PublicKey()); }

// Failure is reported as an empty string, which a caller has to test for; a seed of the wrong
// length is one cause.
std::string Identity::PrivateKeyPEM() const {
  auto key = KeyFromSeed(Seed());
  if (!key.ok()) return "";
  auto pem = KeyPEM(key->get());
  return pem.ok() ? *pem : "";
}

// Each call builds a new certificate with its own serial and dates, but the key, and so the
// PublicHex a peer sees, stays the same.
Result<CertPair> Identity::SelfSignedCert(std::string_view common_name) const {
  return BuildSelfSigned(*this, common_name);
}

Result<Identity> Generate(const std::string& path) {
  std::string seed = RandomBytes(32);
  NERRA_ASSIGN_OR_RETURN(PKey key, KeyFromSeed(seed));
  // The OpenSSL key holds its own copy by now, so the seed buffer can be wiped.
  OPENSSL_cleanse(seed.data(), seed.size());
  NERRA_ASSIGN_OR_RETURN(std::string pem, KeyPEM(key.get()));
  NERRA_ASSIGN_OR_RETURN(Identity id, FromKey(key.get()));
  // The write comes after everything else that can fail, so an encoding error leaves no file. Its
  // status is kept until the PEM text has been wiped, and is returned after that.
  Status written = WriteFileExclusive(path, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  NERRA_RETURN_IF_ERROR(written);
  return id;
}

Result<Identity> Load(const std::string& path) {
  NERRA_ASSIGN_OR_RETURN(std::string text, ReadFile(path, kMaxPEMFileBytes));
  Bio in = MemBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success the three outputs are buffers allocated by OpenSSL and owned by this function;
  // `data` holds the decoded bytes, so `text` can be wiped at once.
  int found = PEM_read_bio(in.get(), &name, &header, &data, &len);
  OPENSSL_cleanse(text.data(), text.size());
  ERR_clear_error();
  if (found != 1) return Errorf("no PEM block in {}", path);
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(
      data, [](unsigned char* p) { OPENSSL_free(p); });

  const unsigned char* p = der.get();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  if (!p8) return SSLError("x509: failed to parse PKCS#8 private key");
  if (p != der.get() + len) return Error::New("x509: trailing data after the PKCS#8 private key");
  // `p8` has its own copy of the key bytes, so the decoded buffer is no longer needed.
  OPENSSL_cleanse(der.get(), static_cast<size_t>(len));
  PKey key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return SSLError("x509: failed to parse PKCS#8 private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Errorf("key in {} is not ed25519", path);
  }
  return FromKey(key.get());
}

Result<Loaded> LoadOrGenerate(const std::string& path) {
  auto loaded = Load(path);
  if (loaded.ok()) return Loaded{std::move(loaded).value(), false};
  const Error& err = loaded.error();
  // Only a missing file leads to minting. A permission error or a damaged file ends here, since a
  // new key would make the node a stranger to its peers.
  if (!Is(err, ErrNotExist)) {
    return Error::Wrapping(
        fmt::format("identity {} exists but is unusable (refusing to mint over it — that would "
                    "change this node's identity): {}",
                    path, err.message()),
        err);
  }
  if (Status s = MakeDirs(DirOf(path), 0700); !s.ok()) {
    return Wrapf(std::move(s).error(), "identity {}", path);
  }
  // If another process creates the file after the Load above, the exclusive write in Generate
  // fails and that file stays as it is.
  auto minted = Generate(path);
  if (!minted.ok()) return Wrapf(std::move(minted).error(), "identity {}", path);
  return Loaded{std::move(minted).value(), true};
}

Result<CertPair> ServerCert(const Identity& id, std::string_view common_name,
                            const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() && key_file.empty()) return id.SelfSignedCert(common_name);
  // One path without the other is an error; falling back to the self-signed pair would hide the
  // mistake in the configuration.
  if (cert_file.empty() || key_file.empty()) {
    return Errorf("tls: cert_file and key_file must be set together (got cert_file={} key_file={})",
                  Quote(cert_file), Quote(key_file));
  }
  auto pair = LoadPair(cert_file, key_file);
  if (!pair.ok())
    return Wrapf(std::move(pair).error(), "tls: loading {} / {}", cert_file, key_file);
  return pair;
}

Result<std::string> PeerPubHex(const x509_st* cert) {
  if (cert == nullptr) return Error::New("no peer certificate");
  // The key is borrowed from `cert` and must not be freed. It is null when OpenSSL cannot decode
  // it, which gives the same answer as a wrong key type.
  const EVP_PKEY* k = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (k == nullptr || EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    return Error::New("peer key is not ed25519");
  }
  NERRA_ASSIGN_OR_RETURN(std::string pub, RawPublic(k));
  return HexEncode(pub);
}

Result<std::string> PeerPubHex(std::string_view cert_der) {
  NERRA_ASSIGN_OR_RETURN(Cert x, ParseDER(cert_der));
  return PeerPubHex(x.get());
}

// Looks at the first certificate of the input and ignores what follows it.
Result<std::string> PeerPubHexFromPEM(std::string_view cert_pem) {
  Bio in = MemBio(cert_pem);
  Cert x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!x) return SSLError("x509: no certificate in PEM input");
  return PeerPubHex(x.get());
}

}  // namespace nerra::identity
