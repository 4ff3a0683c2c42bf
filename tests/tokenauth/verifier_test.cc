/*
 * Tests a token verifier through its public calls: signed OIDC tokens and `nr_pat_` personal
 * access tokens go in, and the resulting identity or refusal reason is checked. The signed tokens
 * are minted once and shared, while each fixture test builds its own verifier on a fake clock,
 * record store, metrics and fetch function. Tests first set what the store holds and the issuer
 * serves, then build the verifier, because construction loads the stored keys. Later changes reach
 * it through a refresh or a token naming an unknown key. Token times are offsets from the fake
 * clock's start, which makes the edges exact to the second.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "tokenauth/testutil.h"
#include "tokenauth/tokenauth.h"
#include "uns/fakes.h"
#include "uns/groups.h"

namespace nerra::tokenauth {
namespace {

using namespace testing;  // NOLINT

constexpr char kIssuer[] = "https://idp.example";
constexpr char kAudience[] = "nerra";
// The node part of the entity paths. The fake entity stores are built with the same value.
constexpr char kNode[] = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

// The claims of a good token, with `changes` merged in (a null member removes the claim).
std::string Claims(std::string_view changes = "{}") {
  // Issued ten seconds before the fake now and valid for an hour after it, so a row that changes
  // one claim fails or passes on that claim alone.
  boost::json::object c{{"iss", kIssuer},
                        {"aud", kAudience},
                        {"sub", "alice"},
                        {"exp", kNow + 3600},
                        {"iat", kNow - 10},
                        {"preferred_username", "alice@example.com"},
                        {"nerra_grants", boost::json::array{"read:#"}}};
  // Kept in a named variable because the loop walks references into it. `changes` must be a valid
  // JSON object, as the parse result is not checked.
  const boost::json::value parsed = *json::Parse(changes);
  for (const auto& [k, v] : parsed.as_object()) {
    // Null is taken as "remove", so a claim whose value really is null cannot be made here.
    if (v.is_null()) {
      c.erase(k);
    } else {
      c[k] = v;
    }
  }
  return boost::json::serialize(c);
}
// Text, ready to be spliced into JSON: At(-30) gives 1799999970.
std::string At(int64_t offset) { return std::to_string(kNow + offset); }

// Pairs a token to mint with the verdict expected for it. The token's name must be unique, because
// minted tokens are looked up by it.
struct Row {
  MintRequest token;
  // "issuer" also stands for a wrong audience, and "expired" also for a token that is not valid
  // yet.
  const char* want;  // the reason code; "" when accepted
};

// The claim table: one token per row, all minted by PyJWT.
const std::vector<Row>& Table() {
  // Built on first use and then kept. The time rows pin a tolerance of under 60 seconds: `exp` 59
  // seconds ago passes and 60 is refused, while `nbf` 59 seconds ahead passes and 61 is refused.
  // Rows with two faults pin the order, time before issuer and audience. A claim that is missing
  // or of the wrong type gives "bad_token", except grants, where values that are not text are
  // skipped.
  static const std::vector<Row> rows = {
      {{"rs_ok", "RS256", "r1", "r1", Claims()}, ""},
      {{"es_ok", "ES256", "e1", "e1", Claims()}, ""},
      {{"exp_30s_ago", "RS256", "r1", "r1", Claims(R"({"exp":)" + At(-30) + "}")}, ""},
      {{"exp_59s_ago", "ES256", "e1", "e1", Claims(R"({"exp":)" + At(-59) + "}")}, ""},
      {{"exp_60s_ago", "RS256", "r1", "r1", Claims(R"({"exp":)" + At(-60) + "}")}, "expired"},
      {{"exp_61s_ago", "RS256", "r1", "r1", Claims(R"({"exp":)" + At(-61) + "}")}, "expired"},
      {{"nbf_59s_ahead", "RS256", "r1", "r1", Claims(R"({"nbf":)" + At(59) + "}")}, ""},
      {{"nbf_61s_ahead", "RS256", "r1", "r1", Claims(R"({"nbf":)" + At(61) + "}")}, "expired"},
      {{"nbf_2m_ahead", "ES256", "e1", "e1", Claims(R"({"nbf":)" + At(120) + "}")}, "expired"},
      {{"wrong_iss", "RS256", "r1", "r1", Claims(R"({"iss":"https://evil.example"})")}, "issuer"},
      {{"wrong_aud", "RS256", "r1", "r1", Claims(R"({"aud":"other"})")}, "issuer"},
      {{"aud_list", "RS256", "r1", "r1", Claims(R"({"aud":["other","nerra"]})")}, ""},
      {{"aud_list_without", "RS256", "r1", "r1", Claims(R"({"aud":["other"]})")}, "issuer"},
      {{"expired_and_wrong_iss", "RS256", "r1", "r1",
        Claims(R"({"exp":)" + At(-3600) + R"(,"iss":"x"})")},
       "expired"},
      {{"early_and_wrong_aud", "RS256", "r1", "r1",
        Claims(R"({"nbf":)" + At(3000) + R"(,"aud":"x"})")},
       "expired"},
      {{"no_iss", "RS256", "r1", "r1", Claims(R"({"iss":null})")}, "bad_token"},
      {{"empty_iss", "RS256", "r1", "r1", Claims(R"({"iss":""})")}, "bad_token"},
      {{"no_exp", "RS256", "r1", "r1", Claims(R"({"exp":null})")}, "bad_token"},
      {{"no_aud", "RS256", "r1", "r1", Claims(R"({"aud":null})")}, "bad_token"},
      {{"aud_number", "RS256", "r1", "r1", Claims(R"({"aud":[1]})")}, "bad_token"},
      {{"exp_text", "RS256", "r1", "r1", Claims(R"({"exp":"tomorrow"})")}, "bad_token"},
      {{"iss_number", "RS256", "r1", "r1", Claims(R"({"iss":7})")}, "bad_token"},
      {{"no_sub", "RS256", "r1", "r1", Claims(R"({"sub":null})")}, "bad_token"},
      {{"sub_number", "RS256", "r1", "r1", Claims(R"({"sub":5})")}, "bad_token"},
      {{"grants_text", "RS256", "r1", "r1", Claims(R"({"nerra_grants":"admin:#"})")}, ""},
      {{"grants_mixed", "RS256", "r1", "r1", Claims(R"({"nerra_grants":[1,"admin:#"]})")}, ""},
      {{"grants_object", "RS256", "r1", "r1", Claims(R"({"nerra_grants":{"a":1}})")}, ""},
      {{"grant_unparsable", "RS256", "r1", "r1", Claims(R"({"nerra_grants":["nonsense"]})")},
       "bad_token"},
      // Signed by the right kind of key, but not the one the kid names.
      {{"signed_by_r2", "RS256", "r2", "r1", Claims()}, "bad_token"},
      {{"signed_by_e2", "ES256", "e2", "e1", Claims()}, "bad_token"},
      // Key confusion: the kid names a key of the other kind.
      {{"rs_with_ec_kid", "RS256", "r1", "e1", Claims()}, "bad_token"},
      {{"es_with_rsa_kid", "ES256", "e1", "r1", Claims()}, "bad_token"},
      {{"hs256", "HS256", "", "r1", Claims()}, "bad_token"},
      {{"no_kid", "RS256", "r1", "-", Claims()}, "bad_token"},
  };
  return rows;
}

const Minted& Tokens() {
  // A static initialised by a lambda, so the script runs once per process however many tests or
  // threads ask. Afterwards the result is only read.
  static const Minted m = [] {
    std::vector<MintRequest> requests;
    for (const Row& r : Table()) requests.push_back(r.token);
    // Names two groups; the group test defines "ops" and leaves "ghost" unknown.
    requests.push_back({"groups", "RS256", "r1", "r1",
                        Claims(R"({"groups":["ops","ghost"],"nerra_grants":["read:A"]})")});
    // The claim is a bare string instead of a list.
    requests.push_back({"groups_text", "ES256", "e1", "e1", Claims(R"({"groups":"ops"})")});
    // Signed by r2 and naming it, a key the fixture leaves out of the first key set.
    requests.push_back({"rotated", "RS256", "r2", "r2", Claims()});
    // 1e20 is beyond the int64 range of about 9.2e18, so a plain conversion of this expiry would
    // overflow.
    requests.push_back({"exp_far", "ES256", "e1", "e1", Claims(R"({"exp":1e20})")});
    // The signature is by r1, but no key set served in these tests has a key named "zz", so the
    // key lookup is what fails.
    requests.push_back({"unknown_kid", "RS256", "r1", "zz", Claims()});
    // Wrong in both algorithm and key id, which shows which of the two is checked first.
    requests.push_back({"hs256_unknown_kid", "HS256", "", "zz", Claims()});
    // Exactly the cut-off that the handover test sets; the next request is one second older.
    requests.push_back(
        {"iat_at_handover", "RS256", "r1", "r1", Claims(R"({"iat":)" + At(-100) + "}")});
    requests.push_back(
        {"iat_before_handover", "RS256", "r1", "r1", Claims(R"({"iat":)" + At(-101) + "}")});
    // Gives 1799999900.9, a fraction just past the cut-off.
    requests.push_back(
        {"iat_fraction", "ES256", "e1", "e1", Claims(R"({"iat":)" + At(-100) + ".9}")});
    requests.push_back({"no_iat", "RS256", "r1", "r1", Claims(R"({"iat":null})")});
    requests.push_back({"iat_text", "RS256", "r1", "r1", Claims(R"({"iat":"then"})")});
    return Mint(requests);
  }();
  return m;
}

// Throws for a name that was never minted. The reference points into the static result and stays
// valid.
const std::string& Token(const std::string& name) { return Tokens().tokens.at(name); }

// A verifier on a fake clock, store, metrics and fetch, its log captured.
class VerifierTest : public ::testing::Test {
 protected:
  // Mints before the first test, so a script failure is reported here and not as lookup exceptions
  // inside the tests.
  static void SetUpTestSuite() { ASSERT_FALSE(Tokens().tokens.empty()); }

  void SetUp() override {
    // The store and the issuer start with the same two keys, so tokens naming r1 or e1 need no
    // fetch. A test that wants another start must change this before calling Make.
    store_.SetJWKS(Tokens().Document({"r1", "e1"}));
    Serve(Tokens().Document({"r1", "e1"}));
  }

  // Fills in only the settings left empty, so a test names just the ones it cares about. Returns
  // null after a recorded failure.
  std::unique_ptr<Verifier> Make(Config cfg = {}) {
    if (cfg.issuer.empty()) cfg.issuer = kIssuer;
    if (cfg.audience.empty()) cfg.audience = kAudience;
    if (cfg.jwks_url.empty()) cfg.jwks_url = "https://idp.example/jwks";
    Options o;
    o.logger = log::Logger(log_);
    // Captures the fixture, so the verifier must not outlive it. Takes the lock because several
    // verifications may fetch or count at once.
    o.fetch = [this](const std::string& url) -> Result<std::string> {
      MutexLock l(mu_);
      // Counted before the outcome is known, so failed fetches count too.
      ++fetches_;
      EXPECT_EQ(url, "https://idp.example/jwks");
      if (!served_) return Error::New("jwks fetch: HTTP 404 from https://idp.example/jwks");
      return *served_;
    };
    auto v = Verifier::New(cfg, &store_, metrics_, clock_, std::move(o));
    // The message is evaluated only on failure, so error() is not called on a good result. The
    // same holds for the other streamed messages.
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? std::move(*v) : nullptr;
  }
  // Without a document, the fetch fails as an HTTP 404.
  void Serve(std::optional<std::string> doc) {
    MutexLock l(mu_);
    served_ = std::move(doc);
  }
  int fetches() {
    MutexLock l(mu_);
    return fetches_;
  }

  FakeClock clock_;
  FakeRecordStore store_;
  FakeMetrics metrics_;
  // Must be owned by a shared_ptr, because the handler hands out shared pointers to itself.
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  // Guards only the two members below; the fakes have their own protection.
  Mutex mu_;
  std::optional<std::string> served_ GUARDED_BY(mu_);
  int fetches_ GUARDED_BY(mu_) = 0;
};

TEST_F(VerifierTest, ClaimTable) {
  auto v = Make();
  for (const Row& row : Table()) {
    auto got = v->VerifyForScope(Token(row.token.name), "broker-http");
    // An empty reason marks a row that must be accepted.
    if (*row.want == '\0') {
      EXPECT_TRUE(got.ok()) << row.token.name << ": " << got.error().message();
      continue;
    }
    // Fatal, because the lines below read error(), which needs a failed result.
    ASSERT_FALSE(got.ok()) << row.token.name;
    EXPECT_EQ(ReasonCode(got.error()), row.want) << row.token.name << ": " << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("token rejected: ")) << got.error().message();
  }
}

TEST_F(VerifierTest, AcceptedTokenBecomesAPerson) {
  auto v = Make();
  for (const char* name : {"rs_ok", "es_ok"}) {
    // Scopes bind personal access tokens only: any scope, or none, is fine.
    for (const char* scope : {"broker-http", "api", "broker-mqtt", ""}) {
      auto got = v->VerifyForScope(Token(name), scope);
      ASSERT_TRUE(got.ok()) << name << " " << scope << ": " << got.error().message();
      EXPECT_EQ(got->credential, "oidc");
      EXPECT_EQ(got->sub, "alice");
      EXPECT_EQ(got->username, "alice@example.com");
      // Taken from the `exp` claim as it stands: the 60-second tolerance is not added.
      EXPECT_EQ(got->exp, (Timestamp{kNow + 3600, 0}));
      EXPECT_TRUE(got->scopes.empty());
      // These two identify a stored personal access token, so a signed token leaves them empty.
      EXPECT_TRUE(got->credential_id.empty() && got->credential_digest.empty());
      EXPECT_EQ(got->entry.kind, uns::EntryKind::kHuman);
      EXPECT_EQ(got->entry.ulid, "alice");
      EXPECT_EQ(got->entry.username, "alice@example.com");
      EXPECT_EQ(got->entry.grants, std::vector<std::string>{"read:#"});
    }
  }
  // A bare string counts as a list of one, members that are not text are skipped, and an object
  // gives no grants. None of these refuses the token, unlike a text grant that cannot be parsed.
  EXPECT_EQ(v->Verify(Token("grants_text"))->entry.grants, std::vector<std::string>{"admin:#"});
  EXPECT_EQ(v->Verify(Token("grants_mixed"))->entry.grants, std::vector<std::string>{"admin:#"});
  EXPECT_TRUE(v->Verify(Token("grants_object"))->entry.grants.empty());
  // A far expiry is held at the latest time a session end can be written as.
  EXPECT_EQ(FormatRFC3339Nano(v->Verify(Token("exp_far"))->exp), "9999-12-31T23:59:59Z");
  EXPECT_EQ(fetches(), 0);  // every key was held
}

TEST_F(VerifierTest, TamperedAndMalformedTokens) {
  auto v = Make();
  const std::string rs = Token("rs_ok"), es = Token("es_ok"), other = Token("wrong_iss");
  // Returns the dot-separated part `i`, from 0. For i = 2 the loop steps past two dots; the search
  // for a third finds nothing, and substr then takes everything to the end.
  auto part = [](const std::string& t, int i) {
    size_t a = 0;
    for (int k = 0; k < i; ++k) a = t.find('.', a) + 1;
    return t.substr(a, t.find('.', a) - a);
  };
  // Changes the character whatever it was and stays within the base64url alphabet. Callers avoid
  // the last character, since some of its bits may be unused and a flip there might leave the
  // decoded bytes the same.
  auto flip = [](std::string t, size_t at) {
    t[at] = t[at] == 'A' ? 'Q' : 'A';
    return t;
  };
  // The swapped claims come from a token that is itself validly signed, so only the binding
  // between signature and claims can refuse the mix. Cutting three characters leaves the ES256
  // signature shorter than its 64 bytes.
  const std::vector<std::string> bad = {
      part(rs, 0) + "." + part(other, 1) + "." + part(rs, 2),  // claims of another token
      part(rs, 0) + "." + part(rs, 1) + "." + part(es, 2),
      flip(rs, rs.size() - 10),
      flip(es, es.size() - 10),
      flip(rs, rs.find('.') + 12),
      es.substr(0, es.size() - 3),
      "Bearer " + rs,
      rs + " ",
      "abcdef",
      "nr_pat",  // six characters: not a personal access token
      "",
  };
  for (const std::string& t : bad) {
    auto got = v->VerifyForScope(t, "api");
    ASSERT_FALSE(got.ok()) << t;
    EXPECT_EQ(ReasonOf(got.error()), Reason::kBadToken) << t << ": " << got.error().message();
    // Personal access tokens are refused with another prefix, so this also shows that "nr_pat"
    // took the path of signed tokens.
    EXPECT_TRUE(got.error().message().starts_with("token rejected: token "))
        << got.error().message();
  }
}

TEST_F(VerifierTest, GroupsAddTheirGrantsAndUnknownGroupsAreLogged) {
  // Declared before the verifier so that it is destroyed after it; the group index keeps working
  // from this store.
  uns::testing::FakeEntityStore es(kNode);
  es.Put(std::string("nerra/v1/_Group/") + kNode + "/ops",
         R"({"id":"ops","name":"Ops","grants":["write:B","read:A"]})");
  auto v = Make();
  // Without a group index the groups are kept but not expanded.
  auto before = v->Verify(Token("groups"));
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(before->entry.grants, std::vector<std::string>{"read:A"});
  EXPECT_EQ(before->entry.groups, (std::vector<std::string>{"ops", "ghost"}));

  // The index can be set on a verifier already in use and applies from the next verification.
  v->SetGroupIndex(std::make_shared<uns::GroupIndex>(&es));
  auto got = v->Verify(Token("groups"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Group grants follow the token's own, as the groups give them.
  EXPECT_EQ(got->entry.grants, (std::vector<std::string>{"read:A", "write:B", "read:A"}));
  // Exactly one warning: the unknown group does not refuse the token, and the earlier call without
  // an index logged none.
  EXPECT_EQ(log_->Messages(log::Level::kWarn),
            std::vector<std::string>{"token: a group contributed no grants"});
  EXPECT_EQ(log_->Attr("token: a group contributed no grants", "sub"), "alice");
  EXPECT_EQ(log_->Attr("token: a group contributed no grants", "err"),
            "group ghost: this node holds no such group");

  // The text "ops" is read as one group. This token keeps the default grant, which comes first.
  auto text = v->Verify(Token("groups_text"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->entry.grants, (std::vector<std::string>{"read:#", "write:B", "read:A"}));
}

TEST_F(VerifierTest, StandaloneHandoverGatesEveryToken) {
  uns::testing::FakeEntityStore es(kNode);
  // The id sits between the prefix and the secret. The entity stores only the hash of the whole
  // text.
  const std::string pat = "nr_pat_t1_secret";
  es.Put(
      std::string("nerra/v1/_PersonalAccessToken/") + kNode + "/t1",
      R"({"id":"t1","hashed_secret":")" + Sha256Hex(pat) +
          R"(","owner_sub":"bob","owner_email":"bob@example.com","scopes":["api"],"grants":[]})");
  // Setting `not_before` is what turns the handover check on in this test.
  auto v = Make(Config{.not_before = kNow - 100});
  v->SetPersonalAccessTokenIndex(std::make_shared<uns::PersonalAccessTokenIndex>(&es));

  // No record, a record not marked complete, and a failed read. Each must refuse, so a missing
  // answer is never taken as a finished handover.
  for (auto [state, fail] : {std::pair{std::optional<Handover>(), false},
                             {std::optional<Handover>(Handover{kNow - 100, false}), false},
                             {std::optional<Handover>(), true}}) {
    store_.SetHandover(state, fail);
    // Both kinds of token are gated, though the issued-at rule further down applies to signed ones
    // only.
    for (const std::string& t : {Token("rs_ok"), pat}) {
      auto got = v->VerifyForScope(t, "api");
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(ReasonOf(got.error()), Reason::kBadToken);
      EXPECT_EQ(got.error().message(), "standalone identity handover is incomplete");
    }
  }

  // The same verifier now accepts, so the record is read after construction and not just once at
  // start.
  store_.SetHandover(Handover{kNow - 100, true});
  EXPECT_TRUE(v->VerifyForScope(pat, "api").ok());  // no issued-at rule for these
  // The cut-off is inclusive: a token issued at kNow - 100 passes and one at kNow - 101 does not.
  // A missing or textual `iat` proves nothing about age and is refused; rs_ok, issued at kNow -
  // 10, passes.
  for (auto [name, ok] : {std::pair{"iat_at_handover", true},
                          {"iat_fraction", true},
                          {"iat_before_handover", false},
                          {"no_iat", false},
                          {"iat_text", false},
                          {"rs_ok", true}}) {
    auto got = v->Verify(Token(name));
    if (ok) {
      EXPECT_TRUE(got.ok()) << name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(ReasonOf(got.error()), Reason::kBadToken);
    EXPECT_EQ(got.error().message(), "token predates standalone handover") << name;
  }
  // Claim failures still come first.
  EXPECT_EQ(ReasonCode(v->Verify(Token("wrong_iss")).error()), "issuer");
}

// Adds three stored tokens of one owner and a verifier wired to look them up.
class PersonalAccessTokenTest : public VerifierTest {
 protected:
  void SetUp() override {
    // Must come first: it seeds the key set that Make loads.
    VerifierTest::SetUp();
    Define("t1", kT1, R"("scopes":["broker-http","api"],"grants":["read:A"])");
    // One hour after the fake now, which is 08:00.
    Define("t2", kT2, R"("scopes":["api"],"grants":[],"expires_at":"2027-01-15T09:00:00Z")");
    // One second past is already too late; the tolerance for signed tokens does not apply here.
    Define("t3", kT3, R"("scopes":["api"],"grants":[],"expires_at":"2027-01-15T07:59:59Z")");
    v_ = Make();
    v_->SetPersonalAccessTokenIndex(std::make_shared<uns::PersonalAccessTokenIndex>(&es_));
  }
  // `rest` is pasted in as raw JSON members, without a leading comma. Calling it again with the
  // same id replaces the definition.
  void Define(const std::string& id, const std::string& text, const std::string& rest) {
    es_.Put(std::string("nerra/v1/_PersonalAccessToken/") + kNode + "/" + id,
            R"({"id":")" + id + R"(","hashed_secret":")" + Sha256Hex(text) +
                R"(","owner_sub":"bob","owner_email":"bob@example.com",)" + rest + "}");
  }

  // The underscores in the secret show that the id ends at the first one after the prefix, giving
  // "t1".
  static constexpr char kT1[] = "nr_pat_t1_s3cret_with_underscores";
  static constexpr char kT2[] = "nr_pat_t2_other";
  static constexpr char kT3[] = "nr_pat_t3_old";
  // Declared before the verifier, so it is destroyed after the index that holds its address.
  uns::testing::FakeEntityStore es_{kNode};
  std::unique_ptr<Verifier> v_;
};

TEST_F(PersonalAccessTokenTest, VerifiesForScope) {
  auto got = v_->VerifyForScope(kT1, "broker-http");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->credential, "pat");
  EXPECT_EQ(got->credential_id, "t1");
  // The digest covers the whole token text, prefix and id included. A session recheck compares it
  // later.
  EXPECT_EQ(got->credential_digest, Sha256Hex(kT1));
  EXPECT_EQ(got->sub, "bob");
  EXPECT_EQ(got->username, "bob@example.com");
  // The owner's email is given as the username of the result, while the entry's own username stays
  // empty.
  EXPECT_EQ(got->entry.username, "");
  EXPECT_EQ(got->entry.ulid, "bob");
  EXPECT_EQ(got->entry.grants, std::vector<std::string>{"read:A"});
  EXPECT_EQ(got->scopes, (std::vector<std::string>{"broker-http", "api"}));
  // With no expires_at the token gets the latest time that can be written.
  EXPECT_EQ(FormatRFC3339Nano(got->exp), "9999-12-31T23:59:59Z");

  struct Case {
    std::string token, scope, want;
  };
  // An empty scope skips the scope check, so kT2 passes with "". The last four are a wrong secret,
  // an id not stored, a token without a secret and one with nothing after the prefix; they share
  // one reason code.
  const Case cases[] = {
      {kT2, "broker-http", "scope"},
      {kT2, "api", ""},
      {kT2, "", ""},
      {kT3, "api", "expired"},
      {"nr_pat_t1_wrong", "api", "bad_token"},
      {"nr_pat_t9_whatever", "api", "bad_token"},
      {"nr_pat_t1", "api", "bad_token"},
      {"nr_pat_", "api", "bad_token"},
  };
  for (const Case& c : cases) {
    auto r = v_->VerifyForScope(c.token, c.scope);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.token << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.token << " " << c.scope;
    EXPECT_EQ(ReasonCode(r.error()), c.want) << c.token << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("token rejected: personal access token"))
        << r.error().message();
  }
  // 09:00 is kNow + 3600, so the stored text was parsed as UTC.
  EXPECT_EQ(v_->Verify(kT2)->exp, (Timestamp{kNow + 3600, 0}));

  // Without an index there is nothing to check against, so both entry points refuse even a good
  // token.
  auto unwired = Make();
  auto r = unwired->VerifyForScope(kT1, "api");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReasonOf(r.error()), Reason::kBadToken);
  EXPECT_EQ(r.error().message(), "personal access token verification is not wired");
  EXPECT_EQ(
      unwired->VerifyPersonalAccessTokenSession("t1", Sha256Hex(kT1), "api", 0).error().message(),
      "personal access token verification is not wired");
}

TEST_F(PersonalAccessTokenTest, SessionRecheck) {
  // The recheck takes the time as an argument in nanoseconds, so this test does not move the
  // clock.
  const int64_t now = kNow * kSec;
  const std::string digest = Sha256Hex(kT1);
  // A session is rechecked by id and digest, so its holder need not keep the token text.
  EXPECT_TRUE(v_->VerifyPersonalAccessTokenSession("t1", digest, "api", now).ok());
  Status scope = v_->VerifyPersonalAccessTokenSession("t1", digest, "broker-mqtt", now);
  EXPECT_EQ(ReasonCode(scope.error()), "scope");
  EXPECT_EQ(scope.error().message(), "personal access token t1: scope broker-mqtt denied");

  // Exactly the moment of expires_at, which already counts as expired.
  Status later =
      v_->VerifyPersonalAccessTokenSession("t2", Sha256Hex(kT2), "api", now + 3600 * kSec);
  EXPECT_EQ(ReasonCode(later.error()), "expired");

  // The new definition still has the "api" scope, so only the changed hash can end the session.
  Define("t1", "nr_pat_t1_rekeyed", R"("scopes":["api"],"grants":[])");
  Status rekeyed = v_->VerifyPersonalAccessTokenSession("t1", digest, "api", now);
  EXPECT_EQ(ReasonCode(rekeyed.error()), "bad_token");
  EXPECT_EQ(rekeyed.error().message(), "personal access token t1: credential definition changed");

  // Once the entity has been overwritten with an empty payload, the session is refused even though
  // its digest was right.
  es_.Put(std::string("nerra/v1/_PersonalAccessToken/") + kNode + "/t2", "");
  EXPECT_EQ(
      ReasonCode(v_->VerifyPersonalAccessTokenSession("t2", Sha256Hex(kT2), "api", now).error()),
      "bad_token");
}

TEST(VerifierNewTest, Settings) {
  FakeRecordStore store;
  FakeMetrics metrics;
  Options o;
  o.fetch = [](const std::string&) -> Result<std::string> { return Error::New("offline"); };
  // Each configuration lacks one setting: the issuer, the audience, then the URL.
  for (Config c : {Config{.audience = "a", .jwks_url = "u"}, Config{.issuer = "i", .jwks_url = "u"},
                   Config{.issuer = "i", .audience = "a"}}) {
    auto v = Verifier::New(c, &store, metrics, TimeSource::Real(), o);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "tokenauth: issuer, audience and jwks_url are all required");
  }
  const Config good{.issuer = "i", .audience = "a", .jwks_url = "https://idp/jwks"};
  EXPECT_FALSE(Verifier::New(good, &store, metrics, TimeSource::Real(), Options{})
                   .ok());  // nothing to fetch with

  // The kid is a number instead of text. Unreadable stored keys stop construction, where starting
  // with none would hide the damage.
  store.SetJWKS(R"({"keys":[{"kty":"RSA","kid":7}]})");
  auto corrupt = Verifier::New(good, &store, metrics, TimeSource::Real(), o);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(corrupt.error().message().starts_with(
      "tokenauth: persisted JWKS is corrupt: jwks: not valid JSON: "))
      << corrupt.error().message();
  // A key set that cannot be read is not "no key set": the verifier does not start without it.
  store.FailGets(true);
  auto unreadable = Verifier::New(good, &store, metrics, TimeSource::Real(), o);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "tokenauth: reading the persisted JWKS: read failed");
  store.FailGets(false);

  // A fresh object, so the -1 below cannot be affected by the earlier attempts.
  FakeMetrics m;
  store.SetJWKS("");  // an empty document counts as none
  auto empty = Verifier::New(good, &store, m, TimeSource::Real(), o);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->KeyCount(), 0u);
  EXPECT_EQ(m.keys.load(), -1);  // nothing reported
}

TEST_F(VerifierTest, PersistedKeysServeWhileTheIssuerIsUnreachable) {
  // Set before Make, so whatever keys the verifier has must come from the store.
  Serve(std::nullopt);
  auto v = Make();
  // Reported while loading the stored keys, before any refresh.
  EXPECT_EQ(metrics_.keys.load(), 2);
  v->Refresh();
  EXPECT_EQ(metrics_.failures.load(), 1);
  EXPECT_EQ(log_->Messages(log::Level::kWarn),
            std::vector<std::string>{"jwks refresh failed — keeping cached keys"});
  EXPECT_EQ(log_->Attr("jwks refresh failed — keeping cached keys", "url"),
            "https://idp.example/jwks");
  EXPECT_EQ(log_->Attr("jwks refresh failed — keeping cached keys", "err"),
            "jwks fetch: HTTP 404 from https://idp.example/jwks");
  EXPECT_TRUE(v->Verify(Token("rs_ok")).ok());
  EXPECT_TRUE(v->Verify(Token("es_ok")).ok());
  // Neither loading the stored set nor a failed refresh writes it back.
  EXPECT_EQ(store_.puts(), 0);
}

TEST_F(VerifierTest, RefreshSwapsPersistsOrKeepsTheKeys) {
  auto v = Make();
  const std::string initial = *store_.JWKSGet().value();

  // An unusable document: nothing changes.
  Serve(R"({"keys":[{"kty":"EC","crv":"P-384","kid":"p"}]})");
  v->Refresh();
  // An unusable document counts as a failed refresh, just as a failed fetch does.
  EXPECT_EQ(metrics_.failures.load(), 1);
  EXPECT_EQ(log_->Attr("jwks refresh returned an unusable document — keeping cached keys", "err"),
            "jwks: document contains no usable RS256/ES256 signature keys");
  EXPECT_EQ(*store_.JWKSGet().value(), initial);
  EXPECT_TRUE(v->Verify(Token("rs_ok")).ok());

  // A good one replaces the keys whole and is stored byte for byte.
  const std::string next = Tokens().Document({"e1", "r2"});
  Serve(next);
  v->Refresh();
  EXPECT_EQ(*store_.JWKSGet().value(), next);
  EXPECT_EQ(metrics_.keys.load(), 2);
  // The kid r1 is no longer held, so this call also fetches on demand. The issuer still serves the
  // same document, so the answer stays a refusal.
  EXPECT_EQ(ReasonCode(v->Verify(Token("rs_ok")).error()), "bad_token");  // r1 was dropped
  EXPECT_TRUE(v->Verify(Token("rotated")).ok());
  EXPECT_TRUE(v->Verify(Token("es_ok")).ok());

  // A store that cannot write: the new keys serve from memory.
  store_.FailPuts(true);
  Serve(Tokens().Document({"r1"}));
  v->Refresh();
  EXPECT_EQ(log_->Attr("jwks persistence failed — keys active in-memory only", "err"), "disk full");
  // Memory and store now differ: r1 alone serves, while a new verifier on this store would load e1
  // and r2.
  EXPECT_EQ(*store_.JWKSGet().value(), next);
  EXPECT_EQ(v->KeyCount(), 1u);
  EXPECT_EQ(metrics_.keys.load(), 1);
  EXPECT_TRUE(v->Verify(Token("rs_ok")).ok());
  // Still the one from the unusable document; a failed write is not a failed refresh.
  EXPECT_EQ(metrics_.failures.load(), 1);
}

// A key id that is not held fetches the key set at once, then at most once every 5 minutes.
TEST_F(VerifierTest, UnknownKeyIdsRefreshAtMostEveryFiveMinutes) {
  Serve(Tokens().Document({"r1", "e1", "r2"}));  // the issuer has rotated in r2
  auto v = Make();
  // The store lacks r2, so this call fetches the new set and then accepts the token, without a
  // retry by the caller.
  EXPECT_TRUE(v->Verify(Token("rotated")).ok());
  EXPECT_EQ(fetches(), 1);

  // Unknown ids within 5 minutes of that fetch are refused without one; a periodic refresh in
  // between neither counts nor resets the throttle.
  for (int i = 0; i < 4; ++i) {
    // Four steps of 60 seconds end four minutes after the fetch, still inside the throttle.
    clock_.Advance(60 * kSec);
    auto got = v->Verify(Token("unknown_kid"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(ReasonOf(got.error()), Reason::kBadToken);
    EXPECT_NE(got.error().message().find(R"(no key for kid "zz")"), std::string::npos)
        << got.error().message();
  }
  // A periodic refresh fetches regardless of the throttle.
  v->Refresh();
  EXPECT_EQ(fetches(), 2);
  clock_.Advance(59 * kSec);  // 4m59s after the on-demand fetch
  EXPECT_FALSE(v->Verify(Token("unknown_kid")).ok());
  EXPECT_EQ(fetches(), 2);
  // The edge is inclusive: at exactly five minutes a fetch is allowed again.
  clock_.Advance(kSec);  // 5 minutes
  EXPECT_FALSE(v->Verify(Token("unknown_kid")).ok());
  EXPECT_EQ(fetches(), 3);

  // Refused algorithms never reach the key set.
  clock_.Advance(10 * 60 * kSec);
  EXPECT_EQ(ReasonCode(v->Verify(Token("hs256_unknown_kid")).error()), "bad_token");
  EXPECT_EQ(fetches(), 3);

  // Many requests meeting an unknown id at once: one fetch, the others are refused at once.
  clock_.Advance(10 * 60 * kSec);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!v->Verify(Token("unknown_kid")).ok()) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 8);
  // Three before and one for all eight threads.
  EXPECT_EQ(fetches(), 4);
}

TEST_F(VerifierTest, KeyWithoutIdServesTokensWithoutKid) {
  boost::json::object anon = Tokens().jwk.at("r1");
  anon.erase("kid");
  store_.SetJWKS(boost::json::serialize(boost::json::object{{"keys", boost::json::array{anon}}}));
  // The on-demand fetch for a missing kid must fail too, or it would bring r1 back with its id.
  Serve(std::nullopt);
  auto v = Make();
  EXPECT_TRUE(v->Verify(Token("no_kid")).ok());
  // This token was signed by the same key but names r1. A key without an id is not a fallback for
  // tokens that carry one.
  EXPECT_FALSE(v->Verify(Token("rs_ok")).ok());
}

TEST_F(VerifierTest, RunRefreshesAtOnceAndUntilStopped) {
  // Five milliseconds of real time: the fake clock never moves here, yet refreshes go on.
  auto v = Make(Config{.refresh_ns = 5'000'000});
  StopSignal stop;
  std::thread task([&] { v->Run(stop); });
  // Polls for up to about ten seconds and leaves early once three fetches are seen, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 2000 && fetches() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.Stop();
  // Joined before the counts are compared, so no refresh is caught between its fetch and its
  // write. Each fetch is stored, even when the document has not changed.
  task.join();
  EXPECT_GE(fetches(), 3);
  EXPECT_EQ(store_.puts(), fetches());
}

// Verifications with the keys held run in parallel with refreshes that swap them.
TEST_F(VerifierTest, ConcurrentVerificationsDuringRefreshes) {
  auto v = Make();
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    while (!done) v->Refresh();
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the thread runs; the rest is shared by
    // reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (!v->Verify(Token(t % 2 ? "rs_ok" : "es_ok")).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the verifying threads have ended, so refreshes overlap their whole run, and
  // before the join, which would otherwise never return.
  done = true;
  refresher.join();
  // The same two keys are served each time, so a single refusal would mean a verification saw the
  // key set missing or half replaced.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace nerra::tokenauth
