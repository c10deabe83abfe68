// The interface sync on the test cluster: rows follow the fake collectors' interfaces, addresses and
// routes; assigned addresses survive as invalid rows and take the next address of their version;
// the ANY interface; the bind look-up and the triggers' refusals.
#include "zrlib/net/netdb/NetDbInternal.h"
#include "zrlib/net/netdb/tests/NetdbFixture.h"

namespace {

using netdbtest::g_net;

class NetDbItfTest : public netdbtest::NetDbTest {
 protected:
  std::string AddrRow(const char* ip, const char* column = "Id") {
    return Value(std::string("select ") + column + " from NET_INTERFACE_ADDR where IpAddr='" + ip + "'");
  }
};

TEST_F(NetDbItfTest, AssignedAddressesSurviveAsInvalidRowsAndTakeTheNextAddressOfTheirVersion) {
  g_net = FakeNet{};
  g_net.itfs = {{2, "eth0", {{"10.0.0.5", 24}, {"10.0.0.6", 24}, {"fe80::5", 64}}}};
  g_net.routes = {{"10.0.0.0", 24, 10, 2}};
  Start();
  Reload("select count(*)=1 from NET_IP_ROUTE where IpPrefixAddr='10.0.0.0' and IpPrefixLength=24");
  EXPECT_EQ("t", AddrRow("10.0.0.5", "Valid"));
  EXPECT_EQ("t", Value("select count(*)=2 from NET_INTERFACE_ADDR a join NET_INTERFACE i on i.Id=a.ItfId where "
                       "i.Type=1 and i.Name='Any addresses' and a.IpAddr in ('0.0.0.0','::')"));
  std::string assigned = AddrRow("10.0.0.5");
  std::string web = Value("insert into NET_INTERFACE_ADDR_TYPE (Type,Name) values (983042,'WEB') returning Id");
  ASSERT_EQ("", Error("insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) values (" + node_ + "," + web +
                      "," + assigned + ")"));

  // The assigned address goes: its row stays invalid, the unassigned one goes.
  g_net.itfs[0].addrs = {{"fe80::5", 64}};
  Reload("select count(*)=0 from NET_INTERFACE_ADDR where IpAddr='10.0.0.6'");
  EXPECT_EQ("f", AddrRow("10.0.0.5", "Valid"));
  // The adapter goes: the interface stays invalid for its assigned address; the route goes.
  g_net.itfs.clear();
  g_net.routes.clear();
  Reload("select count(*)=0 from NET_INTERFACE_ADDR where IpAddr='fe80::5'");
  EXPECT_EQ("f", Value("select Valid from NET_INTERFACE where Name='eth0'"));
  EXPECT_EQ("0", Value("select count(*) from NET_IP_ROUTE"));
  EXPECT_EQ("2", Value("select count(*) from NET_INTERFACE_ADDR a join NET_INTERFACE i on i.Id=a.ItfId where i.Type=1"));
  // It comes back with a new address of the version: the same row takes it, with its assignment.
  g_net.itfs = {{2, "eth0", {{"10.0.0.9", 24}}}};
  Reload("select Valid from NET_INTERFACE_ADDR where IpAddr='10.0.0.9'");
  EXPECT_EQ(assigned, AddrRow("10.0.0.9"));
  EXPECT_EQ("t", Value("select Valid from NET_INTERFACE where Name='eth0'"));
  EXPECT_EQ(web, Value("select AddrTypeId from NET_INTERFACE_ADDR_ASSIGN where AddrId=" + assigned));
  // An unassigned invalid row goes with its last assignment.
  g_net.itfs.clear();
  Reload("select Valid=false from NET_INTERFACE_ADDR where Id=" + assigned);
  ASSERT_EQ("", Error("delete from NET_INTERFACE_ADDR_ASSIGN where AddrId=" + assigned));
  EXPECT_EQ("0", Value("select count(*) from NET_INTERFACE_ADDR where Id=" + assigned));
  EXPECT_EQ("0", Value("select count(*) from NET_INTERFACE where Name='eth0'"));
}

TEST_F(NetDbItfTest, BindLookUpFallsBackToTheImplicitTypeAndTriggersRefuseWithTheirTexts) {
  g_net = FakeNet{};
  g_net.itfs = {{2, "eth0", {{"10.0.0.5", 24}, {"10.0.0.6", 24}}}};
  Start();
  Reload("select count(*)=2 from NET_INTERFACE_ADDR where IpAddr like '10.0.0.%'");
  // Each type comes with its assignment in one statement: a sync in between would give a type
  // without assignment the node's "0.0.0.0".
  auto typeOn = [&](const char* values, const char* addr) {
    return Value("with t as (insert into NET_INTERFACE_ADDR_TYPE (Type,Implicit,Name) values " + std::string(values) +
                 " returning Id), a as (insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) select " +
                 node_ + ",t.Id,n.Id from t,NET_INTERFACE_ADDR n where n.IpAddr='" + addr + "') select Id from t");
  };
  std::string implicit = typeOn("(0,true,'Default')", "10.0.0.5");
  std::string web = typeOn("(983042,false,'WEB')", "10.0.0.6");
  EXPECT_EQ("Implicit interface type must be just one.",
            Error("insert into NET_INTERFACE_ADDR_TYPE (Implicit,Name) values (true,'Second')"));
  ASSERT_EQ("", Error("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (3,1," + web + ")"));
  EXPECT_EQ("10.0.0.6", Value("select IpAddr from zrf_NET_INTERFACE_GET_BIND(" + node_ + ",3,1)"));
  EXPECT_EQ("10.0.0.5", Value("select IpAddr from zrf_NET_INTERFACE_GET_BIND(" + node_ + ",3,2)"));
  NET_S_IP_ADDR a{};
  int found = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { found = NetDbGetBindAddr(itf, 5, &a); }));
  EXPECT_EQ(1, found);
  NET_S_IP_ADDR expected = FakeNet::Ip("10.0.0.5");
  EXPECT_EQ(0, NetAddrCompare(&a, &expected));
  ASSERT_EQ("", Error("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (2,7," + web + ")"));
  EXPECT_EQ("Bind to RTP interface must be unique",
            Error("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (2,7," + implicit + ")"));
}

