// In-memory implementations of replication's ports for its tests: an engine over a real record
// store (as the parent's door and as the child's link use it), a registry, an element index, a
// blob store and a request limiter. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "repl/ports.h"
#include "repl/wire.h"
#include "store/store.h"
#include "uns/topic.h"

namespace nerra::repl::testing {

// A skip range from..to on the wire.
inline WireRec Skip(uint64_t from, uint64_t to) {
  WireRec r;
  r.skip_from = from;
  // The end of the range goes in o, so Skip(5, 9) gives skip_from 5 and o 9.
  r.o = to;
  return r;
}

// ---- Engine -----------------------------------------------------------------------------------

// The door's engine over a real store: replicated batches land through ApplyReplicated.
class FakeDoorEngine : public DoorEngine {
 public:
  explicit FakeDoorEngine(store::Store* st) : st_(st) {}

  // A class set through SetClass wins over the real grammar, but only for that exact contract
  // name.
  uns::Class ClassOf(std::string_view contract) const override {
    MutexLock l(mu_);
    if (auto it = classes_.find(std::string(contract)); it != classes_.end()) return it->second;
    return uns::ClassOf(contract);
  }
  Result<ReplApplied> IngestReplicated(std::string_view child, std::string_view stream,
                                       const std::vector<store::ReplRecord>& records) override {
    // Time-sync records are dropped before the store sees the batch, so they count neither as
    // applied nor towards the mark it answers. A record whose topic does not parse is passed on.
    std::vector<store::ReplRecord> kept;
    for (const store::ReplRecord& r : records) {
      // A non-zero skip_from marks a range, which is kept without looking at its topic.
      if (r.skip_from == 0) {
        auto p = uns::Parse(r.topic);
        if (p.ok() && p->contract == "_TimeSync") continue;
      }
      kept.push_back(r);
    }
    {
      // Held only for the flag and the counter, not across the store write. The count rises before
      // that write, so Ingests() includes batches the store then fails, but not those failed by
      // FailIngest.
      MutexLock l(mu_);
      if (fail_ingest_) return Error::New("store is failing");
      ++ingests_;
    }
    NERRA_ASSIGN_OR_RETURN(store::ApplyResult a, st_->ApplyReplicated(child, stream, kept));
    ReplApplied out{0, a.hwm};
    {
      MutexLock l(mu_);
      // Only the answer is lowered: with the store's mark at 7 the caller hears 6. A mark of 0
      // stays 0.
      if (understate_hwm_ && out.hwm > 0) --out.hwm;
    }
    // Skip ranges the store applied do not count: two records and one range give 2.
    for (const store::ReplRecord& r : a.applied) out.applied += r.skip_from == 0 ? 1 : 0;
    return out;
  }
  // The flag is false until SetAncestry has been called, and the ancestry beside it is then just a
  // default value.
  std::pair<uns::Ancestry, bool> Ancestry() const override {
    MutexLock l(mu_);
    return {ancestry_, ancestry_known_};
  }
  // No id is held here: the door's id rule is proven through the real engine.
  Result<std::optional<std::string>> IDHeldElsewhere(std::string_view, std::string_view,
                                                     std::string_view) const override {
    return std::optional<std::string>();
  }
  void RecordDenial(const Denial& d) override {
    MutexLock l(mu_);
    denials_.push_back(d);
  }
  int64_t AuthoritativeNowMillis() const override {
    MutexLock l(mu_);
    // Zero means "not set", so SetNow(0) goes back to the real clock.
    return now_ms_ != 0 ? now_ms_ : NowUnixMillis();
  }

