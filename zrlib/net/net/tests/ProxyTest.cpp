// The system proxy read from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zrlib/net/net/NetProxy.h"

namespace {

std::map<std::string, std::string> g_env;

const char* Lookup(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(SystemProxy, TheEnvironmentGivesHostAndPortWithPortEightyByDefaultAndHttpsWinning) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;  // "host port", or "" for no proxy
  };
  const Case cases[] = {
      {"nothing set", {}, ""},
      {"https with port", {{"https_proxy", "http://p:3128"}}, "p 3128"},
      {"no port gives 80, credentials dropped", {{"HTTP_PROXY", "http://user:secret@h/"}}, "h 80"},
      {"https wins over http", {{"http_proxy", "a:1"}, {"https_proxy", "http://b:2"}}, "b 2"},
      {"an empty lower-case name falls back", {{"https_proxy", ""}, {"HTTPS_PROXY", "c:3"}}, "c 3"},
      {"lower case before upper case", {{"http_proxy", "d:4"}, {"HTTP_PROXY", "e:5"}}, "d 4"},
      {"a text without host is ignored", {{"http_proxy", "f:6"}, {"https_proxy", "http://:8080"}}, "f 6"},
      {"an IPv6 host loses its brackets", {{"https_proxy", "http://[2001:db8::1]:3128"}}, "2001:db8::1 3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_env = c.env;
    NetSystemProxy p;
    NetSystemProxyRead(&p, Lookup);
    EXPECT_EQ(c.expected, p.Known ? std::string(p.Host) + " " + std::to_string(p.Port) : std::string());
  }
}

}  // namespace
