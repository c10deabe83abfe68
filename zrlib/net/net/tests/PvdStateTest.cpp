// Provider state: refreshes, route order, source choice, application binds, the free-port search and
// the kernel module.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zrlib/net/net/tests/FakeNet.h"

namespace {

// Runs the provider state against a fake network whose interfaces and routes each test fills in
// before Start. Later edits to that data reach the state through a refresh call, after which
// lookups and iteration show the new picture. Source choice works on a separate bind address set,
// which is collected from the state, queried, and then cleared. Entries returned by a find call
// are held by the test and given back with the matching release. The free-port test stands apart
// and uses real loopback sockets.
std::string Text(const NET_S_IP_ADDR& a) {
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}

class PvdStateTest : public ::testing::Test {
 protected:
  FakeNet net;
  std::unique_ptr<NetPvdState> state;

  void Start() {
    NetPvdCollectors c = net.Collectors();
    state = std::make_unique<NetPvdState>();
    NetPvdStateInit(state.get(), &c);
  }
  // Also runs when a test stopped early or never called Start, hence the null check. The contents
  // are freed here; the unique_ptr then deletes the object itself.
  void TearDown() override {
    if (state) NetPvdStateFree(state.get());
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (NetPvdRoute* r = NetPvdRouteNext(state.get(), nullptr); r; r = NetPvdRouteNext(state.get(), r))
      out.push_back(Text(r->Key.Prefix) + "/" + std::to_string(r->Key.PrefixLength) + " if" +
                    std::to_string(r->Key.InterfaceIndex) + " m" + std::to_string(r->Key.Metric));
    return out;
  }
  std::string Source(NetPvdBindAddrSet* set, const char* destination, int32_t* index = nullptr) {
    NET_S_IP_ADDR d = FakeNet::Ip(destination), out{};
    // Version is preset to 4 so that the check on failure proves the call reset it to 0, not that
    // it was 0 from the start.
    out.Version = 4;
    if (!NetPvdBindAddrChooseSource(set, &d, &out, index)) {
      EXPECT_EQ(0u, out.Version);
      return "none";
    }
    return Text(out);
  }
};

TEST_F(PvdStateTest, RefreshRemovesWhatIsGoneWhileHoldersKeepTheirEntries) {
  net.itfs = {{1, "lo", {{"127.0.0.1", 8}}}, {2, "eth0", {{"192.0.2.10", 24}, {"192.0.2.11", 24}}}};
  Start();
  NET_S_IP_ADDR gone = FakeNet::Ip("192.0.2.11");
  NetPvdLocalAddr* held = NetPvdLocalAddrFind(state.get(), &gone);
  ASSERT_NE(nullptr, held);
  EXPECT_EQ(2u, held->Key.InterfaceIndex);

  net.itfs[1].addrs.pop_back();
  NetPvdAddrRefresh(state.get());
  // The removed address can no longer be found, although the entry itself lives on through the
  // reference in held.
  EXPECT_EQ(nullptr, NetPvdLocalAddrFind(state.get(), &gone));
  EXPECT_EQ(24, held->PrefixLength);  // still valid for its holder
  EXPECT_STREQ("eth0", held->Itf->Name);
  NetPvdLocalAddrRelease(state.get(), held);

  // An interface without addresses stays as long as it is reported; then it goes.
  net.itfs[1].addrs.clear();
  NetPvdAddrRefresh(state.get());
  NetPvdItf* eth0 = NetPvdItfFind(state.get(), 2);
  ASSERT_NE(nullptr, eth0);
  EXPECT_EQ(0u, eth0->addresses.count);
  NetPvdItfRelease(state.get(), eth0);
  net.itfs.pop_back();
  NetPvdAddrRefresh(state.get());
  EXPECT_EQ(nullptr, NetPvdItfFind(state.get(), 2));
  int count = 0;
  // Only lo is left, so the walk has to visit exactly one interface.
  for (NetPvdItf* i = NetPvdItfNext(state.get(), nullptr); i; i = NetPvdItfNext(state.get(), i)) ++count;
  EXPECT_EQ(1, count);
}

TEST_F(PvdStateTest, RouteOrderLongestPrefixThenMetricThenInterfaceWithoutOverflow) {
  net.itfs = {{1, "a", {{"10.0.0.1", 8}}}, {2, "b", {{"10.0.0.2", 8}}}, {3, "c", {}}};
  net.itfs[2].ipv4Metric = NET_PVD_METRIC_UNSET;  // the collector gave none
  // Seven routes are reported but five remain: the repeated if2 route is merged into the first,
  // which keeps its metric, and the one on interface 9 is dropped. The listed metrics are sums of
  // interface and route metric: 25 + 5 gives m30, and for interface 3, 2147483647 + 2147483647
  // gives 4294967294, which still fits in 32 unsigned bits.
  net.routes = {{"0.0.0.0", 0, 0, 1},
                {"10.0.0.0", 24, 5, 2},
                {"10.0.0.0", 24, 5, 1},
                {"10.0.0.7", 32, 0, 1},
                {"10.0.0.0", 24, 1, 2} /* the if2 route again */,
                {"10.0.0.0", 24, 2147483647, 3},
                {"10.0.0.0", 24, 0, 9}};  // interface 9 does not exist
  Start();
  // Equal prefixes: lower metric, then lower interface. A metric past 2^31 sorts last (a 32-bit
  // difference would put it first).
  EXPECT_EQ((std::vector<std::string>{"10.0.0.7/32 if1 m25", "10.0.0.0/24 if1 m30", "10.0.0.0/24 if2 m30",
                                      "10.0.0.0/24 if3 m4294967294", "0.0.0.0/0 if1 m25"}),
            Routes());
  // Adding the 2147483647 of interface 3 to this value would pass 2^32 and wrap to a small, and so
  // preferred, metric.
  uint32_t metric = 4294967000u;
  ASSERT_EQ(1, NetPvdItfAddMetric(state.get(), 3, 4, &metric));
  EXPECT_EQ(UINT32_MAX, metric);  // saturates
  // The same route on the same interface is one entry whatever metric the next refresh reports.
  net.routes[1].metric = 100;
  NetPvdRoutesRefresh(state.get());
  EXPECT_EQ(5u, Routes().size());
}

TEST_F(PvdStateTest, SourceChoiceFollowsTheMostSpecificRoute) {
  net.itfs = {{1, "wan", {{"198.51.100.7", 24}}}, {2, "lan", {{"10.9.9.9", 8}, {"10.0.0.5", 8}}}};
  net.routes = {{"0.0.0.0", 0, 0, 1}, {"10.0.0.0", 8, 0, 2}};
  Start();
  NetPvdBindAddrSet set;
  NetPvdBindAddrSetInit(&set);
  NET_S_IP_ADDR any{};
  NetAddrSetAny(&any, 4);
  // The any address brings in the addresses and routes of both interfaces. The 3 is the caller's
  // own index, handed back by the source choice below.
  NetPvdBindAddrCollect(state.get(), &set, 3, &any);
  int32_t index = -1;
  EXPECT_EQ("10.0.0.5", Source(&set, "10.1.2.3", &index));  // the /8 interface, lowest address first
  EXPECT_EQ(3, index);
  // Only the default route matches here, so the address comes from interface 1.
  EXPECT_EQ("198.51.100.7", Source(&set, "8.8.8.8"));
  // The set was collected for IPv4, so an IPv6 destination finds no source.
  EXPECT_EQ("none", Source(&set, "2001:db8::1"));
  NetPvdBindAddrSetClear(&set);

  // A specific bind address brings only its own interface's routes.
  NetPvdBindAddrSetInit(&set);
  NET_S_IP_ADDR wan = FakeNet::Ip("198.51.100.7"), foreign = FakeNet::Ip("203.0.113.1");
  NetPvdBindAddrCollect(state.get(), &set, 0, &foreign);  // not local: nothing
  EXPECT_EQ(0u, set.Addresses.count);
  NetPvdBindAddrCollect(state.get(), &set, 1, &wan);
  EXPECT_EQ(1u, set.Routes.count);
  EXPECT_EQ("198.51.100.7", Source(&set, "10.1.2.3"));
  NetPvdBindAddrSetClear(&set);
}

TEST_F(PvdStateTest, Ipv6SourceKeepsTheScopeOfTheDestination) {
  net.itfs = {{4, "eth", {{"fe80::1", 64}, {"fe80::9", 64}, {"2001:db8::5", 64}, {"2001:db8::3", 64}}}};
  net.routes = {{"fe80::", 64, 0, 4}, {"::", 0, 0, 4}};
  Start();
  NetPvdBindAddrSet set;
  NetPvdBindAddrSetInit(&set);
  NET_S_IP_ADDR any{};
  NetAddrSetAny(&any, 6);
  NetPvdBindAddrCollect(state.get(), &set, 0, &any);
  // All four addresses sit on one interface, so the route alone cannot decide between them; the
  // scope of the destination does.
  EXPECT_EQ("fe80::9", Source(&set, "fe80::77"));           // the higher link-local address
  EXPECT_EQ("2001:db8::5", Source(&set, "2001:db8:1::1"));  // the last global one
  NetPvdBindAddrSetClear(&set);
}

TEST_F(PvdStateTest, ApplicationBindIdsRefuseDuplicatesAndWrapToOne) {
  Start();
  NetPvdAppBindKey sip{-1, 4, 17, 5060};
  int32_t id = NetPvdAppBindRegister(state.get(), &sip);
  EXPECT_GT(id, 0);
  EXPECT_EQ(-1, NetPvdAppBindRegister(state.get(), &sip));
  // Gives the id back before the counter is moved. If this bind still held id 1, the wrap below
  // would have to skip it.
  NetPvdAppBindUnregister(state.get(), id);
  // Places the counter just below its limit: the next id is INT32_MAX, and the one after it has to
  // be 1, not a negative number.
  state->LastAppBindId = INT32_MAX - 1;
  NetPvdAppBindKey a{-1, 4, 6, 80}, b{-1, 4, 6, 81}, c{2, 6, 6, 80};
  EXPECT_EQ(INT32_MAX, NetPvdAppBindRegister(state.get(), &a));
  EXPECT_EQ(1, NetPvdAppBindRegister(state.get(), &b));
  // Once the ids came round, one still in use is skipped rather than handed out twice.
  state->LastAppBindId = INT32_MAX;
  // Id 1 still belongs to b, so the search moves on to 2.
  EXPECT_EQ(2, NetPvdAppBindRegister(state.get(), &c));
}

TEST(PvdFreePort, SkipsABusyPortAndStaysInItsWindow) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports. With a listener on
  // it, that port is known to be busy.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t length = sizeof in;
  getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length);
  int32_t busy = ntohs(in.sin_port);
  int32_t port = busy;
  // Nearer to the top the search window would run past 65535, so the check is left out there.
  if (busy <= 65535 - 100) {
    ASSERT_EQ(1, NetPvdFindFreeTcpPort(&port));
    EXPECT_GT(port, busy);
    EXPECT_LE(port, busy + 100);
  }
  close(listener);

  port = 65500;
  // Finding nothing is a valid result, as all the ports up to 65535 may be taken; only a port that
  // was found is checked against the range.
  if (NetPvdFindFreeTcpPort(&port)) {
    EXPECT_GE(port, 65500);
    EXPECT_LE(port, 65535);
  }
  port = -5;
  // A negative start is refused with 0, and the caller's value stays as it was.
  EXPECT_EQ(0, NetPvdFindFreeTcpPort(&port));
  EXPECT_EQ(-5, port);
}

}  // namespace
