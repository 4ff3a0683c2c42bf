/*
 * Checks how groups and personal access tokens, stored as JSON under a path of contract, node and
 * id, are resolved to grants and to an authenticated entry. Each test puts records into a
 * FakeEntityStore and queries an index built over it; records put later are seen by the next
 * query, and an empty payload makes a definition count as absent. Steps within a test build on
 * records left by earlier steps, so their order matters. Error messages are compared whole, which
 * also fixes the order in which the rules are judged.
 */
#include "uns/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "uns/fakes.h"

namespace nerra::uns {
namespace {

using testing::FakeEntityStore;

// The two ids differ only in their last character, so kParent sorts before kSelf; the messages
// about a double claim name the nodes in that order.
const std::string kParent = "01HZX3K8M2Q4R5S6T7V8W9XYZP";
const std::string kSelf = "01HZX3K8M2Q4R5S6T7V8W9XYZS";

TEST(GroupIndex, ResolvesClaimsAndAuthority) {
  FakeEntityStore store(kSelf);
  store.Put("nerra/v1/_Group/" + kParent + "/g1", R"({"id":"g1","grants":["read:A"]})");
  store.Put("nerra/v1/_Group/" + kSelf + "/g2", R"({"id":"g2","grants":["write:B"]})");
  // Ignored as absent: id differs from the path, payload of the wrong shape.
  store.Put("nerra/v1/_Group/" + kSelf + "/g3", R"({"id":"other","grants":["read:#"]})");
  store.Put("nerra/v1/_Group/" + kSelf + "/g4", R"({"id":"g4","grants":"read:#"})");
  // Built without an authority, so records of both nodes count: g1 comes from kParent, g2 from
  // kSelf.
  GroupIndex index(&store);

  auto g1 = index.GrantsOf("g1");
  ASSERT_TRUE(g1.ok());
  EXPECT_EQ(*g1, std::vector<std::string>{"read:A"});
  // A null among the grants is an empty grant, which only that grant's parse refuses; the group
  // still stands.
  store.Put("nerra/v1/_Group/" + kSelf + "/g6", R"({"id":"g6","grants":["read:A",null]})");
  auto g6 = index.GrantsOf("g6");
  ASSERT_TRUE(g6.ok()) << g6.error().message();
  EXPECT_EQ(*g6, (std::vector<std::string>{"read:A", ""}));
  // g3 and g4 have records in the store, yet must read exactly like a group that was never put.
  for (const auto& [id, msg] : std::vector<std::pair<std::string, std::string>>{
           {"", "group: empty id"},
           {"g3", "group g3: this node holds no such group"},
           {"g4", "group g4: this node holds no such group"},
       }) {
    auto r = index.GrantsOf(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), msg);
  }

  // The same id defined by two nodes resolves to neither.
  store.Put("nerra/v1/_Group/" + kSelf + "/g1", R"({"id":"g1","grants":["admin:#"]})");
  auto claimed = index.GrantsOf("g1");
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().message(),
            "group g1 is claimed by " + kParent + " and " + kSelf +
                " — an id names one thing, and resolving it to either of two would let one "
                "author shadow the other");

  // With an authority only that node's records count.
  GroupIndex standalone(&store, kSelf);
  // The g1 of kParent is still stored, but with kSelf as the authority it no longer conflicts, and
  // its read:A does not leak into the result.
  auto own = standalone.GrantsOf("g1");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, std::vector<std::string>{"admin:#"});
  // The standalone index must not fall back to the g1 of kParent. This also ends the double claim,
  // so the GrantsFor call below gets read:A for g1 again.
  store.Put("nerra/v1/_Group/" + kSelf + "/g1", "");
  EXPECT_FALSE(standalone.GrantsOf("g1").ok());

  // Union, first-seen order, duplicates once, one error per unresolved group.
  store.Put("nerra/v1/_Group/" + kSelf + "/g5", R"({"id":"g5","grants":["write:B","read:C"]})");
  std::vector<Error> errors;
  // g1 gives read:A, g2 gives write:B, g5 repeats write:B and adds read:C, and nope gives only an
  // error. An unresolved group does not stop the others.
  auto all = index.GrantsFor({"g1", "g2", "g5", "nope"}, &errors);
  EXPECT_EQ(all, (std::vector<std::string>{"read:A", "write:B", "read:C"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message(), "group nope: this node holds no such group");

  // A read failure is an error, never a silently empty group list.
  store.FailReads(true);
  // g2 resolved a moment ago, so only the failing scan can cause this error; the store's own text
  // is kept at the end of the message.
  auto failed = index.GrantsOf("g2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "group g2: read group definitions: fake store: scan failed");
}

// Times are int64 nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// googletest builds a new fixture for each test, so token definitions do not carry over from one
// test to the next.
class TokenTest : public ::testing::Test {
 protected:
  // Stores a token definition whose digest covers `text`.
  void Define(const std::string& node, const std::string& id, const std::string& text,
              const std::string& extra = "") {
    // The digest covers the whole token text, prefix and id included, not just the secret part.
    // `extra` is spliced in raw before the closing brace, so it must start with a comma. Defining
    // the same node and id again replaces the record.
    store_.Put("nerra/v1/_PersonalAccessToken/" + node + "/" + id,
               R"({"id":")" + id + R"(","hashed_secret":")" + Sha256Hex(text) +
                   R"(","owner_sub":"alice","owner_email":"a@example.com",)"
                   R"("scopes":["broker-http","broker-mqtt"],"grants":["read:#"])" +
                   extra + "}");
  }
  // Takes the parse result unchecked, so it is fit only for literals known to be valid.
  static int64_t At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

  // Must stay declared before index_, which is initialised with its address and reads from it
  // during each query.
  FakeEntityStore store_{kSelf};
  PersonalAccessTokenIndex index_{&store_};
};

TEST_F(TokenTest, Authenticate) {
  const std::string text = "nr_pat_t1_s3cr_et";  // a secret may hold "_"
  Define(kParent, "t1", text, R"(,"expires_at":"2030-01-01T00:00:00Z")");
  const int64_t now = At("2029-06-01T00:00:00Z");

  auto ok = index_.Authenticate(text, "broker-http", now);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The entry stands for the owner, not the token: owner_sub fills both ulid and sub, owner_email
  // fills username, and the token appears only in the credential fields.
  EXPECT_EQ(ok->entry.kind, uns::EntryKind::kHuman);
  EXPECT_EQ(ok->entry.ulid, "alice");
  EXPECT_EQ(ok->entry.grants, std::vector<std::string>{"read:#"});
  EXPECT_EQ(ok->sub, "alice");
  EXPECT_EQ(ok->username, "a@example.com");
  EXPECT_EQ(ok->credential, "pat");
  EXPECT_EQ(ok->credential_id, "t1");
  // The same digest is what AuthorizeSession later takes to recheck a running session without the
  // token text.
  EXPECT_EQ(ok->credential_digest, Sha256Hex(text));
  EXPECT_EQ(FormatRFC3339Nano(ok->exp), "2030-01-01T00:00:00Z");
  // An empty scope skips the scope check; it is not looked up in the token's scopes.
  EXPECT_TRUE(index_.Authenticate(text, "", now).ok());

  struct Case {
    std::string name, text, scope;
    int64_t now;
    std::string error;
    TokenFailure failure;
  };
  // A text that does not split into prefix, id and secret is reported without an id, since none
  // was obtained. Expiry is exclusive: at exactly 2030-01-01T00:00:00Z the token is already
  // expired.
  const std::vector<Case> cases = {
      {"wrong secret", "nr_pat_t1_other", "broker-http", now,
       "personal access token t1: secret mismatch", TokenFailure::kBadToken},
      {"three parts", "nr_pat_t1", "", now, "personal access token: malformed token",
       TokenFailure::kBadToken},
      {"empty id", "nr_pat__s", "", now, "personal access token: malformed token",
       TokenFailure::kBadToken},
      {"empty secret", "nr_pat_t1_", "", now, "personal access token: malformed token",
       TokenFailure::kBadToken},
      {"other prefix", "xx_pat_t1_s3cr_et", "", now, "personal access token: malformed token",
       TokenFailure::kBadToken},
      {"unknown id", "nr_pat_t9_x", "", now,
       "personal access token t9: this node holds no such token", TokenFailure::kBadToken},
      {"expired at the instant", text, "broker-http", At("2030-01-01T00:00:00Z"),
       "personal access token t1: expired", TokenFailure::kExpired},
      {"wrong scope", text, "api", now, "personal access token t1: scope api denied",
       TokenFailure::kScope},
      // Expiry and scope are judged only after the secret matched.
      {"wrong secret, expired", "nr_pat_t1_other", "api", At("2031-01-01T00:00:00Z"),
       "personal access token t1: secret mismatch", TokenFailure::kBadToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = index_.Authenticate(c.text, c.scope, c.now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(TokenFailureOf(r.error()), c.failure);
  }
  // Expiries beyond the nanosecond range of the clock are valid and lie in the future; one that
  // lies before it is long past.
  Define(kParent, "t5", "nr_pat_t5_x", R"(,"expires_at":"9999-12-31T23:59:59Z")");
  // Counted from 1970, int64 nanoseconds reach only from 1677 to 2262. A conversion that wrapped
  // around could put the year 9999 in the past or 1601 in the future.
  EXPECT_TRUE(index_.Authenticate("nr_pat_t5_x", "", now).ok());
  Define(kParent, "t6", "nr_pat_t6_x", R"(,"expires_at":"1601-01-01T00:00:00Z")");
  auto ancient = index_.Authenticate("nr_pat_t6_x", "", now);
  ASSERT_FALSE(ancient.ok());
  EXPECT_EQ(ancient.error().message(), "personal access token t6: expired");
  EXPECT_EQ(TokenFailureReason(TokenFailure::kExpired), "expired");
  EXPECT_EQ(TokenFailureReason(TokenFailure::kScope), "scope");
  // An error that carries no token failure falls back to kBadToken.
  EXPECT_EQ(TokenFailureReason(TokenFailureOf(Error::New("x"))), "bad_token");
}

TEST_F(TokenTest, DefinitionsAtOneIDAndStoredState) {
  const std::string text = "nr_pat_t2_secret";
  Define(kParent, "t2", text);
  Define(kSelf, "t2", text);
  // Both definitions are identical and match the secret, but a double claim is refused all the
  // same.
  auto claimed = index_.Authenticate(text, "", 0);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().message(),
            "personal access token t2 is claimed by " + kParent + " and " + kSelf);

  // A token without expiry never expires; an unreadable expiry fails whatever the time.
  store_.Put("nerra/v1/_PersonalAccessToken/" + kParent + "/t2", "");
  // Emptying the record of kParent leaves one definition; INT64_MAX is the latest time a caller
  // can pass.
  EXPECT_TRUE(index_.Authenticate(text, "broker-mqtt", INT64_MAX).ok());
  Define(kSelf, "t2", text, R"(,"expires_at":"tomorrow")");
  auto bad_expiry = index_.Authenticate(text, "", 0);
  ASSERT_FALSE(bad_expiry.ok());
  EXPECT_EQ(bad_expiry.error().message(), "personal access token t2: invalid expiry");
  // An unreadable expiry is classed as a bad token, not as an expired one.
  EXPECT_EQ(TokenFailureOf(bad_expiry.error()), TokenFailure::kBadToken);

  store_.Put("nerra/v1/_PersonalAccessToken/" + kSelf + "/t2",
             R"({"id":"t2","hashed_secret":"abc","owner_sub":"alice"})");
  // A SHA-256 digest has 64 hex characters, so "abc" is reported as broken stored state rather
  // than as a secret mismatch.
  auto bad_digest = index_.Authenticate(text, "", 0);
  ASSERT_FALSE(bad_digest.ok());
  EXPECT_EQ(bad_digest.error().message(), "personal access token t2: invalid stored digest");

  // An owner-less token yields no person.
  store_.Put("nerra/v1/_PersonalAccessToken/" + kSelf + "/t2",
             R"({"id":"t2","hashed_secret":")" + Sha256Hex(text) + R"("})");
  // The secret matches here; the refusal comes from building the entry, hence a message without
  // the token id.
  auto no_owner = index_.Authenticate(text, "", 0);
  ASSERT_FALSE(no_owner.ok());
  EXPECT_EQ(no_owner.error().message(), "token entry: empty sub");
}

TEST_F(TokenTest, StandaloneAuthorityAndRetiredIDs) {
  const std::string text = "nr_pat_t3_secret";
  Define(kParent, "t3", text);
  PersonalAccessTokenIndex own(&store_);
  // With true as the second argument only records of kSelf count, so a token defined at kParent
  // alone reads as absent.
  own.WithAuthority(kSelf, true, {});
  auto parent_only = own.Authenticate(text, "", 0);
  ASSERT_FALSE(parent_only.ok());
  EXPECT_EQ(parent_only.error().message(),
            "personal access token t3: this node holds no such token");

  PersonalAccessTokenIndex retired(&store_);
  // The third argument lists ids to refuse. It takes effect here because the second is true; the
  // last block passes the same list with false and the token is accepted.
  retired.WithAuthority(kSelf, true, {"t3"});
  Define(kSelf, "t3", text);  // re-authored after the handover: still refused
  auto r = retired.Authenticate(text, "", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "personal access token retired at handover");

  PersonalAccessTokenIndex not_standalone(&store_);
  not_standalone.WithAuthority(kSelf, false, {"t3"});
  // Leaves kSelf's record as the only t3, so a double claim cannot decide the outcome and the
  // retired list alone is tested.
  store_.Put("nerra/v1/_PersonalAccessToken/" + kParent + "/t3", "");
  EXPECT_TRUE(not_standalone.Authenticate(text, "", 0).ok());
}

TEST_F(TokenTest, AuthorizeSession) {
  const std::string text = "nr_pat_t4_secret";
  Define(kSelf, "t4", text, R"(,"expires_at":"2030-01-01T00:00:00Z")");
  const std::string digest = Sha256Hex(text);
  std::string upper = digest;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const int64_t now = At("2029-01-01T00:00:00Z");

  EXPECT_TRUE(index_.AuthorizeSession("t4", digest, "broker-mqtt", now).ok());
  // The case of the hex digits in the digest does not matter.
  EXPECT_TRUE(index_.AuthorizeSession("t4", upper, "broker-mqtt", now).ok());

  struct Case {
    std::string digest, scope;
    int64_t now;
    std::string error;
  };
  // A digest that is not hex at all, "zz", is treated like one that differs. 2029 has 365 days, so
  // adding 366 lands on 2030-01-02, one day past the expiry.
  const std::vector<Case> cases = {
      {Sha256Hex("other"), "", now, "personal access token t4: credential definition changed"},
      {"zz", "", now, "personal access token t4: credential definition changed"},
      {digest, "api", now, "personal access token t4: scope api denied"},
      {digest, "", now + 366LL * 24 * 3600 * kSecond, "personal access token t4: expired"},
  };
  for (const auto& c : cases) {
    Status st = index_.AuthorizeSession("t4", c.digest, c.scope, c.now);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The session ends when its token is removed or re-keyed.
  Define(kSelf, "t4", "nr_pat_t4_rotated");
  // The new definition has no expiry and no scope is asked for, so only the changed digest can
  // refuse the session.
  EXPECT_FALSE(index_.AuthorizeSession("t4", digest, "", now).ok());
  store_.Put("nerra/v1/_PersonalAccessToken/" + kSelf + "/t4", "");
  Status gone = index_.AuthorizeSession("t4", digest, "", now);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "personal access token t4: this node holds no such token");
}

TEST(PersonalAccessTokenID, Split) {
  // The id ends at the first underscore after the prefix and the rest, def_ghi, is the secret, so
  // an id cannot hold an underscore.
  EXPECT_EQ(PersonalAccessTokenID("nr_pat_abc_def_ghi"), "abc");
  // An empty result means that the text has no id followed by a separator.
  EXPECT_EQ(PersonalAccessTokenID("nr_pat_abc"), "");
  EXPECT_EQ(PersonalAccessTokenID("nr_pat_"), "");
  EXPECT_EQ(PersonalAccessTokenID("nr_pa_abc_d"), "");
  EXPECT_EQ(kPersonalAccessTokenPrefix.size(), 7u);
}

}  // namespace
}  // namespace nerra::uns
