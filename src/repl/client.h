// A child's link to its parent: one HTTPS client that presents this node's key (certificate
// "nerra-child") and accepts the parent only by its pinned key, and the child's three tasks over
// it: the uplink (pushes the upward streams; its blob passes run beside it), the downlink (first
// contact, then long polls of commands and definitions; the only writer of the link status) and,
// on demand, blob fetches for the engine and for this node's own door (pull-through).
//
//   NERRA_ASSIGN_OR_RETURN(auto c, repl::Client::New(rt, url, pub, id, max_record_bytes,
//                                                    std::nullopt, node_time));
//   NERRA_RETURN_IF_ERROR(repl::PrepareUplink(*c, store));
//   node::BackgroundTask up([&] { repl::RunUplink(*c, store, engine, metrics, stop); });
//   node::BackgroundTask blob_up([&] { repl::RunBlobPasses(*c, &blobs, metrics, stop); });
//   node::BackgroundTask down([&] { repl::RunDownlink(*c, store, engine, metrics, stop); });
//
// Requests block the calling thread: never call them from an I/O thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "httplimit/httplimit.h"
#include "identity/identity.h"
#include "log/log.h"
#include "log/suppress.h"
#include "metrics/metrics.h"
#include "repl/link.h"
#include "repl/ports.h"
#include "repl/wire.h"
#include "store/store.h"

namespace nerra::net {
class Runtime;
class HttpClient;
class Headers;
}  // namespace nerra::net

namespace nerra::repl {

// A digest that is not 64 lower-case hex characters (no request is made for it).
inline const Sentinel ErrNotSHA256{"not a sha-256 hex digest"};

// A blob push the parent refused: its text is "blob put %s: %d: %s" (digest cut to 12
// characters, status, the first 512 bytes of the answer).
struct BlobPutError {
  std::string sha;
  int status = 0;
  std::string body;
};

// A parent's answer other than 200 or 404 to a blob check; its text is "blob head %s: %s".
struct BlobHeadError {
  int status = 0;
};

// The body of a blob fetched from the parent, streamed as it arrives (a thread of its own runs
// the request). It must be closed or destroyed before the Client that made it. Reading past the
// deadline (30 seconds plus 1 second per whole 32768 bytes of its length) fails. Close (or
// destruction) abandons what is left of the transfer.
class BlobBody : public BlobReader {
 public:
  ~BlobBody() override;
  // The Content-Length of the answer, or -1 when it sent none.
  int64_t size() const override { return length_; }
  Result<size_t> Read(char* buf, size_t n) override;
  void Close();

  struct Shared;  // internal

 private:
  friend class Client;
  BlobBody(std::shared_ptr<Shared> shared, int64_t length)
      : s_(std::move(shared)), length_(length) {}
  std::shared_ptr<Shared> s_;
  int64_t length_;
  std::string pending_;
  size_t pending_off_ = 0;
};

// A task's rest that other threads may end early: a notification is kept until the next wait.
class WakeUp {
 public:
  // `time` measures the waits; it must outlive the wake-up.
  explicit WakeUp(const TimeSource& time) : time_(time) {}
  void Notify() EXCLUDES(mu_);
  // Until Notify (since the last wait), `stop` or `timeout`.
  void Wait(std::chrono::nanoseconds timeout, const StopSignal& stop) EXCLUDES(mu_);

 private:
  const TimeSource& time_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

class Client {
 public:
  // `parent_url` is the parent's replication door ("https://host:port"); `parent_pub_hex` its
  // Ed25519 key in lower-case hex. `max_record_bytes` 0 means 4 MiB; `logger` absent: the
  // default logger. `time` times the clock samples of the answers, the link status and back-off
  // and the pace. `rt`, `id` and `time` must outlive the client.
  static Result<std::unique_ptr<Client>> New(net::Runtime& rt, std::string parent_url,
                                             std::string parent_pub_hex,
                                             const identity::Identity& id,
                                             uint64_t max_record_bytes,
                                             std::optional<log::Logger> logger,
                                             const TimeSource& time);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ParentPub() const { return parent_pub_; }
  const std::string& base() const { return base_; }
  uint64_t max_replicate_body() const { return max_replicate_body_; }
  // Lowers the request bound (tests of batch fitting); before the link is used.
  void SetMaxReplicateBodyForTesting(uint64_t bound) { max_replicate_body_ = bound; }
  const log::Logger& logger() const { return log_; }
  // The runtime the client's requests run on; its blocking pool takes the link's slow reads.
  net::Runtime& runtime() const { return rt_; }
  // Where the link reads the wall clock (samples, status, the metrics of its transfers).
  const TimeSource& time() const { return time_; }

