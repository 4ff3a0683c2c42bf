/*
 * Counts for each thread the open scopes in which it must not block, and reports a violation to a
 * process-wide hook or, without one, to stderr.
 */
#include "base/no_block.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nerra {

namespace internal {
constinit thread_local int no_blocking_depth = 0;
}  // namespace internal

namespace {
std::atomic<BlockingHook> hook{nullptr};
}  // namespace

// A count lets scopes nest: leaving the inner of two goes from 2 to 1, still inside.
NoBlockingScope::NoBlockingScope() { ++internal::no_blocking_depth; }
NoBlockingScope::~NoBlockingScope() { --internal::no_blocking_depth; }
bool NoBlockingScope::Inside() { return internal::no_blocking_depth > 0; }

void SetBlockingHook(BlockingHook h) { hook.store(h, std::memory_order_release); }

namespace internal {

void BlockedWhereNotAllowed(const char* what) {
  // A hook replaces both the message and the abort of debug builds.
  if (BlockingHook h = hook.load(std::memory_order_acquire)) return h(what);
  std::fprintf(stderr, "nerra: %s on a thread that must not block\n", what);
#ifndef NDEBUG
  std::abort();
#endif
}

}  // namespace internal

}  // namespace nerra
