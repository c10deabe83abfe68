// Error values of the update agent.
//
// Every fallible call of the agent returns an `Error` (empty means success) or a
// `Result<T>`. Errors wrap each other with context ("failed to open key %s: %w") while the
// innermost cause stays testable: by its kind (a `Kind` tag such as the download and
// installer wrappers) or by its platform error code (ENOENT for "not found").
//
// Uses: nothing but the standard library.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace renovo::errors {

// A tag that marks an error as being of one kind. Kinds compare by address, so two kinds
// with the same name in different packages stay apart.
struct Kind {
  std::string_view name;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // True when this holds no error. There is deliberately no conversion to bool: `if (err)`
  // would read as "if it went well" to some and as "if it failed" to others.
  bool ok() const { return node_ == nullptr; }

  // The full text, the texts of wrapped errors included; empty for no error.
  const std::string& Text() const;
  // The wrapped error, or no error.
  Error Unwrap() const;
  // The kind of this very error (not of the wrapped ones), or nullptr.
  const Kind* GetKind() const { return node_ ? node_->kind : nullptr; }
  // The platform error code of this very error, 0 when none.
  int Code() const { return node_ ? node_->code : 0; }

  static Error Make(std::string text, const Kind* kind, int code, Error inner);

 private:
  struct Node {
    std::string text;
    const Kind* kind = nullptr;
    int code = 0;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A plain error with the given text.
Error New(std::string text);
// A platform error: the code (errno) with the system's text for it.
Error FromErrno(int code);
// A platform error with its code and an own text.
Error FromCode(int code, std::string text);
// An error of a kind whose text is `prefix` followed by the inner error's text.
Error WrapKind(const Kind& kind, std::string_view prefix, Error inner);

// True when the error or any error it wraps is of the kind.
bool Is(const Error& err, const Kind& kind);
// True when the error or any error it wraps carries the platform code.
bool HasCode(const Error& err, int code);
// A missing key, value or file: the platform's file-not-found code somewhere in the chain.
inline bool IsNotFound(const Error& err) {
  return HasCode(err, ENOENT);
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  // True when a value is held; as for Error, there is no conversion to bool.
  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  // The error; no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace renovo::errors
