/*
 * Puts the HTTP API's ports over the engine, registry, record store, token verifier, blob store
 * and replication client. Most calls pass straight through; the logic lies in the engine adapter,
 * which sends client and local writes either to the core engine or to the supplied `ClientRoads`,
 * and which decides whether a stored command is retired. Other adapters convert results into the
 * API's own types where the two sides differ. Unqualified names such as `Engine` and `LinkStatus`
 * mean the API's types here, and the adapted ones are written with their namespace.
 */
#include "node/api_adapters.h"

#include "node/blob_reader.h"
#include "store/documents.h"

namespace nerra::node {

namespace {

using httpapi::BlobPut;
using httpapi::BlobSource;
using httpapi::BlobStore;
using httpapi::Engine;
using httpapi::LinkStatus;
using httpapi::RecordStore;
using httpapi::Registry;
using httpapi::TokenVerifier;
using httpapi::Uplink;

// With `roads_` null, every write goes to the core engine. With it set, only the client and local
// writes are diverted; administrator and human writes, denials and all reads still use the core.
class EngineAdapter final : public Engine {
 public:
  EngineAdapter(engine::Engine& core, ClientRoads* roads) : core_(core), roads_(roads) {}

  Result<engine::IngestResult> IngestAdminAttributed(std::string_view topic,
                                                     std::string_view payload,
                                                     const Attribution& who) override {
    return core_.Ingest(engine::Road::kAdmin, {topic, payload}, who);
  }
  Result<engine::IngestResult> IngestHumanAttributed(const uns::Entry& entry,
                                                     std::string_view label, std::string_view topic,
                                                     std::string_view payload) override {
    return core_.Ingest(engine::Road::kHuman, {topic, payload}, engine::HumanAttribution(label),
                        {.person = &entry});
  }
  Result<engine::IngestResult> IngestClient(std::string_view ulid, std::string_view topic,
                                            std::string_view payload) override {
    if (roads_ == nullptr)
      return core_.Ingest(engine::Road::kClient, {topic, payload}, engine::ClientAttribution(ulid));
    return roads_->IngestClient(ulid, topic, payload);
  }
  // When `done` runs depends on the road. With roads set, it is called on this thread before the
  // method returns, so a caller must not hold a lock that `done` takes. Otherwise it is moved into
  // the engine's asynchronous ingest.
  void IngestClientAsync(std::string_view ulid, std::string_view topic, std::string_view payload,
                         std::function<void(Result<engine::IngestResult>)> done) override {
    if (roads_ == nullptr) {
      core_.IngestAsync(engine::Road::kClient, {topic, payload}, engine::ClientAttribution(ulid),
                        {}, std::move(done));
      return;
    }
    done(roads_->IngestClient(ulid, topic, payload));
  }
  // False with roads set means nothing was started: `done` and `finish_on` are destroyed uncalled,
  // and the caller has to submit the record another way. A caller that may need the callbacks
  // again must therefore keep its own copies. Without roads, the answer is the engine's.
  bool TryIngestClientAsync(std::string_view ulid, std::string_view topic, std::string_view payload,
                            std::function<void(Result<engine::IngestResult>)> done,
                            std::function<void(std::function<void()>)> finish_on) override {
    // Stand-in roads are synchronous: they run where they may block.
    if (roads_ != nullptr) return false;
    return core_.IngestAsync(engine::Road::kClient, {topic, payload},
                             engine::ClientAttribution(ulid), {.must_not_block = true},
                             std::move(done), std::move(finish_on));
  }
  Result<engine::IngestResult> IngestLocalAttributed(std::string_view ulid, std::string_view topic,
                                                     std::string_view payload,
                                                     const Attribution& who) override {
    if (roads_ == nullptr) {
      // Works on a copy because `who` is const. Whatever `written_by` held is replaced by `ulid`,
      // while the other fields stay as the caller set them: "a" with ulid "b" is ingested as
      // written by "b". The roads instead get `who` unchanged, with the ulid beside it.
      Attribution attested = who;
      attested.written_by = std::string(ulid);
      return core_.Ingest(engine::Road::kLocal, {topic, payload}, attested);
    }
    return roads_->IngestLocalAttributed(ulid, topic, payload, who);
  }
  uns::Class ClassOf(std::string_view contract) const override { return core_.ClassOf(contract); }
  Status RecordDenial(const engine::AuditDenial& denial) override {
    return core_.RecordDenial(denial);
  }
  const uns::Scope& Scope() const override { return core_.Scope(); }
  std::optional<std::string> ElementPathOf(std::string_view element_id) const override {
    return core_.Elements().PathOf(element_id);
  }
  Result<std::vector<uns::KVRecord>> KVScanAll(std::string_view contract) override {
    return core_.ScanContractAll(contract);
  }
  // Only commands can be retired, so a topic that does not parse or belongs to another class
  // answers false before the store is read.
  bool CommandRetired(const store::StoredRecord& record) const override {
    auto parsed = uns::Parse(record.topic);
    if (!parsed.ok() || core_.ClassOf(parsed->contract) != uns::ClassCmd) return false;
    auto state = core_.Store()->StandaloneGet();
    // When the state cannot be read, the command counts as retired: withholding a live command is
    // preferred to handing out one that may be retired.
    if (!state.ok()) return true;
    // The read succeeded but no standalone state is stored, so there is no boundary and nothing is
    // retired.
    if (!state->has_value()) return false;
    // The boundary is exclusive: with `commands_before` at 100, a command at offset 99 is retired
    // and one at 100 is not.
    return record.offset < (*state)->commands_before;
  }

