// The identity registry: the child nodes, machines and local services enrolled at this node.
//
// Each identity is a uns::Entry held in memory under three indexes (ULID, public key, name) and
// persisted as a retained `_EnrolledIdentity` record on the `entities` stream together with a
// registry key, both in one synced batch. The registry enrols, drains and revokes identities,
// seats and removes the command cursors kept for them, disconnects the broker clients of an
// identity whose entry was replaced or revoked, publishes each changed record on the node's
// broker, and answers lookups.
//
// Thread safety: one read-write lock guards the indexes and the wiring. Changes hold it across
// their checks, their store writes and the index update, so each is atomic for readers; lookups
// take it shared. The kick, delivery, authoring and metric callbacks run with no registry lock
// held, so they may call back into the registry. Entries are immutable once indexed: a change
// replaces the shared entry, and a caller may keep reading an entry it obtained.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"
#include "registry/store_port.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::metrics {
class Metrics;
Metrics& NullMetrics();
}  // namespace nerra::metrics

namespace nerra::registry {

inline const Sentinel ErrNotEnrolled{"identity not enrolled at this node"};
inline const Sentinel ErrEnrollmentConflict{"enrollment conflict"};
inline const Sentinel ErrUnknownElement{"unknown element"};
inline const Sentinel ErrNotNodeKind{"move-drain applies only to kind=node entries"};
inline const Sentinel ErrAlreadyDraining{"already draining"};
// Matched by every failure of the record store that a change returns (its message is the
// store's own): callers answer it as an internal failure, never as a refused request.
inline const Sentinel ErrStoreFailed{"registry store write failed"};

// An enrolled entry; never changed once indexed.
using EntryPtr = std::shared_ptr<const uns::Entry>;

struct Enrolled {
  std::string ulid;
  uint64_t offset = 0;  // of the `_EnrolledIdentity` record
};

struct Revoked {
  uint64_t offset = 0;  // of the tombstone record
  bool was_draining = false;
};

struct Page {
  std::vector<EntryPtr> entries;
  std::string next;  // the `after` of the next page; empty on the last page
};

// Disconnects every broker client of the identity.
using KickFn = std::function<void(std::string_view ulid)>;
// Publishes on the node's broker.
using DeliverFn =
    std::function<void(std::string_view topic, std::string_view payload, bool retain)>;
// Authors the elements along a namespace path and answers the id of the element at its end.
using AuthorFn = std::function<Result<std::string>(std::string_view path)>;

struct Options {
  // Receives the registry's log records (the default logger's handler when absent).
  std::shared_ptr<log::Handler> log_handler;
};

// The cursor a child node's downlink polls advance on `commands`.
std::string DownlinkCursor(std::string_view ulid);

class Manager final : public uns::Bindings {
 public:
  // Loads every persisted entry. A scan failure, an undecodable or an invalid entry fails, and
  // with it node start-up. `st` must outlive the registry.
  static Result<std::unique_ptr<Manager>> New(RecordStore* st, std::string node_id,
                                              const TimeSource& time, Options options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Wiring, set during start-up. `ns` and `m` must outlive the registry.
  void SetKick(KickFn kick) EXCLUDES(mu_);
  void SetDeliver(DeliverFn deliver) EXCLUDES(mu_);
  void SetMetrics(metrics::Metrics& m) EXCLUDES(mu_);
  void SetNamespace(const uns::Namespace* ns) EXCLUDES(mu_);
  void SetAuthoring(AuthorFn author) EXCLUDES(mu_);

  // ---- Changes -------------------------------------------------------------------------------

  // Enrols (or replaces) the entry given as JSON. Conflicts of public key, name or element, and a
  // child node placed inside another child node's mount or around it, match
  // ErrEnrollmentConflict; an element not placed at this node matches ErrUnknownElement; store
  // failures match ErrStoreFailed; anything else is a refused entry.
  Result<Enrolled> Enroll(std::string_view entry_json) EXCLUDES(mu_);
  // Removes the entry and its command cursors (ErrNotEnrolled when there is none).
  Result<Revoked> Revoke(std::string_view ulid) EXCLUDES(mu_);
  // Starts the move-drain of a child node: its entry becomes "draining". Answers the offset of
  // the changed record.
  Result<uint64_t> Drain(std::string_view ulid) EXCLUDES(mu_);
  // The entry of a local service by name, enrolled placed at its declared mount on first
  // contact (the mount's elements are authored first, outside every registry lock).
  Result<EntryPtr> Register(std::string_view name, std::string_view mount) EXCLUDES(mu_);
  // What Register answers for a name enrolled already, without enrolling (and so without
  // blocking); nullptr when the name is not enrolled.
  EntryPtr Registered(std::string_view name, std::string_view mount) const EXCLUDES(mu_);

  // ---- Lookups -------------------------------------------------------------------------------

  // Each answers nullptr when there is no such entry.
  EntryPtr Get(std::string_view ulid) const EXCLUDES(mu_);
  // The key is compared exactly (enrolled keys are lower case).
  EntryPtr ByPubkey(std::string_view pubkey_hex) const EXCLUDES(mu_);
  // Names are shared by every kind.
  EntryPtr ByName(std::string_view name) const EXCLUDES(mu_);
  // Every entry by ULID, ascending.
  std::vector<EntryPtr> List() const EXCLUDES(mu_);
  // At most `limit` entries whose ULID is above `after`.
  Page ListPage(std::string_view after, int64_t limit) const EXCLUDES(mu_);
  // True when `path` lies strictly below the mount of a draining entry.
  bool DrainingMount(std::string_view path) const EXCLUDES(mu_);
  // True when `path` lies strictly below the mount of an enrolled child node (any status).
  bool RoutesUnder(std::string_view path) const EXCLUDES(mu_);

  // ---- uns::Bindings -------------------------------------------------------------------------

  std::vector<std::string> BoundTo(std::string_view element_id) override EXCLUDES(mu_);
  std::vector<uns::EntryRef> Entries() override EXCLUDES(mu_);
  std::optional<uns::EntryRef> EntryOf(std::string_view ulid) override EXCLUDES(mu_);

 private:
  struct Changed;

  Manager(RecordStore* st, std::string node_id, const TimeSource& time, Options options);

  // The namespace path of the entry's element; nullopt when it has none or it does not resolve.
  std::optional<std::string> MountOfLocked(const uns::Entry& e) const REQUIRES_SHARED(mu_);
  Result<Changed> EnrollLocked(uns::Entry entry) REQUIRES(mu_);
  // The conflict when the child node `entry`, placed at `mount`, would lie inside another child
  // node's mount or contain one.
  std::optional<Error> NestedMountLocked(const uns::Entry& entry, std::string_view mount) const
      REQUIRES_SHARED(mu_);
  void SeatCursorsLocked(const uns::Entry& e) REQUIRES(mu_);
  void IndexLocked(EntryPtr e) REQUIRES(mu_);
  void UnindexLocked(const uns::Entry& e) REQUIRES(mu_);
  // Publishes a changed record (and kicks) with no lock held.
  void Announce(const Changed& c) EXCLUDES(mu_);
  store::Record RecordFor(std::string_view ulid, std::string payload) const;
  Result<std::string> ElementFor(std::string_view mount) EXCLUDES(mu_);

  RecordStore* const st_;
  const std::string node_id_;
  const log::Logger log_;
  const TimeSource& time_;

  mutable SharedMutex mu_;
  std::map<std::string, EntryPtr, std::less<>> by_id_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> by_pk_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> by_name_ GUARDED_BY(mu_);
  KickFn kick_ GUARDED_BY(mu_);
  DeliverFn deliver_ GUARDED_BY(mu_);
  metrics::Metrics* metrics_ GUARDED_BY(mu_) = &metrics::NullMetrics();
  const uns::Namespace* ns_ GUARDED_BY(mu_) = nullptr;
  AuthorFn author_ GUARDED_BY(mu_);
};

// A new ULID: the wall-clock millisecond and 80 bits from the secure random source, 26
// upper-case Crockford base32 characters. Also the configure executor's id source.
std::string NewULID();

// The path with empty segments dropped ("/a//b/" -> "a/b").
std::string NormalizeMount(std::string_view path);

}  // namespace nerra::registry
