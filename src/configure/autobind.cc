// Binding a connector's data-tag catalogue to signals: the "signal/autobind" verb and the binding
// that Observe runs for new tags.
#include <set>

#include "base/text.h"
#include "configure/internal.h"
#include "json/json.h"
#include "json/raw.h"
#include "uns/paths.h"
#include "uns/topic.h"

namespace nerra::configure::internal {
namespace {

using uns::StateRecord;

constexpr std::string_view kVerb = "signal/autobind";

// Which signal holds which tag, as read for one run and extended as the run binds.
struct TagBindings {
  std::map<std::string, std::string> signal_of;  // tag id -> signal
  std::map<std::string, std::string> tag_of;     // signal -> tag id

  // A signal holds one tag at most, so a rebind drops the signal's old tag first. The erase
  // happens only if that tag still points here: after Bind("t1","s1"), Bind("t1","s2"),
  // Bind("t2","s1"), the entry t1 -> s2 must survive, because s2 still holds t1.
  void Bind(const std::string& tag, const std::string& signal) {
    if (auto held = tag_of.find(signal); held != tag_of.end()) {
      auto it = signal_of.find(held->second);
      if (it != signal_of.end() && it->second == signal) signal_of.erase(it);
    }
    signal_of[tag] = signal;
    tag_of[signal] = tag;
  }
};

// The bindings of this node's retained signals: a signal is named by its id, or by its path when
// it has none.
TagBindings BindingsOf(const Retained& signals) {
  TagBindings out;
  // When two signals carry the same tag, the later topic wins in signal_of, while tag_of keeps an
  // entry for both.
  for (const auto& [topic, r] : signals) {  // one node, one contract: topic order is path order
    auto v = ParseJSON(r.payload);
    if (!v.ok() || !v->is_object()) continue;  // null or undecodable: binds nothing
    const auto& obj = v->get_object();
    auto id = json::TextField(obj, "id");
    auto name = json::TextField(obj, "name");
    auto tag = json::TextField(obj, "data_tag");
    auto element = json::TextField(obj, "system_element_id");
    // All four fields have to read without error, including name and system_element_id, whose
    // values are not used here. One failure leaves the whole signal out of the bindings.
    if (!id.ok() || !name.ok() || !tag.ok() || !element.ok()) continue;
    const std::string signal = id->empty() ? r.path : *id;
    if (!tag->empty() && !signal.empty()) out.Bind(*tag, signal);
  }
  return out;
}

// The retained signal at the topic when it holds no tag: its id, or nullopt.
std::optional<std::string> UnboundSignalAt(const Retained& signals, std::string_view topic) {
  // An absent, non-string or empty data_tag counts as holding no tag. A signal without a usable id
  // is turned down as well, because the caller records the new binding under that id.
  auto it = signals.find(topic);
  if (it == signals.end()) return std::nullopt;
  auto v = ParseJSON(it->second.payload);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const auto& obj = v->get_object();
  if (const auto* tag = obj.if_contains("data_tag");
      tag != nullptr && tag->is_string() && !tag->get_string().empty()) {
    return std::nullopt;
  }
  const auto* id = obj.if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::nullopt;
  return std::string(id->get_string());
}

// A retained unbound signal bound to the tag: every key it had stays, numbers as written.
std::string Rebound(std::string_view stored, const Tag& tag) {
  // Values are kept as raw JSON text, so members this code knows nothing about go back out
  // unparsed.
  std::map<std::string, std::string, std::less<>> members;
  if (auto held = json::RawMemberMap(stored)) {
    for (const auto& [key, value] : *held) members.emplace(key, std::string(value));
  }
  // Only data_tag is overwritten. The emplace calls below fill gaps and never replace: a stored
  // unit of "C" stays "C" when the tag says "K", and a stored is_published of false stays false.
  members.insert_or_assign("data_tag", json::Quoted(tag.id));
  if (!tag.data_type.empty()) members.emplace("data_type", json::Quoted(tag.data_type));
  if (!tag.unit.empty()) members.emplace("unit", json::Quoted(tag.unit));
  members.emplace("is_published", "true");
  return json::EncodeSortedRaw(members);
}

// Members are written in alphabetical key order, which is also the order of the sorted map in
// Rebound; a new member belongs at its sorted place. Empty data_type, unit and element id are left
// out, but data_tag is written even when empty.
std::string NewSignal(const Tag& tag, std::string_view id, std::string_view name,
                      std::string_view element_id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("data_tag", tag.id);
  if (!tag.data_type.empty()) w.Member("data_type", tag.data_type);
  w.Member("id", id).Member("is_published", true).Member("name", name);
  if (!element_id.empty()) w.Member("system_element_id", element_id);
  if (!tag.unit.empty()) w.Member("unit", tag.unit);
  w.EndObject();
  return out;
}

// An empty position is the root, so the name stands alone there without a leading slash.
std::string Under(std::string_view position, std::string_view name) {
  return position.empty() ? std::string(name) : fmt::format("{}/{}", position, name);
}

// The first name whose path is free: the name itself, then name-2, name-3, ...
std::string UniqueName(const std::string& name, std::string_view position,
                       const std::set<std::string>& taken) {
  // Paths are compared, not bare names, so the same name under another position does not clash.
  // With "a/temp" and "a/temp-2" taken, "temp" at position "a" becomes "temp-3".
  if (taken.count(Under(position, name)) == 0) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", name, n);
    if (taken.count(Under(position, candidate)) == 0) return candidate;
  }
}

std::string CatalogueTopic(std::string_view node, std::string_view element_path,
                           std::string_view name) {
  return StateTopic("_DataTags", node, Under(element_path, name));
}

// A null entry decodes to a tag with every field empty, and an absent or null meta leaves element
// and unit empty. Any other wrong shape is an error.
Result<Tag> DecodeTag(const boost::json::value& v) {
  Tag t;
  if (v.is_null()) return t;
  if (!v.is_object()) return Error::New("json: a data tag must be an object");
  const auto& obj = v.get_object();
  NERRA_ASSIGN_OR_RETURN(t.id, json::TextField(obj, "id"));
  NERRA_ASSIGN_OR_RETURN(t.name, json::TextField(obj, "name"));
  NERRA_ASSIGN_OR_RETURN(t.data_type, json::TextField(obj, "data_type"));
  const auto* meta = obj.if_contains("meta");
  if (meta == nullptr || meta->is_null()) return t;
  if (!meta->is_object()) return Error::New("json: field \"meta\" of a data tag must be an object");
  NERRA_ASSIGN_OR_RETURN(t.element, json::TextField(meta->get_object(), "element"));
  NERRA_ASSIGN_OR_RETURN(t.unit, json::TextField(meta->get_object(), "unit"));
  return t;
}

}  // namespace

