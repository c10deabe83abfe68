// The DNS tables of the "Net" module: reloaded from resolv.conf and the hosts file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zrlib/net/net/NetDnsConf.h"
#include "zrlib/net/netdb/tests/NetdbFixture.h"

namespace {

using netdbtest::NetDbTest;

class NetDbDns : public NetDbTest {
 protected:
  // Joins expr over this node's rows with commas in Id order, so a test can compare the order as
  // well as the values. With no rows string_agg gives null, which coalesce turns into "".
  std::string Column(const std::string& table, const std::string& expr) {
    return Value("select coalesce(string_agg(" + expr + ", ',' order by Id), '') from " + table + " where NodeId=" +
                 node_);
  }
};

TEST_F(NetDbDns, AReloadReplacesTheNodesRowsWithTheFilesContents) {
  Start();
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("netdb-dns-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string resolv = (dir / "resolv.conf").string(), hosts = (dir / "hosts").string();
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the reload reads it. The second nameserver is no address and must give no row.
  std::ofstream(resolv) << "nameserver 10.0.0.53\nnameserver not-an-address\nnameserver 2001:db8::53\n"
                           "search a.example b.example\n";
  // A line with two names gives two rows with the same address, and the text from # on is dropped.
  std::ofstream(hosts) << "127.0.0.1 localhost loop # comment\n::1 ip6-localhost\n";
  // Rows from an earlier reload are replaced, not added to.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(Run([&](DbItf* itf) { NetDbDnsReload(itf, resolv.c_str(), hosts.c_str()); }));
  }
  EXPECT_EQ("10.0.0.53,2001:db8::53", Column("DNS_NS", "pAddr"));
  EXPECT_EQ("a.example,b.example", Column("DNS_SEARCH", "DomainName"));
  EXPECT_EQ("localhost=127.0.0.1,loop=127.0.0.1,ip6-localhost=::1", Column("DNS_HOSTS", "Name||'='||pAddr"));
  // Files that are gone leave the tables empty.
  ASSERT_TRUE(Run([&](DbItf* itf) { NetDbDnsReload(itf, (dir / "none").c_str(), (dir / "none").c_str()); }));
  EXPECT_EQ("", Column("DNS_NS", "pAddr"));
  EXPECT_EQ("", Column("DNS_HOSTS", "Name"));
  std::filesystem::remove_all(dir);
}

TEST_F(NetDbDns, TheModuleStartMirrorsTheSystemsFiles) {
  Start();
  Restart();  // the module starts on existing tables
  std::string expected;
  // Joined as Column joins its rows. The expected values come from the machine's own files, so the
  // test fits whatever they contain.
  for (const std::string& ns : NetDnsReadResolvConf(NET_DNS_RESOLV_CONF).NameServers) expected += (expected.empty() ? "" : ",") + ns;
  ASSERT_TRUE(Eventually([&] { return Column("DNS_NS", "pAddr") == expected; })) << Column("DNS_NS", "pAddr");
  EXPECT_EQ(std::to_string(NetDnsHosts(NET_DNS_HOSTS).size()), Value("select count(*) from DNS_HOSTS where NodeId=" + node_));
}

}  // namespace