  // The child keeps its own requests within what the parent's door admits from one child, so
  // that a busy link is paced here instead of refused there: replicate and downlink requests
  // share kReplicationPace, blob requests kTransferPace (together within the door's 100 a second
  // from one source). A request waits for its turn; a stop ends the wait.
  static constexpr httplimit::Policy kReplicationPace{90, 100, 0, 0};
  static constexpr httplimit::Policy kTransferPace{10, 10, 0, 0};
  // Replaces both paces (a rate of 0 lifts one), their buckets full again; while no request runs.
  void SetPaceForTesting(httplimit::Policy replication, httplimit::Policy transfer) {
    replication_pace_ = replication;
    transfer_pace_ = transfer;
    pace_ = std::make_unique<httplimit::Limiter>(time_);
  }

  // The door admits requests per source address too, so children behind one address share its
  // rate. When the parent answers 429, every request of the link waits until the answer's
  // Retry-After has passed, and the replication pace drops to half of the rate the link was
  // actually sending at (the requests of the last second; at least kMinPaceShare of
  // kReplicationPace); it grows back by kPaceRecoveryPerSecond of kReplicationPace every second.
  // A slower pace means larger batches: records gather while a push waits for its turn.
  static constexpr double kMinPaceShare = 1.0 / 90;
  static constexpr double kPaceRecoveryPerSecond = 0.005;
  // Takes a 429 answer that asked for `retry_after`.
  void ParentAskedToWait(std::chrono::seconds retry_after) EXCLUDES(pace_mu_);
  // The share of kReplicationPace in force now (1 until the parent answers 429).
  double PaceShare() const EXCLUDES(pace_mu_);
  // Until the wait the parent's last 429 asked for has passed; false when `stop` closed first.
  bool WaitWhileParentAsked(const StopSignal& stop) EXCLUDES(pace_mu_);

  // Lines the link's tasks may repeat go through this window (one line, then a count a minute).
  log::SuppressionWindow& window() const { return window_; }

  // The link status; "connecting" since the client was built until the downlink sets another.
  LinkStatus Status() const EXCLUDES(status_mu_);
  // Stores `state` when it differs from the current one, with `since` = now. Downlink task only.
  void SetStatus(std::string_view state) EXCLUDES(status_mu_);
  LinkState& links() { return links_; }

  // Tells an idle uplink that a record was appended to one of this node's streams: it pushes at
  // once instead of finishing its rest. Cheap; may be called from any thread, for every append.
  void NotifyAppended() { records_wake_.Notify(); }
  // The uplink's rest: until NotifyAppended (since the last call), `stop` or `timeout`.
  void WaitForWork(std::chrono::nanoseconds timeout, const StopSignal& stop) {
    records_wake_.Wait(timeout, stop);
  }
  // Tells the blob pass that a blob was stored here: it looks for blobs to push at once. Cheap;
  // may be called from any thread.
  void NotifyBlobStored() { blobs_wake_.Notify(); }
  // The blob pass's rest: until NotifyBlobStored (since the last call), `stop` or `timeout`.
  void WaitForBlobs(std::chrono::nanoseconds timeout, const StopSignal& stop) {
    blobs_wake_.Wait(timeout, stop);
  }

  // One "POST /replicate" of at most 200 records within the request bound. `cancel` (may be null)
  // abandons the request when it closes.
  Result<ReplicateAnswer> Replicate(std::string_view stream,
                                    const std::vector<store::ReplRecord>& records,
                                    const StopSignal* cancel = nullptr);
  // The same with a body already fitted (FitReplicationBatch).
  Result<ReplicateAnswer> ReplicateBody(std::string body, const StopSignal* cancel);

