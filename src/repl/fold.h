// Folding of repeated refusals for the audit stream: a door audits a refusal from one caller for
// one reason at most once a window (a minute), and the next event it writes for them carries the
// number of refusals it left unaudited meanwhile. A caller that keeps trying with a key nobody
// enrolled thus grows the audit stream by at most one event a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "repl/link.h"
#include "repl/ports.h"

namespace nerra::repl {

class DenialFolder {
 public:
  // At most `max_keys` callers are followed at once; beyond that, refusals of callers not yet
  // followed share one entry.
  explicit DenialFolder(std::chrono::nanoseconds window = std::chrono::minutes(1),
                        size_t max_keys = 4096);

  // The denial to write now (with `folded` set), or nullopt when it is folded into the next one.
  // `key` names the caller, the door and the reason.
  std::optional<Denial> Admit(std::string_view key, Denial denial, SteadyTime now) EXCLUDES(mu_);
  // The denials folded for at least a whole window since their kind was last written, each with
  // its count; forgets callers quiet for a window.
  std::vector<Denial> Flush(SteadyTime now) EXCLUDES(mu_);

 private:
  struct Entry {
    SteadyTime last_written;
    int64_t folded = 0;
    Denial last;  // the most recent denial folded
  };
  void PruneLocked(SteadyTime now) REQUIRES(mu_);

  const std::chrono::nanoseconds window_;
  const size_t max_keys_;
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace nerra::repl
