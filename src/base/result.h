// Result<T>: a value or an Error. Result<void> (alias Status) is success or an Error.
//
//   Result<int> Parse(std::string_view s);
//   NERRA_ASSIGN_OR_RETURN(int n, Parse(s));   // returns the error from the enclosing function
//   NERRA_RETURN_IF_ERROR(store.Sync());
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace nerra {

namespace internal {
// A value taken from a failed Result, or an error from a successful one, is a fault of the code
// that no input excuses: it stops the process in every build, with what was taken (and the
// error the value was taken from) on stderr.
[[noreturn]] void ResultMisuse(const char* taken, const Error* held);
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  // Implicit from a value or an error, so `return value;` and `return err;` both work.
  template <typename U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Error>) &&
             (!std::is_same_v<std::decay_t<U>, Sentinel>) &&
             (!std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    CheckValue();
    return std::get<0>(v_);
  }
  const T& value() const& {
    CheckValue();
    return std::get<0>(v_);
  }
  T&& value() && {
    CheckValue();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    CheckError();
    return std::get<1>(v_);
  }
  Error&& error() && {
    CheckError();
    return std::get<1>(std::move(v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void CheckValue() const {
    if (!ok()) internal::ResultMisuse("value", &std::get<1>(v_));
  }
  void CheckError() const {
    if (ok()) internal::ResultMisuse("error", nullptr);
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}        // NOLINT
  Result(const Sentinel& s) : err_(std::in_place, s) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    if (!ok()) return *err_;
    internal::ResultMisuse("error", nullptr);
  }
  Error&& error() && {
    if (!ok()) return std::move(*err_);
    internal::ResultMisuse("error", nullptr);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace nerra

#define NERRA_CONCAT_INNER_(a, b) a##b
#define NERRA_CONCAT_(a, b) NERRA_CONCAT_INNER_(a, b)

// Evaluates `expr` (a Result or Status); on failure returns its error from the enclosing function.
#define NERRA_RETURN_IF_ERROR(expr)                                   \
  do {                                                                \
    auto&& nerra_status_ = (expr);                                    \
    if (!nerra_status_.ok()) return std::move(nerra_status_).error(); \
  } while (0)

// `lhs` = the value of `expr`; on failure returns its error from the enclosing function.
#define NERRA_ASSIGN_OR_RETURN(lhs, expr) \
  NERRA_ASSIGN_OR_RETURN_IMPL_(NERRA_CONCAT_(nerra_result_, __LINE__), lhs, expr)
#define NERRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
