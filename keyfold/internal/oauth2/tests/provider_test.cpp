/*
 * Tests the token strategy, the session, the provider and the introspection response. Most
 * provider tests obtain a code with Authorize(), trade it for tokens with Exchange(), and ask
 * IntrospectToken() which tokens still work. Where the two halves of an exchange matter, they call
 * NewAccessRequest(), which checks the input, and NewAccessResponse(), which spends the code or
 * refresh token. Expiry is tested by moving the fixture's now_ forward rather than by waiting.
 */
#include <gtest/gtest.h>

#include "keyfold/internal/oauth2/introspection_response.h"
#include "keyfold/internal/oauth2/tests/fixture.h"

namespace keyfold::oauth2::testing {
namespace {

using namespace std::chrono_literals;

// Validate() returns the signature part of a good token, with or without the prefix, and that must
// equal the signature Generate() reported.
TEST(HMACStrategy, TokensCarryPrefixAndVerifiableSignature) {
  HMACStrategy strategy(std::vector<std::uint8_t>(32, 1));
  auto token = strategy.Generate(TokenType::AccessToken);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token.rfind("kf_at_", 0), 0u);
  // The prefix kf_at_ is six characters long, so the body starts at index 6.
  std::string body = token->token.substr(6);
  // At six bits a character, 256 bits take 42.67 characters, so 43 without padding. Two such
  // halves and the dot make 87.
  EXPECT_EQ(body.size(), 43u + 1 + 43u);  // 32 bytes, dot, 32-byte HMAC-SHA-512/256
  EXPECT_EQ(*strategy.Validate(TokenType::AccessToken, token->token), token->signature);
  EXPECT_EQ(*strategy.Validate(TokenType::AccessToken, body), token->signature) << "prefix is optional";

