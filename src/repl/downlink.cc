// The downlink: first contact with the parent, then long polls of the commands under this node's
// mount and of the parent's definitions, each handed to the engine before its cursor moves.
#include "base/text.h"
#include "base/time_source.h"
#include "log/suppress.h"
#include "repl/client.h"
#include "uns/topic.h"

namespace nerra::repl {

bool SeatCommandsCursorAtHead(Client& c, RecordStore& st, metrics::Metrics& m, uint64_t position,
                              uint64_t head) {
  if (head == 0 || position <= head) return true;
  const std::string cmd_cursor = uns::DownlinkCursor(c.ParentPub());
  if (nerra::Status s = ReseatCursor(st, cmd_cursor, kCommandsParent, head); !s.ok()) {
    c.window().Log(
        c.logger(), log::Level::kError,
        "downlink commands cursor past the parent's head not re-seated \xE2\x80\x94 not polling "
        "until it is",
        {{"position", position}, {"parent_head", head}, {"err", s.error()}},
        "reseat-failed:" + c.ParentPub());
    return false;
  }
  c.window().Log(
      c.logger(), log::Level::kWarn,
      "downlink commands cursor is past the parent's head \xE2\x80\x94 the parent was restored "
      "from an older copy or rebuilt; re-seated at its head, so the commands it stores from "
      "there on arrive",
      {{"position", position}, {"parent_head", head}, {"parent_key", ShortKey(c.ParentPub())}},
      "past-head:" + c.ParentPub());
  m.DownlinkCursorBeyondHead();
  return true;
}

bool InitDownlinkCursors(Client& c, RecordStore& st, metrics::Metrics& m, uint64_t head) {
  const std::string cmd_cursor = uns::DownlinkCursor(c.ParentPub());
  const std::string def_cursor = uns::DownlinkDefCursor(c.ParentPub());
  // The definitions cursor is never seated: a new child receives every definition.
  Result<uint64_t> def_at = st.CursorGet(def_cursor, kDefinitionsParent);
  if (!def_at.ok()) {
    c.logger().Warn("definitions cursor unreadable \xE2\x80\x94 a legacy one is not adopted now",
                    {{"cursor", def_cursor}, {"err", def_at.error()}});
  } else if (*def_at < 2) {
    AdoptLegacy(c, st, "downlink-def", def_cursor, kDefinitionsParent);
  }
  const bool adopted = AdoptLegacy(c, st, "downlink", cmd_cursor, kCommandsParent);
  if (!adopted && head > 0) {
    // Commands stored at the parent before this first contact are never delivered here.
    auto made = st.CursorSetIfAbsent(cmd_cursor, kCommandsParent, head);
    if (!made.ok()) {
      c.logger().Warn(
          "first-contact commands cursor not recorded \xE2\x80\x94 this node polls from 1 and may "
          "execute commands issued under its mount before it attached",
          {{"cursor", cmd_cursor}, {"head", head}, {"err", made.error()}});
    }
  }
  Result<uint64_t> at = st.CursorGet(cmd_cursor, kCommandsParent);
  if (!at.ok()) {
    // The poll loop reads it again before every poll and reports there.
    c.logger().Warn("downlink commands cursor unreadable", {{"err", at.error()}});
    return true;
  }
  return SeatCommandsCursorAtHead(c, st, m, *at, head);
}

bool ApplyDefinitions(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
                      const DownlinkAnswer& a) {
  const std::string def_cursor = uns::DownlinkDefCursor(c.ParentPub());
  // Without def_next the parent could not read its definitions: whatever came with the answer is
  // left for an answer that says where it stands, and the cursor stays.
  if (a.def_next == 0) return false;
  Result<uint64_t> before_at = st.CursorGet(def_cursor, kDefinitionsParent);
  if (!before_at.ok()) {
    c.logger().Error(
        "downlink definitions cursor unreadable \xE2\x80\x94 the definitions are left for a later "
        "answer",
        {{"err", before_at.error()}});
    return false;
  }
  const uint64_t before = *before_at;
  uint64_t next = a.def_next;
  for (const DownRec& d : a.definitions) {
    // Each definition is stored together with the move of the cursor past it.
    const store::CursorMove past{def_cursor, std::string(kDefinitionsParent), d.parent_offset + 1};
    nerra::Status s = eng.IngestDownlinkDefinitionAttributed(d, past);
    if (s.ok()) {
      m.DefinitionApplied();
      continue;
    }
    m.DefinitionRejected();
    if (std::optional<std::string> reason = eng.RefusalReason(s.error()); reason.has_value()) {
      c.logger().Warn(
          "downlink definition refused by this node's contracts \xE2\x80\x94 skipping past it; a "
          "parent running a newer bundle authors definitions this node cannot apply until it is "
          "upgraded",
          {{"topic", d.topic}, {"reason", *reason}, {"err", s.error()}});
      continue;
    }
    c.logger().Error(
        "downlink definition not stored \xE2\x80\x94 holding the cursor so it is offered again",
        {{"topic", d.topic}, {"parent_offset", d.parent_offset}, {"err", s.error()}});
    next = d.parent_offset;
    break;
  }
  if (before >= next) return false;
  if (Result<bool> acked = st.CursorAck(def_cursor, kDefinitionsParent, next); !acked.ok()) {
    // Every stored definition moved the cursor with it; what this move skips (refused ones and
    // offsets that hold none for this node) is offered again and skipped again.
    c.logger().Warn(
        "downlink definitions cursor not moved \xE2\x80\x94 the span it skips is offered again",
        {{"next", next}, {"err", acked.error()}});
  }
  Result<uint64_t> after = st.CursorGet(def_cursor, kDefinitionsParent);
  return after.ok() && *after > before;
}

namespace {

std::string_view StateAfter(const Error& err) {
  const ReplError* re = AsReplError(err);
  return re != nullptr && re->status == 401 ? kStateUnauthorized : kStateConnecting;
}

// Hands the commands of an answer to the engine in order; answers the parent offset to move the
// commands cursor to.
uint64_t IngestCommands(Client& c, RecordStore& st, LinkEngine& eng, const DownlinkAnswer& a) {
  const std::string cmd_cursor = uns::DownlinkCursor(c.ParentPub());
  uint64_t next = a.next;
  for (const DownRec& r : a.records) {
    // The command is stored together with the move of the cursor past it: a restart at any point
    // neither loses it nor hands it to the engine a second time.
    const store::CursorMove past{cmd_cursor, std::string(kCommandsParent), r.parent_offset + 1};
    nerra::Status s = eng.IngestDownlinkAttributed(r, past);
    if (s.ok()) continue;
    std::optional<std::string> reason = eng.RefusalReason(s.error());
    if (!reason.has_value()) {
      c.logger().Error(
          "downlink command not stored \xE2\x80\x94 holding the cursor so the parent offers it "
          "again",
          {{"topic", r.topic}, {"parent_offset", r.parent_offset}, {"err", s.error()}});
      return r.parent_offset;
    }
    c.logger().Error("downlink command refused by this node \xE2\x80\x94 skipping past it",
                     {{"topic", r.topic}, {"reason", *reason}, {"err", s.error()}});
    if (Result<bool> past = st.CursorAck(cmd_cursor, kCommandsParent, r.parent_offset + 1);
        !past.ok()) {
      // Nothing is lost: the parent offers the refused command again and it is refused again.
      c.logger().Warn(
          "commands cursor not moved past a refused command \xE2\x80\x94 it is offered again",
          {{"parent_offset", r.parent_offset}, {"err", past.error()}});
    }
  }
  return next;
}

// The downlink's waits after a failure. After 401 or 403 they grow from the usual rest up to
// backoff_cap, after other failures up to retry_cap. A 429 is waited out by the link's pace
// (Client::ParentAskedToWait).
class DownlinkWaits {
 public:
  explicit DownlinkWaits(const DownlinkOptions& o)
      : rest_(o.rest), backoff_(o.rest, o.backoff_cap), retry_(o.rest, o.retry_cap) {}

