/*
 * Connects the abstract ports that replication calls to the node's store, engine, registry and
 * blob store, and to a request limiter. Most methods forward unchanged; the rest convert between
 * the two sides' types, repacking results field by field and sorting errors into the outcomes,
 * reasons or faults a port can express. The classes are private to this unit, so callers get them
 * through the factories at the end, which return the port types. Both engine adapters can stand
 * over one engine and then share its state. The limiter adapter is the exception in ownership: it
 * holds its limiter by value.
 */
#include "node/repl_adapters.h"

#include <boost/json/value.hpp>
#include <chrono>

#include "blobstore/blobstore.h"
#include "engine/engine.h"
#include "httplimit/httplimit.h"
#include "node/blob_reader.h"
#include "registry/registry.h"
#include "store/store.h"

namespace nerra::node {
namespace {

using repl::Admission;
using repl::BlobFault;
using repl::BlobInfo;
using repl::BlobStore;
using repl::ByteSource;
using repl::Denial;
using repl::DoorEngine;
using repl::DownRec;
using repl::EntryPtr;
using repl::LimitPolicy;
using repl::LinkEngine;
using repl::Registry;
using repl::ReplApplied;
using repl::RequestLimiter;
using repl::RevokeOutcome;

// ---- Record store -----------------------------------------------------------------------------

class ReplStoreAdapter final : public repl::RecordStore {
 public:
  explicit ReplStoreAdapter(store::Store& st) : st_(st) {}

  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  uint64_t LWM(std::string_view stream) const override { return st_.LWM(stream); }
  std::optional<store::GapSpan> Gap(std::string_view stream, uint64_t from) const override {
    return st_.Gap(stream, from);
  }
  store::ReadResult Read(std::string_view stream, uint64_t from, int64_t limit,
                         const store::TopicPredicate& topic_filter) const override {
    return st_.Read(stream, from, limit, topic_filter);
  }
  Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const override {
    return st_.CursorGet(name, stream);
  }
  Result<bool> CursorAck(std::string_view name, std::string_view stream,
                         uint64_t position) override {
    return st_.CursorAck(name, stream, position);
  }
  // Kept apart from CursorAck because the port offers both: the caller's choice between them has
  // to reach the store as made, so neither may be routed through the other.
  Result<bool> CursorAckUnsynced(std::string_view name, std::string_view stream,
                                 uint64_t position) override {
    return st_.CursorAckUnsynced(name, stream, position);
  }
  Result<bool> CursorSetIfAbsent(std::string_view name, std::string_view stream,
                                 uint64_t position) override {
    return st_.CursorSetIfAbsent(name, stream, position);
  }
  Status CursorDelete(std::string_view name, std::string_view stream) override {
    return st_.CursorDelete(name, stream);
  }

 private:
  // A const method does not make the referenced store const, so the port's reads and its cursor
  // writes can share this one handle.
  store::Store& st_;
};

// ---- Engine -----------------------------------------------------------------------------------

class DoorEngineAdapter final : public DoorEngine {
 public:
  explicit DoorEngineAdapter(engine::Engine& e) : e_(e) {}

  uns::Class ClassOf(std::string_view contract) const override { return e_.ClassOf(contract); }
  Result<ReplApplied> IngestReplicated(std::string_view child, std::string_view stream,
                                       const std::vector<store::ReplRecord>& records) override {
    // An engine error leaves the method here, so the conversion below sees only a successful
    // ingest.
    NERRA_ASSIGN_OR_RETURN(engine::ReplicatedResult r, e_.IngestReplicated(child, stream, records));
    // Braces refuse a narrowing conversion, so a count of a signed type has to be cast to the
    // port's unsigned one explicitly.
    return ReplApplied{static_cast<uint64_t>(r.stored), r.hwm};
  }
  std::pair<uns::Ancestry, bool> Ancestry() const override { return e_.Ancestry(); }
  void RecordDenial(const Denial& d) override {
    engine::AuditDenial a;
    a.operation = d.operation;
    a.reason_code = d.reason_code;
    a.actor = d.actor;
    for (const auto& [k, v] : d.metadata) a.metadata.emplace(k, boost::json::string(v));
    // Set after the texts and by assignment, so the number replaces a text that came in under the
    // same key. A denial with folded at 3 ends with the number 3 there.
    if (d.folded > 0) a.metadata["folded"] = d.folded;
    // A failure is counted and logged by the engine; the door's refusal stands either way.
    (void)e_.RecordDenial(a);
  }
  // The time comes from the engine, not straight from the system clock, and crosses the port as a
  // plain count of milliseconds.
  int64_t AuthoritativeNowMillis() const override { return e_.AuthoritativeNow().UnixMillis(); }
  Result<std::optional<std::string>> IDHeldElsewhere(std::string_view contract, std::string_view id,
                                                     std::string_view topic) const override {
    return e_.IDHeldElsewhere(contract, id, topic);
  }

