// Memory-only cache of client secrets that have already matched their
// stored bcrypt hash, so that a confidential client pays the bcrypt cost once
// per secret rather than on every token or introspection request. Entries
// are keyed by an HMAC-SHA-256 of the stored hash and the secret under a key
// made at start-up: the cache never holds a secret, and a new hash (a client
// registered again under the same id) never matches an old entry.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::cache {

class VerifiedSecretCache {
 public:
  // At most this many verified secrets per client; older ones are dropped first.
  static constexpr std::size_t kEntriesPerClient = 4;

  explicit VerifiedSecretCache(const std::array<std::uint8_t, 32>& key);

  bool Contains(std::string_view clientId, std::string_view hashedSecret, std::string_view secret) const;
  // Whether the secret has matched some stored hash of the client; cheap
  // enough to ask before the client record is read.
  bool Verified(std::string_view clientId, std::string_view secret) const;
  void Add(std::string_view clientId, std::string_view hashedSecret, std::string_view secret);
  // Forgets every entry of the client (called when the client is deleted).
  void Drop(std::string_view clientId);
  std::size_t Size() const;

 private:
  struct Entry {
    std::string digest;     // of the client, its stored hash and the secret
    std::string anyHash;    // of the client and the secret alone
  };
  std::string Digest(std::string_view clientId, std::string_view hashedSecret, std::string_view secret) const;
  std::string AnyHashDigest(std::string_view clientId, std::string_view secret) const;
  // Whether `digest` equals that member of some entry of the client (in constant time per entry).
  bool Matches(std::string_view clientId, const std::string& digest, std::string Entry::*member) const;

  jwt::Hmac hmac_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> entries_;
};

}  // namespace keyfold::cache
