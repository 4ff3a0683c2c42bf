// The secret store: owner-scoped, revisioned sealed secrets in a key-value database of their own
// (the directory `secrets_dir`, apart from the record store).
//
// One entry per secret under the key "s", 0x00, owner, 0x00, name, holding the `Record` as JSON.
// Owners are one name segment of at most 128 bytes; names are 1 to 256 bytes of segments joined
// by "/"; a segment is ASCII letters, digits, "-", "." and "_", never "." or "..". Neither holds
// a zero byte, so one owner's secrets are exactly the keys of its prefix, in byte order of their
// names.
//
// Thread-safe. `Put` and `Delete` are serialized on one mutex across their read, revision check
// and synced write, so an expected revision cannot be raced past: of two writers expecting the
// same revision exactly one wins. `Get` and `ListPage` take no lock and read the database's
// consistent view. Nothing is cached and nothing expires on its own: the caller decides what an
// expired secret means.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "secrets/secrets.h"
#include "store/rocks.h"

namespace rocksdb {
class DB;
}

namespace nerra::secretstore {

inline const Sentinel ErrSecretNotFound{"secret not found"};
inline const Sentinel ErrSecretRevisionConflict{"secret revision conflict"};
// Wrapped by every owner, name and envelope error.
inline const Sentinel ErrInvalidSecretRecord{"invalid secret record"};
inline const Sentinel ErrInvalidSecretPageToken{"invalid secret page token"};

inline constexpr size_t kMaxOwnerBytes = 128;
inline constexpr size_t kMaxNameBytes = 256;

// A listing row: a secret without its ciphertext.
struct Metadata {
  std::string owner;
  std::string name;
  uint64_t revision = 0;
  std::string key_id;
  std::string algorithm;
  std::optional<Timestamp> expires_at;
  Timestamp updated_at;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// One stored secret; JSON {"owner", "name", "envelope", "revision", "expires_at" (left out when
// absent), "updated_at"}, times in RFC 3339 UTC with up to nine fractional digits.
struct Record {
  std::string owner;
  std::string name;
  secrets::Envelope envelope;
  uint64_t revision = 0;  // 1 when created, plus 1 on every replacement; never 0 when stored
  std::optional<Timestamp> expires_at;
  Timestamp updated_at;

  Metadata ToMetadata() const;
  std::string ToJSON() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// Decodes a stored record (no identity checks).
Result<Record> RecordFromJSON(std::string_view text);

struct Page {
  std::vector<Metadata> rows;
  std::string next;  // empty on the last page
};

// Checks an owner; errors wrap ErrInvalidSecretRecord.
Status ValidateOwner(std::string_view owner);
// Checks an owner and a secret name; errors wrap ErrInvalidSecretRecord.
Status ValidateIdentity(std::string_view owner, std::string_view name);

class Store {
 public:
  // Opens (creating when needed) the database in `dir`; read-only when it cannot be opened for
  // writing for want of disk space. After a write failed for the disk, and while read-only, the
  // next write first tries to resume the database; a write that cannot be taken is refused with
  // an error matching store::ErrNotWritable (and store::ErrNoSpace for a full disk).
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);
  // Closes.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates or replaces a secret. With `expected_revision`: 0 requires that none exists, any
  // other value that it exists at exactly that revision (else ErrSecretRevisionConflict and
  // nothing is written). The new record has the next revision, this expiry (an earlier one is
  // not carried over) and `now` as its update time.
  Result<Record> Put(std::string_view owner, std::string_view name,
                     const secrets::Envelope& envelope, std::optional<Timestamp> expires_at,
                     std::optional<uint64_t> expected_revision, Timestamp now) EXCLUDES(mu_);
  // The secret whatever its expiry, or ErrSecretNotFound.
  Result<Record> Get(std::string_view owner, std::string_view name) const;
  // At most `page_size` rows of `owner` after the position of `page_token` (empty: from the
  // start), in byte order of their names. A token that does not decode or belongs to another
  // owner fails with ErrInvalidSecretPageToken.
  Result<Page> ListPage(std::string_view owner, std::string_view page_token,
                        int64_t page_size) const;
  // Removes a secret; ErrSecretNotFound when there is none, ErrSecretRevisionConflict when
  // `expected_revision` is given and differs.
  Status Delete(std::string_view owner, std::string_view name,
                std::optional<uint64_t> expected_revision) EXCLUDES(mu_);
  // Closes the database; no other call may run during or after it. Idempotent.
  Status Close();

 private:
  Store(store::OpenedDB opened, std::string dir, rocksdb::Options options);
  // The current record; nullopt when there is none.
  Result<std::optional<Record>> GetRaw(std::string_view owner, std::string_view name) const;
  // Makes the database take writes again when they stopped; the refusal when it cannot.
  Status ReadyToWrite() REQUIRES(mu_);
  // The outcome of a write: a failure for the disk stops writes until ReadyToWrite resumes them.
  Status Wrote(const rocksdb::Status& s, std::string_view op) REQUIRES(mu_);

  const std::string dir_;
  const rocksdb::Options options_;
  store::DBHandle db_;
  Mutex mu_;  // serializes Put and Delete
  bool read_only_ GUARDED_BY(mu_) = false;
  rocksdb::Status stopped_by_ GUARDED_BY(mu_);  // not ok: writes stopped
};

}  // namespace nerra::secretstore
