// In-memory implementations of the namespace ports, for the tests of the namespace package and of
// the packages that use its ports. Header-only; thread-safe.
#pragma once

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "json/json.h"
#include "uns/admin_state.h"
#include "uns/entry.h"
#include "uns/payload.h"
#include "uns/ports.h"
#include "uns/topic.h"

namespace nerra::uns::testing {

// The engine's checks of an administrator state batch (uns::CheckAdminStateBatch) by the built-in
// classes, with no scope to place grants in and no id claims judged. `payload_rule` stands for the
// payload rules in force (the built-in ones by default; a test of contracts that only a bundle
// knows passes a rule of its own); `acting` is the entry the grant-author rule judges (nullptr:
// the node acts).
using PayloadRule = std::function<Status(std::string_view contract, std::string_view payload)>;

inline AdminBatchCheck CheckAdminStateBatch(const std::vector<StateRecord>& records,
                                            std::string_view node_id,
                                            const PayloadRule& payload_rule = nullptr,
                                            const Entry* acting = nullptr) {
  AdminBatchRules rules;
  rules.node_id = node_id;
  rules.class_of = [](std::string_view contract) { return ClassOf(contract); };
  rules.validate =
      payload_rule ? payload_rule : [](std::string_view contract, std::string_view payload) {
        return Validate(contract, payload);
      };
  rules.grants = [acting](const Parsed&, std::string_view payload) {
    return CheckGrantAuthor(nullptr, acting, payload);
  };
  return uns::CheckAdminStateBatch(records, rules);
}

// Element ids to namespace paths, as the model would answer them.
class FakeNamespace final : public Namespace {
 public:
  void Put(std::string id, std::string path) EXCLUDES(mu_) {
    MutexLock l(mu_);
    paths_[std::move(id)] = std::move(path);
  }
  std::optional<std::string> PathOf(std::string_view id) const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = paths_.find(std::string(id));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> paths_ GUARDED_BY(mu_);
};

// The last-value table as a map from topic to payload. Offsets are assigned from 1 on every write.
// Batches are checked as the engine checks them (CheckAdminStateBatch) and stored all or nothing.
class FakeEntityStore : public EntityStore {
 public:
  explicit FakeEntityStore(std::string node_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ")
      : node_id_(std::move(node_id)) {}

  // Sets (or, with an empty payload, removes) the last value of a topic.
  void Put(std::string_view topic, std::string_view payload) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    PutLocked(topic, payload);
  }
  // Put with a stored origin offset, as for a record replicated from a child.
  void PutWithOrigin(std::string_view topic, std::string_view payload, uint64_t origin)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    PutLocked(topic, payload, origin);
  }
  // The next offset the store assigns.
  uint64_t next_offset() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return next_;
  }
  // Actors given with PublishEventAttributed, in order.
  std::vector<Actor> event_actors() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return event_actors_;
  }
  // Makes every read fail (true) or succeed again (false).
  void FailReads(bool fail) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fail_reads_ = fail;
  }
  // Replaces the payload rules batches are checked with (as a loaded contracts bundle would).
  void SetPayloadRule(PayloadRule rule) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    payload_rule_ = std::move(rule);
  }
  // The entry whose commits are judged by the grant-author rule, as the engine judges the acting
  // command's (nullptr, the default: the node acts). Not owned; outlives its use.
  void SetActing(const Entry* acting) EXCLUDES(mu_) {
    MutexLock l(mu_);
    acting_ = acting;
  }
  // Refuses every commit as one its author has no right to make (as the engine refuses what a
  // grant-bearing definition grants beyond its author's own grants); empty accepts again.
  void DenyCommits(std::string reason) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    deny_commits_ = std::move(reason);
  }
  // Makes every commit fail as a store failure (true) or succeed again (false).
  void FailWrites(bool fail) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fail_writes_ = fail;
  }
  // The offset of the record that set a topic's last value; 0 when there is none.
  uint64_t OffsetOf(std::string_view topic) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = kv_.find(std::string(topic));
    return it == kv_.end() ? 0 : it->second.offset;
  }
  // The last value of a topic, without counting as a read.
  std::optional<std::string> Get(std::string_view topic) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = kv_.find(std::string(topic));
    if (it == kv_.end()) return std::nullopt;
    return it->second.payload;
  }
  // Number of scans served so far (a check that nothing is cached).
  int scans() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return scans_;
  }
  // Every record published through PublishBatch / PublishEvent, in order.
  std::vector<StateRecord> published() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return published_;
  }

  Result<std::optional<std::string>> KVGet(std::string_view topic) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fail_reads_) return Error::New("fake store: read failed");
    auto it = kv_.find(std::string(topic));
    if (it == kv_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.payload);
  }

  Result<std::vector<KVRecord>> KVScan(std::string_view contract, std::string_view node_id) override
      EXCLUDES(mu_) {
    return Scan(contract, node_id, true);
  }
  Result<std::vector<KVRecord>> KVScanAll(std::string_view contract) override EXCLUDES(mu_) {
    return Scan(contract, "", false);
  }

  std::string NodeID() const override { return node_id_; }

  Result<std::vector<StateWrite>> PublishBatch(const std::vector<StateRecord>& records) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return PublishBatchLocked(records);
  }

  Result<std::optional<std::vector<StateWrite>>> PublishBatchIfUnchanged(
      const std::vector<StateRecord>& records, const std::vector<KVExpectation>& expected) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fail_reads_) return Error::New("fake store: read failed");
    for (const KVExpectation& e : expected) {
      auto it = kv_.find(e.topic);
      uint64_t have = it == kv_.end() ? 0 : it->second.offset;
      if (have != e.offset) return std::optional<std::vector<StateWrite>>();
    }
    NERRA_ASSIGN_OR_RETURN(auto writes, PublishBatchLocked(records));
    return std::optional<std::vector<StateWrite>>(std::move(writes));
  }

  Result<StateWrite> PublishEvent(const StateRecord& record) override EXCLUDES(mu_) {
    return PublishEventAttributed(record, Actor{});
  }
  Result<StateWrite> PublishEventAttributed(const StateRecord& record, const Actor& actor) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fail_events_) return Error::New("fake store: event append failed");
    published_.push_back(record);
    event_actors_.push_back(actor);
    return StateWrite{std::string(kStreamAnnotations), next_++, record.topic};
  }
  // Makes every event append fail (true) or succeed again (false).
  void FailEvents(bool fail) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fail_events_ = fail;
  }

  Result<std::optional<KVRecord>> KVGetRecord(std::string_view topic) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fail_reads_) return Error::New("fake store: read failed");
    auto it = kv_.find(std::string(topic));
    if (it == kv_.end()) return std::optional<KVRecord>();
    return std::optional<KVRecord>(RecordOf(it->first, it->second));
  }
  Result<std::vector<KVRecord>> KVFindID(std::string_view contract, std::string_view node_id,
                                         std::string_view id) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fail_reads_) return Error::New("fake store: read failed");
    std::vector<KVRecord> out;
    for (auto it = by_id_.lower_bound(IDKey{std::string(contract), std::string(id), ""});
         it != by_id_.end() && std::get<0>(it->first) == contract && std::get<1>(it->first) == id;
         ++it) {
      if (!node_id.empty() && std::get<2>(it->first) != node_id) continue;
      for (const std::string& topic : it->second) out.push_back(RecordOf(topic, kv_.at(topic)));
    }
    return out;
  }
  Result<std::vector<KVRecord>> KVScanPath(std::string_view node_id, std::string_view path,
                                           const std::vector<std::string>& contracts) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fail_reads_) return Error::New("fake store: read failed");
    std::vector<KVRecord> out;
    for (auto it = by_path_.lower_bound(PathKey{std::string(path), "", ""}); it != by_path_.end();
         ++it) {
      const auto& [p, node, topic] = *it;
      if (p.compare(0, path.size(), path) != 0) break;
      if (p.size() > path.size() && p[path.size()] != '/') continue;
      if (node != node_id) continue;
      const Value& v = kv_.at(topic);
      if (std::find(contracts.begin(), contracts.end(), v.contract) == contracts.end()) continue;
      out.push_back(RecordOf(topic, v));
    }
    return out;
  }

 private:
  struct Value {
    std::string payload;
    uint64_t offset = 0;
    uint64_t origin = 0;
    std::string contract;
    std::string node;
    std::string path;
    std::string id;  // the payload's string member "id", when it has one
  };
  using PathKey = std::tuple<std::string, std::string, std::string>;  // path, node, topic
  using IDKey = std::tuple<std::string, std::string, std::string>;    // contract, id, node

  static KVRecord RecordOf(const std::string& topic, const Value& v) {
    return KVRecord{topic, v.path, v.node, v.payload, v.offset, v.origin};
  }
  static std::string PayloadID(std::string_view payload) {
    unsigned char buffer[4096];
    boost::json::monotonic_resource mr(buffer);
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(payload, ec, &mr);
    if (ec || !parsed.is_object()) return "";
    const auto* id = parsed.as_object().if_contains("id");
    return id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
  }

  Result<std::vector<StateWrite>> PublishBatchLocked(const std::vector<StateRecord>& records)
      REQUIRES(mu_) {
    AdminBatchCheck check = CheckAdminStateBatch(records, node_id_, payload_rule_, acting_);
    if (!check.refusal.ok()) {  // as the engine's
      return Error::Wrapping(check.refusal.error().message(),
                             check.denied ? ErrCommitDenied : ErrCommitRefused);
    }
    if (!deny_commits_.empty()) return Error::Wrapping(deny_commits_, ErrCommitDenied);
    if (fail_writes_ && !records.empty()) return Error::New("fake store: write failed");
    std::vector<StateWrite> writes;
    for (const StateRecord& r : records) {
      auto p = Parse(r.topic);
      writes.push_back(StateWrite{std::string(StreamFor(ClassOf(p->contract))), next_, r.topic});
      PutLocked(r.topic, r.payload);
      published_.push_back(r);
    }
    return writes;
  }

  void PutLocked(std::string_view topic, std::string_view payload, uint64_t origin = 0)
      REQUIRES(mu_) {
    const std::string key(topic);
    if (auto it = kv_.find(key); it != kv_.end()) {
      by_path_.erase(PathKey{it->second.path, it->second.node, key});
      if (!it->second.id.empty()) {
        auto id = by_id_.find(IDKey{it->second.contract, it->second.id, it->second.node});
        id->second.erase(key);
        if (id->second.empty()) by_id_.erase(id);
      }
      kv_.erase(it);
    }
    if (!payload.empty()) {
      Value v;
      v.payload = std::string(payload);
      v.offset = next_;
      v.origin = origin;
      if (auto p = Parse(topic); p.ok()) {
        v.contract = std::string(p->contract);
        v.node = std::string(p->node_id);
        v.path = std::string(p->path);
      }
      v.id = PayloadID(payload);
      by_path_.insert(PathKey{v.path, v.node, key});
      if (!v.id.empty()) by_id_[IDKey{v.contract, v.id, v.node}].insert(key);
      kv_.insert_or_assign(key, std::move(v));
    }
    ++next_;
  }

  Result<std::vector<KVRecord>> Scan(std::string_view contract, std::string_view node_id,
                                     bool by_node) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++scans_;
    if (fail_reads_) return Error::New("fake store: scan failed");
    std::vector<KVRecord> out;
    for (const auto& [topic, value] : kv_) {
      auto p = Parse(topic);
      if (!p.ok() || p->contract != contract) continue;
      if (by_node && p->node_id != node_id) continue;
      out.push_back(RecordOf(topic, value));
    }
    // The last-value table's order: path, node, topic.
    std::sort(out.begin(), out.end(), [](const KVRecord& a, const KVRecord& b) {
      return std::tie(a.path, a.node_id, a.topic) < std::tie(b.path, b.node_id, b.topic);
    });
    return out;
  }

  const std::string node_id_;
  mutable Mutex mu_;
  std::map<std::string, Value> kv_ GUARDED_BY(mu_);
  std::set<PathKey> by_path_ GUARDED_BY(mu_);
  std::map<IDKey, std::set<std::string>> by_id_ GUARDED_BY(mu_);
  std::vector<StateRecord> published_ GUARDED_BY(mu_);
  std::vector<Actor> event_actors_ GUARDED_BY(mu_);
  bool fail_events_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool fail_reads_ GUARDED_BY(mu_) = false;
  bool fail_writes_ GUARDED_BY(mu_) = false;
  std::string deny_commits_ GUARDED_BY(mu_);
  PayloadRule payload_rule_ GUARDED_BY(mu_);
  const Entry* acting_ GUARDED_BY(mu_) = nullptr;
  mutable int scans_ GUARDED_BY(mu_) = 0;
};

