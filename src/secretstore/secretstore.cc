/*
 * Keeps sealed secrets in a RocksDB database, one JSON record per owner and name. Keys start with
 * the owner, so one owner's secrets lie side by side and ListPage can walk them in key order. Put
 * and Delete hold `mu_` from reading the current revision until the write is done, which makes
 * check and write one step; Get and ListPage do not take it. When an error stops writes, Wrote
 * remembers it, and ReadyToWrite tries to recover before a later write goes ahead.
 */
#include "secretstore/secretstore.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_buffer_manager.h>

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "base/encoding.h"
#include "json/json.h"
#include "log/log.h"

namespace nerra::secretstore {
namespace {

constexpr char kSecretTag = 's';

// The layout is tag, NUL, owner, NUL, then the name. Valid owners contain no NUL, so the second
// one ends the owner clearly: the prefix of `ab` never matches keys of `abc`. The 3 reserved bytes
// are the tag and the two NULs.
std::string OwnerPrefix(std::string_view owner) {
  std::string k;
  k.reserve(owner.size() + 3);
  k.push_back(kSecretTag);
  k.push_back('\0');
  k.append(owner);
  k.push_back('\0');
  return k;
}

std::string SecretKey(std::string_view owner, std::string_view name) {
  return OwnerPrefix(owner).append(name);
}

// The slice only points at the bytes, so the string must live until the call using it returns. A
// temporary passed within the same expression does.
rocksdb::Slice AsSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

Error DBError(const rocksdb::Status& s) { return Error::New(s.ToString()); }

// The code point at s[i] and its length; an invalid byte reads as U+FFFD of length 1.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // A length of 0 marks an invalid sequence. Reporting it as one byte long lets a caller step past
  // it instead of looping forever.
  const size_t n = UTF8SequenceLength(s, i);
  if (n == 0) return {0xFFFD, 1};
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      // The lead byte gives its low 5 bits and the next byte 6 more: C3 A9 becomes 3 << 6 | 0x29 =
      // 0xE9.
      return {(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
    case 3:
      return {(b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    default:
      return {(b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
  }
}

// Go's %q of a rune: a quoted character literal ('/', '\x00', '\'').
std::string QuoteRune(uint32_t r, std::string_view utf8) {
  // The two quote characters are handled apart because their escaping is reversed between string
  // and character literals.
  if (r == '\'') return R"('\'')";
  if (r == '"') return R"('"')";
  // An invalid byte is shown as the replacement character, not as the raw byte. The double quotes
  // that Quote puts around the text are then swapped for single ones.
  const std::string q = Quote(r == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool SegmentChar(uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '.' || r == '_';
}

// Only ASCII letters, digits, `-`, `.` and `_` pass. That keeps NUL and `/` out of segments, which
// the key layout and the splitting of names rely on.
Status ValidateSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") {
    return Error::New("segment is empty or reserved");
  }
  for (size_t i = 0; i < seg.size();) {
    const auto [r, n] = DecodeRune(seg, i);
    if (!SegmentChar(r)) {
      return Errorf("segment contains {}", QuoteRune(r, seg.substr(i, n)));
    }
    i += n;
  }
  return OkStatus();
}

// Wraps the sentinel error, so callers can test for ErrInvalidSecretRecord while the message still
// carries the detail.
Error InvalidRecord(std::string_view detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidSecretRecord.message(), detail),
                         ErrInvalidSecretRecord);
}

// An absent member gives an empty optional; a member that is present but is no valid timestamp is
// an error.
Result<std::optional<Timestamp>> TimeMember(const boost::json::object& o, std::string_view key) {
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> text, json::GetString(o, key));
  if (!text) return std::optional<Timestamp>();
  NERRA_ASSIGN_OR_RETURN(Timestamp t, ParseRFC3339Timestamp(*text));
  return std::optional<Timestamp>(t);
}

}  // namespace

Status ValidateOwner(std::string_view owner) {
  // The size is counted in bytes, which equals characters for any owner that passes the segment
  // check below.
  if (owner.size() > kMaxOwnerBytes) return InvalidRecord("owner exceeds 128 characters");
  if (Status s = ValidateSegment(owner); !s.ok()) {
    return InvalidRecord("invalid owner: " + s.error().message());
  }
  return OkStatus();
}

Status ValidateIdentity(std::string_view owner, std::string_view name) {
  NERRA_RETURN_IF_ERROR(ValidateOwner(owner));
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' || name.back() == '/') {
    return InvalidRecord("secret name must be 1-256 characters");
  }
  // Checks the name segment by segment. For `a/bc` the slash at 1 gives `a`, then start is 2 and
  // no slash is found; the huge length is cut to the end of the string by substr and gives `bc`. A
  // double slash yields an empty segment, which is refused.
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start, slash - start);
    if (Status s = ValidateSegment(seg); !s.ok()) {
      return InvalidRecord("invalid secret name: " + s.error().message());
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return OkStatus();
}

// The ciphertext is left out, so listings carry no sealed data. The members are set by position,
// and several are strings, so a changed order in Metadata could still compile.
Metadata Record::ToMetadata() const {
  return Metadata{owner,      name,      revision, envelope.key_id, envelope.algorithm,
                  expires_at, updated_at};
}

std::string Record::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("owner", owner).Member("name", name).Key("envelope");
  envelope.WriteJSON(w);
  w.Member("revision", revision);
  // An unset expiry is omitted rather than written as null, and reads back as unset.
  if (expires_at) w.Member("expires_at", FormatRFC3339Nano(*expires_at));
  w.Member("updated_at", FormatRFC3339Nano(updated_at)).EndObject();
  return out;
}

