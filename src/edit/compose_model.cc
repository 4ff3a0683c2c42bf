// The model intent: which data models one element implements. Assigning makes the element (and,
// through child slots, its child elements) satisfy the models, reusing what is there and creating
// what a required slot lacks; unassigning takes off child elements the child models that no
// remaining model still asks for. Nothing is ever deleted.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <list>
#include <map>
#include <set>

#include "base/text.h"
#include "edit/compose.h"
#include "json/json.h"
#include "uns/entry.h"
#include "uns/paths.h"
#include "uns/topic.h"

namespace nerra::edit {
namespace {

// One entry of a data model, held as the text of its record. kind sorts it: "child" asks for a
// child element, anything else for a signal, and "computed" is a signal with extra rules in
// Resolve and ResolveData. Fields that are absent from the record stay empty, so empty means "not
// stated" throughout the walks.
struct Slot {
  std::string key;
  std::string kind;
  std::string data_type;
  std::string semantic_type;
  std::string unit;
  bool required = false;
  std::string description;
  std::string declared_by;
  std::string child_model;
  std::string entity_name;

  bool child() const { return kind == "child"; }
  // A child slot may name its element apart from its key. Children are looked up by this name,
  // while slot paths and the intent's creates are built from the key, so the two must not be
  // swapped. A slot with key "p1" and no entity_name looks for a child called "p1".
  std::string EntityName() const { return entity_name.empty() ? key : entity_name; }
};

struct Model {
  std::string name;
  std::vector<Slot> slots;
};

using Models = std::vector<std::string>;

// Renders the models for messages, separated by spaces: A and B give "[A B]", and an empty list
// gives "[]".
std::string ListText(const Models& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); ++i) out += (i == 0 ? "" : " ") + m[i];
  return out + "]";
}

// Joins id and model into one set key. The NUL byte keeps the boundary visible: without it, id
// "ab" with model "c" and id "a" with model "bc" would both become "abc".
std::string Pair(std::string_view id, std::string_view model) {
  std::string p(id);
  p += '\0';
  p += model;
  return p;
}

std::string JSONList(const Models& m) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& s : m) w.String(s);
  w.EndArray();
  return out;
}

// Reads leniently: a missing key, unparsable text or a value that is not an array gives an empty
// list. One element that is not a string discards the whole list, including the strings already
// collected.
Models StringList(const json::RawObject& obj, std::string_view key) {
  Models out;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return out;
  auto v = json::Parse(it->second);
  if (!v.ok() || !v->is_array()) return out;
  for (const auto& el : v->get_array()) {
    if (!el.is_string()) return {};
    out.emplace_back(el.get_string());
  }
  return out;
}

// Decodes strictly, unlike StringList: a field of the wrong type, an empty name or a slot that is
// neither object nor null makes the whole record unreadable, and ComposeModel then refuses the
// intent.
Result<Model> DecodeModel(const uns::KVRecord& r) {
  auto unreadable = [&] {
    return Error::New("model: retained _DataModel at " + r.path + " is unreadable");
  };
  auto v = json::Parse(r.payload);
  if (!v.ok() || !v->is_object()) return unreadable();
  const auto& obj = v->get_object();
  auto name = json::GetString(obj, "name");
  if (!name.ok() || name->value_or("").empty()) return unreadable();
  Model m{**name, {}};
  auto slots = json::GetArray(obj, "slots");
  if (!slots.ok()) return unreadable();
  // No slots array is a valid model that asks for nothing, so it is kept with an empty slot list
  // instead of being reported as unreadable.
  if (*slots == nullptr) return m;
  for (const auto& s : **slots) {
    Slot slot;
    // A null entry is kept as a default Slot. Its kind is empty, so it counts as a data slot and
    // still goes through the data type check in Resolve.
    if (s.is_null()) {
      m.slots.push_back(slot);
      continue;
    }
    if (!s.is_object()) return unreadable();
    struct Field {
      std::string_view key;
      std::string Slot::*member;
    };
    // Pairs JSON keys with Slot members so that one loop decodes all the text fields under the
    // same rule: absent becomes "", a failed read rejects the record. A new text field needs a
    // member and a row here.
    static constexpr Field kFields[] = {
        {"key", &Slot::key},
        {"kind", &Slot::kind},
        {"data_type", &Slot::data_type},
        {"semantic_type", &Slot::semantic_type},
        {"unit", &Slot::unit},
        {"description", &Slot::description},
        {"declared_by", &Slot::declared_by},
        {"child_model", &Slot::child_model},
        {"entity_name", &Slot::entity_name},
    };
    for (const Field& f : kFields) {
      auto text = json::GetString(s.get_object(), f.key);
      if (!text.ok()) return unreadable();
      slot.*f.member = text->value_or("");
    }
    auto required = json::GetBool(s.get_object(), "required");
    if (!required.ok()) return unreadable();
    slot.required = required->value_or(false);
    m.slots.push_back(std::move(slot));
  }
  return m;
}

