/*
 * Drives the tokenizer's routes over a local TLS server. An opaque access token from the fixture's
 * provider is exchanged at /v1/auth for a JWT signed by the key chain, which is then verified with
 * the key published at /v1/jwks; a cloud JWT is checked against the key set server and returned as
 * it came. Start must run before a request, since it builds the verifier, handlers, router, server
 * and client around the given chain. Tokens are issued and revoked on the provider directly, so
 * the handler's cache hears nothing of a revocation.
 */
#include "keyfold/internal/tokenizer/handler.h"

#include <gtest/gtest.h>

#include "keyfold/internal/oauth2/tests/fixture.h"
#include "keyfold/internal/tokenizer/tests/cloud_support.h"
#include "keyfold/pkg/middleware/limiter.h"

namespace keyfold::tokenizer::testing {
namespace {

using namespace std::chrono_literals;
namespace http = net::http;
using oauth2::testing::LocalHttpsServer;
using oauth2::testing::TlsClient;

class TokenizerTest : public oauth2::testing::ProviderTest {
 protected:
  // The cloud key is new for each test and is served under the kid cloud-1. Nothing fetches it
  // until a cloud JWT arrives, which the fetch counts below rely on.
  void SetUp() override {
    ProviderTest::SetUp();
    cloudKey_ = *jwt::GenerateRsaKey(2048);
    keySet_.Answer(KeySet({RsaJwk(cloudKey_, "cloud-1")}));
  }

  // Serves the tokenizer routes over TLS with the given chain.
  void Start(std::shared_ptr<KeyChain> chain, CacheOptions cache = {}) {
    // The handler receives provider_ and the cache options here, so a test that wants another
    // provider has to replace it before calling Start.
    chain_ = std::move(chain);
    config::CloudConfiguration cloud;
    cloud.JwkUrl = keySet_.Url();
    cloud.MinimumRefreshInterval = 24h;
    cloud.AcceptableSkew = 300s;
    cloud_ = std::make_shared<CloudVerifier>(logging::Logger(), cloud, keySet_.Client());
    limiter_ = *middleware::NewLimiter(logging::Logger(), 1000, 180s, 300s, 1000);
    router_ = router::New(logging::Logger(), limiter_, conf_);
    auth_ = std::make_unique<Handler>(logging::Logger(), chain_, provider_, cloud_, cache);
    keys_ = std::make_unique<KeysHandler>(logging::Logger(), chain_);
    auth_->RegisterRoutes(*router_);
    keys_->RegisterRoutes(*router_);
    pair_ = oauth2::testing::MakeSelfSignedCertificate();
    server_ = std::make_unique<LocalHttpsServer>(*router_, pair_);
    client_ = std::make_unique<TlsClient>(server_->Port(), pair_.certPem);
  }

  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one.
  static std::shared_ptr<KeyChain> ChainWithOneKey() {
    auto chain = std::make_shared<KeyChain>();
    EXPECT_TRUE(chain->Append(*rsa_keys::GenerateRSAKey()));
    return chain;
  }

  // An empty argument sends no Authorization header at all, rather than an empty one. The name
  // hides ProviderTest::Exchange, which IssueTokens must therefore qualify.
  TlsClient::Response Exchange(const std::string& authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return client_->Send(http::verb::get, "/v1/auth", "", headers);
  }

  // Runs the authorization code flow on the provider without HTTP. The offline scope is there for
  // the refresh token, which one test presents in place of an access token.
  oauth2::AccessResponse IssueTokens() {
    auto code = Authorize(kConfidential, "openid offline");
    EXPECT_TRUE(code);
    auto tokens = ProviderTest::Exchange(ConfidentialForm({{"grant_type", "authorization_code"},
                                                           {"code", code->Code},
                                                           {"redirect_uri", oauth2::testing::kRedirect},
                                                           {"code_verifier", oauth2::testing::kVerifier}}));
    EXPECT_TRUE(tokens);
    return *tokens;
  }