  std::chrono::nanoseconds After(const Error& err) {
    if (BacksOff(err)) return backoff_.Next();
    const ReplError* re = AsReplError(err);
    return re != nullptr && re->status == 429 ? rest_ : retry_.Next();
  }
  void Reset() {
    backoff_.Reset();
    retry_.Reset();
  }

 private:
  std::chrono::nanoseconds rest_;
  Backoff backoff_;
  Backoff retry_;
};

// Says hello to the parent until it answers; none when the link stops first.
std::optional<DownlinkAnswer> FirstContact(Client& c, RecordStore& st, metrics::Metrics& m,
                                           const StopSignal& stop, DownlinkWaits& waits) {
  const std::string def_cursor = uns::DownlinkDefCursor(c.ParentPub());
  const log::Logger& lg = c.logger();
  while (true) {
    Result<uint64_t> def_at = st.CursorGet(def_cursor, kDefinitionsParent);
    Result<DownlinkAnswer> a =
        def_at.ok() ? c.Hello(*def_at, &stop) : Result<DownlinkAnswer>(def_at.error());
    if (a.ok()) return std::move(*a);
    c.SetStatus(StateAfter(a.error()));
    if (stop.stopped()) return std::nullopt;
    LinkState::Report rep = c.links().Failed("hello", c.time().MonotonicNow());
    if (rep.log) {
      lg.Warn(
          "first contact with the parent has not succeeded yet (retrying) \xE2\x80\x94 its command "
          "head must be known before the first poll",
          {{"parent", c.base()},
           {"attempts", rep.attempts},
           {"down_for", RoundSeconds(rep.since_first)},
           {"err", a.error()}});
    }
    m.DownlinkFetchFailed();
    if (stop.WaitFor(waits.After(a.error()))) return std::nullopt;
  }
}

// Takes the parent's first answer: the cursors set up against its command head, its ancestry
// and definitions applied, the link connected. Answers the head the commands cursor is still to
// be re-seated at, if it is.
std::optional<uint64_t> TakeFirstContact(Client& c, RecordStore& st, LinkEngine& eng,
                                         metrics::Metrics& m, const DownlinkAnswer& first) {
  const log::Logger& lg = c.logger();
  if (first.head == 0) {
    lg.Warn(
        "parent answered hello without a command head \xE2\x80\x94 it predates parent-scoped "
        "cursors; if this node has no commands cursor for it yet, that cursor starts at 1 and it "
        "may execute commands issued under its mount before it attached",
        {{"parent", c.base()}, {"parent_key", ShortKey(c.ParentPub())}});
    m.DownlinkHeadAbsent();
  }
  // A cursor past the head that cannot be re-seated is tried again before every poll.
  std::optional<uint64_t> seat_at;
  if (!InitDownlinkCursors(c, st, m, first.head)) seat_at = first.head;
  if (first.ancestry.has_value()) eng.SetAncestry(*first.ancestry);
  ApplyDefinitions(c, st, eng, m, first);
  LinkState::Report rep = c.links().Recovered("hello", c.time().MonotonicNow());
  if (rep.log) {
    lg.Info("first contact with the parent succeeded", {{"parent", c.base()},
                                                        {"attempts", rep.attempts},
                                                        {"waited", RoundSeconds(rep.since_first)}});
  }
  c.SetStatus(kStateConnected);
  return seat_at;
}

// Logs a failed poll, once a window: a parent that stays down (or refuses) would otherwise be
// reported at every retry.
void NoteFetchFailed(Client& c, const Error& err) {
  const ReplError* re = AsReplError(err);
  if (re != nullptr && re->status == 429) {
    c.window().Log(c.logger(), log::Level::kInfo,
                   "downlink paced by the parent \xE2\x80\x94 the poll waits its Retry-After",
                   {{"parent", c.base()}, {"retry_after", re->retry_after}}, "downlink 429");
  } else {
    c.window().Log(c.logger(), log::Level::kWarn, "downlink fetch failed (will retry)",
                   {{"err", err}},
                   "downlink fetch failed " + std::to_string(re != nullptr ? re->status : 0));
  }
}

void NoteGap(Client& c, metrics::Metrics& m, const store::GapSpan& g) {
  c.logger().Error(
      "downlink gap: the parent pruned commands this node never received; continuing past the "
      "hole",
      {{"from_offset", g.from_offset},
       {"to_offset", g.to_offset},
       {"first_ts", g.first_ts},
       {"last_ts", g.last_ts},
       {"approx", g.approx}});
  m.GapReceived(uns::kStreamCommands);
}

}  // namespace

void RunDownlink(Client& c, RecordStore& st, LinkEngine& eng, metrics::Metrics& m,
                 const StopSignal& stop, DownlinkOptions o) {
  const std::string cmd_cursor = uns::DownlinkCursor(c.ParentPub());
  const std::string def_cursor = uns::DownlinkDefCursor(c.ParentPub());
  const log::Logger& lg = c.logger();
  DownlinkWaits waits(o);
  std::optional<DownlinkAnswer> first = FirstContact(c, st, m, stop, waits);
  if (!first.has_value()) return;
  waits.Reset();
  std::optional<uint64_t> seat_at = TakeFirstContact(c, st, eng, m, *first);

  while (!stop.stopped()) {
    if (seat_at.has_value()) {
      if (ReseatCursor(st, cmd_cursor, kCommandsParent, *seat_at).ok()) {
        seat_at.reset();
      } else {
        m.DownlinkFetchFailed();
        if (stop.WaitFor(o.rest)) return;
        continue;
      }
    }
    Result<uint64_t> cmd_at = st.CursorGet(cmd_cursor, kCommandsParent);
    Result<uint64_t> def_at = st.CursorGet(def_cursor, kDefinitionsParent);
    if (!cmd_at.ok() || !def_at.ok()) {
      // Polling from a guess could execute a command twice or skip one: wait for the cursors.
      lg.Error("downlink cursors unreadable \xE2\x80\x94 not polling until they read again",
               {{"err", !cmd_at.ok() ? cmd_at.error() : def_at.error()}});
      m.DownlinkFetchFailed();
      if (stop.WaitFor(o.rest)) return;
      continue;
    }
    const uint64_t pos = *cmd_at;
    Result<DownlinkAnswer> a =
        c.Downlink(pos, *def_at, static_cast<int64_t>(kMaxBatchRecords), o.poll_wait, &stop);
    if (!a.ok()) {
      c.SetStatus(StateAfter(a.error()));
      if (stop.stopped()) return;
      NoteFetchFailed(c, a.error());
      m.DownlinkFetchFailed();
      if (stop.WaitFor(waits.After(a.error()))) return;
      continue;
    }
    waits.Reset();
    c.SetStatus(kStateConnected);
    m.DownlinkFetched(UnixNanos(c.time().SystemNow()));
    eng.ApplyClockSample(a->ClockSample());
    if (a->ancestry.has_value()) eng.SetAncestry(*a->ancestry);
    if (a->gap.has_value()) NoteGap(c, m, *a->gap);
    if (a->head > 0 && pos > a->head) {
      // The parent answers at once when asked past its head, and holds nothing there to take.
      if (!SeatCommandsCursorAtHead(c, st, m, pos, a->head)) seat_at = a->head;
      ApplyDefinitions(c, st, eng, m, *a);
      continue;
    }
    const uint64_t next = IngestCommands(c, st, eng, *a);
    const bool defs_moved = ApplyDefinitions(c, st, eng, m, *a);
    if (pos < next) {
      Result<bool> acked = st.CursorAck(cmd_cursor, kCommandsParent, next);
      if (acked.ok()) continue;
      // Each command was stored with its own cursor move, so none runs twice; the span this move
      // skips is asked for again after the rest.
      lg.Warn("downlink commands cursor not moved \xE2\x80\x94 asking from where it stands",
              {{"next", next}, {"err", acked.error()}});
    }
    if (defs_moved) continue;
    if (stop.WaitFor(o.rest)) return;
  }
}

}  // namespace nerra::repl
