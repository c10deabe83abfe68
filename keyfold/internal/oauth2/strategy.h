// Opaque token forms: a fixed prefix, base64url of 32 random bytes, a dot, and
// base64url of the HMAC-SHA-512/256 of those bytes under the global secret.
// The signature part is the key under which the store keeps the session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/internal/oauth2/errors.h"
#include "keyfold/internal/oauth2/session.h"
#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::oauth2 {

struct GeneratedToken {
  std::string token;
  std::string signature;
};

class HMACStrategy {
 public:
  explicit HMACStrategy(std::vector<std::uint8_t> globalSecret);

  // "kf_at_", "kf_rt_" or "kf_ac_".
  static std::string Prefix(TokenType type);

  OAuthResult<GeneratedToken> Generate(TokenType type) const;
  // The signature of a well-formed token whose signature matches; the prefix
  // is optional.
  OAuthResult<std::string> Validate(TokenType type, std::string_view token) const;
  // The signature part of a token, without checking it.
  static std::string Signature(std::string_view token);

 private:
  std::string Sign(const std::uint8_t* data, std::size_t size) const;
  jwt::Hmac hmac_;
};

}  // namespace keyfold::oauth2