  // First contact: "GET /downlink?after=1&max=1&hello=1&def_after=<pos>", 10 seconds of wait.
  Result<DownlinkAnswer> Hello(uint64_t def_after, const StopSignal* cancel = nullptr);
  // A poll: "GET /downlink?after=%d&def_after=%d&max=%d". `wait` only sets the deadline (wait
  // plus 30 seconds); the parent decides how long it holds the poll.
  Result<DownlinkAnswer> Downlink(uint64_t after, uint64_t def_after, int64_t max,
                                  std::chrono::nanoseconds wait,
                                  const StopSignal* cancel = nullptr);

  // "GET /blobs/<digest>" with the hop budget; the body streams as it arrives.
  Result<std::unique_ptr<BlobBody>> BlobGet(std::string_view digest, int64_t hops);
  // "HEAD /blobs/<digest>": present or absent.
  Result<bool> BlobHas(std::string_view digest, const StopSignal* cancel = nullptr);
  // "PUT /blobs/<digest>" of `size` bytes from `source`; a refusal is a BlobPutError.
  nerra::Status BlobPut(std::string_view digest, const ByteSource& source, int64_t size,
                        const StopSignal* cancel = nullptr);

 private:
  Client(net::Runtime& rt, std::string base, std::string pub, uint64_t max_body, log::Logger log,
         const TimeSource& time);
  Result<DownlinkAnswer> DownlinkURL(const std::string& url, std::chrono::nanoseconds wait,
                                     const StopSignal* cancel);
  // Waits for the turn of one request under `pace` (adapted to the parent's 429s when it is the
  // replication pace); an error when `cancel` stopped meanwhile.
  nerra::Status Pace(std::string_view route_class, const httplimit::Policy& pace,
                     const StopSignal* cancel) EXCLUDES(pace_mu_);
  // The time left of the wait the parent's last 429 asked for (0 when none).
  std::chrono::nanoseconds ParentWaitLeft() const EXCLUDES(pace_mu_);
  double PaceShareLocked(SteadyTime now) const REQUIRES(pace_mu_);
  // Notes a 429 among the answers (`res`); answers its Retry-After (0 for another status).
  std::chrono::seconds NoteAnswer(int status, const net::Headers& headers);

  net::Runtime& rt_;
  const TimeSource& time_;
  const std::string base_;
  const std::string parent_pub_;
  std::unique_ptr<net::HttpClient> http_;       // JSON routes: answers up to 1 GiB
  std::unique_ptr<net::HttpClient> blob_http_;  // blob routes: streamed, uncapped
  const log::Logger log_;
  uint64_t max_replicate_body_;
  LinkState links_;
  std::unique_ptr<httplimit::Limiter> pace_;
  httplimit::Policy replication_pace_ = kReplicationPace;
  httplimit::Policy transfer_pace_ = kTransferPace;
  mutable Mutex pace_mu_;
  SteadyTime parent_wait_until_ GUARDED_BY(pace_mu_){};
  double share_at_429_ GUARDED_BY(pace_mu_) = 1;  // the pace share set by the last 429
  SteadyTime last_429_ GUARDED_BY(pace_mu_){};
  std::deque<SteadyTime> sent_ GUARDED_BY(pace_mu_);  // replication turns of the last second
  mutable log::SuppressionWindow window_;
  WakeUp records_wake_;
  WakeUp blobs_wake_;
  mutable Mutex status_mu_;
  LinkStatus status_ GUARDED_BY(status_mu_);
};

// ---- The uplink -------------------------------------------------------------------------------

// The streams the uplink pushes, in order, and whether only `_Ack` and `_StreamGap` travel;
// "metrics" is pushed apart, once per cycle.
struct UplinkRow {
  std::string_view stream;
  bool ack_only;
};
const std::vector<UplinkRow>& UplinkStreamTable();

// True when the topic parses with the contract `_Ack` or `_StreamGap`.
bool AckOnly(std::string_view topic);
// False exactly for a topic that parses with a contract that never leaves its node.
bool LeavesTheNode(std::string_view topic);

// Adopts a legacy cursor of 2 or more under the scoped name once; answers whether it did.
bool AdoptLegacy(const Client& c, RecordStore& st, std::string_view legacy, std::string_view scoped,
                 std::string_view stream);

// Moves a cursor to `position`, back as well as forward: the cursor is deleted and created there.
// A failure after the delete leaves the cursor absent; calling again with the same position
// finishes the move.
nerra::Status ReseatCursor(RecordStore& st, std::string_view name, std::string_view stream,
                           uint64_t position);

// Creates the uplink cursors ("up:" + the parent's key) that do not exist yet at each stream's
// low-water mark, adopting the legacy cursor "uplink" where it holds 2 or more.
nerra::Status PrepareUplink(const Client& c, RecordStore& st);

// The deadline of a replicate request with a body of `bytes`: 30 seconds plus 1 second for every
// whole 32768 bytes.
std::chrono::nanoseconds ReplicateDeadline(size_t bytes);

// How many records one stream's pushes read: 200 while the parent answers in good time. A push
// that timed out is retried with half as many (at least one), so that a slow link carries a
// smaller batch whole instead of the same large one again and again; a push answered within a
// quarter of its deadline lets the next read twice as many again.
class BatchSize {
 public:
  size_t records() const { return records_; }
  // After a push that timed out; answers whether the size changed.
  bool TimedOut();
  // After a push answered `took` after it was sent, of its `deadline`.
  void Answered(std::chrono::nanoseconds took, std::chrono::nanoseconds deadline);

