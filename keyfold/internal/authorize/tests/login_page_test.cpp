// The login page over TLS on loopback: the whole code flow with PKCE up to
// the ID token (a throw-away machine account when running as root), the
// refusals before and after the redirect URI is trusted, the parked login
// taken once, the proxy prefix and the static files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "keyfold/internal/authorize/login_page.h"
#include "keyfold/internal/authorize/tests/fixture.h"
#include "keyfold/pkg/windows/tests/local_account.h"

namespace keyfold::authorize::testing {
namespace {

// Accepts "alice" with "right"; "nogroups" has a right password but no readable groups.
class FakeAuthenticator : public Authenticator {
 public:
  std::variant<auth::UserInfo, auth::AuthenticationError> UsernameAndPassword(
      const logging::Logger&, std::string_view name, std::string_view password) override {
    if (name == "nogroups")
      return auth::MakeAuthenticationError(auth::AuthenticationErrorKind::UserInfoUnavailable);
    if (name != "alice" || password != "right")
      return auth::MakeAuthenticationError(auth::AuthenticationErrorKind::InvalidCredentials);
    return auth::UserInfo{{{"S-1-5-21-10000000-10000001-10000002-1003", "staff"}},
                          "S-1-5-21-10000000-10000001-10000002-1002",
                          "HOST\\alice"};
  }
};

std::string Field(const std::string& page, const std::string& name) {
  std::smatch m;
  std::regex pattern("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(page, m, pattern) ? m[1].str() : "";
}

std::string Location(const oauth2::testing::TlsClient::Response& res) {
  return std::string(res[http::field::location]);
}

class LoginPageTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    conf_.Server.TemplateDir = KEYFOLD_WEB_DIR;
  }

  void Start(std::shared_ptr<Authenticator> authenticator = std::make_shared<FakeAuthenticator>()) {
    auto page = ParseLoginPage(conf_.Server.TemplateDir);
    ASSERT_TRUE(page) << page.error().Text();
    handler_ = std::make_shared<AuthHandler>(Base(), std::move(authenticator), *page, "7.0.0",
                                             server::NameResolver{"vms-01"});
    handler_->RegisterRoutes(*router_);
    Serve(std::make_shared<auth::LoginHandler>());
  }

  // GET /v1/authorize; the page's auth_session_id.
  std::string Park(oauth2::testing::TlsClient& client, std::string* page = nullptr) {
    auto res = client.Send(http::verb::get, "/v1/authorize?" + AuthorizeQuery());
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    if (page) *page = res.body();
    return Field(res.body(), "auth_session_id");
  }

  oauth2::testing::TlsClient::Response Post(oauth2::testing::TlsClient& client, const std::string& session,
                                            const std::string& user, const std::string& password,
                                            const std::string& redirect = kRedirect,
                                            const std::string& clientId = kClientId) {
    net::Values form;
    form.Add("client_id", clientId);
    form.Add("redirect_uri", redirect);
    form.Add("username", user);
    form.Add("password", password);
    form.Add("auth_session_id", session);
    return client.Send(http::verb::post, "/v1/authorize/handle", form.Encode());
  }

  std::shared_ptr<AuthHandler> handler_;
};

TEST_F(LoginPageTest, WholeCodeFlowWithPkceUpToTheIdToken) {
  if (!keyfold::testing::LocalAccount::CanCreate()) GTEST_SKIP() << "needs root to create a local account";
  keyfold::testing::LocalAccount account(keyfold::testing::LocalAccount::UniqueName("kfl"), "Login-pass-1");
  auto accounts = std::make_shared<auth::LoginHandler>();
  auto attempts = std::make_shared<auth::LoginAttemptsInMemory>(3, 1s);
  Start(std::make_shared<OSAuthenticator>(auth::OSAuthenticater(attempts, accounts)));
  auto client = Client();

  std::string page;
  std::string session = Park(client, &page);
  ASSERT_FALSE(session.empty()) << page;
  EXPECT_NE(page.find("Video &lt;Viewer&gt;"), std::string::npos);
  EXPECT_NE(page.find("action=\"/v1/authorize/handle\""), std::string::npos);

  // A wrong password shows the page again and keeps the login parked.
  auto wrong = Post(client, session, account.name(), "not-it");
  EXPECT_EQ(wrong.result_int(), 200u);
  EXPECT_NE(wrong.body().find("role=\"alert\""), std::string::npos);
  EXPECT_EQ(Field(wrong.body(), "auth_session_id"), session);

  auto ok = Post(client, session, account.name(), account.password());
  ASSERT_EQ(ok.result_int(), 303u) << ok.body();
  std::string to = Location(ok);
  EXPECT_EQ(to.rfind("https://app.example/cb?tenant=7&", 0), 0u) << to;
  EXPECT_EQ(QueryValue(to, "state"), kState);
  EXPECT_EQ(QueryValue(to, "scope"), "openid offline");
  EXPECT_EQ(QueryValue(to, "iss"), "https://127.0.0.1:" + std::to_string(server_->Port()));
  std::string code = QueryValue(to, "code");
  ASSERT_FALSE(code.empty());
  auto audit = audit_->Entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Message, "User logged in");
  EXPECT_NE(audit[0].UserName.find(account.name()), std::string::npos);
  EXPECT_EQ(audit[0].UserSid.rfind("S-1-5-21-", 0), 0u);

