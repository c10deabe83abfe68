/*
 * Remembers which client secrets have passed verification by storing keyed digests of them in a
 * map from client id to a short list. Add stores two digests per secret, one that includes the
 * stored hash and one that does not; Contains looks up the first and Verified the second, both
 * through Matches. The map is guarded by mutex_, while digests are computed before the lock is
 * taken.
 */
#include "keyfold/internal/cache/secret_cache.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace keyfold::cache {

VerifiedSecretCache::VerifiedSecretCache(const std::array<std::uint8_t, 32>& key) : hmac_("SHA2-256", key) {}

std::string VerifiedSecretCache::Digest(std::string_view clientId, std::string_view hashedSecret,
                                        std::string_view secret) const {
  // Length-prefixed fields so that no two inputs share a message.
  std::string message;
  // For example, ("c1", "h", "s") gives the message "2:c11:h1:s".
  for (std::string_view part : {clientId, hashedSecret, secret}) {
    message += std::to_string(part.size());
    message += ':';
    message += part;
  }
  auto mac = hmac_.Sign(message);
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(mac.begin(), mac.end());
}

std::string VerifiedSecretCache::AnyHashDigest(std::string_view clientId, std::string_view secret) const {
  return Digest(clientId, std::string_view("\0", 1), secret);  // no stored hash is "\0"
}

bool VerifiedSecretCache::Matches(std::string_view clientId, const std::string& digest,
                                  std::string Entry::*member) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(clientId);
  if (it == entries_.end()) return false;
  bool found = false;
  for (const auto& entry : it->second) {
    // The |= keeps the loop going after a hit, so the time taken does not show which entry
    // matched.
    found |= CRYPTO_memcmp((entry.*member).data(), digest.data(), digest.size()) == 0;
  }
  return found;
}

bool VerifiedSecretCache::Contains(std::string_view clientId, std::string_view hashedSecret,
                                   std::string_view secret) const {
  return Matches(clientId, Digest(clientId, hashedSecret, secret), &Entry::digest);
}

// True if any kept entry of the client has this secret, whichever hash it was added with; only
// Contains ties the answer to one particular hash.
bool VerifiedSecretCache::Verified(std::string_view clientId, std::string_view secret) const {
  return Matches(clientId, AnyHashDigest(clientId, secret), &Entry::anyHash);
}

void VerifiedSecretCache::Add(std::string_view clientId, std::string_view hashedSecret,
                              std::string_view secret) {
  Entry entry{Digest(clientId, hashedSecret, secret), AnyHashDigest(clientId, secret)};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(clientId);
  if (it == entries_.end()) it = entries_.emplace(std::string(clientId), std::vector<Entry>{}).first;
  auto& list = it->second;
  // A repeated Add changes nothing: the entry keeps its place in the list and so its age.
  for (const auto& known : list) {
    if (known.digest == entry.digest) return;
  }
  // New entries go to the back, so the front is the oldest; a fifth secret pushes out the first.
  if (list.size() >= kEntriesPerClient) list.erase(list.begin());
  list.push_back(std::move(entry));
}

void VerifiedSecretCache::Drop(std::string_view clientId) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(clientId); it != entries_.end()) entries_.erase(it);
}

std::size_t VerifiedSecretCache::Size() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, list] : entries_) n += list.size();
  return n;
}

}  // namespace keyfold::cache
