// The namespace executors' view of the engine: retained-state reads and the commits of state
// batches and annotation events.
#include <algorithm>
#include <boost/json/value.hpp>
#include <tuple>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace nerra::engine {
namespace {

// Commits made through the port are stored under this written_by. It names no actor;
// PublishEventAttributed takes the same written_by and adds the caller's actor.
const Attribution kCommitter{.written_by = "admin"};

}  // namespace

// ---- The EntityStore port ---------------------------------------------------------------------

class Engine::Port final : public uns::EntityStore {
 public:
  explicit Port(Engine* e) : e_(e) {}

  Result<std::optional<std::string>> KVGet(std::string_view topic) override {
    return e_->KVGet(topic);
  }
  Result<std::vector<uns::KVRecord>> KVScan(std::string_view contract,
                                            std::string_view node_id) override {
    // KVScan takes the node by pointer so that null can mean any node. An empty node_id given here
    // is still a filter and matches only values whose node is empty.
    const std::string node(node_id);
    return e_->KVScan(contract, &node);
  }
  Result<std::vector<uns::KVRecord>> KVScanAll(std::string_view contract) override {
    return e_->KVScan(contract, nullptr);
  }
  std::string NodeID() const override { return e_->node_id_; }

  Result<std::vector<uns::StateWrite>> PublishBatch(
      const std::vector<uns::StateRecord>& records) override {
    // Without expectations the batch either commits or returns an error, so the optional is set
    // whenever the next line is reached and can be dereferenced unchecked.
    NERRA_ASSIGN_OR_RETURN(auto results, e_->IngestAdminStateBatch(records, nullptr, kCommitter));
    return Writes(*results);
  }
  Result<std::optional<std::vector<uns::StateWrite>>> PublishBatchIfUnchanged(
      const std::vector<uns::StateRecord>& records,
      const std::vector<uns::KVExpectation>& expected) override {
    NERRA_ASSIGN_OR_RETURN(auto results, e_->IngestAdminStateBatch(records, &expected, kCommitter));
    // An empty optional is not an error: a stored value no longer matched its expectation and the
    // batch was left out. A batch with no records is told apart from it by a set optional holding
    // an empty list.
    if (!results.has_value()) return std::optional<std::vector<uns::StateWrite>>();
    return std::optional<std::vector<uns::StateWrite>>(Writes(*results));
  }
  Result<uns::StateWrite> PublishEvent(const uns::StateRecord& record) override {
    NERRA_ASSIGN_OR_RETURN(IngestResult r,
                           e_->IngestAdminEvent(record.topic, record.payload, kCommitter));
    return uns::StateWrite{std::move(r.stream), r.offset, std::move(r.topic)};
  }
  Result<uns::StateWrite> PublishEventAttributed(const uns::StateRecord& record,
                                                 const Actor& actor) override {
    const Attribution who{kCommitter.written_by, actor};
    NERRA_ASSIGN_OR_RETURN(IngestResult r, e_->IngestAdminEvent(record.topic, record.payload, who));
    return uns::StateWrite{std::move(r.stream), r.offset, std::move(r.topic)};
  }

  Result<std::optional<uns::KVRecord>> KVGetRecord(std::string_view topic) override {
    return e_->KVGetRecord(topic);
  }
  Result<std::vector<uns::KVRecord>> KVScanPath(
      std::string_view node_id, std::string_view path,
      const std::vector<std::string>& contracts) override {
    return e_->KVScanPath(node_id, path, contracts);
  }
  Result<std::vector<uns::KVRecord>> KVFindID(std::string_view contract, std::string_view node_id,
                                              std::string_view id) override {
    NERRA_ASSIGN_OR_RETURN(auto found, e_->KVFindID(contract, node_id, id));
    // A set but empty list is a final answer of "not found". Only an empty optional, given for an
    // empty id or a contract the index does not keep, falls through to the scan below.
    if (found.has_value()) return std::move(*found);
    return uns::EntityStore::KVFindID(contract, node_id, id);  // a scan of the contract
  }

