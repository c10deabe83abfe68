/*
 * Checks cloud JWT verification against a local key set server: which signatures and claims pass,
 * when keys are fetched again, how response headers become a cache lifetime, and which published
 * keys are kept. The fixture shares an RSA and an EC key across its tests, while the server and
 * its fetch count are new per test. The server's answer must be set before the call that fetches,
 * be it Refresh, Init or a VerifyJwt that finds no matching key.
 */
#include "keyfold/internal/tokenizer/cloud_verifier.h"

#include <gtest/gtest.h>

#include "keyfold/internal/tokenizer/tests/cloud_support.h"

namespace keyfold::tokenizer::testing {
namespace {

using namespace std::chrono_literals;

class CloudVerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new jwt::KeyPtr(*jwt::GenerateRsaKey(2048));
    ec_ = new jwt::KeyPtr(NewEcKey());
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }

  std::unique_ptr<CloudVerifier> MakeVerifier(std::chrono::nanoseconds minimumRefresh = 24h) {
    config::CloudConfiguration cloud;
    cloud.JwkUrl = server_.Url();
    cloud.MinimumRefreshInterval = minimumRefresh;
    cloud.RefreshTimeout = 5s;
    cloud.AcceptableSkew = 300s;
    return std::make_unique<CloudVerifier>(logging::Logger(), cloud, server_.Client());
  }

  // A negative argument gives an expired token. As iat lies 600 s back, even -400 leaves exp 200 s
  // after iat, so expiry is the one thing wrong with it.
  static nlohmann::json Claims(std::int64_t expFromNow) {
    return {{"sub", "device-1"}, {"iat", UnixNow() - 600}, {"exp", UnixNow() + expFromNow}};
  }

  static inline jwt::KeyPtr* rsa_ = nullptr;
  static inline jwt::KeyPtr* ec_ = nullptr;
  KeySetServer server_;
};