  // Verifies a tokenizer JWT with the key of its "kid" in GET /v1/jwks.
  util::Result<jwt::VerifiedToken> VerifyWithPublishedKey(const std::string& token) {
    // The header is not yet verified at this point; its kid merely selects the key that the
    // signature is then checked with.
    auto header = jwt::Base64UrlDecode(token.substr(0, token.find('.')));
    auto kid = nlohmann::json::parse(header->begin(), header->end()).value("kid", "");
    auto res = client_->Send(http::verb::get, "/v1/jwks");
    if (res.result_int() != 200) return util::Error("jwks answered " + std::to_string(res.result_int()));
    auto set = nlohmann::json::parse(res.body());
    for (const auto& key : set["keys"]) {
      if (key["kid"] != kid) continue;
      jwt::Jwk jwk;
      jwk.n = key["n"];
      jwk.e = key["e"];
      return jwt::VerifyRS256(*jwt::RsaPublicKeyFromJwk(jwk), token);
    }
    // A kid that is no longer listed ends here as an error, which is how the rotation test sees
    // that a JWT has lost its key.
    return util::Error("kid " + kid + " is not published in " + res.body());
  }

  std::vector<std::string> PublishedKids() {
    std::vector<std::string> kids;
    auto set = nlohmann::json::parse(client_->Send(http::verb::get, "/v1/jwks").body());
    for (const auto& key : set["keys"]) kids.push_back(key["kid"]);
    return kids;
  }

  // Members are destroyed in reverse order, so the client and server go before the handlers,
  // router and configuration that requests use. Keep server_ below those.
  config::Configuration conf_;
  KeySetServer keySet_;
  jwt::KeyPtr cloudKey_;
  std::shared_ptr<KeyChain> chain_;
  std::shared_ptr<CloudVerifier> cloud_;
  std::shared_ptr<middleware::Limiter> limiter_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<Handler> auth_;
  std::unique_ptr<KeysHandler> keys_;
  oauth2::testing::CertificatePair pair_;
  std::unique_ptr<LocalHttpsServer> server_;
  std::unique_ptr<TlsClient> client_;
};

TEST_F(TokenizerTest, AccessTokenIsExchangedForAJwtThatVerifiesWithThePublishedKey) {
  Start(ChainWithOneKey());
  auto tokens = IssueTokens();
  auto res = Exchange("Bearer " + tokens.AccessToken);
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // Two dots mark the three parts of a compact JWT. A caller can use the body as a token directly,
  // hence no newline either.
  ASSERT_EQ(std::count(res.body().begin(), res.body().end(), '.'), 2) << "the body is the token alone";
  EXPECT_EQ(res.body().find('\n'), std::string::npos);

  auto verified = VerifyWithPublishedKey(res.body());
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->header["kid"], chain_->GetSigningKey()->kid);
  const auto& claims = verified->payload;
  EXPECT_EQ(claims["iss"], "Tokenizer");
  EXPECT_EQ(claims["client_id"], kConfidential);
  EXPECT_EQ(claims["sub"], "HOST\\alice");
  EXPECT_EQ(claims["uid"], User().UserSID);
  EXPECT_EQ(claims["groups"].size(), 2u);
  // The JWT lives 60 s from its issue here, because the access token lasts longer than that; a
  // shorter one caps it, as a later test shows.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 60);

