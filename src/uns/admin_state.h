// The rules state written by an administrator or a command executor meets before it commits: the
// topic limit, the authorship of node-authored state, and the checks of an administrator state
// batch. The engine applies them on its commit road; the test fakes apply the same functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "uns/entry.h"
#include "uns/ports.h"
#include "uns/topic.h"

namespace nerra::uns {

// The longest topic a record may carry: what an MQTT topic name can hold.
inline constexpr size_t kMaxTopicBytes = 65535;

// The refusal of a topic longer than kMaxTopicBytes, naming the road ("human <ulid>", "admin"...).
Error TopicTooLong(std::string_view road, size_t size);

// The identity members of a state payload. Empty for an empty payload or the literal null; an
// error when the payload is not a JSON object or holds either member with another type.
struct StateIdentity {
  std::string id;
  std::string nerra_node_id;
};
Result<StateIdentity> ReadStateIdentity(std::string_view payload);

// The authorship rule of node-authored state on the topic `p` (of class `cls`): _ServiceDetails is
// only ever observed; _Node describes this node at its own path; an _ExternalReference and a
// definition sit at the path their payload id names; all three are authored by `node_id`.
Status CheckStateAuthor(const Parsed& p, Class cls, std::string_view payload,
                        std::string_view node_id);

// The grant-author rule: the grants a payload lists (any record that carries a "grants" list, read
// as the group and token indexes read it) must be grants `acting` may author in `scope`
// (uns::MayAuthorGrants; nullptr is the node acting).
Status CheckGrantAuthor(const Scope* scope, const Entry* acting, std::string_view payload);

// What the checks of an administrator state batch take from the node that commits it.
struct AdminBatchRules {
  std::string_view node_id;
  // The class of a contract as the node classes it (a loaded bundle may class differently).
  std::function<Class(std::string_view contract)> class_of;
  // The payload rule of a contract in force.
  std::function<Status(std::string_view contract, std::string_view payload)> validate;
  // The grant-author rule: a definition that carries grants grants only what its author holds.
  // Unset: no grant is judged.
  std::function<Status(const Parsed& p, std::string_view payload)> grants;
  // The id-claim rule: the refusal of a record that claims an id its author may not move
  // (nullopt when it may), or an error when the rule cannot be judged. Unset: no claim is judged.
  std::function<Result<std::optional<std::string>>(const Parsed& p, std::string_view topic,
                                                   std::string_view payload)>
      claims;
};

// The outcome of the checks: every record's parsed topic (views into the records' topics) and
// the one stream they commit on, or the first refusal with its reason code. A refusal with no
// reason code is a failure to judge (a rule's own error).
struct AdminBatchCheck {
  std::vector<Parsed> parsed;
  std::string_view stream;
  std::string_view refused;  // the reason code ("grammar", "validation"...); empty when accepted
  bool denied = false;       // the refusal is a denial: the author lacks the right
  Status refusal;
};

// Checks each record of a batch in order: root, topic length, grammar, not the enrollment door's,
// a known class, not time sync, state a command may author, one stream, this node as author, the
// payload rule, the authorship rule, the grant-author rule and the id-claim rule.
AdminBatchCheck CheckAdminStateBatch(const std::vector<StateRecord>& records,
                                     const AdminBatchRules& rules);

}  // namespace nerra::uns