 private:
  engine::Engine& e_;
};

// The two ingest methods differ only in the road they name. Topic, payload, attribution, timestamp
// and cursor travel the same way in both, so a change to one usually belongs in the other.
class LinkEngineAdapter final : public LinkEngine {
 public:
  explicit LinkEngineAdapter(engine::Engine& e) : e_(e) {}

  Status IngestDownlinkAttributed(const DownRec& rec, const store::CursorMove& cursor) override {
    // The cursor goes into the options by address, so the engine works from the caller's own
    // CursorMove and no copy is made here.
    auto r = e_.Ingest(engine::Road::kDownlink, {rec.topic, rec.payload}, rec.attribution,
                       {.ts = rec.ts, .cursor = &cursor});
    // The engine's success value is dropped because the port wants just a status. The error is
    // moved out unconverted, so RefusalReason can still find a RejectError in it.
    if (!r.ok()) return std::move(r).error();
    return OkStatus();
  }
  Status IngestDownlinkDefinitionAttributed(const DownRec& rec,
                                            const store::CursorMove& cursor) override {
    auto r = e_.Ingest(engine::Road::kDownlinkDefinition, {rec.topic, rec.payload}, rec.attribution,
                       {.ts = rec.ts, .cursor = &cursor});
    if (!r.ok()) return std::move(r).error();
    return OkStatus();
  }
  // Separates a refused record from a failure by looking for the engine's RejectError. The reason
  // is returned as its own string and stays valid after err is gone; nullopt means the error is of
  // another kind.
  std::optional<std::string> RefusalReason(const Error& err) const override {
    if (const engine::RejectError* re = As<engine::RejectError>(err)) return re->reason;
    return std::nullopt;
  }
  void SetAncestry(const uns::Ancestry& ancestry) override { e_.SetAncestry(ancestry); }
  clock::SampleVerdict ApplyClockSample(const clock::Sample& sample) override {
    return e_.ApplyClockSample(sample);
  }

 private:
  engine::Engine& e_;
};

// ---- Registry ---------------------------------------------------------------------------------

class RegistryAdapter final : public Registry {
 public:
  explicit RegistryAdapter(registry::Manager& m) : m_(m) {}

  EntryPtr Get(std::string_view ulid) const override { return m_.Get(ulid); }
  EntryPtr ByPubkey(std::string_view pubkey_hex) const override { return m_.ByPubkey(pubkey_hex); }
  std::vector<EntryPtr> List() const override { return m_.List(); }
  // Sorts the manager's answer three ways: success is kRevoked, ErrNotEnrolled is kNotEnrolled,
  // and everything else stays an error, so a caller cannot take a failed revocation for a finished
  // one.
  Result<RevokeOutcome> Revoke(std::string_view ulid) override {
    auto r = m_.Revoke(ulid);
    if (r.ok()) return RevokeOutcome::kRevoked;
    if (Is(r.error(), registry::ErrNotEnrolled)) return RevokeOutcome::kNotEnrolled;
    return std::move(r).error();
  }

 private:
  registry::Manager& m_;
};

// ---- Blob store -------------------------------------------------------------------------------

class BlobStoreAdapter final : public BlobStore {
 public:
  explicit BlobStoreAdapter(const blobstore::Store& s) : s_(s) {}

