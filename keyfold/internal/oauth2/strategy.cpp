/*
 * Makes and checks opaque tokens whose second half is a keyed hash of their random first half.
 * Generate draws the random bytes and signs them; Validate recomputes that signature from the
 * token's own bytes, so no look-up is needed before a forged token is refused. Both go through
 * Sign, so their encodings agree.
 */
#include "keyfold/internal/oauth2/strategy.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::oauth2 {
namespace {
constexpr std::size_t kEntropy = 32;
}

HMACStrategy::HMACStrategy(std::vector<std::uint8_t> globalSecret) : hmac_("SHA2-512/256", globalSecret) {}

std::string HMACStrategy::Prefix(TokenType type) {
  switch (type) {
    case TokenType::AccessToken:
      return "kf_at_";
    case TokenType::RefreshToken:
      return "kf_rt_";
    default:
      return "kf_ac_";
  }
}

std::string HMACStrategy::Sign(const std::uint8_t* data, std::size_t size) const {
  return jwt::Base64UrlEncode(hmac_.Sign(std::span<const std::uint8_t>(data, size)));
}

OAuthResult<GeneratedToken> HMACStrategy::Generate(TokenType type) const {
  std::uint8_t random[kEntropy];
  if (RAND_bytes(random, sizeof random) != 1) return ErrServerError().WithDebug("random source failed");
  GeneratedToken out;
  out.signature = Sign(random, sizeof random);
  out.token = Prefix(type) + jwt::Base64UrlEncode(std::span<const std::uint8_t>(random, sizeof random)) +
              "." + out.signature;
  return out;
}

OAuthResult<std::string> HMACStrategy::Validate(TokenType type, std::string_view token) const {
  std::string prefix = Prefix(type);
  // A prefix of another type is not removed; it stays in front of the random part and is decoded
  // with it.
  if (token.substr(0, prefix.size()) == prefix) token.remove_prefix(prefix.size());
  auto dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) {
    return ErrInvalidRequest().WithHint("Token is malformed.");
  }
  auto random = jwt::Base64UrlDecode(token.substr(0, dot));
  auto given = token.substr(dot + 1);
  if (!random || random->size() < kEntropy) return ErrInvalidRequest().WithHint("Token is malformed.");
  std::string expected = Sign(random->data(), random->size());
  // Sizes are compared first because CRYPTO_memcmp reads given.size() bytes from both sides; its
  // time does not depend on where they differ.
  if (expected.size() != given.size() || CRYPTO_memcmp(expected.data(), given.data(), given.size()) != 0) {
    return ErrTokenSignatureMismatch().WithHint(
        "Token signature mismatch. Check that you provided a valid token in the right format.");
  }
  return std::string(given);
}

std::string HMACStrategy::Signature(std::string_view token) {
  // Without a dot the result is an empty string, not an error.
  auto dot = token.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(token.substr(dot + 1));
}

}  // namespace keyfold::oauth2
