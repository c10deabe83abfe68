// The service rows on the test cluster, as their stand-in service threads hear them: STUN servers
// to "Sock" (a changed host removes the old server), PTP ports to "Ptp" (identity, the 104-byte
// configuration, binds), web proxies with rules by priority, the web proxy URL of a node; then the
// default address assignments, port statistics and web proxy status.
#include "zrlib/net/netdb/tests/NetdbFixture.h"

namespace {

using netdbtest::g_net;
using netdbtest::Heard;
using netdbtest::Listener;
using NetDbSvcTest = netdbtest::NetDbTest;

// One STUN element decoded: the fixed configuration, then the host name as text in the same
// element. StunOf therefore reads the name from offset sizeof(NET_S_STUN_SERVER_CONFIG); a
// different struct size would shift the text.
struct Stun {
  NET_S_STUN_SERVER_CONFIG Config;
  std::string Host;
};
Stun StunOf(const Heard& h) {
  return {h.As<NET_S_STUN_SERVER_CONFIG>(NET_IE_STUN_SERVER_CONFIG),
          h.Text(NET_IE_STUN_SERVER_CONFIG, sizeof(NET_S_STUN_SERVER_CONFIG))};
}
// Builds a predicate for WaitFor. It captures host and priority by value because the lambda
// outlives the call. Priority is compared just as zero or non-zero: StunFor(host, 1) also accepts
// Priority 5, while StunFor(host, 0) accepts a removal alone. The exact value needs its own check.
auto StunFor(const std::string& host, int32_t priority) {
  return [=](const Heard& h) {
    // The Id test comes first, so that StunOf is not applied to messages of another kind.
    if (h.Id != NET_MESS_ITF_UPDATE_STUN_SERVER_IND) return false;
    Stun s = StunOf(h);
    return s.Host == host && (s.Config.Priority == 0) == (priority == 0);
  };
}

TEST_F(NetDbSvcTest, StunServersReachTheInterfaceSubscriberAndAChangedHostRemovesTheOldServer) {
  Start();
  ASSERT_EQ("", Error("insert into NET_STUN_SERVER (Port) values (3479)"));  // no host name: not sent
  // The insert gives no more than the host name; Priority 1, Port 3478, Rto 500 and KeepAlive 180,
  // expected below, are what the subscriber gets when the row leaves them out.
  std::string id = Value("insert into NET_STUN_SERVER (HostName) values ('stun1.example.org') returning Id");
  Listener sock;
  sock.Start("Sock");
  sock.Ask(itfHandle_, NET_MESS_SUBSCRIBE_REQ);
  Heard h;
  ASSERT_TRUE(sock.WaitFor(StunFor("stun1.example.org", 1), &h));
  Stun s = StunOf(h);
  EXPECT_EQ(1, s.Config.Priority);
  EXPECT_EQ(3478, s.Config.Port);
  EXPECT_EQ(500, s.Config.Rto);
  EXPECT_EQ(180, s.Config.KeepAlive);
  {
    // The listener's lock guards Got while it is walked. The loop does not filter by Id, so it
    // demands this host of everything heard up to now.
    std::lock_guard guard(sock.Lock);
    for (const Heard& x : sock.Got) EXPECT_EQ("stun1.example.org", StunOf(x).Host) << "a row without host name";
  }

  // A new host (and Priority 0, sent as 1): the new server comes, the old one goes (Priority 0).
  size_t before = sock.Count();
  ASSERT_EQ("", Error("update NET_STUN_SERVER set HostName='stun2.example.org',Priority=0 where Id=" + id));
  ASSERT_TRUE(sock.WaitFor(StunFor("stun2.example.org", 1), &h, before));
  // Zero on the bus means removal, so a row with Priority 0 has to go out as 1. StunFor accepted
  // any non-zero value; this pins the exact one.
  EXPECT_EQ(1, StunOf(h).Config.Priority);
  // Both waits search from the same index, so the new server and the removal of the old one may
  // arrive in either order.
  ASSERT_TRUE(sock.WaitFor(StunFor("stun1.example.org", 0), &h, before));
  s = StunOf(h);
  EXPECT_EQ(3478, s.Config.Port);
  // A removal still carries the port, 3478, but KeepAlive is -1 where the live entry had 180.
  EXPECT_EQ(-1, s.Config.KeepAlive);
  // A deleted server is removed.
  before = sock.Count();
  ASSERT_EQ("", Error("delete from NET_STUN_SERVER where Id=" + id));
  // The removal must name the current host, stun2, and not the host the row began with.
  EXPECT_TRUE(sock.WaitFor(StunFor("stun2.example.org", 0), nullptr, before));
}

TEST_F(NetDbSvcTest, PtpPortsReachThePtpThreadWithIdentityConfigurationAndBinds) {
  Start();
  Listener ptp;
  ptp.Start("Ptp");
  ptp.Ask(itfHandle_, NET_MESS_PTP_SUBSCRIBE_REQ);
  // The subscription is in place once its bind subscription row shows.
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from NET_INTERFACE_BIND_SUBS where ObjectType=4") == "1"; }));
  // Inserted after the subscription is in place, so the update heard below is the answer to a live
  // change.
  std::string id = Value("insert into NET_PTP_PORT (Domain) values (3) returning Id");
  // The top byte of a generated identity is 255. The column is a signed 64-bit number, so such an
  // identity is negative and the shift by 56 gives -1; the mask with 255 turns that into 255.
  EXPECT_EQ("255", Value("select (Identity>>56)&255 from NET_PTP_PORT where Id=" + id));
  int64_t identity = std::stoll(Value("select Identity from NET_PTP_PORT where Id=" + id));
  auto update = [](const Heard& h) { return h.Id == NET_MESS_PTP_PORT_UPDATE_IND; };
  Heard h;
  ASSERT_TRUE(ptp.WaitFor(update, &h));
  auto who = h.As<NET_S_PTP_PORT_IDENTITY>(NET_IE_PTP_PORT_IDENTITY);
  // The table holds the identity signed and the message holds it unsigned; the cast keeps the
  // bits, so both sides compare equal. The port number is the row's Id.
  EXPECT_EQ(uint64_t(identity), who.ClockIdentity);
  EXPECT_EQ(std::stoi(id), who.PortNumber);
  ASSERT_EQ(1u, h.All(NET_IE_PTP_PORT_CONFIG).size());
  EXPECT_EQ(104u, h.All(NET_IE_PTP_PORT_CONFIG)[0].size());
  auto config = h.As<NET_S_PTP_PORT_CONFIG>(NET_IE_PTP_PORT_CONFIG);
  EXPECT_EQ(3u, config.Domain);
  EXPECT_EQ(1, config.MasterCapability);
  EXPECT_EQ(1000, config.SyncPeriod);
  EXPECT_EQ(319, config.EventPort);
  EXPECT_EQ(320, config.GeneralPort);
  NET_S_IP_ADDR group = FakeNet::Ip("224.0.1.129");
  EXPECT_EQ(0, NetAddrCompare(&config.McastGroup, &group));
  // The insert names no peer, which goes out as port number -1.
  EXPECT_EQ(-1, config.PeerIdentity.PortNumber);
  // No bound address: one entry for the IPv4 any address.
  ASSERT_EQ(1u, h.All(NET_IE_PTP_PORT_BIND).size());
  auto bind = h.As<NET_S_PVD_ADDR_BIND>(NET_IE_PTP_PORT_BIND);
  EXPECT_EQ(-1, bind.ItfAddrId);
  EXPECT_EQ(uint32_t(NET_E_IP_VERSION_VERSION_4), bind.IpAddr.Version);

  // A new identity: the old one is deleted, the port sent again.
  size_t before = ptp.Count();
  // Subscribers know a port by its identity, so a changed identity cannot go out as a plain
  // update: the old key would stay with them.
  ASSERT_EQ("", Error("update NET_PTP_PORT set Identity=42 where Id=" + id));
  ASSERT_TRUE(ptp.WaitFor([](const Heard& x) { return x.Id == NET_MESS_PTP_PORT_DELETE_IND; }, &h, before));
  EXPECT_EQ(uint64_t(identity), h.As<NET_S_PTP_PORT_IDENTITY>(NET_IE_PTP_PORT_IDENTITY).ClockIdentity);
  ASSERT_TRUE(ptp.WaitFor(
      [](const Heard& x) {
        // Matching on identity 42 keeps an update that still carries the old identity from ending
        // the wait.
        return x.Id == NET_MESS_PTP_PORT_UPDATE_IND &&
               x.As<NET_S_PTP_PORT_IDENTITY>(NET_IE_PTP_PORT_IDENTITY).ClockIdentity == 42;
      },
      &h, before));
  // A disabled port has no bind entry.
  before = ptp.Count();
  ASSERT_EQ("", Error("update NET_PTP_PORT set Enable=false where Id=" + id));
  // Disabling is announced as an update without binds, not as a delete, so the port stays known to
  // the subscriber.
  ASSERT_TRUE(ptp.WaitFor(update, &h, before));
  EXPECT_TRUE(h.All(NET_IE_PTP_PORT_BIND).empty());
}

TEST_F(NetDbSvcTest, WebProxiesGoOutWithRulesByPriorityAndTheUrlFollowsTheBoundAddress) {
  // g_net is shared by the tests, so it is reset and filled before Start, and no interface of an
  // earlier test remains.
  g_net = FakeNet{};
  g_net.itfs = {{2, "eth0", {{"10.0.0.5", 24}, {"2001:db8::5", 64}}}};
  Start();
  // Later steps look up both addresses by their text, so their rows must exist before the test
  // goes on.
  Reload("select count(*)=2 from NET_INTERFACE_ADDR where IpAddr in ('10.0.0.5','2001:db8::5')");
  std::string proxy = Value("insert into NET_WEB_PROXY default values returning Id");
  std::string client =
      Value("insert into NET_WEB_PROXY_CLIENT (ProxyId,Host) values (" + proxy + ",'localhost') returning Id");
  // A client without a host must not go out: the message below is expected to hold one client
  // element although the proxy has two client rows.
  ASSERT_EQ("", Error("insert into NET_WEB_PROXY_CLIENT (ProxyId,Type,Port) values (" + proxy + ",1,0)"));  // no host
  // The rules are inserted with the low priority first, the reverse of the expected order, so
  // insertion order cannot pass for ordering by priority.
  ASSERT_EQ("", Error("insert into NET_WEB_PROXY_RULE (ProxyId,ClientId,Priority,Path) values (" + proxy + "," +
                      client + ",1,'/low'),(" + proxy + "," + client + ",5,'/high')"));
  Listener sock, web;
  sock.Start("Sock");  // its subscription drives the bind notifications
  sock.Ask(itfHandle_, NET_MESS_SUBSCRIBE_REQ);
  web.Start("WebProxy");
  web.Ask(itfHandle_, NET_MESS_WEB_PROXY_SUBSCRIBE_REQ);
  Heard h;
  ASSERT_TRUE(web.WaitFor([](const Heard& x) { return x.Id == NET_MESS_WEB_PROXY_UPDATE_IND; }, &h));
  ASSERT_EQ(28u, h.All(NET_IE_PVD_WEB_PROXY_CONFIG)[0].size());
  auto config = h.As<NET_S_PVD_WEB_PROXY_CONFIG>(NET_IE_PVD_WEB_PROXY_CONFIG);
  EXPECT_EQ(100, config.MaxClients);
  EXPECT_EQ(443, config.TlsPort);
  EXPECT_EQ(4, config.TlsMinProtocol);
  EXPECT_EQ(1u | 2u | 8u, config.Flags);
  EXPECT_EQ(-1, config.TlsCertId)
      << "TlsCertId NULL is the default certificate (-1), as on the bus listeners";
  // No bind row exists yet, and the message still holds a bind element, with address Id -1.
  EXPECT_EQ(-1, h.As<NET_S_PVD_ADDR_BIND>(NET_IE_PVD_WEB_PROXY_BIND).ItfAddrId);
  ASSERT_EQ(2u, h.All(NET_IE_PVD_WEB_PROXY_RULE).size());
  EXPECT_EQ("/high", h.Text(NET_IE_PVD_WEB_PROXY_RULE, sizeof(NET_S_PVD_WEB_PROXY_RULE), 0));
  EXPECT_EQ("/low", h.Text(NET_IE_PVD_WEB_PROXY_RULE, sizeof(NET_S_PVD_WEB_PROXY_RULE), 1));
  ASSERT_EQ(1u, h.All(NET_IE_PVD_WEB_PROXY_CLIENT).size());
  EXPECT_EQ("localhost", h.Text(NET_IE_PVD_WEB_PROXY_CLIENT, sizeof(NET_S_PVD_WEB_PROXY_CLIENT)));
  EXPECT_EQ(8080, h.As<NET_S_PVD_WEB_PROXY_CLIENT>(NET_IE_PVD_WEB_PROXY_CLIENT).Port);

  // Bound to the node's "0.0.0.0": the bind reaches the subscriber and the URL uses loopback.
  std::string uuid = Value("select Uuid from DB_ITF_INSTANCES where Id=" + node_);
  // The coalesce turns an SQL NULL into the text 'null', so that a missing URL can be compared as
  // a string.
  std::string url = "select coalesce(zrf_NET_WEB_PROXY_GET_URL('" + uuid + "'),'null')";
  std::string any = Value("select Id from NET_INTERFACE_ADDR where IpAddr='0.0.0.0'");
  // The type comes with its assignment (a sync in between would assign "0.0.0.0" on its own).
  std::string assign = Value("with t as (insert into NET_INTERFACE_ADDR_TYPE (Type,Name) values (983042,'WEB') "
                             "returning Id) insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) select " +
                             node_ + ",t.Id," + any + " from t returning Id");
  std::string type = Value("select AddrTypeId from NET_INTERFACE_ADDR_ASSIGN where Id=" + assign);
  size_t before = web.Count();
  // A bind names an address type, not an address. The path is bind, type, assignment, address,
  // which is why changing AddrId in the assignment further down is enough to change the URL.
  ASSERT_EQ("", Error("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (3," + proxy + "," +
                      type + ")"));
  ASSERT_TRUE(web.WaitFor(
      [&](const Heard& x) {
        return x.Id == NET_MESS_WEB_PROXY_UPDATE_IND &&
               x.As<NET_S_PVD_ADDR_BIND>(NET_IE_PVD_WEB_PROXY_BIND).ItfAddrId == std::stoi(any);
      },
      nullptr, before));
  EXPECT_EQ("https://127.0.0.1:443/", Value(url));
  // Plain HTTP on an IPv6 address: in brackets, with the TCP port.
  ASSERT_EQ("", Error("update NET_INTERFACE_ADDR_ASSIGN set AddrId=(select Id from NET_INTERFACE_ADDR where "
                      "IpAddr='2001:db8::5') where Id=" + assign));
  ASSERT_EQ("", Error("update NET_WEB_PROXY set TlsEnable=false,TcpEnable=true where Id=" + proxy));
  EXPECT_EQ("http://[2001:db8::5]:80/", Value(url));
  EXPECT_EQ("null", Value("select coalesce(zrf_NET_WEB_PROXY_GET_URL('no-such-node'),'null')"));

  // Both listeners off: announced as deleted.
  before = web.Count();
  // TLS was switched off above, so this takes away the last listener.
  ASSERT_EQ("", Error("update NET_WEB_PROXY set TcpEnable=false where Id=" + proxy));
  ASSERT_TRUE(web.WaitFor([](const Heard& x) { return x.Id == NET_MESS_WEB_PROXY_DELETE_IND; }, &h, before));
  EXPECT_EQ(std::stoi(proxy), h.As<NET_S_PVD_WEB_PROXY_CONFIG>(NET_IE_PVD_WEB_PROXY_CONFIG).Id);
  EXPECT_EQ(0, h.As<NET_S_PVD_WEB_PROXY_CONFIG>(NET_IE_PVD_WEB_PROXY_CONFIG).TlsPort);

  // Listener status: an older counter does not overwrite, Result.Id -1 deletes.
  auto status = [&](int32_t resultId, int32_t counter) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_SET_STATUS_REQ, 64);
    // The initializers are positional and follow the field order of the struct. The last two are
    // the values that the query below shows as Result_Id/UpCounter.
    NET_S_PVD_WEB_PROXY_STATUS s{std::stoi(proxy), 1, 5, resultId, counter};
    KerMessAddIe(&m, &s, NET_IE_PVD_WEB_PROXY_STATUS, sizeof s);
    web.Send(itfHandle_, m);
  };
  // With no matching row the inner select gives NULL, and the coalesce makes it 'none'; a deleted
  // status can then be waited for like any other value.
  std::string row = "select coalesce((select Result_Id||'/'||UpCounter from NET_WEB_PROXY_STAT where ProxyType=1),"
                    "'none')";
  status(3, 10);
  ASSERT_TRUE(Eventually([&] { return Value(row) == "3/10"; }));
  status(4, 9);
  status(5, 11);
  ASSERT_TRUE(Eventually([&] { return Value(row) == "5/11"; }));
  // The counter goes on rising, 12 after 11, so the deletion is not an older report.
  status(-1, 12);
  EXPECT_TRUE(Eventually([&] { return Value(row) == "none"; }));
}