  std::string tampered = token->token;
  // Index 8 is the third character after the prefix. Choosing between A and B makes sure that the
  // character really changes, whatever the random value was.
  tampered[8] = tampered[8] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(strategy.Validate(TokenType::AccessToken, tampered));
  // The same token under a strategy with different key bytes must fail, which shows that the
  // signature depends on the key.
  EXPECT_FALSE(HMACStrategy(std::vector<std::uint8_t>(32, 2)).Validate(TokenType::AccessToken, token->token));
  // The malformed inputs lack the dot or one or both halves around it; they must give a failed
  // result, not a crash.
  for (const char* bad : {"", ".", "abc", "kf_at_.sig", "kf_at_abc."}) {
    EXPECT_FALSE(strategy.Validate(TokenType::AccessToken, bad)) << bad;
  }
}

TEST(Session, NewSessionPlacesClaimsAndCloneIsDeep) {
  auth::UserInfo user{{{"S-1", "staff"}, {"S-2", "ops"}}, "S-U", "HOST\\alice"};
  auto session = std::make_shared<Session>(NewSession(user, "client-1", "", "idp:8443"));
  EXPECT_EQ(session->Claims.Subject, "HOST\\alice");
  EXPECT_EQ(session->Claims.Issuer, "https://idp:8443");
  EXPECT_EQ(session->Claims.Audience, std::vector<std::string>{"client-1"});
  EXPECT_FALSE(session->Claims.ToJson().contains("nonce"));
  EXPECT_EQ(session->Claims.Extra["purpose"], "id_token");
  // The group pairs are split into two lists in the same order, so S-1 at position 0 belongs to
  // staff at position 0.
  EXPECT_EQ(session->Extra["groups"], nlohmann::json({"S-1", "S-2"}));
  EXPECT_EQ(session->Extra["groupsNiceName"], nlohmann::json({"staff", "ops"}));

  // Writes through the copy go to both claim containers, Extra and Claims.Extra. Neither may show
  // up in the original, or two requests that started from one session would change each other's
  // claims.
  auto copy = Clone(session);
  copy->GetExtraClaims()["userSID"] = "changed";
  copy->Claims.Extra["nbf"] = 1;
  EXPECT_EQ(session->Extra["userSID"], "S-U");
  EXPECT_FALSE(session->Claims.Extra.contains("nbf"));
  EXPECT_EQ(Clone(nullptr), nullptr);

  // Extra may be JSON null. GetExtraClaims() still has to hand out an object, so that callers can
  // add keys to it.
  Session empty;
  empty.Extra = nullptr;
  EXPECT_TRUE(empty.GetExtraClaims().is_object());
}

// The cases start from the same valid request and replace one parameter, so the expected error can
// be traced to that parameter.
TEST_F(ProviderTest, AuthorizationRequestsAreRefusedWithoutS256OrWithBadParameters) {
  struct Case {
    const char* name;
    Params extra;
    const char* error;
  } cases[] = {
      {"plain method", {{"code_challenge_method", "plain"}}, "invalid_request"},
      {"no method", {{"code_challenge_method", ""}}, "invalid_request"},
      {"no challenge", {{"code_challenge", ""}}, "invalid_request"},
      {"short state", {{"state", "1234567"}}, "invalid_state"},
      {"short nonce", {{"nonce", "1234567"}}, "invalid_request"},
      {"unknown scope", {{"scope", "openid profile"}}, "invalid_scope"},
      {"offline_access is not offline", {{"scope", "offline_access"}}, "invalid_scope"},
      {"token response", {{"response_type", "token"}}, "unsupported_response_type"},
      {"foreign redirect", {{"redirect_uri", "https://evil.example/cb"}}, "invalid_request"},
      {"unknown client", {{"client_id", "33333333-3333-4333-8333-333333333333"}}, "invalid_client"},
  };
  for (const auto& c : cases) {
    auto result = Authorize(kConfidential, "openid offline", c.extra);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().ErrorField, c.error) << c.name;
  }
  // The counterpart that must pass: a nonce of ten characters and a state of eleven are accepted,
  // while seven were refused above.
  auto ok = Authorize(kPublic, "openid", {{"nonce", "nonce-1234"}});
  ASSERT_TRUE(ok) << ok.error().DescriptionWithHint();
  // A match at position 0 pins the start of the redirect: the registered address, then the code as
  // the first query parameter.
  EXPECT_EQ(ok->RedirectTo.rfind(std::string(kRedirect) + "?code=kf_ac_", 0), 0u);
  EXPECT_NE(ok->RedirectTo.find("&scope=openid&state=state-12345"), std::string::npos);
}

TEST_F(ProviderTest, CodeExchangeIssuesVerifiableIDTokenAndRefusesReplay) {
  auto code = Authorize(kConfidential, "openid offline", {{"nonce", "nonce-1234"}});
  ASSERT_TRUE(code);
  // The form is kept in a variable because the replay below must send exactly the same input.
  auto input = ConfidentialForm({{"grant_type", "authorization_code"},
                                 {"code", code->Code},
                                 {"redirect_uri", kRedirect},
                                 {"code_verifier", kVerifier}});
  auto tokens = Exchange(input);
  ASSERT_TRUE(tokens) << tokens.error().DescriptionWithHint();
  EXPECT_EQ(tokens->AccessToken.rfind("kf_at_", 0), 0u);
  EXPECT_EQ(tokens->RefreshToken.rfind("kf_rt_", 0), 0u);
  EXPECT_EQ(tokens->ExpiresIn, 3600) << "a zero lifetime means one hour";
  EXPECT_EQ(tokens->Scope, "openid offline");

  auto pub = jwt::PublicKeyOf(*key_);
  // The check uses the public half of the fixture's key, as a client would, so it covers the
  // signature as well as the claims.
  auto verified = jwt::VerifyRS256(*pub, tokens->IDToken);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_FALSE(verified->header.contains("kid"));
  const auto& claims = verified->payload;
  EXPECT_EQ(claims["sub"], "HOST\\alice");
  // The audience is a list even when it holds a single client.
  EXPECT_EQ(claims["aud"], nlohmann::json({kConfidential}));
  EXPECT_EQ(claims["iss"], "https://idp.example:8443");
  EXPECT_EQ(claims["nonce"], "nonce-1234");
  EXPECT_EQ(claims["username"], "HOST\\alice");
  EXPECT_EQ(claims["azp"], kConfidential);
  EXPECT_EQ(claims["purpose"], "id_token");
  // Comparing the difference keeps the check independent of the time of issue.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
  // These claims are checked for presence, not for a value.
  for (const char* claim : {"jti", "rat", "auth_time", "at_hash"})
    EXPECT_TRUE(claims.contains(claim)) << claim;

  // The same code again: refused, and the tokens of the first exchange are revoked.
  auto replay = Exchange(input);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().ErrorField, "invalid_grant");
  // IntrospectToken() accepts a null session when just the verdict matters. Both token types are
  // checked because the replay has to end the access token and the refresh token alike.
  EXPECT_FALSE(provider_->IntrospectToken(tokens->AccessToken, TokenType::AccessToken, nullptr));
  EXPECT_FALSE(provider_->IntrospectToken(tokens->RefreshToken, TokenType::RefreshToken, nullptr));
}