  // Text before the scheme word is ignored.
  EXPECT_EQ(Exchange("Token Bearer " + tokens.AccessToken).result_int(), 200);
}

TEST_F(TokenizerTest, RefusesMalformedHeadersAndTokensThatAreNotAccessTokens) {
  Start(ChainWithOneKey());
  auto tokens = IssueTokens();
  // 403 means the header does not hold exactly one "Bearer " in that spelling, so a second one is
  // refused although a prefix is tolerated. 401 means a token was found but is not a live access
  // token: a refresh token is real, yet still refused.
  const std::pair<std::string, unsigned> cases[] = {
      {"", 403},
      {"bearer " + tokens.AccessToken, 403},
      {"Basic " + tokens.AccessToken, 403},
      {"Bearer " + tokens.AccessToken + " Bearer x", 403},
      {"Bearer " + tokens.RefreshToken, 401},
      {"Bearer kf_at_unknown", 401},
      {"Bearer ", 403},  // HTTP drops the trailing space, leaving no "Bearer "
  };
  for (const auto& [header, status] : cases) {
    auto res = Exchange(header);
    EXPECT_EQ(res.result_int(), status) << "header " << header;
    EXPECT_TRUE(res.body().empty()) << "header " << header;
  }
}

TEST_F(TokenizerTest, RevokedTokenIsExchangedUntilItsCacheEntryExpires) {
  CacheOptions cache;
  cache.expiration = 1s;
  cache.sweepPeriod = 100ms;
  Start(ChainWithOneKey(), cache);
  auto tokens = IssueTokens();
  auto first = Exchange("Bearer " + tokens.AccessToken);
  ASSERT_EQ(first.result_int(), 200);
  // The revocation reaches the provider alone, so the next exchange can still succeed from the
  // entry made by the first.
  ASSERT_TRUE(provider_->NewRevocationRequest(ConfidentialForm({{"token", tokens.AccessToken}})));

  auto cached = Exchange("Bearer " + tokens.AccessToken);
  EXPECT_EQ(cached.result_int(), 200) << "served from the cache";
  EXPECT_TRUE(VerifyWithPublishedKey(cached.body()));

  // 1.2 s outlasts the 1 s expiration, so the token has to be looked up at the provider again,
  // which now knows it as revoked.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Exchange("Bearer " + tokens.AccessToken).result_int(), 401);
}

TEST_F(TokenizerTest, NoJwtOutlivesItsAccessTokenNorDoesItsCacheEntry) {
  oauth2::ProviderConfig config;
  // 30 s is shorter than the JWT's usual 60 s, so exp has to come from the access token instead of
  // from iat + 60.
  config.AccessTokenLifespan = 30s;
  provider_ = MakeProvider(config);
  Start(ChainWithOneKey());
  auto tokens = IssueTokens();
  // now_ is the fixture's clock and moves only when the test adds to it, so the expiry can be
  // computed exactly and passed without sleeping.
  const std::int64_t accessExpiry = oauth2::UnixSeconds(now_ + 30s);
  auto first = Exchange("Bearer " + tokens.AccessToken);
  ASSERT_EQ(first.result_int(), 200);
  auto verified = VerifyWithPublishedKey(first.body());
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->payload["exp"].get<std::int64_t>(), accessExpiry);

  now_ += 20s;  // cached, still valid: 10 s left
  auto cached = Exchange("Bearer " + tokens.AccessToken);
  ASSERT_EQ(cached.result_int(), 200);
  // A JWT signed at this point with the full 60 s would end 50 s after the access token, so the
  // cap must hold on the cached path too.
  EXPECT_LE(VerifyWithPublishedKey(cached.body())->payload["exp"].get<std::int64_t>(), accessExpiry);

  now_ += 11s;  // the access token has ended, its cache entry with it
  EXPECT_EQ(Exchange("Bearer " + tokens.AccessToken).result_int(), 401);
}

TEST_F(TokenizerTest, CloudJwtsAreVerifiedAgainstTheCloudKeySetAndAnsweredUnchanged) {
  Start(ChainWithOneKey());
  auto claims = [](std::int64_t expFromNow) {
    return nlohmann::json{{"sub", "device"}, {"iat", UnixNow() - 500}, {"exp", UnixNow() + expFromNow}};
  };
  auto valid = SignToken(cloudKey_, "RS256", "cloud-1", claims(600));
  auto res = Exchange("Bearer " + valid);
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), valid);
  EXPECT_EQ(keySet_.Fetches(), 1);
  EXPECT_EQ(Exchange("Bearer " + valid).body(), valid);
  EXPECT_EQ(keySet_.Fetches(), 1) << "the second answer comes from the cache";

  // The verifier has different error texts for these, but the route answers them alike: 401 and an
  // empty body.
  const std::pair<const char*, std::string> refused[] = {
      {"expired beyond the skew", SignToken(cloudKey_, "RS256", "cloud-1", claims(-400))},
      {"unknown kid", SignToken(cloudKey_, "RS256", "cloud-9", claims(600))},
      {"HMAC algorithm", SignToken(cloudKey_, "HS256", "cloud-1", claims(600), "secret")},
      {"alg none", SignToken(cloudKey_, "none", "cloud-1", claims(600))},
      {"two dots", "not.a.jwt"},
  };
  for (const auto& [name, token] : refused) {
    auto answer = Exchange("Bearer " + token);
    EXPECT_EQ(answer.result_int(), 401) << name;
    EXPECT_TRUE(answer.body().empty()) << name;
  }
  EXPECT_TRUE(Exchange("Bearer " + SignToken(cloudKey_, "RS256", "cloud-1", claims(-200))).result_int() ==
              200)
      << "expired within the skew";

  // The kid cloud-2 is unknown, so the verifier must fetch, and the fetch fails. The token is then
  // undecided rather than refused, hence 500 and not 401. A token under cloud-1 would not reach
  // the server.
  keySet_.Answer("unavailable", 503);
  EXPECT_EQ(Exchange("Bearer " + SignToken(cloudKey_, "RS256", "cloud-2", claims(600))).result_int(), 500);
}