 private:
  size_t records_ = kMaxBatchRecords;
};

// Timings of the child's tasks; tests shorten them.
struct UplinkOptions {
  std::chrono::nanoseconds rest = std::chrono::milliseconds(150);
  // The blob pass runs beside the pushes of records, on its own task: at once when a blob was
  // stored here (NotifyBlobStored), and otherwise at least this often.
  std::chrono::nanoseconds blob_list_every = std::chrono::seconds(10);
  // After a blob pass broken off by a failure, the next comes this soon, doubling up to
  // blob_list_every while passes keep failing.
  std::chrono::nanoseconds blob_retry = std::chrono::seconds(1);
  // Back-off after the parent refused a stream with 401 or 403.
  std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(500);
  std::chrono::nanoseconds backoff_cap = kRefusalBackoffCap;
};

// The outcome of one push of one stream.
struct PushOutcome {
  bool moved = false;
  bool stopping = false;
  bool backs_off = false;  // the parent answered 401 or 403
};

// The batch of one stream from one position: read, filtered and fitted into the request bound.
struct UplinkBatch {
  std::string stream;
  uint64_t from = 0;
  uint64_t resume_from = 0;  // the request's "from" (see ReplicateRequest)
  uint64_t first = 0;        // the first offset the request carries (a skip range's start)
  nerra::Status read;        // a failed read moves nothing
  uint64_t next = 0;  // the position after the batch: where the cursor moves once it is taken
  bool empty = true;  // nothing of the read takes part: the cursor moves without a request
  std::optional<Result<FittedBatch>> fit;  // set unless empty
  uint64_t end = 0;                        // the last offset the request carries

  bool Usable() const { return read.ok() && (empty || fit->ok()); }
};

// The next batch of a stream, read and encoded on a helper thread while the current one is in
// flight. One request stays in flight: only the reading overlaps it. The uplink task's alone.
class UplinkReadAhead {
 public:
  UplinkReadAhead() = default;
  ~UplinkReadAhead();
  UplinkReadAhead(const UplinkReadAhead&) = delete;
  UplinkReadAhead& operator=(const UplinkReadAhead&) = delete;

  // Starts reading the batch of at most `max_records` of `stream` from `from` on `rt`'s blocking
  // pool (dropping one still pending). `st` must outlive the read.
  void Start(net::Runtime& rt, const RecordStore& st, uint64_t bound, std::string_view stream,
             bool ack_only, uint64_t from, size_t max_records = kMaxBatchRecords,
             uint64_t resume_from = 0);
  // The batch read ahead, when it is the one of `stream` from `from` resuming at `resume_from`
  // and it was read and fitted without failure; nothing otherwise. The read ahead is spent
  // either way.
  std::optional<UplinkBatch> Take(std::string_view stream, uint64_t from, uint64_t resume_from = 0);
  // Waits for a pending read and forgets it.
  void Drop();

 private:
  std::future<UplinkBatch> pending_;
};

// What a stream's pushes know of the parent's holdings, for as long as the uplink task runs.
struct UplinkResume {
  // The parent's mark on the stream as it last answered; unknown until it answers (0 when this
  // node never pushed the stream).
  std::optional<uint64_t> holds;
  // Set when the parent answered that it holds less than this node pushed: the cursor went back,
  // and records below this offset that travel again are the ones the parent had lost.
  uint64_t resent_below = 0;

