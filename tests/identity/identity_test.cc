#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::identity {
namespace {

namespace fs = std::filesystem;

using test::ReadFileText;
using test::WriteFileText;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// PEM text of a freshly made key of another type, in PKCS#8, optionally encrypted.
std::string OtherKeyPEM(const char* type, bool encrypted = false) {
  EVP_PKEY* k = nullptr;
  if (std::string(type) == "rsa") {
    k = EVP_RSA_gen(1024);
  } else if (std::string(type) == "ec") {
    k = EVP_EC_gen("P-256");
  } else {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  BIO* b = BIO_new(BIO_s_mem());
  if (encrypted) {
    PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), const_cast<char*>("pw"), 2, nullptr,
                                  nullptr);
  } else {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

// A self-signed P-256 certificate (DER) and its key (PEM), as an operator might supply.
std::pair<std::string, std::string> ECDSACert() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("op"), 2, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string cert(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long len = BIO_get_mem_data(b, &p);
  std::string key(p, static_cast<size_t>(len));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(k);
  return {cert, key};
}

std::string DERToPEM(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string out(d, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  return out;
}

class IdentityTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"nerra-identity"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(IdentityTest, MintsOnceThenLoadsTheSameKey) {
  fs::path key = dir_ / "a" / "b" / "node.key";
  auto first = LoadOrGenerate(key.string());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->minted);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0700u);
  std::string pem = ReadFileText(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(pem, first->identity.PrivateKeyPEM());

  std::string hex = first->identity.PublicHex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->identity.Priv().size(), 64u);

  // The file is standard PKCS#8: another reader finds the same public key in it.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  ASSERT_NE(k, nullptr);
  unsigned char pub[32];
  size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pub), len), first->identity.PublicKey());
  EVP_PKEY_free(k);
  BIO_free(b);

  auto second = LoadOrGenerate(key.string());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->minted);
  EXPECT_EQ(second->identity.PublicHex(), hex);
  EXPECT_EQ(ReadFileText(key), pem);

  // Generate never writes over an existing file.
  EXPECT_FALSE(Generate(key.string()).ok());
  EXPECT_EQ(ReadFileText(key), pem);
}

TEST_F(IdentityTest, UnusableKeyFileStopsAndIsLeftUntouched) {
  const std::string prefix_tail =
      " exists but is unusable (refusing to mint over it — that would change this node's "
      "identity): ";
  struct Case {
    const char* name;
    std::string content;
    std::string want_cause;  // "" when only the prefix is checked
  } cases[] = {
      {"empty", "", "no PEM block in "},
      {"plain text", "not a key at all\n", "no PEM block in "},
      {"RSA in PKCS#8", OtherKeyPEM("rsa"), "key in "},
      {"ECDSA in PKCS#8", OtherKeyPEM("ec"), "key in "},
      {"encrypted PKCS#8", OtherKeyPEM("ed25519", true), ""},
      {"PEM with garbage content", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       ""},
      {"truncated key", OtherKeyPEM("ed25519").substr(0, 60), "no PEM block in "},
  };
  for (const Case& c : cases) {
    fs::path key = dir_ / (std::string("k-") + std::to_string(&c - cases));
    WriteFileText(key, c.content);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    auto before = fs::last_write_time(key);
    auto r = LoadOrGenerate(key.string());
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string& msg = r.error().message();
    std::string prefix = "identity " + key.string() + prefix_tail;
    EXPECT_TRUE(msg.starts_with(prefix + c.want_cause)) << c.name << ": " << msg;
    EXPECT_EQ(ReadFileText(key), c.content) << c.name;
    EXPECT_EQ(fs::last_write_time(key), before) << c.name;
  }
  for (const char* t : {"rsa", "ec"}) {
    fs::path key = dir_ / (std::string("kind-") + t);
    WriteFileText(key, OtherKeyPEM(t));
    auto r = Load(key.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "key in " + key.string() + " is not ed25519");
  }

  // A directory where the file should be.
  fs::path as_dir = dir_ / "is-a-dir";
  fs::create_directories(as_dir);
  auto r = LoadOrGenerate(as_dir.string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("identity " + as_dir.string() + prefix_tail))
      << r.error().message();
  EXPECT_TRUE(fs::is_directory(as_dir));
  EXPECT_TRUE(fs::is_empty(as_dir));

  // A file that cannot be read is unusable, not missing (root reads everything: skip then).
  if (geteuid() != 0) {
    fs::path locked = dir_ / "locked.key";
    auto good = LoadOrGenerate((dir_ / "good.key").string());
    ASSERT_TRUE(good.ok());
    fs::copy_file(dir_ / "good.key", locked);
    fs::permissions(locked, fs::perms::none);
    auto lr = LoadOrGenerate(locked.string());
    ASSERT_FALSE(lr.ok());
    EXPECT_TRUE(lr.error().message().starts_with("identity " + locked.string() + prefix_tail));
  }
}

