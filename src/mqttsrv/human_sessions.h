// HumanSessions: the people connected on the human listeners ("human-tcp", "human-ws") with the
// identity and token facts that authenticated each connection, and the sweep that disconnects
// people whose token has expired or whose personal access token no longer holds.
//
//   HumanSessions sessions(metrics);                     // gauge nerra_human_sessions
//   sessions.Put(cl.ID(), {verified, &cl});              // on a person's CONNECT
//   if (auto s = sessions.Get(cl.ID())) Judge(s->verified.entry);  // every access check
//   sessions.Drop(cl.ID(), &cl);                         // on that connection's disconnect
//
//   HumanSessionSweeper sweeper(&sessions, &kicker, &pat_check, metrics, logger, time);
//   sweeper.RunSweeper(stop);                                    // one sweep every 10 seconds
//
// Each stored session remembers the connection that stored it (`conn`, compared by address
// only). A disconnect or a sweep removes a session only while it is still the one that
// connection stored, so a person who reconnects under the same client id keeps the new
// connection's session when the broker's take-over ends the old one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"
#include "uns/caller.h"

namespace nerra::metrics {
class Metrics;
Metrics& NullMetrics();
}  // namespace nerra::metrics
namespace nerra::tokenauth {
class Verifier;
}  // namespace nerra::tokenauth

namespace nerra::mqttsrv {

// One connected person: the token the connection presented, as the token verifier accepted it.
struct HumanSession {
  uns::Verified verified;  // its entry is of kind "human"
  // The connection that stored the session (the broker's Client), compared by address only and
  // never dereferenced. Null: no connection in particular (then any drop removes it).
  const void* conn = nullptr;
};

// The session table, keyed by client id. Thread-safe: Put and Drop take the write lock, Get and
// Snapshot the read lock, each only for the map access. The gauge nerra_human_sessions is set to
// the table's size under the write lock after every change, so it never shows a stale size.
class HumanSessions {
 public:
  using Map = std::map<std::string, std::shared_ptr<const HumanSession>>;

  // `metrics` must outlive the table.
  explicit HumanSessions(metrics::Metrics& metrics = metrics::NullMetrics());
  HumanSessions(const HumanSessions&) = delete;
  HumanSessions& operator=(const HumanSessions&) = delete;

  // Stores `session` under `client_id`, replacing any; returns the table's size.
  size_t Put(const std::string& client_id, HumanSession session) EXCLUDES(mu_);
  // The session under `client_id`, or null.
  std::shared_ptr<const HumanSession> Get(const std::string& client_id) const EXCLUDES(mu_);
  // The session under `client_id` only while connection `conn` stored it (or it was stored with
  // no connection): what a connection being taken over, or its will, may still act on.
  std::shared_ptr<const HumanSession> Get(const std::string& client_id, const void* conn) const
      EXCLUDES(mu_);
  // Removes the session under `client_id`; with `conn` set, only when that connection stored it
  // (a session stored with a null `conn` is removed by any drop). Returns the table's size.
  size_t Drop(const std::string& client_id, const void* conn = nullptr) EXCLUDES(mu_);
  // Removes the session under `client_id` only while it is `session` itself (one taken from a
  // snapshot); returns the table's size.
  size_t DropIfCurrent(const std::string& client_id,
                       const std::shared_ptr<const HumanSession>& session) EXCLUDES(mu_);
  // A copy of the whole table (the sessions themselves are shared, immutable).
  Map Snapshot() const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  void SetGauge() REQUIRES(mu_);
  template <typename Match>
  size_t DropWhere(const std::string& client_id, Match match) EXCLUDES(mu_);

  metrics::Metrics& metrics_;
  mutable SharedMutex mu_;
  Map m_ GUARDED_BY(mu_);
};

// Disconnects a person's connection; the MQTT service implements it over the broker.
class HumanKicker {
 public:
  virtual ~HumanKicker() = default;
  // Disconnects the client registered under `client_id` with "not authorized" (0x87) when there
  // is one and (with `conn` set) it is that connection; true when a client was disconnected.
  virtual bool KickHuman(const std::string& client_id, const void* conn) = 0;
};

// The token verifier's re-check of a session opened with a personal access token.
class PersonalAccessTokenCheck {
 public:
  virtual ~PersonalAccessTokenCheck() = default;
  // OK while the token `credential_id` is still defined with `credential_digest`, unexpired at
  // `now_unix_nanos` and of `scope`; else an error carrying the verifier's typed refusal.
  virtual Status VerifyPersonalAccessTokenSession(std::string_view credential_id,
                                                  std::string_view credential_digest,
                                                  std::string_view scope,
                                                  int64_t now_unix_nanos) const = 0;
};

// The check over the node's token verifier, which must outlive it.
class VerifierPersonalAccessTokenCheck final : public PersonalAccessTokenCheck {
 public:
  explicit VerifierPersonalAccessTokenCheck(const tokenauth::Verifier* verifier)
      : verifier_(verifier) {}
  Status VerifyPersonalAccessTokenSession(std::string_view credential_id,
                                          std::string_view credential_digest,
                                          std::string_view scope,
                                          int64_t now_unix_nanos) const override;

 private:
  const tokenauth::Verifier* const verifier_;
};

struct HumanSessionSweeperOptions {
  // Makes the ticker of RunSweeper (the steady clock when empty).
  TickerFactory ticker;
};

// The sweep of the session table.
class HumanSessionSweeper {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  // The scope a person's personal access token must keep.
  static constexpr std::string_view kScope = "broker-mqtt";

  using Options = HumanSessionSweeperOptions;

  // `sessions`, `kicker` and `metrics` must outlive the sweeper. `pat_check` may be null when the
  // node has no token verifier (then personal access token sessions end as "bad_token"), or must
  // outlive it too. `logger` is the service's logger. The wall clock of RunSweeper's sweeps is
  // read from `time`, which must outlive the sweeper.
  HumanSessionSweeper(HumanSessions* sessions, HumanKicker* kicker,
                      const PersonalAccessTokenCheck* pat_check, metrics::Metrics& metrics,
                      log::Logger logger, const TimeSource& time, Options options = {});

  // One sweep at `now_unix_nanos` over a snapshot of the table (no lock held while it verifies
  // or kicks). A session ends when now is not before its expiry ("expired"), or, for a personal
  // access token, when the re-check fails (its reason); its client is kicked (counted and logged
  // "human session invalid — kicked") and the session dropped. Returns how many sessions ended.
  size_t SweepInvalidHumanSessions(int64_t now_unix_nanos);
  // Sweeps every 10 seconds (the first 10 seconds after the start) until `stop` closes.
  void RunSweeper(const StopSignal& stop);

 private:
  // Why a session ends at `now`, or "" when it stays.
  std::string_view Invalid(const HumanSession& s, int64_t now_unix_nanos) const;

  HumanSessions* const sessions_;
  HumanKicker* const kicker_;
  const PersonalAccessTokenCheck* const pat_check_;
  metrics::Metrics& metrics_;
  const log::Logger log_;
  const TimeSource& time_;
  const Options options_;
};

}  // namespace nerra::mqttsrv
