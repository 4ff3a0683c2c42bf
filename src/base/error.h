// Error values with message chains, sentinel identities and typed payloads.
//
// An Error is an immutable, cheaply copied value. Each layer that adds context wraps the cause:
// Wrapf(err, "open store {}", dir) reads "open store x: <cause>". Callers test errors through
// the whole chain by identity, never by text:
//   Is(err, ErrRecordTooLarge)      -- some link is that sentinel
//   As<RejectError>(err)            -- some link carries that payload type (pointer or nullptr)
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace nerra {

// A sentinel error: a fixed message with an identity. Define one per error at namespace scope:
//   inline const Sentinel ErrRecordTooLarge{"record payload exceeds the configured limit"};
// Sentinels are compared by address, so they must have static storage duration.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view message() const { return message_; }

 private:
  std::string_view message_;
};

class Error {
 public:
  // The sentinel itself as an error (Go: `return ErrX`).
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A new error with this message and no cause (Go: errors.New).
  static Error New(std::string message);

  // An error with an explicit full message that wraps `cause` (Go: fmt.Errorf("... %w ...")).
  // `message` is the whole text; use Wrap/Wrapf for the common "context: cause" form.
  static Error Wrapping(std::string message, Error cause);

  // An error carrying a typed payload, found again with As<T>. `message` is the full text.
  // When T has a member `bool Matches(const Sentinel&) const`, Is() consults it for this link
  // (a payload that matches a sentinel only in some states).
  template <typename T>
  static Error WithPayload(T payload, std::string message);
  template <typename T>
  static Error WithPayload(T payload, std::string message, Error cause);

  const std::string& message() const { return rep_->message; }
  // The wrapped cause, or nullptr at the end of the chain.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

 private:
  struct Rep {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    bool (*matches)(const void*, const Sentinel&) = nullptr;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;

  friend bool Is(const Error& err, const Sentinel& sentinel);
  template <typename T>
  friend const T* As(const Error& err);
};

// "context: cause".
Error Wrap(Error cause, std::string_view context);

// Wrap with a {fmt}-formatted context: Wrapf(err, "open store {}", dir).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// A new error with a {fmt}-formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// True when some link of the chain is `sentinel`, or carries a payload that matches it.
bool Is(const Error& err, const Sentinel& sentinel);

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->rep_->payload_type != nullptr && *e->rep_->payload_type == typeid(T)) {
      return static_cast<const T*>(e->rep_->payload.get());
    }
  }
  return nullptr;
}

template <typename T>
Error Error::WithPayload(T payload, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->payload_type = &typeid(T);
  if constexpr (requires(const T& t, const Sentinel& s) {
                  { t.Matches(s) } -> std::convertible_to<bool>;
                }) {
    rep->matches = [](const void* p, const Sentinel& s) {
      return static_cast<const T*>(p)->Matches(s);
    };
  }
  return Error(std::move(rep));
}

template <typename T>
Error Error::WithPayload(T payload, std::string message, Error cause) {
  Error e = WithPayload(std::move(payload), std::move(message));
  // Freshly made and not yet shared: completing it in place is safe.
  std::const_pointer_cast<Rep>(e.rep_)->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace nerra

template <>
struct fmt::formatter<nerra::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nerra::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
