// In-order delivery of commands to the machines enrolled here: a new command is published at once
// only when nothing older is owed to its machine, the machine's delivery cursor moves past what
// it received, and a subscribe replays what it is still owed. Also the count of commands no one
// can take over, and the commands the standalone cut-over retired.
#include <algorithm>
#include <boost/json/value.hpp>

#include "base/text.h"
#include "engine/engine.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "uns/payload.h"

namespace nerra::engine {
namespace {

// The command's `correlation_id` for log lines; empty when unreadable.
std::string CorrelationID(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v.ok() || !v->is_object()) return {};
  auto id = json::GetString(v->get_object(), "correlation_id");
  return id.ok() && id->has_value() ? std::move(**id) : std::string();
}

bool IsMachine(const uns::Entry* e) { return e != nullptr && e->kind == uns::EntryKind::kExternal; }

// Whether the standalone state `state` (as read) retires a stored command at `offset`.
bool RetiredBy(const Result<std::optional<store::StandaloneState>>& state, uint64_t offset) {
  if (!state.ok()) return true;
  return state->has_value() && offset < (*state)->commands_before;
}

}  // namespace

void Engine::HandOffCommand(std::string_view topic, std::string_view payload, uint64_t offset,
                            const uns::Parsed& parsed) {
  CountIfUnroutable(topic, payload, parsed);
  if (deliver_) DeliverCommand(topic, payload, offset, parsed);
}

void Engine::CountIfUnroutable(std::string_view topic, std::string_view payload,
                               const uns::Parsed& parsed) {
  if (parsed.node_id == node_id_ || ids_ == nullptr) return;
  if (IsMachine(ids_->Get(parsed.node_id).get())) return;
  if (ids_->RoutesUnder(parsed.path)) return;
  metrics_.CommandUnroutable();
  log_.Warn(
      "command addressed downward falls under no enrolled child's mount — no downlink will hand "
      "it over, so it can never execute or ack",
      {{"topic", topic},
       {"target", parsed.node_id},
       {"path", parsed.path},
       {"correlation_id", CorrelationID(payload)}});
}

store::RecordPredicate Engine::OwedTo(std::string ulid, int64_t now_ms) const {
  auto standalone =
      std::make_shared<Result<std::optional<store::StandaloneState>>>(store_->StandaloneGet());
  return [this, ulid = std::move(ulid), now_ms, standalone](const store::StoredRecord& r) {
    if (!uns::OwedCommand(r.topic, r.payload, ulid, now_ms)) return false;
    auto p = uns::Parse(r.topic);
    return !(p.ok() && ClassOf(p->contract) == uns::ClassCmd && RetiredBy(*standalone, r.offset));
  };
}

namespace {

// Whether a LocalDeliver answer means the machine `ulid` received its copy: the broker took the
// record and the machine is not among the subscribers that missed it.
bool ReachedMachine(const Status& sent, std::string_view ulid) {
  if (sent.ok()) return true;
  const MissedDelivery* missed = As<MissedDelivery>(sent.error());
  return missed != nullptr &&
         std::find(missed->users.begin(), missed->users.end(), ulid) == missed->users.end();
}

}  // namespace

void Engine::DeliverCommand(std::string_view topic, std::string_view payload, uint64_t offset,
                            const uns::Parsed& parsed) {
  std::shared_ptr<const uns::Entry> machine = ids_ != nullptr ? ids_->Get(parsed.node_id) : nullptr;
  if (!IsMachine(machine.get()) || !has_subscriber_) {
    Publish(topic, payload, false);
    return;
  }
  const std::string& ulid = machine->ulid;
  const std::string cursor = machine->CommandCursor();
  ReplayLocks::Held held(replay_locks_.For(ulid));
  Result<uint64_t> at = store_->CursorGet(cursor, uns::kStreamCommands);
  if (!at.ok()) {
    // Held, not lost: the command stays owed and goes with the machine's next replay.
    log_.Warn("command held: could not read the machine's command cursor",
              {{"ulid", ulid}, {"offset", offset}, {"err", at.error()}});
    return;
  }
  const uint64_t floor = *at;
  // A replay that ran between the append and this hand-off already published it, and possibly
  // newer ones: publishing it again now would put it after them.
  if (floor > offset) return;
  if (floor < offset) {
    // Is an older command still owed? The read starts at the cursor and stops at the first one.
    const int64_t now = AuthoritativeNow().UnixMillis();
    store::ReadResult older =
        store_->ReadRecords(uns::kStreamCommands, floor, 1, OwedTo(ulid, now));
    if (!older.status.ok()) {
      log_.Warn(
          "command held: could not read the commands stream to check for older owed commands",
          {{"ulid", ulid}, {"floor", floor}, {"offset", offset}, {"err", older.status.error()}});
      return;
    }
    if (!older.records.empty() && older.records[0].offset < offset) {
      // The older one can go first while the machine listens for it (commands stored at nearly
      // the same time reach this point out of order): deliver everything owed, in order, now.
      if (has_subscriber_(older.records[0].topic, ulid)) {
        ReplayLocked(*machine);  // the count it answers serves the subscribe path's metrics
        return;
      }
      log_.Info("command held for in-order replay: this machine has older commands still owed",
                {{"topic", topic},
                 {"offset", offset},
                 {"floor", floor},
                 {"correlation_id", CorrelationID(payload)}});
      return;
    }
  }
  // Asked before the publish: a subscription that arrives after it did not receive the command,
  // and must find it still owed when its replay runs.
  const bool subscribed = has_subscriber_(topic, ulid);
  const Status sent = deliver_(topic, payload, false);
  const bool live = uns::CommandStillLive(payload, AuthoritativeNow().UnixMillis());
  if ((ReachedMachine(sent, ulid) && subscribed) || !live) {
    if (Result<bool> moved = store_->CursorAck(cursor, uns::kStreamCommands, offset + 1);
        !moved.ok()) {
      // The command went out; the next replay may hand it over again (delivery is at least
      // once).
      log_.Warn("command cursor not moved past a delivered command",
                {{"ulid", ulid}, {"offset", offset}, {"err", moved.error()}});
    }
    return;
  }
  metrics_.CommandUndelivered();
  if (!sent.ok()) {
    log_.Warn(
        "command delivery to the local bus failed — holding it for replay on the target's next "
        "subscribe",
        {{"topic", topic}, {"correlation_id", CorrelationID(payload)}, {"err", sent.error()}});
    return;
  }
  log_.Warn(
      "command published to the local bus had no live subscription — holding it for replay on "
      "the target's next subscribe",
      {{"topic", topic}, {"correlation_id", CorrelationID(payload)}});
}

