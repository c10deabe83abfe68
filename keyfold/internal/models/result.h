// Value-or-error results shared by the identity provider's client packages
// (models, storage, validators). An error carries its message text, already
// wrapped with context, and a kind callers can branch on without parsing text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace keyfold::models {

enum class ErrorKind {
  kOther,
  kNotFound,       // a key, session or file that is not there
  kAlreadyExists,  // a client id registered twice
  kLocked,         // the store is held by another program
  kCorrupt,        // stored bytes that cannot be read back
  kInvalid,        // input that breaks a rule
};

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
};

// Prefixes an error with context and keeps its kind, like wrapping with %w.
inline Error Wrap(std::string context, const Error& cause) {
  return Error{cause.kind, std::move(context) + cause.message};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace keyfold::models
