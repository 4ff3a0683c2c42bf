// The request limiter: admits or refuses one request at a time for an HTTP listener or the
// replication door.
//
// A request is admitted under a route class for a caller key ("api" for "203.0.113.7") under the
// `Policy` of that class, through three limits: a token bucket per class and caller, a cap on the
// requests of one caller in one class in flight at once, and a cap on the requests of one class in
// flight at once over all callers. An admitted request holds its place until its `Release` runs
// (or is destroyed); a refused one is told how long to wait before retrying.
//
//   httplimit::Admission a = limiter.Acquire("api", caller, policy);
//   if (!a.admitted) return TooMany(a.retry_after_ns);
//   ... handle ...              // a.release frees the place when it goes out of scope
//
// The limiter knows nothing of HTTP, logs nothing and counts nothing: its users pick the class,
// the key and the policy, and turn a refusal into their answer. Thread-safe: one mutex per
// limiter, held for the few map operations of an `Acquire` or a release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "base/time_source.h"

namespace nerra::httplimit {

// The limits of one route class. A cap of 0 or less is off; the token bucket is on only when both
// `rate_per_second` and `burst` are above 0.
struct Policy {
  double rate_per_second = 0;         // tokens added to a caller's bucket per second
  int64_t burst = 0;                  // bucket capacity, and its content when it is made
  int64_t per_caller_concurrent = 0;  // requests of one caller of this class in flight at once
  int64_t global_concurrent = 0;      // requests of this class in flight at once, all callers
};

class Release;
struct Admission;

class Limiter {
 public:
  static constexpr size_t kMaxCallers = 16384;
  static constexpr int64_t kIdleTTLNanos = 10LL * 60 * 1'000'000'000;
  static constexpr int64_t kSweepEveryNanos = 60LL * 1'000'000'000;

  // Buckets fill by `time`'s monotonic clock; `time` must outlive the limiter.
  explicit Limiter(const TimeSource& time);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Admits or refuses one request of `route_class` from `caller`. Never fails. Refusals, the
  // first that applies: a new caller while kMaxCallers buckets exist and none is idle (1 s); the
  // caller at its per-caller cap (1 s); the class at its global cap (1 s); an empty bucket (the
  // time until it holds one token, at least 1 ms). No refusal consumes a token or a place.
  Admission Acquire(std::string_view route_class, std::string_view caller, const Policy& policy)
      EXCLUDES(mu_);

  // The number of buckets held (tests and diagnostics).
  size_t BucketCount() const EXCLUDES(mu_);

 private:
  friend class Release;
  struct Bucket {
    double tokens = 0;
    int64_t last = 0;       // last refill
    int64_t last_seen = 0;  // last ask or release
    int64_t active = 0;     // requests in flight
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  void SweepLocked(int64_t now) REQUIRES(mu_);
  void EvictOldestIdleLocked() REQUIRES(mu_);
  void ReleaseOne(Bucket* bucket, int64_t* in_flight) EXCLUDES(mu_);

  int64_t NowNanos() const { return MonotonicNanos(time_.MonotonicNow()); }

  const TimeSource& time_;
  mutable Mutex mu_;
  // Bucket key: the class, one zero byte, the caller key. Nodes are stable, so a release holds a
  // pointer to its bucket; a bucket with requests in flight is never dropped.
  StringMap<Bucket> buckets_ GUARDED_BY(mu_);
  // In flight per class; an entry, once made, stays.
  StringMap<int64_t> global_ GUARDED_BY(mu_);
  bool swept_ GUARDED_BY(mu_) = false;
  int64_t last_sweep_ GUARDED_BY(mu_) = 0;
  std::string key_scratch_ GUARDED_BY(mu_);
};

// The place of an admitted request. Move-only; the first call of Release (or the destruction of
// a handle that was never released) gives the place back, later calls do nothing. An empty
// handle (a refusal, or one moved from) releases nothing. The limiter must outlive it.
class Release {
 public:
  Release() = default;
  ~Release() { (*this)(); }
  Release(Release&& other) noexcept;
  Release& operator=(Release&& other) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  // Gives the place back once; safe to call from several threads at once.
  void operator()();
  explicit operator bool() const { return limiter_ != nullptr && !done_.load(); }

 private:
  friend class Limiter;
  Release(Limiter* limiter, Limiter::Bucket* bucket, int64_t* in_flight)
      : limiter_(limiter), bucket_(bucket), in_flight_(in_flight) {}

  Limiter* limiter_ = nullptr;
  Limiter::Bucket* bucket_ = nullptr;  // the admitting one (never dropped while it has requests)
  int64_t* in_flight_ = nullptr;       // the class's count (never removed)
  std::atomic<bool> done_{false};
};

struct Admission {
  Release release;             // holds the place; empty on refusal
  int64_t retry_after_ns = 0;  // 0 when admitted
  bool admitted = false;
};

}  // namespace nerra::httplimit