  // The same login cannot be answered twice.
  auto again = Post(client, session, account.name(), account.password());
  ASSERT_EQ(again.result_int(), 303u);
  EXPECT_EQ(QueryValue(Location(again), "error_description"), "Login attempt timed out. Please try again.");

  net::Values exchange;
  exchange.Add("grant_type", "authorization_code");
  exchange.Add("code", code);
  exchange.Add("redirect_uri", kRedirect);
  exchange.Add("client_id", kClientId);
  exchange.Add("code_verifier", kVerifier);
  auto tokens = client.Send(http::verb::post, "/v1/token", exchange.Encode());
  ASSERT_EQ(tokens.result_int(), 200u) << tokens.body();
  auto body = nlohmann::json::parse(tokens.body());
  std::string idToken = body.value("id_token", "");
  auto dot = idToken.find('.');
  ASSERT_NE(dot, std::string::npos);
  auto claims = nlohmann::json::parse(
      *jwt::Base64UrlDecode(idToken.substr(dot + 1, idToken.find('.', dot + 1) - dot - 1)));
  EXPECT_EQ(claims.value("nonce", ""), "nonce-0123456789");
  EXPECT_EQ(claims.value("aud", nlohmann::json()).dump().find(kClientId) != std::string::npos, true);
}

TEST_F(LoginPageTest, AuthorizationRequestRefusals) {
  Start();
  auto client = Client();
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    unsigned status;
    std::string error;        // JSON "error" (400) or the redirect's "error" (303)
    std::string description;  // part of the redirect's error_description
  };
  const std::vector<Case> cases = {
      {"unregistered client", {{"client_id", kUnknownClient}}, 401, "invalid_client", ""},
      {"wrong redirect URI", {{"redirect_uri", "https://evil.example/cb"}}, 400, "invalid_request", ""},
      {"short challenge",
       {{"code_challenge", std::string(42, 'a')}},
       303,
       "invalid_request",
       "code_challenge does not contain enough elements"},
      {"plain challenge method",
       {{"code_challenge_method", "plain"}},
       303,
       "invalid_request",
       "code_challenge_method has an invalid value"},
      {"short state", {{"state", "abc"}}, 303, "invalid_state", ""},
  };
  for (const auto& c : cases) {
    auto res = client.Send(http::verb::get, "/v1/authorize?" + AuthorizeQuery(c.overrides));
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    if (c.status == 303) {
      std::string to = Location(res);
      EXPECT_EQ(to.rfind("https://app.example/cb?tenant=7&", 0), 0u) << c.name << ": " << to;
      EXPECT_EQ(QueryValue(to, "error"), c.error) << c.name;
      EXPECT_NE(QueryValue(to, "error_description").find(c.description), std::string::npos)
          << c.name << ": " << to;
    } else {
      EXPECT_EQ(nlohmann::json::parse(res.body()).value("error", ""), c.error) << c.name;
    }
  }
  EXPECT_EQ(sessions_.Size(), 0u);
}