int64_t Engine::ReplayOwedCommands(const uns::Entry* machine) {
  if (!IsMachine(machine) || !deliver_ || !has_subscriber_) return 0;
  ReplayLocks::Held held(replay_locks_.For(machine->ulid));
  return ReplayLocked(*machine);
}

int64_t Engine::ReplayLocked(const uns::Entry& machine) {
  const std::string& ulid = machine.ulid;
  const std::string cursor = machine.CommandCursor();
  Result<uint64_t> at = store_->CursorGet(cursor, uns::kStreamCommands);
  if (!at.ok()) {
    log_.Warn("command replay skipped: could not read the machine's command cursor",
              {{"ulid", ulid}, {"err", at.error()}});
    return 0;
  }
  uint64_t c = *at;
  const uint64_t head = store_->NextOffset(uns::kStreamCommands);
  const store::RecordPredicate owed = OwedTo(ulid, AuthoritativeNow().UnixMillis());
  int64_t published = 0;
  while (c < head && published < kReplayCap) {
    store::ReadResult batch = store_->ReadRecords(uns::kStreamCommands, c, kReplayBatch, owed);
    if (!batch.status.ok()) {
      log_.Warn("command replay stopped: stream read failed",
                {{"ulid", ulid}, {"from", c}, {"err", batch.status.error()}});
      return published;
    }
    bool stopped = false;
    for (const store::StoredRecord& r : batch.records) {
      if (!has_subscriber_(r.topic, ulid)) {
        c = r.offset;
        stopped = true;
        break;
      }
      if (Status sent = deliver_(r.topic, r.payload, false); !ReachedMachine(sent, ulid)) {
        log_.Warn(
            "command replay stopped: delivery to the local bus failed",
            {{"ulid", ulid}, {"topic", r.topic}, {"offset", r.offset}, {"err", sent.error()}});
        c = r.offset;
        stopped = true;
        break;
      }
      metrics_.CommandRedelivered();
      log_.Info(
          "command replayed from the durable stream",
          {{"topic", r.topic}, {"offset", r.offset}, {"correlation_id", CorrelationID(r.payload)}});
      ++published;
    }
    if (!stopped) {
      if (batch.next <= c) break;  // nothing scanned: the stream ends here for now
      c = batch.next;
    }
    if (Result<bool> moved = store_->CursorAck(cursor, uns::kStreamCommands, c); !moved.ok()) {
      // What was replayed may be replayed once more (delivery is at least once).
      log_.Warn("command cursor not moved after a replay",
                {{"ulid", ulid}, {"to", c}, {"err", moved.error()}});
    }
    if (stopped) break;
  }
  if (published >= kReplayCap) {
    log_.Warn(
        "command replay hit its per-subscribe cap; the remainder stays owed and follows on this "
        "machine's next subscribe",
        {{"ulid", ulid}, {"published", published}, {"cap", kReplayCap}});
  }
  return published;
}

bool Engine::CommandRetired(const store::StoredRecord& record) const {
  auto p = uns::Parse(record.topic);
  if (!p.ok() || ClassOf(p->contract) != uns::ClassCmd) return false;
  return RetiredBy(store_->StandaloneGet(), record.offset);
}

}  // namespace nerra::engine