// Missing members become empty or zero without an error. GetRaw relies on this: it treats revision
// 0 or a different identity as corruption.
Result<Record> RecordFromJSON(std::string_view text) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(text));
  if (!v.is_object()) return Error::New("record: want object");
  const boost::json::object& o = v.get_object();
  Record r;
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> owner, json::GetString(o, "owner"));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> name, json::GetString(o, "name"));
  NERRA_ASSIGN_OR_RETURN(std::optional<uint64_t> revision, json::GetUint(o, "revision"));
  if (const boost::json::value* env = o.if_contains("envelope")) {
    NERRA_ASSIGN_OR_RETURN(r.envelope, secrets::EnvelopeFromJSON(*env));
  }
  NERRA_ASSIGN_OR_RETURN(r.expires_at, TimeMember(o, "expires_at"));
  NERRA_ASSIGN_OR_RETURN(std::optional<Timestamp> updated, TimeMember(o, "updated_at"));
  r.owner = owner.value_or("");
  r.name = name.value_or("");
  r.revision = revision.value_or(0);
  r.updated_at = updated.value_or(Timestamp{});
  return r;
}

namespace {

// Secrets are few and small: the database gets small fixed bounds of its own, a 1 MiB block
// cache holding the index and filter blocks too, 1 MiB memtables charged to it, a few open files.
void SetMemoryBounds(rocksdb::Options& options) {
  constexpr size_t kCache = 1u << 20, kWriteBuffer = 1u << 20;
  std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(kCache);
  rocksdb::BlockBasedTableOptions t;
  t.block_cache = cache;
  t.cache_index_and_filter_blocks = true;
  t.pin_l0_filter_and_index_blocks_in_cache = true;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  options.write_buffer_size = kWriteBuffer;
  options.max_write_buffer_number = 2;
  // The budget of 2 MiB matches the two memtables of 1 MiB each that are allowed above.
  options.write_buffer_manager =
      std::make_shared<rocksdb::WriteBufferManager>(2 * kWriteBuffer, cache);
  options.max_open_files = 16;
}

}  // namespace

// The store may start out read-only. The reason is then kept in `stopped_by_`, so the first write
// tries to reopen the database before anything else.
Store::Store(store::OpenedDB opened, std::string dir, rocksdb::Options options)
    : dir_(std::move(dir)), options_(std::move(options)) {
  db_.Replace(std::move(opened.db));
  MutexLock l(mu_);
  read_only_ = opened.read_only;
  stopped_by_ = opened.why;
}

Store::~Store() {
  // A destructor cannot return the error, so it is logged. After an explicit Close this call does
  // nothing.
  if (Status closed = Close(); !closed.ok()) {
    log::Default().Error("secret store close failed", {{"err", closed.error()}});
  }
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (dir.empty()) return Error::New("secretstore: empty directory");
  rocksdb::Options options;
  options.create_if_missing = true;  // only where no database's files are (OpenDB)
  options.track_and_verify_wals_in_manifest = true;
  SetMemoryBounds(options);
  store::UseNodeDiagnostics(options, log::Default().With({{"comp", "secretstore"}}));
  store::UseReadWatch(options, log::Default().With({{"comp", "secretstore"}}));
  Result<store::OpenedDB> opened = store::OpenDB(options, dir);
  if (!opened.ok()) return Wrap(std::move(opened).error(), "secretstore: open");
  // A read-only open still succeeds, so stored secrets stay readable while writes are refused.
  if (opened->read_only) {
    log::Default().Error("secret store opened read-only; writes resume once the disk has room",
                         {{"err", opened->why.ToString()}, {"dir", dir}});
  }
  // The options are kept with the store because ReadyToWrite needs them to reopen or resume the
  // database.
  return std::unique_ptr<Store>(new Store(std::move(*opened), dir, std::move(options)));
}