  // The "from" of a push from cursor position `pos`: past the parent's mark when that is known,
  // so that records left out after it (they never travel) do not read as a hole.
  uint64_t From(uint64_t pos) const { return holds.has_value() ? std::min(*holds + 1, pos) : pos; }
};

// Pushes at most 200 records of `stream` from its uplink cursor (see the uplink's rules). With
// `ahead`, the push takes a batch read ahead from the cursor's position when there is one, and
// reads the following batch ahead while its request is in flight. With `size`, the push reads at
// most its number of records and tells it how the request went. With `resume`, the parent's mark
// is asked first when unknown (ProbeStream), every push then says where it resumes ("from"), and
// a parent that holds less sends the cursor back to its mark.
PushOutcome PushStream(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
                       std::string_view stream, bool ack_only, const StopSignal& stop,
                       UplinkReadAhead* ahead = nullptr, BatchSize* size = nullptr,
                       UplinkResume* resume = nullptr);
// Asks the parent, with an empty push, what it holds of `stream`, and sends the cursor back to
// its mark when that lies below what this node pushed (a parent restored from an older copy; an
// older parent answers the same). Quiet on failure: the pushes report the link.
void ProbeStream(Client& c, RecordStore& st, std::string_view stream, const StopSignal& stop,
                 UplinkResume& resume);

// The blob pass's memory: what the parent holds (with the modification time seen then) and what
// it refused; lives as long as the uplink task.
struct BlobPass {
  std::map<std::string, int64_t, std::less<>> synced;
  std::set<std::string, std::less<>> rejected;
  std::optional<SteadyTime> last_listing;
  SteadyTime not_before{};  // back-off after the parent refused a check with 401 or 403
  Backoff backoff;
  bool broken_off = false;  // the last pass ended at a failure, blobs may be left to push
};

// One blob pass: every local blob the parent lacks is pushed. Answers the number pushed.
int SyncBlobs(Client& c, const BlobStore* blobs, metrics::Metrics& m, BlobPass& pass,
              const StopSignal& stop);

// The blob pass's task, until `stop` closes. It runs beside the uplink (RunUplink), as a task of
// its own: a blob on a slow link takes minutes, and records keep flowing meanwhile.
void RunBlobPasses(Client& c, const BlobStore* blobs, metrics::Metrics& m, const StopSignal& stop,
                   const UplinkOptions& options = {});

// The uplink task of the records, until `stop` closes.
void RunUplink(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
               const StopSignal& stop, UplinkOptions options = {});

// ---- The downlink -----------------------------------------------------------------------------

struct DownlinkOptions {
  std::chrono::nanoseconds poll_wait = std::chrono::seconds(20);
  std::chrono::nanoseconds rest = std::chrono::milliseconds(500);
  // After 401 or 403 the waits grow from `rest` up to this.
  std::chrono::nanoseconds backoff_cap = kRefusalBackoffCap;
  // After a request that failed otherwise (the parent unreachable, failing or answering what
  // cannot be read) the waits grow from `rest` up to this.
  std::chrono::nanoseconds retry_cap = std::chrono::seconds(5);
};

// Cursor set-up after first contact against the parent's command head. Answers false when the
// commands cursor had to be re-seated at the head and that is not finished (see
// SeatCommandsCursorAtHead): no poll may run before it is.
bool InitDownlinkCursors(Client& c, RecordStore& st, metrics::Metrics& m, uint64_t head);
// When the commands cursor `position` lies past the parent's `head` (the parent was restored
// from an older copy or rebuilt, and stores new commands from its head on), re-seats it at the
// head and warns. Answers false when the cursor could not be moved: polling then would ask from
// the wrong place.
bool SeatCommandsCursorAtHead(Client& c, RecordStore& st, metrics::Metrics& m, uint64_t position,
                              uint64_t head);
// Stores the definitions of an answer; answers whether the definitions cursor moved.
bool ApplyDefinitions(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
                      const DownlinkAnswer& a);

// The downlink task, until `stop` closes.
void RunDownlink(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
                 const StopSignal& stop, DownlinkOptions options = {});

// The stream keys of the child's parent-scoped downlink cursors.
inline constexpr std::string_view kCommandsParent = "commands-parent";
inline constexpr std::string_view kDefinitionsParent = "definitions-parent";

}  // namespace nerra::repl
