// The element verbs and the element lookups that autobind shares.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "configure/internal.h"
#include "json/json.h"
#include "uns/paths.h"

namespace nerra::configure::internal {
namespace {

using uns::StateRecord;

constexpr std::string_view kElement = "_SystemElement";

// The id of an element payload: a JSON object whose `id` and `name`, where present, are strings
// or null.
Result<std::string> PlacedElementID(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, ParseJSON(payload));
  if (v.is_null()) return std::string();
  if (!v.is_object()) return Error::New("json: an element must be an object");
  // The name is read for its type alone: a number there makes the whole element unreadable.
  NERRA_ASSIGN_OR_RETURN(std::string name, json::TextField(v.get_object(), "name"));
  (void)name;
  return json::TextField(v.get_object(), "id");
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The paths of records strictly below `path` (or at it, with `at_too`), skipping `except`.
std::vector<std::string> Below(const Retained& retained, std::string_view path, bool at_too,
                               const std::set<std::string>& except) {
  std::vector<std::string> out;
  // The trailing slash keeps siblings apart: for path a/b, the record a/b/c is below it but a/bc
  // is not.
  const std::string prefix = std::string(path) + "/";
  for (const auto& [topic, r] : retained) {
    const bool hit = r.path.starts_with(prefix) || (at_too && r.path == path);
    if (hit && except.count(r.path) == 0) out.push_back(r.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The identities placed at the element a payload names.
std::vector<std::string> BoundIdentities(const Env& env, std::string_view payload) {
  // Without a registry no identity counts as bound, so bindings do not hold up a delete.
  if (env.bindings == nullptr) return {};
  auto id = DecodeID(payload);
  if (!id.ok() || id->empty()) return {};
  return env.bindings->BoundTo(*id);
}

// The non-empty segments of a path joined by "/".
std::string Normalized(std::string_view path) {
  std::string out;
  size_t pos = 0;
  // Empty segments are dropped, so "/a//b/" becomes "a/b". When no slash is left, the segment ends
  // at the end of the text, and pos then moves past the size, which stops the loop.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.append(out.empty() ? "" : "/").append(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace

// An error means the store could not be read. An empty optional means no usable element: either
// nothing is held at the path, or what is held has no readable id.
Result<std::optional<std::string>> ElementAt(const Env& env, std::string_view path) {
  auto held = env.store.KVGet(StateTopic(kElement, env.node, path));
  if (!held.ok()) return std::move(held).error();
  if (!held->has_value()) return std::optional<std::string>();
  auto id = PlacedElementID(**held);
  if (!id.ok() || id->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*id));
}

// Walks the path from the top and creates each level that has no element, answering the id of the
// last one. For "plant/line" it settles "plant" first, then "plant/line". Each created level is a
// commit of its own, so levels made before a failure stay in place, and a repeated call finds them
// and goes on from there.
Result<std::string> AuthorElementAt(const Env& env, std::string_view path) {
  const std::string whole = Normalized(path);
  std::string prefix;
  std::string id;
  size_t pos = 0;
  while (pos < whole.size()) {
    // On the last segment find gives npos, which min cuts to the length. For "ab/c" the rounds see
    // prefix "ab" with segment "ab", then prefix "ab/c" with segment "c".
    size_t slash = std::min(whole.find('/', pos), whole.size());
    prefix = whole.substr(0, slash);
    std::string_view segment = std::string_view(whole).substr(pos, slash - pos);
    // Moved on before the lookup, because the branch for an existing element continues the loop
    // from there.
    pos = slash + 1;
    auto found = ElementAt(env, prefix);
    if (!found.ok()) return Wrapf(std::move(found).error(), "author element at {}", prefix);
    if (found->has_value()) {
      id = **found;
      continue;
    }
    std::string fresh = env.new_id();
    std::string body;
    // The new level goes through ElementUpsert as an ordinary command body, so it meets the same
    // position and identity checks as one sent by a client. Its name is the path segment.
    json::Writer w(body);
    w.BeginObject().Key("elements").BeginArray().BeginObject().Member("path", prefix);
    w.Key("element").BeginObject().Member("id", fresh).Member("name", segment).EndObject();
    w.EndObject().EndArray().EndObject();
    ExecResult r = ElementUpsert(env, body);
    if (r.code != 200) {
      std::string message = fmt::format("author element at {}: {}", prefix, r.message);
      // Wraps the cause so that the store's error is still reachable from the caller's answer.
      if (r.cause) return Error::Wrapping(std::move(message), *r.cause);
      return Error::New(std::move(message));
    }
    id = std::move(fresh);
  }
  return id;
}

// Keeps two rules: one position holds one element id, and one id sits at one position. Both are
// checked against the retained records and against earlier entries of the same body. An element
// therefore cannot be moved by an upsert alone, since its id is still claimed at the old path.
ExecResult ElementUpsert(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "element/upsert";
  auto entries = DecodeList(payload, "elements", {{"path", false}, {"element", true}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, "element/upsert: no elements given");
  auto retained = ScanRetained(env, kElement);
  if (!retained.ok()) return ReadFailed(verb, retained.error());
  Claims claims(*retained);
  std::map<std::string, std::string> placed;  // topic -> the id an earlier entry put there
  std::vector<StateRecord> records;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& path = (*entries)[i].at("path");
    const std::string& element = (*entries)[i].at("element");
    if (path.empty()) return Refuse(422, fmt::format("element/upsert: entry {} has no path", i));
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
      return Refuse(422, fmt::format("element/upsert: entry {}: {}", i, st.error()));
    }
    if (element.empty()) {
      return Refuse(422, fmt::format("element/upsert: entry {} has no element", i));
    }
    auto id = PlacedElementID(element);
    if (!id.ok() || id->empty()) {
      return Refuse(422, fmt::format("element/upsert: entry {} has no element id — a position "
                                     "nothing can name is not addressable",
                                     i));
    }
    if (Status st = uns::ValidElementID(*id); !st.ok()) {
      return Refuse(422, fmt::format("element/upsert: entry {}: {}", i, st.error()));
    }
    std::string topic = StateTopic(kElement, env.node, path);
    auto shares = [&](std::string_view other) {
      return Refuse(409, fmt::format("element/upsert: {} is already element {} — two elements "
                                     "cannot share one position",
                                     path, other));
    };
    // Two entries may repeat a position as long as they name the same id.
    if (auto it = placed.find(topic); it != placed.end() && it->second != *id) {
      return shares(it->second);
    }
    // The same id at the same position is an update. A held record that cannot be read does not
    // block the new element.
    if (auto it = retained->find(topic); it != retained->end()) {
      auto held = PlacedElementID(it->second.payload);
      if (held.ok() && *held != *id) return shares(*held);
    }
    // Runs after the position checks and also records the claim, which later entries are then
    // measured against.
    if (auto held = claims.Claim(*id, path)) {
      return Refuse(409, fmt::format("element/upsert: element {} is already at {} — one identity "
                                     "cannot sit at two positions",
                                     *id, *held));
    }
    // Must come before the next line, which moves the topic away.
    placed.emplace(topic, *id);
    records.push_back(StateRecord{std::move(topic), element});
  }
  return CommitUpsert(env, verb, records);
}

// Works in two passes: the first checks the paths and collects what is held, the second looks for
// anything that still depends on those elements. The second needs the full set of paths being
// deleted, so the passes cannot be merged.
ExecResult ElementDelete(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "element/delete";
  auto paths = DecodeTexts(payload, "paths");
  if (!paths.ok()) return Unreadable(verb, paths.error());
  if (paths->empty()) return Refuse(422, "element/delete: no paths given");
  struct Pending {
    std::string path;
    std::string topic;
    std::string payload;
  };
  std::vector<Pending> pending;
  std::vector<std::string> absent;
  std::set<std::string> deleting;
  for (size_t i = 0; i < paths->size(); ++i) {
    const std::string& path = (*paths)[i];
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
      return Refuse(422, fmt::format("element/delete: entry {}: {}", i, st.error()));
    }
    if (!deleting.insert(path).second) {
      return Refuse(422, fmt::format("element/delete: entry {} repeats path {}", i, path));
    }
    std::string topic = StateTopic(kElement, env.node, path);
    auto held = env.store.KVGet(topic);
    if (!held.ok()) return ReadFailed(verb, held.error());
    if (held->has_value()) {
      // The payload is kept because the binding check needs the element's id.
      pending.push_back(Pending{path, std::move(topic), std::move(**held)});
    } else {
      absent.push_back(path);
    }
  }
  // Answered after the loop, so the message names all the missing paths, and before the scans,
  // which would be wasted.
  if (!absent.empty()) return CommitDelete(env, verb, "element/delete: no element at ", {}, absent);
  auto elements = ScanRetained(env, kElement);
  if (!elements.ok()) return ReadFailed(verb, elements.error());
  auto resources = ScanRetained(env, "_Resource");
  if (!resources.ok()) return ReadFailed(verb, resources.error());
  std::vector<StateRecord> tombstones;
  for (const Pending& p : pending) {
    // Elements deleted by the same command do not count as occupants, so a and a/b can go together
    // in either order. If a/c exists and is not listed, deleting a is refused.
    auto occupants = Below(*elements, p.path, false, deleting);
    // Resources count at the position itself as well as below it, and none are excepted because
    // this verb does not delete them.
    if (occupants.empty()) occupants = Below(*resources, p.path, true, {});
    if (!occupants.empty()) {
      return Refuse(409, fmt::format("element/delete: {} still holds {}", p.path, Join(occupants)));
    }
    if (auto bound = BoundIdentities(env, p.payload); !bound.empty()) {
      return Refuse(409,
                    fmt::format("element/delete: {} is still bound by {}", p.path, Join(bound)));
    }
    // An empty payload is the tombstone that removes the retained record.
    tombstones.push_back(StateRecord{p.topic, ""});
  }
  return CommitDelete(env, verb, "", tombstones, {});
}

ExecResult ElementAuthor(const Env& env, std::string_view payload) {
  auto body = DecodeFields(payload, {{"path", false}});
  if (!body.ok()) return Unreadable("element/author", body.error());
  const std::string& path = body->at("path");
  if (path.empty()) return Refuse(422, "element/author: no path given");
  // The normalized form is checked because that is what AuthorElementAt walks. Checking the whole
  // path here refuses a bad one with 422 before any of its upper levels has been created.
  if (std::string whole = Normalized(path); !whole.empty()) {
    if (Status st = uns::ValidatePositionPath(whole); !st.ok()) {
      return Refuse(422, fmt::format("element/author: {}", st.error()));
    }
  }
  auto id = AuthorElementAt(env, path);
  if (!id.ok()) {
    ExecResult failed = Refuse(500, fmt::format("element/author: {}", id.error()));
    failed.cause = id.error();
    return failed;
  }
  // The message is the id itself, and no writes are reported although levels may have been
  // committed on the way.
  return Done(std::move(*id));
}

}  // namespace nerra::configure::internal
