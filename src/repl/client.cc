// The child's link: construction, the replicate and downlink requests, and the blob requests.
#include "repl/client.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time_source.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "net/tls.h"

namespace nerra::repl {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// 30 seconds plus 1 second for every whole 32768 bytes.
int64_t SizedDeadlineNanos(int64_t bytes) {
  // Whole blocks only: 32767 bytes give 30 seconds, 32768 give 31 and 1 MiB gives 62. A length of
  // -1, used for "unknown", gets the bare 30 seconds.
  return 30 * kSecond + (bytes > 0 ? bytes / 32768 : 0) * kSecond;
}

// The status line's text as Go's http.Response.Status gives it ("404 Not Found").
std::string StatusLine(int code) {
  std::string_view phrase;
  switch (code) {
    case 200:
      phrase = "OK";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 413:
      phrase = "Request Entity Too Large";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A code without a phrase above is given as its number alone, such as "418".
  if (phrase.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, phrase);
}

// A digest becomes part of a request path: only 64 lower-case hex characters pass.
nerra::Status CheckDigest(std::string_view digest) {
  if (!IsLowerHex(digest, 64)) return ErrNotSHA256;
  return OkStatus();
}

// Request paths are appended with a leading slash, so "base//" must become "base" for "/replicate"
// to follow a single one.
std::string TrimBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The same formula that ReplicateBody applies to its request, for callers that need to know how
// long one may take.
std::chrono::nanoseconds ReplicateDeadline(size_t bytes) {
  return std::chrono::nanoseconds(SizedDeadlineNanos(static_cast<int64_t>(bytes)));
}

Client::Client(net::Runtime& rt, std::string base, std::string pub, uint64_t max_body,
               log::Logger log, const TimeSource& time)
    : rt_(rt),
      time_(time),
      base_(std::move(base)),
      parent_pub_(std::move(pub)),
      log_(std::move(log)),
      max_replicate_body_(max_body),
      pace_(std::make_unique<httplimit::Limiter>(time)),
      window_(log::SuppressionWindow::kDefaultWindow, time),
      records_wake_(time),
      blobs_wake_(time) {
  status_ = LinkStatus{std::string(kStateConnecting), UnixNanos(time_.SystemNow())};
}

Client::~Client() = default;

// Builds the link without contacting the parent. The child presents a certificate made from its
// own identity, and the parent is checked against its pinned public key. Any failing step drops
// the half-built client.
Result<std::unique_ptr<Client>> Client::New(net::Runtime& rt, std::string parent_url,
                                            std::string parent_pub_hex,
                                            const identity::Identity& id, uint64_t max_record_bytes,
                                            std::optional<log::Logger> logger,
                                            const TimeSource& time) {
  NERRA_ASSIGN_OR_RETURN(identity::CertPair pair, id.SelfSignedCert("nerra-child"));
  NERRA_ASSIGN_OR_RETURN(auto tls,
                         net::NewClientTls(net::CertificatePem{pair.cert_pem, pair.key_pem}));
  log::Logger lg = logger.value_or(log::Default()).With({{"comp", "repl-client"}});
  std::unique_ptr<Client> c(new Client(rt, TrimBase(std::move(parent_url)), parent_pub_hex,
                                       ReplicationRequestBound(max_record_bytes), std::move(lg),
                                       time));
  // Both HTTP clients are made from these options and so share the certificate, the pin and the
  // timeouts; they differ only in the response bound, which is 1 GiB for `http_`.
  net::ClientOptions o;
  o.tls = tls;
  o.peer_check = net::PinKey(parent_pub_hex, "parent");
  o.connect_timeout_ns = 10 * kSecond;
  o.idle_conn_timeout_ns = 90 * kSecond;
  o.max_response_bytes = uint64_t{1} << 30;
  NERRA_ASSIGN_OR_RETURN(c->http_, net::HttpClient::New(rt, o));
  o.max_response_bytes = 0;  // blob bodies are capped by the blob store that takes them
  NERRA_ASSIGN_OR_RETURN(c->blob_http_, net::HttpClient::New(rt, o));
  return c;
}

LinkStatus Client::Status() const {
  MutexLock l(status_mu_);
  return status_;
}

// A repeated state returns early, so the time in LinkStatus is that of the last real change and
// not of the last report.
void Client::SetStatus(std::string_view state) {
  MutexLock l(status_mu_);
  if (status_.state == state) return;
  status_ = LinkStatus{std::string(state), UnixNanos(time_.SystemNow())};
}

// The flag is a latch: a notification that comes while nobody waits is kept for the next Wait, and
// several before that Wait count as one.
void WakeUp::Notify() {
  {
    MutexLock l(mu_);
    if (woken_) return;
    woken_ = true;
  }
  cv_.notify_all();
}

// Returns on a notification, a stop or the timeout without telling which; callers have to look at
// their own state and at `stop` afterwards.
void WakeUp::Wait(std::chrono::nanoseconds timeout, const StopSignal& stop) {
  // The stop signal wakes the wait too (subscribing changes nothing the caller can see).
  StopSignal& s = const_cast<StopSignal&>(stop);
  // Subscribed before `mu_` is taken, because the callback locks `mu_` itself and would deadlock
  // if it ran on this thread under the lock.
  const uint64_t sub = s.OnStop([this] {
    {
      MutexLock l(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  });
  {
    MutexLock l(mu_);
    const auto until = time_.MonotonicNow() + timeout;
    while (!woken_ && time_.WaitUntil(cv_, mu_, until)) {
    }
    // Cleared under the same lock that saw it, so a Notify arriving from here on sets it again and
    // is not lost.
    woken_ = false;
  }
  s.Unsubscribe(sub);
}

// Called for each 429. It moves the end of the wait and, for the first refusal of a wait, sets the
// reduced share from which PaceShareLocked recovers.
void Client::ParentAskedToWait(std::chrono::seconds retry_after) {
  const SteadyTime now = time_.MonotonicNow();
  MutexLock l(pace_mu_);
  // Requests already in flight when the first 429 came back may meet the same refusal: the pace
  // is halved once for each wait the parent asked for.
  const bool new_wait = now >= parent_wait_until_;
  // A later, shorter request never shortens a wait already granted.
  parent_wait_until_ = std::max(parent_wait_until_, now + retry_after);
  if (!new_wait) return;
  // Halving a pace the link does not reach would change nothing: what it sent in the last
  // second counts when that was less.
  while (!sent_.empty() && now - sent_.front() > std::chrono::seconds(1)) sent_.pop_front();
  double share = PaceShareLocked(now);
  if (const double rate = replication_pace_.rate_per_second; rate > 0) {
    // For example, at a full share and a rate of 10 per second with 4 requests in the last second,
    // the share drops to 0.4 and is then halved to 0.2, unless kMinPaceShare is higher.
    share = std::min(share, static_cast<double>(sent_.size()) / rate);
  }
  share_at_429_ = std::max(kMinPaceShare, share / 2);
  last_429_ = now;
}

double Client::PaceShareLocked(SteadyTime now) const {
  // The default time point stands for "no 429 yet", which means the full pace.
  if (last_429_ == SteadyTime{}) return 1;
  const double since = std::chrono::duration<double>(now - last_429_).count();
  // The share grows linearly with the time since the last halving and stops at 1. A clock
  // difference below zero counts as none.
  return std::min(1.0, share_at_429_ + kPaceRecoveryPerSecond * std::max(0.0, since));
}

double Client::PaceShare() const {
  MutexLock l(pace_mu_);
  return PaceShareLocked(time_.MonotonicNow());
}

std::chrono::nanoseconds Client::ParentWaitLeft() const {
  const SteadyTime now = time_.MonotonicNow();
  MutexLock l(pace_mu_);
  return now < parent_wait_until_ ? parent_wait_until_ - now : std::chrono::nanoseconds(0);
}

// False means stopped. The time left is read again after each sleep, because another request may
// have met a 429 and extended the wait meanwhile.
bool Client::WaitWhileParentAsked(const StopSignal& stop) {
  for (auto left = ParentWaitLeft(); left > std::chrono::nanoseconds(0); left = ParentWaitLeft()) {
    if (stop.WaitFor(left)) return false;
  }
  return !stop.stopped();
}

// Only a 429 affects the pace. The returned wait is also put into the error that Replicate and the
// downlink requests answer; it is zero for other statuses.
std::chrono::seconds Client::NoteAnswer(int status, const net::Headers& headers) {
  if (status != 429) return std::chrono::seconds(0);
  const std::chrono::seconds wait = RetryAfterOf(headers.Get("Retry-After"));
  ParentAskedToWait(wait);
  return wait;
}

// Blocks until the request may be sent: first the wait the parent asked for must be over, then the
// local limiter must admit it. Both are checked afresh after every sleep, since either may have
// changed. It fails only when `cancel` stops it.
nerra::Status Client::Pace(std::string_view route_class, const httplimit::Policy& pace,
                           const StopSignal* cancel) {
  for (;;) {
    std::chrono::nanoseconds wait = ParentWaitLeft();
    if (wait <= std::chrono::nanoseconds(0)) {
      httplimit::Policy p = pace;
      // Only the "replication" class slows down after a 429. Transfers sit out the parent's wait
      // too, but keep their own rate.
      if (const double share = PaceShare(); route_class == "replication" && share < 1) {
        p.rate_per_second *= share;
        // The product is cut to a whole number: a burst of 3 at a share of 0.25 gives 0, which the
        // floor raises to 1.
        p.burst = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(p.burst) * share));
      }
      httplimit::Admission a = pace_->Acquire(route_class, "parent", p);
      if (a.admitted && route_class == "replication") {
        const SteadyTime now = time_.MonotonicNow();
        MutexLock l(pace_mu_);
        while (!sent_.empty() && now - sent_.front() > std::chrono::seconds(1)) sent_.pop_front();
        // Feeds the count that ParentAskedToWait compares with the rate; entries older than a
        // second are dropped first, so the queue stays short.
        sent_.push_back(now);
      }
      if (a.admitted) return OkStatus();
      wait = std::chrono::nanoseconds(a.retry_after_ns);
    }
    if (cancel == nullptr) {
      // Without a stop signal this sleep cannot be interrupted.
      time_.SleepFor(wait);
    } else if (cancel->WaitFor(wait)) {
      return Errorf("{} request to {}: stopped while waiting for its turn", route_class, base_);
    }
  }
}

Result<ReplicateAnswer> Client::Replicate(std::string_view stream,
                                          const std::vector<store::ReplRecord>& records,
                                          const StopSignal* cancel) {
  if (records.size() > kMaxBatchRecords) {
    return Errorf("replicate: batch has {} records, maximum is {}", records.size(),
                  kMaxBatchRecords);
  }
  return ReplicateBody(MarshalReplication(stream, records), cancel);
}

// Takes a body that is already marshalled. Its size is checked before the pace is asked, so an
// oversized batch uses up no turn.
Result<ReplicateAnswer> Client::ReplicateBody(std::string body, const StopSignal* cancel) {
  if (body.size() > max_replicate_body_) {
    return Errorf("replicate: request is {} bytes, maximum is {}", body.size(),
                  max_replicate_body_);
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/replicate";
  req.headers.Set("Content-Type", "application/json");
  // Must come before the move below, after which the size of `body` is no longer meaningful.
  req.timeout_ns = SizedDeadlineNanos(static_cast<int64_t>(body.size()));
  req.body = std::move(body);
  req.cancel = cancel;
  NERRA_RETURN_IF_ERROR(Pace("replication", replication_pace_, cancel));
  // Read after Pace, so that `sent` and `received` enclose the exchange itself and not the time
  // spent waiting for a turn.
  const clock::Time sent = clock::ReadTime(time_);
  NERRA_ASSIGN_OR_RETURN(net::ClientResponse res, http_->Do(std::move(req)));
  const clock::Time received = clock::ReadTime(time_);
  if (res.status != 200) {
    return MakeReplError("replicate to " + base_, res.status, res.body,
                         NoteAnswer(res.status, res.headers));
  }
  NERRA_ASSIGN_OR_RETURN(ReplicateAnswer a, DecodeReplicateAnswer(res.body));
  a.sent = sent;
  a.received = received;
  return a;
}

// Shares the "replication" pace with Replicate, so polls and batches count against one rate, and a
// 429 to either slows both.
Result<DownlinkAnswer> Client::DownlinkURL(const std::string& url, std::chrono::nanoseconds wait,
                                           const StopSignal* cancel) {
  net::ClientRequest req;
  req.url = url;
  // The caller's wait plus a margin of 30 seconds for the exchange: Hello's 10 seconds allow 40.
  req.timeout_ns = wait.count() + 30 * kSecond;
  req.cancel = cancel;
  NERRA_RETURN_IF_ERROR(Pace("replication", replication_pace_, cancel));
  const clock::Time sent = clock::ReadTime(time_);
  NERRA_ASSIGN_OR_RETURN(net::ClientResponse res, http_->Do(std::move(req)));
  const clock::Time received = clock::ReadTime(time_);
  if (res.status != 200) {
    return MakeReplError("downlink from " + base_, res.status, res.body,
                         NoteAnswer(res.status, res.headers));
  }
  NERRA_ASSIGN_OR_RETURN(DownlinkAnswer a, DecodeDownlinkAnswer(res.body));
  a.sent = sent;
  a.received = received;
  return a;
}

Result<DownlinkAnswer> Client::Hello(uint64_t def_after, const StopSignal* cancel) {
  return DownlinkURL(
      base_ + "/downlink?after=1&max=1&hello=1&def_after=" + std::to_string(def_after),
      std::chrono::seconds(10), cancel);
}

Result<DownlinkAnswer> Client::Downlink(uint64_t after, uint64_t def_after, int64_t max,
                                        std::chrono::nanoseconds wait, const StopSignal* cancel) {
  // `wait` is not part of the query; it only lengthens this side's timeout.
  return DownlinkURL(
      fmt::format("{}/downlink?after={}&def_after={}&max={}", base_, after, def_after, max), wait,
      cancel);
}

// ---- Blobs ------------------------------------------------------------------------------------

// The transfer behind a BlobBody: a worker thread runs the request and queues the body's chunks
// for the reader, at most kQueueCap bytes ahead of it.
struct BlobBody::Shared {
  // Push checks the cap before it queues a chunk, so the queue can pass 1 MiB by up to one chunk.
  static constexpr size_t kQueueCap = 1 << 20;

  Mutex mu;
  std::condition_variable_any cv;
  bool head GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  // -1 while unknown, and also when the answer has no usable Content-Length.
  int64_t length GUARDED_BY(mu) = -1;
  std::deque<std::string> chunks GUARDED_BY(mu);
  size_t queued GUARDED_BY(mu) = 0;
  // Set once the request has returned. Chunks may still be queued then, and `failure` is final.
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> failure GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  // Unlimited until the head arrives and on_head sets it from the length. From then on it bounds
  // both the reader and the worker.
  SteadyTime deadline GUARDED_BY(mu) = SteadyTime::max();
  StopSignal cancel;
  std::thread worker;
  std::string digest;

  // The next chunk for the reader, nullopt at the end of the body.
  Result<std::optional<std::string>> Next() EXCLUDES(mu) {
    bool expired = false;
    {
      MutexLock l(mu);
      while (true) {
        if (closed) return Errorf("blob get {}: body closed", ShortDigest(digest));
        // Queued chunks go out before `done` is looked at, so the reader gets all that arrived
        // before it learns of the end or of a failure.
        if (!chunks.empty()) {
          std::string c = std::move(chunks.front());
          chunks.pop_front();
          queued -= c.size();
          // Wakes a worker that waits in Push for room.
          cv.notify_all();
          return std::optional<std::string>(std::move(c));
        }
        if (done) {
          // A transfer that broke off is reported as an error, so that the reader cannot take a
          // partial body for a complete one.
          if (failure.has_value()) return *failure;
          return std::optional<std::string>();
        }
        if (TimeSource::Real().MonotonicNow() >= deadline) {
          expired = true;
          break;
        }
        cv.wait_until(mu, deadline);
      }
    }
    // The request is stopped only after `mu` is released, since the worker needs that lock to
    // finish.
    if (expired) cancel.Stop();
    return Errorf("blob get {}: deadline exceeded", ShortDigest(digest));
  }

  // The worker's side: queues a chunk once there is room.
  nerra::Status Push(std::string_view chunk) EXCLUDES(mu) {
    MutexLock l(mu);
    // Holding the worker here is what slows the download to the reader's speed; the deadline keeps
    // a stalled reader from holding it forever.
    while (!closed && queued >= kQueueCap) {
      if (TimeSource::Real().MonotonicNow() >= deadline) {
        return Errorf("blob get {}: deadline exceeded", ShortDigest(digest));
      }
      cv.wait_until(mu, deadline);
    }
    // An error returned from on_body is meant to end the request, as nobody will read the rest.
    if (closed) return Error::New("blob body closed");
    chunks.emplace_back(chunk);
    queued += chunk.size();
    cv.notify_all();
    return OkStatus();
  }

  // The answer's head; false when none came within `by` or the request failed first.
  bool WaitHead(SteadyTime by) EXCLUDES(mu) {
    MutexLock l(mu);
    while (!head && !done && TimeSource::Real().MonotonicNow() < by) cv.wait_until(mu, by);
    return head;
  }

  // The order matters: `closed` and the notification free a worker blocked in Push, the stop ends
  // its request, and only then can the join return. The caller must not hold `mu`. A second call
  // finds no thread to join.
  void Abandon() {
    {
      MutexLock l(mu);
      closed = true;
    }
    cv.notify_all();
    cancel.Stop();
    // After the join nothing uses the raw pointers to this object any more. A thread cannot join
    // itself, hence the id check.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
};

BlobBody::~BlobBody() { Close(); }

void BlobBody::Close() {
  if (s_) s_->Abandon();
}

Result<size_t> BlobBody::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pending_off_ >= pending_.size()) {
    pending_off_ = 0;
    Result<std::optional<std::string>> next = s_->Next();
    if (!next.ok()) return next.error();
    if (!next->has_value()) return size_t{0};
    pending_ = std::move(**next);
  }
  // One call never crosses a chunk: with 10 bytes pending and a buffer of 4, the reads give 4, 4
  // and 2, and the next one fetches a new chunk.
  const size_t k = std::min(n, pending_.size() - pending_off_);
  std::memcpy(buf, pending_.data() + pending_off_, k);
  pending_off_ += k;
  return k;
}

// Returns as soon as a 200 head has arrived; the body is still being transferred while the caller
// reads it. Dropping the BlobBody early cancels the transfer.
Result<std::unique_ptr<BlobBody>> Client::BlobGet(std::string_view digest, int64_t hops) {
  NERRA_RETURN_IF_ERROR(CheckDigest(digest));
  auto s = std::make_shared<BlobBody::Shared>();
  s->digest = std::string(digest);
  net::ClientRequest req;
  req.url = base_ + "/blobs/" + std::string(digest);
  req.headers.Set("X-Nerra-Blob-Hops", std::to_string(hops));
  // Points into the shared state, as do the callbacks below, so that state must outlive the
  // request; the join in Abandon sees to it.
  req.cancel = &s->cancel;
  BlobBody::Shared* sp = s.get();
  req.on_head = [sp](int status, const net::Headers& h) -> nerra::Status {
    int64_t len = -1;
    if (std::string_view cl = h.Get("Content-Length"); !cl.empty()) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      // The whole value has to be a number: "12x" parses as 12 but leaves a rest, so the length
      // stays -1.
      if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) len = v;
    }
    {
      MutexLock l(sp->mu);
      // Set for every status, so that WaitHead wakes and BlobGet can report a refusal by its code.
      sp->head = true;
      sp->status = status;
      sp->length = len;
      // The time for the body starts with the head and grows with the announced length.
      sp->deadline =
          TimeSource::Real().MonotonicNow() + std::chrono::nanoseconds(SizedDeadlineNanos(len));
    }
    sp->cv.notify_all();
    if (status != 200) return Error::New("not a blob");
    return OkStatus();
  };
  req.on_body = [sp](std::string_view chunk) { return sp->Push(chunk); };
  // Done before the thread exists, so the wait for a turn does not eat into the 30 seconds for the
  // head.
  NERRA_RETURN_IF_ERROR(Pace("transfer", transfer_pace_, nullptr));
  net::HttpClient* http = blob_http_.get();
  // A thread of its own, not the blocking pool: the door's handlers, on that pool, wait for it.
  s->worker = std::thread([sp, http, req = std::move(req)]() mutable {
    Result<net::ClientResponse> r = http->Do(std::move(req));
    {
      MutexLock l(sp->mu);
      // Set under one lock with `failure`, so a reader never sees the end of the body without the
      // error that caused it.
      sp->done = true;
      if (!r.ok()) sp->failure = r.error();
    }
    sp->cv.notify_all();
  });

