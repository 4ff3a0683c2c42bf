// The standalone switch: the one-way detachment of a node from any tree of nodes.
//
// A node whose configuration sets `standalone` (and names no parent) records the detachment in
// the store's standalone document on its first such start, revokes the identities enrolled for
// the tree and deletes its own replication cursors towards a parent; a start interrupted on the
// way repeats those steps. Every later start that would take the node back into a tree is
// refused. Every standalone start hands the rest of start-up the time from which bearer tokens
// count, the personal access tokens retired at the switch, and a configuration without the
// static admin token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_source.h"
#include "config/config.h"
#include "store/store.h"
#include "uns/entry.h"

namespace nerra::node {

// What the switch needs of the record store. Served by the store (StandaloneStoreOf).
class StandaloneStore {
 public:
  virtual ~StandaloneStore() = default;
  // nullopt when no document is stored; an unreadable document is an error.
  virtual Result<std::optional<store::StandaloneState>> StandaloneGet() const = 0;
  virtual Status StandalonePut(const store::StandaloneState& state) = 0;
  // The next offset of the `commands` stream.
  virtual uint64_t NextCommandOffset() const = 0;
  // The stored ancestry document; nullopt when there is none.
  virtual std::optional<std::string> AncestryGet() const = 0;
  // One page of the `_PersonalAccessToken` last values of every node.
  virtual Result<store::KVPage> TokenPage(std::string_view page_token) const = 0;
  // Every cursor, in key order.
  virtual std::vector<store::CursorInfo> Cursors() const = 0;
  virtual Status CursorDelete(std::string_view name, std::string_view stream) = 0;
};

// The store as the switch sees it; `st` must outlive the result.
std::unique_ptr<StandaloneStore> StandaloneStoreOf(store::Store& st);

// What the switch needs of the registry of enrolled identities. Served by the registry.
class StandaloneRegistry {
 public:
  struct Enrolled {
    std::string ulid;
    uns::EntryKind kind = uns::EntryKind::kNone;
  };
  virtual ~StandaloneRegistry() = default;
  // Every enrolled identity, sorted by ULID.
  virtual std::vector<Enrolled> List() const = 0;
  // Revokes the identity: true when revoked, false when it is not enrolled; any other failure
  // is an error.
  virtual Result<bool> Revoke(std::string_view ulid) = 0;
};

// Applies the switch once at start, after the registry is loaded and before anything reads
// `standalone_since`, `retired_pats` or `api.token`; the wall clock is read from `time`.
// Start-up wraps a failure as "standalone: %w".
Status PrepareStandalone(config::Config& cfg, StandaloneStore& st, StandaloneRegistry& reg,
                         const TimeSource& time);

}  // namespace nerra::node
