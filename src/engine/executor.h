// The engine's command-executor and record-observer interfaces. The engine holds one executor
// (the ordered list of the node's executors) and runs every command addressed to this node whose
// contract an executor handles; executors are set once at start-up.
//
// Implementations are thread-safe: commands run on the publishing caller's thread, many at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::engine {

// What an executor answers for one command.
struct ExecResult {
  int code = 0;         // HTTP-like: 200, 403, 404, 409, 422, 498, 500
  std::string message;  // the acknowledgement's message
  // "ok", "invalid", "conflict", "denied", "error", "blob_unreachable" (and the engine's
  // "expired"); labels the command counter, never part of the acknowledgement.
  std::string result;
  // Where the records the command wrote landed; empty for executors that write no state.
  std::vector<uns::StateWrite> writes;
  // Behind a 500: the node's own failure, when there is one (a store that takes no writes, say),
  // for an in-process caller that answers by its cause. Never part of the acknowledgement.
  std::optional<Error> cause = std::nullopt;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Runs one command of `contract` addressed to this node; `verb` is the command topic's path.
  virtual ExecResult Execute(const uns::CommandContext& ctx, std::string_view contract,
                             std::string_view verb, std::string_view payload) = 0;
  // Whether this executor runs commands of `contract`.
  virtual bool Handles(std::string_view contract) const = 0;
};

// Sees every stored record other than commands and audit events, after it was stored.
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  virtual void Observe(std::string_view contract, std::string_view topic,
                       std::string_view payload) = 0;
};

}  // namespace nerra::engine
