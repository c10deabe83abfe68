// The SMART-on-FHIR launch against an EHR on loopback HTTPS: its metadata,
// authorization redirect with PKCE, token exchange and user mapping, then the
// code to the client and the client's own token exchange.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "keyfold/internal/authorize/tests/fixture.h"
#include "keyfold/internal/smart/ehr_handler.h"

namespace keyfold::smart {
namespace {

using namespace authorize::testing;

// Accounts "alice" (active) and "bob" (disabled), also as "HOST\\name".
class FakeUsers : public auth::UserInfoer {
 public:
  // The prefix counts only at position 0, and substr(5) drops its five characters: "HOST\\alice"
  // becomes "alice", while a bare "alice" passes through unchanged.
  static std::string_view Plain(std::string_view name) {
    return name.rfind("HOST\\", 0) == 0 ? name.substr(5) : name;
  }
  // Finds bob as well as alice, so a disabled account gets through the lookup and can only be
  // turned away by IsUserAccountActive. Any other name, such as "ghost", already fails here.
  util::Result<auth::OsUser> Find(const logging::Logger&, std::string_view name) override {
    name = Plain(name);
    if (name != "alice" && name != "bob") return util::Error("user not found");
    auth::OsUser user;
    // The name comes back qualified whichever form was asked for; the audit check on "HOST\\alice"
    // depends on this.
    user.username = "HOST\\" + std::string(name);
    user.sid = "S-1-5-21-10000000-10000001-10000002-1002";
    return user;
  }
  util::Result<auth::UserInfo> GetUserInfo(const logging::Logger&, const auth::OsUser& user,
                                           const auth::LogonToken*) override {
    return auth::UserInfo{{}, user.sid, user.username};
  }
  // Accepts the qualified form too, because Find hands out names with the host prefix.
  util::Result<bool> IsUserAccountActive(std::string_view name) override {
    name = Plain(name);
    if (name == "alice") return true;
    if (name == "bob") return false;
    return util::Error("user not found");
  }
};

// The EHR: metadata at /fhir/metadata (and an unusable one at /bare/metadata)
// and a token endpoint whose answer names the user given as the code.
class FakeEhr {
 public:
  // limiter_ is declared before router_ because the router is built from it. server_ is declared
  // last, so it is destroyed first, while the router it serves from still exists.
  explicit FakeEhr(const config::Configuration& conf)
      : limiter_(*middleware::NewLimiter(logging::Logger(), 1000, 180s, 300s, 1000)),
        router_(router::New(logging::Logger(), limiter_, conf)) {
    // Base() needs the port of server_, which does not exist yet when this route is registered.
    // That works because the lambda calls it only when a request arrives.
    router_->Handle("GET", "/fhir/metadata", [this](net::Request& req, net::Response& res) {
      std::lock_guard lock(mutex_);
      metadataHeaders = {req.Header("Accept"), req.Header("Epic-Client-ID")};
      // The authorize address already carries a query, so the launch test can check that tenant=a
      // survives when the handler adds its own parameters. The token address leads back to this
      // server.
      nlohmann::json ext = nlohmann::json::array(
          {{{"url", "authorize"}, {"valueUri", "https://ehr.example/oauth2/authorize?tenant=a"}},
           {{"url", "token"}, {"valueUri", Base() + "/token"}}});
      // The endpoints sit at rest[0].security.extension[0].extension, each as a url and valueUri
      // pair; the depth of the braces decides which levels become arrays.
      nlohmann::json doc{{"resourceType", "CapabilityStatement"},
                         {"rest", {{{"security", {{"extension", {{{"extension", ext}}}}}}}}}};
      net::SendJSON(logging::Logger(), res, doc, 200);
    });
    // Answers 200 with valid JSON but an empty rest array, so the fetch succeeds and the launch
    // fails only when the endpoints are looked up.
    router_->Handle("GET", "/bare/metadata", [](net::Request&, net::Response& res) {
      net::SendJSON(logging::Logger(), res, {{"rest", nlohmann::json::array()}}, 200);
    });
    // Echoes the code as "user", so a test picks who logs in through the callback address:
    // code=bob makes the EHR name bob. The form is kept under the mutex for the test to inspect
    // later.
    router_->Handle("POST", "/token", [this](net::Request& req, net::Response& res) {
      auto form = *req.Form();
      std::lock_guard lock(mutex_);
      tokenForm = form;
      // This one code makes the token endpoint itself fail, as opposed to naming a user who is
      // then refused.
      if (form.Get("code") == "broken") {
        net::SendJSON(logging::Logger(), res, {{"error", "server_error"}}, 500);
        return;
      }
      net::SendJSON(logging::Logger(), res,
                    {{"access_token", "ehr-at"},
                     {"token_type", "Bearer"},
                     {"expires_in", 3600},
                     {"scope", "openid fhirUser launch"},
                     {"id_token", "x.y.z"},
                     {"user", form.Get("code")}},
                    200);
    });
    // Started after the routes are registered, so no request can meet a half-filled router.
    server_ = std::make_unique<oauth2::testing::LocalHttpsServer>(*router_, pair);
  }
  // Valid only once server_ is set, since the port is read from the running server.
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(server_->Port()); }