  void SetClass(std::string contract, uns::Class c) {
    MutexLock l(mu_);
    classes_[std::move(contract)] = c;
  }
  void SetAncestry(uns::Ancestry a) {
    MutexLock l(mu_);
    ancestry_ = std::move(a);
    ancestry_known_ = true;
  }
  void SetNow(int64_t ms) {
    MutexLock l(mu_);
    now_ms_ = ms;
  }
  // Stays in force until called with false, unlike the counted failures of FakeLinkEngine.
  void FailIngest(bool f) {
    MutexLock l(mu_);
    fail_ingest_ = f;
  }
  // Answers marks one below the truth, as a broken parent would.
  void UnderstateMarks(bool u) {
    MutexLock l(mu_);
    understate_hwm_ = u;
  }
  std::vector<Denial> Denials() const {
    MutexLock l(mu_);
    return denials_;
  }
  int Ingests() const {
    MutexLock l(mu_);
    return ingests_;
  }

 private:
  // Borrowed: the store must outlive this engine.
  store::Store* st_;
  mutable Mutex mu_;
  std::map<std::string, uns::Class> classes_ GUARDED_BY(mu_);
  uns::Ancestry ancestry_ GUARDED_BY(mu_);
  bool ancestry_known_ GUARDED_BY(mu_) = false;
  std::vector<Denial> denials_ GUARDED_BY(mu_);
  int64_t now_ms_ GUARDED_BY(mu_) = 0;
  bool fail_ingest_ GUARDED_BY(mu_) = false;
  bool understate_hwm_ GUARDED_BY(mu_) = false;
  int ingests_ GUARDED_BY(mu_) = 0;
};

// The refusal a FakeLinkEngine answers, found by RefusalReason.
struct FakeRefusal {
  std::string reason;
};

// The child's engine over a real store: commands and definitions are appended as they come.
class FakeLinkEngine : public LinkEngine {
 public:
  explicit FakeLinkEngine(store::Store* st) : st_(st) {}

  // The order of checks matters: a refused topic returns before the injected failure, so it uses
  // up none of FailNext's count. An unparsable topic does use one, as the grammar is checked last.
  Status IngestDownlinkAttributed(const DownRec& rec, const store::CursorMove& cursor) override {
    {
      MutexLock l(mu_);
      if (refuse_.contains(rec.topic)) {
        return Error::WithPayload(
            FakeRefusal{"draining"},
            "downlink: " + rec.topic + " is draining, no new commands admitted");
      }
      if (fail_times_ > 0) {
        --fail_times_;
        // Carries no FakeRefusal, so RefusalReason answers nullopt and the caller can tell a
        // failing store from a refused command.
        return Error::New("disk full");
      }
    }
    auto p = uns::Parse(rec.topic);
    if (!p.ok()) return Error::WithPayload(FakeRefusal{"grammar"}, p.error().message());
    // Only the address of the list is passed here; Append takes mu_ itself before writing through
    // it, so mu_ must not be held at this call.
    return Append(uns::kStreamCommands, rec, cursor, &commands_);
  }
  Status IngestDownlinkDefinitionAttributed(const DownRec& rec,
                                            const store::CursorMove& cursor) override {
    auto p = uns::Parse(rec.topic);
    // The parse result is tested first because contract can be read only from a topic that parsed.
    // Here the grammar comes before the injected failure, so a refused definition leaves
    // FailNextDefinition's count as it was.
    if (!p.ok() || uns::ClassOf(p->contract) != uns::ClassDefinition) {
      return Error::WithPayload(FakeRefusal{"grammar"},
                                "downlink definitions: " + rec.topic + " is not a definition");
    }
    {
      MutexLock l(mu_);
      if (def_fail_times_ > 0) {
        --def_fail_times_;
        return Error::New("disk full");
      }
    }
    return Append(uns::kStreamDefinitions, rec, cursor, &definitions_);
  }
  std::optional<std::string> RefusalReason(const Error& err) const override {
    if (const FakeRefusal* r = As<FakeRefusal>(err)) return r->reason;
    return std::nullopt;
  }
  void SetAncestry(const uns::Ancestry& a) override {
    MutexLock l(mu_);
    ancestry_ = a;
  }
  clock::SampleVerdict ApplyClockSample(const clock::Sample& sample) override {
    MutexLock l(mu_);
    ++samples_;
    last_sample_ = sample.parent_unix_ms;
    // Every sample is reported as taken, with the round trip the sample itself works out; no clock
    // is adjusted.
    return {.taken = true, .round_trip_ms = sample.RoundTripMillis()};
  }

