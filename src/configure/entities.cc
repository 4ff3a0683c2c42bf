// The platform-entity and definition verbs.
#include <array>
#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "configure/internal.h"
#include "json/json.h"
#include "json/raw.h"
#include "uns/groups.h"
#include "uns/paths.h"
#include "uns/topic.h"

namespace nerra::configure::internal {
namespace {

using uns::StateRecord;

constexpr std::string_view kAlarmConfig = "_AlarmNotificationConfig";
// Serves as both path segment and id, so the record's path is
// "_nerra/alarm-notification-config/alarm-notification-config".
constexpr std::string_view kAlarmConfigID = "alarm-notification-config";

struct PlatformEntity {
  std::string_view contract;
  std::string_view kind;  // the path segment under "_nerra"
};
// The contracts that the entity verbs accept. A row added here opens its contract to both upsert
// and delete, because both go through PlatformPath.
constexpr std::array<PlatformEntity, 3> kPlatformEntities = {{
    {"_Node", "nodes"},
    {"_ExternalReference", "external-references"},
    {kAlarmConfig, kAlarmConfigID},
}};

// The path of a platform entity ("_nerra/<kind>/<id>"), or the reason the verbs refuse the
// contract.
Result<std::string> PlatformPath(std::string_view contract, std::string_view id) {
  // These contracts are not in the table and would be refused anyway; testing them first gives the
  // sender a more exact reason.
  for (std::string_view observed :
       {"_ServiceDetails", "_EnrolledIdentity", "_NotificationConfigStatus"}) {
    if (contract == observed) {
      return Errorf("{} is observed state and has its own writer", contract);
    }
  }
  for (const PlatformEntity& e : kPlatformEntities) {
    // For "_Node" and id "n1" this gives "_nerra/nodes/n1". Callers also pass an empty id when
    // they just want to know whether the contract is accepted.
    if (e.contract == contract) return fmt::format("_nerra/{}/{}", e.kind, id);
  }
  return Errorf("{} is not a platform-inventory entity authored by this command", contract);
}

// The id rule of the node's one alarm-notification settings record and, on upsert, its target.
Status CheckEntityIdentity(const Env& env, std::string_view contract, std::string_view id,
                           const std::string* payload) {
  // Other contracts have no identity rule here and pass.
  if (contract != kAlarmConfig) return OkStatus();
  if (id != kAlarmConfigID) {
    return Error::New("_AlarmNotificationConfig id must be alarm-notification-config");
  }
  // A delete has no payload, so for it the fixed id is the whole check.
  if (payload == nullptr) return OkStatus();
  auto target = [&]() -> Result<std::string> {
    NERRA_ASSIGN_OR_RETURN(boost::json::value v, ParseJSON(*payload));
    // A null entity yields an empty target, which is then refused as missing rather than as
    // unreadable.
    if (v.is_null()) return std::string();
    if (!v.is_object()) return json::CannotUnmarshal(json::KindName(v), "an object");
    return json::TextField(v.get_object(), "target_node_id");
  }();
  if (!target.ok()) {
    return Error::Wrapping(
        fmt::format("_AlarmNotificationConfig is unreadable: {}", target.error().message()),
        target.error());
  }
  if (target->empty()) return Error::New("_AlarmNotificationConfig target_node_id is required");
  // The settings record is stored under this node, so it may not name another one as its target.
  if (*target != env.node) {
    return Errorf("_AlarmNotificationConfig target_node_id {} must equal local node {}",
                  Quote(*target), Quote(env.node));
  }
  return OkStatus();
}

// The node's own record keeps the root element stored before when it is sent without one, unless
// the node itself sends it from a known position.
Result<std::string> KeepOwnPosition(const Env& env, const std::string& payload) {
  // A node that knows its position is believed as sent, even when it sends no root element.
  if (env.node_knows_position) return payload;
  auto sent = json::RawMemberMap(payload);
  if (!IsObject(payload) || !sent) return payload;
  auto own = sent->find("root_system_element_id");
  if (own != sent->end()) {
    auto s = json::RawString(own->second);
    // A root element that is sent as a non-empty string wins over the stored one. Null, an empty
    // string or another type counts as not sent, and the stored value is looked up.
    if (s && !s->empty()) return payload;
  }
  auto stored = env.store.KVGet(StateTopic("_Node", env.node, "_nerra/nodes/" + env.node));
  // A failed read is reported instead of passing the payload on, since storing it as sent could
  // drop the root element that was there.
  if (!stored.ok()) return std::move(stored).error();
  if (!stored->has_value() || !IsObject(**stored)) return payload;
  auto old = json::RawMemberMap(**stored);
  if (!old) return payload;
  auto kept = old->find("root_system_element_id");
  if (kept == old->end()) return payload;
  auto kept_text = json::RawString(kept->second);
  if (!kept_text || kept_text->empty()) return payload;
  // Values are carried as raw JSON text, so they are not decoded and encoded again. Sent
  // {"id":"n1","name":"A"} with stored root "e1" becomes
  // {"id":"n1","name":"A","root_system_element_id":"e1"}. No other member is taken from the stored
  // record: one that the sender left out is gone after the upsert.
  std::map<std::string, std::string, std::less<>> merged;
  for (const auto& [key, value] : *sent) merged.emplace(key, std::string(value));
  merged.insert_or_assign("root_system_element_id", std::string(kept->second));
  return json::EncodeSortedRaw(merged);
}

// Definitions: the built-in contracts of class definition, whatever a bundle says.
Status CheckDefinitionContract(size_t i, std::string_view contract) {
  if (contract.empty()) return Errorf("definition/upsert: entry {} has no contract", i);
  // The class comes from the contract name through uns::ClassOf, so no list of definition
  // contracts is kept here.
  if (uns::ClassOf(contract) != uns::ClassDefinition) {
    return Errorf(
        "definition: entry {} names {}, which is not a definition — this door authors "
        "definitions, and they are the records that descend the tree",
        i, contract);
  }
  return OkStatus();
}

// Scopes are matched exactly against this list; one unknown scope refuses the whole token.
constexpr std::array<std::string_view, 5> kScopes = {"api", "i3x", "mcp", "broker-http",
                                                     "broker-mqtt"};

// The checks of a token or group definition; answers the grants it carries.
Result<std::vector<std::string>> CheckDefinitionContents(std::string_view contract,
                                                         std::string_view payload) {
  // Stays empty for contracts other than tokens and groups, whose contents are not examined here.
  std::vector<std::string> grants;
  if (contract == "_PersonalAccessToken") {
    auto t = uns::ParsePersonalAccessToken(payload);
    if (!t.ok()) {
      return Error::Wrapping("unreadable personal access token: " + t.error().message(), t.error());
    }
    auto digest = HexDecode(t->hashed_secret);
    // Both tests are needed. A SHA-256 digest is 32 bytes, which is 64 hex digits, and decoding
    // alone would not settle the length.
    if (t->hashed_secret.size() != 64 || !digest.ok()) {
      return Error::New("hashed_secret must be a SHA-256 hex digest");
    }
    if (t->owner_sub.empty()) return Error::New("owner_sub is required");
    if (t->scopes.empty()) return Error::New("scopes must not be empty");
    for (const std::string& s : t->scopes) {
      if (std::find(kScopes.begin(), kScopes.end(), s) == kScopes.end()) {
        return Errorf("unknown scope {}", Quote(s));
      }
    }
    // The expiry is optional, and its format is checked when one is given.
    if (!t->expires_at.empty() && !ParseRFC3339Timestamp(t->expires_at).ok()) {
      return Error::New("expires_at must be RFC3339");
    }
    grants = std::move(t->grants);
  } else if (contract == "_Group") {
    auto g = [&]() -> Result<std::vector<std::string>> {
      NERRA_ASSIGN_OR_RETURN(boost::json::value v, ParseJSON(payload));
      if (v.is_null()) return std::vector<std::string>();
      if (!v.is_object()) return json::CannotUnmarshal(json::KindName(v), "an object");
      // Id and name are read to refuse values of the wrong type; the grants are what is used.
      NERRA_ASSIGN_OR_RETURN(std::string id, json::TextField(v.get_object(), "id"));
      NERRA_ASSIGN_OR_RETURN(std::string name, json::TextField(v.get_object(), "name"));
      (void)id, (void)name;
      NERRA_ASSIGN_OR_RETURN(auto list, json::GetStringArray(v.get_object(), "grants"));
      // A group without a grants member is valid and carries none.
      return list.value_or(std::vector<std::string>());
    }();
    if (!g.ok()) return Error::Wrapping("unreadable group: " + g.error().message(), g.error());
    grants = std::move(*g);
  } else {
    return grants;
  }
  // Tokens and groups meet here, so both are held to the same grant syntax. The first grant that
  // does not parse refuses the definition.
  for (const std::string& text : grants) {
    if (auto parsed = uns::ParseGrant(text); !parsed.ok()) return std::move(parsed).error();
  }
  return grants;
}

// A delete's list of (contract, id) entries: `check` refuses an entry or gives its topic.
ExecResult DeleteByID(const Env& env, std::string_view verb, std::string_view list_key,
                      std::string_view absent_prefix, std::string_view payload,
                      const std::function<Result<std::string>(size_t, const Fields&)>& check) {
  // Shared by "entity/delete" and "definition/delete", which differ in their messages and in the
  // check that turns an entry into a topic. The check's message is used as the whole refusal, so
  // it must name the verb and the entry itself.
  auto entries = DecodeList(payload, list_key, {{"contract", false}, {"id", false}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, fmt::format("{}: no {} given", verb, list_key));
  std::set<std::string> seen;
  std::vector<StateRecord> tombstones;
  std::vector<std::string> absent;
  for (size_t i = 0; i < entries->size(); ++i) {
    const Fields& e = (*entries)[i];
    auto topic = check(i, e);
    if (!topic.ok()) return Refuse(422, topic.error().message());
    // Repeats are found by topic, the address that would be deleted. Without this the batch could
    // hold two tombstones for one record.
    if (!seen.insert(*topic).second) {
      return Refuse(
          422, fmt::format("{}: entry {} repeats {} {}", verb, i, e.at("contract"), e.at("id")));
    }
    auto held = env.store.KVGet(*topic);
    if (!held.ok()) return ReadFailed(verb, held.error());
    if (held->has_value()) {
      tombstones.push_back(StateRecord{std::move(*topic), ""});
    } else {
      // Absent entries are collected rather than answered at once, so the final 404 can name them
      // all, for example "_Node n1, _Node n2". Entries that do exist are then not deleted either.
      absent.push_back(e.at("contract") + " " + e.at("id"));
    }
  }
  return CommitDelete(env, verb, absent_prefix, tombstones, absent);
}

// The topic of one "entity/delete" entry, or its refusal.
Result<std::string> EntityDeleteTopic(const Env& env, size_t i, const Fields& e) {
  const std::string& contract = e.at("contract");
  const std::string& id = e.at("id");
  auto refused = [&](const Error& err) { return Errorf("entity/delete: entry {}: {}", i, err); };
  // The empty id asks about the contract alone, so an unaccepted contract is reported before a
  // missing id.
  if (auto path = PlatformPath(contract, ""); !path.ok()) return refused(path.error());
  if (id.empty()) return Errorf("entity/delete: entry {} has no id", i);
  if (Status st = CheckEntityIdentity(env, contract, id, nullptr); !st.ok()) {
    return refused(st.error());
  }
  // Cannot fail here: the refusals of PlatformPath depend on the contract, which was accepted
  // above.
  std::string path = *PlatformPath(contract, id);
  // Checks the path with the id in it, so an id that would make a bad path is refused before a
  // topic is built.
  if (Status st = uns::ValidatePositionPath(path); !st.ok()) return refused(st.error());
  return StateTopic(contract, env.node, path);
}

// The topic of one "definition/delete" entry, or its refusal.
Result<std::string> DefinitionDeleteTopic(const Env& env, size_t i, const Fields& e) {
  const std::string& contract = e.at("contract");
  const std::string& id = e.at("id");
  NERRA_RETURN_IF_ERROR(CheckDefinitionContract(i, contract));
  if (id.empty()) return Errorf("definition/delete: entry {} has no id", i);
  if (Status st = uns::ValidatePositionPath(id); !st.ok()) {
    return Errorf("definition/delete: entry {}: {}", i, st.error());
  }
  // A definition has no kind or position in its address: the id is the entire path under the node.
  return StateTopic(contract, env.node, id);
}

}  // namespace

// Derives each record's address from the id inside the entity, so the sender cannot store an
// entity under an id other than its own. All entries are checked before the one commit at the end.
ExecResult EntityUpsert(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "entity/upsert";
  auto entries = DecodeList(payload, "entities", {{"contract", false}, {"entity", true}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, "entity/upsert: no entities given");
  std::vector<StateRecord> records;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& contract = (*entries)[i].at("contract");
    const std::string& entity = (*entries)[i].at("entity");
    auto refused = [&](const Error& err) {
      return Refuse(422, fmt::format("entity/upsert: entry {}: {}", i, err));
    };
    if (auto path = PlatformPath(contract, ""); !path.ok()) return refused(path.error());
    auto id = DecodeID(entity);
    // An unreadable entity, a null one and one without an id get the same answer.
    if (!id.ok() || id->empty()) {
      return Refuse(422, fmt::format("entity/upsert: entry {} has no id", i));
    }
    // Passing the entity turns on the target check, which a delete leaves out.
    if (Status st = CheckEntityIdentity(env, contract, *id, &entity); !st.ok()) {
      return refused(st.error());
    }
    std::string path = *PlatformPath(contract, *id);
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) return refused(st.error());
    std::string body = entity;
    // The node's own record is the one case where the stored body can differ from the sent one.
    // Records of other nodes are stored as sent.
    if (contract == "_Node" && *id == env.node) {
      auto kept = KeepOwnPosition(env, entity);
      // The one failure in this loop that is the node's and not the sender's, hence 500 instead of
      // 422.
      if (!kept.ok()) return ReadFailed(verb, kept.error());
      body = std::move(*kept);
    }
    records.push_back(StateRecord{StateTopic(contract, env.node, path), std::move(body)});
  }
  return CommitUpsert(env, verb, records);
}

ExecResult EntityDelete(const Env& env, std::string_view payload) {
  return DeleteByID(env, "entity/delete", "entities", "entity/delete: no entity at ", payload,
                    [&](size_t i, const Fields& e) { return EntityDeleteTopic(env, i, e); });
}

// The order of the checks matters: the contract decides which content rules apply, and the id is
// settled before the contents because a refusal of the contents names it.
ExecResult DefinitionUpsert(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "definition/upsert";
  auto entries = DecodeList(payload, "definitions", {{"contract", false}, {"definition", true}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, "definition/upsert: no definitions given");
  std::vector<StateRecord> records;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& contract = (*entries)[i].at("contract");
    const std::string& definition = (*entries)[i].at("definition");
    if (Status st = CheckDefinitionContract(i, contract); !st.ok()) {
      // The message already names the entry, so it is passed on without another prefix.
      return Refuse(422, st.error().message());
    }
    if (definition.empty()) {
      return Refuse(422, fmt::format("definition/upsert: entry {} has no definition", i));
    }
    auto id = DecodeID(definition);
    if (!id.ok() || id->empty()) {
      return Refuse(422, fmt::format("definition/upsert: entry {} has no id — a definition's id is "
                                     "its address, and one without an id cannot be reached",
                                     i));
    }
    // A slash would turn the id into several path segments, and + and # are wildcards in MQTT
    // topic filters. So "team-a" passes here while "team/a" is refused.
    if (id->find_first_of("/+#") != std::string::npos) {
      return Refuse(422, fmt::format("definition/upsert: entry {}: definition id {}: a definition "
                                     "has no position, so its id is one segment and never a path",
                                     i, Quote(*id)));
    }
    // Applies the remaining path rules to an id now known to be a single segment.
    if (Status st = uns::ValidatePositionPath(*id); !st.ok()) {
      return Refuse(422, fmt::format("definition/upsert: entry {}: {}", i, st.error()));
    }
    auto grants = CheckDefinitionContents(contract, definition);
    if (!grants.ok()) {
      return Refuse(422,
                    fmt::format("definition/upsert: {} {}: {}", contract, *id, grants.error()));
    }
    // What the definition grants its author must hold: the commit judges it (and audits a
    // refusal) against the node's namespace.
    records.push_back(StateRecord{StateTopic(contract, env.node, *id), definition});
  }
  return CommitUpsert(env, verb, records);
}

// Existence is decided per topic on this node, so a definition that the node does not hold itself
// is answered with 404.
ExecResult DefinitionDelete(const Env& env, std::string_view payload) {
  return DeleteByID(env, "definition/delete", "definitions", "definition/delete: no definition at ",
                    payload,
                    [&](size_t i, const Fields& e) { return DefinitionDeleteTopic(env, i, e); });
}

}  // namespace nerra::configure::internal
