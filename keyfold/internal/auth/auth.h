// Account logon of the identity provider: checks a user name and password
// against the machine's accounts, reads the user's SID and groups, tells
// whether an account is disabled or locked, and refuses names that failed
// too often. The operating-system calls are in keyfold/pkg/windows.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keyfold/internal/auth/account.h"
#include "keyfold/internal/auth/login_attempts.h"
#include "keyfold/internal/auth/user_info.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"
#include "keyfold/pkg/windows/windows.h"

namespace keyfold::auth {

using OsUser = windows::OsUser;
using LogonToken = windows::LogonToken;

enum class AuthenticationErrorKind { TooManyAttempts = 0, InvalidCredentials = 1, UserInfoUnavailable = 2 };

struct AuthenticationError {
  AuthenticationErrorKind Kind;
  std::string Message;
};
AuthenticationError MakeAuthenticationError(AuthenticationErrorKind kind);

// Password check against the machine's accounts.
class OSVerifier {
 public:
  virtual ~OSVerifier() = default;
  virtual util::Result<OsUser> Find(const logging::Logger& log, std::string_view name) = 0;
  // The logon token of a right password; an error for a refused one.
  virtual util::Result<LogonToken> Verify(const logging::Logger& log, const OsUser& user,
                                          std::string_view password) = 0;
  virtual util::Result<UserInfo> GetUserInfo(const logging::Logger& log, const OsUser& user,
                                             const LogonToken* token) = 0;
};

// User information and account state for token issuing.
class UserInfoer {
 public:
  virtual ~UserInfoer() = default;
  virtual util::Result<OsUser> Find(const logging::Logger& log, std::string_view name) = 0;
  virtual util::Result<UserInfo> GetUserInfo(const logging::Logger& log, const OsUser& user,
                                             const LogonToken* token) = 0;
  virtual util::Result<bool> IsUserAccountActive(std::string_view name) = 0;
};

// The machine's accounts through PAM and NSS.
// Looked-up accounts and their groups (without a logon) are kept for a short
// time, so that token requests of the same account do not read the user and
// group databases every time. Account state (disabled, locked) and password
// checks are never cached.
class LoginHandler : public OSVerifier, public UserInfoer {
 public:
  static constexpr std::chrono::milliseconds kLookupLifetime{2000};
  explicit LoginHandler(std::chrono::milliseconds lookupLifetime = kLookupLifetime)
      : lookupLifetime_(lookupLifetime) {}
  util::Result<OsUser> Find(const logging::Logger& log, std::string_view name) override;
  util::Result<LogonToken> Verify(const logging::Logger& log, const OsUser& user,
                                  std::string_view password) override;
  util::Result<UserInfo> GetUserInfo(const logging::Logger& log, const OsUser& user,
                                     const LogonToken* token) override;
  util::Result<bool> IsUserAccountActive(std::string_view name) override;

 private:
  template <class T>
  struct Cached {
    T value;
    std::chrono::steady_clock::time_point expires;
  };
  template <class T>
  std::optional<T> Recall(const std::map<std::string, Cached<T>, std::less<>>& cache, std::string_view key);
  template <class T>
  void Remember(std::map<std::string, Cached<T>, std::less<>>& cache, std::string_view key, const T& value);

  std::chrono::milliseconds lookupLifetime_;
  std::shared_mutex mu_;
  std::map<std::string, Cached<OsUser>, std::less<>> users_;
  std::map<std::string, Cached<UserInfo>, std::less<>> groups_;  // by user name, without a logon
};

class OSAuthenticater {
 public:
  OSAuthenticater(std::shared_ptr<Attempter> attempts, std::shared_ptr<OSVerifier> verifier)
      : attempts_(std::move(attempts)), verifier_(std::move(verifier)) {}

  // The user's information, or why the login is refused.
  std::variant<UserInfo, AuthenticationError> UsernameAndPassword(const logging::Logger& log,
                                                                  std::string_view name,
                                                                  std::string_view password);

 private:
  std::shared_ptr<Attempter> attempts_;
  std::shared_ptr<OSVerifier> verifier_;
};

// Whether a typed user name holds a control character (NUL included); such
// names are refused like wrong credentials.
bool HasControlCharacter(std::string_view name);

// "DOMAIN\name" -> {name, DOMAIN}; a name without a backslash -> {name, "."}.
std::pair<std::string, std::string> PickUsernameDomain(std::string_view text);

}  // namespace keyfold::auth
