// The element index (element ids <-> namespace paths over the retained `_SystemElement` records)
// and the node's ancestry (the levels above it in the tree of nodes).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "uns/ports.h"

namespace nerra::uns {

// Element id to namespace path over the `_SystemElement` records this node holds (its own and
// those its descendants replicated up, whose paths carry the child's mount). Paths of all nodes
// share one space. Loads itself from the store on first lookup and then follows Observe.
// Thread-safe.
class ElementIndex : public Namespace, public Placements {
 public:
  // `store` must outlive the index.
  explicit ElementIndex(EntityStore* store) : store_(store) {}
  ElementIndex(const ElementIndex&) = delete;
  ElementIndex& operator=(const ElementIndex&) = delete;

  // Takes one stored record into account (any contract; only `_SystemElement` matters). Before
  // the first load it does nothing: the load reads the stored record anyway.
  void Observe(std::string_view contract, std::string_view topic, std::string_view payload)
      EXCLUDES(mu_);

  // The element's namespace path; nullopt for an empty or unknown id.
  std::optional<std::string> PathOf(std::string_view element_id) const override EXCLUDES(mu_);
  // The element placed at the path.
  std::optional<std::string> IDAt(std::string_view path) const override EXCLUDES(mu_);
  // Whether the path lies at or below the element's path.
  bool Covers(std::string_view element_id, std::string_view path) const EXCLUDES(mu_);

  // Reads the stored elements unless they were read already (the lookups do so at their first
  // use); a failed read leaves the index unloaded.
  void Load() const EXCLUDES(mu_) { EnsureLoaded(); }
  // Whether they were: until then, a lookup reads the store.
  bool Loaded() const EXCLUDES(mu_);

 private:
  // Fills the index on first use. A failed scan leaves it unloaded, so the next lookup retries
  // instead of answering from an index that silently lacks every element.
  void EnsureLoaded() const EXCLUDES(mu_);
  void ApplyLocked(std::string_view path, std::string_view payload) const REQUIRES(mu_);

  EntityStore* store_;
  mutable SharedMutex mu_;
  mutable bool loaded_ GUARDED_BY(mu_) = false;
  mutable std::map<std::string, std::string, std::less<>> by_id_ GUARDED_BY(mu_);
  mutable std::map<std::string, std::string, std::less<>> by_path_ GUARDED_BY(mu_);
};

// One level above a node. JSON {"element", "name"}.
struct Ancestor {
  std::string element;  // the element id of the level; empty when unknown to whoever computed it
  std::string name;     // one segment of the namespace path

  friend bool operator==(const Ancestor&, const Ancestor&) = default;
};

// The levels above a node, top first. A root's is empty. Immutable once built.
struct Ancestry {
  std::vector<Ancestor> levels;

  // The names of all levels joined by "/"; empty for an empty ancestry.
  std::string Prefix() const;
  // Whether a non-empty id is the element of one of the levels.
  bool Covers(std::string_view element_id) const;
  // A new ancestry: these levels followed by one per non-empty segment of `path`, each with the
  // element placed at the cumulative path (empty when none).
  Ancestry Extend(const Placements& placements, std::string_view path) const;

  // JSON array of {"element", "name"}.
  std::string ToJSON() const;

  friend bool operator==(const Ancestry&, const Ancestry&) = default;
};

Result<Ancestry> ParseAncestry(std::string_view json);

}  // namespace nerra::uns
