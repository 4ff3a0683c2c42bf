// Execution of the commands addressed to this node, their acknowledgement, and the start-up
// replay of retained values to the record observer.
#include <boost/json/value.hpp>

#include "engine/engine.h"
#include "engine/internal.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace nerra::engine {

namespace internal {
namespace {
// One slot per thread, so a command running on one thread never shows its acting entry to another.
// It is null outside every ActingScope, and also inside one opened with a null entry, so readers
// must allow for null.
thread_local const uns::Entry* t_acting = nullptr;
}  // namespace

const uns::Entry* ActingEntry() { return t_acting; }

// The previous pointer is kept in the scope, so scopes nest: when an inner command ends, the outer
// one sees its own entry again. The entry is borrowed and must outlive the scope, which must end
// on the thread that opened it.
ActingScope::ActingScope(const uns::Entry* acting) : saved_(t_acting) { t_acting = acting; }
ActingScope::~ActingScope() { t_acting = saved_; }

}  // namespace internal

namespace {

// The two members of a command payload the engine reads itself.
struct Envelope {
  std::string correlation_id;
  int64_t expires_at = 0;  // Unix ms; absent is 0
};

// A JSON object (or null) whose `correlation_id` is a text and whose `expires_at` an integer
// that fits in 64 bits; a fraction, an exponent or a string of digits does not decode.
Result<Envelope> DecodeEnvelope(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(payload));
  Envelope env;
  // A null payload decodes without error but leaves the id empty, so MaybeExec still turns it away
  // as invalid.
  if (v.is_null()) return env;
  if (!v.is_object()) return Error::New("command payload must be a JSON object");
  const boost::json::object& obj = v.get_object();
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> id, json::GetString(obj, "correlation_id"));
  NERRA_ASSIGN_OR_RETURN(std::optional<int64_t> exp, json::GetInt(obj, "expires_at"));
  env.correlation_id = id.value_or("");
  env.expires_at = exp.value_or(0);
  return env;
}

}  // namespace

// An empty result means nothing ran and no acknowledgement was written: the command is for another
// node, has no handler here, or lacks a usable envelope. An expired command does yield an outcome.
// The outcome is returned even when its acknowledgement could not be stored, since Ack reports
// that only in the log.
std::optional<CommandOutcome> Engine::MaybeExec(std::string_view payload, const uns::Entry* acting,
                                                const uns::Parsed& parsed, const Attribution& who) {
  if (parsed.node_id != node_id_) return std::nullopt;
  if (exec_ == nullptr || !exec_->Handles(parsed.contract)) return std::nullopt;
  const std::string_view contract = parsed.contract;
  const std::string_view verb = parsed.path;

  auto env = DecodeEnvelope(payload);
  if (!env.ok() || env->correlation_id.empty()) {
    std::vector<log::Attr> attrs = {{"contract", contract}, {"verb", verb}};
    if (!env.ok()) attrs.emplace_back("err", env.error());
    log_.Error("command: unexecutable payload — no ack possible", std::move(attrs));
    metrics_.NodeCmd(contract, verb, "invalid");
    return std::nullopt;
  }

  CommandOutcome outcome;
  outcome.correlation_id = env->correlation_id;
  // The bound is inclusive: a command expiring at 1000 is already refused at 1000. One without
  // expires_at carries 0 and is therefore refused as expired too, not run without a limit.
  if (env->expires_at <= WallMillis()) {
    outcome.result_code = 498;
    outcome.message = "expired";
    Ack(contract, verb, outcome, "expired", who);
    return outcome;
  }
  ExecResult r;
  {
    // The block closes before Ack, so the acting entry covers the execution alone and the
    // acknowledgement is persisted with the earlier one restored.
    internal::ActingScope scope(acting);
    r = exec_->Execute(uns::CommandContext{acting}, contract, verb, payload);
  }
  outcome.result_code = r.code;
  outcome.message = std::move(r.message);
  outcome.state_writes = std::move(r.writes);
  Ack(contract, verb, outcome, r.result, who);
  return outcome;
}

void Engine::Ack(std::string_view contract, std::string_view verb, const CommandOutcome& outcome,
                 std::string_view result, const Attribution& who) {
  // Counted before anything can fail, so the metric includes commands whose acknowledgement is
  // never stored.
  metrics_.NodeCmd(contract, verb, result);
  // The contract is not part of the topic: the same verb under two contracts acknowledges on one
  // topic, and correlation_id tells the answers apart.
  const std::string topic = fmt::format("{}_Ack/{}/{}", uns::Prefix(), node_id_, verb);
  const std::string payload = outcome.ToJSON();
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) {
    log_.Error("command: ack topic invalid", {{"topic", topic}, {"err", parsed.error()}});
    return;
  }
  // The node is the writer while the sender stays the actor. This is a copy, so clearing the
  // groups leaves the caller's attribution intact.
  Attribution ack;
  ack.written_by = node_id_;
  ack.actor = who.actor;
  ack.actor.groups.clear();  // an acknowledgement names its actor without groups
  // The command has already run by now, so a failure here is logged and undoes nothing.
  auto stored = Persist(uns::ClassAck, topic, payload, *parsed, ack);
  if (!stored.ok()) {
    log_.Error(
        "command: ack persist failed",
        {{"topic", topic}, {"correlation_id", outcome.correlation_id}, {"err", stored.error()}});
    return;
  }
  log_.Info("command executed", {{"contract", contract},
                                 {"verb", verb},
                                 {"correlation_id", outcome.correlation_id},
                                 {"result_code", outcome.result_code},
                                 {"message", outcome.message}});
}

void Engine::ReplayRetained() {
  if (observer_ == nullptr) return;
  auto values = store_->KVScan("");
  if (!values.ok()) {
    log_.Warn("retained replay skipped: KV scan failed", {{"err", values.error()}});
    return;
  }
  for (const store::KVEntry& v : *values) {
    auto p = uns::Parse(v.topic);
    // A stored topic that does not parse is passed over silently, and the remaining values still
    // reach the observer.
    if (!p.ok()) continue;
    observer_->Observe(p->contract, v.topic, v.payload);
  }
}

}  // namespace nerra::engine