// A null document and an absent or null data_tags both mean an empty catalogue. One undecodable
// tag fails the whole catalogue, so a caller never gets part of the list.
Result<std::vector<Tag>> DecodeCatalogue(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, ParseJSON(payload));
  std::vector<Tag> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Error::New("json: a catalogue must be an object");
  const auto* tags = v.get_object().if_contains("data_tags");
  if (tags == nullptr || tags->is_null()) return out;
  if (!tags->is_array()) return Error::New("json: field \"data_tags\" must be an array");
  for (const auto& el : tags->get_array()) {
    NERRA_ASSIGN_OR_RETURN(Tag t, DecodeTag(el));
    out.push_back(std::move(t));
  }
  return out;
}

// Works forwards: it builds the catalogue topic of each entry and compares, since a topic joins
// element path and name with slashes and does not show where one ends. The first match wins.
std::optional<Owner> OwningEntry(const Env& env, std::string_view topic) {
  if (env.bindings == nullptr) return std::nullopt;
  for (const uns::EntryRef& e : env.bindings->Entries()) {
    std::string path;
    if (!e.element.empty()) {
      auto p = env.elements == nullptr ? std::nullopt : env.elements->PathOf(e.element);
      // An entry whose element has no known path has no topic to compare, so it is passed over and
      // the search goes on.
      if (!p) continue;
      path = std::move(*p);
    }
    if (CatalogueTopic(env.node, path, e.name) == topic) return Owner{e.element, std::move(path)};
  }
  return std::nullopt;
}

Result<std::map<std::string, std::string>> BoundTags(const Env& env) {
  NERRA_ASSIGN_OR_RETURN(Retained signals, ScanRetained(env, "_Signal"));
  return BindingsOf(signals).signal_of;
}