  std::optional<int64_t> Has(std::string_view digest) const override { return s_.Has(digest); }
  // The store hands back its reader by value. It is moved into a heap object behind the port's
  // BlobReader type, which the caller then owns.
  Result<std::unique_ptr<BlobReader>> Get(std::string_view digest) const override {
    NERRA_ASSIGN_OR_RETURN(blobstore::Reader r, s_.Get(digest));
    // Naming the base pointer type gives Result exactly the value type it holds.
    return std::unique_ptr<BlobReader>(std::make_unique<BlobReaderOver>(std::move(r)));
  }
  Result<int64_t> Put(const ByteSource& source, std::string_view expected) const override {
    NERRA_ASSIGN_OR_RETURN(blobstore::PutResult r, s_.Put(source, expected));
    return r.size;
  }
  Result<std::vector<BlobInfo>> List() const override {
    NERRA_ASSIGN_OR_RETURN(std::vector<blobstore::Info> infos, s_.List());
    std::vector<BlobInfo> out;
    out.reserve(infos.size());
    // The loop variable is not const because each digest is moved out of infos, which is not used
    // again.
    for (blobstore::Info& i : infos) {
      const auto since = i.modified.time_since_epoch();
      // The modification time becomes a bare count of nanoseconds since its clock's epoch: 1.5
      // seconds after the epoch is 1500000000.
      out.push_back(BlobInfo{std::move(i.sha256), i.size,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()});
    }
    return out;
  }
  // Compares against the store's known errors in turn, and the first match decides. An error
  // without a line here comes out as kOther, so a new store error needs its own line before
  // callers can tell it apart.
  BlobFault FaultOf(const Error& err) const override {
    if (Is(err, blobstore::ErrNotSHA256)) return BlobFault::kBadDigest;
    if (Is(err, blobstore::ErrNoSuchBlob)) return BlobFault::kNoSuchBlob;
    if (Is(err, blobstore::ErrBlobTooLarge)) return BlobFault::kTooLarge;
    if (Is(err, blobstore::ErrDigestMismatch)) return BlobFault::kDigestMismatch;
    return BlobFault::kOther;
  }

 private:
  const blobstore::Store& s_;
};

// ---- Request limiter --------------------------------------------------------------------------

class LimiterAdapter final : public RequestLimiter {
 public:
  explicit LimiterAdapter(const TimeSource& time) : l_(time) {}
  Admission Acquire(std::string_view route_class, std::string_view caller,
                    const LimitPolicy& p) override {
    // The policy is filled by position: rate, burst, concurrency per caller, concurrency overall.
    // The order must follow the fields of httplimit::Policy, since two swapped limits of the same
    // type would still compile.
    httplimit::Admission a =
        l_.Acquire(route_class, caller,
                   httplimit::Policy{p.rate_per_second, p.burst, p.per_caller_concurrent,
                                     p.global_concurrent});
    Admission out;
    out.admitted = a.admitted;
    out.retry_after_ns = a.retry_after_ns;
    // A refusal carries retry_after_ns but leaves release at its default, so callers should use
    // release only when admitted is true.
    if (a.admitted) {
      // The release handle is move-only; the port's release is a copyable function.
      auto held = std::make_shared<httplimit::Release>(std::move(a.release));
      // Copies of this function share one handle through the shared pointer, and the handle is
      // destroyed when the last copy goes.
      out.release = [held] { (*held)(); };
    }
    return out;
  }

 private:
  httplimit::Limiter l_;
};

}  // namespace

std::unique_ptr<repl::RecordStore> ReplStoreOf(store::Store& st) {
  return std::make_unique<ReplStoreAdapter>(st);
}
std::unique_ptr<DoorEngine> DoorEngineOf(engine::Engine& e) {
  return std::make_unique<DoorEngineAdapter>(e);
}
std::unique_ptr<LinkEngine> LinkEngineOf(engine::Engine& e) {
  return std::make_unique<LinkEngineAdapter>(e);
}
std::unique_ptr<Registry> DoorRegistryOf(registry::Manager& m) {
  return std::make_unique<RegistryAdapter>(m);
}
std::unique_ptr<BlobStore> ReplBlobsOf(const blobstore::Store& s) {
  return std::make_unique<BlobStoreAdapter>(s);
}
std::unique_ptr<repl::RequestLimiter> NewDoorLimiter(const TimeSource& time) {
  return std::make_unique<LimiterAdapter>(time);
}

}  // namespace nerra::node
