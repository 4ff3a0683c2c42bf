// The narrow ports through which the HTTP API reaches the rest of the node: the ingest engine,
// the identity registry, the record store, the blob store, the token verifier and the
// replication client's link status. Each is defined here, by the API, and served elsewhere;
// adapters over the concrete engine, registry, store and verifier are in adapters.h.
//
// Every port is called from the HTTP server's request tasks, which run on the blocking pool:
// implementations may block and must be thread-safe. The few calls made on an I/O thread, by the
// routes that run there first, say so: those never block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blob_reader.h"
#include "base/error.h"
#include "base/result.h"
#include "base/text.h"
#include "blobstore/blobstore.h"
#include "engine/records.h"
#include "registry/registry.h"
#include "store/types.h"
#include "tokenauth/tokenauth.h"
#include "uns/entry.h"
#include "uns/ports.h"
#include "uns/topic.h"

namespace nerra::httpapi {

// The ingest engine: its roads, its classes, its audit path and the reads the routes make
// through it. Refusals carry engine::RejectError and match engine::ErrRefused (denials also
// engine::ErrDenied); a payload over the record limit matches store::ErrRecordTooLarge; any
// other error is a failure of the node.
class Engine {
 public:
  virtual ~Engine() = default;

  // The administrator's road with the given attribution.
  virtual Result<engine::IngestResult> IngestAdminAttributed(std::string_view topic,
                                                             std::string_view payload,
                                                             const Attribution& who) = 0;
  // The human road; `label` is the person's user name (else the subject).
  virtual Result<engine::IngestResult> IngestHumanAttributed(const uns::Entry& entry,
                                                             std::string_view label,
                                                             std::string_view topic,
                                                             std::string_view payload) = 0;
  // The client road for an enrolled machine or a local service, under its own attribution.
  virtual Result<engine::IngestResult> IngestClient(std::string_view ulid, std::string_view topic,
                                                    std::string_view payload) = 0;
  // IngestClient answering through `done`, possibly later and on another thread, with no thread
  // waiting for the disk meanwhile (engine::Engine::IngestAsync). This default ingests at
  // once and answers before it returns.
  virtual void IngestClientAsync(std::string_view ulid, std::string_view topic,
                                 std::string_view payload,
                                 std::function<void(Result<engine::IngestResult>)> done) {
    done(IngestClient(ulid, topic, payload));
  }
  // IngestClientAsync from an I/O thread: never blocks, and takes the publish only when nothing
  // on its way may block (engine::Engine::IngestAsync, must_not_block); `done` then runs where
  // `finish_on` runs it. False, with nothing done, otherwise; this default takes none.
  virtual bool TryIngestClientAsync(std::string_view ulid, std::string_view topic,
                                    std::string_view payload,
                                    std::function<void(Result<engine::IngestResult>)> done,
                                    std::function<void(std::function<void()>)> finish_on) {
    return false;
  }
  // The client road for a local service publishing for the actor `who` names (its written-by is
  // ignored).
  virtual Result<engine::IngestResult> IngestLocalAttributed(std::string_view ulid,
                                                             std::string_view topic,
                                                             std::string_view payload,
                                                             const Attribution& who) = 0;

