// Where blocking is a fault: the stretches of code that run on an I/O thread (a handler served
// there first, the end of an answer handed there), and the calls that may block, which say so.
//
//   {
//     NoBlockingScope here;  // a handler runs on the connection's I/O thread
//     handler(req, res);
//   }
//
//   Result<std::optional<std::string>> Store::Impl::Get(std::string_view key) const {
//     MayBlock("store read");
//     ...
//
// A call that may block inside such a stretch is a fault of the code that made it: it goes to
// the hook a test sets (SetBlockingHook), or else it is reported on standard error, and in a
// build with assertions it stops the process. Outside every stretch MayBlock costs the read of
// a thread-local counter.
#pragma once

namespace nerra {

// Marks the rest of the enclosing block, on this thread, as a stretch that must not block.
// Stretches nest.
class NoBlockingScope {
 public:
  NoBlockingScope();
  ~NoBlockingScope();
  NoBlockingScope(const NoBlockingScope&) = delete;
  NoBlockingScope& operator=(const NoBlockingScope&) = delete;

  // Whether this thread is inside one.
  static bool Inside();
};

namespace internal {
extern constinit thread_local int no_blocking_depth;
[[gnu::cold]] void BlockedWhereNotAllowed(const char* what);
}  // namespace internal

// Says that the call about to be made may block; `what` names it ("store read").
inline void MayBlock(const char* what) {
  if (internal::no_blocking_depth > 0) internal::BlockedWhereNotAllowed(what);
}

// For tests: `hook` receives every call that may block made inside a stretch that must not,
// instead of the report (nullptr restores the report). Set while no watched thread runs.
using BlockingHook = void (*)(const char* what);
void SetBlockingHook(BlockingHook hook);

}  // namespace nerra