 private:
  // Consumes the results by moving their strings out. Order is kept, so the write at position i
  // belongs to the record at position i of the batch.
  static std::vector<uns::StateWrite> Writes(std::vector<IngestResult>& results) {
    std::vector<uns::StateWrite> out;
    out.reserve(results.size());
    for (IngestResult& r : results) {
      out.push_back({std::move(r.stream), r.offset, std::move(r.topic)});
    }
    return out;
  }

  // Not owned: the engine must outlive each port that EntityStore() hands out.
  Engine* const e_;
};

std::unique_ptr<uns::EntityStore> Engine::EntityStore() { return std::make_unique<Port>(this); }

// ---- Reads ------------------------------------------------------------------------------------

Result<std::optional<std::string>> Engine::KVGet(std::string_view topic) const {
  // Goes through KVGetRecord, so a topic that does not parse reads as absent here too, while a
  // failed store read is returned as an error.
  NERRA_ASSIGN_OR_RETURN(std::optional<uns::KVRecord> r, KVGetRecord(topic));
  if (!r.has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->payload));
}

namespace {

uns::KVRecord KVRecordOf(store::KVEntry&& v, std::string_view path) {
  uns::KVRecord r;
  // The path is copied before the topic is moved out, because callers may pass a view into
  // v.topic, and moving a short string can overwrite the characters such a view points at.
  r.path = std::string(path);
  r.topic = std::move(v.topic);
  r.node_id = std::move(v.node_id);
  r.payload = std::move(v.payload);
  r.offset = v.offset;
  r.origin_offset = v.origin_offset;
  return r;
}

}  // namespace

Result<std::optional<uns::KVRecord>> Engine::KVGetRecord(std::string_view topic) const {
  auto p = uns::Parse(topic);
  // A topic outside the grammar is answered as "no value" rather than as an error; the conditional
  // commit below treats such topics the same way.
  if (!p.ok()) return std::optional<uns::KVRecord>();
  NERRA_ASSIGN_OR_RETURN(std::optional<store::KVEntry> v,
                         store_->KVGet(p->path, p->node_id, topic));
  if (!v.has_value()) return std::optional<uns::KVRecord>();
  return std::optional<uns::KVRecord>(KVRecordOf(std::move(*v), p->path));
}

Result<std::vector<uns::KVRecord>> Engine::KVScanPath(
    std::string_view node_id, std::string_view path,
    const std::vector<std::string>& contracts) const {
  // The last-value table is keyed by path first: the scan reads the path's own subtree only.
  NERRA_ASSIGN_OR_RETURN(std::vector<store::KVEntry> values, store_->KVScan(path));
  std::vector<uns::KVRecord> out;
  for (store::KVEntry& v : values) {
    if (v.node_id != node_id) continue;
    // Keeps the path itself and what lies under it, but not siblings that merely share its
    // characters. For path "line/1" (6 characters), "line/10" has '0' at index 6 and is skipped,
    // while "line/1/motor" has '/' there and stays.
    if (v.path.size() > path.size() && v.path[path.size()] != '/') continue;
    auto p = uns::Parse(v.topic);
    if (!p.ok()) continue;
    // An empty contract list matches nothing, not everything.
    if (std::find(contracts.begin(), contracts.end(), p->contract) == contracts.end()) continue;
    out.push_back(KVRecordOf(std::move(v), p->path));
  }
  return out;
}