  // The contract's class under the loaded contracts bundle (ClassUnknown: none).
  virtual uns::Class ClassOf(std::string_view contract) const = 0;
  // Writes one `_AuditEvent` for an access denial; the denial stands whatever this returns.
  virtual Status RecordDenial(const engine::AuditDenial& denial) = 0;
  // The zones of grants resolve through it.
  virtual const uns::Scope& Scope() const = 0;
  // The namespace path of an element (the engine's element index); nullopt when unknown.
  virtual std::optional<std::string> ElementPathOf(std::string_view element_id) const = 0;
  // Every retained value of `contract` from every node, in last-value key order (path, node,
  // topic).
  virtual Result<std::vector<uns::KVRecord>> KVScanAll(std::string_view contract) = 0;
  // Whether a stored record is a command retired by the standalone switch.
  virtual bool CommandRetired(const store::StoredRecord& record) const = 0;
};

// The identity registry. Errors match the registry's sentinels (registry::ErrNotEnrolled,
// ErrEnrollmentConflict, ErrNotNodeKind, ErrAlreadyDraining, ErrStoreFailed, ...).
class Registry {
 public:
  virtual ~Registry() = default;
  // nullptr when no such entry is enrolled.
  virtual registry::EntryPtr Get(std::string_view ulid) const = 0;
  virtual registry::EntryPtr ByPubkey(std::string_view pubkey_hex) const = 0;
  // The local service of this name, enrolled at its declared mount on first contact; a name held
  // by an identity of another kind answers that identity.
  virtual Result<registry::EntryPtr> Register(std::string_view name, std::string_view mount) = 0;
  // What Register answers for a name enrolled already; nullptr when it would enrol. Called on
  // an I/O thread: never blocks. This default knows none.
  virtual registry::EntryPtr Registered(std::string_view name, std::string_view mount) const {
    return nullptr;
  }
  virtual Result<registry::Enrolled> Enroll(std::string_view entry_json) = 0;
  virtual Result<registry::Revoked> Revoke(std::string_view ulid) = 0;
  // The offset of the changed record.
  virtual Result<uint64_t> Drain(std::string_view ulid) = 0;
  // At most `limit` entries whose ULID is above `after`, ascending.
  virtual registry::Page ListPage(std::string_view after, int64_t limit) const = 0;
};

// The record store's streams, cursors, last values and standalone journal.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // 0 for a stream the store does not hold.
  virtual uint64_t NextOffset(std::string_view stream) const = 0;
  // Why writes are refused (the disk is full, ...); nullopt while the store takes writes.
  virtual std::optional<Error> WriteRefusal() const { return std::nullopt; }
  // The corrupt data a read met (kept from the first); nullopt while none.
  virtual std::optional<store::Corruption> ReadCorruption() const { return std::nullopt; }
  // 1 when the cursor does not exist; a failed read is an error.
  virtual Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const = 0;
  virtual store::ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                                        const store::RecordPredicate& keep) const = 0;
  // The pruned span a reader starting at `from` missed.
  virtual std::optional<store::GapSpan> Gap(std::string_view stream, uint64_t from) const = 0;
  // Moves the cursor forward only; false when it did not move.
  virtual Result<bool> CursorAck(std::string_view name, std::string_view stream,
                                 uint64_t position) = 0;
  virtual Status CursorDelete(std::string_view name, std::string_view stream) = 0;
  // An invalid page token matches store::ErrInvalidKVPageToken.
  virtual Result<store::KVPage> KVScanPage(std::string_view prefix, std::string_view page_token,
                                           int64_t page_size,
                                           const std::vector<std::string>& contracts) const = 0;
  virtual Result<std::optional<store::StandaloneState>> StandaloneGet() const = 0;
  // Marks a prepared standalone retirement complete (once) and answers the state.
  virtual Result<store::StandaloneState> CompleteStandalone() = 0;
};

// Errors of the blob store port, matched with Is() through any wrapping: the blob store's own,
// so that its errors pass through an adapter unchanged.
inline const Sentinel& ErrNotSHA256 = blobstore::ErrNotSHA256;
inline const Sentinel& ErrNoSuchBlob = blobstore::ErrNoSuchBlob;
inline const Sentinel& ErrBlobTooLarge = blobstore::ErrBlobTooLarge;
inline const Sentinel& ErrDigestMismatch = blobstore::ErrDigestMismatch;

struct BlobPut {
  std::string sha256;
  int64_t size = 0;
};

// The byte source of an upload: at most `n` bytes into `buf`, 0 at the end of the content.
using BlobSource = std::function<Result<size_t>(char* buf, size_t n)>;

// The content-addressed blob store. Digests are 64 lower-case hex characters.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Streams `source` into the store with flat memory. A non-empty `expected` digest that is
  // malformed fails with ErrNotSHA256 before anything is read; content that hashes otherwise
  // fails with ErrDigestMismatch; content over the store's limit with ErrBlobTooLarge; a failing
  // source's error stays findable in the chain.
  virtual Result<BlobPut> Put(const BlobSource& source, std::string_view expected) = 0;
  // ErrNotSHA256 for a malformed digest, ErrNoSuchBlob when none is held.
  virtual Result<std::unique_ptr<BlobReader>> Get(std::string_view digest) = 0;
  // The blob's size when it is held; nullopt for a malformed digest or any failure.
  virtual std::optional<int64_t> Has(std::string_view digest) = 0;
};

// Bearer-token verification. Refusals carry tokenauth's typed reason (tokenauth::ReasonCode).
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual Result<tokenauth::Verified> VerifyForScope(std::string_view token,
                                                     std::string_view scope) = 0;
};

// A child's link to its parent as the health page reports it.
struct LinkStatus {
  std::string state;          // "connecting", "unauthorized" or "connected"
  int64_t since_unix_ns = 0;  // when the state last changed
};

// The replication client's link status (absent on a root or standalone node).
class Uplink {
 public:
  virtual ~Uplink() = default;
  virtual LinkStatus Status() const = 0;
};

}  // namespace nerra::httpapi