Status Store::Close() {
  if (!db_) return OkStatus();
  // The lock is held only while the flag is read, not during the close itself.
  const bool stopped = [&] {
    MutexLock l(mu_);
    return !stopped_by_.ok();
  }();
  rocksdb::Status s = store::CloseDB(*db_.get(), dir_, !stopped);
  // The handle is dropped even when closing failed, so a second Close returns OK. A close error is
  // passed on only if writes had not already stopped, since that condition was reported earlier.
  db_.reset();
  if (!s.ok() && !stopped) return Wrap(DBError(s), "secretstore: close");
  return OkStatus();
}

// Call with `mu_` held. A database opened read-only has to be replaced by a writable one, while
// one that stopped during use is resumed in place. If neither works, the remembered reason is
// returned and the next write tries again.
Status Store::ReadyToWrite() {
  if (stopped_by_.ok()) return OkStatus();
  if (read_only_) {
    if (std::unique_ptr<rocksdb::DB> writable = store::TryOpenForWriting(options_, dir_)) {
      db_.Replace(std::move(writable));
      read_only_ = false;
      stopped_by_ = rocksdb::Status::OK();
    }
  } else if (store::TryResume(*db_.get(), options_)) {
    stopped_by_ = rocksdb::Status::OK();
  }
  if (!stopped_by_.ok()) return Wrap(store::NotWritableError(stopped_by_), "secretstore");
  log::Default().Info("secret store takes writes again", {{"dir", dir_}});
  return OkStatus();
}

// Call with `mu_` held. An ordinary error fails only this write; one that stops writes is also
// remembered, so that later writes go through recovery first.
Status Store::Wrote(const rocksdb::Status& s, std::string_view op) {
  if (s.ok()) return OkStatus();
  if (!store::StopsWrites(s)) return Wrap(DBError(s), fmt::format("secretstore: {}", op));
  stopped_by_ = s;
  log::Default().Error("secret store stopped taking writes",
                       {{"err", s.ToString()}, {"dir", dir_}});
  return Wrap(store::NotWritableError(s), "secretstore");
}

// Takes no lock itself; Put and Delete call it with `mu_` held so that the revision they read
// stays current. A missing key is an empty optional, not an error.
Result<std::optional<Record>> Store::GetRaw(std::string_view owner, std::string_view name) const {
  std::string value;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), AsSlice(SecretKey(owner, name)), &value);
  if (s.IsNotFound()) return std::optional<Record>();
  if (!s.ok()) return Wrap(DBError(s), "secretstore: get");
  Result<Record> rec = RecordFromJSON(value);
  if (!rec.ok()) {
    return Wrapf(std::move(rec).error(), "secretstore: corrupt record {}/{}", owner, name);
  }
  // The record repeats its owner and name, so a value stored under the wrong key is noticed.
  // Revisions start at 1, so 0 means the member was missing or damaged.
  if (rec->owner != owner || rec->name != name || rec->revision == 0) {
    return Errorf("secretstore: corrupt record identity {}/{}", owner, name);
  }
  return std::optional<Record>(std::move(*rec));
}

Result<Record> Store::Put(std::string_view owner, std::string_view name,
                          const secrets::Envelope& envelope, std::optional<Timestamp> expires_at,
                          std::optional<uint64_t> expected_revision, Timestamp now) {
  NERRA_RETURN_IF_ERROR(ValidateIdentity(owner, name));
  if (Status s = envelope.Validate(); !s.ok()) return InvalidRecord(s.error().message());

  MutexLock lock(mu_);
  NERRA_ASSIGN_OR_RETURN(std::optional<Record> current, GetRaw(owner, name));
  if (expected_revision) {
    // An expected revision of 0 means that the secret must not exist yet; any other number must
    // match exactly. Without an expectation, Put creates or overwrites.
    const bool holds = *expected_revision == 0
                           ? !current.has_value()
                           : current.has_value() && current->revision == *expected_revision;
    if (!holds) return ErrSecretRevisionConflict;
  }
  // Checked after the revision, so a conflict is reported as such even while the store takes no
  // writes.
  NERRA_RETURN_IF_ERROR(ReadyToWrite());
  // An update counts up from the current revision, say from 3 to 4. Deletion leaves no trace, so a
  // secret created again under the same name restarts at 1.
  Record rec{std::string(owner), std::string(name),
             envelope,           current ? current->revision + 1 : 1,
             expires_at,         now};
  rocksdb::WriteOptions sync;
  // The write is synced to disk before Put returns, so an acknowledged secret survives a crash of
  // the machine.
  sync.sync = true;
  rocksdb::Status s = db_->Put(sync, AsSlice(SecretKey(owner, name)), AsSlice(rec.ToJSON()));
  NERRA_RETURN_IF_ERROR(Wrote(s, "put"));
  return rec;
}