TEST_F(IdentityTest, AcceptsAnyLabelAndSkipsLeadingText) {
  std::string pem = OtherKeyPEM("ed25519");
  std::string relabelled = pem;
  for (const char* from : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"}) {
    auto pos = relabelled.find(from);
    ASSERT_NE(pos, std::string::npos);
    std::string to =
        std::string(from).starts_with("BEGIN") ? "BEGIN ED25519 KEY" : "END ED25519 KEY";
    relabelled.replace(pos, std::strlen(from), to);
  }
  fs::path key = dir_ / "node.key";
  WriteFileText(key, "operator notes\n" + relabelled + "trailing junk\n");
  auto r = LoadOrGenerate(key.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->minted);
  EXPECT_EQ(r->identity.PrivateKeyPEM(), pem);
}

// A process killed at any moment while minting leaves no key file or a whole one, never a part,
// and the next start still mints or loads.
TEST_F(IdentityTest, MintSurvivesACrashAtAnyMoment) {
  auto mint_in_child = [](const fs::path& key) {
    pid_t pid = fork();
    if (pid == 0) _exit(LoadOrGenerate(key.string()).ok() ? 0 : 1);
    return pid;
  };
  // How long a whole mint takes in a child, so that the kills below land all over it.
  auto t0 = std::chrono::steady_clock::now();
  fs::path complete = dir_ / "complete" / "node.key";
  pid_t pid = mint_in_child(complete);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Load(complete.string()).ok());
  auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> delay(0, span + span / 4);
  for (int i = 0; i < 40; ++i) {
    fs::path key = dir_ / ("run" + std::to_string(i)) / "node.key";
    pid = mint_in_child(key);
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delay(rng)));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    bool existed = fs::exists(key);
    if (existed) {
      auto loaded = Load(key.string());
      ASSERT_TRUE(loaded.ok()) << "partial key file after a crash: " << loaded.error().message();
    }
    auto again = LoadOrGenerate(key.string());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->minted, !existed);
    EXPECT_EQ(ModeOf(key), 0600u);
  }
}

