// Value-or-error return type of the identity provider's account, token and
// JOSE packages: a fallible call answers either its value or an Error whose
// text is the message the caller logs or wraps.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace keyfold {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}
  Result(Error error) : data_(std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &std::get<0>(data_); }
  const T* operator->() const { return &std::get<0>(data_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(data_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> data_;
};

// Result of a call that has no value: ok or an error.
struct Ok {};
using Status = Result<Ok>;

}  // namespace keyfold