TEST_F(NetDbSvcTest, DefaultRulesAssignOncePerModeAndPortStatisticsFollowThePortScan) {
  g_net = FakeNet{};
  g_net.itfs = {{2, "eth0", {{"10.0.0.5", 24}, {"fe80::5", 64}, {"2001:db8::5", 64}}}};
  Start();
  // The type comes with its rule (a sync in between would assign "0.0.0.0" to it).
  std::string web = Value("with t as (insert into NET_INTERFACE_ADDR_TYPE (Type,Name) values (983042,'WEB') returning "
                          "Id), r as (insert into NET_INTERFACE_ADDR_ASSIGN_DEFAULT (Name,AddrType,Mode) select 'eth0',"
                          "Id,5 from t) select Id from t");
  std::string paging = Value("insert into NET_INTERFACE_ADDR_TYPE (Type,Name) values (983041,'PAGING') returning Id");
  std::string webAddrs = "select string_agg(a.IpAddr,',' order by a.IpAddr) from NET_INTERFACE_ADDR_ASSIGN s join "
                         "NET_INTERFACE_ADDR a on a.Id=s.AddrId where s.AddrTypeId=" + web;
  Reload("select count(*)=1 from NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED where Mode=5");
  // The rule takes the IPv4 address and the global IPv6 address of eth0; the link-local fe80::5 is
  // left out.
  EXPECT_EQ("10.0.0.5,2001:db8::5", Value(webAddrs));
  EXPECT_EQ("0.0.0.0", Value("select a.IpAddr from NET_INTERFACE_ADDR_ASSIGN s join NET_INTERFACE_ADDR a on "
                             "a.Id=s.AddrId where s.AddrTypeId=" + paging));
  // Applied once: an address that appears later is not assigned by the rule.
  g_net.itfs[0].addrs.push_back({"10.0.0.6", 24});
  Reload("select count(*)=1 from NET_INTERFACE_ADDR where IpAddr='10.0.0.6'");
  EXPECT_EQ("10.0.0.5,2001:db8::5", Value(webAddrs));

  // Ports on an address with a row are kept, stamped with the pass; the others leave no row.
  {
    std::lock_guard guard(netdbtest::g_portLock);
    netdbtest::g_ports = {{"10.0.0.5", 17, 5060, 1, 1}, {"192.0.2.1", 6, 80, 1, 0}};
  }
  Listener stats;
  stats.Start("PortStats");
  auto refresh = [&] {
    size_t before = stats.Count();
    stats.Ask(itfHandle_, NET_MESS_ITF_UPDATE_IP_PORT_STAT_REQ);
    // The confirmation ends the pass, so the callers read the table at once without polling. A
    // failed ASSERT leaves just this lambda, not the test.
    ASSERT_TRUE(stats.WaitFor([](const Heard& x) { return x.Id == NET_MESS_ITF_UPDATE_IP_PORT_STAT_CONF; }, nullptr,
                              before));
  };
  refresh();
  std::string rows = "select coalesce(string_agg(Protocol||'/'||Port||'/'||Own,','),'none') from NET_IP_PORT_STAT";
  EXPECT_EQ("17/5060/true", Value(rows));
  std::string pass = Value("select Update from NET_IP_PORT_STAT");
  refresh();
  EXPECT_EQ("17/5060/true", Value(rows));
  // The same port is found again: the row stays, and its stamp grows by exactly one per pass.
  EXPECT_EQ(std::to_string(std::stoi(pass) + 1), Value("select Update from NET_IP_PORT_STAT"));
  {
    std::lock_guard guard(netdbtest::g_portLock);
    netdbtest::g_ports.clear();
  }
  refresh();
  EXPECT_EQ("none", Value(rows));
}