TEST_F(TokenizerTest, ParallelExchangesOfTheSameTokensAllSucceed) {
  CacheOptions cache;
  cache.expiration = 200ms;  // entries expire and are swept while requests run
  cache.sweepPeriod = 20ms;
  Start(ChainWithOneKey(), cache);
  auto access = IssueTokens().AccessToken;
  auto cloud = SignToken(cloudKey_, "RS256", "cloud-1", {{"exp", UnixNow() + 600}});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TlsClient client(server_->Port(), pair_.certPem);
      for (int i = 0; i < 25; ++i) {
        // Neighbouring threads start on different tokens and each thread alternates, so both kinds
        // are in flight together while entries expire.
        const auto& token = (t + i) % 2 ? access : cloud;
        auto res = client.Send(http::verb::get, "/v1/auth", "", {{"Authorization", "Bearer " + token}});
        // A cloud JWT has to come back unchanged, while the signed JWT differs between answers and
        // is judged by its length. With 8 threads of 25 requests, a single wrong answer leaves the
        // count below 200.
        if (res.result_int() == 200 && (token == cloud ? res.body() == cloud : res.body().size() > 100)) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, 200);
}

TEST_F(TokenizerTest, EmptyKeyChainFailsOpaqueTokensButNotCloudJwts) {
  Start(std::make_shared<KeyChain>());
  // An opaque token needs a signing key for its JWT, so an empty chain is a server error. A cloud
  // JWT is passed on without signing and does not touch the chain.
  EXPECT_EQ(Exchange("Bearer " + IssueTokens().AccessToken).result_int(), 500);
  auto cloud = SignToken(cloudKey_, "RS256", "cloud-1", {{"exp", UnixNow() + 600}});
  EXPECT_EQ(Exchange("Bearer " + cloud).result_int(), 200);
  EXPECT_EQ(client_->Send(http::verb::get, "/v1/jwks").body(), R"({"keys":[]})");
}

TEST_F(TokenizerTest, RotationSignsWithTheNewKeyAndKeepsTheOldOneForTheTokenLifetime) {
  auto chain = std::make_shared<KeyChain>();
  // The handlers share this chain with the rotation, so keys added after the server has started
  // are used and published without a restart.
  Start(chain);
  KeyRotation::Options options;
  // A retention well beyond the interval, so that a loaded machine cannot miss
  // the time in which the first key is still published beside newer ones: a
  // key generation or a request held back for seconds (seen under the
  // sanitizers) must not outlast it.
  options.interval = 1s;
  options.retainAfterRotation = 8s;
  KeyRotation rotation(logging::Logger(), chain, options);
  rotation.Start();
  auto tokens = IssueTokens();
  auto before = Exchange("Bearer " + tokens.AccessToken).body();
  auto firstKids = PublishedKids();
  // The first key is in the chain when Start returns; the listing has to be read before the 1 s
  // tick adds the second.
  ASSERT_EQ(firstKids.size(), 1u);

  // The condition is evaluated once more after the loop, so one that comes true right at the limit
  // still counts. For the first wait this also leaves kids holding the latest listing.
  auto waitFor = [&](auto done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
  };
  std::vector<std::string> kids;
  ASSERT_TRUE(waitFor([&] { return (kids = PublishedKids()).size() >= 2; }, 20000ms)) << "one rotation";
  EXPECT_EQ(kids[0], firstKids[0]) << "oldest first";
  // The same access token is exchanged again, and the answer must carry a current key whatever the
  // cache holds for that token.
  auto after = Exchange("Bearer " + tokens.AccessToken).body();
  auto afterVerified = VerifyWithPublishedKey(after);
  ASSERT_TRUE(afterVerified) << afterVerified.error().Text();
  EXPECT_NE(afterVerified->header["kid"], firstKids[0]) << "signed with a newer key";
  EXPECT_TRUE(VerifyWithPublishedKey(before)) << "a JWT from before the rotation still verifies";

  // The first key goes at a later tick, once older than interval + retention.
  ASSERT_TRUE(waitFor([&] { return PublishedKids()[0] != firstKids[0]; }, 20000ms));
  // The rotation has to stop after the wait, since a tick is what removes the first key. The old
  // JWT then fails because its kid is no longer published.
  rotation.Stop();
  EXPECT_FALSE(VerifyWithPublishedKey(before));
}

}  // namespace
}  // namespace keyfold::tokenizer::testing
