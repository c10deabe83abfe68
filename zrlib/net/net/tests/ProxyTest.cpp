// The system proxy read from the environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "zrlib/net/net/NetProxy.h"

namespace {

// Stands in for the environment. It is global because Lookup receives only a name and has no other
// way to reach the current case.
std::map<std::string, std::string> g_env;

// An unset variable gives nullptr and an empty one gives "", so the cases can tell the two apart.
// The pointer refers to a string inside g_env and is valid only until the map is next replaced.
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
    // Replacing the whole map keeps variables of the previous case from leaking into this one.
    g_env = c.env;
    NetSystemProxy p;
    NetSystemProxyRead(&p, Lookup);
    // Without a known proxy the result becomes an empty string, and Host and Port are not looked
    // at.
    EXPECT_EQ(c.expected, p.Known ? std::string(p.Host) + " " + std::to_string(p.Port) : std::string());
  }
}

// The file is read first; a variable the environment sets wins over it, one it leaves empty does
// not; a file that cannot be read counts as empty.
TEST(SystemProxy, TheConfigurationFileGivesWhatTheEnvironmentDoesNotSet) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const std::string file = (std::filesystem::temp_directory_path() / ("proxy_" + std::to_string(getpid()))).string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first read. It mixes an export prefix, both quote styles, spaces around the equals sign, an
  // unrelated variable and a malformed line.
  std::ofstream(file) << "# a comment\nexport http_proxy='a:1'\nhttps_proxy = \"http://b:2\"\nNO_PROXY=.local\nPATH=/x\nnot a line\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;  // "host port no_proxy"
  } cases[] = {
      {"the file alone", {}, "b 2 .local"},
      {"the environment wins", {{"https_proxy", "c:3"}, {"no_proxy", "x"}}, "c 3 x"},
      {"an empty variable does not", {{"https_proxy", ""}}, "b 2 .local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_env = c.env;
    NetSystemProxy p;
    NetSystemProxyReadFrom(&p, file.c_str(), Lookup);
    EXPECT_EQ(c.expected, std::string(p.Host) + " " + std::to_string(p.Port) + " " + p.NoProxy);
  }
  // With the environment emptied as well, the missing file has nothing to fall back on, so Known
  // must be 0.
  g_env = {};
  NetSystemProxy p;
  NetSystemProxyReadFrom(&p, (file + ".missing").c_str(), Lookup);
  EXPECT_EQ(0, p.Known);
  std::remove(file.c_str());
}

TEST(SystemProxy, NoProxyNamesHostsAndTheirDomains) {
  struct Case {
    const char* list;
    const char* url;
    int bypass;
  } cases[] = {
      {"example.org", "http://example.org/", 1},         {"example.org", "https://www.Example.ORG:8443/a", 1},
      {".example.org", "http://www.example.org/", 1},    {"example.org", "http://badexample.org/", 0},
      {"a, b.test ,c", "http://x.b.test/", 1},           {"*", "http://anything/", 1},
      {"localhost", "http://[::1]:80/", 0},              {"::1", "http://[::1]:80/", 1},
      {"", "http://example.org/", 0},                    {"example.org", "not a url at all", 0},
  };
  for (const Case& c : cases) {
    NetSystemProxy p{};
    // The list is written straight into the struct, so only the matching is tested, not the
    // reading of variables.
    snprintf(p.NoProxy, sizeof p.NoProxy, "%s", c.list);
    EXPECT_EQ(c.bypass, NetSystemProxyBypass(&p, c.url)) << c.list << " / " << c.url;
  }
}

}  // namespace
