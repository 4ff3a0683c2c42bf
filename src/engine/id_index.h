// Where the retained entities that name themselves by an `id` member live: for a few entity
// contracts (elements, signals, constants, node records, external references and systems), the
// topics whose last value carries a given id. It lets an executor find an entity by identity
// without reading every retained value of its contract.
//
// The index only nominates topics: the caller reads each one back and keeps those whose value
// still carries the id, so a value removed behind the engine's back (retention's eviction of last
// values) is never answered. Every write that sets such a last value passes the engine, which
// shows it here with its offset; a topic keeps the id of its highest offset seen, so updates
// arriving out of order, and the first load racing them, settle on the stored value.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace nerra::engine {

class IDIndex {
 public:
  // Every last value of the store (the first lookup of a contract loads from it).
  using ScanAll = std::function<Result<std::vector<store::KVEntry>>()>;

  // The contracts the index keeps; the others are not indexed.
  static bool Indexed(std::string_view contract);

  // A stored record that set (or, with an empty payload, removed) the last value at `topic` of
  // `node`, at `offset` of its stream. Costs nothing for a contract that is not indexed, or
  // before the contract's first lookup.
  void Observe(std::string_view contract, std::string_view topic, std::string_view node,
               std::string_view payload, uint64_t offset) EXCLUDES(mu_);

  // The topics of `contract` (by `node`, any node when empty) whose last value carried `id` when
  // the index last saw them, sorted. The first lookup reads every last value through `scan`,
  // once for all the indexed contracts; a failed read is returned and retried at the next
  // lookup. Fails for a contract that is not indexed.
  Result<std::vector<std::string>> Candidates(std::string_view contract, std::string_view node,
                                              std::string_view id, const ScanAll& scan)
      EXCLUDES(mu_);

 private:
  static constexpr size_t kContracts = 6;

  struct Held {
    uint64_t offset = 0;
    std::string node;
    std::string id;  // empty: no id (or the value was removed)
  };
  struct Table {
    std::map<std::string, Held, std::less<>> by_topic;
    std::map<std::string, std::set<std::string>, std::less<>> by_id;
  };

  static int Slot(std::string_view contract);
  void ApplyLocked(int slot, std::string_view topic, std::string_view node, std::string id,
                   uint64_t offset) REQUIRES(mu_);

  Mutex mu_;
  bool following_ GUARDED_BY(mu_) = false;  // updates are kept (from the first lookup on)
  bool loaded_ GUARDED_BY(mu_) = false;     // the first load finished
  std::array<Table, kContracts> tables_ GUARDED_BY(mu_);
};

}  // namespace nerra::engine
