/*
 * Tests the table of people's broker sessions and the sweeper that ends those whose credential has
 * expired or been withdrawn. A session is stored per client id with the address of its connection,
 * and that address decides whether a lookup, drop or kick still concerns the current connection.
 * Sweep cases store a session, usually register its client with a fake kicker, and may then change
 * the token's definition or the connection. They sweep at a chosen time and compare the table with
 * the kicks, log lines and metrics. The session gauge has to agree with the table's size, while
 * the kick counter rises only when a kick found its client.
 */
#include "mqttsrv/human_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "metrics/metrics.h"
#include "testing/log_capture.h"
#include "testing/manual_ticker.h"
#include "tokenauth/testutil.h"
#include "tokenauth/tokenauth.h"
#include "uns/fakes.h"

namespace nerra::mqttsrv {
namespace {

using tokenauth::testing::kNow;
using tokenauth::testing::kSec;

constexpr char kNode[] = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
// An expiry far past kNow, so a session carrying it is not ended for its age.
constexpr Timestamp kNever{253402300799, 0};

// The value of a series without labels.
double Gauge(const metrics::Metrics& m, std::string_view name) {
  // Works on a gathered snapshot and takes the first sample of the named family, which is the
  // whole value only while the family has a single series. It serves the kick counter as well as
  // the session gauge.
  auto families = m.registry().Gather();
  if (!families.ok()) return -1;
  for (const prom::Family& f : *families) {
    if (f.desc->name == name && !f.samples.empty()) return f.samples.front().value;
  }
  // A family that is absent or has no sample gives -1, as a failed gather does, so a metric that
  // was never registered cannot pass for one that stands at 0.
  return -1;
}

// The broker's client registry as the sweeper sees it: the connection registered per client id,
// and the kicks made.
class FakeKicker final : public HumanKicker {
 public:
  void Register(const std::string& id, const void* conn) {
    MutexLock l(mu_);
    // Registering an id again overwrites its connection, which is how a test plays a take-over by
    // a newer connection.
    clients_[id] = conn;
  }
  bool KickHuman(const std::string& id, const void* conn) override {
    MutexLock l(mu_);
    auto it = clients_.find(id);
    // A null conn kicks whichever connection is registered; otherwise the addresses must be equal.
    // With &new_conn registered, a kick for &old_conn returns false and leaves the client in
    // place.
    if (it == clients_.end() || (conn != nullptr && it->second != conn)) return false;
    // Erasing the client makes a second kick of the same id fail, so kicked_ holds an id twice
    // only if it was registered again in between.
    clients_.erase(it);
    kicked_.push_back(id);
    return true;
  }
  std::vector<std::string> kicked() const {
    MutexLock l(mu_);
    return kicked_;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, const void*> clients_ GUARDED_BY(mu_);
  std::vector<std::string> kicked_ GUARDED_BY(mu_);
};

// Builds a session as if its token had already been verified; no token text is involved. The
// credential "oidc" leaves expiry as the ground for ending it, and conn serves only as an address
// to compare.
HumanSession Oidc(const std::string& sub, int64_t exp_unix, const void* conn = nullptr) {
  HumanSession s;
  s.verified.entry.ulid = sub;
  s.verified.entry.kind = uns::EntryKind::kHuman;
  s.verified.sub = sub;
  s.verified.exp = Timestamp{exp_unix, 0};
  s.verified.credential = "oidc";
  s.conn = conn;
  return s;
}

class HumanSessionsTest : public ::testing::Test {
 protected:
  // The table is built on *metrics_, so metrics_ has to be declared before table_: members are
  // initialised in declaration order and destroyed in reverse.
  HumanSessionsTest() : metrics_(metrics::Metrics::New(nullptr, {}, nullptr)), table_(*metrics_) {}

  double SessionsGauge() const { return Gauge(*metrics_, "nerra_human_sessions"); }
  double Kicks() const { return Gauge(*metrics_, "nerra_session_kicks_total"); }

