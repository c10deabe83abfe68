// Public address mapping on the test cluster: ITF_GET_PUBLIC_MAPPING_REQ answered from the tables
// (texts compared as written), the cache that the module loads at its start and keeps in step, and
// the per-node public address that refuses updates and takes its mappings along when deleted.
#include <algorithm>
#include <mutex>

#include "zrlib/net/netdb/NetDbInternal.h"
#include "zrlib/net/netdb/tests/NetdbFixture.h"

namespace {

using netdbtest::Heard;
using netdbtest::Listener;
using NetDbPublicTest = netdbtest::NetDbTest;

NET_S_TCPUDP_ADDR Transport(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR a{};
  a.Port = port;
  a.Ip = FakeNet::Ip(ip);
  return a;
}
// The public port the cache gives for a private transport address; -1 when none.
int32_t CachedPort(const char* ip, uint32_t port, int32_t protocol) {
  NET_S_TCPUDP_ADDR priv = Transport(ip, port), pub{};
  return NetPvdPublicMapLookup(NetPvdPublicCacheGet(), &priv, protocol, &pub) ? int32_t(pub.Port) : -1;
}

TEST_F(NetDbPublicTest, MappingRequestsReadTheTablesAndTheCacheFollowsThem) {
  Start();
  std::string pub = Value("insert into NET_PUBLIC_ADDR (IpAddr) values ('203.0.113.7') returning Id");
  auto map = [&](int protocol, const char* priv, int privPort, int pubPort, const std::string& publicId) {
    ASSERT_EQ("", Error("insert into NET_PUBLIC_ADDR_MAPPING (NodeId,Protocol,Public_IpAddr,Public_Port,"
                        "Private_IpAddr,Private_Port) values (" + node_ + "," + std::to_string(protocol) + "," +
                        publicId + "," + std::to_string(pubPort) + ",'" + priv + "'," + std::to_string(privPort) +
                        ")"));
  };
  map(0, "10.0.0.5", 5060, 5080, pub);
  map(1, "10.0.0.5", 5060, 5090, pub);
  map(1, "2001:0db8::0005", 7000, 7070, pub);  // not the canonical text of 2001:db8::5
  map(1, "not-an-address", 7001, 7071, pub);
  Restart();  // the module loads the cache at its start

  EXPECT_EQ(5080, CachedPort("10.0.0.5", 5060, 0));
  EXPECT_EQ(5090, CachedPort("10.0.0.5", 5060, 1));
  EXPECT_EQ(7070, CachedPort("2001:db8::5", 7000, 1));
  EXPECT_EQ(-1, CachedPort("10.0.0.5", 5061, 1));

  Listener asker;
  asker.Start("Asker");
  auto ask = [&](const char* ip, uint32_t port, int32_t protocol) -> int32_t {
    size_t before = asker.Count();
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_GET_PUBLIC_MAPPING_REQ, 64);
    NET_S_TCPUDP_ADDR priv = Transport(ip, port);
    KerMessAddIe(&m, &priv, NET_IE_TCPUDP_ADDR, sizeof priv);
    KerMessAddIe(&m, &protocol, NET_IE_PUBLIC_MAP_TYPE, 4);
    asker.Send(itfHandle_, m);
    Heard h;
    EXPECT_TRUE(asker.WaitFor([](const Heard& x) { return x.Id == NET_MESS_ITF_GET_PUBLIC_MAPPING_CONF; }, &h, before));
    if (h.All(NET_IE_TCPUDP_ADDR).empty()) return -1;
    auto a = h.As<NET_S_TCPUDP_ADDR>(NET_IE_TCPUDP_ADDR);
    NET_S_IP_ADDR expected = FakeNet::Ip("203.0.113.7");
    EXPECT_EQ(0, NetAddrCompare(&a.Ip, &expected));
    return int32_t(a.Port);
  };
  EXPECT_EQ(5090, ask("10.0.0.5", 5060, 1));
  EXPECT_EQ(5080, ask("10.0.0.5", 5060, 0));
  EXPECT_EQ(-1, ask("10.0.0.5", 5061, 0));
  EXPECT_EQ(-1, ask("2001:db8::5", 7000, 1)) << "the request compares the stored text";

