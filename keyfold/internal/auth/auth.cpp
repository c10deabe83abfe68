/*
 * Logs users in and reports on their accounts. OSAuthenticater runs a login in a fixed order:
 * refuse control characters, resolve the typed name, count the attempt, check the password, clear
 * the count, read the groups. LoginHandler does the resolving, checking and reading through the
 * windows functions and keeps two short-lived caches, accounts and group lists, behind one shared
 * mutex.
 */
#include "keyfold/internal/auth/auth.h"

#include <crypt.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

#include "keyfold/pkg/util/util.h"

namespace keyfold::auth {
namespace {

// Spends what a bcrypt check at cost 10 costs, so that an unknown user takes
// about as long as a wrong password.
void SpendBcrypt() {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) return;
  crypt_data data{};
  crypt_rn("", salt, &data, sizeof data);
}

}  // namespace

AuthenticationError MakeAuthenticationError(AuthenticationErrorKind kind) {
  switch (kind) {
    case AuthenticationErrorKind::TooManyAttempts:
      return {kind, "the user has tried to log in too many times"};
    case AuthenticationErrorKind::InvalidCredentials:
      return {kind, "invalid user credentials given"};
    case AuthenticationErrorKind::UserInfoUnavailable:
      break;
  }
  return {AuthenticationErrorKind::UserInfoUnavailable, "failed to retrieve user info"};
}

std::pair<std::string, std::string> PickUsernameDomain(std::string_view text) {
  auto slash = text.find('\\');
  if (slash == std::string_view::npos) return {std::string(text), "."};
  std::string_view rest = text.substr(slash + 1);
  // Without a second backslash the inner find gives npos and substr keeps the whole rest.
  // "CORP\alice\x" has its first backslash at 4, leaving "alice\x", which is cut at 5 to "alice".
  // A leading backslash gives an empty domain, not ".".
  return {std::string(rest.substr(0, rest.find('\\'))), std::string(text.substr(0, slash))};
}

bool HasControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; as unsigned it is 195 and is let through.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::variant<UserInfo, AuthenticationError> OSAuthenticater::UsernameAndPassword(const logging::Logger& log,
                                                                                 std::string_view name,
                                                                                 std::string_view password) {
  // The account databases stop reading a name at a NUL, so a name holding
  // one would reach an account under a spelling the counter has never seen.
  if (HasControlCharacter(name)) {
    SpendBcrypt();
    return MakeAuthenticationError(AuthenticationErrorKind::InvalidCredentials);
  }
  // Failures count per account, under the one name every spelling of it
  // resolves to ("name", ".\name", "HOST\name" are one account); a name
  // that is no account counts as typed.
  auto user = verifier_->Find(log, name);
  const std::string key = user ? user->username : std::string(name);
  // Counts this login as failed before the password is looked at. A refusal here happens without a
  // password check, so even the right password does not end a lock-out early.
  if (!attempts_->TryAttempt(key)) {
    return MakeAuthenticationError(AuthenticationErrorKind::TooManyAttempts);
  }
  // An unknown name is refused only after it was counted, so repeated tries at it reach the
  // threshold too.
  if (!user) {
    SpendBcrypt();
    return MakeAuthenticationError(AuthenticationErrorKind::InvalidCredentials);
  }
  auto token = verifier_->Verify(log, *user, password);
  if (!token) return MakeAuthenticationError(AuthenticationErrorKind::InvalidCredentials);
  // The password was right, so the failure counted in advance is cleared; a failure to read the
  // groups below leaves the count at 0.
  attempts_->Reset(key);
  auto info = verifier_->GetUserInfo(log, *user, &*token);
  if (!info) return MakeAuthenticationError(AuthenticationErrorKind::UserInfoUnavailable);
  return std::move(*info);
}

// Returns a copy, so the value stays usable once the lock is released. An expired entry counts as
// absent but stays in the map, since a shared lock forbids erasing; Remember removes or replaces
// it.
template <class T>
std::optional<T> LoginHandler::Recall(const std::map<std::string, Cached<T>, std::less<>>& cache,
                                      std::string_view key) {
  std::shared_lock lock(mu_);
  auto found = cache.find(key);
  if (found == cache.end() || found->second.expires <= std::chrono::steady_clock::now()) return std::nullopt;
  return found->second.value;
}

