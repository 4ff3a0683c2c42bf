/*
 * Runs a configure command by looking its verb up in a fixed table and calling the function found
 * there, and binds new tags when a connector catalogue is observed. Execute and Observe take the
 * same mutex and each build a fresh Env from the stored options, so a command and an observed
 * catalogue never interleave. Observe keeps, per topic, the tag ids of the last catalogue it
 * accepted and works on the difference to it. AuthorElement builds a payload and goes through
 * Execute, so in-process callers take the same path as sent commands.
 */
#include <array>

#include "base/text.h"
#include "base/ulid.h"
#include "configure/configure.h"
#include "configure/internal.h"
#include "json/json.h"
#include "uns/topic.h"

namespace nerra::configure {
namespace {

using internal::Env;
using internal::ExecResult;

struct Verb {
  std::string_view name;
  ExecResult (*run)(const Env&, std::string_view payload);
};

// Every verb, matched byte for byte.
constexpr std::array<Verb, 14> kVerbs = {{
    {"signal/upsert", internal::SignalUpsert},
    {"signal/delete", internal::SignalDelete},
    {"signal/autobind", internal::SignalAutobind},
    {"constant/upsert", internal::ConstantUpsert},
    {"constant/delete", internal::ConstantDelete},
    {"resource/upsert", internal::ResourceUpsert},
    {"resource/delete", internal::ResourceDelete},
    {"element/upsert", internal::ElementUpsert},
    {"element/delete", internal::ElementDelete},
    {"element/author", internal::ElementAuthor},
    {"entity/upsert", internal::EntityUpsert},
    {"entity/delete", internal::EntityDelete},
    {"definition/upsert", internal::DefinitionUpsert},
    {"definition/delete", internal::DefinitionDelete},
}};

std::function<std::string()> IDSource(std::function<std::string()> given) {
  if (given) return given;
  return [] { return NewUlidString(); };
}

}  // namespace

ConfigExec::ConfigExec(Options options)
    : options_([&] {
        // Filled in before the move into options_, because each Env holds a reference to this
        // function and a verb may call it without testing it.
        options.new_id = IDSource(std::move(options.new_id));
        return std::move(options);
      }()) {}

bool ConfigExec::Handles(std::string_view contract) const { return contract == kContract; }

engine::ExecResult ConfigExec::Execute(const uns::CommandContext& ctx, std::string_view contract,
                                       std::string_view verb, std::string_view payload) {
  (void)contract;  // the engine hands this executor only the contract it handles
  MutexLock lock(mu_);
  // The last field is true only when no entry acts and the context says that the node knows its
  // position; a command with an actor never gets it.
  const Env env{*options_.store,          options_.bindings,
                options_.elements,        options_.blobs,
                options_.new_id,          ctx.entry,
                options_.store->NodeID(), ctx.entry == nullptr && ctx.node_knows_position};
  for (const Verb& v : kVerbs) {
    if (v.name == verb) return v.run(env, payload);
  }
  return internal::Refuse(422, fmt::format("unknown configure verb {}", Quote(verb)));
}

void ConfigExec::Observe(std::string_view contract, std::string_view topic,
                         std::string_view payload) {
  if (!options_.autobind_new || contract != "_DataTags" || payload.empty() ||
      !uns::Parse(topic).ok()) {
    return;
  }
  MutexLock lock(mu_);
  const Env env{*options_.store, options_.bindings, options_.elements,       options_.blobs,
                options_.new_id, nullptr,           options_.store->NodeID()};
  auto owner = internal::OwningEntry(env, topic);
  if (!owner) return;
  auto tags = internal::DecodeCatalogue(payload);
  // An undecodable catalogue leaves the remembered ids alone, so the next readable one is still
  // compared with the last readable one.
  if (!tags.ok()) return;

  std::set<std::string> ids;
  for (const internal::Tag& t : *tags) ids.insert(t.id);
  auto it = observed_.find(topic);
  if (it != observed_.end()) {
    // A later catalogue: bind the tags the previous one lacked.
    std::vector<internal::Tag> added;
    for (const internal::Tag& t : *tags) {
      if (it->second.count(t.id) == 0) added.push_back(t);
    }
    // Replaced only after `added` is built, since the loop above needs the previous ids.
    it->second = std::move(ids);
    if (!added.empty()) internal::BindCatalogue(env, owner->path, owner->element_id, added);
    return;
  }
  // The first catalogue of the topic since start: bound only when none of its tags is.
  auto bound = internal::BoundTags(env);
  if (!bound.ok()) return;  // not remembered: the next catalogue is judged as a first one again
  // Remembered even when the loop below finds a bound tag and binds nothing. With tags a, b, c and
  // b already bound, a and c stay unbound; a later catalogue a, b, c, d then passes on d alone.
  observed_.emplace(std::string(topic), std::move(ids));
  for (const internal::Tag& t : *tags) {
    if (bound->count(t.id) > 0) return;
  }
  internal::BindCatalogue(env, owner->path, owner->element_id, *tags);
}

Result<std::string> AuthorElement(engine::CommandExecutor& exec, std::string_view path) {
  std::string payload;
  json::Writer(payload).BeginObject().Member("path", path).EndObject();
  // With a ConfigExec behind `exec`, this takes its mutex like any other command.
  ExecResult r = exec.Execute(uns::CommandContext{}, kContract, "element/author", payload);
  if (r.code != 200) {
    std::string message = fmt::format("author element at {}: {}", path, r.message);
    if (r.cause) return Error::Wrapping(std::move(message), *r.cause);
    return Error::New(std::move(message));
  }
  return std::move(r.message);
}

}  // namespace nerra::configure
