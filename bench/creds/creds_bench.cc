// Credentials on the request path: bearer-token verifications with the keys cached (RS256,
// ES256, personal access tokens), the signature check alone, and the request limiter's Acquire
// under contention.
//
//   build/bench/bench/creds/creds_bench --benchmark_counters_tabular=true
//
// items_per_second of a single-threaded run is verifications per second on one core.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "httplimit/httplimit.h"
#include "log/log.h"
#include "tokenauth/jwt.h"
#include "tokenauth/tokenauth.h"
#include "uns/fakes.h"
#include "uns/groups.h"

namespace {

using namespace nerra;             // NOLINT
using namespace nerra::tokenauth;  // NOLINT

// The signed tokens are dated from this instant (issued 60 s before it, expiring 3600 s after),
// and the fixture's clock stands at it, so they cannot expire however long a run takes.
constexpr int64_t kNow = 1'800'000'000;

// `pad` is a minimum width in bytes: BN_num_bytes leaves out leading zero bytes and BN_bn2binpad
// puts them back. A P-256 coordinate that fits in 31 bytes comes out as 32 with pad 32, while the
// RSA exponent 65537 with pad 0 is the three bytes 01 00 01.
std::string BigEndian(const BIGNUM* bn, int pad = 0) {
  std::string out(std::max(BN_num_bytes(bn), pad), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

std::string Param(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  // With `bn` null, OpenSSL allocates the number and the caller owns it, hence the BN_free once
  // the bytes are copied out.
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out = BigEndian(bn, pad);
  BN_free(bn);
  return out;
}

// Signs `input` with SHA-256: PKCS#1 v1.5 for RSA, ECDSA as raw r‖s for P-256.
std::string Sign(EVP_PKEY* key, std::string_view input, bool ec) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // The call without a buffer only asks for the largest possible signature size. The second call
  // signs and sets `len` to the size used, which for a DER-encoded ECDSA signature can be smaller,
  // so the string is cut to it afterwards.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (!ec) return sig;
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  // ES256 in a JWT takes r and s as 32 bytes each, 64 in all, so short values need the padding.
  // The get0 calls return numbers still owned by `es`, which must be freed only after both are
  // copied.
  std::string raw = BigEndian(ECDSA_SIG_get0_r(es), 32) + BigEndian(ECDSA_SIG_get0_s(es), 32);
  ECDSA_SIG_free(es);
  return raw;
}

// `kid` must name a key in the fixture's key document and `alg` must agree with `ec`, which picks
// the signature form.
std::string Token(EVP_PKEY* key, const char* alg, const char* kid, bool ec) {
  const std::string header =
      std::string(R"({"alg":")") + alg + R"(","typ":"JWT","kid":")" + kid + "\"}";
  const std::string claims =
      R"({"iss":"https://idp.example","aud":"nerra","sub":"alice","preferred_username":)"
      R"("alice@example.com","exp":)" +
      std::to_string(kNow + 3600) + R"(,"iat":)" + std::to_string(kNow - 60) +
      R"(,"nerra_grants":["read:#","write:01HZZZZZZZZZZZZZZZZZZZZZZZ"],"groups":[]})";
  // The signature covers the encoded text, dot included, not the raw JSON.
  const std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  return input + "." + Base64URLEncode(Sign(key, input, ec));
}

// Answers every key read with the one document given at construction, reports no handover, and
// accepts a key write without keeping it.
class NoStore : public RecordStore {
 public:
  explicit NoStore(std::string doc) : doc_(std::move(doc)) {}
  Result<std::optional<std::string>> JWKSGet() const override {
    return std::optional<std::string>(doc_);
  }
  Status JWKSPut(std::string_view) override { return OkStatus(); }
  Result<std::optional<Handover>> StandaloneGet() const override {
    return std::optional<Handover>();
  }

 private:
  std::string doc_;
};

// Construction order matters: the keys come first, since the key document and both signed tokens
// are made from them, then the token records, and last the verifier, which is given the store, the
// metrics and the clock.
struct Fixture {
  Fixture() {
    rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    const std::string doc = R"({"keys":[{"kty":"RSA","kid":"r1","use":"sig","n":")" +
                            Base64URLEncode(Param(rsa, OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" +
                            Base64URLEncode(Param(rsa, OSSL_PKEY_PARAM_RSA_E)) +
                            R"("},{"kty":"EC","crv":"P-256","kid":"e1","x":")" +
                            Base64URLEncode(Param(ec, OSSL_PKEY_PARAM_EC_PUB_X, 32)) +
                            R"(","y":")" +
                            Base64URLEncode(Param(ec, OSSL_PKEY_PARAM_EC_PUB_Y, 32)) + R"("}]})";
    store = std::make_unique<NoStore>(doc);
    rs256 = Token(rsa, "RS256", "r1", false);
    es256 = Token(ec, "ES256", "e1", true);