  std::unique_ptr<metrics::Metrics> metrics_;
  HumanSessions table_;
  FakeKicker kicker_;
  test::LogCapture log_;
};

TEST_F(HumanSessionsTest, TableKeepsOneSessionPerClientAndTheGaugeFollowsEveryChange) {
  // Both hold 0, but they are separate objects with different addresses, and only the addresses
  // matter here.
  const int conn_a = 0, conn_b = 0;
  EXPECT_EQ(table_.Get("c1"), nullptr);
  // Put returns the number of sessions after the change, and so does Drop. That is why replacing
  // c1 further down still gives 2.
  EXPECT_EQ(table_.Put("c1", Oidc("alice", kNow + 60, &conn_a)), 1u);
  EXPECT_EQ(SessionsGauge(), 1);
  EXPECT_EQ(table_.Put("c2", Oidc("bob", kNow + 60)), 2u);
  EXPECT_EQ(SessionsGauge(), 2);
  ASSERT_NE(table_.Get("c1"), nullptr);
  EXPECT_EQ(table_.Get("c1")->verified.sub, "alice");

  // The same client id connects again: the new connection's session replaces the old one, and
  // the old connection's disconnect leaves it in place.
  EXPECT_EQ(table_.Put("c1", Oidc("alice2", kNow + 60, &conn_b)), 2u);
  EXPECT_EQ(table_.Get("c1", &conn_a), nullptr);  // the old connection no longer has one
  EXPECT_EQ(table_.Get("c1", &conn_b)->verified.sub, "alice2");
  // The count stays at 2 because c1 now belongs to conn_b; a drop naming another connection
  // changes nothing.
  EXPECT_EQ(table_.Drop("c1", &conn_a), 2u);
  EXPECT_EQ(SessionsGauge(), 2);
  EXPECT_EQ(table_.Get("c1")->verified.sub, "alice2");
  const HumanSessions::Map snap = table_.Snapshot();
  EXPECT_EQ(snap.size(), 2u);

  EXPECT_EQ(table_.Drop("c1", &conn_b), 1u);
  EXPECT_EQ(SessionsGauge(), 1);
  EXPECT_EQ(table_.Get("c1"), nullptr);
  EXPECT_EQ(snap.at("c1")->verified.sub, "alice2");  // a snapshot keeps what it copied
  // Dropping an unknown id is no error; it returns the unchanged count, here 1 for the remaining
  // c2.
  EXPECT_EQ(table_.Drop("missing"), 1u);
  EXPECT_EQ(table_.Drop("c2", &conn_a), 0u);  // stored without a connection: any drop removes it
  EXPECT_EQ(SessionsGauge(), 0);
}

TEST_F(HumanSessionsTest, ASessionHoldsTheVerifiedTokenWhole) {
  // Fields are given distinct values, so one that is lost or swapped on the way through the table
  // shows up below.
  tokenauth::Verified v;
  v.entry.ulid = "bob";
  v.entry.grants = {"read:A"};
  v.sub = "bob";
  v.username = "bob@example.com";
  v.exp = kNever;
  v.scopes = {"broker-mqtt"};
  v.credential = "pat";
  v.credential_id = "t1";
  v.credential_digest = "abc";
  const int conn = 0;
  table_.Put("c1", HumanSession{v, &conn});
  std::shared_ptr<const HumanSession> s = table_.Get("c1", &conn);
  ASSERT_NE(s, nullptr);
  const uns::Verified& got = s->verified;
  EXPECT_EQ(got.entry.grants, v.entry.grants);
  EXPECT_EQ(got.sub, "bob");
  EXPECT_EQ(got.username, "bob@example.com");
  EXPECT_EQ(got.exp, kNever);
  EXPECT_EQ(got.scopes, v.scopes);
  EXPECT_EQ(got.credential, "pat");
  EXPECT_EQ(got.credential_id, "t1");
  EXPECT_EQ(got.credential_digest, "abc");
  EXPECT_EQ(s->conn, &conn);
}

// The sweeper over the real token verifier, whose personal access tokens live in a fake
// namespace that each case changes after its person connected.
class SweepTest : public HumanSessionsTest {
 protected:
  // Every key fetch fails, so the verifier works without a network. Personal access tokens are
  // looked up in entities_ through the index, and OIDC sessions are put into the table directly,
  // without passing the verifier.
  SweepTest() {
    tokenauth::Options o;
    o.fetch = [](const std::string&) -> Result<std::string> { return Error::New("offline"); };
    o.logger = log::Logger(log::NewDiscardHandler());
    auto v = tokenauth::Verifier::New(
        {.issuer = "https://idp.example", .audience = "nerra", .jwks_url = "https://idp/jwks"},
        &records_, verifier_metrics_, verifier_time_, o);
    EXPECT_TRUE(v.ok());
    verifier_ = std::move(*v);
    verifier_->SetPersonalAccessTokenIndex(
        std::make_shared<uns::PersonalAccessTokenIndex>(&entities_));
  }

