// The binding intent: signals bound to, unbound from, or created for the data tags of one
// connector's catalogue. One tag has at most one signal, one signal at most one tag.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "base/text.h"
#include "edit/compose.h"
#include "json/json.h"
#include "uns/paths.h"

namespace nerra::edit {
namespace {

// Reduces a type name to a form that can be compared: outer blanks, inner separators and case are
// dropped, then known aliases map to one family. " Float-64 " becomes "float64" and then "float".
// A name without an alias is returned in its reduced form.
std::string Normalised(std::string_view name) {
  std::string s;
  size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  for (char c : name.substr(b, e - b)) {
    if (c == '_' || c == '-' || c == ' ') continue;
    s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Keys must be in the reduced form, or the lookup never meets them. Widths not listed stay
  // distinct: "int32" remains "int32" and so does not match "int64", which becomes "integer".
  static const std::map<std::string, std::string, std::less<>> kFamilies = {
      {"int", "integer"},     {"int64", "integer"}, {"integer", "integer"}, {"bool", "boolean"},
      {"boolean", "boolean"}, {"float", "float"},   {"double", "float"},    {"float64", "float"},
      {"str", "string"},      {"text", "string"},   {"string", "string"},
  };
  if (auto it = kFamilies.find(s); it != kFamilies.end()) return it->second;
  return s;
}

// The signals as the operations leave them, and the records they stage.
struct Working {
  // The payload is the signal as the operations so far leave it, while `entity` keeps pointing at
  // what was read.
  struct Signal {
    const Entity* entity = nullptr;  // the retained signal; nullptr for one created here
    std::string topic;
    json::RawObject payload;
  };
  std::map<std::string, Signal> signals;  // by id
  // Paths of the retained signals and of those created by this intent, used to detect name
  // collisions.
  std::set<std::string> paths;
  // This map and `tag_of` are two views of the same bindings, so change them together through Bind
  // and Unbind.
  std::map<std::string, std::string> signal_of;  // tag -> signal
  std::map<std::string, std::string> tag_of;     // signal -> tag
  std::vector<std::string> order;                // staged topics, first touch first
  std::map<std::string, std::string> staged;     // topic -> payload

  void Bind(const std::string& signal, const std::string& tag) {
    // The signal's former tag is released before the new entry is written. In the other order,
    // binding a signal again to the tag it holds would erase the entry just made. Another holder
    // of `tag` is not released here; callers refuse that case first.
    if (auto old = tag_of.find(signal); old != tag_of.end()) signal_of.erase(old->second);
    signal_of[tag] = signal;
    tag_of[signal] = tag;
  }
  void Unbind(const std::string& tag) {
    // The signal's side goes first because its key is read from the entry erased next. A tag
    // without a holder is left as it is.
    if (auto held = signal_of.find(tag); held != signal_of.end()) {
      tag_of.erase(held->second);
      signal_of.erase(held);
    }
  }
  void Stage(const std::string& topic, std::string payload) {
    // A later touch replaces the payload but keeps the topic's first place. Unbinding a signal
    // from t1 and then binding it to t2 thus gives one record, holding t2.
    if (staged.count(topic) == 0) order.push_back(topic);
    staged[topic] = std::move(payload);
  }
  // The holder of a tag decides a bind: the commit must find a retained signal as read.
  void Expect(Snapshot& snap, const std::string& signal) const {
    // A signal created by this intent has no retained record to expect, so it is passed over.
    if (auto s = signals.find(signal); s != signals.end() && s->second.entity != nullptr) {
      snap.Expect(s->second.entity->record);
    }
  }
  // The staged records, in the order they were first touched.
  std::vector<uns::StateRecord> Records() {
    std::vector<uns::StateRecord> records;
    records.reserve(order.size());
    for (const std::string& topic : order)
      records.push_back(uns::StateRecord{topic, staged[topic]});
    return records;
  }
};

// The intent's shape and the catalogue it binds against, whose tags land in `tags`. Code 0 when
// the operations may be applied.
Answer ReadCatalogue(ComposeInput& in, std::map<std::string, Catalogue::Tag>& tags) {
  const Intent& it = in.intent;
  if (it.connector_id.empty()) return Refuse(422, "binding: connector_id is required");
  if (it.operations.empty()) return Refuse(422, "binding: operations are required");
  if (it.operations.size() > kMaxRecords) {
    return Refuse(422, fmt::format("binding: at most {} operations are allowed", kMaxRecords));
  }
  auto catalogue = in.snap.CatalogueOf(it.connector_id);
  if (!catalogue.ok()) return FromReadError(catalogue.error());
  // A failed read and an absent catalogue are told apart: the first is passed on as a read error,
  // the second is a conflict.
  if (*catalogue == nullptr) return Refuse(409, "binding: connector catalogue not found");
  const std::string catalogue_key = VersionKey(kKindCatalogue, it.connector_id);
  // Only the presence of a version is tested here. The caller has to state which catalogue it
  // worked from, since the tags and their stale marks decide the outcome.
  if (in.versions.count(catalogue_key) == 0) {
    return Refuse(422, "binding: missing_expected_version: " + catalogue_key);
  }
  // If a catalogue lists a tag id twice, `emplace` keeps the first.
  for (const Catalogue::Tag& t : (*catalogue)->tags) tags.emplace(t.id, t);
  return Answer{};
}

// Every retained signal, its path and the tag it is bound to, into `w`. Code 0 when read.
Answer ReadSignals(ComposeInput& in, Working& w) {
  // All retained signals are loaded, not just those the operations name, because a tag's holder or
  // a colliding path may belong to any of them.
  auto all = in.snap.AllOfKind(kKindSignal);
  if (!all.ok()) return FromReadError(all.error());
  for (const Entity* s : *all) {
    w.signals.emplace(s->id(), Working::Signal{s, s->record.topic, s->payload});
    w.paths.insert(s->record.path);
    // A "data_tag" that is empty or cannot be read as a string leaves the signal counted as
    // unbound.
    auto tag = json::MemberString(s->payload, "data_tag");
    if (tag.ok() && !tag->empty()) {
      w.signal_of[*tag] = s->id();
      w.tag_of[s->id()] = *tag;
    }
  }
  return Answer{};
}

// A bind or an unbind of a retained signal; `holder` the signal the tag is bound to, if any.
// Code 0 when applied.
Answer BindOrUnbind(ComposeInput& in, Working& w, const BindingOp& op, const Catalogue::Tag& tag,
                    const std::optional<std::string>& holder) {
  auto sig = w.signals.find(op.signal_id);
  if (sig == w.signals.end()) {
    return Refuse(
        422, fmt::format("binding: operation {} names unknown signal {}", op.id, op.signal_id));
  }
  const std::string key = VersionKey(kKindSignal, op.signal_id);
  // A signal created earlier in the same intent is known to `w` but has no retained entity, so
  // naming it in a bind or unbind ends here as well, even if a version was sent.
  if (in.versions.count(key) == 0 || sig->second.entity == nullptr) {
    return Refuse(422, "binding: missing_expected_version: " + key);
  }
  w.Expect(in.snap, op.signal_id);
  json::RawObject payload = sig->second.payload;
  if (op.kind == "bind") {
    // When the holder is this very signal, both conflict checks let it through, and the bind is
    // staged again with the same tag.
    if (holder.has_value() && *holder != op.signal_id) {
      return Refuse(409, fmt::format("binding: tag {} is already bound to {}", op.tag_id, *holder));
    }
    // A signal that holds another tag is not moved implicitly. To go from t1 to t2, the caller
    // sends an unbind of t1 before the bind of t2.
    if (!holder.has_value()) {
      if (auto own = w.tag_of.find(op.signal_id); own != w.tag_of.end()) {
        return Refuse(409, fmt::format("binding: signal {} is already bound to {}", op.signal_id,
                                       own->second));
      }
    }
    // The types are compared only if both the signal and the tag declare one; a missing type on
    // either side does not block the bind.
    auto type = json::MemberString(payload, "data_type");
    if (type.ok() && !type->empty() && !tag.data_type.empty() &&
        !CompatibleDataTypes(*type, tag.data_type)) {
      return Refuse(409, "binding: datatype mismatch for operation " + op.id);
    }
    payload["data_tag"] = json::Quoted(op.tag_id);
    w.Bind(op.signal_id, op.tag_id);
  } else {
    // An unbind must name the exact pair, so a caller with an outdated picture cannot release a
    // different tag.
    auto own = w.tag_of.find(op.signal_id);
    if (own == w.tag_of.end() || own->second != op.tag_id) {
      return Refuse(
          409, fmt::format("binding: signal {} is not bound to tag {}", op.signal_id, op.tag_id));
    }
    payload.erase("data_tag");
    w.Unbind(op.tag_id);
  }
  // The payload is encoded before it is moved into `w`, where the next operation on this signal
  // starts from it.
  w.Stage(sig->second.topic, json::EncodeSortedRaw(payload));
  sig->second.payload = std::move(payload);
  return Answer{};
}

// A new signal below an element, bound to the tag; `holder` as for BindOrUnbind. Code 0 when
// applied.
Answer CreateAndBind(ComposeInput& in, Working& w, const BindingOp& op, const Catalogue::Tag& tag,
                     const std::optional<std::string>& holder) {
  if (op.signal_id.empty() || op.parent_id.empty() || op.name.empty()) {
    return Refuse(
        422, fmt::format("binding: operation {} requires signal_id, parent_id and name", op.id));
  }
  if (w.signals.count(op.signal_id) > 0) {
    return Refuse(409, fmt::format("binding: signal {} already exists", op.signal_id));
  }
  // Unlike a bind, a create has no case where the tag may already have a holder.
  if (holder.has_value()) {
    return Refuse(409, fmt::format("binding: tag {} is already bound to {}", op.tag_id, *holder));
  }
  if (auto own = w.tag_of.find(op.signal_id); own != w.tag_of.end()) {
    return Refuse(409,
                  fmt::format("binding: tag {} is already bound to {}", op.tag_id, op.signal_id));
  }
  Required parent = RequireEntity(in, kKindElement, op.parent_id);
  if (parent.refusal.code != 0) return Prefixed("binding: ", parent.refusal);
  // The collision test uses the sanitised name, so two different names that sanitise to the same
  // segment count as the same position. Signals created earlier in this intent are in `paths` too.
  const std::string path = JoinPath(parent.entity->record.path, uns::Sanitize(op.name));
  if (w.paths.count(path) > 0) {
    return Refuse(409,
                  fmt::format("binding: signal name {} collides below target", Quote(op.name)));
  }
  // Values are raw JSON text: strings have to go through Quoted, while true is written as a bare
  // literal.
  json::RawObject payload{
      {"data_tag", json::Quoted(op.tag_id)}, {"id", json::Quoted(op.signal_id)},
      {"index_type", json::Quoted("time")},  {"is_published", "true"},
      {"name", json::Quoted(op.name)},       {"system_element_id", json::Quoted(op.parent_id)}};
  if (!tag.data_type.empty()) payload["data_type"] = json::Quoted(tag.data_type);
  const std::string topic = TopicFor("_Signal", in.snap.node_id(), path);
  w.Stage(topic, json::EncodeSortedRaw(payload));
  w.Bind(op.signal_id, op.tag_id);
  w.paths.insert(path);
  // The null entity marks the signal as created here; Expect and BindOrUnbind both depend on that
  // mark. The payload is moved last, after it has been encoded for staging.
  w.signals.emplace(op.signal_id, Working::Signal{nullptr, topic, std::move(payload)});
  return Answer{};
}

// One operation, judged against what the operations before it left in `w`. Code 0 when applied.
Answer ApplyOperation(ComposeInput& in, Working& w,
                      const std::map<std::string, Catalogue::Tag>& tags, const BindingOp& op) {
  auto tag = tags.find(op.tag_id);
  if (tag == tags.end()) {
    return Refuse(422, fmt::format("binding: operation {} names unknown tag {}", op.id, op.tag_id));
  }
  // This comes before the kind is looked at, so a stale tag refuses an unbind as well as a bind.
  if (tag->second.stale) return Refuse(409, fmt::format("binding: tag {} is stale", op.tag_id));
  std::optional<std::string> holder;
  if (auto held = w.signal_of.find(op.tag_id); held != w.signal_of.end()) {
    // The holder is copied out of the map, because Bind and Unbind erase entries while it is still
    // in use.
    holder = held->second;
    w.Expect(in.snap, *holder);
  }
  if (op.kind == "bind" || op.kind == "unbind") return BindOrUnbind(in, w, op, tag->second, holder);
  if (op.kind != "create_signal_and_bind") {
    return Refuse(422,
                  fmt::format("binding: operation {} has unknown kind {}", op.id, Quote(op.kind)));
  }
  return CreateAndBind(in, w, op, tag->second, holder);
}

}  // namespace

// Two names that both reduce to nothing are not a match. "Int 64" and "integer" are compatible,
// since both end as "integer".
bool CompatibleDataTypes(std::string_view a, std::string_view b) {
  const std::string x = Normalised(a);
  return !x.empty() && x == Normalised(b);
}

// The operations run in the caller's order on one working state, so each sees the effects of those
// before it. Records are handed out only after the last one succeeds; the first refusal drops
// everything staged.
Answer ComposeBinding(ComposeInput& in) {
  const Intent& it = in.intent;
  std::map<std::string, Catalogue::Tag> tags;
  if (Answer refused = ReadCatalogue(in, tags); refused.code != 0) return refused;
  Working w;
  if (Answer refused = ReadSignals(in, w); refused.code != 0) return refused;
  std::set<std::string> seen;
  for (size_t i = 0; i < it.operations.size(); ++i) {
    const BindingOp& op = it.operations[i];
    // The refusal gives the position, counted from 0, because the id itself may be empty.
    if (op.id.empty() || !seen.insert(op.id).second) {
      return Refuse(422, fmt::format("binding: operation {} has a missing or duplicate id", i));
    }
    if (Answer refused = ApplyOperation(in, w, tags, op); refused.code != 0) return refused;
  }
  // The count is of operations, not of records: an unbind and a bind of one signal are two
  // operations but one record.
  return Success(fmt::format("applied {} binding operations", it.operations.size()), w.Records());
}

}  // namespace nerra::edit
