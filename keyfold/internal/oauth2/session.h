// The session record stored with every authorization code, access token and
// refresh token: the OpenID Connect ID-token claims, per-kind expiry times,
// subject and user name, and the extra claims that introspection answers
// carry ("userSID", "groups", "groupsNiceName").
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/internal/auth/user_info.h"

namespace keyfold::oauth2 {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

enum class TokenType { AccessToken, RefreshToken, AuthorizeCode, IDToken };
std::string_view TokenTypeName(TokenType type);  // "access_token", "refresh_token", ...

struct IDTokenClaims {
  std::string JTI;
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::string Nonce;
  TimePoint ExpiresAt{};
  TimePoint IssuedAt{};
  TimePoint RequestedAt{};  // "rat": when the user logged in
  TimePoint AuthTime{};
  std::string AccessTokenHash;
  std::string CodeHash;
  nlohmann::json Extra = nlohmann::json::object();  // "username", "azp", "purpose", "nbf"

  // The claims as they go into an ID token.
  nlohmann::json ToJson() const;
};

struct Session {
  IDTokenClaims Claims;
  nlohmann::json Headers = nlohmann::json::object();  // extra ID-token headers
  std::map<TokenType, TimePoint> ExpiresAt;
  std::string Subject;
  std::string Username;
  nlohmann::json Extra = nlohmann::json::object();

  TimePoint GetExpiresAt(TokenType type) const;
  void SetExpiresAt(TokenType type, TimePoint at) { ExpiresAt[type] = at; }
  // Extra, made an empty object first when it is not one.
  nlohmann::json& GetExtraClaims();
};

// Deep copy; a missing session clones to none.
using SessionPtr = std::shared_ptr<Session>;

std::shared_ptr<Session> Clone(const std::shared_ptr<const Session>& session);

// The session of a user logging in to a client through the given host.
Session NewSession(const auth::UserInfo& user, std::string_view clientId, std::string_view nonce,
                   std::string_view host, TimePoint now = Clock::now());

std::int64_t UnixSeconds(TimePoint t);

}  // namespace keyfold::oauth2
