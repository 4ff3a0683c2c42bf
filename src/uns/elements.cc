/*
 * Keeps a two-way map between element ids and namespace paths, and builds and parses the list of
 * levels above a node. A lookup first makes sure the index is loaded: one scan of the store passes
 * each record through ApplyLocked, and after that Observe sends later records through the same
 * function, so moves and removals follow one rule. Both maps and the loaded flag sit under one
 * lock and change together on its writer side. Extend asks a Placements for the id at each path, a
 * role the index itself can fill.
 */
#include "uns/elements.h"

#include "uns/json_util.h"
#include "uns/topic.h"

namespace nerra::uns {
namespace {

// The element id a `_SystemElement` payload names; empty when it does not decode or has none.
std::string ElementIDOf(std::string_view payload) {
  auto obj = internal::DecodeObject(payload);
  if (!obj.ok()) return {};
  auto id = internal::TextField(*obj, "id");
  if (!id.ok()) return {};
  // The name is read only as a check: a payload whose name cannot be read yields no id, even when
  // its id is fine.
  auto name = internal::TextField(*obj, "name");
  if (!name.ok()) return {};
  return std::move(*id);
}

}  // namespace

void ElementIndex::ApplyLocked(std::string_view path, std::string_view payload) const {
  if (auto held = by_path_.find(path); held != by_path_.end()) {
    // The id leaves the index only while it still names this path: an element moved elsewhere
    // before its old position was cleared keeps its new position.
    if (auto it = by_id_.find(held->second); it != by_id_.end() && it->second == path) {
      by_id_.erase(it);
    }
    by_path_.erase(held);
  }
  // The old placement is gone by now, so an empty or undecodable payload leaves the path without
  // an element.
  if (payload.empty()) return;
  std::string id = ElementIDOf(payload);
  if (id.empty()) return;
  // When E moves from a/b to a/c, by_id_ names a/c at once, while by_path_ still holds E at a/b
  // until a record for a/b arrives.
  by_id_.insert_or_assign(id, std::string(path));
  by_path_.insert_or_assign(std::string(path), std::move(id));
}

void ElementIndex::EnsureLoaded() const {
  {
    ReaderLock lock(mu_);
    if (loaded_) return;
  }
  WriterLock lock(mu_);
  // Another thread may have finished the load between the two locks.
  if (loaded_) return;
  // The scan runs under the writer lock, so a record observed meanwhile waits and is then applied
  // on top of the scan.
  auto records = store_->KVScanAll("_SystemElement");
  if (!records.ok()) return;
  for (const KVRecord& rec : *records) ApplyLocked(rec.path, rec.payload);
  loaded_ = true;
}

bool ElementIndex::Loaded() const {
  ReaderLock lock(mu_);
  return loaded_;
}

void ElementIndex::Observe(std::string_view contract, std::string_view topic,
                           std::string_view payload) {
  if (contract != "_SystemElement") return;
  auto p = Parse(topic);
  if (!p.ok()) return;
  WriterLock lock(mu_);
  if (!loaded_) return;
  ApplyLocked(p->path, payload);
}

std::optional<std::string> ElementIndex::PathOf(std::string_view element_id) const {
  if (element_id.empty()) return std::nullopt;
  EnsureLoaded();
  ReaderLock lock(mu_);
  auto it = by_id_.find(element_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ElementIndex::IDAt(std::string_view path) const {
  EnsureLoaded();
  ReaderLock lock(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

bool ElementIndex::Covers(std::string_view element_id, std::string_view path) const {
  auto base = PathOf(element_id);
  if (!base) return false;
  // The slash test keeps an element at a/b from covering a/bc, while a/b/c is covered.
  return path == *base || (path.size() > base->size() && path.substr(0, base->size()) == *base &&
                           path[base->size()] == '/');
}

std::string Ancestry::Prefix() const {
  std::string out;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += levels[i].name;
  }
  return out;
}

bool Ancestry::Covers(std::string_view element_id) const {
  if (element_id.empty()) return false;
  for (const Ancestor& a : levels) {
    if (a.element == element_id) return true;
  }
  return false;
}

Ancestry Ancestry::Extend(const Placements& placements, std::string_view path) const {
  Ancestry out{levels};
  std::string cumulative;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!seg.empty()) {
      if (!cumulative.empty()) cumulative.push_back('/');
      cumulative.append(seg);
      // The cumulative path starts with the first segment of `path`, not with the levels already
      // held: "a//b" adds the elements at a and at a/b, skipping the empty segment.
      out.levels.push_back(
          Ancestor{placements.IDAt(cumulative).value_or(std::string()), std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

Result<Ancestry> ParseAncestry(std::string_view json) {
  auto parsed = json::Parse(json);
  if (!parsed.ok()) return Wrap(parsed.error(), "ancestry");
  boost::json::value& v = *parsed;
  Ancestry out;
  // A JSON null reads as the ancestry of a root, with no levels.
  if (v.is_null()) return out;
  if (!v.is_array()) return Errorf("ancestry: want an array, got {}", internal::KindWord(v));
  for (const auto& el : v.get_array()) {
    if (!el.is_object()) {
      return Errorf("ancestry: want an object per level, got {}", internal::KindWord(el));
    }
    Ancestor a;
    NERRA_ASSIGN_OR_RETURN(a.element, internal::TextField(el.get_object(), "element"));
    NERRA_ASSIGN_OR_RETURN(a.name, internal::TextField(el.get_object(), "name"));
    out.levels.push_back(std::move(a));
  }
  return out;
}

}  // namespace nerra::uns