// A scope over a table of element paths and an ancestry.
class FakeScope : public Scope {
 public:
  void SetPath(std::string_view id, std::string_view path) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    paths_.insert_or_assign(std::string(id), std::string(path));
  }
  void Remove(std::string_view id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    paths_.erase(std::string(id));
  }
  // Sets the ancestors' element ids and marks the position known.
  void SetAncestors(std::vector<std::string> ids) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ancestors_ = std::move(ids);
    known_ = true;
  }

  std::optional<std::string> PathOf(std::string_view id) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = paths_.find(std::string(id));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }
  bool Reaches(std::string_view id) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (id.empty() || !known_) return false;
    return std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end();
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> paths_ GUARDED_BY(mu_);
  std::vector<std::string> ancestors_ GUARDED_BY(mu_);
  bool known_ GUARDED_BY(mu_) = false;
};

// Placements over a fixed table of path -> element id.
class FakePlacements : public Placements {
 public:
  explicit FakePlacements(std::map<std::string, std::string> ids) : ids_(std::move(ids)) {}
  std::optional<std::string> IDAt(std::string_view path) const override {
    auto it = ids_.find(std::string(path));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const std::map<std::string, std::string> ids_;
};

// Blobs held in a set; Pull succeeds for digests listed as available at the parent.
class FakeBlobs : public Blobs {
 public:
  void Add(std::string_view digest) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_.insert(std::string(digest));
  }
  void AddAtParent(std::string_view digest) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    parent_.insert(std::string(digest));
  }
  bool Has(std::string_view digest) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return held_.count(std::string(digest)) > 0;
  }
  Status Pull(std::string_view digest) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (parent_.count(std::string(digest)) == 0) {
      return Error::New("fetch from parent: no such blob");
    }
    held_.insert(std::string(digest));
    return OkStatus();
  }

 private:
  Mutex mu_;
  std::set<std::string> held_ GUARDED_BY(mu_);
  std::set<std::string> parent_ GUARDED_BY(mu_);
};