// An element as the walks see it: a retained one, or one this intent creates.
struct Element {
  std::string key;
  std::string topic;
  std::string path;
  // The values are encoded JSON text, not plain strings, so anything written here must go through
  // json::Quoted or JSONList, or be a JSON literal such as true.
  json::RawObject payload;
  bool fresh = false;  // created by this intent: nothing is placed below it yet

  std::string id() const { return json::LooseString(payload, "id"); }
};

// Copies the payload, so a walk can edit the Element and stage it while the entity it came from
// keeps the values that were read.
Element FromEntity(const Entity& e) {
  return Element{e.key, e.record.topic, e.record.path, e.payload, false};
}

// The state that the walks of one intent share: model definitions, staged writes, ids and paths
// already taken by new entities, and cached reads. Walks record their changes through Stage, and
// ComposeModel turns them into the answer once all walks have succeeded, so a refusal midway
// yields no partial result.
class Plan {
 public:
  Plan(ComposeInput& in, std::map<std::string, Model> defs) : in_(in), defs_(std::move(defs)) {}

  // Returns null for an unknown name. The pointer stays valid for the life of the plan because
  // defs_ is not changed after construction; the Slot pointers gathered in Resolve depend on that.
  const Model* Def(std::string_view name) const {
    auto it = defs_.find(std::string(name));
    return it == defs_.end() ? nullptr : &it->second;
  }
  const std::vector<std::string>& order() const { return order_; }
  const std::map<std::string, std::string>& staged() const { return staged_; }

  // Replaces the whole payload for a topic but keeps the topic's first position. Staging T1, T2
  // and then T1 again leaves the order T1, T2 with the later payload for T1, so order_ counts
  // distinct topics and can be checked against kMaxRecords.
  void Stage(const std::string& topic, const json::RawObject& payload) {
    if (staged_.count(topic) == 0) order_.push_back(topic);
    staged_[topic] = json::EncodeSortedRaw(payload);
  }

  // The signals and constants of an element and its direct child elements, each by name.
  struct Around {
    // Holds signals and constants together, because either one stops a child element from taking
    // that name. Constants are missing from the signals map below, so they are not reused for a
    // data slot.
    std::map<std::string, const Entity*> occupants;  // by name
    std::map<std::string, const Entity*> signals;    // by name, lowest id first
    std::map<std::string, const Entity*> children;   // by name, lowest id first
  };
  Result<Around> Look(const Element& e) {
    Around a;
    // An element created by this intent has nothing retained below it, so the empty result makes
    // its required slots go down the create path without a read.
    if (e.fresh) return a;
    NERRA_ASSIGN_OR_RETURN(const std::vector<const Entity*>* under, Below(e.path));
    const std::string id = e.id();
    std::vector<const Entity*> sigs, kids;
    for (const Entity* x : *under) {
      // Below may answer from a read made for a higher element, so entities outside this element's
      // own subtree have to be dropped here.
      if (!AtOrBelow(x->record.path, e.path)) continue;
      const std::string name = json::LooseString(x->payload, "name");
      if (name.empty()) continue;
      // The path narrows to the subtree, but direct membership is decided by the stored parent id.
      // A grandchild's signal passes the path test and is rejected here, since it carries another
      // system_element_id.
      if ((x->kind == kKindSignal || x->kind == kKindConstant) &&
          json::LooseString(x->payload, "system_element_id") == id) {
        a.occupants.emplace(name, x);
        if (x->kind == kKindSignal) sigs.push_back(x);
      } else if (x->kind == kKindElement && json::LooseString(x->payload, "parent_id") == id) {
        kids.push_back(x);
      }
    }
    auto by_id = [](const Entity* x, const Entity* y) { return x->id() < y->id(); };
    std::sort(sigs.begin(), sigs.end(), by_id);
    std::sort(kids.begin(), kids.end(), by_id);
    // emplace keeps the first entry for a name, so sorting by id beforehand decides which
    // duplicate wins. Of two signals named "temp" with ids "a1" and "b2", "a1" is used whatever
    // order the snapshot returned them in.
    for (const Entity* s : sigs) a.signals.emplace(json::LooseString(s->payload, "name"), s);
    for (const Entity* k : kids) a.children.emplace(json::LooseString(k->payload, "name"), k);
    return a;
  }

  // The entities at or below a path, from one read of the highest element walked so far: a walk
  // goes down from the edited element, so one read serves every level.
  Result<const std::vector<const Entity*>*> Below(const std::string& path) {
    // A read of "site/line" also answers a later request for "site/line/pump". The caller gets the
    // whole list of the higher element and must filter it by path, as Look does.
    for (const auto& [top, entities] : below_) {
      if (AtOrBelow(path, top)) return &entities;
    }
    NERRA_ASSIGN_OR_RETURN(auto under, in_.snap.Under(path, false));
    // The returned pointer refers to a vector inside below_. A std::list does not move its
    // elements when it grows, so pointers from earlier calls survive this append.
    below_.emplace_back(path, std::move(under));
    return &below_.back().second;
  }
  // Compares whole path segments: the character after the prefix must be a slash. "a/b/c" lies
  // below "a/b", while "a/bc" does not, although it starts with the same text.
  static bool AtOrBelow(std::string_view path, std::string_view top) {
    return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
  }