TEST_F(LoginPageTest, LoginPostRefusalsAndRetries) {
  Start();
  auto client = Client();
  std::string session = Park(client);

  auto unknown = Post(client, session, "alice", "right", kRedirect, kUnknownClient);
  EXPECT_EQ(unknown.result_int(), 400u);
  EXPECT_EQ(unknown.body(), "client_id does not exist\nredirect_uri is not registered on the client\n");

  auto other = Post(client, session, "alice", "right", kOtherRedirect);
  EXPECT_EQ(other.result_int(), 400u);
  EXPECT_EQ(other.body(), "Redirect URI used is not the same as authorization request was initiated with\n");

  auto bad = Post(client, session, "alice", "wrong");
  EXPECT_EQ(bad.result_int(), 200u);
  EXPECT_NE(bad.body().find("incorrect"), std::string::npos);

  auto missing = Post(client, session, "nogroups", "right");
  EXPECT_EQ(missing.result_int(), 200u);
  EXPECT_NE(missing.body().find("<strong>nogroups</strong>"), std::string::npos);

  // Still parked after the failures: the right password gets the code.
  auto ok = Post(client, session, "alice", "right");
  ASSERT_EQ(ok.result_int(), 303u);
  EXPECT_FALSE(QueryValue(Location(ok), "code").empty());
  EXPECT_EQ(audit_->Entries().size(), 1u);

  // An expired login: timed out, without "state".
  auto expired = std::make_shared<AuthSession>();
  expired->Expires = NowUnix() - 1;
  expired->Request = std::dynamic_pointer_cast<AuthSession>(*sessions_.GetSession(Park(client)))->Request;
  sessions_.PutSession(expired->Request.Request.ID, expired);
  auto late = Post(client, expired->Request.Request.ID, "alice", "right");
  ASSERT_EQ(late.result_int(), 303u);
  std::string to = Location(late);
  EXPECT_EQ(QueryValue(to, "error"), "invalid_request");
  EXPECT_EQ(QueryValue(to, "error_description"), "Login attempt timed out. Please try again.");
  EXPECT_EQ(to.find("state="), std::string::npos) << to;
  EXPECT_FALSE(QueryValue(to, "iss").empty());

  auto malformed = Post(client, "not-a-uuid", "alice", "right");
  ASSERT_EQ(malformed.result_int(), 303u);
  EXPECT_EQ(QueryValue(Location(malformed), "error_description"),
            "Login attempt timed out. Please try again.");
}

TEST_F(LoginPageTest, MalformedHostIsRefusedWhereverTheIssuerComesFromIt) {
  Start();
  auto client = Client();
  std::string session = Park(client);
  for (const char* host : {"attacker.example:443/evil\"<x>", "a b", "idp.example:", "[::1", ""}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}, {"Accept", "application/json"}};
    auto page = client.Send(http::verb::get, "/v1/authorize?" + AuthorizeQuery(), "", headers);
    EXPECT_EQ(page.result_int(), 400u) << host;
    EXPECT_EQ(nlohmann::json::parse(page.body()).value("error", ""), "invalid_request") << host;

    net::Values form;
    form.Add("client_id", kClientId);
    form.Add("redirect_uri", kRedirect);
    form.Add("username", "alice");
    form.Add("password", "right");
    form.Add("auth_session_id", session);
    auto post = client.Send(http::verb::post, "/v1/authorize/handle", form.Encode(), headers);
    EXPECT_EQ(post.result_int(), 400u) << host;
    EXPECT_EQ(post[http::field::location], "") << host;
  }
  // The parked login is still there for a request with a sound Host.
  auto ok = Post(client, session, "alice", "right");
  ASSERT_EQ(ok.result_int(), 303u);
  EXPECT_EQ(QueryValue(Location(ok), "iss"), "https://127.0.0.1:" + std::to_string(server_->Port()));
}

TEST_F(LoginPageTest, ParallelPostsForOneLoginYieldOneCode) {
  Start();
  std::string session;
  {
    auto client = Client();
    session = Park(client);
  }
  std::atomic<int> codes{0}, timedOut{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 8; ++i) {
    posts.emplace_back([&] {
      auto client = Client();
      auto res = Post(client, session, "alice", "right");
      if (!QueryValue(Location(res), "code").empty()) ++codes;
      if (!QueryValue(Location(res), "error").empty()) ++timedOut;
    });
  }
  for (auto& t : posts) t.join();
  EXPECT_EQ(codes.load(), 1);
  EXPECT_EQ(timedOut.load(), 7);
  EXPECT_EQ(audit_->Entries().size(), 1u);
}

TEST_F(LoginPageTest, ForwardedPrefixOnlyAsPlainPathSegments) {
  Start();
  auto client = Client();
  std::string target = "/v1/authorize?" + AuthorizeQuery();
  auto proxied = client.Send(http::verb::get, target, "", {{"X-Forwarded-Prefix", "/proxy/idp"}});
  EXPECT_NE(proxied.body().find("action=\"/proxy/idp/v1/authorize/handle\""), std::string::npos);
  EXPECT_NE(proxied.body().find("href=\"/proxy/idp/static/login.css\""), std::string::npos);
  for (const char* hostile : {"\"><script>alert(1)</script>", "//evil.example", "/a/../b", "javascript:x"}) {
    auto res = client.Send(http::verb::get, target, "", {{"X-Forwarded-Prefix", hostile}});
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body().find("<script>"), std::string::npos) << hostile;
    EXPECT_NE(res.body().find("action=\"/v1/authorize/handle\""), std::string::npos) << hostile;
  }
}