  // Live: a new mapping comes into the cache; a node's public address refuses updates, and deleting
  // it takes the address and its mapping out of the tables and the cache.
  std::string own = Value("insert into NET_PUBLIC_ADDR (IpAddr) values ('198.51.100.9') returning Id");
  ASSERT_EQ("", Error("insert into NET_PUBLIC_ADDR_DOCKER (Id,NodeId,PrivateAddr) values (" + own + "," + node_ +
                      ",'10.0.0.9')"));
  map(1, "10.0.0.9", 4000, 4400, own);
  EXPECT_TRUE(Eventually([] { return CachedPort("10.0.0.9", 4000, 1) == 4400; }));
  EXPECT_EQ("update is not available",
            Error("update NET_PUBLIC_ADDR_DOCKER set PrivateAddr='10.0.0.10' where Id=" + own));
  ASSERT_EQ("", Error("delete from NET_PUBLIC_ADDR_DOCKER where Id=" + own));
  EXPECT_EQ("0", Value("select count(*) from NET_PUBLIC_ADDR where Id=" + own));
  EXPECT_EQ("0", Value("select count(*) from NET_PUBLIC_ADDR_MAPPING where Public_IpAddr=" + own));
  EXPECT_TRUE(Eventually([] { return CachedPort("10.0.0.9", 4000, 1) == -1; }));
  EXPECT_EQ(5090, CachedPort("10.0.0.5", 5060, 1));
}

// The answer is made before the read of the mapping that fills it. That read fails once here (a
// raised exception: the layer runs the request again); the answer the failed run had begun goes
// with it, and the rerun answers once, with the mapping.
TEST_F(NetDbPublicTest, AMappingRequestWhoseReadFailsOnceAnswersOnceAndLeavesNoMessageBehind) {
  Start();
  std::string pub = Value("insert into NET_PUBLIC_ADDR (IpAddr) values ('203.0.113.7') returning Id");
  ASSERT_EQ("", Error("insert into NET_PUBLIC_ADDR_MAPPING (NodeId,Protocol,Public_IpAddr,Public_Port,Private_IpAddr,"
                      "Private_Port) values (" + node_ + ",1," + pub + ",5090,'10.0.0.5',5060)"));
  // The cache follows the new row with a read of its own: that read comes first.
  ASSERT_TRUE(Eventually([] { return CachedPort("10.0.0.5", 5060, 1) == 5090; }));
  ASSERT_EQ("", Error("create sequence read_fail_seq; create function read_fails_first() returns boolean language "
                      "plpgsql volatile as $$ begin if nextval('read_fail_seq') = 1 then raise exception 'first "
                      "read fails'; end if; return true; end $$"));
  ASSERT_EQ("", Error("alter table NET_PUBLIC_ADDR_MAPPING rename to NET_PUBLIC_ADDR_MAPPING_ROWS; create view "
                      "NET_PUBLIC_ADDR_MAPPING as select * from NET_PUBLIC_ADDR_MAPPING_ROWS where read_fails_first()"));
  Listener asker;
  asker.Start("Asker");
  const int64_t before = KerMessLiveCount();
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_GET_PUBLIC_MAPPING_REQ, 64);
  NET_S_TCPUDP_ADDR priv = Transport("10.0.0.5", 5060);
  const int32_t protocol = 1;
  KerMessAddIe(&m, &priv, NET_IE_TCPUDP_ADDR, sizeof priv);
  KerMessAddIe(&m, &protocol, NET_IE_PUBLIC_MAP_TYPE, 4);
  asker.Send(itfHandle_, m);
  auto isAnswer = [](const Heard& x) { return x.Id == NET_MESS_ITF_GET_PUBLIC_MAPPING_CONF; };
  Heard h;
  ASSERT_TRUE(asker.WaitFor(isAnswer, &h));
  EXPECT_EQ(5090u, h.As<NET_S_TCPUDP_ADDR>(NET_IE_TCPUDP_ADDR).Port);
  EXPECT_NE("1", Value("select last_value from read_fail_seq")) << "the read did not fail";
  EXPECT_TRUE(Eventually([&] { return KerMessLiveCount() <= before; }, 10000))
      << KerMessLiveCount() - before << " messages left behind";
  std::lock_guard guard(asker.Lock);
  EXPECT_EQ(1, std::count_if(asker.Got.begin(), asker.Got.end(), isAnswer));
}

}  // namespace
