/*
 * Joins subsystems by turning calls on one's port into calls on another's object. Most methods
 * forward their arguments and results unchanged. The rest choose the engine road and attribution
 * for a write, turn registry errors into a status code or a bool, or reduce a result to what the
 * port can carry. The adapter classes are local to this source, so callers get one through the
 * factory functions at the end, as a uniquely owned pointer to the port type. Apart from the
 * fetched body, which owns what it wraps, the adapters hold one reference and no other state.
 */
#include "node/adapters.h"

#include <boost/json/value.hpp>
#include <utility>

namespace nerra::node {
namespace {

// ---- Blob port --------------------------------------------------------------------------------

class PortBlobsAdapter final : public engine::BlobStore {
 public:
  explicit PortBlobsAdapter(blobstore::Store& s) : s_(s) {}

  // Tests whether the store gave an answer, not the value inside it, so a value of zero would
  // still count as present.
  bool Has(std::string_view digest) override { return s_.Has(digest).has_value(); }
  Status Touch(std::string_view digest) override { return s_.Touch(digest); }
  Status Put(engine::BlobBody& body, std::string_view digest) override {
    // The store pulls the bytes through this callback, a buffer at a time, so the body is not
    // collected in memory here. The callback borrows `body` by reference and is valid only while
    // this call runs. A read error from the body is returned to the store as the callback's own
    // result.
    auto put = s_.Put([&body](char* buf, size_t n) { return body.Read(buf, n); }, digest);
    // The port wants only success or failure, so the store's put result is dropped and just its
    // error travels on.
    if (!put.ok()) return std::move(put).error();
    return OkStatus();
  }

 private:
  blobstore::Store& s_;
};

// Makes a replication body readable through the engine's interface. It is the sole owner of the
// wrapped body, so destroying this object also destroys that one.
class FetchedBody final : public engine::BlobBody {
 public:
  explicit FetchedBody(std::unique_ptr<repl::BlobBody> body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n) override { return body_->Read(buf, n); }

 private:
  std::unique_ptr<repl::BlobBody> body_;
};

class FetcherAdapter final : public engine::BlobFetcher {
 public:
  explicit FetcherAdapter(repl::Client& c) : c_(c) {}

  // A failed fetch returns the client's error from the macro, before any wrapper is built. `hops`
  // is passed on as given: nothing is counted up or down here.
  Result<engine::FetchedBlob> BlobGet(std::string_view sha, int hops) override {
    NERRA_ASSIGN_OR_RETURN(std::unique_ptr<repl::BlobBody> body, c_.BlobGet(sha, hops));
    // The size must be taken before the return statement. The braces there are evaluated left to
    // right, so `body` would already be moved from, and null, by the time a `body->size()` in
    // second place ran.
    const int64_t size = body->size();
    return engine::FetchedBlob{std::make_unique<FetchedBody>(std::move(body)), size};
  }

 private:
  repl::Client& c_;
};

// ---- Retention and the blob sweeper -----------------------------------------------------------

class RetentionEngineAdapter final : public retention::Engine {
 public:
  explicit RetentionEngineAdapter(engine::Engine& e) : e_(e) {}

  Result<bool> IngestRefresh(std::string_view topic, std::string_view payload,
                             uint64_t snapshot_offset) override {
    // A refresh has its own road and an empty attribution, since no client or person wrote it. The
    // caller's snapshot offset travels as `expected_offset`, the one option set here; the others
    // keep their defaults.
    NERRA_ASSIGN_OR_RETURN(engine::IngestResult r,
                           e_.Ingest(engine::Road::kRefresh, {topic, payload}, Attribution{},
                                     {.expected_offset = snapshot_offset}));
    // Success and persistence are separate answers: an ok result holding false means the engine
    // returned no error but reports the record as not persisted. A caller has to look at both.
    return r.persisted;
  }
  uns::Class ClassOf(std::string_view contract) const override { return e_.ClassOf(contract); }

