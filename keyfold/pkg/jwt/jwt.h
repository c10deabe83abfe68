// JOSE helpers of the identity provider: base64url, RS256 JSON Web
// Signatures, the JSON Web Key form of an RSA key and its key id. Keys are
// OpenSSL EVP_PKEY objects shared by reference.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/pkg/util/result.h"

namespace keyfold::jwt {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes ownership of an OpenSSL key.
KeyPtr AdoptKey(EVP_PKEY* key);

// Base64url without padding.
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

// A fresh RSA private key of the given size from the system's random source.
util::Result<KeyPtr> GenerateRsaKey(int bits);

// The public half of a key as an independent key object.
util::Result<KeyPtr> PublicKeyOf(const KeyPtr& key);

// Compact JWS: base64url(header).base64url(payload).base64url(signature).
util::Result<std::string> SignRS256(const KeyPtr& key, const nlohmann::json& header,
                                    const nlohmann::json& payload);

struct VerifiedToken {
  nlohmann::json header;
  nlohmann::json payload;
};
// Checks an RS256 compact JWS against the key; does not look at claims.
util::Result<VerifiedToken> VerifyRS256(const KeyPtr& key, std::string_view token);

// DER SubjectPublicKeyInfo of the key's public half.
util::Result<std::string> PublicKeyDer(const KeyPtr& key);
// Lower-case hex SHA-256 of PublicKeyDer: 64 characters.
util::Result<std::string> PublicKeySha256Hex(const KeyPtr& key);

struct Jwk {
  std::string kid;
  std::string alg = "RS256";
  std::string kty = "RSA";
  std::string n;
  std::string e;
};
// Members in the order kid, alg, kty, n, e.
nlohmann::ordered_json ToJson(const Jwk& jwk);
// The public modulus and exponent of an RSA key, base64url of their minimal
// big-endian bytes.
util::Result<Jwk> RsaJwk(const KeyPtr& key, std::string kid);

// The RSA public key a JSON Web Key describes.
util::Result<KeyPtr> RsaPublicKeyFromJwk(const Jwk& jwk);

// A keyed HMAC, prepared once and safe to use from many threads at once.
class Hmac {
 public:
  // digest: an OpenSSL digest name such as "SHA2-256" or "SHA2-512/256".
  Hmac(const std::string& digest, std::span<const std::uint8_t> key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  bool ok() const { return base_ != nullptr; }
  std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> data) const;
  std::vector<std::uint8_t> Sign(std::string_view data) const;

 private:
  EVP_MAC_CTX* base_ = nullptr;  // keyed; Sign works on a copy
  // Copies that finished a Sign, kept for later ones: re-initialised with the
  // key they hold, which costs far less than a fresh copy.
  mutable std::mutex mu_;
  mutable std::vector<EVP_MAC_CTX*> idle_;
};

// SHA-256 digest.
std::vector<std::uint8_t> Sha256(std::string_view data);

}  // namespace keyfold::jwt