TEST_F(IdentityTest, SelfSignedCertificateFields) {
  auto id = LoadOrGenerate((dir_ / "node.key").string());
  ASSERT_TRUE(id.ok());
  int64_t before = NowUnixNanos();
  auto pair = id->identity.SelfSignedCert("01JABCDEFGHJKMNPQRSTVWXYZ0");
  int64_t after = NowUnixNanos();
  ASSERT_TRUE(pair.ok()) << pair.error().message();

  const auto* p = reinterpret_cast<const unsigned char*>(pair->cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(pair->cert_der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), 2);  // v3

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* dec = BN_bn2dec(serial);
  int64_t t = std::stoll(dec);
  OPENSSL_free(dec);
  BN_free(serial);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  char cn[128];
  ASSERT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn), 0);
  EXPECT_STREQ(cn, "01JABCDEFGHJKMNPQRSTVWXYZ0");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  int64_t t_s = t / 1'000'000'000;
  ASN1_TIME* want_nb = ASN1_TIME_set(nullptr, t_s - 3600);
  ASN1_TIME* want_na = ASN1_TIME_set(nullptr, t_s + 87600LL * 3600);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), want_nb), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), want_na), 0);
  ASN1_TIME_free(want_nb);
  ASN1_TIME_free(want_na);

  // Key usage: digital signature only, critical; extended: server then client authentication.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  int ku = X509_get_ext_by_NID(x, NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, ku)), 1);
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(X509_get_ext_count(x), 2);  // no alternative names, constraints or key identifiers

  // Signed by the node's own key.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  auto hex = PeerPubHex(x);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, id->identity.PublicHex());
  X509_free(x);

  EXPECT_EQ(pair->key_pem, id->identity.PrivateKeyPEM());
  auto from_pem = PeerPubHexFromPEM(pair->cert_pem);
  ASSERT_TRUE(from_pem.ok());
  EXPECT_EQ(*from_pem, id->identity.PublicHex());

  // Each certificate is made afresh.
  auto other = id->identity.SelfSignedCert("nerra-child");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->cert_der, pair->cert_der);
}

TEST_F(IdentityTest, PeerPubHexRefusesOtherKeysAndGarbage) {
  auto [ec_der, ec_key] = ECDSACert();
  auto ec = PeerPubHex(std::string_view(ec_der));
  ASSERT_FALSE(ec.ok());
  EXPECT_EQ(ec.error().message(), "peer key is not ed25519");

  for (std::string garbage :
       {std::string(), std::string("\x30\x03\x02\x01\x01", 5), std::string(300, '\xff'),
        ec_der.substr(0, ec_der.size() / 2), ec_der + "x"}) {
    auto r = PeerPubHex(std::string_view(garbage));
    EXPECT_FALSE(r.ok());
  }
  EXPECT_FALSE(PeerPubHex(static_cast<const x509_st*>(nullptr)).ok());
}

TEST_F(IdentityTest, ServerCertChoosesSelfSignedOrOperatorPair) {
  auto id = LoadOrGenerate((dir_ / "node.key").string());
  ASSERT_TRUE(id.ok());

  auto self = ServerCert(id->identity, "node-x", "", "");
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(*PeerPubHex(std::string_view(self->cert_der)), id->identity.PublicHex());

  auto only_cert = ServerCert(id->identity, "node-x", "/etc/c.pem", "");
  ASSERT_FALSE(only_cert.ok());
  EXPECT_EQ(only_cert.error().message(),
            "tls: cert_file and key_file must be set together (got cert_file=\"/etc/c.pem\" "
            "key_file=\"\")");

  auto [der, key] = ECDSACert();
  auto [der2, key2] = ECDSACert();
  fs::path cert_file = dir_ / "op.pem", key_file = dir_ / "op.key", other_key = dir_ / "other.key";
  WriteFileText(cert_file, DERToPEM(der));
  WriteFileText(key_file, key);
  WriteFileText(other_key, key2);

  auto op = ServerCert(id->identity, "node-x", cert_file.string(), key_file.string());
  ASSERT_TRUE(op.ok()) << op.error().message();
  EXPECT_EQ(op->cert_der, der);
  EXPECT_TRUE(op->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  auto mismatch = ServerCert(id->identity, "node-x", cert_file.string(), other_key.string());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "tls: loading " + cert_file.string() + " / " +
                                            other_key.string() +
                                            ": tls: private key does not match public key");

  auto missing =
      ServerCert(id->identity, "node-x", (dir_ / "nope.pem").string(), key_file.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("tls: loading " + (dir_ / "nope.pem").string()))
      << missing.error().message();
}

}  // namespace
}  // namespace nerra::identity
