// The roads of records with no publisher at this node: retention's refreshes of live values, what
// the parent hands down (commands under this node's mount, definitions), and children's batches.
// They keep only some of the client road's checks and carry the time stamp and attribution of
// the node that first stored the record.
#include <algorithm>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "metrics/metrics.h"

namespace nerra::engine {

// ---- Refresh ----------------------------------------------------------------------------------

Result<IngestResult> Engine::RefreshRoad(std::string_view topic, std::string_view payload,
                                         uint64_t expected_offset) {
  // The checks run before anything is written, and their failures go back to the caller as plain
  // errors, not through Reject as on the downlink roads.
  if (!uns::IsUns(topic)) return Errorf("refresh publish must be {}/#", uns::Root());
  NERRA_ASSIGN_OR_RETURN(uns::Parsed p, uns::Parse(topic));
  const uns::Class cls = ClassOf(p.contract);
  // The guarded append below compares the offset behind a last value, so a contract that keeps no
  // such value has nothing to guard on.
  if (!uns::IsOwnedState(cls)) {
    return Errorf("refresh publish requires a KV-projecting contract, got {}", p.contract);
  }
  if (payload.empty())
    return Error::New("refresh publish must not be empty (a refresh cannot tombstone)");
  NERRA_RETURN_IF_ERROR(ValidateContract(p.contract, payload));
  Attribution retention;
  retention.written_by = "nerra-retention";
  const std::string_view stream = uns::StreamFor(cls);
  // The guard and the append are one store operation. If retention read a value set at offset 40
  // and a publisher has since written offset 57, the expectation of 40 fails and nothing is
  // stored, so a refresh cannot put an old value back over a newer one.
  NERRA_ASSIGN_OR_RETURN(
      store::GuardedAppendResult appended,
      store_->AppendIfKVUnchanged(
          stream, internal::StoreRecord(topic, payload, WallMillis(), retention, &p),
          expected_offset));
  // Losing that race is a normal outcome and not an error. Returning here also keeps the stale
  // payload off the bus and out of the ingest count.
  if (!appended.appended) return IngestResult{};  // the value moved on: not persisted
  metrics_.IngestRecord(stream);
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debug("refresh ingest",
               {{"stream", stream}, {"offset", appended.offset}, {"topic", topic}});
  }
  // Published only after the append succeeded, so subscribers do not see a refresh that was not
  // stored. The flag is the one IngestReplicated derives from uns::IsState.
  Publish(topic, payload, true);
  IngestResult res;
  res.persisted = true;
  res.stream = std::string(stream);
  res.offset = appended.offset;
  res.topic = std::string(topic);
  return res;
}

// ---- Handed down ------------------------------------------------------------------------------

Result<IngestResult> Engine::DownlinkRoad(std::string_view topic, std::string_view payload,
                                          int64_t ts, const Attribution& attribution,
                                          const store::CursorMove* cursor) {
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) return Reject("grammar", std::move(parsed).error());
  const uns::Parsed& p = *parsed;
  const uns::Class cls = ClassOf(p.contract);
  // An empty stream name means the class has no stream to be appended to.
  if (uns::StreamFor(cls).empty()) {
    return Reject("grammar", Errorf("downlink: {} is not a contract this node stores", p.contract));
  }
  // Only commands are held back by a drain; other classes for the same path still go through.
  // Without an identity registry the check is skipped.
  if (cls == uns::ClassCmd && ids_ != nullptr && ids_->DrainingMount(p.path)) {
    return Reject("draining", Errorf("downlink: {} is draining, no new commands admitted", p.path));
  }
  // Two kinds of failure come back here: an error means the check itself could not be made and is
  // returned as it is, while a value is the reason for a refusal and is rejected as "identity".
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> claim,
                         IDClaimRefusal(p, topic, payload, nullptr));
  if (claim.has_value()) return Reject("identity", Errorf("downlink: {}", *claim));
  // The record and the cursor move travel together. If the cursor already stands at 12 and the
  // record for position 12 is delivered again, nothing is persisted, and the return below keeps
  // the command from running twice.
  NERRA_ASSIGN_OR_RETURN(IngestResult res,
                         PersistTS(cls, topic, payload, ts, p, attribution, cursor));
  if (!res.persisted) return res;  // taken before: it ran (or was handed on) then
  // Must stay alive until MaybeExec returns, which gets a pointer into it, or null when the
  // attribution yields no person.
  const std::optional<uns::Entry> person = ActorForAttested(attribution);
  // The outcome is stored and acknowledged by the executor itself; the ingest answers the record.
  (void)MaybeExec(payload, person.has_value() ? &*person : nullptr, p, attribution);
  return res;
}

