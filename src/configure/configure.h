// The executor of `_CmdConfigure` commands: the verbs that shape this node's model (signals,
// constants, resources, elements, platform entities, definitions) and the binding of connector
// tag catalogues to signals, on request ("signal/autobind") and, when switched on, as catalogues
// are published (Observe).
//
// Every verb checks its whole body first and then commits all of its records in one batch on one
// stream; when a check fails nothing is written. Whether a command may run at all was decided
// before it reaches the executor (the command grant and the engine's envelope checks); the only
// look at the acting entry here is the rule that a definition granting "admin:#" comes from an
// administrator or from the node.
//
// Thread-safe: one command (or one observed catalogue) at a time, under the executor's mutex,
// which is held for the whole run, blob pulls from the parent and element authoring included. The
// ports are called with that mutex held, so they must never call back into this executor on the
// same thread (the engine's administrator batch does not call the record observer).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "engine/executor.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::configure {

// The contract this executor runs.
inline constexpr std::string_view kContract = "_CmdConfigure";
// The `plugin.autobind` value that binds new connector tags as catalogues are published.
inline constexpr std::string_view kAutobindOnNewConnector = "on_new_connector";

struct Options {
  // Retained state and commits. Required.
  uns::EntityStore* store = nullptr;
  // The registry: who is placed where ("element/delete", autobind). Absent: no identity is bound.
  uns::Bindings* bindings = nullptr;
  // The element index: a connector's element path (autobind). Absent: no element resolves.
  const uns::Namespace* elements = nullptr;
  // Blob presence and pull-through ("resource/upsert"). Absent: every blob is unreachable.
  uns::Blobs* blobs = nullptr;
  // Ids of the elements and signals the executor creates; a new ULID when not set.
  std::function<std::string()> new_id;
  // Bind the new tags of published catalogues (plugin.autobind == kAutobindOnNewConnector).
  bool autobind_new = false;
};

class ConfigExec final : public engine::CommandExecutor, public engine::RecordObserver {
 public:
  // The ports in `options` must outlive the executor.
  explicit ConfigExec(Options options);
  ConfigExec(const ConfigExec&) = delete;
  ConfigExec& operator=(const ConfigExec&) = delete;

  // Runs one verb. `ctx.entry` is the acting entry, null when the node itself acts. The writes
  // are those of the verb's one batch, in entry order; empty on every answer but 200 and on
  // "element/author".
  engine::ExecResult Execute(const uns::CommandContext& ctx, std::string_view contract,
                             std::string_view verb, std::string_view payload) override
      EXCLUDES(mu_);
  // True exactly for "_CmdConfigure".
  bool Handles(std::string_view contract) const override;

  // Shown every record a client stored, and every retained value once at start. With automatic
  // binding on, binds the new tags of a connector's `_DataTags` catalogue; reports nothing.
  void Observe(std::string_view contract, std::string_view topic, std::string_view payload) override
      EXCLUDES(mu_);

 private:
  const Options options_;
  Mutex mu_;
  // Catalogue topic -> the tag ids last seen there (since start).
  std::map<std::string, std::set<std::string>, std::less<>> observed_ GUARDED_BY(mu_);
};

// The registry's element-authoring hook: runs "element/author" for `path` with no acting entry
// and answers the id of the element at the path; any answer but 200 fails with
// "author element at %s: %s".
Result<std::string> AuthorElement(engine::CommandExecutor& exec, std::string_view path);

}  // namespace nerra::configure