  void Refuse(std::string topic) {
    MutexLock l(mu_);
    refuse_.insert(std::move(topic));
  }
  void FailNext(int times) {
    // Replaces the count rather than adding to it: FailNext(3) followed by FailNext(1) leaves one
    // failure.
    MutexLock l(mu_);
    fail_times_ = times;
  }
  void FailNextDefinition(int times) {
    MutexLock l(mu_);
    def_fail_times_ = times;
  }
  std::vector<DownRec> Commands() const {
    MutexLock l(mu_);
    return commands_;
  }
  std::vector<DownRec> Definitions() const {
    MutexLock l(mu_);
    return definitions_;
  }
  // Empty until the link has called SetAncestry.
  std::optional<uns::Ancestry> LearnedAncestry() const {
    MutexLock l(mu_);
    return ancestry_;
  }
  int Samples() const {
    MutexLock l(mu_);
    return samples_;
  }

 private:
  // Stores the record and moves the cursor in one write, as the engine does.
  Status Append(std::string_view stream, const DownRec& rec, const store::CursorMove& cursor,
                std::vector<DownRec>* seen) {
    store::Record r;
    r.topic = rec.topic;
    r.payload = rec.payload;
    r.ts = rec.ts;
    r.attribution = rec.attribution;
    // The cursor travels as an option of the append itself. On an error the record is not added to
    // the list of those seen.
    auto a = st_->Append(stream, {r}, {.cursor = cursor});
    if (!a.ok()) return a.error();
    // A repeat is a success but is not listed again, so Commands() and Definitions() show what the
    // store newly took, not how often it was delivered.
    if (!a->appended) return OkStatus();  // taken before
    MutexLock l(mu_);
    seen->push_back(rec);
    return OkStatus();
  }

  store::Store* st_;
  mutable Mutex mu_;
  std::set<std::string> refuse_ GUARDED_BY(mu_);
  int fail_times_ GUARDED_BY(mu_) = 0;
  int def_fail_times_ GUARDED_BY(mu_) = 0;
  std::vector<DownRec> commands_ GUARDED_BY(mu_);
  std::vector<DownRec> definitions_ GUARDED_BY(mu_);
  std::optional<uns::Ancestry> ancestry_ GUARDED_BY(mu_);
  int samples_ GUARDED_BY(mu_) = 0;
  int64_t last_sample_ GUARDED_BY(mu_) = 0;
};

// ---- Registry and elements --------------------------------------------------------------------

class FakeRegistry : public Registry {
 public:
  // Without a store, Revoke only drops the entry and has no cursor to delete.
  explicit FakeRegistry(store::Store* st = nullptr) : st_(st) {}

  EntryPtr Get(std::string_view ulid) const override {
    MutexLock l(mu_);
    auto it = entries_.find(std::string(ulid));
    return it == entries_.end() ? nullptr : it->second;
  }
  EntryPtr ByPubkey(std::string_view key) const override {
    MutexLock l(mu_);
    // The map is ordered by ulid, so if two entries share a key the one with the smaller ulid is
    // found.
    for (const auto& [u, e] : entries_) {
      if (e->pubkey == key) return e;
    }
    return nullptr;
  }
  std::vector<EntryPtr> List() const override {
    MutexLock l(mu_);
    std::vector<EntryPtr> out;
    for (const auto& [u, e] : entries_) out.push_back(e);
    return out;
  }
  Result<RevokeOutcome> Revoke(std::string_view ulid) override {
    MutexLock l(mu_);
    // Checked before the lookup, so a forced failure leaves the entry and the count alone and is
    // answered even for an unknown ulid.
    if (fail_revoke_) return Error::New("store is failing");
    auto it = entries_.find(std::string(ulid));
    // Revoking the same ulid twice gives kRevoked, then kNotEnrolled; only the first is counted.
    if (it == entries_.end()) return RevokeOutcome::kNotEnrolled;
    entries_.erase(it);
    ++revokes_;
    // The child's place in the commands stream goes with its entry. The outcome of the delete is
    // ignored: the answer stays kRevoked. The store is called with mu_ held.
    if (st_ != nullptr) (void)st_->CursorDelete("downlink:" + std::string(ulid), "commands");
    return RevokeOutcome::kRevoked;
  }

