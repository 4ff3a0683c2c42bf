// The engine's own command executors: the ordered list that the engine holds as its one
// executor, and the executor of `_CmdAdmin` (enrolment and revocation through the registry).
#pragma once

#include <string_view>
#include <vector>

#include "engine/executor.h"
#include "engine/ports.h"

namespace nerra::engine {

// Runs each command in the first member that handles its contract. The members must outlive
// the list; the list is fixed at construction.
class MultiExec final : public CommandExecutor {
 public:
  explicit MultiExec(std::vector<CommandExecutor*> members) : members_(std::move(members)) {}

  // The first member's answer; 500 "no executor claims <contract>" when none handles it.
  ExecResult Execute(const uns::CommandContext& ctx, std::string_view contract,
                     std::string_view verb, std::string_view payload) override;
  bool Handles(std::string_view contract) const override;

 private:
  const std::vector<CommandExecutor*> members_;
};

// `_CmdAdmin`: the verb "enroll" with {"entry": <identity entry>}, "revoke" with {"ulid": ...}.
// Conflicts answer 409, refused entries and requests 422, store failures 500.
class AdminExecutor final : public CommandExecutor {
 public:
  // `registry` may be null (every command answers 500); it must outlive the executor.
  explicit AdminExecutor(AdminExec* registry) : registry_(registry) {}

  ExecResult Execute(const uns::CommandContext& ctx, std::string_view contract,
                     std::string_view verb, std::string_view payload) override;
  bool Handles(std::string_view contract) const override { return contract == "_CmdAdmin"; }

 private:
  AdminExec* const registry_;
};

}  // namespace nerra::engine