 private:
  engine::Engine& e_;
};

// Forwards one to one, with no caching, so two calls in a row may see different states of the
// store if something writes in between. Values that must agree, such as a stream's size and its
// offsets, are not read as one snapshot here.
class RetentionStoreAdapter final : public retention::RecordStore {
 public:
  explicit RetentionStoreAdapter(store::Store& st) : st_(st) {}

  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  uint64_t LWM(std::string_view stream) const override { return st_.LWM(stream); }
  uint64_t StreamBytes(std::string_view stream) const override { return st_.StreamBytes(stream); }
  store::ProtectedCursorsResult ProtectedCursors(
      std::string_view stream, SystemTime now,
      std::chrono::nanoseconds stale_after) const override {
    return st_.ProtectedCursors(stream, now, stale_after);
  }
  void CursorMarkSeen(std::string_view name, std::string_view stream, SystemTime seen) override {
    st_.CursorMarkSeen(name, stream, seen);
  }
  Result<store::PolicyTarget> PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                                SystemTime now, std::chrono::nanoseconds max_age,
                                                uint64_t max_bytes, uint64_t stream_bytes,
                                                uint64_t floor, uint64_t scan_cap) const override {
    // Six of these arguments are plain uint64_t, so a swapped pair, say `max_bytes` and
    // `stream_bytes`, would compile without complaint. Keep the order in step with the store's
    // declaration.
    return st_.PolicyPruneTarget(stream, from, to, now, max_age, max_bytes, stream_bytes, floor,
                                 scan_cap);
  }
  Result<uint64_t> Prune(std::string_view stream, uint64_t up_to,
                         const std::vector<std::string>& ignored_cursors,
                         const store::PruneOutcomeFn& outcome) override {
    return st_.Prune(stream, up_to, ignored_cursors, outcome);
  }
  std::optional<store::RefreshRange> RefreshPending(std::string_view stream) const override {
    return st_.RefreshPending(stream);
  }
  Status ClearRefreshPending(std::string_view stream) override {
    return st_.ClearRefreshPending(stream);
  }
  Result<std::vector<store::KVEntry>> KVScan(std::string_view prefix) const override {
    return st_.KVScan(prefix);
  }
  Result<store::CompactStats> Compact(std::string_view stream) override {
    return st_.Compact(stream);
  }
  Result<store::EvictStats> EvictRecords(std::string_view stream, uint64_t from, uint64_t max_scan,
                                         const store::TopicPredicate& pick) override {
    return st_.EvictRecords(stream, from, max_scan, pick);
  }
  Result<uint64_t> EvictKV(const store::TopicPredicate& pick) override { return st_.EvictKV(pick); }

 private:
  // A const method of this class may still call a non-const one of the store, because constness
  // does not pass through a reference. The const marks above come from the port and prove nothing
  // about the store.
  store::Store& st_;
};

class SweeperEngineAdapter final : public blobgc::Engine {
 public:
  explicit SweeperEngineAdapter(engine::Engine& e) : e_(e) {}

  Result<std::vector<uns::KVRecord>> ScanContractAll(std::string_view contract) override {
    return e_.ScanContractAll(contract);
  }

 private:
  engine::Engine& e_;
};

// ---- The MQTT service -------------------------------------------------------------------------

class MqttEngineAdapter final : public mqttsrv::Engine {
 public:
  explicit MqttEngineAdapter(engine::Engine& e) : e_(e) {}