TEST_F(ProviderTest, CodeExchangeRefusals) {
  struct Case {
    const char* name;
    Params change;
    bool publicCaller;
    const char* error;
  } cases[] = {
      {"wrong verifier", {{"code_verifier", std::string(kVerifier) + "x"}}, false, "invalid_grant"},
      {"short verifier", {{"code_verifier", "short"}}, false, "invalid_grant"},
      {"other redirect", {{"redirect_uri", "https://app.example/other"}}, false, "invalid_grant"},
      {"other client", {}, true, "invalid_grant"},
      {"garbage code", {{"code", "kf_ac_nonsense.sig"}}, false, "invalid_grant"},
      {"unknown grant", {{"grant_type", "password"}}, false, "unsupported_grant_type"},
      {"no grant", {{"grant_type", ""}}, false, "invalid_request"},
  };
  for (const auto& c : cases) {
    // A fresh code for each case keeps an earlier refusal from being the reason for the next one.
    auto code = Authorize(kConfidential, "openid");
    ASSERT_TRUE(code);
    Params form{{"grant_type", "authorization_code"},
                {"code", code->Code},
                {"redirect_uri", kRedirect},
                {"code_verifier", kVerifier}};
    // The case's values overwrite the valid form, so an empty map, as in the other client case,
    // leaves the form itself correct.
    for (const auto& [k, v] : c.change) form[k] = v;
    // The code was issued to the confidential client; here the public client presents it with a
    // matching verifier and redirect, so the owner is all that differs.
    if (c.publicCaller) form["client_id"] = kPublic;
    auto result = Exchange(c.publicCaller ? Form(form) : ConfidentialForm(form));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().ErrorField, c.error) << c.name;
  }

  auto code = Authorize(kConfidential, "openid");
  Params form{{"grant_type", "authorization_code"},
              {"code", code->Code},
              {"redirect_uri", kRedirect},
              {"code_verifier", kVerifier}};
  // Failed client authentication answers 401 with invalid_client, in contrast to the invalid_grant
  // of a bad code.
  auto wrongSecret = Exchange(Form(form, BasicHeader(kConfidential, "not-the-secret")));
  ASSERT_FALSE(wrongSecret);
  EXPECT_EQ(wrongSecret.error().ErrorField, "invalid_client");
  EXPECT_EQ(wrongSecret.error().Code, 401);
  auto notForm = ConfidentialForm(form);
  // The fields stay valid and just the declared content type changes, so the refusal comes from
  // the type.
  notForm.contentType = "application/json";
  EXPECT_EQ(Exchange(notForm).error().ErrorField, "invalid_request");

  now_ += 15min + 1s;  // a zero code lifetime means 15 minutes
  auto expired = Exchange(ConfidentialForm(form));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().ErrorField, "invalid_grant");
}

