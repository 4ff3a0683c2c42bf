/*
 * Keeps connected people's sessions in a map of shared, immutable records and periodically ends
 * those that are no longer valid. Writers change the map under the lock, while readers take a
 * shared pointer and go on using the session after the lock is released, even if it is dropped
 * meanwhile. A sweep judges a copy of the map, kicks the client of each invalid session and then
 * removes the entry only if the table still holds that very object.
 */
#include "mqttsrv/human_sessions.h"

#include <utility>

#include "metrics/metrics.h"
#include "tokenauth/tokenauth.h"

namespace nerra::mqttsrv {

HumanSessions::HumanSessions(metrics::Metrics& metrics) : metrics_(metrics) {}

void HumanSessions::SetGauge() { metrics_.SetHumanSessions(static_cast<int64_t>(m_.size())); }

size_t HumanSessions::Put(const std::string& client_id, HumanSession session) {
  // Allocated before the lock is taken to keep the locked part short. Each Put makes a new object,
  // and DropIfCurrent relies on that to tell two sessions under one id apart.
  auto stored = std::make_shared<const HumanSession>(std::move(session));
  WriterLock l(mu_);
  m_[client_id] = std::move(stored);
  SetGauge();
  return m_.size();
}

std::shared_ptr<const HumanSession> HumanSessions::Get(const std::string& client_id) const {
  ReaderLock l(mu_);
  auto it = m_.find(client_id);
  return it == m_.end() ? nullptr : it->second;
}

template <typename Match>
size_t HumanSessions::DropWhere(const std::string& client_id, Match match) {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the lock is
  // released first.
  std::shared_ptr<const HumanSession> dropped;  // freed outside the lock
  WriterLock l(mu_);
  auto it = m_.find(client_id);
  // The match runs under the write lock, which makes test and removal one step; it must not call
  // back into the table.
  if (it != m_.end() && match(it->second)) {
    dropped = std::move(it->second);
    m_.erase(it);
    SetGauge();
  }
  return m_.size();
}

namespace {

// Whether a session belongs to connection `conn` as Drop and Get judge it.
bool StoredBy(const HumanSession& s, const void* conn) {
  return conn == nullptr || s.conn == nullptr || s.conn == conn;
}

}  // namespace

std::shared_ptr<const HumanSession> HumanSessions::Get(const std::string& client_id,
                                                       const void* conn) const {
  std::shared_ptr<const HumanSession> s = Get(client_id);
  return s && StoredBy(*s, conn) ? s : nullptr;
}

size_t HumanSessions::Drop(const std::string& client_id, const void* conn) {
  return DropWhere(client_id, [conn](const std::shared_ptr<const HumanSession>& s) {
    return StoredBy(*s, conn);
  });
}

size_t HumanSessions::DropIfCurrent(const std::string& client_id,
                                    const std::shared_ptr<const HumanSession>& session) {
  // Compares pointers, not contents: an equal session stored since the snapshot is another object
  // and stays.
  return DropWhere(
      client_id, [&session](const std::shared_ptr<const HumanSession>& s) { return s == session; });
}

HumanSessions::Map HumanSessions::Snapshot() const {
  ReaderLock l(mu_);
  return m_;
}

size_t HumanSessions::Size() const {
  ReaderLock l(mu_);
  return m_.size();
}

Status VerifierPersonalAccessTokenCheck::VerifyPersonalAccessTokenSession(
    std::string_view credential_id, std::string_view credential_digest, std::string_view scope,
    int64_t now_unix_nanos) const {
  return verifier_->VerifyPersonalAccessTokenSession(credential_id, credential_digest, scope,
                                                     now_unix_nanos);
}

HumanSessionSweeper::HumanSessionSweeper(HumanSessions* sessions, HumanKicker* kicker,
                                         const PersonalAccessTokenCheck* pat_check,
                                         metrics::Metrics& metrics, log::Logger logger,
                                         const TimeSource& time, Options options)
    : sessions_(sessions),
      kicker_(kicker),
      pat_check_(pat_check),
      metrics_(metrics),
      log_(std::move(logger)),
      time_(time),
      options_(std::move(options)) {}

std::string_view HumanSessionSweeper::Invalid(const HumanSession& session,
                                              int64_t now_unix_nanos) const {
  const uns::Verified& s = session.verified;
  // Expiry is judged first, so an expired personal access token ends as "expired" without a
  // re-check.
  if (now_unix_nanos >= SaturatedUnixNanos(s.exp)) return "expired";
  if (s.credential != "pat") return "";
  if (pat_check_ == nullptr) return tokenauth::ReasonName(tokenauth::Reason::kBadToken);
  Status ok = pat_check_->VerifyPersonalAccessTokenSession(s.credential_id, s.credential_digest,
                                                           kScope, now_unix_nanos);
  return ok.ok() ? "" : tokenauth::ReasonCode(ok.error());
}

size_t HumanSessionSweeper::SweepInvalidHumanSessions(int64_t now_unix_nanos) {
  size_t ended = 0;
  // Looping over a copy lets DropIfCurrent erase from the table without invalidating the
  // iteration.
  for (const auto& [id, session] : sessions_->Snapshot()) {
    std::string_view reason = Invalid(*session, now_unix_nanos);
    if (reason.empty()) continue;
    // False when no client was disconnected, for example because it had already gone. The session
    // still ends: with three invalid sessions and one client gone, the sweep returns 3 but counts
    // two kicks.
    if (kicker_->KickHuman(id, session->conn)) {
      metrics_.SessionKick();
      log_.Info("human session invalid — kicked", {{"client", id}, {"reason", reason}});
    }
    sessions_->DropIfCurrent(id, session);
    ++ended;
  }
  return ended;
}

void HumanSessionSweeper::RunSweeper(const StopSignal& stop) {
  std::unique_ptr<Ticker> ticker =
      options_.ticker ? options_.ticker(kInterval) : NewTicker(kInterval);
  while (ticker->Wait(stop)) {
    // Expiry is a wall-clock time, so the clock is read afresh for each sweep, apart from the
    // ticker that paces the loop.
    SweepInvalidHumanSessions(UnixNanos(time_.SystemNow()));
  }
}

}  // namespace nerra::mqttsrv
