// The composers' shared helpers and the dispatch by intent type.
#include "edit/compose.h"

#include <fmt/format.h>

#include "base/text.h"
#include "uns/topic.h"

namespace nerra::edit {

std::string WordOf(int code) {
  // 409 must be tested before the general case, or it would read "invalid" as 422 does. Success
  // codes are not told apart here, so Success sets "ok" itself.
  if (code == 409) return "conflict";
  if (code >= 500) return "error";
  return "invalid";
}

Answer Refuse(int code, std::string message) {
  return Answer{code, std::move(message), WordOf(code), {}, false};
}

Answer Refusal(int code, std::string message, std::string word) {
  return Answer{code, std::move(message), std::move(word), {}, false};
}

Answer Success(std::string message, std::vector<uns::StateRecord> records) {
  return Answer{200, std::move(message), "ok", std::move(records), false};
}

// Both answers are transient, so callers can keep them from being remembered and a retry reads
// again.
Answer FromReadError(const Error& err) {
  if (IsModelConflict(err)) return Answer{409, err.message(), "conflict", {}, true};
  return Answer{500, "edit read failed: " + err.message(), "error", {}, true};
}

// Transient answers keep their text, since they report a failed read or a damaged model and not a
// refusal by the composer.
Answer Prefixed(std::string_view prefix, Answer a) {
  if (!a.transient) a.message = std::string(prefix) + a.message;
  return a;
}

// The checks run from the cheapest: the name, then the supplied version, then the read. Only the
// presence of the version is tested here, not its value. On success `refusal` keeps code 0, which
// callers test before using `entity`.
Required RequireEntity(ComposeInput& in, std::string_view kind, std::string_view id) {
  Required r;
  if (kind.empty() || id.empty()) {
    r.refusal = Refuse(422, "entity kind and id are required");
    return r;
  }
  const std::string key = VersionKey(kind, id);
  if (in.versions.count(key) == 0) {
    r.refusal = Refuse(422, "missing_expected_version: " + key);
    return r;
  }
  auto found = in.snap.Find(key);
  if (!found.ok()) {
    r.refusal = FromReadError(found.error());
  } else if (*found == nullptr) {
    r.refusal = Refuse(409, "entity_not_found: " + key);
  } else {
    r.entity = *found;
  }
  return r;
}

std::string TopicFor(std::string_view contract, std::string_view node_id, std::string_view path) {
  // The contract is appended directly, so the prefix has to bring its own trailing slash.
  std::string t(uns::Prefix());
  t += contract;
  t += '/';
  t += node_id;
  t += '/';
  t += path;
  return t;
}

std::string JoinPath(std::string_view parent, std::string_view segment) {
  if (parent.empty()) return std::string(segment);
  std::string p(parent);
  p += '/';
  p += segment;
  return p;
}

Answer Compose(ComposeInput& in) {
  using Composer = Answer (*)(ComposeInput&);
  struct Route {
    std::string_view type;
    Composer compose;
  };
  static constexpr Route kRoutes[] = {
      {"create", ComposeCreate},
      {"update", ComposeUpdate},
      {"delete", ComposeDelete},
      {"model", ComposeModel},
      {"placement", ComposePlacement},
      {"binding", ComposeBinding},
      {"resource", ComposeResource},
      {"annotation", ComposeAnnotation},
      {"alarm", ComposeAlarm},
      {"alarm_acknowledgement", ComposeAlarm},
      {"notification_config", ComposeNotificationConfig},
  };
  // Types match exactly. A type added to the table also needs a look at PlanFor, where a type
  // without its own branch gets the general plan by records.
  for (const Route& r : kRoutes) {
    if (r.type == in.intent.type) return r.compose(in);
  }
  return Refuse(422, fmt::format("unknown edit intent {}", Quote(in.intent.type)));
}

}  // namespace nerra::edit