// Expiry is not checked here: a record past its `expires_at` is returned like any other.
Result<Record> Store::Get(std::string_view owner, std::string_view name) const {
  NERRA_RETURN_IF_ERROR(ValidateIdentity(owner, name));
  NERRA_ASSIGN_OR_RETURN(std::optional<Record> rec, GetRaw(owner, name));
  if (!rec) return ErrSecretNotFound;
  return std::move(*rec);
}

Status Store::Delete(std::string_view owner, std::string_view name,
                     std::optional<uint64_t> expected_revision) {
  NERRA_RETURN_IF_ERROR(ValidateIdentity(owner, name));
  MutexLock lock(mu_);
  NERRA_ASSIGN_OR_RETURN(std::optional<Record> current, GetRaw(owner, name));
  if (!current) return ErrSecretNotFound;
  // A missing secret was already reported as not found, so an expected revision of 0 always
  // conflicts here.
  if (expected_revision && *expected_revision != current->revision) {
    return ErrSecretRevisionConflict;
  }
  NERRA_RETURN_IF_ERROR(ReadyToWrite());
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return Wrote(db_->Delete(sync, AsSlice(SecretKey(owner, name))), "delete");
}

Result<Page> Store::ListPage(std::string_view owner, std::string_view page_token,
                             int64_t page_size) const {
  NERRA_RETURN_IF_ERROR(ValidateOwner(owner));
  if (page_size < 1) return Error::New("secretstore: page size must be positive");
  const std::string lower = OwnerPrefix(owner);
  // Names are plain ASCII, so every key of this owner sorts below the prefix followed by 0xFF.
  const std::string upper = lower + '\xFF';
  const rocksdb::Slice lower_slice(lower), upper_slice(upper);
  rocksdb::ReadOptions ro;
  // The read options hold pointers to these slices, so the slices and their strings must outlive
  // the iterator.
  ro.iterate_lower_bound = &lower_slice;
  ro.iterate_upper_bound = &upper_slice;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  it->Seek(lower_slice);
  if (!page_token.empty()) {
    Result<std::string> after = Base64RawURLDecode(page_token);
    // The token is the encoded key of the last row returned. The bounds check refuses a token that
    // points into another owner's keys.
    if (!after.ok() || *after < lower || *after >= upper) return ErrInvalidSecretPageToken;
    it->Seek(AsSlice(*after));
    // Steps over the key only if it is still there. If it was deleted between pages, the seek
    // already stands on the following key, and skipping again would lose a row.
    if (it->Valid() && it->key() == AsSlice(*after)) it->Next();
  }
  Page page;
  // The reservation is capped so that a huge page size does not allocate memory up front; the page
  // itself may still grow beyond 1000 rows.
  page.rows.reserve(static_cast<size_t>(std::min<int64_t>(page_size, 1000)));
  std::string last_key;
  for (; it->Valid() && static_cast<int64_t>(page.rows.size()) < page_size; it->Next()) {
    last_key = it->key().ToString();
    Result<Record> rec = RecordFromJSON(it->value().ToStringView());
    if (!rec.ok()) {
      return Wrapf(std::move(rec).error(), "secretstore: corrupt record in {}", owner);
    }
    page.rows.push_back(rec->ToMetadata());
  }
  // An iterator also becomes invalid on a read error, so without this check a failed scan would
  // look like the end of the list.
  if (!it->status().ok()) return Wrap(DBError(it->status()), "secretstore: list page");
  // A token is given only when another row exists. With a page size of 2 and names a, b and c, the
  // loop stops on c and the token encodes the key of b; with only a and b there is no token.
  if (it->Valid()) page.next = Base64URLEncode(last_key);
  return page;
}

}  // namespace nerra::secretstore
