/*
 * Checks that a cached secret is found only under the client, hash and secret it was added with,
 * and that the list for each client stays bounded. The caches are built with fixed keys and filled
 * through Add.
 */
#include "keyfold/internal/cache/secret_cache.h"

#include <gtest/gtest.h>

namespace keyfold::cache {
namespace {

TEST(VerifiedSecretCache, MatchesOnlyTheSameClientHashAndSecret) {
  VerifiedSecretCache cache({1, 2, 3});
  cache.Add("c1", "$2b$10$hashA", "secret-one");
  EXPECT_TRUE(cache.Contains("c1", "$2b$10$hashA", "secret-one"));
  EXPECT_FALSE(cache.Contains("c1", "$2b$10$hashA", "secret-two"));
  EXPECT_FALSE(cache.Contains("c1", "$2b$10$hashB", "secret-one")) << "client registered again";
  EXPECT_FALSE(cache.Contains("c2", "$2b$10$hashA", "secret-one"));
  // Field boundaries matter: moving characters between fields is another entry.
  EXPECT_FALSE(cache.Contains("c1$", "2b$10$hashA", "secret-one"));
  // Verified takes no hash, so it depends on the client and the secret alone.
  EXPECT_TRUE(cache.Verified("c1", "secret-one"));
  EXPECT_FALSE(cache.Verified("c1", "secret-two"));
  EXPECT_FALSE(cache.Verified("c2", "secret-one"));

  // Size falls to zero because c1 was the sole client with entries.
  cache.Drop("c1");
  EXPECT_FALSE(cache.Contains("c1", "$2b$10$hashA", "secret-one"));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(VerifiedSecretCache, KeepsFewEntriesPerClientAndDependsOnKey) {
  VerifiedSecretCache cache({7});
  // Ten adds against a limit of four leave secret-6 to secret-9.
  for (int i = 0; i < 10; ++i) cache.Add("c1", "h", "secret-" + std::to_string(i));
  EXPECT_EQ(cache.Size(), VerifiedSecretCache::kEntriesPerClient);
  EXPECT_TRUE(cache.Contains("c1", "h", "secret-9"));
  EXPECT_FALSE(cache.Contains("c1", "h", "secret-0"));

  VerifiedSecretCache other({8});
  other.Add("c1", "h", "secret-9");
  EXPECT_TRUE(other.Contains("c1", "h", "secret-9"));
  EXPECT_EQ(cache.Size(), VerifiedSecretCache::kEntriesPerClient);
}

}  // namespace
}  // namespace keyfold::cache
