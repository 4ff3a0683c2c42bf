// The uplink: the child's upward streams pushed to the parent, one batch at a time, each cursor
// moving only past what the parent acknowledged.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "base/text.h"
#include "base/time_source.h"
#include "log/suppress.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "repl/client.h"
#include "uns/topic.h"

namespace nerra::repl {

const std::vector<UplinkRow>& UplinkStreamTable() {
  static const std::vector<UplinkRow> kTable = {
      {uns::kStreamCommands, true}, {uns::kStreamAlarms, false},      {uns::kStreamEntities, false},
      {uns::kStreamAudit, false},   {uns::kStreamAnnotations, false}, {uns::kStreamLogs, false},
  };
  return kTable;
}

bool AckOnly(std::string_view topic) {
  auto p = uns::Parse(topic);
  return p.ok() && (p->contract == "_Ack" || p->contract == "_StreamGap");
}

bool LeavesTheNode(std::string_view topic) {
  auto p = uns::Parse(topic);
  return !p.ok() || !uns::IsNodePrivate(p->contract);
}

bool AdoptLegacy(const Client& c, RecordStore& st, std::string_view legacy, std::string_view scoped,
                 std::string_view stream) {
  Result<uint64_t> legacy_at = st.CursorGet(legacy, stream);
  if (!legacy_at.ok()) {
    // The legacy cursor stays, and is adopted at the next start.
    c.logger().Warn("legacy cursor unreadable \xE2\x80\x94 not adopted now",
                    {{"cursor", legacy}, {"stream", stream}, {"err", legacy_at.error()}});
    return false;
  }
  const uint64_t v = *legacy_at;
  if (v < 2) return false;
  auto acked = st.CursorAck(scoped, stream, v);
  if (!acked.ok()) {
    // The legacy cursor stays, and is adopted at the next start.
    c.logger().Warn(
        "legacy cursor not adopted \xE2\x80\x94 it is kept and adopted at the next start",
        {{"cursor", legacy}, {"stream", stream}, {"err", acked.error()}});
    return false;
  }
  if (nerra::Status d = st.CursorDelete(legacy, stream); !d.ok()) {
    c.logger().Warn(
        "legacy cursor not deleted after adoption \xE2\x80\x94 its value is already carried under "
        "the scoped name",
        {{"cursor", legacy}, {"stream", stream}, {"err", d.error()}});
  }
  return true;
}

nerra::Status ReseatCursor(RecordStore& st, std::string_view name, std::string_view stream,
                           uint64_t position) {
  Result<uint64_t> at = st.CursorGet(name, stream);
  if (at.ok() && *at == position) return OkStatus();
  if (at.ok() && *at < position) {
    NERRA_RETURN_IF_ERROR(st.CursorAck(name, stream, position));
    return OkStatus();
  }
  NERRA_RETURN_IF_ERROR(st.CursorDelete(name, stream));
  NERRA_RETURN_IF_ERROR(st.CursorSetIfAbsent(name, stream, position));
  return OkStatus();
}

nerra::Status PrepareUplink(const Client& c, RecordStore& st) {
  const std::string cursor = uns::UplinkCursor(c.ParentPub());
  std::vector<std::string_view> streams;
  for (const UplinkRow& row : UplinkStreamTable()) streams.push_back(row.stream);
  streams.push_back(uns::kStreamMetrics);
  for (std::string_view stream : streams) {
    Result<uint64_t> at = st.CursorGet(cursor, stream);
    if (!at.ok()) return Wrapf(at.error(), "read uplink cursor {} for {}", cursor, stream);
    if (*at >= 2) continue;
    if (AdoptLegacy(c, st, "uplink", cursor, stream)) continue;
    auto made = st.CursorSetIfAbsent(cursor, stream, st.LWM(stream));
    if (!made.ok()) {
      return Wrapf(made.error(), "persist uplink cursor {} for {}", cursor, stream);
    }
  }
  return OkStatus();
}

namespace {

store::ReplRecord Whole(store::StoredRecord&& r) {
  store::ReplRecord out;
  out.child_offset = r.offset;
  out.origin_offset = r.origin_offset;
  out.topic = std::move(r.topic);
  out.payload = std::move(r.payload);
  out.ts = r.ts;
  out.attribution.written_by = std::move(r.attribution.written_by);
  out.attribution.actor = std::move(r.attribution.actor);
  return out;
}

}  // namespace

namespace {

UplinkBatch PrepareBatch(const RecordStore& st, uint64_t bound, std::string_view stream,
                         bool ack_only, uint64_t from, size_t max_records, uint64_t resume_from) {
  UplinkBatch out;
  out.stream = std::string(stream);
  out.from = from;
  out.resume_from = resume_from;
  max_records = std::clamp<size_t>(max_records, 1, kMaxBatchRecords);
  store::ReadResult read = st.Read(stream, from, static_cast<int64_t>(max_records), nullptr);
  out.read = std::move(read.status);
  out.next = read.next;
  if (!out.read.ok() || read.next == from) return out;

  const bool metrics_stream = stream == uns::kStreamMetrics;
  std::vector<store::ReplRecord> batch;
  batch.reserve(read.records.size());
  for (store::StoredRecord& r : read.records) {
    if (!LeavesTheNode(r.topic) || (ack_only && !AckOnly(r.topic))) continue;
    if (metrics_stream && r.source_local_only) {
      if (!batch.empty() && batch.back().skip_from != 0 &&
          batch.back().child_offset + 1 == r.offset) {
        batch.back().child_offset = r.offset;
      } else {
        store::ReplRecord skip;
        skip.skip_from = r.offset;
        skip.child_offset = r.offset;
        batch.push_back(std::move(skip));
      }
      continue;
    }
    batch.push_back(Whole(std::move(r)));
  }
  if (batch.empty()) return out;
  out.empty = false;
  out.first = batch.front().skip_from != 0 ? batch.front().skip_from : batch.front().child_offset;
  out.fit = FitReplicationBatch(stream, batch, bound, resume_from);
  if (!out.fit->ok()) return out;
  const size_t n = (*out.fit)->count;
  out.end = batch[n - 1].child_offset;
  if (n < batch.size()) out.next = out.end + 1;
  return out;
}

}  // namespace

bool BatchSize::TimedOut() {
  const size_t was = records_;
  records_ = std::max<size_t>(1, records_ / 2);
  return records_ != was;
}

void BatchSize::Answered(std::chrono::nanoseconds took, std::chrono::nanoseconds deadline) {
  if (took * 4 < deadline) records_ = std::min(kMaxBatchRecords, records_ * 2);
}

UplinkReadAhead::~UplinkReadAhead() { Drop(); }

void UplinkReadAhead::Start(net::Runtime& rt, const RecordStore& st, uint64_t bound,
                            std::string_view stream, bool ack_only, uint64_t from,
                            size_t max_records, uint64_t resume_from) {
  Drop();
  auto read = std::make_shared<std::promise<UplinkBatch>>();
  pending_ = read->get_future();
  rt.RunBlocking(
      [read, &st, bound, s = std::string(stream), ack_only, from, max_records, resume_from] {
        try {
          read->set_value(PrepareBatch(st, bound, s, ack_only, from, max_records, resume_from));
        } catch (...) {
          read->set_exception(std::current_exception());
        }
      });
}

std::optional<UplinkBatch> UplinkReadAhead::Take(std::string_view stream, uint64_t from,
                                                 uint64_t resume_from) {
  if (!pending_.valid()) return std::nullopt;
  UplinkBatch b = pending_.get();
  if (b.stream != stream || b.from != from || b.resume_from != resume_from || !b.Usable()) {
    return std::nullopt;
  }
  return b;
}

void UplinkReadAhead::Drop() {
  if (pending_.valid()) pending_.wait();
  pending_ = {};
}

namespace {

// The parent answered that it holds `hwm` of `stream`, less than the push from `pos` resumed
// from: the cursor goes back past its mark. Answers false when the cursor did not move.
bool SendAgainFrom(Client& c, RecordStore& st, std::string_view stream, uint64_t pos, uint64_t hwm,
                   UplinkResume& resume) {
  const std::string cursor = uns::UplinkCursor(c.ParentPub());
  if (nerra::Status s = ReseatCursor(st, cursor, stream, hwm + 1); !s.ok()) {
    c.window().Log(
        c.logger(), log::Level::kWarn,
        "uplink cursor not sent back to what the parent holds \xE2\x80\x94 asked again with the "
        "next push",
        {{"stream", stream}, {"parent_holds", hwm}, {"position", pos}, {"err", s.error()}},
        "resend-failed:" + std::string(stream));
    return false;
  }
  resume.holds = hwm;
  resume.resent_below = std::max(resume.resent_below, pos);
  return true;
}

}  // namespace

void ProbeStream(Client& c, RecordStore& st, std::string_view stream, const StopSignal& stop,
                 UplinkResume& resume) {
  Result<uint64_t> at = st.CursorGet(uns::UplinkCursor(c.ParentPub()), stream);
  if (!at.ok()) return;
  const uint64_t from = resume.From(*at);
  if (from <= 1) {
    resume.holds = 0;  // nothing pushed yet: nothing the parent could have lost
    return;
  }
  // An empty push, every build's parent answers its mark. It carries no "from": what the parent
  // holds is judged here, where it is known which records were left out of the pushes.
  Result<ReplicateAnswer> ans = c.ReplicateBody(MarshalReplication(stream, {}), &stop);
  if (!ans.ok()) return;
  if (ans->hwm + 1 < from) {
    SendAgainFrom(c, st, stream, *at, ans->hwm, resume);
    return;
  }
  resume.holds = ans->hwm;
}

namespace {

// Where a push of `stream` starts: its cursor, moved up to the stream's LWM when local retention
// pruned past it. None when the cursor does not read (nothing is pushed then).
std::optional<uint64_t> PushStart(Client& c, RecordStore& st, metrics::Metrics& m,
                                  std::string_view stream, const std::string& cursor) {
  const log::Logger& lg = c.logger();
  Result<uint64_t> at = st.CursorGet(cursor, stream);
  if (!at.ok()) {
    lg.Error("uplink cursor unreadable \xE2\x80\x94 nothing is pushed until it reads again",
             {{"stream", stream}, {"err", at.error()}});
    m.UplinkPushFailed(stream);
    return std::nullopt;
  }
  uint64_t pos = *at;
  const uint64_t lwm = st.LWM(stream);
  if (pos < lwm) {
    lg.Error(
        "uplink cursor below the stream LWM: local retention pruned past it, jumping to the LWM",
        {{"stream", stream}, {"position", pos}, {"lwm", lwm}});
    m.GapReceived(stream);
    if (Result<bool> to_lwm = st.CursorAck(cursor, stream, lwm); !to_lwm.ok()) {
      // The push reads from the LWM all the same; the cursor gets there with its acknowledgement.
      lg.Warn(
          "uplink cursor not moved to the LWM \xE2\x80\x94 it moves with the next acknowledged "
          "batch",
          {{"stream", stream}, {"lwm", lwm}, {"err", to_lwm.error()}});
    }
    pos = lwm;
  }
  return pos;
}

// Says so when the batch sends again what the parent lost, once per resend.
void NoteResend(Client& c, std::string_view stream, const UplinkBatch& b, UplinkResume* resume) {
  if (resume != nullptr && resume->resent_below != 0) {
    if (b.first < resume->resent_below) {
      c.window().Log(
          c.logger(), log::Level::kWarn,
          "uplink sends again what the parent lost \xE2\x80\x94 it holds less of this stream "
          "than this node pushed (it was restored from an older copy or lost records)",
          {{"stream", stream},
           {"parent", c.base()},
           {"parent_holds", resume->holds.value_or(0)},
           {"resending_from", b.first},
           {"pushed_to", resume->resent_below - 1}},
          "resend:" + std::string(stream));
    }
    resume->resent_below = 0;
  }
}

// Why the parent's answer to a push does not take the batch, if it does not.
std::optional<Error> AnswerFailure(const Result<ReplicateAnswer>& ans, const UplinkBatch& b) {
  std::optional<Error> failure;
  if (!ans.ok()) {
    failure = ans.error();
  } else if (ans->hwm < b.end && !(ans->hwm + 1 < b.resume_from)) {
    failure = Errorf("parent acknowledged offset {} below batch end {}", ans->hwm, b.end);
  }
  return failure;
}

// A push the parent did not take: the link's state, what is logged and counted, and whether the
// stream backs off.
PushOutcome PushFailed(Client& c, metrics::Metrics& m, std::string_view stream,
                       const Error& failure, const std::string& lane, SteadyTime now,
                       BatchSize* size) {
  const log::Logger& lg = c.logger();
  const ReplError* re = AsReplError(failure);
  const bool refused = re != nullptr && re->Refused();
  if (re != nullptr && re->status == 429) {
    // The door's admission at work, not an outage: the link waits what the parent asked for
    // and paces itself (Client::ParentAskedToWait), and the records gather meanwhile.
    c.window().Log(lg, log::Level::kInfo,
                   "uplink paced by the parent \xE2\x80\x94 the batch is held and pushes wait "
                   "its Retry-After, carrying more records each; nothing is dropped",
                   {{"stream", stream},
                    {"parent", c.base()},
                    {"retry_after", re->retry_after},
                    {"pace_per_second",
                     std::lround(c.PaceShare() * Client::kReplicationPace.rate_per_second)}},
                   "uplink 429");
    m.UplinkPushFailed(stream);
    m.UplinkRefused(stream);
    return {};
  }
  LinkState::Report rep = c.links().Failed(lane, now);
  if (rep.log && refused) {
    lg.Error(
        "uplink refused by the parent \xE2\x80\x94 the batch is held and retried, nothing is "
        "dropped",
        {{"stream", stream},
         {"parent", c.base()},
         {"status", re->status},
         {"meaning", ReplicationStatusMeaning(re->status)},
         {"parent_said", re->body},
         {"attempts", rep.attempts},
         {"held_for", RoundSeconds(rep.since_first)}});
  } else if (rep.log) {
    lg.Warn("uplink is down (retrying)", {{"stream", stream},
                                          {"parent", c.base()},
                                          {"attempts", rep.attempts},
                                          {"down_for", RoundSeconds(rep.since_first)},
                                          {"err", failure}});
  }
  m.UplinkPushFailed(stream);
  if (refused) m.UplinkRefused(stream);
  if (size != nullptr && Is(failure, net::ErrTimeout) && size->TimedOut()) {
    // The parent may well hold the batch already; the smaller one it is sent again in gets
    // its answer back within its deadline on a link too slow for the whole.
    lg.Info("uplink push timed out: the next ones carry fewer records",
            {{"stream", stream}, {"records", size->records()}});
  }
  return {.backs_off = BacksOff(failure)};
}

// The link's state after a push the parent took, said when it was down before.
void PushRecovered(Client& c, std::string_view stream, const std::string& lane, SteadyTime now) {
  LinkState::Report rep = c.links().Recovered(lane, now);
  if (rep.log) {
    c.logger().Info("uplink recovered", {{"stream", stream},
                                         {"parent", c.base()},
                                         {"attempts", rep.attempts},
                                         {"down_for", RoundSeconds(rep.since_first)}});
  }
}

// Moves the cursor past a batch the parent holds (or one with nothing to send).
PushOutcome AckPushed(Client& c, RecordStore& st, metrics::Metrics& m, std::string_view stream,
                      const std::string& cursor, const UplinkBatch& b, UplinkReadAhead* ahead) {
  // The move need not wait for the disk: a move lost to a power cut only offers records again,
  // and the parent ignores what it already holds.
  auto acked = st.CursorAckUnsynced(cursor, stream, b.next);
  if (!acked.ok()) {
    // Nothing is lost: the same records are offered again and the parent ignores what it holds.
    c.logger().Warn("uplink cursor not persisted \xE2\x80\x94 the records are offered again",
                    {{"stream", stream}, {"position", b.next}, {"err", acked.error()}});
    if (ahead != nullptr) ahead->Drop();
    return {};
  }
  if (!b.empty) m.UplinkPushed(stream, UnixNanos(c.time().SystemNow()));
  return {.moved = true};
}

}  // namespace

PushOutcome PushStream(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
                       std::string_view stream, bool ack_only, const StopSignal& stop,
                       UplinkReadAhead* ahead, BatchSize* size, UplinkResume* resume) {
  const size_t max_records = size != nullptr ? size->records() : kMaxBatchRecords;
  const std::string cursor = uns::UplinkCursor(c.ParentPub());
  const log::Logger& lg = c.logger();
  const std::optional<uint64_t> start = PushStart(c, st, m, stream, cursor);
  if (!start.has_value()) return {};
  const uint64_t pos = *start;
  // A push says where it resumes once the parent's mark is known (asked first when it is not), so
  // that the parent judges a hole only against what it answered before.
  if (resume != nullptr && !resume->holds.has_value()) {
    ProbeStream(c, st, stream, stop, *resume);
    if (stop.stopped()) return {.stopping = true};
    Result<uint64_t> again = st.CursorGet(cursor, stream);
    if (again.ok() && *again != pos) return {.moved = true};  // sent back to the parent's mark
  }
  const uint64_t resume_from =
      resume != nullptr && resume->holds.has_value() ? resume->From(pos) : 0;
  std::optional<UplinkBatch> taken;
  if (ahead != nullptr) taken = ahead->Take(stream, pos, resume_from);
  UplinkBatch b = taken.has_value() ? std::move(*taken)
                                    : PrepareBatch(st, c.max_replicate_body(), stream, ack_only,
                                                   pos, max_records, resume_from);
  if (!b.read.ok()) {
    lg.Error("uplink read", {{"stream", stream}, {"err", b.read.error()}});
    return {};
  }
  if (b.next == pos) return {};

  if (!b.empty) {
    if (!b.fit->ok()) {
      lg.Error("uplink batch cannot fit the replication request bound",
               {{"stream", stream}, {"err", b.fit->error()}});
      m.UplinkPushFailed(stream);
      return {};
    }
    NoteResend(c, stream, b, resume);
    // While the request is in flight, the next batch is read and encoded.
    if (ahead != nullptr) {
      ahead->Start(c.runtime(), st, c.max_replicate_body(), stream, ack_only, b.next, max_records,
                   b.resume_from != 0 ? b.end + 1 : 0);
    }
    const std::chrono::nanoseconds deadline = ReplicateDeadline((*b.fit)->body.size());
    Result<ReplicateAnswer> ans = c.ReplicateBody(std::move((*b.fit)->body), &stop);
    std::optional<Error> failure = AnswerFailure(ans, b);
    const std::string lane = "uplink:" + std::string(stream);
    const SteadyTime now = c.time().MonotonicNow();
    if (failure.has_value()) {
      if (ahead != nullptr) ahead->Drop();
      if (stop.stopped()) return {.stopping = true};
      return PushFailed(c, m, stream, *failure, lane, now, size);
    }
    if (size != nullptr) {
      size->Answered(std::chrono::nanoseconds(ans->received.mono_nanos - ans->sent.mono_nanos),
                     deadline);
    }
    PushRecovered(c, stream, lane, now);
    eng.ApplyClockSample(ans->ClockSample());
    if (resume != nullptr) {
      if (ans->hwm + 1 < b.resume_from) {
        // The parent holds less than this push resumed from, and applied none of it.
        if (ahead != nullptr) ahead->Drop();
        return {.moved = SendAgainFrom(c, st, stream, pos, ans->hwm, *resume)};
      }
      resume->holds = ans->hwm;
    }
  }
  return AckPushed(c, st, m, stream, cursor, b, ahead);
}

namespace {

// A stream's back-off after the parent refused it with 401 or 403, and the size of its batches.
struct StreamTurn {
  Backoff backoff;
  SteadyTime not_before{};
  BatchSize size;
  UplinkResume resume;
};

}  // namespace

void RunBlobPasses(Client& c, const BlobStore* blobs, metrics::Metrics& m, const StopSignal& stop,
                   const UplinkOptions& options) {
  BlobPass pass{.backoff = Backoff(options.backoff_base, options.backoff_cap)};
  std::chrono::nanoseconds retry = options.blob_retry;
  while (!stop.stopped()) {
    SyncBlobs(c, blobs, m, pass, stop);
    std::chrono::nanoseconds rest = options.blob_list_every;
    if (pass.broken_off) {
      rest = std::min(rest, retry);
      retry = std::min(options.blob_list_every, retry * 2);
    } else {
      retry = options.blob_retry;
    }
    c.WaitForBlobs(rest, stop);
  }
}

void RunUplink(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
               const StopSignal& stop, UplinkOptions options) {
  if (nerra::Status s = PrepareUplink(c, st); !s.ok()) {
    c.logger().Error("uplink retention protection could not be persisted", {{"err", s.error()}});
    return;
  }

  const std::string cursor = uns::UplinkCursor(c.ParentPub());
  std::map<std::string_view, StreamTurn> turns;
  UplinkReadAhead ahead;
  for (const UplinkRow& row : UplinkStreamTable()) {
    turns.emplace(row.stream,
                  StreamTurn{.backoff = Backoff(options.backoff_base, options.backoff_cap)});
  }
  turns.emplace(uns::kStreamMetrics,
                StreamTurn{.backoff = Backoff(options.backoff_base, options.backoff_cap)});

  // One push; false when the task must end.
  auto push = [&](std::string_view stream, bool ack_only, bool* moved) {
    StreamTurn& turn = turns.at(stream);
    if (c.time().MonotonicNow() < turn.not_before) return true;
    // The batch is read once the wait the parent asked for is over, with what gathered meanwhile.
    if (!c.WaitWhileParentAsked(stop)) return false;
    PushOutcome o =
        PushStream(c, st, eng, m, stream, ack_only, stop, &ahead, &turn.size, &turn.resume);
    if (o.stopping) return false;
    if (o.backs_off) {
      turn.not_before = c.time().MonotonicNow() + turn.backoff.Next();
    } else if (o.moved) {
      turn.backoff.Reset();
    }
    *moved = o.moved;
    return true;
  };

  // Each time the link comes up the parent is asked what it holds of every stream: one restored
  // from an older copy is sent again what it lost, even by a node with nothing new to push.
  int64_t probed_since = 0;
  while (!stop.stopped()) {
    if (LinkStatus ls = c.Status();
        ls.state == kStateConnected && ls.since_unix_nanos != probed_since) {
      probed_since = ls.since_unix_nanos;
      ahead.Drop();
      for (auto& [stream, turn] : turns) ProbeStream(c, st, stream, stop, turn.resume);
      if (stop.stopped()) return;
    }
    bool busy = false;
    for (const UplinkRow& row : UplinkStreamTable()) {
      const uint64_t head = st.NextOffset(row.stream);
      // An unreadable cursor counts as behind: the push reads it again and reports the failure.
      while (st.CursorGet(cursor, row.stream).value_or(0) < head) {
        bool moved = false;
        if (!push(row.stream, row.ack_only, &moved)) return;
        if (!moved) break;
        busy = true;
        if (stop.stopped()) return;
      }
    }
    bool moved = false;
    if (!push(uns::kStreamMetrics, false, &moved)) return;
    busy = busy || moved;
    if (stop.stopped()) return;
    if (busy) continue;
    c.WaitForWork(options.rest, stop);
  }
}

}  // namespace nerra::repl
