// The tokenizer's signing keys: the key chain (oldest first, the last key
// signs), key ids, the JSON Web Key set published at GET /v1/jwks, signing of
// the short-lived JWTs, and the background rotation that adds a key every
// interval and drops keys once no JWT they signed can still be valid.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyfold/internal/oauth2/introspection_response.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/rsa_keys/rsa_keys.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::tokenizer {

using rsa_keys::PrivateKey;
using rsa_keys::RSAKey;

// Lifetime of the JWTs the tokenizer issues.
inline constexpr std::chrono::seconds kTokenLifetime{60};

// A key of the chain with its id, computed once when the key joins.
struct ChainKey {
  RSAKey key;
  std::string kid;
  std::uint64_t serial = 0;  // unique per chain entry
};

class KeyChain {
 public:
  // Error "could not fetch key ID: ..." when the key's id cannot be computed.
  util::Status Append(RSAKey key);
  // Drops every key older than maxAge; keys of exactly maxAge stay.
  void RemoveExpired(std::chrono::nanoseconds maxAge,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The newest key; error "empty keychain".
  util::Result<ChainKey> GetSigningKey() const;
  // Every private key, oldest first.
  std::vector<PrivateKey> Keys() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<ChainKey> keys_;
  std::uint64_t nextSerial_ = 1;
};

// Lower-case hex SHA-1 of the DER SubjectPublicKeyInfo: 40 characters.
util::Result<std::string> GetKid(const PrivateKey& key);

// {"keys": [{"kty","kid","alg":"RSA256","n","e"}, ...]} in the keys' order.
util::Result<nlohmann::ordered_json> JWKSetFromRSA(const std::vector<PrivateKey>& keys);

// The compact JWT: header {"alg","kid","typ"}, the claims in their order,
// RSASSA-PKCS1-v1_5 SHA-256. Errors "could not fetch key ID: ..." and
// "could not sign JWT token: ...".
util::Result<std::string> Sign(const PrivateKey& key,
                               const oauth2::IntrospectionResponse::UnsignedJWT& token);
// The same with the chain key's stored id. Each thread signs with its own
// copy of the key, so parallel requests do not share the key's blinding state.
util::Result<std::string> Sign(const ChainKey& key, const oauth2::IntrospectionResponse::UnsignedJWT& token);

// "24h0m0s", "1m30s", "500ms": a duration in hours, minutes and seconds.
std::string FormatDuration(std::chrono::nanoseconds d);

// Adds a key at start and one every interval; a key is dropped once it is
// older than the interval plus the token lifetime, so a JWT signed just
// before a rotation still verifies against the published set until it ends.
class KeyRotation {
 public:
  using Generator = std::function<util::Result<RSAKey>()>;
  struct Options {
    std::chrono::nanoseconds interval{std::chrono::hours(24)};
    std::chrono::nanoseconds retainAfterRotation{kTokenLifetime};
    Generator generate = rsa_keys::GenerateRSAKey;
  };

  KeyRotation(logging::Logger logger, std::shared_ptr<KeyChain> chain, Options options);
  ~KeyRotation();
  KeyRotation(const KeyRotation&) = delete;
  KeyRotation& operator=(const KeyRotation&) = delete;

  // Adds the first key and starts the ticker (no ticker when the interval is
  // not positive).
  void Start();
  // Stops the ticker and waits for it.
  void Stop();

 private:
  void AddKey();
  void Run();

  logging::Logger logger_;
  std::shared_ptr<KeyChain> chain_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace keyfold::tokenizer
