/*
 * Admits or refuses requests using a token bucket for each pair of route class and caller, a cap
 * on that pair's requests in flight and a cap on the whole class. Acquire finds or creates the
 * bucket, refills it, applies the checks and, on success, returns a Release pointing at the two
 * counters it raised. Calling the Release lowers them once; until then the bucket can be neither
 * swept nor evicted. The mutex guards the buckets and class counts.
 */
#include "httplimit/httplimit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/time_source.h"

namespace nerra::httplimit {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;

bool BucketOn(const Policy& p) { return p.rate_per_second > 0 && p.burst > 0; }

}  // namespace

Limiter::Limiter(const TimeSource& time) : time_(time) {}

size_t Limiter::BucketCount() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

Admission Limiter::Acquire(std::string_view route_class, std::string_view caller,
                           const Policy& policy) {
  const int64_t now = NowNanos();
  Admission out;
  auto refuse = [&out](int64_t retry_after_ns) {
    out.retry_after_ns = retry_after_ns;
    return std::move(out);
  };

  MutexLock lock(mu_);
  SweepLocked(now);
  key_scratch_.assign(route_class);
  // The separator keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share a
  // bucket.
  key_scratch_.push_back('\0');
  key_scratch_.append(caller);
  auto it = buckets_.find(std::string_view(key_scratch_));
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxCallers) EvictOldestIdleLocked();
    // Still full after the eviction means every bucket has a request in flight, so a new caller
    // has to wait.
    if (buckets_.size() >= kMaxCallers) return refuse(kSecond);
    Bucket fresh;
    fresh.tokens = static_cast<double>(policy.burst);
    fresh.last = now;
    fresh.last_seen = now;
    it = buckets_.emplace(key_scratch_, fresh).first;
  }
  Bucket& b = it->second;
  b.last_seen = now;

  // Refill.
  if (!BucketOn(policy)) {
    // Moving `last` on while the bucket is off means that this time earns no tokens if a later
    // policy turns it on.
    b.last = now;
  } else if (const int64_t elapsed = now - b.last; elapsed > 0) {
    const double seconds =
        static_cast<double>(elapsed / kSecond) + static_cast<double>(elapsed % kSecond) / 1e9;
    b.tokens =
        std::min(static_cast<double>(policy.burst), b.tokens + seconds * policy.rate_per_second);
    b.last = now;
  }

  // Both concurrency checks come before the token is taken, so a request they refuse costs none.
  if (policy.per_caller_concurrent > 0 && b.active >= policy.per_caller_concurrent) {
    return refuse(kSecond);
  }
  auto g = global_.find(route_class);
  const int64_t in_class = g == global_.end() ? 0 : g->second;
  if (policy.global_concurrent > 0 && in_class >= policy.global_concurrent) {
    return refuse(kSecond);
  }
  if (BucketOn(policy)) {
    if (b.tokens < 1) {
      // The time until one whole token is there: with 0.25 tokens at 2 per second it is 0.75 / 2,
      // or 375,000,000 ns.
      const double wait = std::ceil((1 - b.tokens) / policy.rate_per_second * 1e9);
      // Beyond the int64 range (a rate near zero) the wait is held at its largest value.
      const int64_t ns = wait >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(wait);
      return refuse(std::max(ns, kMillisecond));
    }
    b.tokens -= 1;
  }
  if (g == global_.end()) g = global_.emplace(std::string(route_class), 0).first;
  ++b.active;
  ++g->second;
  // The Release keeps addresses inside both maps, so their elements must not move while it is
  // outstanding.
  out.release = Release(this, &b, &g->second);
  out.admitted = true;
  return out;
}

void Limiter::SweepLocked(int64_t now) {
  if (swept_ && now - last_sweep_ < kSweepEveryNanos) return;
  std::erase_if(buckets_, [now](const auto& kv) {
    return kv.second.active == 0 && now - kv.second.last_seen > kIdleTTLNanos;
  });
  swept_ = true;
  last_sweep_ = now;
}

void Limiter::EvictOldestIdleLocked() {
  auto victim = buckets_.end();
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    if (it->second.active != 0) continue;
    if (victim == buckets_.end() || it->second.last_seen < victim->second.last_seen) victim = it;
  }
  if (victim != buckets_.end()) buckets_.erase(victim);
}

void Limiter::ReleaseOne(Bucket* bucket, int64_t* in_flight) {
  MutexLock lock(mu_);
  if (bucket->active > 0) {
    --bucket->active;
    // Idle time runs from the end of a request, so a long one is not swept as soon as it finishes.
    bucket->last_seen = NowNanos();
  }
  if (*in_flight > 0) --*in_flight;
}

Release::Release(Release&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      bucket_(std::exchange(other.bucket_, nullptr)),
      in_flight_(std::exchange(other.in_flight_, nullptr)),
      done_(other.done_.load()) {}

Release& Release::operator=(Release&& other) noexcept {
  // Gives back the slot already held before taking over the other one; otherwise its counters
  // would stay raised.
  if (this != &other) {
    (*this)();
    limiter_ = std::exchange(other.limiter_, nullptr);
    bucket_ = std::exchange(other.bucket_, nullptr);
    in_flight_ = std::exchange(other.in_flight_, nullptr);
    done_.store(other.done_.load());
  }
  return *this;
}

void Release::operator()() {
  // The exchange lets only the first call through, so a repeated one cannot lower the counters
  // twice.
  if (limiter_ == nullptr || done_.exchange(true)) return;
  limiter_->ReleaseOne(bucket_, in_flight_);
}

}  // namespace nerra::httplimit
