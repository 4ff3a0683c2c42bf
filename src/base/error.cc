/*
 * Builds error chains, searches them for a sentinel, and ends the process when a Result is
 * misused. Each Error points to a shared Rep that is filled in before it is handed over as const,
 * and its cause is another shared Error, which Is follows link by link.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

#include "base/result.h"

namespace nerra {

namespace internal {

void ResultMisuse(const char* taken, const Error* held) {
  if (held != nullptr) {
    std::fprintf(stderr, "nerra: fatal: the %s of a failed Result was taken (error: %s)\n", taken,
                 held->message().c_str());
  } else {
    std::fprintf(stderr, "nerra: fatal: the %s of a successful Result was taken\n", taken);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

Error::Error(const Sentinel& sentinel) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(sentinel.message());
  rep->sentinel = &sentinel;
  rep_ = std::move(rep);
}

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrapping(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(rep));
}

Error Wrap(Error cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context);
  msg.append(": ");
  msg.append(cause.message());
  // `cause` is moved only after its text was copied, since a moved-from Error has no Rep to read.
  return Error::Wrapping(std::move(msg), std::move(cause));
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->rep_->sentinel == &sentinel) return true;
    // A payload can match without being a sentinel link: a FileError holding ENOENT answers to
    // ErrNotExist here.
    if (e->rep_->matches != nullptr && e->rep_->matches(e->rep_->payload.get(), sentinel)) {
      return true;
    }
  }
  return false;
}

}  // namespace nerra
