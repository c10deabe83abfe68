// Readers of resolv.conf and the hosts file on small files of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zrlib/net/net/NetDnsConf.h"

namespace {

// Puts the text in a new file under /tmp that lives as long as the object, so each test reads just
// its own input and leaves nothing behind.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/dns_conf_XXXXXX";
    // mkstemp overwrites the six X in place, so the name has to be a writable array and is copied
    // to path only after the call.
    int fd = mkstemp(name);
    path = name;
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(NetDnsConf, ResolvConfGivesTheValidServersInOrderAndTheLastSearchLine) {
  TempFile f(
      "# comment\n"
      "nameserver 192.0.2.53\n"
      "nameserver   2001:db8::53 # trailing\n"
      "nameserver ns.example\n"   // not an address
      "nameserver\n"
      "; nameserver 192.0.2.99\n"
      "search a.example b.example\n"
      "options ndots:2\n"
      "domain c.example\n"
      "\tnameserver\t192.0.2.54");  // tabs, no line end at the end of the file
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53", "2001:db8::53", "192.0.2.54"}), NetDnsReadResolvConf(f.path.c_str()).NameServers);
  // The later "domain" line replaces the list of the earlier "search" line, so a.example and
  // b.example are gone.
  EXPECT_EQ(std::vector<std::string>{"c.example"}, NetDnsReadResolvConf(f.path.c_str()).SearchList);
  TempFile g("search x.example y.example\n");
  EXPECT_EQ((std::vector<std::string>{"x.example", "y.example"}), NetDnsReadResolvConf(g.path.c_str()).SearchList);
  EXPECT_TRUE(NetDnsReadResolvConf("/nonexistent/resolv.conf").NameServers.empty());
}

TEST(NetDnsConf, HostsLinesGiveOneRowPerNameAndBadOrOverlongLinesNone) {
  // The address and its blank take 9 characters: 9 + 250 + 1 = 260 here and 9 + 244 + 1 = 254
  // below. The first line must give no row, the second must give one.
  std::string longLine = "10.0.0.9 " + std::string(250, 'x') + "\n";  // 260 characters with its line end
  std::string fits = "10.0.0.8 " + std::string(244, 'y') + "\n";       // 254 with its line end
  TempFile f("10.0.0.1 a b # c d\n"
             "# 10.0.0.2 commented\n"
             "10.0.0.3\n"             // no name
             "not.an.addr name\n"     // no address
             "::1 localhost ip6-localhost\n" +
             longLine + fits + "10.0.0.4 after-long\n");
  // The "after-long" row shows that reading goes on with the next line after an overlong one.
  std::vector<NetDnsHostRow> rows = NetDnsHosts(f.path.c_str());
  std::vector<std::string> got;
  for (const NetDnsHostRow& r : rows) got.push_back(r.Name + "=" + r.Addr);
  EXPECT_EQ((std::vector<std::string>{"a=10.0.0.1", "b=10.0.0.1", "localhost=::1", "ip6-localhost=::1",
                                      std::string(244, 'y') + "=10.0.0.8", "after-long=10.0.0.4"}),
            got);
  EXPECT_TRUE(NetDnsHosts("/nonexistent/hosts").empty());
}

}  // namespace