  // Reserves the id that the intent supplies for a new entity. An empty Answer means the id is
  // taken for this slot; a refusal means that it is malformed for an element, already in the
  // snapshot, or already claimed by another slot of this intent.
  Answer Claim(std::string_view kind, const std::string& id, const std::string& slot_path) {
    if (kind == kKindElement) {
      if (Status s = uns::ValidElementID(id); !s.ok()) {
        return Refuse(422,
                      fmt::format("model: slot {}: {}", Quote(slot_path), s.error().message()));
      }
    }
    const std::string key = VersionKey(kind, id);
    auto existing = in_.snap.Find(key);
    if (!existing.ok()) return FromReadError(existing.error());
    // The insert is reached only when the snapshot has no such key, and its result catches the
    // same id supplied for two slots.
    if (*existing != nullptr || !claimed_.insert(key).second) {
      return Refuse(409,
                    fmt::format("model: slot {} names id {}, which already identifies an entity",
                                Quote(slot_path), id));
    }
    return Answer{};
  }

  // Whether a signal or constant (signal_path) or an element holds `path` already.
  Result<bool> Occupied(bool signal_path, const std::string& path) {
    std::set<std::string>& mine = signal_path ? signal_paths_ : element_paths_;
    // Paths handed out earlier in this intent come first. If two slot keys sanitize to the same
    // path, both would be staged under one topic and the later payload would replace the earlier
    // one.
    if (mine.count(path) > 0) return true;
    // Signals and constants share one path space here, so a new signal is held back by a constant
    // at the same path as well as by another signal.
    for (std::string_view contract : signal_path
                                         ? std::vector<std::string_view>{"_Signal", "_Constant"}
                                         : std::vector<std::string_view>{"_SystemElement"}) {
      NERRA_ASSIGN_OR_RETURN(auto held, in_.snap.Get(TopicFor(contract, in_.snap.node_id(), path)));
      if (held.has_value()) return true;
    }
    return false;
  }
  void Occupy(bool signal_path, const std::string& path) {
    (signal_path ? signal_paths_ : element_paths_).insert(path);
  }