 private:
  engine::Engine& core_;
  // The pointer is borrowed, may be null and is fixed at construction, so an adapter never changes
  // roads during its life and the null checks need no locking.
  ClientRoads* const roads_;
};

// Translates no errors: the registry's results reach the API as they are, so telling its sentinels
// apart is left to the caller.
class RegistryAdapter final : public Registry {
 public:
  explicit RegistryAdapter(registry::Manager& m) : m_(m) {}
  registry::EntryPtr Get(std::string_view ulid) const override { return m_.Get(ulid); }
  registry::EntryPtr ByPubkey(std::string_view hex) const override { return m_.ByPubkey(hex); }
  Result<registry::EntryPtr> Register(std::string_view name, std::string_view mount) override {
    return m_.Register(name, mount);
  }
  registry::EntryPtr Registered(std::string_view name, std::string_view mount) const override {
    return m_.Registered(name, mount);
  }
  Result<registry::Enrolled> Enroll(std::string_view entry_json) override {
    return m_.Enroll(entry_json);
  }
  Result<registry::Revoked> Revoke(std::string_view ulid) override { return m_.Revoke(ulid); }
  Result<uint64_t> Drain(std::string_view ulid) override { return m_.Drain(ulid); }
  registry::Page ListPage(std::string_view after, int64_t limit) const override {
    return m_.ListPage(after, limit);
  }

 private:
  registry::Manager& m_;
};

class StoreAdapter final : public RecordStore {
 public:
  // Both members work on the same store: `docs_` serves the two standalone calls, `st_` the rest.
  // The adapter owns the `Documents` object but not the store beneath it.
  explicit StoreAdapter(store::Store& st) : st_(st), docs_(st) {}
  uint64_t NextOffset(std::string_view stream) const override { return st_.NextOffset(stream); }
  std::optional<Error> WriteRefusal() const override { return st_.WriteRefusal(); }
  std::optional<store::Corruption> ReadCorruption() const override { return st_.ReadCorruption(); }
  Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const override {
    return st_.CursorGet(name, stream);
  }
  store::ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                                const store::RecordPredicate& keep) const override {
    return st_.ReadRecords(stream, from, limit, keep);
  }
  std::optional<store::GapSpan> Gap(std::string_view stream, uint64_t from) const override {
    return st_.Gap(stream, from);
  }
  Result<bool> CursorAck(std::string_view name, std::string_view stream,
                         uint64_t position) override {
    return st_.CursorAck(name, stream, position);
  }
  Status CursorDelete(std::string_view name, std::string_view stream) override {
    return st_.CursorDelete(name, stream);
  }
  Result<store::KVPage> KVScanPage(std::string_view prefix, std::string_view token, int64_t size,
                                   const std::vector<std::string>& contracts) const override {
    return st_.KVScanPage(prefix, token, size, contracts);
  }
  Result<std::optional<store::StandaloneState>> StandaloneGet() const override {
    return docs_.StandaloneGet();
  }
  Result<store::StandaloneState> CompleteStandalone() override {
    return docs_.CompleteStandalone();
  }

