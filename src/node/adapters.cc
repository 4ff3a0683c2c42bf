#include "node/adapters.h"

#include <boost/json/value.hpp>
#include <utility>

namespace nerra::node {
namespace {

// ---- Replication ------------------------------------------------------------------------------

class DoorEngineAdapter final : public repl::DoorEngine {
 public:
  explicit DoorEngineAdapter(engine::Engine& e) : e_(e) {}

  uns::Class ClassOf(std::string_view contract) const override { return e_.ClassOf(contract); }
  Result<repl::ReplApplied> IngestReplicated(
      std::string_view child, std::string_view stream,
      const std::vector<store::ReplRecord>& records) override {
    NERRA_ASSIGN_OR_RETURN(engine::ReplicatedResult r, e_.IngestReplicated(child, stream, records));
    return repl::ReplApplied{static_cast<uint64_t>(r.stored), r.hwm};
  }
  std::pair<uns::Ancestry, bool> Ancestry() const override { return e_.Ancestry(); }
  void RecordDenial(const repl::Denial& d) override {
    engine::AuditDenial a;
    a.operation = d.operation;
    a.reason_code = d.reason_code;
    a.actor_id = d.actor_id;
    a.actor_label = d.actor_label;
    a.actor_kind = d.actor_kind;
    for (const auto& [key, value] : d.metadata) a.metadata[key] = boost::json::string(value);
    if (d.folded > 0) a.metadata["folded"] = d.folded;
    // The engine counts and logs a failed audit write; the door's refusal stands either way.
    (void)e_.RecordDenial(a);
  }
  int64_t AuthoritativeNowMillis() const override { return e_.AuthoritativeNow().UnixMillis(); }

 private:
  engine::Engine& e_;
};

engine::Attribution AttributionOf(const repl::DownRec& rec) {
  return engine::Attribution{rec.written_by, rec.actor_id, rec.actor_label, rec.actor_kind,
                             rec.actor_groups};
}

Status StatusOf(const Result<engine::IngestResult>& r) {
  if (!r.ok()) return r.error();
  return OkStatus();
}

class LinkEngineAdapter final : public repl::LinkEngine {
 public:
  explicit LinkEngineAdapter(engine::Engine& e) : e_(e) {}

  Status IngestDownlinkAttributed(const repl::DownRec& rec,
                                  const store::CursorMove& cursor) override {
    return StatusOf(
        e_.IngestDownlinkAttributed(rec.topic, rec.payload, rec.ts, AttributionOf(rec), &cursor));
  }
  Status IngestDownlinkDefinitionAttributed(const repl::DownRec& rec,
                                            const store::CursorMove& cursor) override {
    return StatusOf(e_.IngestDownlinkDefinitionAttributed(rec.topic, rec.payload, rec.ts,
                                                          AttributionOf(rec), &cursor));
  }
  std::optional<std::string> RefusalReason(const Error& err) const override {
    if (const engine::RejectError* r = As<engine::RejectError>(err)) return r->reason;
    return std::nullopt;
  }
  void SetAncestry(const uns::Ancestry& ancestry) override { e_.SetAncestry(ancestry); }
  int64_t ApplyClockSample(int64_t parent_unix_ms) override {
    return e_.ApplyClockSample(parent_unix_ms);
  }

 private:
  engine::Engine& e_;
};

class DoorRegistryAdapter final : public repl::Registry {
 public:
  explicit DoorRegistryAdapter(registry::Manager& m) : m_(m) {}

  repl::EntryPtr Get(std::string_view ulid) const override { return m_.Get(ulid); }
  repl::EntryPtr ByPubkey(std::string_view pubkey_hex) const override {
    return m_.ByPubkey(pubkey_hex);
  }
  std::vector<repl::EntryPtr> List() const override { return m_.List(); }
  Result<repl::RevokeOutcome> Revoke(std::string_view ulid) override {
    auto r = m_.Revoke(ulid);
    if (r.ok()) return repl::RevokeOutcome::kRevoked;
    if (Is(r.error(), registry::ErrNotEnrolled)) return repl::RevokeOutcome::kNotEnrolled;
    return std::move(r).error();
  }

 private:
  registry::Manager& m_;
};

class BlobReaderAdapter final : public repl::BlobReader {
 public:
  explicit BlobReaderAdapter(blobstore::Reader r) : r_(std::move(r)) {}
  int64_t size() const override { return r_.size(); }
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  blobstore::Reader r_;
};

class ReplBlobsAdapter final : public repl::BlobStore {
 public:
  explicit ReplBlobsAdapter(blobstore::Store& s) : s_(s) {}

  std::optional<int64_t> Has(std::string_view digest) const override { return s_.Has(digest); }
  Result<std::unique_ptr<repl::BlobReader>> Get(std::string_view digest) const override {
    NERRA_ASSIGN_OR_RETURN(blobstore::Reader r, s_.Get(digest));
    return std::unique_ptr<repl::BlobReader>(new BlobReaderAdapter(std::move(r)));
  }
  Result<int64_t> Put(const repl::ByteSource& source, std::string_view expected) const override {
    NERRA_ASSIGN_OR_RETURN(blobstore::PutResult r, s_.Put(source, expected));
    return r.size;
  }
  Result<std::vector<repl::BlobInfo>> List() const override {
    NERRA_ASSIGN_OR_RETURN(std::vector<blobstore::Info> all, s_.List());
    std::vector<repl::BlobInfo> out;
    out.reserve(all.size());
    for (blobstore::Info& i : all) {
      out.push_back(
          {std::move(i.sha256), i.size,
           std::chrono::duration_cast<std::chrono::nanoseconds>(i.modified.time_since_epoch())
               .count()});
    }
    return out;
  }
  repl::BlobFault FaultOf(const Error& err) const override {
    if (Is(err, blobstore::ErrNotSHA256)) return repl::BlobFault::kBadDigest;
    if (Is(err, blobstore::ErrNoSuchBlob)) return repl::BlobFault::kNoSuchBlob;
    if (Is(err, blobstore::ErrBlobTooLarge)) return repl::BlobFault::kTooLarge;
    if (Is(err, blobstore::ErrDigestMismatch)) return repl::BlobFault::kDigestMismatch;
    return repl::BlobFault::kOther;
  }

