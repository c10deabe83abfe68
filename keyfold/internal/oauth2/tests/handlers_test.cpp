/*
 * Sends HTTP requests through the router to the token, introspection, revocation, user info,
 * discovery and key handlers and checks status, headers and body. HandlersTest wires them to one
 * provider, with accounts and the client-to-account mapping held in memory. Tests get a code
 * straight from the provider through Authorize, then exchange it over the token route and pass the
 * tokens on to other routes. Most requests go in-process through Call; two tests use a TLS
 * listener, and one replaces the fake accounts with a local system account. Tests change the
 * shared configuration, accounts and mapping between requests to provoke refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keyfold/internal/oauth2/handlers.h"
#include "keyfold/internal/oauth2/tests/fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/pkg/middleware/limiter.h"
#include "keyfold/pkg/windows/tests/local_account.h"

namespace keyfold::oauth2::testing {
namespace {

using namespace std::chrono_literals;
namespace http = net::http;

// In-process accounts: user names map to their info and an active flag.
class FakeAccounts : public auth::UserInfoer {
 public:
  // The map key and info.Username have to be the same text: Find accepts either, but GetUserInfo
  // and IsUserAccountActive look up by key alone.
  struct Account {
    auth::UserInfo info;
    bool active = true;
  };
  std::map<std::string, Account> accounts;
  // Held by the methods below. Tests write to accounts without it, so they may do so only while no
  // request is running.
  std::mutex mutex;

  util::Result<auth::OsUser> Find(const logging::Logger&, std::string_view name) override {
    std::lock_guard lock(mutex);
    for (const auto& [key, account] : accounts) {
      if (key == name || account.info.Username == name) {
        auth::OsUser user;
        user.username = account.info.Username;
        user.sid = account.info.UserSID;
        return user;
      }
    }
    return util::Error("user " + std::string(name) + " not found");
  }
  util::Result<auth::UserInfo> GetUserInfo(const logging::Logger& log, const auth::OsUser& user,
                                           const auth::LogonToken*) override {
    std::lock_guard lock(mutex);
    // Throws when the user is not a key of the map, so it relies on a user that came from Find and
    // has not been erased since.
    return accounts.at(user.username).info;
  }
  util::Result<bool> IsUserAccountActive(std::string_view name) override {
    std::lock_guard lock(mutex);
    auto it = accounts.find(std::string(name));
    // An unknown account is an error, not an inactive account. The refresh test depends on the
    // difference: inactive gives 401, unknown gives 500.
    if (it == accounts.end()) return util::Error("user does not exist");
    return it->second.active;
  }
};

// Maps client ids to the account a client_credentials token acts as. A client without an entry
// gives an error, which the token route answers with 400.
class FakeMapper : public auth::ClientMapper {
 public:
  std::map<std::string, auth::Account> mapping;
  util::Result<auth::Account> GetByClientID(std::string_view id) const override {
    auto it = mapping.find(std::string(id));
    if (it == mapping.end()) return util::Error("could not find mapping for " + std::string(id));
    return it->second;
  }
};

class HandlersTest : public ProviderTest {
 protected:
  void SetUp() override {
    // Must come first: it creates provider_, which the handlers below are built with.
    ProviderTest::SetUp();
    // Differs from the 8443 in the Host header that Call sends, so the discovery test can tell the
    // registration endpoint's port from the others.
    conf_.Server.MtlsPort = 8444;
    conf_.Server.MaxContentLength = 1 << 20;
    conf_.Server.RefreshTokenMaxLifetime = 24h;
    accounts_->accounts["HOST\\alice"] = {User(), true};
    accounts_->accounts["HOST\\svc"] = {{{{"S-1-5-21-10000000-10000001-10000002-1007", "services"}},
                                         "S-1-5-21-10000000-10000001-10000002-1006",
                                         "HOST\\svc"},
                                        true};
    // User and domain are given apart and have to lead to the account stored above under HOST\svc.
    mapper_->mapping[kConfidential] = *auth::NewAccount("svc", "HOST");
    limiter_ = *middleware::NewLimiter(logging::Logger(), 1000, 180s, 300s, 1000);
    router_ = router::New(logging::Logger(), limiter_, conf_);
    // Tests alter conf_, accounts_ and mapper_ after this point and expect the next request to
    // follow, so the handler has to see these objects themselves and not a snapshot taken here.
    token_ = std::make_unique<TokenHandler>(provider_, logging::Logger(), accounts_, conf_, mapper_);
    introspect_ = std::make_unique<IntrospectHandler>(provider_, logging::Logger());
    revoke_ = std::make_unique<RevokeTokenHandler>(provider_, logging::Logger());
    userinfo_ = std::make_unique<UserInfoHandler>(logging::Logger(), provider_);
    wellknown_ = std::make_unique<WellKnownHandler>(logging::Logger(), conf_, "7.0.0");
    keys_ = std::make_unique<JWKsHandler>(logging::Logger(), std::vector<jwt::KeyPtr>{*key_});
    token_->RegisterRoutes(*router_);
    introspect_->RegisterRoutes(*router_);
    revoke_->RegisterRoutes(*router_);
    userinfo_->RegisterRoutes(*router_);
    wellknown_->RegisterRoutes(*router_);
    keys_->RegisterRoutes(*router_);
  }

  // Serves one request through the router without a socket, so routing and middleware run as well
  // as the handler.
  net::Response Call(http::verb method, const std::string& target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.message.method(method);
    req.message.target(target);
    req.message.version(11);
    req.message.set(http::field::host, "idp.example:8443");
    if (method == http::verb::post) {
      req.message.set(http::field::content_type, "application/x-www-form-urlencoded");
      // The introspection and revocation routes match on these two headers; other values lead to a
      // 404, as a test below shows.
      req.message.set(http::field::accept, "application/json");
    }
    // Set after the defaults, and set replaces, so a caller can override Host, Accept or
    // Content-Type by naming it.
    for (auto& [k, v] : headers) req.message.set(k, v);
    req.message.body() = std::move(body);
    // Derives the Content-Length from the body, so it has to follow the body assignment.
    req.message.prepare_payload();
    // There is no connection to take the peer address from, so it is filled in by hand.
    req.remoteAddr = "192.0.2.10:5555";
    net::Response res{http::status::ok, 11};
    router_->Serve(req, res);
    return res;
  }

  static nlohmann::json Json(const net::Response& res) {
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing here.
    return nlohmann::json::parse(res.body(), nullptr, false);
  }

  // Escapes keys and values, so that a value holding & or =, or the slashes of a redirect URI,
  // stays one field. The separator is left out before the first pair only.
  std::string Encode(const Params& form) {
    std::string out;
    for (const auto& [k, v] : form)
      out += (out.empty() ? "" : "&") + PercentEncode(k) + "=" + PercentEncode(v);
    return out;
  }

  // Authenticates as the confidential client by default. An empty authorization sends no such
  // header at all, which is how the public client calls, naming itself by client_id.
  net::Response PostToken(const Params& form,
                          std::string authorization = BasicHeader(kConfidential, kSecret)) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return Call(http::verb::post, "/v1/token", Encode(form), headers);
  }

  // Code flow for the public client with openid and offline; answers the token response.
  nlohmann::json LoginAndExchange() {
    auto code = Authorize(kPublic, "openid offline", {{"nonce", "nonce-1234"}});
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(code);
    auto res = PostToken({{"grant_type", "authorization_code"},
                          {"client_id", kPublic},
                          {"code", code->Code},
                          {"redirect_uri", kRedirect},
                          {"code_verifier", kVerifier}},
                         "");
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    return Json(res);
  }

  config::Configuration conf_;
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeMapper> mapper_ = std::make_shared<FakeMapper>();
  std::shared_ptr<middleware::Limiter> limiter_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<TokenHandler> token_;
  std::unique_ptr<IntrospectHandler> introspect_;
  std::unique_ptr<RevokeTokenHandler> revoke_;
  std::unique_ptr<UserInfoHandler> userinfo_;
  std::unique_ptr<WellKnownHandler> wellknown_;
  std::unique_ptr<JWKsHandler> keys_;
};

TEST_F(HandlersTest, ClientCredentialsActAsTheMappedAccount) {
  // The openid scope is requested on purpose: the checks below show that this grant still gives
  // neither a refresh token nor an ID token.
  auto res = PostToken({{"grant_type", "client_credentials"}, {"scope", "openid"}});
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res[http::field::content_type], "application/json;charset=UTF-8");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  auto body = Json(res);
  EXPECT_EQ(body["token_type"], "bearer");
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_FALSE(body.contains("id_token"));

  // The access token is opaque, so what it stands for can be seen only through introspection. It
  // consists of base64url characters, underscores and a dot, none of which needs escaping in a
  // form.
  auto intro = Call(http::verb::post, "/v1/introspect", "token=" + body["access_token"].get<std::string>(),
                    {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  ASSERT_EQ(intro.result_int(), 200u) << intro.body();
  auto claims = Json(intro);
  EXPECT_EQ(claims["active"], true);
  // The subject is the mapped account, while client_id keeps naming the client that asked.
  EXPECT_EQ(claims["sub"], "HOST\\svc");
  EXPECT_EQ(claims["username"], "HOST\\svc");
  EXPECT_EQ(claims["client_id"], kConfidential);
  EXPECT_EQ(claims["scope"], "openid");
  EXPECT_EQ(claims["userSID"], "S-1-5-21-10000000-10000001-10000002-1006");
  EXPECT_EQ(claims["groups"], nlohmann::json({"S-1-5-21-10000000-10000001-10000002-1007"}));
  EXPECT_EQ(claims["groupsNiceName"], nlohmann::json({"services"}));
  for (const char* member : {"exp", "iat"}) EXPECT_TRUE(claims.contains(member)) << member;

  // Without a mapping the request is refused as the client's error, 400, and the description names
  // the client.
  mapper_->mapping.clear();
  auto unmapped = PostToken({{"grant_type", "client_credentials"}});
  EXPECT_EQ(unmapped.result_int(), 400u);
  EXPECT_EQ(Json(unmapped)["error_description"],
            std::string("no account is mapped to client ") + kConfidential);

  // Here the mapping exists but the account does not: Find fails in FakeAccounts, and the answer
  // is 500 instead of the 400 for a missing mapping.
  mapper_->mapping[kConfidential] = *auth::NewAccount("ghost", "");
  EXPECT_EQ(PostToken({{"grant_type", "client_credentials"}}).result_int(), 500u);
}

TEST_F(HandlersTest, SecretInTheFormIsRefusedEvenWhenRight) {
  // Id and secret are both correct, and the empty last argument leaves out the Authorization
  // header. The 401 therefore comes from where the secret was put, not from its value.
  auto res = PostToken(
      {{"grant_type", "client_credentials"}, {"client_id", kConfidential}, {"client_secret", kSecret}}, "");
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res[http::field::www_authenticate], "Basic realm=\"Keyfold\"");
  // Compares the whole object, so an additional member in the error body would fail the test too.
  EXPECT_EQ(Json(res), nlohmann::json({{"error", "invalid_client"},
                                       {"error_description", "Missing or invalid authorization header"}}));
  // The credentials are right and %zz is not a valid percent escape, so the 400 is due to the form
  // alone.
  auto malformed = Call(http::verb::post, "/v1/token", "grant_type=%zz",
                        {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  EXPECT_EQ(malformed.result_int(), 400u);
  EXPECT_EQ(Json(malformed)["error"], "invalid_request");
  // A wrong secret in the right place gets the same status and challenge as a missing header.
  auto wrong = PostToken({{"grant_type", "client_credentials"}}, BasicHeader(kConfidential, "wrong"));
  EXPECT_EQ(wrong.result_int(), 401u);
  EXPECT_EQ(Json(wrong)["error"], "invalid_client");
  EXPECT_EQ(wrong[http::field::www_authenticate], "Basic realm=\"Keyfold\"");
}

TEST_F(HandlersTest, EveryUnauthenticatedClientIsToldHowToAuthenticate) {
  // A known client with a wrong secret, so the refusal cannot come from an unknown id.
  const std::string wrong = BasicHeader(kConfidential, "wrong");
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/v1/token", "grant_type=client_credentials"},
      {"/v1/revoke", "token=kf_at_x.y"},
      {"/v1/introspect", "token=kf_at_x.y"},
  };
  // The revoke and introspect bodies carry a token that was never issued. With good credentials
  // such a token gives 200 in other tests, so a 401 here shows that the client's authentication
  // decides the answer.
  for (const auto& c : cases) {
    auto res = Call(http::verb::post, c.target, c.body, {{"Authorization", wrong}});
    EXPECT_EQ(res.result_int(), 401u) << c.target << ": " << res.body();
    EXPECT_EQ(res[http::field::www_authenticate], "Basic realm=\"Keyfold\"") << c.target;
  }
}

TEST_F(HandlersTest, RefreshFollowsAccountStateAndMaxLifetime) {
  auto first = LoginAndExchange();
  ASSERT_TRUE(first.contains("id_token"));
  auto refresh = [&](const std::string& token) {
    return PostToken({{"grant_type", "refresh_token"}, {"client_id", kPublic}, {"refresh_token", token}}, "");
  };
  // Redeems the first refresh token, which rotates it away; the last check of this test presents
  // it again.
  auto second = refresh(first["refresh_token"]);
  ASSERT_EQ(second.result_int(), 200u) << second.body();

  std::string current = Json(second)["refresh_token"];
  accounts_->accounts["HOST\\alice"].active = false;
  // The same token is presented three times from here on, and refused each time for another
  // reason. A spent token would give 400, as the last check shows, so the 401 and 500 also show
  // that a refusal does not use the token up.
  auto disabled = refresh(current);
  EXPECT_EQ(disabled.result_int(), 401u);
  EXPECT_EQ(Json(disabled)["error"], "unauthorized");

  accounts_->accounts["HOST\\alice"].active = true;
  // A lifetime of zero refuses even a session that has just begun, so the clock need not be moved.
  // The account is active again, which leaves the lifetime as the only cause.
  conf_.Server.RefreshTokenMaxLifetime = 0s;
  EXPECT_EQ(refresh(current).result_int(), 401u);
  conf_.Server.RefreshTokenMaxLifetime = 24h;

  // A missing account makes the look-up fail, which gives 500, unlike the 401 for an account that
  // exists but is disabled.
  accounts_->accounts.erase("HOST\\alice");
  EXPECT_EQ(refresh(current).result_int(), 500u);
  // Restored so that the last refusal can only come from the rotated token.
  accounts_->accounts["HOST\\alice"] = {User(), true};
  EXPECT_EQ(refresh(first["refresh_token"]).result_int(), 400u) << "rotated away";
}

// The lifetime limit also holds for the authorization_code grant, not just for refreshing. The
// code itself is valid and its form complete, so 401 here is the limit at work.
TEST_F(HandlersTest, ZeroMaxLifetimeRefusesEvenTheFirstExchange) {
  conf_.Server.RefreshTokenMaxLifetime = 0s;
  auto code = Authorize(kPublic, "openid");
  auto res = PostToken({{"grant_type", "authorization_code"},
                        {"client_id", kPublic},
                        {"code", code->Code},
                        {"redirect_uri", kRedirect},
                        {"code_verifier", kVerifier}},
                       "");
  EXPECT_EQ(res.result_int(), 401u);
}

TEST_F(HandlersTest, IDTokenCarriesNbfAndVerifiesWithThePublishedKey) {
  auto tokens = LoginAndExchange();
  auto keys = Call(http::verb::get, "/v1/keys");
  ASSERT_EQ(keys.result_int(), 200u);
  auto set = Json(keys)["keys"];
  ASSERT_EQ(set.size(), 1u);
  // The kid has to equal what GetKid gives for the signing key, since clients pick the
  // verification key by it.
  EXPECT_EQ(set[0]["kid"], *GetKid(*key_));
  EXPECT_EQ(set[0]["alg"], "RS256");
  EXPECT_EQ(set[0]["e"], "AQAB");
  // Looks at the raw text because parsing into nlohmann::json sorts members by name and would hide
  // their order. The expected start, up to the colon after kid, is 16 characters long.
  EXPECT_EQ(keys.body().substr(0, 16), "{\"keys\":[{\"kid\":");
  // The key is rebuilt from the published members instead of taken from key_, so a good signature
  // shows that the key set is enough for a client to verify an ID token.
  jwt::Jwk jwk{set[0]["kid"], "RS256", "RSA", set[0]["n"], set[0]["e"]};
  auto published = jwt::RsaPublicKeyFromJwk(jwk);
  ASSERT_TRUE(published);
  auto verified = jwt::VerifyRS256(*published, tokens["id_token"].get<std::string>());
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_TRUE(verified->payload.contains("nbf"));
  EXPECT_EQ(verified->payload["iss"], "https://idp.example:8443");

  auto otherKey = jwt::GenerateRsaKey(2048);
  // The key id depends on the key, so a newly generated key must not share it.
  EXPECT_NE(*GetKid(*otherKey), set[0]["kid"]) << "a new start has a new key id";
}

TEST_F(HandlersTest, IntrospectionCallersAndRouteConditions) {
  auto tokens = LoginAndExchange();
  std::string access = tokens["access_token"];
  std::string form = "token=" + access;
  // The confidential client's own access token, used below as a bearer credential to introspect a
  // token of another client.
  auto cc = Json(PostToken({{"grant_type", "client_credentials"}}));
  std::string callerToken = cc["access_token"];

  auto basic = Call(http::verb::post, "/v1/introspect", form,
                    {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  EXPECT_EQ(Json(basic)["active"], true);
  EXPECT_EQ(Json(basic)["sub"], "HOST\\alice");
  auto bearer = Call(http::verb::post, "/v1/introspect", form, {{"Authorization", "Bearer " + callerToken}});
  EXPECT_EQ(Json(bearer)["active"], true);
  // The token being examined is also the credential here, and that is refused with 401 although
  // the token is active.
  auto self = Call(http::verb::post, "/v1/introspect", form, {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(self.result_int(), 401u);
  auto publicCaller =
      Call(http::verb::post, "/v1/introspect", form, {{"Authorization", BasicHeader(kPublic, "")}});
  EXPECT_EQ(publicCaller.result_int(), 401u);
  auto none = Call(http::verb::post, "/v1/introspect", form);
  EXPECT_EQ(none.result_int(), 401u);
  // With no credentials at all the error is request_unauthorized; the wrong secret in an earlier
  // test gives 401 as well.
  EXPECT_EQ(Json(none)["error"], "request_unauthorized");
  // The part before the dot decodes to 3 bytes, fewer than the 32 that HMACStrategy::Validate
  // requires. The caller still gets a 200 saying only that the token is inactive, with no reason
  // given.
  auto unknown = Call(http::verb::post, "/v1/introspect", "token=kf_at_AAAA.BBBB",
                      {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  EXPECT_EQ(unknown.result_int(), 200u);
  EXPECT_EQ(unknown.body(), R"({"active":false})");

  // Each header replaces one default of Call while the credentials stay valid. The route then does
  // not match, so the result is 404 rather than 406 or 415; even a charset parameter on Accept is
  // enough.
  for (auto header : std::vector<std::pair<std::string, std::string>>{
           {"Accept", "application/json; charset=utf-8"}, {"Content-Type", "application/json"}}) {
    auto res = Call(http::verb::post, "/v1/introspect", form,
                    {{"Authorization", BasicHeader(kConfidential, kSecret)}, header});
    EXPECT_EQ(res.result_int(), 404u) << header.second;
    res = Call(http::verb::post, "/v1/revoke", form,
               {{"Authorization", BasicHeader(kConfidential, kSecret)}, header});
    EXPECT_EQ(res.result_int(), 404u) << header.second;
  }
}

TEST_F(HandlersTest, RevokingARefreshTokenEndsItsAccessToken) {
  auto tokens = LoginAndExchange();
  // The public client has no secret, so client_id in the form is its whole identification.
  auto res = Call(http::verb::post, "/v1/revoke",
                  "token=" + tokens["refresh_token"].get<std::string>() + "&client_id=" + kPublic);
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_TRUE(res.body().empty());
  // Only the refresh token was sent for revocation. The access token ends with it because both
  // carry the request id of one grant.
  auto intro = Call(http::verb::post, "/v1/introspect", "token=" + tokens["access_token"].get<std::string>(),
                    {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  EXPECT_EQ(Json(intro)["active"], false);
  // A token that was never issued is answered with 200 too, so the caller cannot tell it from a
  // revoked one.
  EXPECT_EQ(
      Call(http::verb::post, "/v1/revoke", std::string("token=kf_rt_x.y&client_id=") + kPublic).result_int(),
      200u);
}

TEST_F(HandlersTest, UserInfoAnswersGroupNamesForAccessTokensOnly) {
  auto tokens = LoginAndExchange();
  auto res = Call(http::verb::get, "/v1/userinfo", "",
                  {{"Authorization", "bEaReR " + tokens["access_token"].get<std::string>()}});
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  // Group names come in the order of the session's groups, without their SIDs. In the raw string
  // the two backslashes are the JSON escape of a single one.
  EXPECT_EQ(res.body(), R"({"sub":"HOST\\alice","groups":["staff","ops"]})");
  // A POST may carry the token as access_token in the form, with no Authorization header.
  auto viaForm =
      Call(http::verb::post, "/v1/userinfo", "access_token=" + tokens["access_token"].get<std::string>());
  EXPECT_EQ(viaForm.result_int(), 200u);

  // This refresh token is valid and unused, so the 401 is about its type. The body stays empty and
  // the reason is given in the WWW-Authenticate header alone.
  auto refresh = Call(http::verb::get, "/v1/userinfo", "",
                      {{"Authorization", "Bearer " + tokens["refresh_token"].get<std::string>()}});
  EXPECT_EQ(refresh.result_int(), 401u);
  EXPECT_TRUE(refresh.body().empty());
  EXPECT_EQ(refresh[http::field::www_authenticate],
            "Bearer error=\"invalid_token\",error_description=\"Only access tokens are allowed in the "
            "authorization header.\"");
  auto missing = Call(http::verb::get, "/v1/userinfo");
  EXPECT_EQ(missing.result_int(), 401u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording of
  // the description is left open.
  EXPECT_EQ(std::string(missing[http::field::www_authenticate])
                .rfind("Bearer error=\"token_inactive\",error_description=", 0),
            0u);
}

TEST_F(HandlersTest, DiscoveryDocumentFollowsHostAndPrefix) {
  auto res = Call(http::verb::get, "/.well-known/openid-configuration");
  ASSERT_EQ(res.result_int(), 200u);
  // ordered_json keeps the members as they were written, which lets the next check cover their
  // order as well as their names.
  auto doc = nlohmann::ordered_json::parse(res.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "issuer", "authorization_endpoint", "jwks_uri", "registration_endpoint",
                      "service_documentation", "service_version", "token_endpoint", "userinfo_endpoint",
                      "scopes_supported", "response_types_supported", "id_token_signing_alg_values_supported",
                      "code_challenge_methods_supported", "token_endpoint_auth_methods_supported",
                      "token_endpoint_auth_signing_alg_values_supported",
                      "authorization_response_iss_parameter_supported", "claims_supported",
                      "subject_types_supported"}));
  EXPECT_EQ(doc["issuer"], "https://idp.example:8443");
  // The host is kept and its port 8443 replaced by the configured MtlsPort, 8444.
  EXPECT_EQ(doc["registration_endpoint"], "https://idp.example:8444/v1/clients");
  EXPECT_EQ(doc["authorization_response_iss_parameter_supported"], "true");
  EXPECT_EQ(doc["claims_supported"].size(), 14u);
  EXPECT_EQ(doc["service_version"], "7.0.0");

  auto prefixed = Json(
      Call(http::verb::get, "/.well-known/openid-configuration", "", {{"X-Forwarded-Prefix", "/idp/v2"}}));
  // The forwarded prefix goes into the endpoint URLs but not into the issuer, which has to stay
  // equal to the iss of the ID tokens.
  EXPECT_EQ(prefixed["issuer"], "https://idp.example:8443");
  EXPECT_EQ(prefixed["authorization_endpoint"], "https://idp.example:8443/idp/v2/v1/authorize");
  EXPECT_EQ(prefixed["registration_endpoint"], "https://idp.example:8444/idp/v2/v1/clients");

  auto noPort =
      Json(Call(http::verb::get, "/.well-known/openid-configuration", "", {{"Host", "idp.example"}}));
  // MtlsPort replaces a port but is not added: a Host without one gives a registration endpoint
  // without one.
  EXPECT_EQ(noPort["registration_endpoint"], "https://idp.example/v1/clients");
  // The colons inside the brackets belong to the IPv6 address; only the one after the closing
  // bracket starts the port.
  auto v6 = Json(Call(http::verb::get, "/.well-known/openid-configuration", "", {{"Host", "[::1]:8443"}}));
  EXPECT_EQ(v6["registration_endpoint"], "https://[::1]:8444/v1/clients");

  // Host and prefix end up in published URLs, so malformed values are refused with 400 rather than
  // repaired. Among them are a port above 65535, a bracket left open, and a prefix with two
  // leading slashes, which would read as a host name.
  for (auto bad : std::vector<std::pair<std::string, std::string>>{{"Host", "evil.example/path"},
                                                                   {"Host", "a b"},
                                                                   {"Host", "[::1"},
                                                                   {"Host", "idp:99999"},
                                                                   {"X-Forwarded-Prefix", "/../x"},
                                                                   {"X-Forwarded-Prefix", "//evil.example"},
                                                                   {"X-Forwarded-Prefix", "/a?b"},
                                                                   {"X-Forwarded-Prefix", "no-slash"}}) {
    EXPECT_EQ(Call(http::verb::get, "/.well-known/openid-configuration", "", {bad}).result_int(), 400u)
        << bad.second;
  }
}

TEST(ServiceDocumentation, RendersHostEscapedAndRefusesOtherActions) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kf-doc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The directory exists but holds no template yet, and building the handler already fails, so a
  // missing file is found before a request comes in.
  EXPECT_FALSE(NewServiceDoumentationHandler(dir.string()));
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // handler is built.
  std::ofstream(dir / "service_documentation.tmpl") << "<p>{{.Host}}</p>";
  auto handler = NewServiceDoumentationHandler(dir.string());
  ASSERT_TRUE(handler);
  net::Request req;
  // Angle brackets in Host show that the value is escaped for HTML before it replaces the
  // placeholder.
  req.message.set(http::field::host, "idp<x>:8443");
  net::Response res;
  handler->GetServiceDocumentationRoute(req, res);
  EXPECT_EQ(res.body(), "<p>idp&lt;x&gt;:8443</p>");
  // Opening the stream again truncates the file, so this is now the whole template. An action
  // other than the host placeholder makes construction fail instead of being copied into the page.
  std::ofstream(dir / "service_documentation.tmpl") << "{{range .}}";
  EXPECT_FALSE(NewServiceDoumentationHandler(dir.string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keyfold::oauth2::testing

namespace keyfold::oauth2::testing {
namespace {

// The endpoints over a real TLS listener with one keep-alive connection.
TEST_F(HandlersTest, EndpointsAnswerOverTls) {
  auto pair = MakeSelfSignedCertificate();
  LocalHttpsServer server(*router_, pair);
  // Declared after the server and so destroyed before it, which ends the connection while the
  // listener still exists. The client is given the certificate because no public authority has
  // signed it.
  TlsClient client(server.Port(), pair.certPem);
  namespace http = net::http;

  auto health = client.Send(http::verb::get, "/v1/health");
  EXPECT_EQ(health.result_int(), 200u);
  auto token = client.Send(http::verb::post, "/v1/token", "grant_type=client_credentials",
                           {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  ASSERT_EQ(token.result_int(), 200u) << token.body();
  // The maximum age is 31536000 seconds, which is 365 days.
  EXPECT_EQ(token["Strict-Transport-Security"], "max-age=31536000; includeSubDomains");
  std::string access = nlohmann::json::parse(token.body())["access_token"];

  auto intro = client.Send(http::verb::post, "/v1/introspect", "token=" + access,
                           {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  ASSERT_EQ(intro.result_int(), 200u);
  EXPECT_EQ(nlohmann::json::parse(intro.body())["sub"], "HOST\\svc");
  // The POST body is empty, so the token can come only from the header.
  auto info = client.Send(http::verb::post, "/v1/userinfo", "", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(info.body(), R"({"sub":"HOST\\svc","groups":["services"]})");
  // An access token can be revoked directly, with no refresh token involved; the introspection
  // that follows must find it inactive.
  auto revoke = client.Send(http::verb::post, "/v1/revoke", "token=" + access,
                            {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  EXPECT_EQ(revoke.result_int(), 200u);
  auto after = client.Send(http::verb::post, "/v1/introspect", "token=" + access,
                           {{"Authorization", BasicHeader(kConfidential, kSecret)}});
  EXPECT_EQ(after.body(), R"({"active":false})");

  auto doc = nlohmann::json::parse(client.Send(http::verb::get, "/.well-known/openid-configuration").body());
  // The port is known only once the server listens, so the expected issuer is built from it. The
  // registration endpoint still has the configured 8444, although nothing listens there in this
  // test.
  EXPECT_EQ(doc["issuer"], "https://127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(doc["registration_endpoint"], "https://127.0.0.1:8444/v1/clients");
  auto keys = nlohmann::json::parse(client.Send(http::verb::get, "/v1/keys").body());
  EXPECT_EQ(keys["keys"][0]["kid"], *GetKid(*key_));
}

}  // namespace
}  // namespace keyfold::oauth2::testing

namespace keyfold::oauth2::testing {
namespace {

// Client credentials acting as a real local account: NSS groups and SIDs reach
// the token, and a locked account stops getting tokens.
TEST_F(HandlersTest, ClientCredentialsWithARealLocalAccount) {
  if (!keyfold::testing::LocalAccount::CanCreate()) GTEST_SKIP() << "needs root to create a local account";
  keyfold::testing::LocalAccount account(keyfold::testing::LocalAccount::UniqueName("kfo"), "Th1rd-pass");
  // Replaces the fake accounts in the token handler only, and has to happen before the first
  // request of this test.
  token_->User = std::make_shared<auth::LoginHandler>();
  // The domain is left empty, yet the subject checked below carries the machine name in front of
  // the account name.
  mapper_->mapping[kConfidential] = *auth::NewAccount(account.name(), "");

  auto res = PostToken({{"grant_type", "client_credentials"}});
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  auto intro =
      Json(Call(http::verb::post, "/v1/introspect", "token=" + Json(res)["access_token"].get<std::string>(),
                {{"Authorization", BasicHeader(kConfidential, kSecret)}}));
  EXPECT_EQ(intro["sub"], windows::MachineName() + "\\" + account.name());
  EXPECT_EQ(intro["userSID"], windows::LookupUser(account.name())->sid);
  // A set, because the order of the groups does not matter here. Comparing whole sets also fails
  // on a group too many, not just on a missing one.
  std::set<std::string> names(intro["groupsNiceName"].begin(), intro["groupsNiceName"].end());
  EXPECT_EQ(names, (std::set<std::string>{account.GroupA(), account.GroupB()}));

  account.Lock();
  // The account still exists and is still mapped, so locking gives the 401 of an inactive account
  // and not the 500 of an unknown one.
  EXPECT_EQ(PostToken({{"grant_type", "client_credentials"}}).result_int(), 401u);
}

}  // namespace
}  // namespace keyfold::oauth2::testing

namespace keyfold::oauth2::testing {
namespace {

// Token requests run in parallel (no lock around the provider's steps) and all succeed.
TEST_F(HandlersTest, ParallelTokenRequestsAllSucceedOverTls) {
  auto pair = MakeSelfSignedCertificate();
  LocalHttpsServer server(*router_, pair, 2, 8);
  // Counted by several threads at once, hence atomic. The threads only count, and the check is
  // made once after they have ended.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread opens its own client, so requests reach the server over four connections
      // instead of queueing on one.
      TlsClient client(server.Port(), pair.certPem);
      for (int i = 0; i < 10; ++i) {
        auto res = client.Send(net::http::verb::post, "/v1/token", "grant_type=client_credentials",
                               {{"Authorization", BasicHeader(kConfidential, kSecret)}});
        if (res.result_int() == 200) ++ok;
      }
    });
  }
  // The threads hold references to server, pair and ok, so they must end before these go out of
  // scope and before the count is read.
  for (auto& t : threads) t.join();
  // Four threads with ten requests each; a single refused request leaves the count below 40.
  EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace keyfold::oauth2::testing