 private:
  store::Store& st_;
  store::Documents docs_;
};

class VerifierAdapter final : public TokenVerifier {
 public:
  explicit VerifierAdapter(tokenauth::Verifier& v) : v_(v) {}
  Result<tokenauth::Verified> VerifyForScope(std::string_view token,
                                             std::string_view scope) override {
    return v_.VerifyForScope(token, scope);
  }

 private:
  tokenauth::Verifier& v_;
};

class BlobsAdapter final : public BlobStore {
 public:
  explicit BlobsAdapter(const blobstore::Store& b) : b_(b) {}
  Result<BlobPut> Put(const BlobSource& source, std::string_view expected) override {
    NERRA_ASSIGN_OR_RETURN(blobstore::PutResult put, b_.Put(source, expected));
    // Moving the digest out leaves `put.size` untouched, so reading it afterwards in the same
    // braces is fine.
    return BlobPut{std::move(put.sha256), put.size};
  }
  Result<std::unique_ptr<BlobReader>> Get(std::string_view digest) override {
    NERRA_ASSIGN_OR_RETURN(blobstore::Reader r, b_.Get(digest));
    // The reader is moved to the heap, where its wrapper owns it and the caller owns the wrapper.
    // Converting to the base pointer first gives the Result exactly its own value type.
    return std::unique_ptr<BlobReader>(std::make_unique<BlobReaderOver>(std::move(r)));
  }
  std::optional<int64_t> Has(std::string_view digest) override { return b_.Has(digest); }

 private:
  // The const reference limits this adapter to the store's const operations, and `Put` is one of
  // them.
  const blobstore::Store& b_;
};

class UplinkAdapter final : public Uplink {
 public:
  explicit UplinkAdapter(const repl::Client& c) : c_(c) {}
  LinkStatus Status() const override {
    // The status is taken once into a local, so both fields come from the same answer and moving
    // the text out does not touch the client.
    repl::LinkStatus s = c_.Status();
    return LinkStatus{std::move(s.state), s.since_unix_nanos};
  }

 private:
  const repl::Client& c_;
};

}  // namespace

// `roads` may be null, which selects the core engine for client and local writes. If given, it is
// not owned and must outlive the adapter, as `core` must.
std::unique_ptr<Engine> ApiEngineOf(engine::Engine& core, ClientRoads* roads) {
  return std::make_unique<EngineAdapter>(core, roads);
}
std::unique_ptr<Registry> ApiRegistryOf(registry::Manager& m) {
  return std::make_unique<RegistryAdapter>(m);
}
std::unique_ptr<RecordStore> ApiStoreOf(store::Store& st) {
  return std::make_unique<StoreAdapter>(st);
}
std::unique_ptr<TokenVerifier> ApiVerifierOf(tokenauth::Verifier& v) {
  return std::make_unique<VerifierAdapter>(v);
}
std::unique_ptr<BlobStore> ApiBlobsOf(const blobstore::Store& blobs) {
  return std::make_unique<BlobsAdapter>(blobs);
}
std::unique_ptr<Uplink> ApiUplinkOf(const repl::Client& client) {
  return std::make_unique<UplinkAdapter>(client);
}

}  // namespace nerra::node