TEST_F(NetDbItfTest, BindSubscribersHearOfChangedAddressesAssignmentsAndBindsOldAndNew) {
  g_net = FakeNet{};
  g_net.itfs = {{2, "eth0", {{"10.0.0.5", 24}}}};
  Start();
  Reload("select count(*)=1 from NET_INTERFACE_ADDR where IpAddr='10.0.0.5'");
  {
    std::lock_guard guard(netdbtest::g_probeLock);
    netdbtest::g_probeKeys.clear();
  }
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_SUBSCRIBE_REQ, 0), itfHandle_, 0);
  // The module takes its messages one at a time: once this sync shows, the subscription is in place.
  g_net.itfs[0].addrs.push_back({"10.0.0.7", 24});
  Reload("select count(*)=1 from NET_INTERFACE_ADDR where IpAddr='10.0.0.7'");
  // The web proxy (3) and PTP (4) subscriptions of the probe module, as its module would add them.
  ASSERT_TRUE(Run([](DbItf* itf) {
    ASSERT_EQ(DBITF_E_RESULT_OK, NetDbBindSubscribeGroup(itf, netdbtest::kProbeGroup, 3, 45));
    ASSERT_EQ(DBITF_E_RESULT_OK, NetDbBindSubscribeGroup(itf, netdbtest::kProbeGroup, 4, 57));
    ASSERT_EQ(DBITF_E_RESULT_OK, NetDbBindSubscribeGroup(itf, netdbtest::kProbeGroup, 3, 45));
  }));
  EXPECT_EQ("2", Value("select count(*) from NET_INTERFACE_BIND_SUBS where MessGroup=95"));
  std::string web = Value("insert into NET_INTERFACE_ADDR_TYPE (Type,Name) values (983042,'WEB') returning Id");
  std::string bind = Value("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (3,1," + web +
                           ") returning Id");
  auto heard = [](int32_t mess, int32_t type, int32_t id) {
    return Eventually([&] {
      std::lock_guard guard(netdbtest::g_probeLock);
      for (const netdbtest::ProbeKey& k : netdbtest::g_probeKeys)
        if (k.MessId == mess && k.ObjectType == type && k.ObjectId == id) return true;
      return false;
    });
  };
  auto clear = [] {
    std::lock_guard guard(netdbtest::g_probeLock);
    netdbtest::g_probeKeys.clear();
  };
  EXPECT_TRUE(heard(45, 3, 1));
  // An assignment of the bound type.
  clear();
  ASSERT_EQ("", Error("insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) select " + node_ + "," + web +
                      ",Id from NET_INTERFACE_ADDR where IpAddr='10.0.0.5'"));
  EXPECT_TRUE(heard(45, 3, 1));
  // The address changes (its row is updated by the sync): the web proxy hears again.
  clear();
  g_net.itfs[0].addrs = {{"10.0.0.5", 16}};
  Reload("select IpPrefixLength=16 from NET_INTERFACE_ADDR where IpAddr='10.0.0.5'");
  EXPECT_TRUE(heard(45, 3, 1));
  // A bind moved from web proxy 1 to PTP port 2: both hear.
  clear();
  ASSERT_EQ("", Error("update NET_INTERFACE_BIND set ObjectType=4,ObjectId=2 where Id=" + bind));
  EXPECT_TRUE(heard(45, 3, 1));
  EXPECT_TRUE(heard(57, 4, 2));
}

}  // namespace