  // The attribution is built from `ulid` here, so the broker passes an identity and cannot supply
  // an attribution of its own.
  Result<engine::IngestResult> IngestClient(std::string_view ulid, std::string_view topic,
                                            std::string_view payload) override {
    return e_.Ingest(engine::Road::kClient, {topic, payload}, engine::ClientAttribution(ulid));
  }
  std::vector<Result<engine::IngestResult>> IngestClientBatch(
      std::string_view ulid, const std::vector<engine::IngestRecord>& pubs) override {
    // The explicit span selects the engine's batch form, which answers with a vector of results
    // instead of a single one. One attribution covers the whole batch, so its records must all
    // come from the same client.
    return e_.Ingest(engine::Road::kClient, std::span<const engine::IngestRecord>(pubs),
                     engine::ClientAttribution(ulid));
  }
  size_t TryIngestClientBatchAsync(
      std::string_view ulid, std::span<const engine::IngestRecord> pubs,
      std::function<void(std::vector<Result<engine::IngestResult>>)> done,
      std::function<void(std::function<void()>)> finish_on) override {
    // Differs from the batch call above in `must_not_block` and in handing over both callbacks,
    // which are moved into the engine. The returned count is the engine's, passed on unchanged.
    return e_.IngestAsync(engine::Road::kClient, pubs, engine::ClientAttribution(ulid),
                          {.must_not_block = true}, std::move(done), std::move(finish_on));
  }
  Result<engine::IngestResult> IngestHumanAttributed(const uns::Entry& entry,
                                                     std::string_view label, std::string_view topic,
                                                     std::string_view payload) override {
    // The label and the entry take different ways: the label becomes the attribution, while the
    // entry goes along as the `person` option. That option is a pointer to the caller's object,
    // not a copy, so the entry must stay alive during the call.
    return e_.Ingest(engine::Road::kHuman, {topic, payload}, engine::HumanAttribution(label),
                     {.person = &entry});
  }
  const uns::Scope& Scope() const override { return e_.Scope(); }
  Status RecordDenial(const engine::AuditDenial& denial) override {
    return e_.RecordDenial(denial);
  }
  clock::Time AuthoritativeNow() const override { return e_.AuthoritativeNow(); }
  int64_t ReplayOwedCommands(const uns::Entry* machine) override {
    return e_.ReplayOwedCommands(machine);
  }

 private:
  engine::Engine& e_;
};

// ---- The registry as others use it ------------------------------------------------------------

uns::AttachmentOutcome Failed(int code, const Error& err) {
  // A failure has no record offset to report, so the version is 0. The message is the registry's
  // own text with nothing added.
  return uns::AttachmentOutcome{0, code, err.message()};
}

class AttachmentWriter final : public uns::NodeAttachmentWriter {
 public:
  explicit AttachmentWriter(registry::Manager& m) : m_(m) {}

  // Maps the registry's answer onto an HTTP-like outcome. For example, a success at offset 42
  // gives {42, 200, "node attachment draining"}, while ErrAlreadyDraining gives {0, 409, the
  // registry's text}.
  uns::AttachmentOutcome DrainNode(std::string_view ulid) override {
    auto drained = m_.Drain(ulid);
    if (drained.ok()) return uns::AttachmentOutcome{*drained, 200, "node attachment draining"};
    const Error& err = drained.error();
    if (Is(err, registry::ErrNotEnrolled) || Is(err, registry::ErrAlreadyDraining) ||
        Is(err, registry::ErrEnrollmentConflict)) {
      return Failed(409, err);
    }
    if (Is(err, registry::ErrNotNodeKind) || Is(err, registry::ErrUnknownElement)) {
      return Failed(422, err);
    }
    // Errors matching none of the sentinels above end here, so a sentinel newly added to the
    // registry answers 500 until it is listed.
    return Failed(500, err);
  }
  uns::AttachmentOutcome RemountNode(std::string_view entry_json) override {
    // A remount is an ordinary enrollment of the given entry; the JSON goes to the registry
    // unparsed. The version returned is the offset in the enrollment result.
    auto enrolled = m_.Enroll(entry_json);
    if (enrolled.ok()) {
      return uns::AttachmentOutcome{enrolled->offset, 200, "node attachment remounted"};
    }
    const Error& err = enrolled.error();
    if (Is(err, registry::ErrEnrollmentConflict)) return Failed(409, err);
    if (Is(err, registry::ErrUnknownElement)) return Failed(422, err);
    return Failed(500, err);
  }