TEST_F(LoginPageTest, StaticFilesStayInsideTheirFolder) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kf-static-" + std::to_string(::getpid()));
  fs::create_directories(dir / "static" / "img");
  fs::copy_file(fs::path(KEYFOLD_WEB_DIR) / "index.html", dir / "index.html");
  std::ofstream(dir / "static" / "site.css") << "body{}";
  std::ofstream(dir / "static" / "img" / "logo.svg") << "<svg/>";
  std::ofstream(dir / "secret.txt") << "secret";
  fs::create_symlink(dir / "secret.txt", dir / "static" / "link.txt");
  conf_.Server.TemplateDir = dir.string();
  Start();
  auto client = Client();

  auto css = client.Send(http::verb::get, "/static/site.css");
  EXPECT_EQ(css.result_int(), 200u);
  EXPECT_EQ(css.body(), "body{}");
  EXPECT_EQ(std::string(css[http::field::content_type]), "text/css; charset=utf-8");
  EXPECT_EQ(client.Send(http::verb::get, "/static/img/logo.svg").body(), "<svg/>");
  for (const char* path :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/img/..%2f..%2fsecret.txt",
        "/static/link.txt", "/static/img", "/static/", "/static/none.css", "/static/%2fetc%2fpasswd"}) {
    auto res = client.Send(http::verb::get, path);
    EXPECT_EQ(res.result_int(), 404u) << path << " " << res;
    EXPECT_EQ(res.body().find("secret"), std::string::npos) << path;
  }
  server_.reset();
  fs::remove_all(dir);
}

// One login in headless Chromium: labels, focus, keyboard, the visible error
// and the redirect back to the client.
TEST_F(LoginPageTest, BrowserLogsInWithTheKeyboard) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (::access(tool, X_OK) != 0)
      GTEST_SKIP() << tool
                   << " is not installed (scripts/install-deps installs chromium and chromium-driver)";
  }
  // A CA-issued server certificate, which the browser accepts as well formed.
  namespace fs = std::filesystem;
  fs::path certs = fs::temp_directory_path() / ("kf-browser-" + std::to_string(::getpid()));
  ASSERT_EQ(std::system(("bash '" + std::string(KEYFOLD_CERT_SCRIPT) + "' '" + certs.string() + "'").c_str()),
            0);
  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  pair_ = {read(certs / "server.pem"), read(certs / "server.key")};
  fs::remove_all(certs);

  router_->Handle("GET", "/client/cb", [](net::Request&, net::Response& res) {
    res.result(200);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "signed in";
    res.prepare_payload();
  });
  Start();
  std::string base = "https://127.0.0.1:" + std::to_string(server_->Port());
  auto client = *clients_->FindClient(kClientId);
  client.RedirectURIs.push_back(base + "/client/cb");
  ASSERT_TRUE(clients_->AddClient(client));

  std::string url = base + "/v1/authorize?" + AuthorizeQuery({{"redirect_uri", base + "/client/cb"}});
  std::string command = std::string("python3 '") + KEYFOLD_E2E_SCRIPT + "' --url '" + url +
                        "' --user alice --wrong-password nope --password right --back-to '" + base +
                        "/client/cb'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "the browser is not installed";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "browser login failed: " << out;

  std::string landed = nlohmann::json::parse(out).value("url", "");
  EXPECT_FALSE(QueryValue(landed, "code").empty()) << landed;
  EXPECT_EQ(QueryValue(landed, "state"), kState);
  EXPECT_EQ(QueryValue(landed, "iss"), base);
  ASSERT_EQ(audit_->Entries().size(), 1u);
  EXPECT_EQ(audit_->Entries()[0].UserName, "HOST\\alice");
}

TEST(LoginPageHandler, StartUpRefusals) {
  config::Configuration conf;
  conf.Server.TemplateDir = KEYFOLD_WEB_DIR;
  conf.Server.ParentApplicationProductName = "Tarv Video";
  conf.LocalAuth.LoginAttemptThreshold = 3;
  auto make = [&] {
    BaseAuthHandler base(logging::Logger(), nullptr, conf, nullptr, nullptr, nullptr);
    return NewLoginPageHandler(std::move(base), server::NameResolver{},
                               std::make_shared<auth::LoginHandler>());
  };
  EXPECT_TRUE(make());
  conf.LocalAuth.LoginAttemptThreshold = 0;
  EXPECT_FALSE(make());
  conf.LocalAuth.LoginAttemptThreshold = 3;
  conf.Server.ParentApplicationProductName = "";
  EXPECT_EQ(make().error().Text(), "the product name is empty");
  conf.Server.ParentApplicationProductName = "Tarv Video";
  conf.Server.TemplateDir = "/nonexistent";
  EXPECT_EQ(make().error().Text().rfind("missing login template", 0), 0u);
}

}  // namespace
}  // namespace keyfold::authorize::testing