  void Put(uns::Entry e) {
    MutexLock l(mu_);
    // The key is copied out first because e is moved from in the next statement. Putting a known
    // ulid swaps in a new object, so holders of the old pointer keep the old entry.
    std::string u = e.ulid;
    entries_[u] = std::make_shared<const uns::Entry>(std::move(e));
  }
  void FailRevoke(bool f) {
    MutexLock l(mu_);
    fail_revoke_ = f;
  }
  int Revokes() const {
    MutexLock l(mu_);
    return revokes_;
  }

 private:
  store::Store* st_;
  mutable Mutex mu_;
  std::map<std::string, EntryPtr> entries_ GUARDED_BY(mu_);
  bool fail_revoke_ GUARDED_BY(mu_) = false;
  int revokes_ GUARDED_BY(mu_) = 0;
};

// Element ids and their namespace paths, both ways.
class FakeElements : public uns::Namespace, public uns::Placements {
 public:
  void Place(std::string id, std::string path) {
    // Both directions change under one lock, so no reader sees an id without its path.
    MutexLock l(mu_);
    by_id_[id] = path;
    by_path_[path] = id;
  }
  void Remove(const std::string& id) {
    MutexLock l(mu_);
    // The path has to be read from by_id_ before the id is erased there.
    by_path_.erase(by_id_[id]);
    by_id_.erase(id);
  }
  std::optional<std::string> PathOf(std::string_view id) const override {
    MutexLock l(mu_);
    auto it = by_id_.find(std::string(id));
    // An empty id has no path, even if one was placed under it.
    if (id.empty() || it == by_id_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> IDAt(std::string_view path) const override {
    MutexLock l(mu_);
    auto it = by_path_.find(std::string(path));
    if (it == by_path_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> by_id_ GUARDED_BY(mu_);
  std::map<std::string, std::string> by_path_ GUARDED_BY(mu_);
};

// ---- Blob store -------------------------------------------------------------------------------

inline const Sentinel ErrFakeNoSuchBlob{"no such blob"};
// FaultOf recognises these by identity, not by text, so Put can wrap them in a longer message and
// still have the fault found.
inline const Sentinel ErrFakeNotSHA256{"not a sha-256 hex digest"};
inline const Sentinel ErrFakeTooLarge{"blob exceeds the configured limit"};
inline const Sentinel ErrFakeMismatch{"blob content does not match its digest"};

class MemBlobStore : public BlobStore {
 public:
  // The default is 33,554,432 bytes (32 MiB). It binds Put only; Add ignores it.
  explicit MemBlobStore(uint64_t limit = 32 << 20) : limit_(limit) {}

  // The digest's form is not checked: a malformed one is simply absent here, while Get answers
  // ErrFakeNotSHA256.
  std::optional<int64_t> Has(std::string_view digest) const override {
    MutexLock l(mu_);
    auto it = blobs_.find(std::string(digest));
    if (it == blobs_.end()) return std::nullopt;
    return static_cast<int64_t>(it->second.bytes.size());
  }
  Result<std::unique_ptr<BlobReader>> Get(std::string_view digest) const override {
    if (!IsLowerHex(digest, 64)) return ErrFakeNotSHA256;
    MutexLock l(mu_);
    auto it = blobs_.find(std::string(digest));
    if (it == blobs_.end()) return ErrFakeNoSuchBlob;
    // The reader gets its own copy of the bytes, so it can be read without the lock and is
    // untouched by later changes to the store.
    return std::unique_ptr<BlobReader>(new StringReader(it->second.bytes));
  }
  // Const in the port although it stores, hence the mutable members below. Nothing is kept until
  // the size, the injected failure and the digest have all been passed.
  Result<int64_t> Put(const ByteSource& source, std::string_view expected) const override {
    if (!IsLowerHex(expected, 64)) return ErrFakeNotSHA256;
    std::string bytes;
    char buf[8192];
    while (true) {
      // The source is the caller's code, so it is read without the lock.
      Result<size_t> n = source(buf, sizeof buf);
      if (!n.ok()) return Wrap(n.error(), "blobstore");
      if (*n == 0) break;
      bytes.append(buf, *n);
      // Tested after each chunk, so at most one buffer beyond the limit is gathered. With a limit
      // of 10,000 and full chunks, 8,192 passes and 16,384 is refused; exactly the limit is
      // allowed.
      if (bytes.size() > limit_) {
        return Error::Wrapping(fmt::format("blobstore: {} bytes > {}: {}", bytes.size(), limit_,
                                           ErrFakeTooLarge.message()),
                               ErrFakeTooLarge);
      }
    }
    {
      MutexLock l(mu_);
      // Comes after the source is drained and before the digest check, so mismatched content uses
      // up a failure while an oversized blob does not.
      if (fail_puts_ > 0) {
        --fail_puts_;
        return Error::New("blobstore: disk full");
      }
    }
    const std::string got = Sha256Hex(bytes);
    if (got != expected) {
      return Error::Wrapping(fmt::format("blobstore: computed {}, expected {}: {}", got, expected,
                                         ErrFakeMismatch.message()),
                             ErrFakeMismatch);
    }
    MutexLock l(mu_);
    ++puts_;
    // Taken before the bytes are moved into the map.
    const int64_t size = static_cast<int64_t>(bytes.size());
    // Storing the same content again replaces the blob with a newer mtime: Puts() rises, Count()
    // does not.
    blobs_[got] = Blob{std::move(bytes), ++clock_};
    return size;
  }
  Result<std::vector<BlobInfo>> List() const override {
    MutexLock l(mu_);
    ++lists_;
    std::vector<BlobInfo> out;
    for (const auto& [d, b] : blobs_)
      out.push_back({d, static_cast<int64_t>(b.bytes.size()), b.mtime});
    return out;
  }
  BlobFault FaultOf(const Error& err) const override {
    if (Is(err, ErrFakeNotSHA256)) return BlobFault::kBadDigest;
    if (Is(err, ErrFakeNoSuchBlob)) return BlobFault::kNoSuchBlob;
    if (Is(err, ErrFakeTooLarge)) return BlobFault::kTooLarge;
    if (Is(err, ErrFakeMismatch)) return BlobFault::kDigestMismatch;
    // The injected "disk full" of FailPuts ends up here.
    return BlobFault::kOther;
  }

  // Stores `bytes` directly; answers the digest.
  std::string Add(std::string bytes) {
    // Hashed before the move empties bytes. This path skips the injected failures and is not
    // counted in Puts().
    const std::string d = Sha256Hex(bytes);
    MutexLock l(mu_);
    blobs_[d] = Blob{std::move(bytes), ++clock_};
    return d;
  }
  // Renews a blob's modification time.
  void Touch(const std::string& digest) {
    MutexLock l(mu_);
    blobs_[digest].mtime = ++clock_;
  }
  int Lists() const {
    MutexLock l(mu_);
    return lists_;
  }
  void FailPuts(int n) {
    MutexLock l(mu_);
    fail_puts_ = n;
  }
  int Puts() const {
    MutexLock l(mu_);
    return puts_;
  }
  size_t Count() const {
    MutexLock l(mu_);
    return blobs_.size();
  }

 private:
  class StringReader : public BlobReader {
   public:
    explicit StringReader(std::string s) : s_(std::move(s)) {}
    int64_t size() const override { return static_cast<int64_t>(s_.size()); }
    Result<size_t> Read(char* buf, size_t n) override {
      // off_ never passes the size, so the subtraction cannot wrap. Ten bytes read four at a time
      // give 4, 4, 2 and then 0, which marks the end.
      const size_t k = std::min(n, s_.size() - off_);
      std::memcpy(buf, s_.data() + off_, k);
      off_ += k;
      return k;
    }

   private:
    std::string s_;
    size_t off_ = 0;
  };
  struct Blob {
    std::string bytes;
    int64_t mtime = 0;
  };
  // Never changes after construction, so Put reads it without the lock.
  const uint64_t limit_;
  mutable Mutex mu_;
  mutable std::map<std::string, Blob> blobs_ GUARDED_BY(mu_);
  // A counter, not wall time: each write or touch gets a higher mtime than the one before, so
  // tests can rely on the order without sleeping.
  mutable int64_t clock_ GUARDED_BY(mu_) = 0;
  mutable int lists_ GUARDED_BY(mu_) = 0;
  mutable int puts_ GUARDED_BY(mu_) = 0;
  mutable int fail_puts_ GUARDED_BY(mu_) = 0;
};

// ---- Request limiter --------------------------------------------------------------------------

// Enforces the in-flight caps of a policy (per caller and per class); no token bucket. Refusals
// can be forced per class. Records every call.
class FakeLimiter : public RequestLimiter {
 public:
  Admission Acquire(std::string_view cls, std::string_view caller,
                    const LimitPolicy& policy) override {
    MutexLock l(mu_);
    // Recorded before any decision, so refused calls are listed too.
    calls_.push_back(std::string(cls) + " " + std::string(caller));
    // The separator keeps pairs apart that would otherwise join alike, such as "a" with "bc" and
    // "ab" with "c".
    const std::string ck = std::string(cls) + "\x1f" + std::string(caller);
    if (auto f = forced_.find(std::string(cls)); f != forced_.end()) {
      return Admission{nullptr, f->second, false};
    }
    // A cap of 0 means no cap. Both are tested before either count is raised, so a refusal changes
    // neither. With per_caller_concurrent at 2, a caller's third request in flight is refused.
    if ((policy.per_caller_concurrent > 0 && caller_[ck] >= policy.per_caller_concurrent) ||
        (policy.global_concurrent > 0 && class_[std::string(cls)] >= policy.global_concurrent)) {
      // The wait is in nanoseconds, so this asks the caller to retry after one second.
      return Admission{nullptr, 1'000'000'000, false};
    }
    ++caller_[ck];
    ++class_[std::string(cls)];
    // Shared by all copies of the release function, so however many are called the counts drop
    // once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Captures this, so the limiter must outlive every admission it gave. The release takes mu_
    // itself and must not be called with it held.
    return Admission{[this, ck, c = std::string(cls), done] {
                       if (done->exchange(true)) return;
                       MutexLock l2(mu_);
                       --caller_[ck];
                       --class_[c];
                     },
                     0, true};
  }
  // Holds for every caller of the class until Unforce, which lifts all forced classes at once.
  // Requests already admitted are unaffected.
  void Force(std::string cls, int64_t retry_after_ns) {
    MutexLock l(mu_);
    forced_[std::move(cls)] = retry_after_ns;
  }
  void Unforce() {
    MutexLock l(mu_);
    forced_.clear();
  }
  std::vector<std::string> Calls() const {
    MutexLock l(mu_);
    return calls_;
  }

 private:
  mutable Mutex mu_;
  // Keyed by class and caller together, so one caller's requests in different classes are capped
  // separately.
  std::map<std::string, int64_t> caller_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> class_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> forced_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace nerra::repl::testing