// The refresh token depends on the offline scope and the ID token on openid. With openid alone,
// the exchange yields an ID token and no refresh token.
TEST_F(ProviderTest, WithoutOfflineThereIsNoRefreshToken) {
  auto code = Authorize(kPublic, "openid");
  auto tokens = Exchange(PublicCodeForm(code->Code));
  ASSERT_TRUE(tokens) << tokens.error().DescriptionWithHint();
  EXPECT_TRUE(tokens->RefreshToken.empty());
  EXPECT_FALSE(tokens->IDToken.empty());
}

TEST_F(ProviderTest, RefreshRotatesTokensAndRefusesTheOldOne) {
  auto code = Authorize(kPublic, "offline");
  auto first = Exchange(PublicCodeForm(code->Code));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IDToken.empty()) << "no openid scope";
  auto refresh = PublicRefreshForm(first->RefreshToken);
  // Refreshing replaces both tokens. The first access token stops working at once, although its
  // own lifetime has not run out.
  auto second = Exchange(refresh);
  ASSERT_TRUE(second) << second.error().DescriptionWithHint();
  EXPECT_NE(second->RefreshToken, first->RefreshToken);
  EXPECT_NE(second->AccessToken, first->AccessToken);
  EXPECT_FALSE(provider_->IntrospectToken(first->AccessToken, TokenType::AccessToken, nullptr));

  // IntrospectToken() fills the session passed in, here with the subject, while the result carries
  // the stored request with its own session and extra claims.
  auto session = std::make_shared<Session>();
  auto active = provider_->IntrospectToken(second->AccessToken, TokenType::AccessToken, session);
  ASSERT_TRUE(active);
  EXPECT_EQ(session->Subject, "HOST\\alice");
  EXPECT_EQ(active->Request.Session->Extra["userSID"], "S-1-5-21-10000000-10000001-10000002-1002");

  // A refresh token issued before a restart is refused by the new provider.
  auto restarted = MakeProvider(
      ProviderConfig{{}, {}, {}, {}, std::vector<std::uint8_t>(32, 9), std::chrono::seconds(60)});
  auto afterRestart =
      restarted->NewAccessRequest(PublicRefreshForm(second->RefreshToken), std::make_shared<Session>());
  ASSERT_FALSE(afterRestart);
  EXPECT_EQ(afterRestart.error().ErrorField, "invalid_grant");
}

// Using a rotated token again means that two parties hold it, and the provider can't tell which
// one is the owner. It therefore revokes the tokens of the successor too, and the grant can't be
// continued by either side.
TEST_F(ProviderTest, ReplayOfARotatedRefreshTokenEndsTheWholeGrant) {
  auto code = Authorize(kPublic, "openid offline");
  auto first = Exchange(PublicCodeForm(code->Code));
  ASSERT_TRUE(first);
  auto refresh = [&](const std::string& token) { return Exchange(PublicRefreshForm(token)); };
  auto second = refresh(first->RefreshToken);
  ASSERT_TRUE(second) << second.error().DescriptionWithHint();
  ASSERT_TRUE(provider_->IntrospectToken(second->AccessToken, TokenType::AccessToken, nullptr));

  auto replay = refresh(first->RefreshToken);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().ErrorField, "invalid_grant");
  EXPECT_FALSE(provider_->IntrospectToken(second->AccessToken, TokenType::AccessToken, nullptr));
  EXPECT_FALSE(provider_->IntrospectToken(second->RefreshToken, TokenType::RefreshToken, nullptr));
  EXPECT_FALSE(refresh(second->RefreshToken)) << "the successor is revoked too";

  // The remembered token goes with the sweep once it would have expired.
  now_ += 31 * 24h;
  provider_->SweepExpired();
  // An empty store means that the used code and the revoked tokens have gone as well, not just the
  // remembered one.
  EXPECT_EQ(provider_->Store().Size(), 0u);
}