Result<std::vector<uns::KVRecord>> Engine::KVScan(std::string_view contract,
                                                  const std::string* node) const {
  // The contract is known only once a topic is parsed, so this reads every last value and filters
  // in memory. The cost grows with the whole table, not with the number of matches; KVFindID and
  // KVScanPath exist for narrower questions.
  NERRA_ASSIGN_OR_RETURN(std::vector<store::KVEntry> values, store_->KVScan(""));
  std::vector<uns::KVRecord> out;
  for (store::KVEntry& v : values) {
    if (node != nullptr && v.node_id != *node) continue;
    auto p = uns::Parse(v.topic);
    if (!p.ok() || p->contract != contract) continue;
    uns::KVRecord r;
    r.path = std::string(p->path);
    r.topic = std::move(v.topic);
    r.node_id = std::move(v.node_id);
    r.payload = std::move(v.payload);
    r.offset = v.offset;
    r.origin_offset = v.origin_offset;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<std::vector<uns::KVRecord>>> Engine::KVFindID(std::string_view contract,
                                                                   std::string_view node_id,
                                                                   std::string_view id) {
  using Out = std::optional<std::vector<uns::KVRecord>>;
  // The index files no topic under an empty id, so a lookup would give an empty list that looks
  // final. The empty optional tells the caller that the index cannot answer at all.
  if (id.empty() || !IDIndex::Indexed(contract)) return Out();
  NERRA_ASSIGN_OR_RETURN(
      std::vector<std::string> topics,
      ids_index_.Candidates(contract, node_id, id, [this] { return store_->KVScan(""); }));
  // Each candidate is read back: only a value that still carries the id is answered.
  std::vector<uns::KVRecord> out;
  for (const std::string& topic : topics) {
    NERRA_ASSIGN_OR_RETURN(std::optional<uns::KVRecord> r, KVGetRecord(topic));
    if (r.has_value() && internal::PayloadID(r->payload) == id) out.push_back(std::move(*r));
  }
  // Candidates sorts by the whole topic. The answer is ordered by path, then node, with the topic
  // as tie-breaker, so equal content always comes back in the same order.
  std::sort(out.begin(), out.end(), [](const uns::KVRecord& a, const uns::KVRecord& b) {
    return std::tie(a.path, a.node_id, a.topic) < std::tie(b.path, b.node_id, b.topic);
  });
  return Out(std::move(out));
}

Result<std::vector<uns::KVRecord>> Engine::ScanContractAll(std::string_view contract) const {
  return KVScan(contract, nullptr);
}

// ---- Commits ----------------------------------------------------------------------------------

Status Engine::CheckGrantAuthor(const uns::Parsed& p, std::string_view payload) {
  // Called back as the `grants` rule while a batch is being checked. The author judged is the
  // entry this call acts for, not the attribution stored with the records, and a refusal is
  // audited before it is returned unchanged.
  Status st = uns::CheckGrantAuthor(this, internal::ActingEntry(), payload);
  if (!st.ok()) AuditCommitDenial(p);
  return st;
}

// Called back as the `claims` rule. It has three outcomes: an error when the check itself fails, a
// text when the claim is refused, and an empty optional when the record may pass. Only the refusal
// is audited.
Result<std::optional<std::string>> Engine::CheckCommitIDClaim(
    const uns::Parsed& p, std::string_view topic, std::string_view payload,
    const std::vector<uns::StateRecord>& batch) {
  // The node itself and an administrator may move an id; the edit executor's move clears the
  // old position in the same batch.
  const uns::Entry* acting = internal::ActingEntry();
  if (acting == nullptr || acting->IsAdmin()) return std::optional<std::string>();
  // Tells whether this batch also removes the value at `path`, for the same contract and node.
  // When an id moves from "a" to "b", the batch holds an empty payload at "a" and the entity at
  // "b", so cleared("a") is true. The position of the removal within the batch does not matter.
  auto cleared = [&](std::string_view path) {
    for (const uns::StateRecord& r : batch) {
      if (!r.payload.empty()) continue;
      auto q = uns::Parse(r.topic);
      if (q.ok() && q->contract == p.contract && q->node_id == p.node_id && q->path == path) {
        return true;
      }
    }
    return false;
  };
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> refusal,
                         IDClaimRefusal(p, topic, payload, cleared));
  if (refusal.has_value()) AuditCommitDenial(p);
  return refusal;
}

void Engine::AuditCommitDenial(const uns::Parsed& p) {
  // The actor comes from the acting entry, since the attribution of a batch commit names none.
  const Attribution who = AttributionOf(internal::ActingEntry());
  AuditDenial d;
  d.operation = "publish";
  d.reason_code = "write_denied";
  d.actor = who.actor;
  d.entity_type = std::string(p.contract);
  d.entity_id = std::string(p.path);
  d.metadata.emplace("contract", boost::json::value(std::string(p.contract)));
  // RecordDenial logs and counts a failed audit write itself; the refusal stands either way.
  if (!RecordDenial(d).ok()) {
    log_.Debug("refusal answered without its audit record", {{"reason_code", d.reason_code}});
  }
}

// Commits a batch as a whole: all records are checked first, then appended in one store call, then
// indexed and published. The outcome is an error, an empty optional when an expectation no longer
// holds, or one result per record in the given order.
Result<std::optional<std::vector<IngestResult>>> Engine::IngestAdminStateBatch(
    const std::vector<uns::StateRecord>& records, const std::vector<uns::KVExpectation>* expected,
    const Attribution& who) {
  using Out = std::optional<std::vector<IngestResult>>;
  // An empty batch succeeds at once, without comparing the expectations.
  if (records.empty()) return Out(std::vector<IngestResult>());
  // Read once, so all records of the batch carry the same time.
  const int64_t ts = WallMillis();
  uns::AdminBatchRules rules;
  rules.node_id = node_id_;
  rules.class_of = [this](std::string_view contract) { return ClassOf(contract); };
  rules.validate = [this](std::string_view contract, std::string_view payload) {
    return ValidateContract(contract, payload);
  };
  rules.grants = [this](const uns::Parsed& p, std::string_view payload) {
    return CheckGrantAuthor(p, payload);
  };
  // The id check needs the whole batch to recognise a move. Capturing `records` by reference is
  // enough because the rules do not leave this function.
  rules.claims = [this, &records](const uns::Parsed& p, std::string_view topic,
                                  std::string_view payload) {
    return CheckCommitIDClaim(p, topic, payload, records);
  };
  uns::AdminBatchCheck check = uns::CheckAdminStateBatch(records, rules);
  if (!check.refusal.ok()) {
    // An error that comes without a refusal label is passed on as it is. Labelled ones go through
    // DenyCommit or RefuseCommit, depending on whether the author was denied or the record was
    // refused.
    if (check.refused.empty()) return std::move(check.refusal).error();
    if (check.denied) return DenyCommit(check.refused, std::move(check.refusal).error());
    return RefuseCommit(check.refused, std::move(check.refusal).error());
  }
  // parsed[i] describes records[i]; both loops below pair them by position. The check also settles
  // on a single stream, which is what lets one append take the whole batch.
  const std::vector<uns::Parsed>& parsed = check.parsed;
  const std::string_view stream = check.stream;

  std::vector<store::Record> recs;
  recs.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    recs.push_back(
        internal::StoreRecord(records[i].topic, records[i].payload, ts, who, &parsed[i]));
  }

  uint64_t first = 0;
  Status failed;
  if (expected == nullptr) {
    auto appended = store_->Append(stream, recs);
    if (appended.ok()) first = appended->first;
    if (!appended.ok()) failed = std::move(appended).error();
  } else {
    std::vector<store::KVExpectation> want;
    want.reserve(expected->size());
    for (const uns::KVExpectation& x : *expected) {
      auto p = uns::Parse(x.topic);
      if (!p.ok()) {
        // Offset 0 expects that no value exists, which is already true for such a topic, so the
        // expectation is dropped. Any other offset, say 7, can never match, and the commit ends
        // here with nothing appended.
        if (x.offset != 0) return Out();  // a topic that cannot parse holds no value
        continue;
      }
      want.push_back({std::string(p->path), std::string(p->node_id), x.topic, x.offset});
    }
    // Comparing and appending are left to one store call. Reading the offsets first and appending
    // afterwards would let another commit land in between.
    auto appended = store_->AppendIfKVsUnchanged(stream, recs, want);
    // Returns before the metrics, index and publish steps, so a batch that was not appended leaves
    // no trace in them.
    if (appended.ok() && !appended->appended) return Out();
    if (appended.ok()) first = appended->range.first;
    if (!appended.ok()) failed = std::move(appended).error();
  }
  // Store errors of both branches meet here; only the oversized record is also counted as a
  // rejection.
  if (!failed.ok()) {
    if (Is(failed.error(), store::ErrRecordTooLarge)) {
      metrics_.RecordRejected("too_large");
    }
    return std::move(failed).error();
  }

  std::vector<IngestResult> out(records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    const std::string& topic = records[k].topic;
    // Records of one append get consecutive offsets in batch order: with first = 40, three records
    // land at 40, 41 and 42.
    const uint64_t offset = first + k;
    metrics_.IngestRecord(stream);
    if (log_.Enabled(log::Level::kDebug)) {
      log_.Debug("atomic state ingest", {{"stream", stream}, {"offset", offset}, {"topic", topic}});
    }
    // Indexing and publishing come after the append, so neither is shown a record that the store
    // did not take.
    Index(parsed[k], topic, parsed[k].node_id, records[k].payload, offset, true);
    Publish(topic, records[k].payload, true);
    out[k].persisted = true;
    out[k].stream = std::string(stream);
    out[k].offset = offset;
    out[k].topic = topic;
  }
  return Out(std::move(out));
}

