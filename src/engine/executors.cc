/*
 * Routes each command to the first executor that claims its contract, and carries out enrolment
 * and revocation. MultiExec asks its members in list order and passes the command on unchanged.
 * AdminExecutor decodes the payload, branches on the verb, calls the registry and turns the
 * outcome into a code, a message and a result label. Registry errors are matched by kind, and one
 * that matches none gets the last answer of its branch.
 */
#include "engine/executors.h"

#include <boost/json/value.hpp>

#include "base/text.h"
#include "json/json.h"
#include "json/raw.h"
#include "registry/registry.h"

namespace nerra::engine {
namespace {

ExecResult Answer(int code, std::string message, std::string_view result) {
  return ExecResult{code, std::move(message), std::string(result), {}};
}

// The `_CmdAdmin` payload: `entry` kept as its source text, `ulid`.
struct AdminBody {
  // Views the payload text given to DecodeAdminBody, so the body must not outlive that payload.
  std::optional<std::string_view> entry;
  std::string ulid;
};

Result<AdminBody> DecodeAdminBody(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(payload));
  AdminBody body;
  // A JSON null counts as an empty body, so the verb's own check then reports which member is
  // missing.
  if (v.is_null()) return body;
  if (!v.is_object()) return Error::New("payload must be a JSON object");
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> ulid, json::GetString(v.get_object(), "ulid"));
  body.ulid = ulid.value_or("");
  body.entry = json::RawMemberValue(payload, "entry");
  return body;
}

}  // namespace

// ---- MultiExec --------------------------------------------------------------------------------

ExecResult MultiExec::Execute(const uns::CommandContext& ctx, std::string_view contract,
                              std::string_view verb, std::string_view payload) {
  for (CommandExecutor* m : members_) {
    if (m->Handles(contract)) return m->Execute(ctx, contract, verb, payload);
  }
  return Answer(500, "no executor claims " + std::string(contract), "error");
}

bool MultiExec::Handles(std::string_view contract) const {
  for (const CommandExecutor* m : members_) {
    if (m->Handles(contract)) return true;
  }
  return false;
}

// ---- AdminExecutor ----------------------------------------------------------------------------

ExecResult AdminExecutor::Execute(const uns::CommandContext&, std::string_view,
                                  std::string_view verb, std::string_view payload) {
  if (registry_ == nullptr) return Answer(500, "no admin executor wired", "error");
  auto body = DecodeAdminBody(payload);
  if (!body.ok()) {
    return Answer(422, "admin: unreadable payload: " + body.error().message(), "invalid");
  }
  if (verb == "enroll") {
    if (!body->entry.has_value() || body->entry->empty()) {
      return Answer(422, "enroll: missing entry", "invalid");
    }
    auto enrolled = registry_->Enroll(*body->entry);
    if (enrolled.ok()) return Answer(200, "enrolled " + enrolled->ulid, "ok");
    const Error& err = enrolled.error();
    if (Is(err, registry::ErrEnrollmentConflict)) return Answer(409, err.message(), "conflict");
    if (Is(err, registry::ErrStoreFailed)) return Answer(500, err.message(), "error");
    // Other enrolment errors are blamed on the entry, hence 422; in the revoke branch the fallback
    // is 500.
    return Answer(422, err.message(), "invalid");
  }
  if (verb == "revoke") {
    if (body->ulid.empty()) return Answer(422, "revoke: missing ulid", "invalid");
    auto revoked = registry_->Revoke(body->ulid);
    if (revoked.ok()) return Answer(200, "revoked " + body->ulid, "ok");
    // Revoking is repeatable: an entry that is not enrolled is already in the wanted state, so a
    // retry gets 200.
    if (Is(revoked.error(), registry::ErrNotEnrolled)) return Answer(200, "already revoked", "ok");
    return Answer(500, revoked.error().message(), "error");
  }
  return Answer(422, fmt::format("unknown admin verb {}", Quote(verb)), "invalid");
}

}  // namespace nerra::engine