namespace {

// One planning pass of a binding run, over the signals as read at its start.
class BindingPass {
 public:
  // The env reference and both string views are stored as they are, so what they refer to must
  // outlive the pass.
  BindingPass(const Env& env, std::string_view position, std::string_view element_id,
              Retained signals)
      : env_(env),
        position_(position),
        element_id_(element_id),
        signals_(std::move(signals)),
        bindings_(BindingsOf(signals_)) {
    // Every retained path is reserved, even where the payload could not be decoded and so gave no
    // binding. A new signal therefore never lands on such a record.
    for (const auto& [topic, r] : signals_) taken_.insert(r.path);
  }

  // Every element path an unbound tag asks for passes the position-path rule, before anything
  // is made.
  std::optional<ExecResult> CheckElements(const std::vector<Tag>& tags) const {
    for (const Tag& tag : tags) {
      // Tags that are already bound are exempt, because Add skips them before it looks at their
      // element. An empty id is never recorded as bound, so such a tag is checked.
      if (tag.element.empty() || bindings_.signal_of.count(tag.id) > 0) continue;
      if (Status st = uns::ValidatePositionPath(tag.element); !st.ok()) {
        return Refuse(422, fmt::format("signal/autobind: tag {}: meta.element: {}", Quote(tag.id),
                                       st.error()));
      }
    }
    return std::nullopt;
  }

  // Binds one tag: skipped when a signal holds it, else a signal taken over or made for it.
  std::optional<ExecResult> Add(const Tag& tag) {
    // This also catches an id listed twice in one catalogue: the first occurrence is bound below,
    // the second counts as skipped.
    if (bindings_.signal_of.count(tag.id) > 0) {
      ++skipped_;
      return std::nullopt;
    }
    std::string pos(position_);
    std::string eid(element_id_);
    // A tag's own element replaces the position given for the run, and the element id has to
    // change with it so that path and id keep describing the same place.
    if (!tag.element.empty()) {
      pos = tag.element;
      auto placed = ElementFor(pos);
      if (auto* answer = std::get_if<ExecResult>(&placed)) return std::move(*answer);
      eid = std::get<std::string>(std::move(placed));
    }
    std::string name = uns::Sanitize(tag.name);
    std::string path = Under(pos, name);
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
      return Refuse(422, fmt::format("signal/autobind: tag {}: {}", Quote(tag.id), st.error()));
    }
    // Taking over is tried only for the plain name. If t1 and t2 are both called "temp" under "a",
    // where an unbound signal sits at a/temp, t1 takes that signal and t2 gets a/temp-2.
    if (taken_.count(path) > 0) {
      if (TakeOver(tag, path)) return std::nullopt;
      name = UniqueName(name, pos, taken_);
      path = Under(pos, name);
    }
    std::string id = env_.new_id();
    std::string topic = StateTopic("_Signal", env_.node, path);
    // This has to come before the next line, which moves the topic into the record.
    Expect(plan_, topic, 0);
    plan_.records.push_back(StateRecord{std::move(topic), NewSignal(tag, id, name, eid)});
    // Recorded at once so that later tags of the same run see the binding.
    if (!tag.id.empty() && !id.empty()) bindings_.Bind(tag.id, id);
    taken_.insert(path);
    return std::nullopt;
  }

  // Moves the plan out, so it is the last call on a pass. "created" counts planned records,
  // takeovers included: two tags already bound, one taken over and two made give created 3,
  // skipped 2.
  Plan Finish() {
    plan_.message = fmt::format(R"({{"created":{},"skipped":{}}})", plan_.records.size(), skipped_);
    return std::move(plan_);
  }

 private:
  // The id of the element at `path`, authored along the path when missing.
  std::variant<std::string, ExecResult> ElementFor(const std::string& path) {
    auto found = ElementAt(env_, path);
    if (!found.ok()) return ReadFailed(kVerb, found.error());
    if (found->has_value()) return std::move(**found);
    auto made = AuthorElementAt(env_, path);
    if (!made.ok()) return Refuse(500, fmt::format("signal/autobind: {}", made.error()));
    return std::move(*made);
  }