 private:
  registry::Manager& m_;
};

class StandaloneRegistryAdapter final : public StandaloneRegistry {
 public:
  explicit StandaloneRegistryAdapter(registry::Manager& m) : m_(m) {}

  std::vector<Enrolled> List() const override {
    std::vector<Enrolled> out;
    // Keeps the registry's order and reduces each entry to the two fields the switch uses.
    for (const registry::EntryPtr& e : m_.List()) out.push_back({e->ulid, e->kind});
    return out;
  }
  // Folds the registry's answer into three: true when this call revoked the identity, false when
  // it was not enrolled, an error for the rest. Treating "not enrolled" as a plain false lets a
  // caller repeat a revocation without handling it as a failure.
  Result<bool> Revoke(std::string_view ulid) override {
    auto r = m_.Revoke(ulid);
    if (r.ok()) return true;
    if (Is(r.error(), registry::ErrNotEnrolled)) return false;
    return std::move(r).error();
  }

 private:
  registry::Manager& m_;
};

// ---- The node log -----------------------------------------------------------------------------

class LogIngestAdapter final : public nodelog::AdminIngest {
 public:
  explicit LogIngestAdapter(engine::Engine& e) : e_(e) {}

  Status IngestAdminAttributed(std::string_view topic, std::string_view payload,
                               const Attribution& who) override {
    // Unlike the client and human writes above, the caller's attribution goes through untouched.
    // The ingest result is dropped, so an ok status says only that the engine returned no error,
    // not that the record was persisted.
    auto r = e_.Ingest(engine::Road::kAdmin, {topic, payload}, who);
    if (!r.ok()) return r.error();
    return OkStatus();
  }

 private:
  engine::Engine& e_;
};

}  // namespace

std::unique_ptr<engine::BlobStore> PortBlobsOf(blobstore::Store& s) {
  return std::make_unique<PortBlobsAdapter>(s);
}
std::unique_ptr<engine::BlobFetcher> FetcherOf(repl::Client& c) {
  return std::make_unique<FetcherAdapter>(c);
}

std::unique_ptr<retention::Engine> RetentionEngineOf(engine::Engine& e) {
  return std::make_unique<RetentionEngineAdapter>(e);
}
std::unique_ptr<retention::RecordStore> RetentionStoreOf(store::Store& st) {
  return std::make_unique<RetentionStoreAdapter>(st);
}
std::unique_ptr<blobgc::Engine> SweeperEngineOf(engine::Engine& e) {
  return std::make_unique<SweeperEngineAdapter>(e);
}

std::unique_ptr<mqttsrv::Engine> MqttEngineOf(engine::Engine& e) {
  return std::make_unique<MqttEngineAdapter>(e);
}

std::unique_ptr<uns::NodeAttachmentWriter> AttachmentWriterOf(registry::Manager& m) {
  return std::make_unique<AttachmentWriter>(m);
}
std::unique_ptr<StandaloneRegistry> StandaloneRegistryOf(registry::Manager& m) {
  return std::make_unique<StandaloneRegistryAdapter>(m);
}
// Unlike the other factories this one keeps no reference: the callable is moved into the closure
// and lives as long as the returned function. Whatever the callable itself refers to must still
// outlive it.
registry::DeliverFn RegistryDeliverOf(engine::LocalDeliver deliver) {
  return [deliver = std::move(deliver)](std::string_view topic, std::string_view payload,
                                        bool retain) {
    // The delivery logs its own failure; the registry's record is stored either way.
    (void)deliver(topic, payload, retain);
  };
}

std::unique_ptr<nodelog::AdminIngest> LogIngestOf(engine::Engine& e) {
  return std::make_unique<LogIngestAdapter>(e);
}

}  // namespace nerra::node
