// The health of a child's link to its parent: the link status shown by the health answer, the
// parent's refusals as errors that explain its HTTP status, the per-lane failure runs that keep a
// lasting outage to one log record every 5 minutes, and the back-off after the parent refused
// this node's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace nerra::repl {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- Status -------------------------------------------------------------------------------------

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateUnauthorized = "unauthorized";
inline constexpr std::string_view kStateConnected = "connected";

// The link status: its state and when the state last changed (Unix nanoseconds, UTC). (Named
// LinkStatus here so that it does not hide nerra::Status inside this namespace.)
struct LinkStatus {
  std::string state;
  int64_t since_unix_nanos = 0;

  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// ---- The parent's refusals --------------------------------------------------------------------

// "http %d — <what the status means>" for a parent's answer.
std::string ReplicationStatusMeaning(int status);

// A parent's answer other than the one expected. Carried as the payload of an Error whose text
// is "%s: %s — the parent's answer: %s" (route, meaning, body), or "%s: %s" without a body.
struct ReplError {
  std::string route;  // "replicate to <url>" or "downlink from <url>"
  int status = 0;
  std::string body;  // the first 512 bytes of the answer, white space trimmed
  // For a 429: how long the parent asked this node to wait (its Retry-After, see
  // RetryAfterOf).
  std::chrono::seconds retry_after{0};

  std::string Text() const;
  // The parent read the request and refused it (400..499), as opposed to an outage.
  bool Refused() const { return status >= 400 && status <= 499; }
};

Error MakeReplError(std::string route, int status, std::string_view body,
                    std::chrono::seconds retry_after = std::chrono::seconds(0));
// The wait a 429's Retry-After header asks for: whole seconds, from 1 (also for a header that is
// absent or not a number of seconds) up to kMaxRetryAfter, so that a parent cannot silence the
// link for longer.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};
std::chrono::seconds RetryAfterOf(std::string_view header);
// The first 512 bytes of an answer body with white space trimmed at both ends.
std::string ReadReason(std::string_view body);
// The parent's answer carried by `err`, or nullptr for a transport failure.
const ReplError* AsReplError(const Error& err);

// ---- Failure runs per lane ----------------------------------------------------------------------

// Lanes: "uplink:<stream>" and "hello".
class LinkState {
 public:
  struct Report {
    bool log = false;
    int64_t attempts = 0;
    std::chrono::nanoseconds since_first{0};  // time since the run's first failure
  };

  // Counts a failure: the first of a run is logged, then at most one every 5 minutes.
  Report Failed(std::string_view lane, SteadyTime now) EXCLUDES(mu_);
  // Ends the lane's run: logged when there was one.
  Report Recovered(std::string_view lane, SteadyTime now) EXCLUDES(mu_);

 private:
  struct LaneFailure {
    SteadyTime since;
    SteadyTime last_logged;
    int64_t attempts = 0;
  };
  Mutex mu_;
  std::map<std::string, LaneFailure, std::less<>> lanes_ GUARDED_BY(mu_);
};

// Rounds to whole seconds for the log (`down_for`, `held_for`, `waited`).
std::chrono::seconds RoundSeconds(std::chrono::nanoseconds d);

// ---- Back-off after 401 and 403 -----------------------------------------------------------------

// The longest wait after the parent refused this node's key: once the parent enrols the node,
// the link is up within half a minute however long it was refused.
inline constexpr std::chrono::seconds kRefusalBackoffCap{30};

// Exponential back-off with jitter: after the n-th refusal in a row the wait is drawn from
// [d/2, d] with d = base * 2^(n-1), at most `cap`. Reset by any success. Not thread-safe: each
// task keeps its own.
class Backoff {
 public:
  explicit Backoff(std::chrono::nanoseconds base = std::chrono::milliseconds(500),
                   std::chrono::nanoseconds cap = kRefusalBackoffCap);
  // The wait before the next attempt after one more refusal.
  std::chrono::nanoseconds Next();
  void Reset() { refusals_ = 0; }
  int refusals() const { return refusals_; }

 private:
  std::chrono::nanoseconds base_, cap_;
  int refusals_ = 0;
  std::minstd_rand rng_;
};

// True for the parent's answers after which a child backs off: 401 and 403.
bool BacksOff(const Error& err);

}  // namespace nerra::repl