  // Binds the tag to the unbound signal retained at `path`, unless this run bound it already.
  bool TakeOver(const Tag& tag, const std::string& path) {
    // signals_ is the snapshot from the start and still shows the signal as unbound after a
    // takeover. Without this check a second tag of the same name would overwrite the first one's
    // binding.
    if (rebound_.count(path) > 0) return false;
    std::string topic = StateTopic("_Signal", env_.node, path);
    auto unbound = UnboundSignalAt(signals_, topic);
    if (!unbound) return false;
    // The lookup cannot fail, since UnboundSignalAt returned an id only after finding this topic.
    const uns::KVRecord& old = signals_.at(topic);
    // The plan expects the offset of the very record whose payload is merged below.
    Expect(plan_, topic, old.offset);
    plan_.records.push_back(StateRecord{topic, Rebound(old.payload, tag)});
    if (!tag.id.empty()) bindings_.Bind(tag.id, *unbound);
    rebound_.insert(path);
    return true;
  }

  const Env& env_;
  const std::string_view position_;
  const std::string_view element_id_;
  // Must stay declared before bindings_, which is initialised from it.
  const Retained signals_;
  TagBindings bindings_;
  std::set<std::string> taken_;    // paths of signals, retained or made by this run
  std::set<std::string> rebound_;  // paths whose unbound signal this run has taken over
  size_t skipped_ = 0;
  Plan plan_;
};

}  // namespace

ExecResult BindCatalogue(const Env& env, std::string_view position, std::string_view element_id,
                         const std::vector<Tag>& tags) {
  return CommitPlanned(env, kVerb, [&]() -> std::variant<Plan, ExecResult> {
    // The scan and the pass are created inside the planning function, so each call of it plans
    // from a new read and carries over no state.
    auto signals = ScanRetained(env, "_Signal");
    if (!signals.ok()) return ReadFailed(kVerb, signals.error());
    BindingPass pass(env, position, element_id, std::move(*signals));
    // Runs over all tags before the first Add, because Add can author elements. A refusal here or
    // from Add returns in place of the plan, dropping the records gathered so far.
    if (auto refused = pass.CheckElements(tags)) return std::move(*refused);
    for (const Tag& tag : tags) {
      if (auto stop = pass.Add(tag)) return std::move(*stop);
    }
    return pass.Finish();
  });
}

ExecResult SignalAutobind(const Env& env, std::string_view payload) {
  auto body = DecodeFields(payload, {{"connector", false}, {"under", false}});
  if (!body.ok()) return Unreadable(kVerb, body.error());
  const std::string& connector = body->at("connector");
  const std::string& under = body->at("under");
  if (connector.empty()) return Refuse(422, "signal/autobind: no connector given");
  auto entry = env.bindings == nullptr ? std::nullopt : env.bindings->EntryOf(connector);
  if (!entry) {
    return Refuse(404, fmt::format("signal/autobind: {} is not enrolled at this node", connector));
  }
  std::string path;
  // An entry without an element sits at the root, with an empty path.
  if (!entry->element.empty()) {
    auto p = env.elements == nullptr ? std::nullopt : env.elements->PathOf(entry->element);
    if (!p) {
      return Refuse(409, fmt::format("signal/autobind: {} is bound to an element this node cannot "
                                     "resolve",
                                     entry->name));
    }
    path = std::move(*p);
  }
  // Read while path is still the entry's own: the catalogue is stored there, and "under" below
  // only changes where signals go.
  auto catalogue = env.store.KVGet(CatalogueTopic(env.node, path, entry->name));
  if (!catalogue.ok()) return ReadFailed(kVerb, catalogue.error());
  if (!catalogue->has_value()) {
    return Refuse(409, fmt::format("signal/autobind: {} has published no catalogue", entry->name));
  }
  std::string element_id = entry->element;
  // "under" must name an existing element, unlike a tag's meta.element, which is authored when
  // missing. It replaces the default position only, so tags with their own element are unaffected.
  if (!under.empty()) {
    if (Status st = uns::ValidatePositionPath(under); !st.ok()) {
      return Refuse(422, fmt::format("signal/autobind: under: {}", st.error()));
    }
    auto found = ElementAt(env, under);
    if (!found.ok()) return ReadFailed(kVerb, found.error());
    if (!found->has_value()) {
      return Refuse(409, fmt::format("signal/autobind: no element at {} — a signal binds to the "
                                     "element at its path, so one must be authored there first",
                                     under));
    }
    path = under;
    element_id = **found;
  }
  auto tags = DecodeCatalogue(**catalogue);
  if (!tags.ok()) {
    return Refuse(422, fmt::format("signal/autobind: unreadable catalogue: {}", tags.error()));
  }
  return BindCatalogue(env, path, element_id, *tags);
}

}  // namespace nerra::configure::internal