Result<IngestResult> Engine::DefinitionRoad(std::string_view topic, std::string_view payload,
                                            int64_t ts, const Attribution& attribution,
                                            const store::CursorMove* cursor) {
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) return Reject("grammar", std::move(parsed).error());
  const uns::Parsed& p = *parsed;
  const uns::Class cls = ClassOf(p.contract);
  // Narrower than DownlinkRoad, which takes any class that has a stream. The message prints the
  // class as its number.
  if (cls != uns::ClassDefinition) {
    return Reject("grammar", Errorf("downlink definitions: {} is {}, not a definition", p.contract,
                                    static_cast<int>(cls)));
  }
  // The payload is checked before PersistTS, so an invalid definition is neither stored nor does
  // it move the cursor from here. Nothing is executed on this road.
  if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
    return Reject("validation", std::move(st).error());
  }
  return PersistTS(cls, topic, payload, ts, p, attribution, cursor);
}

// ---- Replicated -------------------------------------------------------------------------------

Result<ReplicatedResult> Engine::IngestReplicated(std::string_view child, std::string_view stream,
                                                  const std::vector<store::ReplRecord>& records) {
  // `_TimeSync` is node-local: never stored, and its offsets do not raise the mark. The batch is
  // copied only when it holds one.
  std::vector<store::ReplRecord> kept;
  // Child offsets of the records taken out. While it is empty no copy has been made; later it
  // explains holes to LogOffsetJumps.
  std::vector<uint64_t> dropped;
  for (size_t i = 0; i < records.size(); ++i) {
    const store::ReplRecord& r = records[i];
    auto p = uns::Parse(r.topic);
    // A topic that does not parse stays in the batch: it is stored like the others and only left
    // out of the index and the bus further down.
    if (!p.ok() || uns::ClassOf(p->contract) != uns::ClassTimeSync) {
      if (!dropped.empty()) kept.push_back(r);
      continue;
    }
    // The first drop copies all records before it; later ones are added one by one. With child
    // offsets 5, 6, 7 and a _TimeSync at 6, kept starts as {5} and ends as {5, 7}.
    if (dropped.empty()) kept.assign(records.begin(), records.begin() + static_cast<ptrdiff_t>(i));
    metrics_.RejectPublish("time_sync");
    log_.Warn("rejected _TimeSync record from replication: it is node-local and never replicated",
              {{"child", child}, {"topic", r.topic}});
    dropped.push_back(r.child_offset);
  }
  const std::vector<store::ReplRecord>& batch = dropped.empty() ? records : kept;
  // Read before the batch is applied, since the jump check needs the mark as it stood before these
  // records.
  NERRA_ASSIGN_OR_RETURN(const uint64_t have, store_->HWMGet(child, stream));
  if (batch.empty()) return ReplicatedResult{0, have};
  NERRA_ASSIGN_OR_RETURN(store::ApplyResult applied, store_->ApplyReplicated(child, stream, batch));
  LogOffsetJumps(child, stream, have, applied.applied, dropped);

  ReplicatedResult out{0, applied.hwm};
  // Local offsets are counted up from the first one stored. Skip markers take none: for a record,
  // a marker and a record with first = 100, the records get 100 and 101.
  uint64_t offset = applied.first;
  for (const store::ReplRecord& r : applied.applied) {
    if (r.skip_from != 0) continue;
    const uint64_t at = offset++;
    ++out.stored;
    metrics_.IngestRecord(stream);
    auto p = uns::Parse(r.topic);
    // The record is already stored and counted at this point, so the batch goes on and only the
    // mirroring is given up.
    if (!p.ok()) {
      log_.Warn("replicated record not mirrored to the local bus: unparseable topic",
                {{"child", child}, {"stream", stream}, {"topic", r.topic}, {"err", p.error()}});
      continue;
    }
    const bool state = !r.kv_path.empty();
    Index(*p, r.topic, r.kv_node, r.payload, at, state);
    Publish(r.topic, r.payload, uns::IsState(ClassOf(p->contract)));
  }
  return out;
}

void Engine::LogOffsetJumps(std::string_view child, std::string_view stream, uint64_t have,
                            const std::vector<store::ReplRecord>& applied,
                            const std::vector<uint64_t>& dropped) {
  // On other streams a hole in the child's offsets is no sign of loss, so it is not reported.
  if (!uns::UplinkCarriesEveryRecord(stream)) return;
  for (const store::ReplRecord& r : applied) {
    // A skip marker accounts for the offsets from skip_from to child_offset. With have = 10, a
    // marker from 11 to 15 is no jump and moves have to 15.
    const uint64_t start = r.skip_from != 0 ? r.skip_from : r.child_offset;
    if (start > have + 1) {
      // Offsets the child dropped itself (node-local records) are no jump.
      bool explained = !dropped.empty() && start - have - 1 <= dropped.size();
      // The count is compared first, so a wide hole is not walked offset by offset. With have = 10
      // and start = 13, the two missing offsets 11 and 12 are explained only if both were dropped.
      for (uint64_t o = have + 1; explained && o < start; ++o) {
        explained = std::find(dropped.begin(), dropped.end(), o) != dropped.end();
      }
      if (!explained) {
        log_.Error(
            "replication offset jump: this node never received the child offsets between have "
            "and got, most likely pruned at the child before replication",
            {{"child", child}, {"stream", stream}, {"have", have}, {"got", r.child_offset}});
        metrics_.GapApplied(child, stream);
      }
    }
    have = r.child_offset;
  }
}

}  // namespace nerra::engine