 private:
  blobstore::Store& s_;
};

class DoorLimiter final : public repl::RequestLimiter {
 public:
  repl::Admission Acquire(std::string_view route_class, std::string_view caller,
                          const repl::LimitPolicy& p) override {
    httplimit::Admission a =
        limiter_.Acquire(route_class, caller,
                         httplimit::Policy{p.rate_per_second, p.burst, p.per_caller_concurrent,
                                           p.global_concurrent});
    repl::Admission out;
    out.admitted = a.admitted;
    out.retry_after_ns = a.retry_after_ns;
    if (a.admitted) {
      auto place = std::make_shared<httplimit::Release>(std::move(a.release));
      out.release = [place] { (*place)(); };
    }
    return out;
  }

 private:
  httplimit::Limiter limiter_;
};

// ---- Blob port --------------------------------------------------------------------------------

class PortBlobsAdapter final : public engine::BlobStore {
 public:
  explicit PortBlobsAdapter(blobstore::Store& s) : s_(s) {}

  bool Has(std::string_view digest) override { return s_.Has(digest).has_value(); }
  Status Touch(std::string_view digest) override { return s_.Touch(digest); }
  Status Put(engine::BlobBody& body, std::string_view digest) override {
    auto put = s_.Put([&body](char* buf, size_t n) { return body.Read(buf, n); }, digest);
    if (!put.ok()) return std::move(put).error();
    return OkStatus();
  }

 private:
  blobstore::Store& s_;
};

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

  Result<engine::FetchedBlob> BlobGet(std::string_view sha, int hops) override {
    NERRA_ASSIGN_OR_RETURN(std::unique_ptr<repl::BlobBody> body, c_.BlobGet(sha, hops));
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
    NERRA_ASSIGN_OR_RETURN(std::optional<engine::IngestResult> r,
                           e_.IngestRefresh(topic, payload, snapshot_offset));
    return r.has_value();
  }
  uns::Class ClassOf(std::string_view contract) const override { return e_.ClassOf(contract); }

 private:
  engine::Engine& e_;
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

// ---- The registry as others use it ------------------------------------------------------------

uns::AttachmentOutcome Failed(int code, const Error& err) {
  return uns::AttachmentOutcome{0, code, err.message()};
}

class AttachmentWriter final : public uns::NodeAttachmentWriter {
 public:
  explicit AttachmentWriter(registry::Manager& m) : m_(m) {}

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
    return Failed(500, err);
  }
  uns::AttachmentOutcome RemountNode(std::string_view entry_json) override {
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
    for (const registry::EntryPtr& e : m_.List()) out.push_back({e->ulid, e->kind});
    return out;
  }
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
                               const nodelog::Attribution& who) override {
    return StatusOf(
        e_.IngestAdminAttributed(topic, payload,
                                 engine::Attribution{who.written_by, who.actor_id, who.actor_label,
                                                     who.actor_kind, who.actor_groups}));
  }

 private:
  engine::Engine& e_;
};

}  // namespace

std::unique_ptr<repl::DoorEngine> DoorEngineOf(engine::Engine& e) {
  return std::make_unique<DoorEngineAdapter>(e);
}
std::unique_ptr<repl::LinkEngine> LinkEngineOf(engine::Engine& e) {
  return std::make_unique<LinkEngineAdapter>(e);
}
std::unique_ptr<repl::Registry> DoorRegistryOf(registry::Manager& m) {
  return std::make_unique<DoorRegistryAdapter>(m);
}
std::unique_ptr<repl::BlobStore> ReplBlobsOf(blobstore::Store& s) {
  return std::make_unique<ReplBlobsAdapter>(s);
}
std::unique_ptr<repl::RequestLimiter> NewDoorLimiter() { return std::make_unique<DoorLimiter>(); }

std::unique_ptr<engine::BlobStore> PortBlobsOf(blobstore::Store& s) {
  return std::make_unique<PortBlobsAdapter>(s);
}
std::unique_ptr<engine::BlobFetcher> FetcherOf(repl::Client& c) {
  return std::make_unique<FetcherAdapter>(c);
}

std::unique_ptr<retention::Engine> RetentionEngineOf(engine::Engine& e) {
  return std::make_unique<RetentionEngineAdapter>(e);
}
std::unique_ptr<blobgc::Engine> SweeperEngineOf(engine::Engine& e) {
  return std::make_unique<SweeperEngineAdapter>(e);
}

std::unique_ptr<uns::NodeAttachmentWriter> AttachmentWriterOf(registry::Manager& m) {
  return std::make_unique<AttachmentWriter>(m);
}
std::unique_ptr<StandaloneRegistry> StandaloneRegistryOf(registry::Manager& m) {
  return std::make_unique<StandaloneRegistryAdapter>(m);
}
registry::DeliverFn RegistryDeliverOf(engine::LocalDeliver deliver) {
  return [deliver = std::move(deliver)](std::string_view topic, std::string_view payload,
                                        bool retain) { (void)deliver(topic, payload, retain); };
}

std::unique_ptr<nodelog::AdminIngest> LogIngestOf(engine::Engine& e) {
  return std::make_unique<LogIngestAdapter>(e);
}

}  // namespace nerra::node