TEST_F(ProviderTest, RefreshTokenRefusals) {
  ProviderConfig config;
  // A one-hour lifetime puts the expiry step at the end of this test just past a known limit.
  config.RefreshTokenLifespan = 1h;
  provider_ = MakeProvider(config);
  auto code = Authorize(kPublic, "offline");
  auto tokens = Exchange(PublicCodeForm(code->Code));
  ASSERT_TRUE(tokens);
  auto publicRefresh = PublicRefreshForm(tokens->RefreshToken);

  // Presented by another client: refused, and the token stays the owner's.
  auto byOther = provider_->NewAccessRequest(
      ConfidentialForm({{"grant_type", "refresh_token"}, {"refresh_token", tokens->RefreshToken}}),
      std::make_shared<Session>());
  ASSERT_FALSE(byOther);
  EXPECT_EQ(byOther.error().ErrorField, "invalid_grant");
  // NewAccessRequest() checks the token without spending it. That is why the same form can be
  // presented again further down and still reach the expiry check instead of counting as a replay.
  ASSERT_TRUE(provider_->NewAccessRequest(publicRefresh, std::make_shared<Session>()));

  // A client whose registration lacks the grant.
  auto client = MakeClient(kPublic, true);
  for (const char* grant : {"refresh_token", "authorization_code"}) {
    // The registration keeps the other grant and loses the one under test: for refresh_token it
    // lists authorization_code, and the reverse.
    client.GrantTypes = {grant == std::string("refresh_token") ? "authorization_code" : "refresh_token"};
    clients_->Put(client);
    // The code was already spent above. Getting unauthorized_client rather than invalid_grant
    // shows that the grant check comes before the verdict on the code.
    auto input = grant == std::string("refresh_token") ? publicRefresh : PublicCodeForm(code->Code);
    auto refused = provider_->NewAccessRequest(input, std::make_shared<Session>());
    ASSERT_FALSE(refused) << grant;
    EXPECT_EQ(refused.error().ErrorField, "unauthorized_client") << grant;
  }
  // The full registration is restored, or the next refusal would again be about the missing grant.
  clients_->Put(MakeClient(kPublic, true));

  // Expired before any sweep has run.
  now_ += 1h + 1s;
  auto expired = provider_->NewAccessRequest(publicRefresh, std::make_shared<Session>());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().ErrorField, "invalid_grant");
  // Other refusals also answer invalid_grant, so the text is needed to tell that expiry was the
  // cause.
  EXPECT_NE(expired.error().DescriptionWithHint().find("expired"), std::string::npos);
}

// All eight requests pass the check before a thread starts, so the race is confined to
// NewAccessResponse(). The token must be claimed there in one atomic step: if it were looked up
// and then removed separately, two threads could both get tokens.
TEST_F(ProviderTest, ParallelRefreshesOfOneTokenIssueTokensOnce) {
  auto code = Authorize(kPublic, "offline");
  auto tokens = Exchange(PublicCodeForm(code->Code));
  ASSERT_TRUE(tokens);
  auto input = PublicRefreshForm(tokens->RefreshToken);
  // The vector is filled before the threads start, so it can't reallocate while they refer to its
  // elements.
  std::vector<OAuthResult<AccessRequest>> requests;
  for (int i = 0; i < 8; ++i)
    requests.push_back(provider_->NewAccessRequest(input, std::make_shared<Session>()));
  std::atomic<int> issued{0};
  std::vector<std::thread> threads;
  for (auto& request : requests) {
    ASSERT_TRUE(request) << request.error().DescriptionWithHint();
    threads.emplace_back([&] {
      if (provider_->NewAccessResponse(*request)) ++issued;
    });
  }
  // The counter has its final value only after all threads have been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(issued, 1);
}