template <class T>
void LoginHandler::Remember(std::map<std::string, Cached<T>, std::less<>>& cache, std::string_view key,
                            const T& value) {
  // A lifetime of zero or less turns both caches off, since nothing is ever stored.
  if (lookupLifetime_.count() <= 0) return;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Expired entries go when the map grows, so it holds only recent accounts.
  if (cache.size() >= 1024) std::erase_if(cache, [now](const auto& e) { return e.second.expires <= now; });
  cache.insert_or_assign(std::string(key), Cached<T>{value, now + lookupLifetime_});
}

// The cache key is the name as typed, so "alice" and ".\alice" fill separate entries. Failed
// lookups are not kept: the next call asks the system again.
util::Result<OsUser> LoginHandler::Find(const logging::Logger& log, std::string_view name) {
  log.Info(fmt::format("Lookup user {}", name));
  if (auto known = Recall(users_, name)) {
    log.Info("Done");
    return std::move(*known);
  }
  auto user = windows::LookupUser(name);
  if (user) {
    Remember(users_, name, *user);
    log.Info("Done");
  }
  return user;
}

util::Result<LogonToken> LoginHandler::Verify(const logging::Logger& log, const OsUser& user,
                                              std::string_view password) {
  log.Info("Verifying credentials");
  auto [name, domain] = PickUsernameDomain(user.username);
  auto token = windows::LogonUser(name, domain, password);
  if (!token) log.Info(token.error().Text());
  log.Info("Done");
  return token;
}

util::Result<UserInfo> LoginHandler::GetUserInfo(const logging::Logger& log, const OsUser& user,
                                                 const LogonToken* token) {
  log.Info("Getting user info");
  // Only calls without a token use or fill the cache; a login reads its groups afresh.
  if (token == nullptr) {
    if (auto known = Recall(groups_, user.username)) {
      log.Info("Done");
      return std::move(*known);
    }
  }
  auto local = windows::GetUserLocalGroups(user);
  if (!local) {
    log.Error(local.error().Text());
    return local.error();
  }
  std::vector<std::string> sids = *local;

  if (token != nullptr) {
    auto global = windows::GetGlobalGroupsFromToken(*token);
    sids.insert(sids.end(), global.begin(), global.end());
  } else {
    auto [name, domain] = PickUsernameDomain(user.username);
    auto names = windows::GetUserGlobalGroups(name, domain);
    // Not fatal, unlike a failure to read the local groups: the user is returned without the
    // global ones.
    if (!names) {
      log.Info(fmt::format("Failed to fetch global groups for user {}, reason: {}",
                           util::Quote(user.username), names.error().Text()));
    } else {
      for (const auto& group_name : *names) {
        auto group = windows::LookupGroupName(group_name);
        if (!group) {
          log.Error(group.error().Text());
          continue;
        }
        sids.push_back(group->sid);
      }
    }
  }

  UserInfo info;
  std::set<std::string> seen;
  for (const auto& sid : sids) {
    // The same SID may come from both lists; A, B, A is looked up as A, B.
    if (!seen.insert(sid).second) continue;
    auto group = windows::LookupGroupSid(sid);
    if (!group) {
      log.Error(group.error().Text());
      continue;
    }
    info.Groups.push_back(Group{group->sid, group->name});
  }
  info.UserSID = user.sid;
  info.Username = user.username;
  if (token == nullptr) Remember(groups_, user.username, info);
  log.Info("Done");
  return info;
}

util::Result<bool> LoginHandler::IsUserAccountActive(std::string_view name) {
  auto [account, domain] = PickUsernameDomain(name);
  auto flags = windows::NetUserGetInfo(domain, account);
  if (!flags) {
    // The branch goes by wording: errors starting with "user " pass unchanged, others get a
    // prefix. Rewording them at their source changes what callers see.
    if (flags.error().Text().starts_with("user ")) return flags.error();
    return util::Error("unable to retrieve user account status " + flags.error().Text());
  }
  return (*flags & (windows::kAccountDisabled | windows::kAccountLockedOut)) == 0;
}

}  // namespace keyfold::auth
