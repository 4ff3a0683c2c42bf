/*
 * Turns raw JSON command bodies into string fields, reads the retained records of one contract on
 * this node, and maps store outcomes to numbered answers. A verb decodes its payload first, and
 * the decoders parse the whole text before picking out raw members. Decoding errors become 422
 * through Unreadable, failed reads become 500 through ReadFailed. Checked records then end in one
 * batch through CommitUpsert or CommitDelete, or through CommitPlanned, which plans again when the
 * records it relied on have changed.
 */
#include <boost/json/value.hpp>

#include "base/text.h"
#include "configure/internal.h"
#include "json/json.h"
#include "json/raw.h"
#include "uns/paths.h"
#include "uns/topic.h"

namespace nerra::configure::internal {
namespace {

// How often a guarded commit is planned anew before the command gives up.
constexpr int kCommitAttempts = 8;

// Codes without a word of their own, such as 404 and 422, come out as "invalid".
std::string_view ResultWord(int code) {
  switch (code) {
    case 200:
      return "ok";
    case 403:
      return "denied";
    case 409:
      return "conflict";
    case 500:
      return "error";
    default:
      return "invalid";
  }
}

Error WrongType(json::RawKind kind, std::string_view into) {
  return json::CannotUnmarshal(json::KindName(kind), into);
}

// The members of a body object: an object, or null for none.
Result<std::map<std::string, std::string_view, std::less<>>> BodyMembers(std::string_view text,
                                                                         std::string_view what) {
  const json::RawKind kind = json::KindOf(text);
  // A null body counts as an object without members, so a list command sees an empty list rather
  // than a type error.
  if (kind == json::RawKind::kNull) return std::map<std::string, std::string_view, std::less<>>();
  auto members = json::RawMemberMap(text);
  if (!members) return WrongType(kind, what);
  return std::move(*members);
}

// Null gives an empty string, so for a text field callers cannot tell null, absent and "" apart.
Result<std::string> TextValue(std::string_view raw, std::string_view key) {
  const json::RawKind kind = json::KindOf(raw);
  if (kind == json::RawKind::kNull) return std::string();
  auto s = json::RawString(raw);
  if (!s) return WrongType(kind, fmt::format("field {} of type string", Quote(key)));
  return std::move(*s);
}

// Puts an entry in the result for every spec, present in the body or not, which is why callers can
// use at() without a check. Members that no spec names are ignored. With specs path (text) and
// element (raw), {"path":"a","element":{"id":"x"}} gives path a and element {"id":"x"}.
Result<Fields> FieldsOf(std::string_view text, std::initializer_list<FieldSpec> specs,
                        std::string_view what) {
  NERRA_ASSIGN_OR_RETURN(auto members, BodyMembers(text, what));
  Fields out;
  for (const FieldSpec& spec : specs) {
    auto it = members.find(spec.key);
    if (it == members.end()) {
      out.emplace(spec.key, std::string());
    } else if (spec.raw) {
      // A raw member keeps its JSON text unparsed, so it can be stored as sent. An explicit null
      // stays the text null here and is not empty, unlike an absent member.
      out.emplace(spec.key, std::string(it->second));
    } else {
      NERRA_ASSIGN_OR_RETURN(std::string s, TextValue(it->second, spec.key));
      out.emplace(spec.key, std::move(s));
    }
  }
  return out;
}

// The elements of a list member: an array, or absent or null for none.
Result<std::vector<std::string_view>> ListElements(std::string_view payload,
                                                   std::string_view list_key) {
  // The parsed value is dropped: this step makes malformed JSON anywhere in the payload fail
  // before the raw helpers pick it apart.
  NERRA_ASSIGN_OR_RETURN(auto valid, ParseJSON(payload));
  (void)valid;
  NERRA_ASSIGN_OR_RETURN(auto members, BodyMembers(payload, "a command body object"));
  auto it = members.find(list_key);
  if (it == members.end() || json::KindOf(it->second) == json::RawKind::kNull) {
    return std::vector<std::string_view>();
  }
  auto elements = json::RawElements(it->second);
  if (!elements) {
    return WrongType(json::KindOf(it->second),
                     fmt::format("field {} of type array", Quote(list_key)));
  }
  return std::move(*elements);
}

}  // namespace

ExecResult Done(std::string message, std::vector<uns::StateWrite> writes) {
  return ExecResult{200, std::move(message), "ok", std::move(writes)};
}

ExecResult Refuse(int code, std::string message) {
  return ExecResult{code, std::move(message), std::string(ResultWord(code)), {}};
}

ExecResult Unreadable(std::string_view verb, const Error& err) {
  return Refuse(422, fmt::format("{}: unreadable payload: {}", verb, err));
}

ExecResult ReadFailed(std::string_view verb, const Error& err) {
  return Refuse(500, fmt::format("{}: {}", verb, err.message()));
}

// Invalid UTF-8 is replaced in a copy made for the parser; the caller's text stays as it was.
Result<boost::json::value> ParseJSON(std::string_view text) {
  if (ValidUTF8(text)) return json::Parse(text);
  return json::Parse(uns::ReplaceInvalidUTF8(text));
}

// Keeps the order of the list, so the index a verb reports in a refusal is the entry's position in
// the body. One element of the wrong type fails the whole list.
Result<std::vector<Fields>> DecodeList(std::string_view payload, std::string_view list_key,
                                       std::initializer_list<FieldSpec> fields) {
  NERRA_ASSIGN_OR_RETURN(auto elements, ListElements(payload, list_key));
  std::vector<Fields> out;
  const std::string what = fmt::format("an element of field {}", Quote(list_key));
  for (std::string_view el : elements) {
    NERRA_ASSIGN_OR_RETURN(Fields f, FieldsOf(el, fields, what));
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<std::string>> DecodeTexts(std::string_view payload, std::string_view list_key) {
  NERRA_ASSIGN_OR_RETURN(auto elements, ListElements(payload, list_key));
  std::vector<std::string> out;
  for (std::string_view el : elements) {
    NERRA_ASSIGN_OR_RETURN(std::string s, TextValue(el, list_key));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Fields> DecodeFields(std::string_view payload, std::initializer_list<FieldSpec> fields) {
  NERRA_ASSIGN_OR_RETURN(auto valid, ParseJSON(payload));
  (void)valid;
  return FieldsOf(payload, fields, "a command body object");
}

Result<std::string> DecodeID(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, ParseJSON(payload));
  if (v.is_null()) return std::string();
  if (!v.is_object()) return json::CannotUnmarshal(json::KindName(v), "an object");
  return json::TextField(v.get_object(), "id");
}

bool IsObject(std::string_view text) {
  auto v = ParseJSON(text);
  return v.ok() && v->is_object();
}

// For contract "_Resource", node "n1" and path "a/b" this gives the prefix followed by
// "_Resource/n1/a/b". No separator is added after the prefix.
std::string StateTopic(std::string_view contract, std::string_view node, std::string_view path) {
  std::string out(uns::Prefix());
  out.append(contract).append("/").append(node).append("/").append(path);
  return out;
}

Result<Retained> ScanRetained(const Env& env, std::string_view contract) {
  auto records = env.store.KVScan(contract, env.node);
  if (!records.ok()) {
    return Wrapf(std::move(records).error(), "read the retained {} records", contract);
  }
  Retained out;
  for (uns::KVRecord& r : *records) {
    // The key is copied out first because the record, topic included, is moved into the map on the
    // next line.
    std::string topic = r.topic;
    out.insert_or_assign(std::move(topic), std::move(r));
  }
  return out;
}

Claims::Claims(const Retained& retained) {
  // One node and one contract: topic order is the last-value table's path order, and a later
  // record of an id wins.
  for (const auto& [topic, r] : retained) {
    // A record whose id is missing or unreadable claims nothing.
    auto id = DecodeID(r.payload);
    if (id.ok() && !id->empty()) at_[*id] = r.path;
  }
}

// Records the id at the path, or answers the other path that already has it. If x is at a,
// claiming x at a again passes, while claiming x at b answers a. A new id is remembered, so a
// second entry of the same batch that puts it elsewhere is caught too.
std::optional<std::string> Claims::Claim(const std::string& id, const std::string& path) {
  auto [it, inserted] = at_.emplace(id, path);
  if (!inserted && it->second != path) return it->second;
  return std::nullopt;
}

namespace {

// A commit that failed: the node refused the records (the command's fault, 422) or could not
// store them (the node's, 500).
ExecResult CommitFailed(std::string_view verb, const Error& err) {
  if (Is(err, uns::ErrCommitDenied)) return Refuse(403, fmt::format("{}: denied: {}", verb, err));
  if (Is(err, uns::ErrCommitRefused))
    return Refuse(422, fmt::format("{}: rejected: {}", verb, err));
  ExecResult failed = Refuse(500, fmt::format("{}: failed: {}", verb, err));
  // The error is kept as the cause here so that callers such as AuthorElementAt can wrap it.
  failed.cause = err;
  return failed;
}

}  // namespace

ExecResult CommitUpsert(const Env& env, std::string_view verb,
                        const std::vector<uns::StateRecord>& records) {
  auto writes = env.store.PublishBatch(records);
  if (!writes.ok()) return CommitFailed(verb, writes.error());
  return Done(fmt::format("upserted {}", records.size()), std::move(*writes));
}

// A single absent name turns the whole delete into a 404 that lists all the absent names, and no
// tombstone is published.
ExecResult CommitDelete(const Env& env, std::string_view verb, std::string_view absent_prefix,
                        const std::vector<uns::StateRecord>& tombstones,
                        const std::vector<std::string>& absent) {
  if (!absent.empty()) {
    std::string list;
    for (const std::string& a : absent) list += (list.empty() ? "" : ", ") + a;
    return Refuse(404, fmt::format("{}{}", absent_prefix, list));
  }
  auto writes = env.store.PublishBatch(tombstones);
  if (!writes.ok()) return CommitFailed(verb, writes.error());
  return Done(fmt::format("deleted {}", tombstones.size()), std::move(*writes));
}

// The first offset noted for a topic stands. Later calls for it change nothing, so the commit is
// guarded by the earliest read of the plan.
void Expect(Plan& plan, std::string_view topic, uint64_t offset) {
  for (const uns::KVExpectation& e : plan.expected) {
    if (e.topic == topic) return;
  }
  plan.expected.push_back(uns::KVExpectation{std::string(topic), offset});
}

// Calls make_plan afresh on each attempt, so it must reread what it depends on and not reuse
// results of an earlier call. It can end the command early by returning an answer instead of a
// plan.
ExecResult CommitPlanned(const Env& env, std::string_view verb,
                         const std::function<std::variant<Plan, ExecResult>()>& make_plan) {
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    auto made = make_plan();
    if (auto* answer = std::get_if<ExecResult>(&made)) return std::move(*answer);
    Plan& plan = std::get<Plan>(made);
    // A plan without records is a success that writes nothing.
    if (plan.records.empty()) return Done(std::move(plan.message));
    // An error ends the command, whereas a success holding no writes means an expectation no
    // longer held, and the loop plans again.
    auto writes = env.store.PublishBatchIfUnchanged(plan.records, plan.expected);
    if (!writes.ok()) return CommitFailed(verb, writes.error());
    if (writes->has_value()) return Done(std::move(plan.message), std::move(**writes));
  }
  return Refuse(409,
                fmt::format("{}: the records it read kept changing while it ran ({} attempts); "
                            "nothing was written",
                            verb, kCommitAttempts));
}

}  // namespace nerra::configure::internal
