/*
 * Builds two JSON forms of one introspection record: ToJson lists the record under its
 * introspection names, and MakeJWT makes the header and claims of a short-lived token. Both write
 * through the Put helpers, which leave out an empty or zero member, so a missing name means the
 * value was not set.
 */
#include "keyfold/internal/oauth2/introspection_response.h"

#include <algorithm>

namespace keyfold::oauth2 {
namespace {

void PutText(nlohmann::ordered_json& j, const char* name, const std::string& value) {
  if (!value.empty()) j[name] = value;
}
// Zero stands for a time that is not set, so it is left out instead of being read as 1970.
void PutNumber(nlohmann::ordered_json& j, const char* name, std::int64_t value) {
  if (value != 0) j[name] = value;
}
void PutList(nlohmann::ordered_json& j, const char* name, const std::vector<std::string>& value) {
  if (!value.empty()) j[name] = value;
}

}  // namespace

nlohmann::ordered_json IntrospectionResponse::ToJson() const {
  nlohmann::ordered_json j;
  j["active"] = Active;
  PutText(j, "scope", Scope);
  PutText(j, "client_id", ClientID);
  PutText(j, "username", UserName);
  PutText(j, "token_type", TokenType);
  PutNumber(j, "exp", Expires);
  PutNumber(j, "iat", IssuedAt);
  PutNumber(j, "nbf", NotBefore);
  PutText(j, "sub", Subject);
  PutList(j, "aud", Audience);
  PutText(j, "iss", Issuer);
  PutText(j, "jti", Identifier);
  PutList(j, "groups", Groups);
  PutText(j, "userSID", UserSID);
  return j;
}

util::Result<IntrospectionResponse::UnsignedJWT> IntrospectionResponse::MakeJWT(TimePoint now) const {
  if (!Active) return util::Error("inactive token");
  UnsignedJWT token;
  token.header["alg"] = "RS256";
  token.header["typ"] = "JWT";
  auto& c = token.claims;
  c = nlohmann::ordered_json::object();
  PutText(c, "client_id", ClientID);
  // A JWT never outlives the access token it stands for.
  std::int64_t exp = UnixSeconds(now) + 60;
  // With now at 1000, Expires 1030 gives 1030 and Expires 5000 gives 1060. Expires 0 means no
  // known end and also gives 1060.
  if (Expires > 0) exp = std::min(exp, Expires);
  PutNumber(c, "exp", exp);
  PutNumber(c, "iat", UnixSeconds(now));
  PutText(c, "sub", Subject);
  PutList(c, "aud", Audience);
  PutText(c, "iss", "Tokenizer");
  PutList(c, "groups", Groups);
  PutText(c, "uid", UserSID);
  return token;
}

}  // namespace keyfold::oauth2
