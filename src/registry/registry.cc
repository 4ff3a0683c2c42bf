/*
 * Keeps the identities enrolled at a node, persisted through the record store and held in memory
 * by ULID, with pubkey and name indexes that lead to the ULID. New fills the tables from the
 * store. Enroll, Revoke and Drain then share one path: under the writer lock they check the
 * request, write the store and only then change the tables, so a refused request or failed write
 * leaves memory as it was. Announce runs after the lock is released. Entries are immutable and
 * shared, so a change swaps in a new one and lookups hand out snapshots.
 */
#include "registry/registry.h"

#include <algorithm>

#include "base/text.h"
#include "metrics/metrics.h"
#include "uns/topic.h"

namespace nerra::registry {
namespace {

constexpr std::string_view kStream = "entities";
constexpr std::string_view kCommands = "commands";
// Ends with a slash because the ULID is appended directly, both in the record's topic and in its
// key path.
constexpr std::string_view kIdentitiesPath = "_nerra/identities/";

// A store failure keeps its own message and also matches ErrStoreFailed.
struct StoreFailure {
  // Compares addresses, so only the ErrStoreFailed object itself matches, not another sentinel
  // with the same text.
  bool Matches(const Sentinel& s) const { return &s == &ErrStoreFailed; }
};

// The message is copied out first because the cause is then moved into the new error.
Error StoreError(Error cause) {
  std::string message = cause.message();
  return Error::WithPayload(StoreFailure{}, std::move(message), std::move(cause));
}

Error Conflict(std::string message) {
  return Error::Wrapping(fmt::format("{}: {}", message, ErrEnrollmentConflict.message()),
                         ErrEnrollmentConflict);
}

Error WrapSentinel(std::string context, const Sentinel& s) {
  return Error::Wrapping(fmt::format("{}: {}", context, s.message()), s);
}

}  // namespace

// What a change publishes once the lock is released.
struct Manager::Changed {
  std::string ulid;
  std::string topic;
  std::string payload;  // empty: a revocation
  uint64_t offset = 0;
  // Tells Announce to run the kick callback: set when an entry is replaced or revoked, left false
  // for a first enrolment and for a drain.
  bool kick = false;
  bool replaced = false;
  std::string kind;
  std::string element;
};

// Enrolment seats the cursor under this name and revocation deletes it by the same name, so both
// must build it here.
std::string DownlinkCursor(std::string_view ulid) { return "downlink:" + std::string(ulid); }

// The logger reads the member node_id_ because the parameter has already been moved from. This
// relies on node_id_ being declared before log_, since members are initialized in declaration
// order.
Manager::Manager(RecordStore* st, std::string node_id, const TimeSource& time, Options options)
    : st_(st),
      node_id_(std::move(node_id)),
      log_(log::Logger(options.log_handler ? options.log_handler : log::Default().handler())
               .With({{"node", node_id_}, {"comp", "registry"}})),
      time_(time) {}

// Loads every persisted entry or fails: one that does not parse or validate stops construction,
// and the error names it.
Result<std::unique_ptr<Manager>> Manager::New(RecordStore* st, std::string node_id,
                                              const TimeSource& time, Options options) {
  std::unique_ptr<Manager> m(new Manager(st, std::move(node_id), time, std::move(options)));
  store::RegistryScanResult scan = st->RegistryScan();
  if (!scan.status.ok()) {
    return Error::Wrapping("registry: load persisted entries: " + scan.status.error().message(),
                           scan.status.error());
  }
  // Nobody else can hold the new manager yet; the lock is taken because IndexLocked writes the
  // tables that mu_ guards.
  WriterLock lock(m->mu_);
  for (const auto& [name, value] : scan.entries) {
    auto entry = uns::ParseEntry(value);
    if (!entry.ok()) {
      return Error::Wrapping(
          fmt::format("registry: corrupt persisted entry {}: {}", name, entry.error().message()),
          entry.error());
    }
    if (Status st = entry->Validate(); !st.ok()) {
      return Error::Wrapping(
          fmt::format("registry: persisted entry {} invalid: {}", name, st.error().message()),
          st.error());
    }
    // If two persisted entries share a name or pubkey, both stay in by_id_, and the one scanned
    // later owns the index slot.
    m->IndexLocked(std::make_shared<const uns::Entry>(std::move(*entry)));
  }
  return m;
}

void Manager::SetKick(KickFn kick) {
  WriterLock lock(mu_);
  kick_ = std::move(kick);
}

void Manager::SetDeliver(DeliverFn deliver) {
  WriterLock lock(mu_);
  deliver_ = std::move(deliver);
}

void Manager::SetMetrics(metrics::Metrics& m) {
  WriterLock lock(mu_);
  metrics_ = &m;
}

// Keeps the bare pointer, so the namespace must stay alive while it is set. While it is null no
// element has a path, and enrolling an entry that names one fails with ErrUnknownElement.
void Manager::SetNamespace(const uns::Namespace* ns) {
  WriterLock lock(mu_);
  ns_ = ns;
}

void Manager::SetAuthoring(AuthorFn author) {
  WriterLock lock(mu_);
  author_ = std::move(author);
}

// ---- Helpers ----------------------------------------------------------------------------------

std::optional<std::string> Manager::MountOfLocked(const uns::Entry& e) const {
  // The empty result covers both an entry without an element and one whose path cannot be looked
  // up; callers that must tell them apart test the element themselves.
  if (e.element.empty() || ns_ == nullptr) return std::nullopt;
  return ns_->PathOf(e.element);
}

// Overwrites the slots for this entry's own ULID, pubkey and name but does not clear those of a
// previous version. Replacing an entry therefore needs UnindexLocked first.
void Manager::IndexLocked(EntryPtr e) {
  if (!e->pubkey.empty()) by_pk_.insert_or_assign(e->pubkey, e->ulid);
  if (!e->name.empty()) by_name_.insert_or_assign(e->name, e->ulid);
  std::string ulid = e->ulid;
  by_id_.insert_or_assign(std::move(ulid), std::move(e));
}

// Leaves by_id_ to the caller: Revoke erases the slot and Enroll overwrites it. If an entry
// renamed from "a" to "b" skipped this step, "a" would still lead to it.
void Manager::UnindexLocked(const uns::Entry& e) {
  // Only while the key and name still point at this entry (persisted entries are not checked
  // for uniqueness when they load).
  if (auto it = by_pk_.find(e.pubkey); it != by_pk_.end() && it->second == e.ulid) {
    by_pk_.erase(it);
  }
  if (auto it = by_name_.find(e.name); it != by_name_.end() && it->second == e.ulid) {
    by_name_.erase(it);
  }
}

// Builds the stream record that accompanies a registry write. The topic carries the node id and
// the key path does not; that goes in kv_node. An empty payload marks a revocation.
store::Record Manager::RecordFor(std::string_view ulid, std::string payload) const {
  store::Record r;
  r.topic =
      fmt::format("{}_EnrolledIdentity/{}/{}{}", uns::Prefix(), node_id_, kIdentitiesPath, ulid);
  r.payload = std::move(payload);
  r.ts = UnixMillis(time_.SystemNow());
  r.kv_path = std::string(kIdentitiesPath) + std::string(ulid);
  r.kv_node = node_id_;
  return r;
}

// Call with mu_ released, since it takes the lock itself. The callbacks are copied under the lock
// and run outside it, so they can use the manager's lookups without deadlocking. The kick runs
// before the delivery.
void Manager::Announce(const Changed& c) {
  KickFn kick;
  DeliverFn deliver;
  {
    ReaderLock lock(mu_);
    if (c.kick) kick = kick_;
    deliver = deliver_;
  }
  if (kick) kick(c.ulid);
  if (deliver) deliver(c.topic, c.payload, true);
}

// ---- Enroll -----------------------------------------------------------------------------------

Result<Enrolled> Manager::Enroll(std::string_view entry_json) {
  auto entry = uns::ParseEntry(entry_json);
  if (!entry.ok()) {
    return Error::Wrapping("enroll: not valid JSON: " + entry.error().message(), entry.error());
  }
  if (Status st = entry->Validate(); !st.ok()) {
    return Error::Wrapping("enroll: " + st.error().message(), st.error());
  }
  // The lambda limits the writer lock to EnrollLocked. Holding it any longer would make Announce
  // block on the same mutex.
  Result<Changed> changed = [&] {
    WriterLock lock(mu_);
    return EnrollLocked(std::move(*entry));
  }();
  if (!changed.ok()) return std::move(changed).error();
  Announce(*changed);
  log_.Info("identity enrolled", {{"ulid", changed->ulid},
                                  {"kind", changed->kind},
                                  {"element", changed->element},
                                  {"mount", std::string(kIdentitiesPath) + changed->ulid},
                                  {"updated", changed->replaced}});
  return Enrolled{changed->ulid, changed->offset};
}

// Makes every check before the store write, and touches the tables only after that write succeeds.
// An entry with a known ULID replaces the old one, so each uniqueness check ignores a match with
// its own ULID.
Result<Manager::Changed> Manager::EnrollLocked(uns::Entry entry) {
  // Refers into entry, so it must not be used after entry is moved into the index at the end; the
  // result takes its own copy before that.
  const std::string& ulid = entry.ulid;
  if (!entry.pubkey.empty()) {
    if (auto it = by_pk_.find(entry.pubkey); it != by_pk_.end() && it->second != ulid) {
      return Conflict(fmt::format("enroll {}: pubkey already enrolled for {}", ulid, it->second));
    }
  }
  if (!entry.name.empty()) {
    if (auto it = by_name_.find(entry.name); it != by_name_.end() && it->second != ulid) {
      return Conflict(fmt::format("enroll {}: name {} already enrolled for {}", ulid,
                                  Quote(entry.name), it->second));
    }
  }
  if (!entry.element.empty()) {
    // Elements have no index, so finding another holder takes a scan of all entries.
    for (const auto& [id, other] : by_id_) {
      if (id != ulid && other->element == entry.element) {
        return Conflict(
            fmt::format("enroll {}: element {} already bound by {}", ulid, entry.element, id));
      }
    }
    std::optional<std::string> mount = MountOfLocked(entry);
    if (!mount.has_value()) {
      return WrapSentinel(fmt::format("enroll {}: element {} is not placed at this node — author "
                                      "it first",
                                      ulid, entry.element),
                          ErrUnknownElement);
    }
    if (entry.kind == uns::EntryKind::kNode) {
      if (std::optional<Error> nested = NestedMountLocked(entry, *mount); nested.has_value()) {
        return std::move(*nested);
      }
    }
  }
  Changed c;
  c.payload = entry.ToJSON();
  store::Record rec = RecordFor(ulid, c.payload);
  auto offset = st_->RegistryPut(ulid, c.payload, kStream, rec);
  if (!offset.ok()) return StoreError(std::move(offset).error());
  // Runs once the entry is stored. A failure to seat a cursor is only logged and does not undo the
  // enrolment.
  SeatCursorsLocked(entry);

  auto old = by_id_.find(ulid);
  c.replaced = old != by_id_.end();
  // Must come before IndexLocked, so that a pubkey or name the new version dropped stops
  // resolving.
  if (c.replaced) UnindexLocked(*old->second);
  c.ulid = ulid;
  c.topic = std::move(rec.topic);
  c.offset = *offset;
  c.kick = c.replaced;
  c.kind = std::string(entry.KindName());
  c.element = entry.element;
  IndexLocked(std::make_shared<const uns::Entry>(std::move(entry)));
  return c;
}

// Tests both directions: with a child at "plant", a new one at "plant/line1" lies inside it, and
// with a child at "plant/line1", a new one at "plant" contains it. Entries of other kinds are
// ignored.
std::optional<Error> Manager::NestedMountLocked(const uns::Entry& entry,
                                                std::string_view mount) const {
  // What lies under a child's mount is that child's: a second child inside it (or around it)
  // would share its commands and have its own elements taken over by the other's records.
  for (const auto& [id, other] : by_id_) {
    if (id == entry.ulid || other->kind != uns::EntryKind::kNode) continue;
    std::optional<std::string> theirs = MountOfLocked(*other);
    // A child whose element has no path here cannot be compared, so it blocks nothing.
    if (!theirs.has_value()) continue;
    const std::string who =
        other->name.empty() ? id : fmt::format("{} ({})", id, Quote(other->name));
    if (uns::UnderMount(mount, *theirs)) {
      return Conflict(
          fmt::format("enroll {}: element {} at {} lies inside the mount {} of child {}",
                      entry.ulid, entry.element, mount, *theirs, who));
    }
    if (uns::UnderMount(*theirs, mount)) {
      return Conflict(fmt::format("enroll {}: element {} at {} contains the mount {} of child {}",
                                  entry.ulid, entry.element, mount, *theirs, who));
    }
  }
  return std::nullopt;
}

// Starts a new node or external entry at the current end of the command stream, so older commands
// do not count as pending. With a next offset of 42, an absent cursor is set to 42. An existing
// cursor is kept, so enrolling again does not skip commands still waiting. Other kinds get no
// cursor.
void Manager::SeatCursorsLocked(const uns::Entry& e) {
  const bool node = e.kind == uns::EntryKind::kNode;
  if (!node && e.kind != uns::EntryKind::kExternal) return;
  const uint64_t head = st_->NextOffset(kCommands);
  if (head <= 1) return;
  const std::string cursor = node ? DownlinkCursor(e.ulid) : e.CommandCursor();
  auto seated = st_->CursorSetIfAbsent(cursor, kCommands, head);
  if (seated.ok()) return;
  log_.Warn(node ? "enroll: downlink floor not seated — this child's next move-drain will count "
                   "already-delivered commands as pending until a later enroll seats it"
                 : "enroll: command delivery floor not seated — this machine's first subscribe "
                   "may replay commands issued before it was enrolled here",
            {{"ulid", e.ulid}, {"head", head}, {"err", seated.error()}});
}

// ---- Revoke and Drain -------------------------------------------------------------------------

Result<Revoked> Manager::Revoke(std::string_view ulid) {
  Changed c;
  Revoked out;
  {
    WriterLock lock(mu_);
    auto it = by_id_.find(ulid);
    if (it == by_id_.end()) return WrapSentinel(fmt::format("revoke {}", ulid), ErrNotEnrolled);
    // This copy of the pointer keeps the entry alive after it is erased from by_id_; the cursor
    // names and the announcement still need it.
    EntryPtr e = it->second;
    out.was_draining = e->IsDraining();
    store::Record rec = RecordFor(ulid, "");
    auto offset = st_->RegistryDelete(ulid, kStream, rec);
    if (!offset.ok()) return StoreError(std::move(offset).error());
    out.offset = *offset;
    UnindexLocked(*e);
    by_id_.erase(it);
    std::vector<std::string> cursors = {DownlinkCursor(e->ulid)};
    if (e->kind == uns::EntryKind::kExternal) cursors.push_back(e->CommandCursor());
    for (const std::string& cursor : cursors) {
      // The entry is already gone from the store and the tables, so a failed delete is logged and
      // the revocation still succeeds.
      if (Status st = st_->CursorDelete(cursor, kCommands); !st.ok()) {
        log_.Warn(
            "revoke: cursor not deleted — it will hold a retention floor until the staleness "
            "window overrides it",
            {{"ulid", e->ulid}, {"cursor", cursor}, {"err", st.error()}});
      }
    }
    // The payload stays empty, which is how the delivery callback is told of a revocation.
    c.ulid = e->ulid;
    c.topic = std::move(rec.topic);
    c.kick = true;
  }
  Announce(c);
  log_.Info("identity revoked", {{"ulid", c.ulid}});
  return out;
}

Result<uint64_t> Manager::Drain(std::string_view ulid) {
  Changed c;
  metrics::Metrics* m = nullptr;
  {
    WriterLock lock(mu_);
    auto it = by_id_.find(ulid);
    if (it == by_id_.end()) return WrapSentinel(fmt::format("drain {}", ulid), ErrNotEnrolled);
    // The kind is tested before the state, so an entry that cannot drain gets ErrNotNodeKind
    // whatever its state.
    if (!it->second->CanDrain()) {
      return WrapSentinel(fmt::format("drain {}", ulid), ErrNotNodeKind);
    }
    if (it->second->IsDraining()) {
      return WrapSentinel(fmt::format("drain {}", ulid), ErrAlreadyDraining);
    }
    // Works on a copy because the stored entry is const and may be in use by callers that looked
    // it up earlier; they keep seeing it as not draining.
    uns::Entry copy = *it->second;
    copy.MarkDraining();
    if (Status st = copy.Validate(); !st.ok()) {
      return Error::Wrapping(fmt::format("drain {}: {}", ulid, st.error().message()), st.error());
    }
    c.payload = copy.ToJSON();
    std::optional<std::string> mount = MountOfLocked(copy);
    if (!copy.element.empty() && !mount.has_value()) {
      return WrapSentinel(
          fmt::format("drain {}: element {} is not placed at this node", ulid, copy.element),
          ErrUnknownElement);
    }
    store::Record rec = RecordFor(ulid, c.payload);
    auto offset = st_->RegistryPut(ulid, c.payload, kStream, rec);
    if (!offset.ok()) return StoreError(std::move(offset).error());
    c.ulid = copy.ulid;
    c.topic = std::move(rec.topic);
    c.offset = *offset;
    c.element = copy.element;
    // Only the by_id_ slot is swapped. The pubkey and name indexes hold ULIDs, so they stay right
    // as long as MarkDraining leaves both fields alone.
    it->second = std::make_shared<const uns::Entry>(std::move(copy));
    m = metrics_;
  }
  Announce(c);
  m->DrainStarted();
  log_.Info(
      "move-drain started",
      {{"ulid", c.ulid}, {"element", c.element}, {"mount", std::string(kIdentitiesPath) + c.ulid}});
  return c.offset;
}

// ---- Lookups ----------------------------------------------------------------------------------

EntryPtr Manager::Get(std::string_view ulid) const {
  // The returned pointer shares ownership, so it stays usable after a revocation but does not show
  // later changes.
  ReaderLock lock(mu_);
  auto it = by_id_.find(ulid);
  return it == by_id_.end() ? nullptr : it->second;
}

EntryPtr Manager::ByPubkey(std::string_view pubkey_hex) const {
  ReaderLock lock(mu_);
  auto it = by_pk_.find(pubkey_hex);
  if (it == by_pk_.end()) return nullptr;
  // The index yields only a ULID, so a second lookup under the same lock fetches the entry; a miss
  // in either table returns null.
  auto e = by_id_.find(it->second);
  return e == by_id_.end() ? nullptr : e->second;
}

EntryPtr Manager::ByName(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  auto e = by_id_.find(it->second);
  return e == by_id_.end() ? nullptr : e->second;
}

std::vector<EntryPtr> Manager::List() const {
  ReaderLock lock(mu_);
  std::vector<EntryPtr> out;
  out.reserve(by_id_.size());
  for (const auto& [id, e] : by_id_) out.push_back(e);  // the map is in ULID order
  return out;
}

// Pages by key: the cursor is the last ULID already returned, and it need not be enrolled any
// more. With entries A to E, after "B" and limit 2, three are left, so the page is C and D with
// next "D". The following call returns E and an empty next, which ends the listing. A limit below
// 1 gives an empty page.
Page Manager::ListPage(std::string_view after, int64_t limit) const {
  Page page;
  if (limit < 1) return page;
  std::vector<EntryPtr> all = List();
  auto first = std::upper_bound(all.begin(), all.end(), after,
                                [](std::string_view a, const EntryPtr& e) { return a < e->ulid; });
  const auto left = static_cast<size_t>(all.end() - first);
  const size_t n = std::min(left, static_cast<size_t>(limit));
  page.entries.assign(first, first + static_cast<std::ptrdiff_t>(n));
  // Here n is at least 1, because the limit is and more entries remain, so back() has an element
  // to read.
  if (n < left) page.next = page.entries.back()->ulid;
  return page;
}

// True when the path lies under the mount of a draining entry. Entries with no mount at this node
// are skipped.
bool Manager::DrainingMount(std::string_view path) const {
  ReaderLock lock(mu_);
  for (const auto& [id, e] : by_id_) {
    if (!e->IsDraining()) continue;
    if (auto mount = MountOfLocked(*e); mount && uns::UnderMount(path, *mount)) return true;
  }
  return false;
}

// Like DrainingMount, but it looks at node entries whether or not they are draining.
bool Manager::RoutesUnder(std::string_view path) const {
  ReaderLock lock(mu_);
  for (const auto& [id, e] : by_id_) {
    if (e->kind != uns::EntryKind::kNode) continue;
    if (auto mount = MountOfLocked(*e); mount && uns::UnderMount(path, *mount)) return true;
  }
  return false;
}

std::vector<std::string> Manager::BoundTo(std::string_view element_id) {
  std::vector<std::string> out;
  // Entries without an element store an empty string, so an empty id would otherwise match all of
  // them.
  if (element_id.empty()) return out;
  ReaderLock lock(mu_);
  for (const auto& [id, e] : by_id_) {
    // Enrolment refuses a second entry on one element, but entries loaded at start are not checked
    // for that, so more than one ULID can be returned.
    if (e->element == element_id) out.push_back(id);  // in ULID order already
  }
  return out;
}

std::vector<uns::EntryRef> Manager::Entries() {
  ReaderLock lock(mu_);
  std::vector<uns::EntryRef> out;
  out.reserve(by_id_.size());
  for (const auto& [id, e] : by_id_) out.push_back({e->ulid, e->CatalogueName(), e->element});
  return out;
}

std::optional<uns::EntryRef> Manager::EntryOf(std::string_view ulid) {
  ReaderLock lock(mu_);
  auto it = by_id_.find(ulid);
  if (it == by_id_.end()) return std::nullopt;
  // Refers to the entry held by the table, which the reader lock keeps in place until the return
  // value is built.
  const uns::Entry& e = *it->second;
  return uns::EntryRef{e.ulid, e.CatalogueName(), e.element};
}

}  // namespace nerra::registry
