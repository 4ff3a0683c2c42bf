// The replication door's decisions as plain functions: who a request comes from, whether a pushed
// batch may land and as what, how a downlink query reads, what a failed blob upload answers.
// Nothing here touches a socket or the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "repl/ports.h"
#include "repl/wire.h"
#include "store/store.h"
#include "uns/caller.h"
#include "uns/ports.h"
#include "uns/topic.h"

namespace nerra::repl {

// Runs a limiter's release operation when it goes out of scope (an empty one does nothing).
struct ReleaseOnExit {
  std::function<void()> fn;
  ~ReleaseOnExit() {
    if (fn) fn();
  }
};

// A JSON answer: status 200, "application/json", the encoded body (which ends in a line feed).
void WriteJSONAnswer(net::Response& res, std::string body);

// ---- Child authentication ---------------------------------------------------------------------

// The verdict on a child's request: who it is, or why it is refused.
struct ChildAuth {
  // When admitted: the child's entry and mount. On refusal only the entry, and only for the
  // reason "kind".
  uns::Caller caller;
  // On refusal: "unknown_key" or "kind", and the message answered (401 or 403 "forbidden").
  std::string reason;
  std::string message;
  bool ok() const { return reason.empty(); }
};

// Judges the client certificate of a request: enrolled key, kind "node", element placed here.
ChildAuth CheckChild(const net::Request& req, const Registry& registry,
                     const uns::Namespace& elements);

// ---- "POST /replicate" ------------------------------------------------------------------------

// A refusal of a pushed batch. `audit_reason` is set when the refusal is audited.
struct PushRefusal {
  int status = 0;
  std::string message;
  std::string audit_reason;
  std::string contract;  // for a direction refusal of one record
};

struct CheckedPush {
  std::optional<PushRefusal> refusal;
  std::vector<store::ReplRecord> records;  // when not refused: the batch to land, in order
};

using ClassOfFn = std::function<uns::Class(std::string_view contract)>;

// What the parent knows beyond the batch when it judges a push. An empty member judges nothing.
struct PushKnowledge {
  std::string_view child;  // the pushing child's ULID
  // Whether this node knows the ULID as an identity of its own (the registry's machines, local
  // services, nodes and other children).
  std::function<bool(std::string_view ulid)> known_identity;
  // The path at which a record other than the one at the (mounted) topic holds an element
  // (`_SystemElement`) or resource (`_Resource`) id here; nullopt when none does. A failed read
  // is an error.
  std::function<Result<std::optional<std::string>>(std::string_view contract, std::string_view id,
                                                   std::string_view topic)>
      held_elsewhere;
};

// Checks a decoded push of `stream` from the child mounted at `mount` and turns it into the batch
// to land: at most 200 records, an upward stream, offsets positive and increasing, skip ranges
// only on "metrics" and bare, topics under the topic root that parse, name another node than
// `own_ulid` and no identity this node knows other than the child itself, and whose known class
// travels on this stream; an element or resource id held here at another path is taken only
// when that path lies under the mount and the same batch clears it. Each topic gets the mount in
// front of its path, and data and entity records their last-value fields. The first failing
// record refuses the whole batch.
CheckedPush CheckPush(std::string_view stream, std::vector<WireRec> records, std::string_view mount,
                      std::string_view own_ulid, const ClassOfFn& class_of,
                      const PushKnowledge& known = {});

// ---- "GET /downlink" --------------------------------------------------------------------------

struct DownlinkQuery {
  uint64_t after = 1;
  uint64_t def_after = 1;
  int64_t max = 200;
  bool hello = false;
};

// `after` and `def_after`: 1 when absent, empty, not a number or 0, the largest 64-bit value
// beyond it; `max`: 200 unless it reads as 1 to 500; `hello`: exactly "1".
DownlinkQuery ParseDownlinkQuery(const net::Request& req);
uint64_t ParseOffsetParam(std::string_view text);
int64_t ParseMaxParam(std::string_view text);

// Whether a command at namespace path `path` is addressed to the child mounted at `mount`: it
// lies below the mount by whole segments ("site/a3" holds "site/a3/x", never "site/a30/x" nor
// "site/a3" itself) and below none of `inner`, the mounts of other children inside this one.
bool AddressedTo(std::string_view path, std::string_view mount,
                 const std::vector<std::string>& inner);
// The mounts of the child nodes other than `child` (a ULID) that lie strictly inside `mount`.
std::vector<std::string> InnerMounts(const Registry& registry, const uns::Namespace& elements,
                                     std::string_view child, std::string_view mount);

// ---- Blob uploads -----------------------------------------------------------------------------

struct BlobPutOutcome {
  int status = 0;
  std::string reason;  // "too_large", "digest_mismatch", "bad_digest" or empty
  std::string text;
};
BlobPutOutcome BlobPutOutcomeOf(const Error& err, BlobFault fault, uint64_t cap);

// The hop budget of a blob fetch: the header's decimal integer, 8 when absent, empty or not one.
int64_t HopBudget(std::string_view header);
inline constexpr int64_t kDefaultHopBudget = 8;

}  // namespace nerra::repl