  static std::string TokenText(const std::string& id, const std::string& secret = "s3cret") {
    return "nr_pat_" + id + "_" + secret;
  }
  // Defines (or with an empty `rest`, removes) token `id` with `secret`.
  void Define(const std::string& id, const std::string& secret, const std::string& rest) {
    const std::string topic = std::string("nerra/v1/_PersonalAccessToken/") + kNode + "/" + id;
    if (rest.empty()) {
      // Removal is an empty payload stored under the token's topic, not a missing call to the
      // store.
      entities_.Put(topic, "");
      return;
    }
    // The stored hash covers the whole token text, not the secret alone. Redefining t3 with the
    // secret "other" hashes nr_pat_t3_other, so the text with s3cret that the person connected
    // with no longer matches. `rest` supplies the remaining JSON members without a leading comma.
    entities_.Put(topic,
                  R"({"id":")" + id + R"(","hashed_secret":")" + Sha256Hex(TokenText(id, secret)) +
                      R"(","owner_sub":"bob","owner_email":"bob@example.com",)" + rest + "}");
  }
  // A person connected with token `id` as client `client`.
  void ConnectWithToken(const std::string& client, const std::string& id) {
    // The token is defined as valid and verified for the sweeper's own scope first, so a later
    // refusal comes from what the case changes afterwards.
    Define(id, "s3cret", R"("scopes":["broker-mqtt"],"grants":["read:#"])");
    auto v = verifier_->VerifyForScope(TokenText(id), HumanSessionSweeper::kScope);
    // A failed assertion leaves only this helper, not the calling test; the session is then
    // missing from the table.
    ASSERT_TRUE(v.ok()) << v.error().message();
    // The session and the registered client both carry a null connection, so a kick made for this
    // session finds its client.
    table_.Put(client, HumanSession{std::move(*v), nullptr});
    kicker_.Register(client, nullptr);
  }

  tokenauth::testing::FakeRecordStore records_;
  uns::testing::FakeEntityStore entities_{kNode};
  const ManualTimeSource verifier_time_{SystemTime(std::chrono::seconds(kNow))};
  tokenauth::testing::FakeMetrics verifier_metrics_;  // outlives the verifier
  // Declared last so that it is destroyed first, before the stores, the clock and the metrics it
  // was given.
  std::unique_ptr<tokenauth::Verifier> verifier_;
};

TEST_F(SweepTest, EndsExpiredAndWithdrawnTokensAndKeepsValidOnes) {
  struct Case {
    // Also the key under which `connect` stores its session, so it must be unique among the cases;
    // the checks after the sweep look sessions up by it.
    const char* client;
    std::function<void()> connect;  // stores the session, then changes the world
    const char* reason;             // "" when the session stays
    bool kicked;
  };
  const Case cases[] = {
      {"oidc-valid",
       [this] {
         table_.Put("oidc-valid", Oidc("a", kNow + 1));
         kicker_.Register("oidc-valid", nullptr);
       },
       "", false},
      {"oidc-expires-now",
       [this] {
         // The boundary: an expiry equal to the sweep's time already counts as expired, whereas
         // kNow + 1 above is kept.
         table_.Put("oidc-expires-now", Oidc("b", kNow));
         kicker_.Register("oidc-expires-now", nullptr);
       },
       "expired", true},
      {"oidc-gone",  // the client left without its disconnect reaching the table
       [this] { table_.Put("oidc-gone", Oidc("c", kNow - 5)); }, "expired", false},
      {"pat-valid", [this] { ConnectWithToken("pat-valid", "t1"); }, "", false},
      {"pat-revoked",
       [this] {
         ConnectWithToken("pat-revoked", "t2");
         Define("t2", "", "");
       },
       "bad_token", true},
      {"pat-rekeyed",
       [this] {
         ConnectWithToken("pat-rekeyed", "t3");
         Define("t3", "other", R"("scopes":["broker-mqtt"],"grants":["read:#"])");
       },
       "bad_token", true},
      {"pat-scope-taken",
       [this] {
         ConnectWithToken("pat-scope-taken", "t4");
         Define("t4", "s3cret", R"("scopes":["api"],"grants":["read:#"])");
       },
       "scope", true},
      {"pat-expiry-set",
       [this] {
         ConnectWithToken("pat-expiry-set", "t5");
         // Only a definition changed after the connect carries this expiry; the stored session
         // does not. The sweep therefore has to consult the current definition to find the token
         // expired.
         Define("t5", "s3cret",
                R"("scopes":["broker-mqtt"],"grants":[],"expires_at":"2027-01-15T07:00:00Z")");
       },
       "expired", true},
  };
  VerifierPersonalAccessTokenCheck check(verifier_.get());
  HumanSessionSweeper sweeper(&table_, &kicker_, &check, *metrics_, log::Logger(log_.handler()),
                              TimeSource::Real());
  size_t kept = 0, ended = 0, kicks = 0;
  for (const Case& c : cases) {
    c.connect();
    if (*c.reason == '\0')
      ++kept;
    else
      ++ended;
    // A session can end without a kick: of the eight cases two stay and six end, but only five are
    // kicked, since oidc-gone has no registered client.
    kicks += c.kicked;
  }
  // Confirms that every case stored its session before the sweep, including those whose helper
  // could have stopped at an assertion.
  EXPECT_EQ(SessionsGauge(), static_cast<double>(std::size(cases)));

  EXPECT_EQ(sweeper.SweepInvalidHumanSessions(kNow * kSec), ended);
  EXPECT_EQ(table_.Size(), kept);
  EXPECT_EQ(SessionsGauge(), static_cast<double>(kept));
  EXPECT_EQ(Kicks(), static_cast<double>(kicks));
  const std::vector<std::string> kicked = kicker_.kicked();
  const auto lines = log_.With(log::Level::kInfo, "human session invalid — kicked");
  // Only sessions whose client was really kicked are logged. For oidc-gone the reason looked up
  // below therefore stays empty, although its session ended as expired.
  EXPECT_EQ(lines.size(), kicks);
  for (const Case& c : cases) {
    const bool stays = *c.reason == '\0';
    EXPECT_EQ(table_.Get(c.client) != nullptr, stays) << c.client;
    EXPECT_EQ(std::count(kicked.begin(), kicked.end(), c.client), c.kicked ? 1 : 0) << c.client;
    std::string logged;
    for (const auto& l : lines) {
      if (l.Attr("client") == c.client) logged = test::LogCapture::Attr(l, "reason");
    }
    EXPECT_EQ(logged, c.kicked ? c.reason : "") << c.client;
  }

  // Nothing left to end: a second sweep changes nothing.
  EXPECT_EQ(sweeper.SweepInvalidHumanSessions(kNow * kSec), 0u);
  EXPECT_EQ(Kicks(), static_cast<double>(kicks));
}

TEST_F(SweepTest, WithoutATokenVerifierPersonalAccessTokenSessionsEnd) {
  ConnectWithToken("pat", "t1");
  table_.Put("oidc", Oidc("a", kNow + 60));
  HumanSessionSweeper sweeper(&table_, &kicker_, nullptr, *metrics_, log::Logger(log_.handler()),
                              TimeSource::Real());
  // Without a check the token cannot be confirmed, so its session ends as bad_token, while the
  // OIDC session is judged by its expiry and stays.
  EXPECT_EQ(sweeper.SweepInvalidHumanSessions(kNow * kSec), 1u);
  EXPECT_EQ(test::LogCapture::Attr(log_.Lines().at(0), "reason"), "bad_token");
  EXPECT_NE(table_.Get("oidc"), nullptr);
}

// A re-check that lets the person reconnect while the sweep is under way.
class ReconnectingCheck final : public PersonalAccessTokenCheck {
 public:
  std::function<void()> during;
  Status VerifyPersonalAccessTokenSession(std::string_view, std::string_view, std::string_view,
                                          int64_t) const override {
    // The callback runs before the refusal is returned, which places the reconnection between the
    // sweeper's reading of the session and its acting on the verdict.
    if (during) during();
    // The refusal's payload carries the reason; the check refuses whatever token it is asked
    // about.
    return Error::WithPayload(tokenauth::Refusal{tokenauth::Reason::kBadToken}, "revoked");
  }
};

TEST_F(HumanSessionsTest, ASweepLeavesTheSessionOfAReconnectionMadeWhileItRan) {
  const int old_conn = 0, new_conn = 0;
  HumanSession pat = Oidc("bob", kNever.seconds, &old_conn);
  // Marking the credential as "pat" sends the session through the check; with its distant expiry,
  // the refusal is the only ground for ending it.
  pat.verified.credential = "pat";
  table_.Put("c1", pat);
  kicker_.Register("c1", &old_conn);
  ReconnectingCheck check;
  check.during = [&] {
    // The person reconnects with a fresh token under the same client id; the broker's take-over
    // replaces the registered connection.
    table_.Put("c1", Oidc("bob", kNow + 3600, &new_conn));
    kicker_.Register("c1", &new_conn);
  };
  HumanSessionSweeper sweeper(&table_, &kicker_, &check, *metrics_, log::Logger(log_.handler()),
                              TimeSource::Real());
  sweeper.SweepInvalidHumanSessions(kNow * kSec);
  ASSERT_NE(table_.Get("c1"), nullptr);
  // The verdict was about the session of old_conn. Both the kick and the drop have to name that
  // connection, or the person's fresh session would be lost with the old one.
  EXPECT_EQ(table_.Get("c1")->conn, &new_conn);
  EXPECT_TRUE(kicker_.kicked().empty());
  EXPECT_EQ(Kicks(), 0);
  EXPECT_EQ(SessionsGauge(), 1);
}

TEST_F(HumanSessionsTest, RunSweepsEveryTenSecondsUntilStopped) {
  table_.Put("c1", Oidc("a", kNow + 15));
  kicker_.Register("c1", nullptr);
  test::ManualTicker ticker;
  ticker.ticks = 3;
  ManualTimeSource time{SystemTime(std::chrono::seconds(kNow))};
  std::vector<size_t> sizes;
  // Runs at each wait, before the sweep that follows it: the size recorded is what the previous
  // sweep left, and the clock then moves on to the next sweep's time.
  ticker.on_wait = [&](int) {
    sizes.push_back(table_.Size());
    time.Advance(std::chrono::seconds(10));
  };
  HumanSessionSweeper sweeper(&table_, &kicker_, nullptr, *metrics_, log::Logger(log_.handler()),
                              time, {.ticker = ticker.Factory()});
  StopSignal stop;
  sweeper.RunSweeper(stop);
  // Only the ticker is passed in the options, so the ten seconds are the sweeper's own default.
  EXPECT_EQ(ticker.intervals, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10)});
  // Sweeps at +10 s (kept) and +20 s (expired at +15 s), a third with nothing left; the fourth
  // wait finds no tick.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 0, 0}));
  EXPECT_EQ(kicker_.kicked(), std::vector<std::string>{"c1"});

  stop.Stop();
  ticker.ticks = 5;
  sweeper.RunSweeper(stop);  // returns at once once stopped
  // Four waits came from the first run and one from this one. Ticks were raised beforehand, so it
  // is the stop that ends the run.
  EXPECT_EQ(ticker.waits, 5);
}

TEST_F(HumanSessionsTest, ConcurrentPutGetDropKeepTheTableAndGaugeConsistent) {
  constexpr int kThreads = 6, kIds = 8, kRounds = 2000;
  // Set from several threads, hence atomic; it is read once they have all been joined.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int conn = 0;  // this thread's connection
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "c" + std::to_string((i + t) % kIds);
        switch ((i + t) % 4) {
          case 0:
          case 1:
            table_.Put(id, Oidc(id, kNow + i, &conn));
            break;
          case 2:
            table_.Drop(id, (i % 8 == 2) ? nullptr : &conn);
            break;
          default:
            if (auto s = table_.Get(id); s && s->verified.sub != id) torn = true;
            // The snapshot is walked while other threads keep storing sessions. Each session was
            // built with its client id as sub, so a key paired with another sub would reveal a
            // mixed-up entry.
            for (const auto& [k, s] : table_.Snapshot()) {
              if (s->verified.sub != k) torn = true;
            }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  // Compared only after the joins. If the gauge were set outside the order of the table's changes,
  // an older count could be written last and remain.
  EXPECT_EQ(SessionsGauge(), static_cast<double>(table_.Size()));
  EXPECT_LE(table_.Size(), static_cast<size_t>(kIds));
}

}  // namespace
}  // namespace nerra::mqttsrv
