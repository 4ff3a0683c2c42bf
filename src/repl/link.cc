/*
 * Turns a parent's HTTP answers into errors with a readable cause, and paces how a child logs and
 * retries. MakeReplError attaches a ReplError as payload, which AsReplError recovers and BacksOff
 * tests. LinkState counts failures per lane under a mutex, while Backoff computes growing random
 * waits.
 */
#include "repl/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"

namespace nerra::repl {

std::string ReplicationStatusMeaning(int status) {
  std::string_view what;
  switch (status) {
    case 401:
      what =
          "the parent did not accept this node's key: it has not enrolled this node yet, or the "
          "key it pinned is not ours (enroll the node at the parent)";
      break;
    case 403:
      what =
          "the parent read the request and refused it (an identity that may not use this door, "
          "or a record offered on a stream it may not travel on)";
      break;
    case 404:
      what = "the parent does not serve this route (wrong URL, or an older build)";
      break;
    case 413:
      what = "the batch exceeded the parent's request bound";
      break;
    case 429:
      what = "the parent is rate-limiting this child";
      break;
    default:
      if (status >= 500) what = "the parent failed to serve the request";
      break;
  }
  // A status without an explanation, such as 302, gives just "http 302".
  if (what.empty()) return fmt::format("http {}", status);
  return fmt::format("http {} \xE2\x80\x94 {}", status, what);
}

std::string ReplError::Text() const {
  if (body.empty()) return fmt::format("{}: {}", route, ReplicationStatusMeaning(status));
  return fmt::format("{}: {} \xE2\x80\x94 the parent's answer: {}", route,
                     ReplicationStatusMeaning(status), body);
}

std::string ReadReason(std::string_view body) {
  // The cut comes before the trim, so a body opening with 512 spaces yields an empty reason.
  body = body.substr(0, 512);
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!body.empty() && space(body.front())) body.remove_prefix(1);
  while (!body.empty() && space(body.back())) body.remove_suffix(1);
  return std::string(body);
}

Error MakeReplError(std::string route, int status, std::string_view body,
                    std::chrono::seconds retry_after) {
  ReplError e{std::move(route), status, ReadReason(body), retry_after};
  // The text must be built before e is moved into the payload.
  std::string text = e.Text();
  return Error::WithPayload(std::move(e), std::move(text));
}

std::chrono::seconds RetryAfterOf(std::string_view header) {
  int64_t secs = 1;
  if (!header.empty()) {
    const char* end = header.data() + header.size();
    auto [at, ec] = std::from_chars(header.data(), end, secs);
    // A number too large for int64 leaves secs unchanged, so the cap is set here. "120" also ends
    // at 60 through the clamp, while "0", "5s" and an HTTP date give 1.
    if (ec == std::errc::result_out_of_range && at == end) {
      secs = kMaxRetryAfter.count();
    } else if (ec != std::errc() || at != end) {
      secs = 1;
    }
  }
  return std::clamp(std::chrono::seconds(secs), std::chrono::seconds(1), kMaxRetryAfter);
}

const ReplError* AsReplError(const Error& err) { return As<ReplError>(err); }

LinkState::Report LinkState::Failed(std::string_view lane, SteadyTime now) {
  MutexLock l(mu_);
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) {
    lanes_.emplace(std::string(lane), LaneFailure{now, now, 1});
    return {true, 1, std::chrono::nanoseconds(0)};
  }
  LaneFailure& f = it->second;
  ++f.attempts;
  // last_logged moves only when a record is due: failures at 0, 100 and 300 seconds log the first
  // and third, the third reporting 3 attempts. Unlogged failures still count.
  if (now - f.last_logged < std::chrono::seconds(300)) return {false, f.attempts, now - f.since};
  f.last_logged = now;
  return {true, f.attempts, now - f.since};
}

LinkState::Report LinkState::Recovered(std::string_view lane, SteadyTime now) {
  MutexLock l(mu_);
  auto it = lanes_.find(lane);
  // Without an open run the default report has log false, so routine successes stay silent.
  if (it == lanes_.end()) return {};
  Report r{true, it->second.attempts, now - it->second.since};
  lanes_.erase(it);
  return r;
}

std::chrono::seconds RoundSeconds(std::chrono::nanoseconds d) {
  // Exact halves go to the even second: 2.5 s becomes 2 s.
  return std::chrono::round<std::chrono::seconds>(d);
}

Backoff::Backoff(std::chrono::nanoseconds base, std::chrono::nanoseconds cap)
    : base_(base), cap_(cap) {
  uint32_t seed = 0;
  RandomBytes(&seed, sizeof seed);
  rng_.seed(seed == 0 ? 1 : seed);
}

std::chrono::nanoseconds Backoff::Next() {
  // The count stops at 62, so a long refusal can't overflow it.
  if (refusals_ < 62) ++refusals_;
  std::chrono::nanoseconds d = base_;
  // Doubling stops once d reaches the cap, which bounds its growth. With the defaults, the third
  // refusal waits 1 to 2 s; the seventh reaches 32 s, is cut to 30 s, and waits 15 to 30 s.
  for (int i = 1; i < refusals_ && d < cap_; ++i) d *= 2;
  d = std::min(d, cap_);
  const int64_t half = d.count() / 2;
  std::uniform_int_distribution<int64_t> pick(half, d.count());
  return std::chrono::nanoseconds(pick(rng_));
}

bool BacksOff(const Error& err) {
  const ReplError* e = AsReplError(err);
  // A transport failure carries no ReplError and gives false, as do 429 and 5xx answers.
  return e != nullptr && (e->status == 401 || e->status == 403);
}

}  // namespace nerra::repl
