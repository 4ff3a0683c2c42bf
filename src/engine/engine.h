// The ingest engine: the one gate through which every record enters the node.
//
// A record enters by Ingest (or IngestAsync) on its Road (client, local, human, administrator,
// refresh, handed down; a child's batch by IngestReplicated); each road classes it by its
// contract, applies the checks of its road, and hands an accepted record to one persistence step
// that appends it to the stream of its class, lets the element index see it and publishes it on the
// node's broker. A command for this node that an executor handles runs within the publisher's call
// and is acknowledged with an `_Ack`. Refusals are errors carrying a RejectError; access denials
// also match ErrDenied and are written as `_AuditEvent` records. The engine also serves the
// namespace executors' EntityStore and Scope, keeps the node's position in the tree and its clock
// samples, and delivers the commands for the machines enrolled here in stored order, replaying what
// a machine is still owed when it subscribes again.
//
// Thread safety: every operation may run on many threads at once, and blocks on the store's
// synced writes: call it from a blocking pool. The checks of an ingest hold no engine lock; the
// store serializes the appends (group commit: concurrent ingests share syncs). No lock of the
// engine is held across a delivery, the position callback, an executor, the observer or an audit
// write, with one exception: a machine's replay lock is held across the publish of that
// machine's commands and the subscriber probe, so that a live delivery and a replay never
// interleave; the local delivery and the probe must therefore never wait for a replay of the
// same machine. The Set* operations are plain assignments made during start-up, before the
// engine is shared with any listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "clock/clock.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "engine/binding_cache.h"
#include "engine/executor.h"
#include "engine/id_index.h"
#include "engine/ports.h"
#include "engine/records.h"
#include "engine/replay_locks.h"
#include "engine/store_port.h"
#include "engine/unbound_log.h"
#include "log/log.h"
#include "log/suppress.h"
#include "uns/admin_state.h"
#include "uns/elements.h"
#include "uns/entry.h"
#include "uns/groups.h"
#include "uns/ports.h"
#include "uns/topic.h"

namespace nerra::metrics {
class Metrics;
}

