/*
 * Checks which proxy the rules from GetProxy choose, with the process environment and small
 * lambdas supplying the settings. The fixture clears the proxy variables around each test, because
 * the system rule reads them at the time of the call and the machine's own settings would
 * otherwise change the results.
 */
#include "keyfold/internal/proxy/proxy.h"

#include <gtest/gtest.h>

namespace keyfold::proxy {
namespace {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
  // Folds the three outcomes into one text, so a failed lookup shows up as "error" and not as
  // "direct".
  static std::string Chosen(const Proxy& p, const std::string& url) {
    auto r = p.For(url);
    if (!r) return "error";
    return r->value_or("direct");
  }
  configuration::Features features_;
};

TEST_F(ProxyTest, SystemRuleFollowsTheEnvironmentButNeverForLoopback) {
  ::setenv("https_proxy", "proxy.example:3128", 1);
  ::setenv("no_proxy", ".internal.example,10.1.2.3", 1);
  // This gives the system rule with the switch on or off, since a missing reader leaves the type
  // at 2.
  Proxy p = Factory{features_, nullptr}.GetProxy();
  EXPECT_EQ(Chosen(p, "https://cloud.example/jwks"), "http://proxy.example:3128");
  EXPECT_EQ(Chosen(p, "https://localhost:8443/x"), "direct");
  EXPECT_EQ(Chosen(p, "https://127.0.0.1/x"), "direct");
  EXPECT_EQ(Chosen(p, "https://[::1]:9000/x"), "direct");
  EXPECT_EQ(Chosen(p, "https://a.internal.example/x"), "direct");
  EXPECT_EQ(Chosen(p, "https://10.1.2.3/x"), "direct");
  EXPECT_EQ(Chosen(p, "http://cloud.example/x"), "direct");  // no http_proxy
}

TEST_F(ProxyTest, ServerSettingsWhenSwitchedOn) {
  features_.UseVqsProxy = true;
  ::setenv("https_proxy", "http://system.example:8080", 1);
  // Factory refers to features_ and does not copy it, so the switch set above is what GetProxy
  // sees.
  auto fixed = Factory{features_, [] {
                         return util::Result<ProxySettings>(ProxySettings{1, "vqs-proxy:3128"});
                       }};
  EXPECT_EQ(Chosen(fixed.GetProxy(), "https://cloud.example/jwks"), "http://vqs-proxy:3128");
  EXPECT_EQ(Chosen(fixed.GetProxy(), "https://127.0.0.1/x"), "http://vqs-proxy:3128");  // loopback too

  auto direct = Factory{features_, [] { return util::Result<ProxySettings>(ProxySettings{0, ""}); }};
  // Type 0 gives a Proxy without a rule, so the system proxy set above is not consulted.
  EXPECT_FALSE(direct.GetProxy().Func);
  EXPECT_EQ(Chosen(direct.GetProxy(), "https://cloud.example/jwks"), "direct");

  auto unreadable = Factory{features_, [] { return util::Result<ProxySettings>(util::Error("no key")); }};
  EXPECT_EQ(Chosen(unreadable.GetProxy(), "https://cloud.example/jwks"), "http://system.example:8080");

  // Without the server's registry values the system rule applies.
  EXPECT_EQ(Chosen(NewFactory(features_).GetProxy(), "https://cloud.example/jwks"), "http://system.example:8080");
}

}  // namespace
}  // namespace keyfold::proxy
