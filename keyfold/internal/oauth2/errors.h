// OAuth 2.0 errors of the provider: the error code, its standard description,
// an optional hint, a cause kept for logs only, and the HTTP status.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace keyfold::oauth2 {

struct OAuthError {
  std::string ErrorField;   // "invalid_request", "invalid_client", ...
  std::string Description;  // the standard description of the code
  std::string Hint;         // what went wrong in this request, may be empty
  std::string Debug;        // the cause, for logs only, never sent
  int Code = 400;

  // The description followed by the hint, as answered to clients.
  std::string DescriptionWithHint() const { return Hint.empty() ? Description : Description + " " + Hint; }
  OAuthError WithHint(std::string hint) const {
    OAuthError e = *this;
    e.Hint = std::move(hint);
    return e;
  }
  OAuthError WithDebug(std::string debug) const {
    OAuthError e = *this;
    e.Debug = std::move(debug);
    return e;
  }
  bool Is(const OAuthError& other) const { return ErrorField == other.ErrorField && Code == other.Code; }
};

OAuthError ErrInvalidRequest();
OAuthError ErrInvalidClient();
OAuthError ErrInvalidGrant();
OAuthError ErrUnauthorizedClient();
OAuthError ErrUnsupportedGrantType();
OAuthError ErrUnsupportedResponseType();
OAuthError ErrInvalidScope();
OAuthError ErrInvalidState();
OAuthError ErrRequestUnauthorized();
OAuthError ErrInactiveToken();
OAuthError ErrTokenExpired();
OAuthError ErrTokenSignatureMismatch();
OAuthError ErrNotFound();
OAuthError ErrServerError();

// A value or the OAuth error that prevented it.
template <class T>
class [[nodiscard]] OAuthResult {
 public:
  OAuthResult(T value) : data_(std::move(value)) {}           // NOLINT
  OAuthResult(OAuthError error) : data_(std::move(error)) {}  // NOLINT
  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const OAuthError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, OAuthError> data_;
};

struct Done {};
using OAuthStatus = OAuthResult<Done>;

}  // namespace keyfold::oauth2