namespace nerra::engine {

namespace testing {
class EngineProbe;
}

// The longest topic the engine takes (the MQTT limit of a string).
inline constexpr size_t kMaxTopicBytes = uns::kMaxTopicBytes;

// What a replicated batch answers: how many records were stored and the child's high-water mark
// on the stream after the batch.
struct ReplicatedResult {
  int64_t stored = 0;
  uint64_t hwm = 0;
};

// A replay pass publishes owed commands in batches of this many and starts no new batch once it
// has published the cap.
inline constexpr int64_t kReplayBatch = 256;
inline constexpr int64_t kReplayCap = 4096;

struct Options {
  // Receives the engine's log records (the default logger's handler when absent).
  std::shared_ptr<log::Handler> log_handler;
};

// The road a record comes by: who vouches for it, and so which checks it passes and whom it is
// attributed to. Each road reads its own part of the Attribution and of the IngestOptions.
enum class Road : uint8_t {
  // A record of an enrolled machine or local service: `who.written_by` is the ULID its door
  // authenticated (the rest of `who` is not read); the record carries the entry's own
  // attribution (AttributionOf). A topic outside the root is no record: an empty result and no
  // error.
  kClient,
  // A local service's record on behalf of the actor it names: `who.written_by` is the service's
  // ULID, `who.actor` the actor (label defaulting to the actor id). A person attested with groups
  // commands with the grants of those groups; state is written under the service's own grants.
  kLocal,
  // A person's command (`options.person`, required), written by and attributed to the person,
  // with `who.actor.label` as the actor's label (the caller's user name, else subject). The rest
  // of `who` is not read. People command only.
  kHuman,
  // A record that needs no grant (the administrator, the static admin token, the node's own
  // log), attributed to `who`. Refusals are plain errors, except the `_AuditEvent` denial.
  kAdmin,
  // Retention's re-append of a live metric or entity value, written by "nerra-retention" (`who`
  // is not read), stored only while the value is still the one set at
  // `options.expected_offset` (an unpersisted result when it moved on or was removed). Every
  // failure is a plain error.
  kRefresh,
  // A record the parent handed down (a command under this node's mount), with the parent's time
  // stamp (`options.ts`, Unix ms) and the parent record's attribution (`who`). Stored and
  // delivered; a command for this node also runs here, its outcome not returned. Refusals carry
  // RejectError (never a denial); a store failure is returned unchanged (the downlink offers the
  // record again).
  //
  // With `options.cursor` (the downlink's cursor on the parent's stream, moved past this
  // record) the record is stored and the cursor moved in one synced batch, so that a crash can
  // neither lose the record nor store it twice; when the cursor already stands at or beyond its
  // position the record was taken before: nothing is stored, run or delivered, and the answer is
  // an empty result (not persisted) with no error.
  kDownlink,
  // One of the parent's definitions, handed down; `options` and `who` as for kDownlink.
  kDownlinkDefinition,
};

// What a road reads beside the records and the attribution (see Road); the rest is not read.
struct IngestOptions {
  const uns::Entry* person = nullptr;         // kHuman: the person's entry
  int64_t ts = 0;                             // kDownlink*: the parent's time stamp
  const store::CursorMove* cursor = nullptr;  // kDownlink*: the downlink's cursor, or null
  uint64_t expected_offset = 0;               // kRefresh: the offset that set the live value
  bool must_not_block = false;                // IngestAsync: the caller may not block
};

class Engine final : public uns::Scope {
 public:
  // Builds the engine and restores the persisted position. `store`, `ids`, `m`, `time` and `clk`
  // must outlive it; `ids` may be null, and so may `clk` (a clock of the engine's own on `time`,
  // root exactly when `cfg` has no parent block). `time` also times the window that holds back
  // repeated audit failure lines. `deliver` is empty on a node without MQTT.
  static std::unique_ptr<Engine> New(RecordStore* store, const config::Config& cfg,
                                     const Mounts* ids, LocalDeliver deliver, metrics::Metrics& m,
                                     const TimeSource& time, clock::Clock* clk,
                                     Options options = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Start-up wiring (plain assignments; before any listener uses the engine) --------------

  // The contracts bundle; without one the built-in classes and payload rules hold.
  void SetContracts(std::shared_ptr<const contracts::Table> table) {
    contracts_ = std::move(table);
  }
  // The ordered executors (administration, configure, edit); must outlive the engine.
  void SetExecutor(CommandExecutor* exec) { exec_ = exec; }
  // Sees stored records (the configure executor); must outlive the engine.
  void SetObserver(RecordObserver* observer) { observer_ = observer; }
  void SetSubscriberCheck(HasSubscriberFor probe) { has_subscriber_ = std::move(probe); }
  // Called, with no engine lock held, whenever the position changes.
  void SetOnPosition(std::function<void(const uns::Ancestry&)> cb) { on_position_ = std::move(cb); }
  // The source of audit event ids (a ULID at the given Unix millisecond by default); it must be
  // safe for concurrent use.
  void SetAuditIDSource(std::function<std::string(int64_t unix_ms)> source) {
    audit_id_ = std::move(source);
  }

  // ---- Classes -------------------------------------------------------------------------------

  // The contract's class: with a bundle loaded, the bundle's (unknown when it does not list the
  // contract) except for `_StreamGap`, `_EnrolledIdentity` and `_TimeSync`, which keep their
  // built-in class.
  uns::Class ClassOf(std::string_view contract) const;

  // ---- Ingest --------------------------------------------------------------------------------

  // One record by `road`, attributed as the road says (see Road). Refusals carry RejectError,
  // except on the roads whose refusals are plain errors (kAdmin, kRefresh); a store failure is
  // returned unchanged.
  Result<IngestResult> Ingest(Road road, const IngestRecord& record, const Attribution& who,
                              const IngestOptions& options = {});
  // The records of one caller, in order, each answered as Ingest would answer it alone. By the
  // client road they are the publishes of one connection, in its packet order: the accepted
  // records between commands and state that later checks may read are stored together, in
  // order, in one synced append (one group commit for the lot). By any other road each is
  // ingested in turn.
  std::vector<Result<IngestResult>> Ingest(Road road, std::span<const IngestRecord> records,
                                           const Attribution& who,
                                           const IngestOptions& options = {});
  // Where the end of an asynchronous ingest runs (IngestAsync): called on the store's commit
  // thread with that end (the record counted, indexed and delivered locally, the record
  // observer and the binding check, then `done`), which it must run once, on a thread of its
  // choice. None of that end blocks. Null runs it on the commit thread.
  using FinishOn = std::function<void(std::function<void()>)>;
  // Ingest answering through `done` instead of returning, so that no thread waits for the disk.
  // By the client road the checks run here, and an accepted metric joins the store's write
  // queue, sharing a group commit with whatever is queued beside it; `done` gets its outcome once
  // it is durable (or failed), on the store's commit thread or where `finish_on` runs it. Every
  // other publish (a refusal, a command, a record of another class), and a record of any other
  // road, is ingested here as Ingest ingests it and answered before this returns. `done` must be
  // cheap and must not write to the store; the engine must outlive every pending answer.
  //
  // With `options.must_not_block`, for a caller that must not block (an I/O thread): the
  // client's publish is taken only when nothing on its way may block, a `_Metric` whose checks
  // pass in memory (the element index loaded) and whose binding an earlier read found, or a
  // refusal that is not audited. Answers false, having counted, written and called nothing, for
  // any other record (and for every record of another road): the caller then ingests it on a
  // thread that may block. Without it the answer is always true.
  bool IngestAsync(Road road, const IngestRecord& record, const Attribution& who,
                   const IngestOptions& options, std::function<void(Result<IngestResult>)> done,
                   FinishOn finish_on = nullptr);
  // IngestAsync for the records of one caller, in order. With `options.must_not_block`, the
  // publishes of one read of one client connection: takes the front ones IngestAsync would take,
  // and answers how many (0: none, with nothing counted, written or called). Their accepted
  // records share one append, as the client road's batch does; `done` gets the answer of each
  // taken publish, once, through `finish_on` (which the records' end is handed to once they are
  // durable), or at once when none of them is a record to store. The records' texts live until
  // `done`. Without it, the records are ingested here as Ingest ingests them and answered before
  // this returns (the answer is their number).
  size_t IngestAsync(Road road, std::span<const IngestRecord> records, const Attribution& who,
                     const IngestOptions& options,
                     std::function<void(std::vector<Result<IngestResult>>)> done,
                     FinishOn finish_on = nullptr);

  // ---- Replicated records --------------------------------------------------------------------

  // A child's batch for one stream (mounts already inserted, last values derived): what lies above
  // the child's high-water mark is stored in one synced batch and mirrored on the broker;
  // `_TimeSync` records are dropped. Payloads are kept byte for byte. On error nothing of the
  // batch is stored and the mark is unchanged.
  Result<ReplicatedResult> IngestReplicated(std::string_view child, std::string_view stream,
                                            const std::vector<store::ReplRecord>& records);

  // ---- Command delivery ----------------------------------------------------------------------

  // Publishes, in stored order, the commands still owed to an enrolled machine (kind external)
  // that subscribed: from its delivery cursor, up to the first one it holds no subscription for,
  // at most kReplayCap in one pass; moves the cursor past what it published. Answers how many
  // it published; 0 for a null entry, another kind, or a node without MQTT.
  int64_t ReplayOwedCommands(const uns::Entry* machine);
  // Whether a stored record is a command the standalone cut-over retired (stored before it, or
  // the standalone state cannot be read).
  bool CommandRetired(const store::StoredRecord& record) const;

  // ---- Executor ports ------------------------------------------------------------------------

  // A new view of the engine as the namespace's EntityStore; valid while the engine lives.
  // Reads fail with the store's error. Lookups by identity (KVFindID) of elements, signals,
  // constants, node records, external references and external systems are served from an id
  // index (each candidate read back), the others by a scan of the contract. Commits pass the
  // administrator's checks per record and are written by "admin"; a refused commit matches
  // uns::ErrCommitRefused, a store failure does not. A record that carries grants (a `_Group`, a
  // `_PersonalAccessToken`...), committed while a command runs on the calling thread, is refused
  // (audited, matching uns::ErrCommitDenied) unless the command's acting entry holds each grant
  // (uns::MayAuthorGrants) or the node itself acts.
  std::unique_ptr<uns::EntityStore> EntityStore();
  // Every retained value of `contract` from every node.
  Result<std::vector<uns::KVRecord>> ScanContractAll(std::string_view contract) const;

  // ---- Position, scope, clock and accessors --------------------------------------------------

  // The ancestry and whether the position is known.
  std::pair<uns::Ancestry, bool> Ancestry() const EXCLUDES(pos_mu_);
  // The namespace prefix (ancestors' names joined by "/") and whether the position is known.
  std::pair<std::string, bool> Prefix() const EXCLUDES(pos_mu_);
  // Learns the position: persisted, metric and log, then the callback; a list equal to the known
  // one changes nothing.
  void SetAncestry(uns::Ancestry ancestry) EXCLUDES(pos_mu_);
  const uns::Scope& Scope() const { return *this; }
  // The group index over this engine's retained state (on a standalone node only this node's
  // groups count).
  uns::GroupIndex Groups();
  uns::ElementIndex& Elements() { return elements_; }
  RecordStore* Store() const { return store_; }
  const std::string& NodeID() const { return node_id_; }
  clock::Time AuthoritativeNow() const { return clk_->AuthoritativeNow(); }
  // Feeds the parent's time (Unix ms) to the clock; answers the offset, warning on drift.
  int64_t ApplyClockSample(int64_t parent_unix_ms);
  // The longest round trip of a sample the clock takes: half of it bounds the error of the
  // offset.
  static constexpr int64_t kMaxClockRoundTripMS = 4000;
  // The least time between two samples the clock takes. The offset moves slowly; a busy link
  // answers many requests a second, and each push of this node's own log records would
  // otherwise bring a sample of its own.
  static constexpr int64_t kClockSampleEveryMS = 1000;
  // Feeds a sample timed by its round trip to the clock (refused when the round trip exceeds
  // kMaxClockRoundTripMS), logging it with its round trip and warning on drift. A sample that
  // arrives within kClockSampleEveryMS of the last one taken is passed over (not taken, nothing
  // logged).
  clock::SampleVerdict ApplyClockSample(const clock::Sample& sample) EXCLUDES(sample_mu_);
  // Drift warnings go through this window (one line, then a count a minute), timed by the
  // clock's local readings.
  static constexpr std::chrono::seconds kDriftWarnWindow{60};

  // uns::Scope
  std::optional<std::string> PathOf(std::string_view element_id) const override;
  bool Reaches(std::string_view element_id) const override EXCLUDES(pos_mu_);

  // ---- Ids a record claims -------------------------------------------------------------------

  // The path at which a record other than the one at `topic` holds the element or resource id;
  // nullopt when none does, for an empty id and for other contracts. Elements are looked up in
  // the element index, resources in a scan of their retained values.
  Result<std::optional<std::string>> IDHeldElsewhere(std::string_view contract, std::string_view id,
                                                     std::string_view topic) const;

  // ---- Audit and commands --------------------------------------------------------------------

  // Writes and delivers one `_AuditEvent` for a denial. A failure is counted and logged at
  // ERROR and returned; the caller's denial stands either way.
  Status RecordDenial(const AuditDenial& denial);
  // Shows every retained value to the record observer once (start-up).
  void ReplayRetained();

 private:
  class Port;
  friend class Port;
  // The tests' window on the binding check (tests/engine/shorthands.h).
  friend class testing::EngineProbe;

  Engine(RecordStore* store, const config::Config& cfg, const Mounts* ids, LocalDeliver deliver,
         metrics::Metrics& m, const TimeSource& time, clock::Clock* clk, Options options);

  int64_t WallMillis() const { return clk_->Now().UnixMillis(); }
  Status ValidateContract(std::string_view contract, std::string_view payload) const;
  Status ValidateAdminStateAuthor(std::string_view payload, const uns::Parsed& topic) const;

  // A refusal: counted under `reason`, returned as an error carrying RejectError.
  Error Reject(std::string_view reason, Error err);
  // A denial: audited, counted, returned as an error carrying a denied RejectError.
  Error Deny(std::string_view reason, std::string_view operation, const uns::Parsed* topic,
             const Attribution& who, std::string message);
  // A plain-error refusal counted under `reason` (it matches ErrRefused, not RejectError).
  Error Refuse(std::string_view reason, Error err);
  // A refused commit: a plain-error refusal that also matches uns::ErrCommitRefused.
  Error RefuseCommit(std::string_view reason, Error err);
  // A commit refused for want of a right (already audited): RefuseCommit that also matches
  // uns::ErrCommitDenied.
  Error DenyCommit(std::string_view reason, Error err);

  // The persistence step: appends one record to the stream of its class at the wall clock (or
  // `ts`), counts, logs, lets the element index see it and delivers it. With `cursor` the append
  // also moves that cursor, and is skipped (an empty result) when the cursor had passed.
  Result<IngestResult> Persist(uns::Class cls, std::string_view topic, std::string_view payload,
                               const uns::Parsed& parsed, const Attribution& who);
  Result<IngestResult> PersistTS(uns::Class cls, std::string_view topic, std::string_view payload,
                                 int64_t ts, const uns::Parsed& parsed, const Attribution& who,
                                 const store::CursorMove* cursor = nullptr);
  // What follows a record's append: counted, logged, indexed, delivered (a command handed off).
  IngestResult Stored(uns::Class cls, std::string_view topic, std::string_view payload,
                      const uns::Parsed& parsed, uint64_t offset);
  // Publishes on the node's broker when it has one; the answer is the broker's business.
  void Publish(std::string_view topic, std::string_view payload, bool retain);
  // Shows a stored record to the element index and, when it set a last value (`state`), to the
  // id index.
  void Index(const uns::Parsed& parsed, std::string_view topic, std::string_view node,
             std::string_view payload, uint64_t offset, bool state);

  // Hands a stored command to in-order delivery and counts it when no one can take it over.
  void HandOffCommand(std::string_view topic, std::string_view payload, uint64_t offset,
                      const uns::Parsed& parsed);
  void DeliverCommand(std::string_view topic, std::string_view payload, uint64_t offset,
                      const uns::Parsed& parsed);
  void CountIfUnroutable(std::string_view topic, std::string_view payload,
                         const uns::Parsed& parsed);
  // The replay pass; the machine's replay lock must be held.
  int64_t ReplayLocked(const uns::Entry& machine);
  // The stored-record test of what is owed to `ulid` at `now_ms` (the standalone state read once).
  store::RecordPredicate OwedTo(std::string ulid, int64_t now_ms) const;

  // ---- The roads behind Ingest, each in the file of its road -----------------------------------

  // The local actor check, then the client road with the attested attribution.
  Result<IngestResult> LocalRoad(const Attribution& who, std::string_view topic,
                                 std::string_view payload);
  Result<IngestResult> HumanRoad(const uns::Entry& entry, std::string_view label,
                                 std::string_view topic, std::string_view payload);
  Result<IngestResult> AdminRoad(std::string_view topic, std::string_view payload,
                                 const Attribution& attribution);
  Result<IngestResult> RefreshRoad(std::string_view topic, std::string_view payload,
                                   uint64_t expected_offset);
  Result<IngestResult> DownlinkRoad(std::string_view topic, std::string_view payload, int64_t ts,
                                    const Attribution& attribution,
                                    const store::CursorMove* cursor);
  Result<IngestResult> DefinitionRoad(std::string_view topic, std::string_view payload, int64_t ts,
                                      const Attribution& attribution,
                                      const store::CursorMove* cursor);
  // The client road's batch (Ingest of many records by Road::kClient).
  std::vector<Result<IngestResult>> ClientBatch(std::string_view ulid,
                                                std::span<const IngestRecord> pubs);
  // The client road's asynchronous forms (IngestAsync by Road::kClient), without and with
  // `must_not_block`.
  void ClientAsync(std::string_view ulid, std::string_view topic, std::string_view payload,
                   std::function<void(Result<IngestResult>)> done, FinishOn finish_on);
  bool TryClientAsync(std::string_view ulid, std::string_view topic, std::string_view payload,
                      std::function<void(Result<IngestResult>)> done, FinishOn finish_on);
  size_t TryClientBatchAsync(std::string_view ulid, std::span<const IngestRecord> pubs,
                             std::function<void(std::vector<Result<IngestResult>>)> done,
                             FinishOn finish_on);

  // The warning about a `_Metric` stored on a path with no `_Signal` (the client road runs it
  // after each stored record). With `bound`, whether a path is bound is read once and kept
  // there (the records of one batch); every unbound record is counted all the same.
  void CheckMetricBinding(const uns::Parsed& topic, std::map<std::string, bool>* bound = nullptr);
  // Whether a signal binds the metric's path, its key `key` (MetricBindingKey): the answer the
  // binding cache keeps, else read from the store and kept (a failed read counts as no and is
  // not kept).
  bool MetricBound(const uns::Parsed& topic, const std::string& key);
  // The key of a metric's binding, in the binding cache and in CheckMetricBinding's `bound`.
  static std::string MetricBindingKey(const uns::Parsed& topic);

  // What the client road's checks made of a publish.
  struct ClientAdmitted {
    enum Kind { kNotRecord, kCommand, kRecord };
    Kind kind = kNotRecord;
    uns::Class cls = uns::ClassUnknown;
    uns::Parsed parsed;
    Attribution who;
    std::shared_ptr<const uns::Entry> entry;
    bool observe = false;  // shown to the observer and checked for its binding once stored
  };
  // The client road's checks, up to the append (a command's own checks excepted). With
  // `blocks`, for a caller that must not block: a publish whose checks would need more than
  // memory (anything but a metric, a denial and its audit, the element index's first load) sets
  // `*blocks`, with nothing counted or written.
  Result<ClientAdmitted> ClientAdmit(std::string_view ulid, std::string_view topic,
                                     std::string_view payload, const Attribution* attested,
                                     bool* blocks = nullptr);
  // An admitted metric's append, shared by ClientAsync and TryClientAsync.
  struct AsyncPublish;
  void AppendClientMetric(std::shared_ptr<AsyncPublish> p, ClientAdmitted admitted,
                          std::function<void(Result<IngestResult>)> done, FinishOn finish_on);
  // What follows a client's record once stored: the observer and the metric binding check.
  void ClientStored(const ClientAdmitted& a, std::string_view topic, std::string_view payload,
                    std::map<std::string, bool>* bound = nullptr);
  // Stores the admitted records of a batch in one append and finishes each in order; answers
  // into `out` at the publishes' indices.
  struct BatchRecord {
    size_t index;
    ClientAdmitted admitted;
    store::Record record;
  };
  void StoreBatch(std::vector<BatchRecord>& batch, std::span<const IngestRecord> pubs,
                  std::vector<Result<IngestResult>>& out);
  // The client road after the local actor check; `attested` is the supplied attribution.
  Result<IngestResult> ClientRoad(std::string_view ulid, std::string_view topic,
                                  std::string_view payload, const Attribution* attested);
  Result<IngestResult> ClientCommand(std::string_view ulid, const uns::Entry* entry,
                                     std::string_view topic, std::string_view payload,
                                     const uns::Parsed& p, const Attribution& who);
  // The person an attribution attests (actor kind "human", an actor id and groups), with the
  // grants of the groups that resolve; nullopt when it attests none.
  std::optional<uns::Entry> ActorForAttested(const Attribution& who);
  // The refusal's text for a record whose claimed id (uns::ClaimedID) is held at another path,
  // unless `cleared` (may be empty) answers that the same write clears that path; nullopt when the
  // record may claim it.
  Result<std::optional<std::string>> IDClaimRefusal(
      const uns::Parsed& p, std::string_view topic, std::string_view payload,
      const std::function<bool(std::string_view path)>& cleared) const;
  // Whether an `_Ack` payload's correlation id names a stored command addressed to the client:
  // one whose node id is the client's, or one at this node that no executor here runs, at a
  // path in the client's placement or write zones. Searches the commands stream backwards.
  Result<bool> AckAddressedTo(const uns::Entry& entry, std::string_view payload) const;
  // The state a client may not write.
  Status ValidateClientStateAuthor(std::string_view ulid, std::string_view payload,
                                   const uns::Parsed& topic) const;
  void LogOffsetJumps(std::string_view child, std::string_view stream, uint64_t have,
                      const std::vector<store::ReplRecord>& applied,
                      const std::vector<uint64_t>& dropped);

  // Runs a stored command addressed to this node in the executor that handles it and
  // acknowledges it; nullopt when nothing ran here.
  std::optional<CommandOutcome> MaybeExec(std::string_view payload, const uns::Entry* acting,
                                          const uns::Parsed& parsed, const Attribution& who);
  void Ack(std::string_view contract, std::string_view verb, const CommandOutcome& outcome,
           std::string_view result, const Attribution& who);

  // The executors' commits: the administrator's checks per record, one append, delivery.
  // With `expected`, the append happens only while every expectation holds (nullopt otherwise).
  Result<std::optional<std::vector<IngestResult>>> IngestAdminStateBatch(
      const std::vector<uns::StateRecord>& records, const std::vector<uns::KVExpectation>* expected,
      const Attribution& who);
  Result<IngestResult> IngestAdminEvent(std::string_view topic, std::string_view payload,
                                        const Attribution& who);
  // The grant-author rule (uns::MayAuthorGrants) for a record carrying grants committed while a
  // command runs on this thread; a refusal is audited.
  Status CheckGrantAuthor(const uns::Parsed& topic, std::string_view payload);
  // The id rule (IDClaimRefusal) for a record of a batch committed while a command runs on this
  // thread (the node and an administrator are free of it): the refusal's text, audited.
  Result<std::optional<std::string>> CheckCommitIDClaim(const uns::Parsed& p,
                                                        std::string_view topic,
                                                        std::string_view payload,
                                                        const std::vector<uns::StateRecord>& batch);
  // Audits the refusal of a committed record on account of the acting entry of this thread.
  void AuditCommitDenial(const uns::Parsed& p);

  Result<std::optional<std::string>> KVGet(std::string_view topic) const;
  Result<std::optional<uns::KVRecord>> KVGetRecord(std::string_view topic) const;
  Result<std::vector<uns::KVRecord>> KVScanPath(std::string_view node_id, std::string_view path,
                                                const std::vector<std::string>& contracts) const;
  Result<std::vector<uns::KVRecord>> KVScan(std::string_view contract,
                                            const std::string* node) const;
  // Served from the id index for the indexed contracts (nullopt for the others).
  Result<std::optional<std::vector<uns::KVRecord>>> KVFindID(std::string_view contract,
                                                             std::string_view node_id,
                                                             std::string_view id);

  RecordStore* const store_;
  const std::string node_id_;
  const bool standalone_;
  const int64_t drift_warn_ms_;
  const LocalDeliver deliver_;
  const Mounts* const ids_;
  const log::Logger log_;
  metrics::Metrics& metrics_;
  std::unique_ptr<clock::Clock> own_clock_;
  clock::Clock* const clk_;
  // Warns of a drift over the threshold through drift_window_.
  void WarnOfDrift(int64_t offset_ms, std::vector<log::Attr> attrs);
  log::SuppressionWindow drift_window_;
  Mutex sample_mu_;
  std::optional<clock::Time> last_sample_ GUARDED_BY(sample_mu_);  // received of the last taken

  HasSubscriberFor has_subscriber_;
  CommandExecutor* exec_ = nullptr;
  RecordObserver* observer_ = nullptr;
  std::function<void(const uns::Ancestry&)> on_position_;
  std::shared_ptr<const contracts::Table> contracts_;
  std::function<std::string(int64_t)> audit_id_;
  // An audit append that fails fails again with every denial while its cause lasts (a store
  // that takes no writes): the ERROR is written once a window per operation, reason and cause;
  // the failure counter counts every one.
  log::SuppressionWindow audit_failures_;

  mutable SharedMutex pos_mu_;
  uns::Ancestry ancestry_ GUARDED_BY(pos_mu_);
  bool ancestry_known_ GUARDED_BY(pos_mu_) = false;

  ReplayLocks replay_locks_;
  UnboundMetricLog unbound_;
  BindingCache bindings_;
  IDIndex ids_index_;
  // The engine's own EntityStore (for the element and group indexes); before `elements_`.
  std::unique_ptr<uns::EntityStore> own_store_;
  uns::ElementIndex elements_;
};

}  // namespace nerra::engine