// Bindings over a list of enrolled entries.
class FakeBindings : public Bindings {
 public:
  void Enroll(const Entry& e) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    entries_.insert_or_assign(e.ulid, e);
  }
  std::vector<std::string> BoundTo(std::string_view element_id) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    if (element_id.empty()) return out;
    for (const auto& [ulid, e] : entries_) {
      if (e.element == element_id) out.push_back(ulid);
    }
    return out;  // map order: sorted by ULID
  }
  std::vector<EntryRef> Entries() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<EntryRef> out;
    for (const auto& [ulid, e] : entries_) out.push_back({ulid, e.CatalogueName(), e.element});
    return out;
  }
  std::optional<EntryRef> EntryOf(std::string_view ulid) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = entries_.find(std::string(ulid));
    if (it == entries_.end()) return std::nullopt;
    return EntryRef{it->first, it->second.CatalogueName(), it->second.element};
  }

 private:
  Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// Answers every call with a fixed outcome and records the arguments.
class FakeAttachmentWriter : public NodeAttachmentWriter {
 public:
  AttachmentOutcome outcome{1, 200, "node attachment draining"};

  AttachmentOutcome DrainNode(std::string_view ulid) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    calls_.push_back("drain " + std::string(ulid));
    return outcome;
  }
  AttachmentOutcome RemountNode(std::string_view entry_json) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    calls_.push_back("remount " + std::string(entry_json));
    return outcome;
  }
  std::vector<std::string> calls() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace nerra::uns::testing