  // Maps a semantic type name to its tag id. An unknown name is a normal empty result that the
  // caller turns into a refusal; an error means that the tags could not be read.
  Result<std::optional<std::string>> SemanticTag(const std::string& name) {
    // The tags are scanned on the first request and kept, so an intent whose models use no
    // semantic types does not read them at all.
    if (!tags_loaded_) {
      NERRA_ASSIGN_OR_RETURN(auto records, in_.snap.store().KVScanAll("_SemanticTag"));
      for (const uns::KVRecord& r : records) {
        auto v = json::Parse(r.payload);
        // Unreadable or incomplete tags are passed over, unlike unreadable models. Such a tag
        // matters only if a slot names it, and then it shows up as an unknown semantic type.
        if (!v.ok() || !v->is_object()) continue;
        auto id = json::GetString(v->get_object(), "id");
        auto n = json::GetString(v->get_object(), "name");
        if (!id.ok() || !n.ok() || id->value_or("").empty() || n->value_or("").empty()) continue;
        tags_[**n] = **id;
      }
      // Set after the scan has succeeded, because a failed read returns above and must not leave
      // an empty map that looks loaded.
      tags_loaded_ = true;
    }
    auto it = tags_.find(name);
    if (it == tags_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  ComposeInput& in() { return in_; }
  int& depth() { return depth_; }
  std::set<std::string>& visiting() { return visiting_; }
  std::set<std::string>& mandated() { return mandated_; }

 private:
  ComposeInput& in_;
  std::map<std::string, Model> defs_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> staged_;
  std::set<std::string> claimed_;
  std::set<std::string> signal_paths_;
  std::set<std::string> element_paths_;
  std::map<std::string, std::string> tags_;
  bool tags_loaded_ = false;
  // The (id, model) pairs on the current chain of Resolve or Release calls, not all pairs seen so
  // far; Visit removes them when a step ends.
  std::set<std::string> visiting_;
  // Pairs of child id and model that the remaining models still ask for. Mandated fills the set
  // and Release reads it, so the first walk must finish before the second starts.
  std::set<std::string> mandated_;
  int depth_ = 0;
  std::list<std::pair<std::string, std::vector<const Entity*>>> below_;
};

// Walks go one level down per child element; a tree deeper than this is refused rather than
// walked on a stack that may not hold it.
constexpr int kMaxDepth = 256;

// One level of a walk, for as long as it lasts.
class Level {
 public:
  // Holds a reference to the plan's counter and raises it for one recursive step. The destructor
  // lowers it again on each way out, including the many early refusals.
  explicit Level(int& depth) : depth_(depth) { ++depth_; }
  ~Level() { --depth_; }
  // A copy would lower the counter a second time without having raised it.
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  bool too_deep() const { return depth_ > kMaxDepth; }

 private:
  int& depth_;
};

Answer TooDeep(const std::string& id) {
  return Refuse(422,
                fmt::format("model: {} lies more than {} child levels below the edited element", id,
                            kMaxDepth));
}

// Adds (id, model) pairs to a visiting set for the life of one walk step.
class Visit {
 public:
  Visit(std::set<std::string>& set, const std::string& id, const Models& models) : set_(set) {
    for (const std::string& m : models) {
      std::string p = Pair(id, m);
      // Remembers just the pairs this step inserted. A pair that was already present, such as a
      // model listed twice, is then erased once and by the step that owns it.
      if (set_.insert(p).second) added_.push_back(std::move(p));
    }
  }
  ~Visit() {
    for (const std::string& p : added_) set_.erase(p);
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  std::set<std::string>& set_;
  std::vector<std::string> added_;
};

// Finds the first model that is already being walked for this id. Callers must ask before they
// construct their Visit, or a step would find its own pairs and report a cycle. The result points
// into models and lives as long as that list.
const std::string* Revisited(const std::set<std::string>& set, const std::string& id,
                             const Models& models) {
  for (const std::string& m : models) {
    if (set.count(Pair(id, m)) > 0) return &m;
  }
  return nullptr;
}

// Builds the key under which the intent supplies ids. From the edited element, whose slot path is
// "", key "pump" gives "pump", and key "motor" below it gives "pump/motor".
std::string SlotPath(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "/" + key;
}

// Within the walks an Answer with code 0 means "carry on"; any other code is a refusal or read
// error that is handed straight up to ComposeModel.
bool Failed(const Answer& a) { return a.code != 0; }

// Declared ahead because Resolve and ResolveChildren call each other, one round per child level.
Answer Resolve(Plan& plan, const Models& models, const std::string& slot_path, const Element& e);

// What all the models of one element together ask of one child slot key. model is the first model
// that declared the slot, kept for conflict messages, and child_models is the union without
// duplicates.
struct ChildReq {
  const Slot* slot;
  std::string model;
  std::string entity_name;
  bool required = false;
  Models child_models;
};

Answer ResolveData(Plan& plan, const std::vector<std::string>& data_order,
                   const std::map<std::string, std::pair<const Slot*, std::string>>& data,
                   const Plan::Around& around, const std::string& slot_path, const Element& e) {
  ComposeInput& in = plan.in();
  const std::string id = e.id();
  // Follows the order in which the models declared their slots, not the sorted order of the map,
  // so records are staged and refusals raised in model order.
  for (const std::string& key : data_order) {
    const Slot& slot = *data.at(key).first;
    const std::string s = SlotPath(slot_path, key);
    std::optional<std::string> tag_id;
    if (!slot.semantic_type.empty()) {
      auto tag = plan.SemanticTag(slot.semantic_type);
      if (!tag.ok()) return FromReadError(tag.error());
      if (!tag->has_value()) {
        return Refuse(409, fmt::format("model: slot {} names unknown semantic type {}", Quote(s),
                                       Quote(slot.semantic_type)));
      }
      tag_id = **tag;
    }
    // Not empty at this point, since Resolve has already refused slots whose data type has no
    // name.
    const std::string wanted(uns::DataTypeName(slot.data_type));
    if (auto sig = around.signals.find(key); sig != around.signals.end()) {
      const Entity& signal = *sig->second;
      // The intent must carry a version for each signal it reuses, even one that turns out to need
      // no change, because the outcome depends on what was read from it.
      if (in.versions.count(signal.key) == 0) {
        return Refuse(422, "model: missing_expected_version: " + signal.key);
      }
      in.snap.Expect(signal.record);
      const std::string have = json::LooseString(signal.payload, "data_type");
      // A signal that states no data type is accepted as it stands. One that states a type must be
      // compatible with the model's, and the stored type is not rewritten in either case.
      if (!have.empty() && !CompatibleDataTypes(have, wanted)) {
        return Refuse(409,
                      fmt::format("model: slot {} has incompatible data_type: signal has {}, model "
                                  "requires {}",
                                  Quote(s), Quote(have), Quote(wanted)));
      }
      const std::string semantic = json::LooseString(signal.payload, "semantic_type_id");
      // An existing semantic type is not overwritten. With tag "t1" wanted, a signal holding "t2"
      // is refused, one holding "t1" is left alone, and one holding none gets "t1" below.
      if (tag_id.has_value() && !semantic.empty() && semantic != *tag_id) {
        return Refuse(
            409, fmt::format("model: slot {} has an incompatible semantic type already assigned",
                             Quote(s)));
      }
      if (tag_id.has_value() && semantic.empty()) {
        // Starts from a full copy because Stage replaces the entire payload; staging just the new
        // field would drop the others.
        json::RawObject p = signal.payload;
        p["semantic_type_id"] = json::Quoted(*tag_id);
        plan.Stage(signal.record.topic, p);
      }
      continue;
    }
    // No id is invented here: a slot that needs a new signal must have one in creates under its
    // full slot path.
    auto created = in.intent.creates.find(s);
    if (created == in.intent.creates.end() || created->second.empty()) {
      return Refuse(422, fmt::format("model: slot {} requires a new signal but no id was supplied",
                                     Quote(s)));
    }
    if (Answer a = plan.Claim(kKindSignal, created->second, s); Failed(a)) return a;
    const std::string path = JoinPath(e.path, uns::Sanitize(key));
    auto occupied = plan.Occupied(true, path);
    if (!occupied.ok()) return FromReadError(occupied.error());
    if (*occupied) {
      return Refuse(409,
                    fmt::format("model: slot {} collides with an existing signal path", Quote(s)));
    }
    json::RawObject p{
        {"data_type", json::Quoted(wanted)},  {"id", json::Quoted(created->second)},
        {"index_type", json::Quoted("time")}, {"is_published", "true"},
        {"name", json::Quoted(key)},          {"system_element_id", json::Quoted(id)}};
    if (!slot.description.empty()) p["description"] = json::Quoted(slot.description);
    if (tag_id.has_value()) p["semantic_type_id"] = json::Quoted(*tag_id);
    if (slot.kind == "computed") p["source"] = json::Quoted("dataops");
    if (!slot.unit.empty()) p["unit"] = json::Quoted(slot.unit);
    plan.Stage(TopicFor("_Signal", in.snap.node_id(), path), p);
    // Recorded so that later slots of this intent see the path as taken; the lookup in Occupied
    // otherwise reads the snapshot, not the staged records.
    plan.Occupy(true, path);
  }
  return Answer{};
}

Answer ResolveChildren(Plan& plan, const std::vector<std::string>& child_order,
                       const std::map<std::string, ChildReq>& children, const Plan::Around& around,
                       const std::string& slot_path, const Element& e) {
  ComposeInput& in = plan.in();
  const std::string id = e.id();
  for (const std::string& key : child_order) {
    const ChildReq& req = children.at(key);
    const std::string s = SlotPath(slot_path, key);
    const std::string& name = req.entity_name;
    // Comes before the required check, so a signal or constant that holds the name leads to a
    // refusal even when the child slot is optional.
    if (auto occ = around.occupants.find(name); occ != around.occupants.end()) {
      return Refuse(409, fmt::format("model: child slot {} is occupied by a {} named {}, not a "
                                     "system element",
                                     Quote(s), occ->second->kind, Quote(name)));
    }
    // An existing child is used for optional slots too: if it is there, it has to satisfy the
    // child models.
    if (auto kid = around.children.find(name); kid != around.children.end()) {
      const Entity& child = *kid->second;
      if (in.versions.count(child.key) == 0) {
        return Refuse(422, "model: missing_expected_version: " + child.key);
      }
      in.snap.Expect(child.record);
      Element next = FromEntity(child);
      Models implements = StringList(next.payload, "implements");
      bool added = false;
      // Adds what is missing and keeps the child's own models in their order. A child with [A, X]
      // that must satisfy A and B ends as [A, X, B]; one that already lists both is not staged.
      for (const std::string& m : req.child_models) {
        if (std::find(implements.begin(), implements.end(), m) == implements.end()) {
          implements.push_back(m);
          added = true;
        }
      }
      if (added) {
        next.payload["implements"] = JSONList(implements);
        plan.Stage(next.topic, next.payload);
      }
      // Runs even if no model was added, since a child that already lists a model may still lack
      // something that a required slot asks for. Just the requested models are resolved, not the
      // others the child implements.
      if (!req.child_models.empty()) {
        if (Answer a = Resolve(plan, req.child_models, s, next); Failed(a)) return a;
      }
      continue;
    }
    // An optional child is taken up when it exists, but its absence does not create one.
    if (!req.required) continue;
    auto created = in.intent.creates.find(s);
    if (created == in.intent.creates.end() || created->second.empty()) {
      return Refuse(
          422, fmt::format("model: slot {} requires a new child element but no id was supplied",
                           Quote(s)));
    }
    if (Answer a = plan.Claim(kKindElement, created->second, s); Failed(a)) return a;
    // The path comes from the entity name, whereas the id was looked up by slot key, so a slot
    // with its own entity_name uses both.
    const std::string path = JoinPath(e.path, uns::Sanitize(name));
    auto occupied = plan.Occupied(false, path);
    if (!occupied.ok()) return FromReadError(occupied.error());
    if (*occupied) {
      return Refuse(409, fmt::format("model: slot {} collides with an existing system element path",
                                     Quote(s)));
    }
    json::RawObject p{{"id", json::Quoted(created->second)},
                      {"name", json::Quoted(name)},
                      {"parent_id", json::Quoted(id)}};
    if (!req.child_models.empty()) p["implements"] = JSONList(req.child_models);
    const std::string topic = TopicFor("_SystemElement", in.snap.node_id(), path);
    // Staged before the recursion below, so a new child element precedes its own signals and
    // children in the resulting records.
    plan.Stage(topic, p);
    plan.Occupy(false, path);
    if (!req.child_models.empty()) {
      // Marked fresh, so Look returns nothing for it and the whole required subtree is created
      // from ids in the intent.
      Element fresh{VersionKey(kKindElement, created->second), topic, path, p, true};
      if (Answer a = Resolve(plan, req.child_models, s, fresh); Failed(a)) return a;
    }
  }
  return Answer{};
}

// Makes one element satisfy the given models. It checks the data types, merges the slots of all
// models into one demand per key, refuses where they contradict each other, and then lets
// ResolveData and ResolveChildren reuse or create. Merging first matters: a slot shared by two
// models leads to one entity, not two.
Answer Resolve(Plan& plan, const Models& models, const std::string& slot_path, const Element& e) {
  const std::string id = e.id();
  if (const std::string* m = Revisited(plan.visiting(), id, models)) {
    return Refuse(409, fmt::format("model: cycle detected: {} revisits {} while resolving child "
                                   "slot path {}",
                                   id, *m, Quote(slot_path)));
  }
  Visit visit(plan.visiting(), id, models);
  Level level(plan.depth());
  if (level.too_deep()) return TooDeep(id);
  // A separate pass over all data slots, optional ones included, so an unknown data type is
  // refused before any slots are merged.
  for (const std::string& name : models) {
    const Model* def = plan.Def(name);
    if (def == nullptr) continue;
    for (const Slot& slot : def->slots) {
      if (!slot.child() && uns::DataTypeName(slot.data_type).empty()) {
        return Refuse(422, fmt::format("model: {} slot {} has unknown data_type {}", name,
                                       Quote(slot.key), Quote(slot.data_type)));
      }
    }
  }
  std::map<std::string, std::pair<const Slot*, std::string>> data;  // key -> (slot, model)
  std::vector<std::string> data_order;
  std::map<std::string, ChildReq> children;
  std::vector<std::string> child_order;
  std::map<std::string, std::string> name_owner;  // entity name -> child slot key
  std::map<std::string, std::pair<std::string, std::string>> computed;  // key -> (model, by)
  for (const std::string& name : models) {
    const Model* def = plan.Def(name);
    if (def == nullptr) continue;
    for (const Slot& slot : def->slots) {
      if (slot.child()) {
        const std::string entity = slot.EntityName();
        auto req = children.find(slot.key);
        if (req != children.end()) {
          // Models may share a child slot key only if they mean the same child, so differing
          // entity names for one key are refused.
          if (req->second.entity_name != entity) {
            return Refuse(409,
                          fmt::format("model: {} and {} disagree on the name for child slot {}",
                                      req->second.model, name, Quote(slot.key)));
          }
        } else {
          // The opposite clash: keys "p1" and "p2" that both name "Pump" would lead to the same
          // child element under two slot paths.
          if (auto owner = name_owner.find(entity); owner != name_owner.end()) {
            return Refuse(409, fmt::format("model: child slots {} and {} both resolve to entity "
                                           "name {}",
                                           Quote(owner->second), Quote(slot.key), Quote(entity)));
          }
          name_owner.emplace(entity, slot.key);
          req = children.emplace(slot.key, ChildReq{&slot, name, entity, false, {}}).first;
          child_order.push_back(slot.key);
        }
        // One model that requires the child is enough, whichever model declared the slot first.
        if (slot.required) req->second.required = true;
        if (!slot.child_model.empty()) {
          if (plan.Def(slot.child_model) == nullptr) {
            return Refuse(409, fmt::format("model: {} slot {} references unknown data model {}",
                                           name, Quote(slot.key), slot.child_model));
          }
          Models& cm = req->second.child_models;
          if (std::find(cm.begin(), cm.end(), slot.child_model) == cm.end()) {
            cm.push_back(slot.child_model);
          }
        }
        continue;
      }
      if (slot.kind == "computed") {
        // Two models may both contain a computed slot if it has the same declarer, as when both
        // take it from one source. Different declarers would mean two computations for one signal.
        // The test precedes the required check, so optional slots can clash as well.
        if (auto c = computed.find(slot.key);
            c != computed.end() && c->second.second != slot.declared_by) {
          return Refuse(409, fmt::format("model: {} and {} both compute {}", c->second.first, name,
                                         Quote(slot.key)));
        }
        computed[slot.key] = {name, slot.declared_by};
      }
      // Optional data slots end here: no signal is created for them, and an existing one is not
      // compared with the slot.
      if (!slot.required) continue;
      if (auto r = data.find(slot.key); r != data.end()) {
        // Compares the declared texts of both slots. Units and descriptions are not compared; for
        // a new signal they come from the first model that required the slot.
        if (r->second.first->data_type != slot.data_type ||
            r->second.first->semantic_type != slot.semantic_type) {
          return Refuse(409, fmt::format("model: {} and {} require incompatible {}",
                                         r->second.second, name, Quote(slot.key)));
        }
        continue;
      }
      data.emplace(slot.key, std::make_pair(&slot, name));
      data_order.push_back(slot.key);
    }
  }
  // Nothing is asked of this element, so the read of its surroundings is skipped.
  if (data.empty() && children.empty()) return Answer{};
  auto around = plan.Look(e);
  if (!around.ok()) return FromReadError(around.error());
  if (Answer a = ResolveData(plan, data_order, data, *around, slot_path, e); Failed(a)) return a;
  return ResolveChildren(plan, child_order, children, *around, slot_path, e);
}

// The pairs (child id, model) that the remaining models still ask for.
Answer Mandated(Plan& plan, std::set<std::string>& visiting, const Models& models,
                const Element& e) {
  const std::string id = e.id();
  // Uses the set passed in rather than the plan's own, which keeps this walk's chain apart from
  // that of Release.
  if (const std::string* m = Revisited(visiting, id, models)) {
    return Refuse(409, fmt::format("model: cycle detected while recomputing still-mandated "
                                   "children: {} revisits {}",
                                   id, *m));
  }
  Visit visit(visiting, id, models);
  Level level(plan.depth());
  if (level.too_deep()) return TooDeep(id);
  auto around = plan.Look(e);
  if (!around.ok()) return FromReadError(around.error());
  for (const std::string& name : models) {
    const Model* def = plan.Def(name);
    // Child models are not checked for existence on this walk; one without a definition
    // contributes no further children.
    if (def == nullptr) continue;
    for (const Slot& slot : def->slots) {
      if (!slot.child() || slot.child_model.empty()) continue;
      auto kid = around->children.find(slot.EntityName());
      if (kid == around->children.end()) continue;
      // Matches children by name as Resolve does, but stages and creates nothing. The pair is
      // noted before descending, and the descent follows just this slot's child model, so the set
      // covers what the remaining models reach, not everything the children happen to implement.
      plan.mandated().insert(Pair(kid->second->id(), slot.child_model));
      if (Answer a = Mandated(plan, visiting, {slot.child_model}, FromEntity(*kid->second));
          Failed(a)) {
        return a;
      }
    }
  }
  return Answer{};
}

// Takes the child models that the removed models asked for off the children, unless
// plan.mandated() still holds the pair, then repeats this one level down for the models just
// released. The children themselves stay in place.
Answer Release(Plan& plan, const Models& removed, const std::string& slot_path, const Element& e) {
  ComposeInput& in = plan.in();
  const std::string id = e.id();
  if (const std::string* m = Revisited(plan.visiting(), id, removed)) {
    return Refuse(409, fmt::format("model: cycle detected: {} revisits {} while releasing child "
                                   "slot path {}",
                                   id, *m, Quote(slot_path)));
  }
  Visit visit(plan.visiting(), id, removed);
  Level level(plan.depth());
  if (level.too_deep()) return TooDeep(id);
  struct Target {
    std::string entity_name;
    Models child_models;
  };
  std::map<std::string, Target> targets;
  std::vector<std::string> order;
  for (const std::string& name : removed) {
    const Model* def = plan.Def(name);
    // An element can still list a model that has no definition any more; there are no slots to
    // follow for it, so it is passed over.
    if (def == nullptr) continue;
    for (const Slot& slot : def->slots) {
      // A child slot without a model put nothing on the child, so there is nothing to take off.
      if (!slot.child() || slot.child_model.empty()) continue;
      const std::string entity = slot.EntityName();
      auto t = targets.find(slot.key);
      if (t == targets.end()) {
        for (const auto& [k, other] : targets) {
          if (other.entity_name == entity) {
            return Refuse(409, fmt::format("model: child slots {} and {} both resolve to entity "
                                           "name {}",
                                           Quote(k), Quote(slot.key), Quote(entity)));
          }
        }
        t = targets.emplace(slot.key, Target{entity, {}}).first;
        order.push_back(slot.key);
      }
      Models& cm = t->second.child_models;
      if (std::find(cm.begin(), cm.end(), slot.child_model) == cm.end())
        cm.push_back(slot.child_model);
    }
  }
  if (order.empty()) return Answer{};
  auto around = plan.Look(e);
  if (!around.ok()) return FromReadError(around.error());
  for (const std::string& key : order) {
    const Target& t = targets.at(key);
    auto kid = around->children.find(t.entity_name);
    if (kid == around->children.end()) continue;
    const Entity& child = *kid->second;
    Models release;
    for (const std::string& m : t.child_models) {
      // If the removed models asked a child for M1 and M2 and a remaining model still asks it for
      // M2, release becomes [M1] and M2 stays on the child.
      if (plan.mandated().count(Pair(child.id(), m)) == 0) release.push_back(m);
    }
    // A child that keeps all its models is left out of the version check, since nothing about it
    // changes.
    if (release.empty()) continue;
    if (in.versions.count(child.key) == 0) {
      return Refuse(422, "model: missing_expected_version: " + child.key);
    }
    in.snap.Expect(child.record);
    Element next = FromEntity(child);
    Models implements = StringList(next.payload, "implements");
    const size_t before = implements.size();
    implements.erase(std::remove_if(implements.begin(), implements.end(),
                                    [&](const std::string& m) {
                                      return std::find(release.begin(), release.end(), m) !=
                                             release.end();
                                    }),
                     implements.end());
    // A child that did not list the released models is not staged, but the walk still goes on
    // below it.
    if (implements.size() != before) {
      next.payload["implements"] = JSONList(implements);
      plan.Stage(next.topic, next.payload);
    }
    // Passes down the released models rather than all of the child's, so whatever its other models
    // placed further down is not touched on their account.
    if (Answer a = Release(plan, release, SlotPath(slot_path, key), next); Failed(a)) return a;
  }
  return Answer{};
}

}  // namespace

// Entry point for the intent. In both actions it.models is the full list the element ends up with,
// not a list of changes, and it replaces "implements" at the end. The intent is validated first,
// then the walks stage their records, and the edited element is compared and staged last.
Answer ComposeModel(ComposeInput& in) {
  const Intent& it = in.intent;
  if (it.entity.kind != kKindElement || it.entity.id.empty()) {
    return Refuse(422, "model: entity must be a system-element");
  }
  if (it.action != "assign" && it.action != "unassign") {
    return Refuse(
        422, fmt::format("model: action must be assign or unassign, got {}", Quote(it.action)));
  }
  Required found = RequireEntity(in, kKindElement, it.entity.id);
  if (found.refusal.code != 0) return Prefixed("model: ", found.refusal);
  auto records = in.snap.store().KVScanAll("_DataModel");
  if (!records.ok()) return FromReadError(records.error());
  std::map<std::string, Model> defs;
  for (const uns::KVRecord& r : *records) {
    auto m = DecodeModel(r);
    // One unreadable model record refuses the intent, even if none of the requested models refers
    // to it.
    if (!m.ok()) return Refuse(422, m.error().message());
    // Copied out first, because the same call moves *m into the map and m->name along with it. If
    // two records share a name, the one scanned later is kept.
    std::string name = m->name;
    defs.insert_or_assign(std::move(name), std::move(*m));
  }
  for (const std::string& name : it.models) {
    if (defs.count(name) == 0) return Refuse(422, "model: unknown data model " + name);
  }
  Plan plan(in, std::move(defs));
  const Element element = FromEntity(*found.entity);
  if (it.action == "assign") {
    if (Answer a = Resolve(plan, it.models, "", element); Failed(a)) return a;
  } else {
    Models removed;
    // Works out what is dropped: with "implements" at [A, B, B] and the intent listing A, removed
    // is [B]. Models in the intent that the element did not list are not resolved on this branch.
    for (const std::string& m : StringList(element.payload, "implements")) {
      if (std::find(it.models.begin(), it.models.end(), m) == it.models.end() &&
          std::find(removed.begin(), removed.end(), m) == removed.end()) {
        removed.push_back(m);
      }
    }
    if (!removed.empty()) {
      std::set<std::string> visiting;
      // Has to complete over the whole subtree before Release starts; with a partly filled set,
      // Release would strip models that a remaining model still needs.
      if (Answer a = Mandated(plan, visiting, it.models, element); Failed(a)) return a;
      if (Answer a = Release(plan, removed, "", element); Failed(a)) return a;
    }
  }
  json::RawObject copy = element.payload;
  copy["id"] = json::Quoted(it.entity.id);
  copy["implements"] = JSONList(it.models);
  // Both sides are encoded with sorted keys, so the order of fields makes no difference and the
  // element is staged only when its content changes.
  if (json::EncodeSortedRaw(copy) != json::EncodeSortedRaw(element.payload))
    plan.Stage(element.topic, copy);
  // Counts the distinct records of the whole edit, including those staged for child elements,
  // because they are meant to change together or not at all.
  if (plan.order().size() > kMaxRecords) {
    return Refuse(422,
                  fmt::format("model: at most {} entities may be changed atomically", kMaxRecords));
  }
  const std::string models = ListText(it.models);
  // Nothing staged means that the element and the children that were walked already fit, which is
  // reported as a conflict rather than as an empty success.
  if (plan.order().empty()) {
    return Refuse(409,
                  fmt::format("model_unchanged: {} already implements {}", it.entity.id, models));
  }
  std::vector<uns::StateRecord> out;
  out.reserve(plan.order().size());
  for (const std::string& topic : plan.order()) out.push_back({topic, plan.staged().at(topic)});
  return Success(
      fmt::format("model {}: {} now implements {}",
                  it.action == "assign" ? "assigned" : "unassigned", it.entity.id, models),
      std::move(out));
}

}  // namespace nerra::edit