// The same race for an authorization code: eight checked requests compete, and the claim in
// NewAccessResponse() lets one through.
TEST_F(ProviderTest, ParallelExchangesOfOneCodeIssueTokensOnce) {
  auto code = Authorize(kPublic, "offline");
  auto input = PublicCodeForm(code->Code);
  std::vector<OAuthResult<AccessRequest>> requests;
  for (int i = 0; i < 8; ++i)
    requests.push_back(provider_->NewAccessRequest(input, std::make_shared<Session>()));
  std::atomic<int> issued{0};
  std::vector<std::thread> threads;
  for (auto& request : requests) {
    ASSERT_TRUE(request);
    threads.emplace_back([&] {
      if (provider_->NewAccessResponse(*request)) ++issued;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(issued, 1);
}

TEST_F(ProviderTest, ClientCredentialsNeedAConfidentialClient) {
  auto request = provider_->NewAccessRequest(
      ConfidentialForm({{"grant_type", "client_credentials"}, {"scope", "openid offline"}}),
      std::make_shared<Session>());
  ASSERT_TRUE(request) << request.error().DescriptionWithHint();
  // NewAccessRequest() just records the requested scopes; they have to be granted one by one
  // before the response is built.
  for (const auto& s : request->Request.RequestedScope) request->GrantScope(s);
  auto tokens = provider_->NewAccessResponse(*request);
  ASSERT_TRUE(tokens);
  // Even with offline and openid granted, this grant yields an access token alone, since no user
  // is signed in.
  EXPECT_TRUE(tokens->RefreshToken.empty());
  EXPECT_TRUE(tokens->IDToken.empty());

  auto publicClient = provider_->NewAccessRequest(
      Form({{"grant_type", "client_credentials"}, {"client_id", kPublic}}), std::make_shared<Session>());
  ASSERT_FALSE(publicClient);
  // The id of a confidential client is not enough; without the secret the client counts as
  // unauthenticated.
  auto noSecret =
      provider_->NewAccessRequest(Form({{"grant_type", "client_credentials"}, {"client_id", kConfidential}}),
                                  std::make_shared<Session>());
  ASSERT_FALSE(noSecret);
  EXPECT_EQ(noSecret.error().ErrorField, "invalid_client");
  auto badScope = provider_->NewAccessRequest(
      ConfidentialForm({{"grant_type", "client_credentials"}, {"scope", "admin"}}),
      std::make_shared<Session>());
  EXPECT_EQ(badScope.error().ErrorField, "invalid_scope");
}

// NeedsSecretCheck() tells whether a header would cost a bcrypt comparison, which is slow by
// design. That takes a known confidential client and a secret not yet verified.
TEST_F(ProviderTest, OnlyAnUnverifiedConfidentialSecretNeedsTheBcryptCheck) {
  const std::string right = BasicHeader(kConfidential, kSecret);
  EXPECT_TRUE(provider_->NeedsSecretCheck(right));
  ASSERT_TRUE(provider_->AuthenticateClient(Form({}, right)));
  EXPECT_FALSE(provider_->NeedsSecretCheck(right)) << "verified once, then cached";
  // The cached result covers the verified secret, not the client as a whole, so a different secret
  // still needs the full check.
  EXPECT_TRUE(provider_->NeedsSecretCheck(BasicHeader(kConfidential, "wrong")));
  EXPECT_FALSE(provider_->NeedsSecretCheck(BasicHeader(kPublic, "x"))) << "public: no secret";
  // An unknown client has no hash to compare with, and a Bearer or empty header carries no client
  // secret, so these need no bcrypt work.
  EXPECT_FALSE(provider_->NeedsSecretCheck(BasicHeader("55555555-5555-4555-8555-555555555555", "x")));
  EXPECT_FALSE(provider_->NeedsSecretCheck("Bearer kf_at_x.y"));
  EXPECT_FALSE(provider_->NeedsSecretCheck(""));
}

TEST_F(ProviderTest, VerifiedSecretsDoNotOutliveTheClient) {
  auto input = ConfidentialForm({{"grant_type", "client_credentials"}});
  ASSERT_TRUE(provider_->AuthenticateClient(input));  // bcrypt once, then cached
  ASSERT_TRUE(provider_->AuthenticateClient(input));
  // The secret is cached as verified at this point, so the refusal shows that a cached result
  // doesn't replace the lookup of the client.
  clients_->Remove(kConfidential);
  EXPECT_EQ(provider_->AuthenticateClient(input).error().ErrorField, "invalid_client");
  // Registered again under the same id with another secret: the old one no longer works.
  auto client = MakeClient(kConfidential, false);
  client.HashedClientSecret = models::NewClientSecret(std::string(40, 'z'))->HashedSecret;
  clients_->Put(client);
  // The id is the same but the stored hash is new. A cache keyed by id and secret alone would
  // still accept the old secret here.
  EXPECT_EQ(provider_->AuthenticateClient(input).error().ErrorField, "invalid_client");
  EXPECT_TRUE(provider_->AuthenticateClient(Form({}, BasicHeader(kConfidential, std::string(40, 'z')))));
}

TEST_F(ProviderTest, RevokingTheRefreshTokenDeactivatesItsAccessTokenAndSweepsExpired) {
  auto code = Authorize(kConfidential, "offline");
  auto tokens = Exchange(ConfidentialForm({{"grant_type", "authorization_code"},
                                           {"code", code->Code},
                                           {"redirect_uri", kRedirect},
                                           {"code_verifier", kVerifier}}));
  ASSERT_TRUE(tokens);
  // Another client may not revoke the token. The owner's call further down has to be the one that
  // ends it.
  auto byOther =
      provider_->NewRevocationRequest(Form({{"token", tokens->RefreshToken}, {"client_id", kPublic}}));
  ASSERT_FALSE(byOther);
  EXPECT_EQ(byOther.error().ErrorField, "unauthorized_client");
  // Revoking an unknown token succeeds, as OAuth revocation prescribes: the token is unusable
  // either way.
  EXPECT_TRUE(provider_->NewRevocationRequest(ConfidentialForm({{"token", "kf_rt_unknown.token"}})));
  EXPECT_TRUE(provider_->NewRevocationRequest(ConfidentialForm({{"token", tokens->RefreshToken}})));
  // The request named the refresh token alone; the access token of the same grant ends with it.
  EXPECT_FALSE(provider_->IntrospectToken(tokens->AccessToken, TokenType::AccessToken, nullptr));

  std::size_t before = provider_->Store().Size();
  EXPECT_GT(before, 0u);  // the used code
  now_ += 31 * 24h;
  // SweepExpired() returns the number of entries it removed. Equality with the earlier size means
  // that nothing was kept.
  EXPECT_EQ(provider_->SweepExpired(), before);
  EXPECT_EQ(provider_->Store().Size(), 0u);
}

}  // namespace
}  // namespace keyfold::oauth2::testing

namespace keyfold::oauth2::testing {
namespace {

TEST(IntrospectionResponse, MakeJWTClaimsLeaveEmptyOnesOut) {
  // A new response starts inactive. It can't be made into a JWT, and its JSON holds the active
  // flag alone.
  IntrospectionResponse inactive;
  auto refused = inactive.MakeJWT();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "inactive token");
  EXPECT_EQ(inactive.ToJson().dump(), R"({"active":false})");

  IntrospectionResponse active;
  active.Active = true;
  active.ClientID = "c1";
  active.Subject = "HOST\\alice";
  active.Groups = {"S-1", "S-2"};
  active.UserSID = "S-U";
  // One instant is passed in and reused for the expected text, so the comparison can't fail
  // because a second went by in between.
  auto now = Clock::now();
  auto jwt = active.MakeJWT(now);
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->header.dump(), R"({"alg":"RS256","typ":"JWT"})");
  std::int64_t iat = UnixSeconds(now);
  // Comparing the dumped text pins the order of the claims and shows that unset fields are left
  // out. The lifetime is 60 seconds: an iat of 1000 gives an exp of 1060. UserSID appears as uid,
  // and the doubled backslash is the JSON escape for a single one.
  EXPECT_EQ(jwt->claims.dump(),
            "{\"client_id\":\"c1\",\"exp\":" + std::to_string(iat + 60) + ",\"iat\":" + std::to_string(iat) +
                R"(,"sub":"HOST\\alice","iss":"Tokenizer","groups":["S-1","S-2"],"uid":"S-U"})");
}

}  // namespace
}  // namespace keyfold::oauth2::testing