TEST_F(NetDbSvcTest, OnlyAForcedNtpSyncRaisesTheUserEventAndNameRowsNeedTheirName) {
  Start();
  {
    // The probe's list is shared by the tests, so keys left by an earlier one are cleared before
    // counting.
    std::lock_guard guard(netdbtest::g_probeLock);
    netdbtest::g_probeKeys.clear();
  }
  KerMessSendFrom(KerMessNew(netdbtest::kProbeGroup, netdbtest::kProbeSubscribeNtp, 0), itfHandle_, 0);
  // Returns the object Ids heard for one message in order of arrival, copied under the lock so
  // that the caller can compare them without holding it.
  auto heard = [](uint16_t mess) {
    std::lock_guard guard(netdbtest::g_probeLock);
    std::vector<int32_t> ids;
    for (const netdbtest::ProbeKey& k : netdbtest::g_probeKeys)
      if (k.MessId == mess) ids.push_back(k.ObjectId);
    return ids;
  };
  // The rows are changed after the probe has its subscription; an earlier change could go unheard.
  ASSERT_TRUE(Eventually([&] { return !heard(netdbtest::kProbeSubscribeNtp).empty(); }));
  std::string id = Value("insert into NET_NTP_SOURCES (Addr) values ('ntp.example.org') returning Id");
  ASSERT_EQ("", Error("update NET_NTP_SOURCES set Status=3 where Id=" + id));
  ASSERT_EQ("", Error("update NET_NTP_SOURCES set Status=2 where Id=" + id));
  std::string forced = Value("insert into NET_NTP_SOURCES (Addr,Status) values ('forced.example.org',2) returning Id");
  // Notifications come in commit order: once the last insert shows, the events before it have come.
  ASSERT_TRUE(Eventually([&] { return heard(netdbtest::kProbeNtpInsert).size() == 2; }));
  // At least two, not exactly two: a surplus event then shows up in the comparison below with its
  // Id, not as a bare timeout.
  ASSERT_TRUE(Eventually([&] { return heard(netdbtest::kProbeNtpEvent).size() >= 2; }));
  // The first row went through an insert and two updates but may raise one event; the row inserted
  // with Status 2 raises its own. The comparison fixes number and order.
  EXPECT_EQ((std::vector<int32_t>{std::stoi(id), std::stoi(forced)}), heard(netdbtest::kProbeNtpEvent));

  struct Refusal {
    std::string Sql, Text;
  };
  // An empty name and an absent one are refused alike. The last entry also has a null address, and
  // the error is still the one about the name.
  for (const Refusal& r : std::vector<Refusal>{
           {"insert into DNS_SEARCH (NodeId,DomainName) values (" + node_ + ",'')", "DomainName must be specified."},
           {"insert into DNS_SEARCH (NodeId) values (" + node_ + ")", "DomainName must be specified."},
           {"insert into DNS_HOSTS (NodeId,pAddr) values (" + node_ + ",'10.0.0.1')", "Name must be specified."},
           {"insert into DNS_HOSTS (NodeId,Name,pAddr) values (" + node_ + ",'',null)", "Name must be specified."},
       })
    EXPECT_EQ(r.Text, Error(r.Sql)) << r.Sql;
  // The counterpart: with a name the same insert passes, so the refusals above come from the name
  // and not from the node or the table.
  EXPECT_EQ("", Error("insert into DNS_SEARCH (NodeId,DomainName) values (" + node_ + ",'example.org')"));
}

}  // namespace