// Commits one event. The checks run in a fixed order and the first that fails decides the label
// given to RefuseCommit: the topic's form, the contract's class, the node, then the payload.
Result<IngestResult> Engine::IngestAdminEvent(std::string_view topic, std::string_view payload,
                                              const Attribution& who) {
  if (!uns::IsUns(topic)) {
    return RefuseCommit("grammar", Errorf("admin event record must be {}/#", uns::Root()));
  }
  if (topic.size() > kMaxTopicBytes) {
    return RefuseCommit("grammar", internal::TopicTooLong("admin event record", topic.size()));
  }
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) {
    return RefuseCommit(
        "grammar",
        Error::Wrapping("admin event record: " + parsed.error().message(), parsed.error()));
  }
  const uns::Parsed& p = *parsed;
  const uns::Class cls = ClassOf(p.contract);
  // A contract without a known class is refused as "grammar"; a known one that commands may not
  // author is refused as "validation" below.
  if (cls == uns::ClassUnknown) {
    return RefuseCommit("grammar", Errorf("admin event record: unknown contract {}", p.contract));
  }
  if (!uns::IsCommandAuthoredEvent(cls)) {
    return RefuseCommit("validation",
                        Errorf("admin event record ({}): {} is not an event a command may "
                               "author",
                               topic, p.contract));
  }
  // The node named in the topic is the event's author, so a command can only write events as the
  // local node.
  if (p.node_id != node_id_) {
    return RefuseCommit("identity", Errorf("admin event record: author {} must equal local node {}",
                                           Quote(p.node_id), Quote(node_id_)));
  }
  // In a state batch an empty payload removes the value. An event has nothing to remove, so this
  // is refused with its own message before the contract's validation runs.
  if (payload.empty()) {
    return RefuseCommit("validation",
                        Errorf("admin event record ({}): an event cannot tombstone", topic));
  }
  if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
    return RefuseCommit("validation", Error::Wrapping(fmt::format("admin event record ({}): {}",
                                                                  topic, st.error().message()),
                                                      st.error()));
  }
  const std::string_view stream = uns::StreamFor(cls);
  std::vector<store::Record> recs;
  recs.push_back(internal::StoreRecord(topic, payload, WallMillis(), who, nullptr));
  NERRA_ASSIGN_OR_RETURN(store::AppendResult appended, store_->Append(stream, recs));
  metrics_.IngestRecord(stream);
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debug("atomic event ingest",
               {{"stream", stream}, {"offset", appended.first}, {"topic", topic}});
  }
  // State records go through Index; an event is shown to elements_ directly instead, and also only
  // after the append succeeded.
  elements_.Observe(p.contract, topic, payload);
  Publish(topic, payload, false);
  IngestResult res;
  res.persisted = true;
  res.stream = std::string(stream);
  res.offset = appended.first;
  res.topic = std::string(topic);
  return res;
}

}  // namespace nerra::engine