  oauth2::testing::CertificatePair pair = oauth2::testing::MakeSelfSignedCertificate();
  std::mutex mutex_;
  std::pair<std::string, std::string> metadataHeaders;
  net::Values tokenForm;

 private:
  std::shared_ptr<middleware::Limiter> limiter_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<oauth2::testing::LocalHttpsServer> server_;
};

// Puts the launch handler on the endpoint fixture's router, next to a working EHR and several
// unusable issuers. The tests play the browser: they read the state from the redirect to the EHR
// and call /callback themselves, so the authorize page at ehr.example is never contacted.
class EhrLaunchTest : public EndpointTest {
 protected:
  // The order matters: the fake EHR must run before its port can go into the issuer list, the
  // configuration is filled before the handler is built, and the routes are registered before
  // Serve.
  void SetUp() override {
    EndpointTest::SetUp();
    ehr_ = std::make_unique<FakeEhr>(conf_);
    issuer_ = ehr_->Base() + "/fhir";
    conf_.Ehr.ClientID = "ehr-client-1";
    // An EHR that takes connections but never answers.
    silent_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
    // silentIssuer_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nobody calls accept, yet the kernel completes connections into the backlog. A client
    // therefore connects and then waits for a TLS answer until its own timeout.
    ASSERT_EQ(::listen(silent_, 8), 0);
    ::getsockname(silent_, reinterpret_cast<sockaddr*>(&addr), &len);
    silentIssuer_ = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/fhir";
    // All four pass the issuer check, so a launch against any of them gets as far as the metadata
    // call: one works, one has no endpoints, one is a port where no listener is expected, and one
    // stays silent.
    conf_.Ehr.IssuerURIs = {issuer_, ehr_->Base() + "/bare", "https://127.0.0.1:1/fhir", silentIssuer_};
    conf_.Server.ExternalIP = "10.0.0.5";
    conf_.Server.Port = 8443;
    net::CurlClientOptions options;
    // Bounds the wait on the silent issuer; without a short limit that case would hold up the
    // whole test.
    options.timeout = 1s;
    // The EHR's certificate is self-signed, so the client has to be given it as its CA or the TLS
    // handshake would fail.
    options.caPem = ehr_->pair.certPem;
    handler_ = std::make_shared<EhrHandler>(Base(), std::make_shared<FakeUsers>(),
                                            std::make_shared<net::CurlClient>(options));
    handler_->RegisterRoutes(*router_);
    Serve(std::make_shared<FakeUsers>());
  }

  // An empty launch still yields "launch=", which tests a parameter that is present without a
  // value rather than one left out.
  std::string Launch(const std::string& issuer, const std::string& launch = "launch-123") {
    return "/v1/authorize?" + AuthorizeQuery() + "&" + "launch=" + net::QueryEscape(launch) +
           "&iss=" + net::QueryEscape(issuer);
  }

