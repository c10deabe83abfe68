// The record into which the tokenizer copies an introspection result, and
// the short-lived JWT it makes from an active one (issuer "Tokenizer",
// 60 seconds). The tokenizer adds the key id and signs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keyfold/internal/oauth2/session.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::oauth2 {

struct IntrospectionResponse {
  bool Active = false;
  std::string Scope;
  std::string ClientID;
  std::string UserName;
  std::string TokenType;
  std::int64_t Expires = 0;
  std::int64_t IssuedAt = 0;
  std::int64_t NotBefore = 0;
  std::string Subject;
  std::vector<std::string> Audience;
  std::string Issuer;
  std::string Identifier;
  std::vector<std::string> Groups;
  std::string UserSID;

  // JSON with the names "active", "scope", "client_id", ...; empty members left out.
  nlohmann::ordered_json ToJson() const;

  struct UnsignedJWT {
    nlohmann::ordered_json header;  // "alg" "RS256", "typ" "JWT"
    nlohmann::ordered_json claims;  // client_id, exp, iat, sub, aud, iss, groups, uid; empty ones left out
  };
  // "exp" is 60 s after `now`, or Expires (unix seconds) when that comes
  // first. Error "inactive token" for an inactive response.
  util::Result<UnsignedJWT> MakeJWT(TimePoint now = Clock::now()) const;
};

}  // namespace keyfold::oauth2