  // Until the head arrives, the request has 30 seconds.
  if (!s->WaitHead(TimeSource::Real().MonotonicNow() + std::chrono::seconds(30))) {
    // Joins the worker first, so `failure` can no longer change when it is read below. Destroying
    // a std::thread that is still joinable would terminate the process.
    s->Abandon();
    MutexLock l(s->mu);
    if (s->failure.has_value()) return *s->failure;
    return Errorf("blob get {}: no answer within 30s", ShortDigest(digest));
  }
  int status = 0;
  int64_t length = -1;
  {
    MutexLock l(s->mu);
    status = s->status;
    length = s->length;
  }
  if (status != 200) {
    s->Abandon();
    return Errorf("blob get {}: {}", ShortDigest(digest), StatusLine(status));
  }
  // The BlobBody takes over the state, and its destructor now has the duty to stop and join the
  // worker.
  return std::unique_ptr<BlobBody>(new BlobBody(std::move(s), length));
}

// A 200 or 404 answers the question; any other status is an error that carries the code, by which
// SyncBlobs recognises a 401 or 403.
Result<bool> Client::BlobHas(std::string_view digest, const StopSignal* cancel) {
  NERRA_RETURN_IF_ERROR(CheckDigest(digest));
  net::ClientRequest req;
  req.method = "HEAD";
  req.url = base_ + "/blobs/" + std::string(digest);
  req.timeout_ns = 30 * kSecond;
  req.cancel = cancel;
  NERRA_RETURN_IF_ERROR(Pace("transfer", transfer_pace_, cancel));
  NERRA_ASSIGN_OR_RETURN(net::ClientResponse res, http_->Do(std::move(req)));
  if (res.status == 200) return true;
  if (res.status == 404) return false;
  // Called for its effect on the pace after a 429; the wait it returns is not needed here.
  NoteAnswer(res.status, res.headers);
  return Error::WithPayload(
      BlobHeadError{res.status},
      fmt::format("blob head {}: {}", ShortDigest(digest), StatusLine(res.status)));
}