    // The id in the text, t7, is that of record 7 below, whose stored hash is taken over this
    // whole string. The other 19 records hash texts such as "nr_pat_t0_x".
    pat = "nr_pat_t7_" + HexEncode(RandomBytes(24));
    for (int i = 0; i < 20; ++i) {
      const std::string id = "t" + std::to_string(i);
      const std::string text = i == 7 ? pat : "nr_pat_" + id + "_x";
      entities.Put("nerra/v1/_PersonalAccessToken/01HZZZZZZZZZZZZZZZZZZZZZZZ/" + id,
                   R"({"id":")" + id + R"(","hashed_secret":")" + Sha256Hex(text) +
                       R"(","owner_sub":"bob","owner_email":"bob@example.com",)"
                       R"("scopes":["api","broker-http"],"grants":["read:#"]})");
    }
    Options o;
    // Fetching always fails, so the keys can come only from the store's document and no run waits
    // on a network.
    o.fetch = [](const std::string&) -> Result<std::string> { return Error::New("offline"); };
    o.logger = log::Logger(log::NewDiscardHandler());
    verifier = std::move(*Verifier::New(
        {.issuer = "https://idp.example", .audience = "nerra", .jwks_url = "https://idp/jwks"},
        store.get(), verifier_metrics, time, std::move(o)));
    verifier->SetPersonalAccessTokenIndex(
        std::make_shared<uns::PersonalAccessTokenIndex>(&entities));
    verifier->SetGroupIndex(std::make_shared<uns::GroupIndex>(&entities));
    // Each token must pass once before anything is timed. The measured loops do not look at the
    // result, so a refused token would otherwise be timed as if it were a verification.
    for (auto [token, scope] : {std::pair{rs256, ""}, {es256, ""}, {pat, "api"}}) {
      if (auto r = verifier->VerifyForScope(token, scope); !r.ok()) {
        std::fprintf(stderr, "fixture: %s\n", r.error().message().c_str());
        std::abort();
      }
    }
  }
  EVP_PKEY* rsa;
  EVP_PKEY* ec;
  std::unique_ptr<NoStore> store;
  uns::testing::FakeEntityStore entities;
  const ManualTimeSource time{SystemTime(std::chrono::seconds(kNow))};
  // The verifier's counts, which the benchmark does not read.
  struct : nerra::tokenauth::Metrics {
    void JWKSRefreshFailed() override {}
    void SetJWKSKeys(int64_t) override {}
  } verifier_metrics;
  std::unique_ptr<Verifier> verifier;
  std::string rs256, es256, pat;
};

// Initialisation of a local static is thread-safe: when several benchmark threads arrive first,
// one builds the fixture and the rest wait. It is never deleted, so its keys live until the
// process ends.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// All threads of a run share one verifier, so the runs with 2 and 4 threads also show what sharing
// it costs.
void Verify(benchmark::State& state, const std::string& token, std::string_view scope) {
  Verifier& v = *F().verifier;
  for (auto _ : state) {
    auto r = v.VerifyForScope(token, scope);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyRS256(benchmark::State& state) { Verify(state, F().rs256, "broker-http"); }
BENCHMARK(BM_VerifyRS256)->ThreadRange(1, 4)->UseRealTime();

void BM_VerifyES256(benchmark::State& state) { Verify(state, F().es256, "broker-http"); }
BENCHMARK(BM_VerifyES256)->ThreadRange(1, 4)->UseRealTime();

// 20 token definitions in the (in-memory) namespace, read at every call.
void BM_VerifyPersonalAccessToken(benchmark::State& state) { Verify(state, F().pat, "api"); }
BENCHMARK(BM_VerifyPersonalAccessToken)->ThreadRange(1, 4)->UseRealTime();

// The signature check alone, to tell OpenSSL's share from the parsing around it.
void SignatureOnly(benchmark::State& state, const std::string& token) {
  // The last dot separates the signature; the one before it belongs to the signed input.
  const size_t dot = token.rfind('.');
  const std::string input = token.substr(0, dot);
  const std::string sig = *Base64RawURLDecode(token.substr(dot + 1));
  const std::string kid = token == F().rs256 ? "r1" : "e1";
  // Parsed outside the loop so that only the check is timed. `key` refers into `keys`, which must
  // therefore outlive the loop.
  auto keys = ParseJWKS(**F().store->JWKSGet());
  const PublicKey& key = keys->at(kid);
  for (auto _ : state) benchmark::DoNotOptimize(key.Verify(input, sig));
  state.SetItemsProcessed(state.iterations());
}
void BM_SignatureRS256(benchmark::State& state) { SignatureOnly(state, F().rs256); }
BENCHMARK(BM_SignatureRS256);
void BM_SignatureES256(benchmark::State& state) { SignatureOnly(state, F().es256); }
BENCHMARK(BM_SignatureES256);

// Acquire and release under a class policy, `threads` tasks over 10,000 callers.
void BM_LimiterAcquire(benchmark::State& state) {
  // Static, so that all threads contend for the same limiter.
  static httplimit::Limiter limiter{TimeSource::Real()};
  static const std::vector<std::string> callers = [] {
    std::vector<std::string> c;
    for (int i = 0; i < 10000; ++i)
      c.push_back("203.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return c;
  }();
  // Each thread holds one admission at a time, so even 16 threads stay below both concurrency
  // limits; refusals can come only from the rate and burst.
  const httplimit::Policy policy{.rate_per_second = 1e6,
                                 .burst = 1'000'000,
                                 .per_caller_concurrent = 64,
                                 .global_concurrent = 4096};
  // Threads start at different callers: thread 1 at 7919, thread 2 at 15838 % 10000 = 5838. The
  // step of 13 shares no factor with 10,000, so a thread visits every caller before it repeats
  // one.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  int64_t refused = 0;
  for (auto _ : state) {
    httplimit::Admission a = limiter.Acquire("api", callers[i % callers.size()], policy);
    refused += a.admitted ? 0 : 1;
    i += 13;
  }
  // The library adds this counter up over the threads, so it shows the refusals of the whole run.
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterAcquire)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