TEST_F(CloudVerifierTest, AcceptsOnlyFittingAsymmetricSignaturesAndValidClaims) {
  server_.Answer(KeySet({RsaJwk(*rsa_, "rsa-1"), EcJwk(*ec_, "ec-1")}));
  auto verifier = MakeVerifier();
  ASSERT_TRUE(verifier->Refresh());
  ASSERT_EQ(verifier->KeyCount(), 2u);

  // The modulus is public, so an HMAC made with it must not pass for a signature by the RSA key.
  const std::string rsaPublicN = RsaJwk(*rsa_, "").at("n");
  auto tampered = SignToken(*rsa_, "RS256", "rsa-1", Claims(600));
  // The character after the dot is the first of the payload, so this flips the low bit of the
  // third one and the signature no longer fits the signed text.
  tampered[tampered.find('.') + 3] ^= 1;
  struct Case {
    const char* name;
    std::string token;
    const char* error;  // nullptr: accepted
  };
  // The time cases lie on both sides of the 300 s skew: -200 passes, while -400 and an iat or nbf
  // of +400 fail. Claim failures read "not a valid token"; failures of kid, algorithm, signature
  // or format share the other text.
  const Case cases[] = {
      {"RS256", SignToken(*rsa_, "RS256", "rsa-1", Claims(600)), nullptr},
      {"PS256", SignToken(*rsa_, "PS256", "rsa-1", Claims(600)), nullptr},
      {"ES256", SignToken(*ec_, "ES256", "ec-1", Claims(600)), nullptr},
      {"expired within the skew", SignToken(*rsa_, "RS256", "rsa-1", Claims(-200)), nullptr},
      {"expired beyond the skew", SignToken(*rsa_, "RS256", "rsa-1", Claims(-400)), "not a valid token"},
      {"no exp", SignToken(*rsa_, "RS256", "rsa-1", {{"sub", "x"}}), "not a valid token"},
      {"issued in the future",
       SignToken(*rsa_, "RS256", "rsa-1", {{"exp", UnixNow() + 900}, {"iat", UnixNow() + 400}}),
       "not a valid token"},
      {"not yet valid",
       SignToken(*rsa_, "RS256", "rsa-1", {{"exp", UnixNow() + 900}, {"nbf", UnixNow() + 400}}),
       "not a valid token"},
      {"unknown kid", SignToken(*rsa_, "RS256", "other", Claims(600)),
       "failed to parse payload or verify signature"},
      {"no kid", SignToken(*rsa_, "RS256", "", Claims(600)), "failed to parse payload or verify signature"},
      {"alg none", SignToken(*rsa_, "none", "rsa-1", Claims(600)),
       "failed to parse payload or verify signature"},
      {"HS256 keyed with the public modulus", SignToken(*rsa_, "HS256", "rsa-1", Claims(600), rsaPublicN),
       "failed to parse payload or verify signature"},
      {"ES256 named on an RSA key", SignToken(*ec_, "ES256", "rsa-1", Claims(600)),
       "failed to parse payload or verify signature"},
      {"RS256 named on an EC key", SignToken(*rsa_, "RS256", "ec-1", Claims(600)),
       "failed to parse payload or verify signature"},
      {"tampered header", tampered, "failed to parse payload or verify signature"},
      {"two dots, not a JWT", "a.b.c", "failed to parse payload or verify signature"},
  };
  for (const auto& c : cases) {
    auto result = verifier->VerifyJwt(c.token);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().Text();
      if (result) {
        EXPECT_EQ(result->claims["sub"], "device-1") << c.name;
      }
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(CloudVerifierTest, FailedCheckFetchesTheKeySetOnceMore) {
  auto verifier = MakeVerifier();
  // The set starts empty; the key appears on the server later.
  auto token = SignToken(*rsa_, "RS256", "rsa-1", Claims(600));
  // Nothing has called Refresh, so the first check finds no rsa-1, fetches the set and tries
  // again. The second check finds the key in memory and the count stays at 1.
  server_.Answer(KeySet({RsaJwk(*rsa_, "rsa-1")}));
  EXPECT_TRUE(verifier->VerifyJwt(token));
  EXPECT_EQ(server_.Fetches(), 1);
  EXPECT_TRUE(verifier->VerifyJwt(token));
  EXPECT_EQ(server_.Fetches(), 1);

  // A failed fetch keeps the previous set and answers "internal error".
  server_.Answer("oops", 500);
  // The unknown rsa-2 forces a fetch despite the 24 h minimum interval. As that fetch fails, the
  // verifier cannot tell whether the key exists and does not blame the token.
  auto unknown = verifier->VerifyJwt(SignToken(*rsa_, "RS256", "rsa-2", Claims(600)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "internal error");
  EXPECT_EQ(server_.Fetches(), 2);
  EXPECT_EQ(verifier->KeyCount(), 1u);
  EXPECT_TRUE(verifier->VerifyJwt(token));
}

TEST_F(CloudVerifierTest, BackgroundRefreshWaitsForTheLongerOfMaxAgeAndTheMinimumInterval) {
  server_.Answer(KeySet({RsaJwk(*rsa_, "rsa-1")}), 200, "public, max-age=2");
  auto verifier = MakeVerifier(1s);
  verifier->Init();
  // 1.4 s is past the 1 s minimum but short of max-age=2, so a second fetch by now would mean the
  // shorter wait was used.
  std::this_thread::sleep_for(1400ms);
  EXPECT_EQ(server_.Fetches(), 1);
  EXPECT_EQ(verifier->KeyCount(), 1u);
  // At about 2.7 s the refresh due at 2 s has run and the next, due at 4 s, has not.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(server_.Fetches(), 2);
}

TEST(CacheLifetime, ReadsMaxAgeThenExpires) {
  auto now = std::chrono::system_clock::now();
  // The HTTP date carries whole seconds, so the lifetime read back can fall just short of 120 s;
  // the comparison below allows 1 s.
  std::time_t inTwoMinutes = std::chrono::system_clock::to_time_t(now + 120s);
  char expires[64];
  std::strftime(expires, sizeof expires, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&inTwoMinutes));
  struct Case {
    net::HeaderList headers;
    std::optional<std::chrono::seconds> lifetime;
  };
  // max-age wins even when Expires comes first. no-store and an unreadable date give 0, which is
  // distinct from nullopt, the answer when no header speaks of caching.
  const Case cases[] = {
      {{{"Cache-Control", "public, max-age=3600"}}, 3600s},
      {{{"cache-control", "no-store"}}, 0s},
      {{{"Expires", expires}}, 120s},
      {{{"Expires", expires}, {"Cache-Control", "max-age=60"}}, 60s},
      {{{"Expires", "not a date"}}, 0s},
      {{{"Content-Type", "application/json"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lifetime = CacheLifetime(c.headers, now);
    ASSERT_EQ(lifetime.has_value(), c.lifetime.has_value()) << c.headers[0].second;
    if (lifetime) {
      EXPECT_NEAR(lifetime->count(), c.lifetime->count(), 1) << c.headers[0].second;
    }
  }
}

TEST(ParseCloudKeySet, SkipsKeysThatCannotSign) {
  auto ec = NewEcKey();
  auto rsa = *jwt::GenerateRsaKey(2048);
  auto encryption = RsaJwk(rsa, "enc");
  encryption["use"] = "enc";
  // Five keys go in and two come out: the encryption key, the symmetric key and the EC key with
  // unusable coordinates are dropped without failing the set. A document of the wrong shape, as
  // below, is an error.
  auto set =
      ParseCloudKeySet(KeySet({RsaJwk(rsa, "rsa"),
                               EcJwk(ec, "ec"),
                               encryption,
                               {{"kty", "oct"}, {"kid", "hmac"}, {"k", "c2VjcmV0"}},
                               {{"kty", "EC"}, {"kid", "bad"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
  EXPECT_TRUE(set->count("rsa"));
  EXPECT_TRUE(set->count("ec"));
  EXPECT_FALSE(ParseCloudKeySet("[]"));
}

}  // namespace
}  // namespace keyfold::tokenizer::testing
