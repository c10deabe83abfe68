/*
 * Builds the session of a login and turns its ID-token claims into JSON. NewSession fills in what
 * is known at login; the token id, issue time and expiry times stay unset in what it returns. An
 * unset time is the epoch, TimePoint{}, which ToJson takes as absent for the optional claims.
 */
#include "keyfold/internal/oauth2/session.h"

namespace keyfold::oauth2 {

std::string_view TokenTypeName(TokenType type) {
  switch (type) {
    case TokenType::AccessToken:
      return "access_token";
    case TokenType::RefreshToken:
      return "refresh_token";
    case TokenType::AuthorizeCode:
      return "authorize_code";
    case TokenType::IDToken:
      break;
  }
  return "id_token";
}

std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Extra goes in first, so a standard claim written after it wins: an Extra "sub" is replaced by
// Subject. The claims from jti to exp are written even when unset, an unset exp as 0.
nlohmann::json IDTokenClaims::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : Extra.items()) j[key] = value;
  j["jti"] = JTI;
  j["sub"] = Subject;
  j["aud"] = Audience;
  j["iss"] = Issuer;
  j["iat"] = UnixSeconds(IssuedAt);
  j["exp"] = UnixSeconds(ExpiresAt);
  if (RequestedAt != TimePoint{}) j["rat"] = UnixSeconds(RequestedAt);
  if (AuthTime != TimePoint{}) j["auth_time"] = UnixSeconds(AuthTime);
  if (!Nonce.empty()) j["nonce"] = Nonce;
  if (!AccessTokenHash.empty()) j["at_hash"] = AccessTokenHash;
  if (!CodeHash.empty()) j["c_hash"] = CodeHash;
  return j;
}

// A kind without an entry answers the epoch, which looks long expired unless the caller tests for
// TimePoint{}.
TimePoint Session::GetExpiresAt(TokenType type) const {
  auto it = ExpiresAt.find(type);
  return it == ExpiresAt.end() ? TimePoint{} : it->second;
}

nlohmann::json& Session::GetExtraClaims() {
  if (!Extra.is_object()) Extra = nlohmann::json::object();
  return Extra;
}

std::shared_ptr<Session> Clone(const std::shared_ptr<const Session>& session) {
  if (!session) return nullptr;
  return std::make_shared<Session>(*session);
}

Session NewSession(const auth::UserInfo& user, std::string_view clientId, std::string_view nonce,
                   std::string_view host, TimePoint now) {
  Session s;
  s.Claims.Subject = user.Username;
  s.Claims.Audience = {std::string(clientId)};
  s.Claims.Issuer = "https://" + std::string(host);
  s.Claims.Nonce = std::string(nonce);
  s.Claims.RequestedAt = std::chrono::time_point_cast<std::chrono::seconds>(now);
  s.Claims.Extra["username"] = user.Username;
  s.Claims.Extra["azp"] = std::string(clientId);
  s.Claims.Extra["purpose"] = "id_token";
  s.Subject = user.Username;
  s.Username = user.Username;

  // One loop fills both lists, so the same index in each means the same group; a user without
  // groups gets two empty arrays.
  auto groups = nlohmann::json::array();
  auto names = nlohmann::json::array();
  for (const auto& group : user.Groups) {
    groups.push_back(group.SID);
    names.push_back(group.Name);
  }
  s.Extra["userSID"] = user.UserSID;
  s.Extra["groups"] = std::move(groups);
  s.Extra["groupsNiceName"] = std::move(names);
  return s;
}

}  // namespace keyfold::oauth2