nerra::Status Client::BlobPut(std::string_view digest, const ByteSource& source, int64_t size,
                              const StopSignal* cancel) {
  NERRA_RETURN_IF_ERROR(CheckDigest(digest));
  net::ClientRequest req;
  req.method = "PUT";
  req.url = base_ + "/blobs/" + std::string(digest);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.timeout_ns = SizedDeadlineNanos(size);
  req.cancel = cancel;
  // An empty blob is sent without a body source.
  if (size > 0) {
    req.body_source = source;
    req.body_length = static_cast<uint64_t>(size);
  }
  NERRA_RETURN_IF_ERROR(Pace("transfer", transfer_pace_, cancel));
  NERRA_ASSIGN_OR_RETURN(net::ClientResponse res, http_->Do(std::move(req)));
  if (res.status == 204) return OkStatus();
  NoteAnswer(res.status, res.headers);
  // At most 512 bytes of the parent's answer are kept, which bounds the error text and the log
  // lines made from it.
  BlobPutError e{std::string(digest), res.status, res.body.substr(0, 512)};
  // Built before the payload is moved into the error, because it reads the payload's fields.
  std::string text = fmt::format("blob put {}: {}: {}", ShortDigest(digest), e.status, e.body);
  return Error::WithPayload(std::move(e), std::move(text));
}

}  // namespace nerra::repl