  // Launches and answers as the EHR would with the code; the callback's answer.
  oauth2::testing::TlsClient::Response LaunchAndCallback(oauth2::testing::TlsClient& client,
                                                         const std::string& code) {
    // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
    auto launched = client.Send(http::verb::get, Launch(issuer_));
    EXPECT_EQ(launched.result_int(), 303u) << launched.body();
    std::string state = QueryValue(std::string(launched[http::field::location]), "state");
    return client.Send(http::verb::get, "/callback?code=" + code + "&state=" + state);
  }

  // The guard covers a SetUp that stopped before the socket was opened, when silent_ is still -1.
  void TearDown() override {
    EndpointTest::TearDown();
    if (silent_ >= 0) ::close(silent_);
  }

  std::unique_ptr<FakeEhr> ehr_;
  std::string issuer_;
  int silent_ = -1;
  std::string silentIssuer_;
  std::shared_ptr<EhrHandler> handler_;
};

TEST_F(EhrLaunchTest, LaunchEndsWithACodeTheClientCanExchange) {
  auto client = Client();
  auto launched = client.Send(http::verb::get, Launch(issuer_));
  ASSERT_EQ(launched.result_int(), 303u) << launched.body();
  std::string to(launched[http::field::location]);
  EXPECT_EQ(to.rfind("https://ehr.example/oauth2/authorize?", 0), 0u) << to;
  EXPECT_EQ(QueryValue(to, "tenant"), "a");
  EXPECT_EQ(QueryValue(to, "scope"), "openid fhirUser launch");
  EXPECT_EQ(QueryValue(to, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryValue(to, "response_type"), "code");
  EXPECT_EQ(QueryValue(to, "redirect_uri"), "https://10.0.0.5:8443/callback");
  EXPECT_EQ(QueryValue(to, "aud"), issuer_);
  EXPECT_EQ(QueryValue(to, "launch"), "launch-123");
  EXPECT_EQ(QueryValue(to, "client_id"), "ehr-client-1");
  std::string state = QueryValue(to, "state");
  // The state sent to the EHR is also the key of the parked session, which is how the callback
  // finds its launch again.
  auto parked = sessions_.GetSession(state);
  ASSERT_TRUE(parked);
  EXPECT_NE(std::dynamic_pointer_cast<EhrSession>(*parked), nullptr);
  EXPECT_EQ(ehr_->metadataHeaders,
            (std::pair<std::string, std::string>{"application/fhir+json", "ehr-client-1"}));

  // The code "alice" doubles as the user name that the fake token endpoint returns.
  auto back = client.Send(http::verb::get, "/callback?code=alice&state=" + state);
  ASSERT_EQ(back.result_int(), 303u) << back.body();
  std::string done(back[http::field::location]);
  // The prefix ends in "&" rather than "?" because kRedirect already has a query, which the answer
  // must extend.
  EXPECT_EQ(done.rfind(std::string(kRedirect) + "&", 0), 0u) << done;
  // Two states are in play: the client gets back its own kState, not the one created for the EHR
  // leg.
  EXPECT_EQ(QueryValue(done, "state"), kState);
  EXPECT_FALSE(QueryValue(done, "iss").empty());
  std::string code = QueryValue(done, "code");
  ASSERT_FALSE(code.empty()) << done;
  {
    std::lock_guard lock(ehr_->mutex_);
    // Hashing the verifier from the token call must give the challenge from the redirect, which
    // proves both belong to the same launch.
    EXPECT_EQ(CodeChallenge(ehr_->tokenForm.Get("code_verifier")), QueryValue(to, "code_challenge"));
    EXPECT_EQ(ehr_->tokenForm.Get("code_verifier").size(), 100u);
    EXPECT_EQ(ehr_->tokenForm.Get("grant_type"), "authorization_code");
    EXPECT_EQ(ehr_->tokenForm.Get("redirect_uri"), "https://10.0.0.5:8443/callback");
  }
  auto audit = audit_->Entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Message, "User logged in");
  EXPECT_EQ(audit[0].UserName, "HOST\\alice");

  // The EHR's answer is good for one code only.
  auto replay = client.Send(http::verb::get, "/callback?code=alice&state=" + state);
  EXPECT_EQ(replay.result_int(), 400u);

  // This exchange uses the client's own kVerifier, separate from the verifier the handler made for
  // the EHR.
  net::Values exchange;
  exchange.Add("grant_type", "authorization_code");
  exchange.Add("code", code);
  exchange.Add("redirect_uri", kRedirect);
  exchange.Add("client_id", kClientId);
  exchange.Add("code_verifier", kVerifier);
  auto tokens = client.Send(http::verb::post, "/v1/token", exchange.Encode());
  ASSERT_EQ(tokens.result_int(), 200u) << tokens.body();
  EXPECT_FALSE(nlohmann::json::parse(tokens.body()).value("id_token", "").empty());
}

TEST_F(EhrLaunchTest, LaunchRefusalsRedirectToTheClient) {
  auto client = Client();
  struct Case {
    std::string target, error, description;
  };
  // A trailing slash is enough to miss the issuer list, so the match is exact. An issuer that
  // cannot be reached or stays silent counts as an invalid request, while one that answers with
  // unusable metadata is a server error.
  const std::vector<Case> cases = {
      {Launch(issuer_ + "/"), "invalid_request", "issuer is not valid"},
      {Launch(issuer_, ""), "invalid_request", "launch must have a value"},
      {Launch("https://127.0.0.1:1/fhir"), "invalid_request", "unable to contact issuer"},
      {Launch(ehr_->Base() + "/bare"), "server_error", "Internal server error"},
      {Launch(silentIssuer_), "invalid_request", "unable to contact issuer"},
  };
  for (const auto& c : cases) {
    auto res = client.Send(http::verb::get, c.target);
    ASSERT_EQ(res.result_int(), 303u) << c.target << ": " << res.body();
    std::string to(res[http::field::location]);
    EXPECT_EQ(to.rfind(std::string(kRedirect) + "&", 0), 0u) << to;
    EXPECT_EQ(QueryValue(to, "error"), c.error) << c.target;
    EXPECT_EQ(QueryValue(to, "error_description"), c.description) << c.target;
    EXPECT_EQ(QueryValue(to, "state"), kState);
  }
  // None of the refused launches may leave a parked session behind.
  EXPECT_EQ(sessions_.Size(), 0u);
}

TEST_F(EhrLaunchTest, CallbackRefusals) {
  auto client = Client();
  // Without a known state there is no session and so no client to redirect to; the error has to be
  // sent directly as JSON.
  for (const char* target : {"/callback?code=alice", "/callback?code=alice&state=unknown"}) {
    auto res = client.Send(http::verb::get, target);
    EXPECT_EQ(res.result_int(), 400u) << target;
    EXPECT_EQ(nlohmann::json::parse(res.body()),
              (nlohmann::json{{"error", "invalid_request"}, {"error_description", "Invalid state"}}));
  }

  struct Case {
    std::string code, error, description;
  };
  // "ghost" fails the user lookup and "bob" the active check, yet both give the same answer, so
  // the client cannot tell an unknown account from a disabled one.
  for (const auto& c : std::vector<Case>{{"ghost", "unauthorized", "Unauthorized"},
                                         {"bob", "unauthorized", "Unauthorized"},
                                         {"broken", "server_error", "Internal server error"}}) {
    // Each case needs a fresh launch because a state is good for one callback only.
    auto res = LaunchAndCallback(client, c.code);
    ASSERT_EQ(res.result_int(), 303u) << c.code;
    std::string to(res[http::field::location]);
    EXPECT_EQ(QueryValue(to, "error"), c.error) << c.code;
    EXPECT_EQ(QueryValue(to, "error_description"), c.description) << c.code;
  }

  // The EHR declined: its error goes to the client.
  auto launched = client.Send(http::verb::get, Launch(issuer_));
  std::string state = QueryValue(std::string(launched[http::field::location]), "state");
  auto declined = client.Send(http::verb::get,
                              "/callback?error=access_denied&error_description=No+consent&state=" + state);
  ASSERT_EQ(declined.result_int(), 303u);
  EXPECT_EQ(QueryValue(std::string(declined[http::field::location]), "error"), "access_denied");
  EXPECT_EQ(QueryValue(std::string(declined[http::field::location]), "error_description"), "No consent");

  // A launch whose time is up.
  launched = client.Send(http::verb::get, Launch(issuer_));
  state = QueryValue(std::string(launched[http::field::location]), "state");
  auto parked = std::dynamic_pointer_cast<EhrSession>(*sessions_.GetSession(state));
  // Works because the store hands out a shared pointer: the change reaches the parked session
  // itself, so the test need not wait for it to expire.
  parked->Expires = authorize::NowUnix() - 1;
  EXPECT_EQ(client.Send(http::verb::get, "/callback?code=alice&state=" + state).result_int(), 400u);
  // Covers every refusal above: no failed, declined or expired launch may be audited as a login.
  EXPECT_TRUE(audit_->Entries().empty());
}

TEST(EhrClientOptions, CallsGoThroughTheSystemProxyButNeverForLoopback) {
  const char* saved = std::getenv("https_proxy");
  // Copied at once, since setenv may invalidate the pointer that getenv returned.
  std::string previous = saved ? saved : "";
  ::setenv("https_proxy", "http://proxy.example:3128", 1);
  config::Configuration conf;
  auto options = EhrClientOptions(conf);
  EXPECT_EQ(options.timeout, kEhrCallTimeout);
  ASSERT_TRUE(options.proxy);
  auto outside = options.proxy("https://ehr.example/fhir/metadata");
  // Two layers are checked: the lookup succeeded, and it named a proxy. For loopback below, the
  // lookup also succeeds but names none.
  ASSERT_TRUE(outside && *outside);
  EXPECT_EQ(**outside, "http://proxy.example:3128");
  auto local = options.proxy("https://127.0.0.1:8443/fhir/metadata");
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  // The environment is shared by the whole process, so later tests need it back. A variable that
  // was unset is removed, not set to an empty string.
  if (saved) {
    ::setenv("https_proxy", previous.c_str(), 1);
  } else {
    ::unsetenv("https_proxy");
  }
}

TEST_F(EhrLaunchTest, MalformedHostIsRefusedAtLaunchAndCallback) {
  auto client = Client();
  // The Host value carries a path, a quote and angle brackets after the port, so it is not a plain
  // host and port.
  const std::vector<std::pair<std::string, std::string>> hostile = {{"Host", "attacker.example:443/evil\"<x>"},
                                                                    {"Accept", "application/json"}};
  auto launch = client.Send(http::verb::get, Launch(issuer_), "", hostile);
  EXPECT_EQ(launch.result_int(), 400u) << launch.body();
  EXPECT_EQ(nlohmann::json::parse(launch.body()).value("error", ""), "invalid_request");
  // The refusal has to come before a session is parked.
  EXPECT_EQ(sessions_.Size(), 0u);

  // A launch with a normal Host supplies a valid state, so the next refusal can only be due to the
  // header.
  auto launched = client.Send(http::verb::get, Launch(issuer_));
  std::string state = QueryValue(std::string(launched[http::field::location]), "state");
  auto back = client.Send(http::verb::get, "/callback?code=alice&state=" + state, "", hostile);
  EXPECT_EQ(back.result_int(), 400u);
  // Even with a valid state, the answer must not redirect anywhere.
  EXPECT_EQ(back[http::field::location], "");
  EXPECT_TRUE(audit_->Entries().empty());
}

}  // namespace
}  // namespace keyfold::smart
